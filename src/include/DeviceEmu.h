// The host-execution device layer (see DeviceLayer.h), for tests.
//
// It runs the kernels' phase functions over the grid, block after block and
// barrier after barrier, with host equivalents of the CUB operations, and
// models what a device does to the code that drives it:
//  - device memory is separate: fresh allocations are filled with NaN bytes
//    and kept inaccessible (PROT_NONE) except while a kernel, copy, memset,
//    sort or sum of that device runs, so host code that touches device memory
//    faults at once;
//  - every copy, memset and sort must lie inside one allocation of the current
//    device (and inside one annotated region of it), and copies must name the
//    right direction;
//  - streams are queues: asynchronous work runs only when someone waits for it
//    (stream or device synchronisation, or work on the default stream, which
//    waits for every stream of its device); queued streams are drained newest
//    first, so that a missing wait or a buffer in use by two streams shows;
//  - a device reaches another device's memory (kernels and copies) only once
//    it has enabled peer access to it, which the machine may not allow
//    (set_peer_access_possible()); peer copies reach any device;
//  - the current device is per host thread, memory, streams and page-locked
//    host memory are counted, and any call can be made to fail (inject()).
// The layer holds one process-wide lock: host threads take turns in it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "DeviceLayer.h"

namespace glm {
namespace emu {

    // Zero is success, so every `if (status_t st = ...)` in the layer reads any other value as
    // failure and returns it.
    enum status_t : int {
        success               = 0,
        invalid_value         = 1,
        memory_allocation     = 2,
        invalid_configuration = 9,
        no_device             = 100,
        invalid_device        = 101,
        peer_unsupported      = 217,
        invalid_handle        = 400,
        already_registered    = 712,
        not_registered        = 713,
        injected              = 999,
    };

    // The calls that can be counted and made to fail.
    enum class op_t : int {
        device_count,
        properties,
        set_device,
        get_device,
        mem_info,
        malloc,
        free,
        host_alloc,
        free_host,
        host_register,
        host_unregister,
        memcpy,
        memcpy_async,
        memset,
        memset_async,
        stream_create,
        stream_destroy,
        stream_sync,
        device_sync,
        launch,
        sort_size,
        sort,
        sum_size,
        sum,
        partition_size,
        partition,
        pointer_device,
        peer_query,
        peer_enable,
        memcpy_peer,
        count_
    };

    // Work queued on a non-default stream waits here until a drain runs it, in the order it was
    // queued.
    struct stream_rec_t {
        int                               device;
        std::deque<std::function<void()>> queue;
    };

    // What is held at the moment.
    struct resources_t {
        size_t device_allocs = 0;
        size_t device_bytes  = 0;
        size_t pinned_allocs = 0;
        size_t registrations = 0;
        size_t streams       = 0;
        size_t queued_ops    = 0;
        bool   operator==(const resources_t& o) const
        {
            return device_allocs == o.device_allocs && device_bytes == o.device_bytes
                && pinned_allocs == o.pinned_allocs && registrations == o.registrations && streams == o.streams
                && queued_ops == o.queued_ops;
        }
    };

    namespace detail {

        // An annotated byte range, its offset counted from the allocation base.
        struct region_t {
            size_t      off;
            size_t      bytes;
            std::string name;
        };

        // bytes is the size asked for and is used by every range check and the memory accounting;
        // mapped is that size rounded up to whole pages and is what mprotect and munmap work on.
        struct alloc_t {
            uint8_t*              base   = nullptr;
            size_t                bytes  = 0;
            size_t                mapped = 0;
            int                   device = 0;
            std::vector<region_t> regions;
        };

        // countdown falls by one on each call of op; the fault fires when it reaches zero.
        struct fault_t {
            op_t     op;
            uint64_t countdown;
            status_t status;
        };

        // used_B sums the requested bytes of the device's live allocations; access counts the open
        // access_t scopes that currently expose its memory.
        struct device_t {
            dev::device_props_t        props {};
            size_t                     used_B = 0;
            uint32_t                   access = 0;
            std::vector<stream_rec_t*> streams;       // creation order
            std::vector<uint8_t>       peer_possible; // by device: peer access may be enabled
            std::vector<uint8_t>       peer_enabled;  // by device: this device reads its memory
        };

        // The map of device allocations is keyed by base address, so upper_bound finds the one
        // allocation that can hold a pointer. The mutex is recursive, so a thread that holds it
        // may take it again.
        struct state_t {
            std::recursive_mutex         mtx;
            std::vector<device_t>        devices;
            size_t                       granule_B = size_t(1) << 30;
            std::map<uintptr_t, alloc_t> device_allocs;
            std::map<uintptr_t, size_t>  pinned;
            std::map<uintptr_t, size_t>  registered;
            std::vector<fault_t>         faults;
            uint64_t                     calls[int(op_t::count_)] = {};
            bool                         full_grid                = false;
            bool                         reverse_blocks           = false;
            bool                         guard                    = true;
            uint64_t                     blocks_run               = 0;
        };

        // Every device may enable peer access to every other device but not to itself, and none is
        // enabled; the properties are fixed apart from total memory.
        inline void init_device(device_t& d, int id, size_t mem_B, size_t num_devices)
        {
            d = device_t();
            d.peer_possible.assign(num_devices, 1);
            d.peer_possible[size_t(id)] = 0;
            d.peer_enabled.assign(num_devices, 0);
            std::snprintf(d.props.name, sizeof(d.props.name), "Emulated device %d", id);
            d.props.total_mem_B            = mem_B;
            d.props.max_threads_per_block  = 1024;
            d.props.shared_mem_per_block_B = 48 * 1024;
            d.props.multiprocessors        = 4;
            d.props.major                  = 7;
            d.props.minor                  = 5;
        }

        inline state_t& state()
        {
            // Built once on first use and never freed; it starts with one device of 256 MiB.
            static state_t* s = [] {
                state_t* p = new state_t();
                p->devices.resize(1);
                init_device(p->devices[0], 0, size_t(256) << 20, 1);
                return p;
            }();
            return *s;
        }

        inline int& current() noexcept
        {
            // Each host thread has its own current device, 0 until set_device changes it.
            thread_local int d = 0;
            return d;
        }

        inline size_t page_size()
        {
            static const size_t p = size_t(sysconf(_SC_PAGESIZE));
            return p;
        }

        // Counts the call and fires an injected fault that is due.
        inline status_t enter(state_t& s, op_t op)
        {
            s.calls[int(op)]++;
            for (size_t i = 0; i < s.faults.size(); i++) {
                if (s.faults[i].op != op)
                    continue;
                if (--s.faults[i].countdown == 0) {
                    const status_t st = s.faults[i].status;
                    s.faults.erase(s.faults.begin() + long(i));
                    return st;
                }
                break;
            }
            return success;
        }

        inline bool device_ok(state_t& s, int d) { return d >= 0 && size_t(d) < s.devices.size(); }

        // Makes every allocation of device d accessible (or not).
        inline void protect_device(state_t& s, int d, bool accessible)
        {
            if (!s.guard)
                return;
            for (auto& kv : s.device_allocs) {
                alloc_t& a = kv.second;
                if (a.device == d && a.mapped != 0)
                    mprotect(a.base, a.mapped, accessible ? (PROT_READ | PROT_WRITE) : PROT_NONE);
            }
        }

        // Device memory of device d, and of the devices it has enabled peer
        // access to (or, with also, of that device too), is accessible while
        // one of these lives.
        struct access_t {
            state_t&         s;
            std::vector<int> open;
            // Opens device d, each device d has enabled peer access to, and also when given.
            access_t(state_t& s_, int d, int also = -1)
                : s(s_)
            {
                for (size_t e = 0; e < s.devices.size(); e++)
                    if (int(e) == d || int(e) == also || s.devices[size_t(d)].peer_enabled[e])
                        open.push_back(int(e));
                for (int e : open)
                    if (s.devices[size_t(e)].access++ == 0)
                        protect_device(s, e, true);
            }
            ~access_t()
            {
                for (int e : open)
                    if (--s.devices[size_t(e)].access == 0)
                        protect_device(s, e, false);
            }
        };

        // Device d reads and writes device e's memory.
        inline bool reaches(state_t& s, int d, int e) { return d == e || s.devices[size_t(d)].peer_enabled[size_t(e)]; }

        // The allocation that holds [p, p + n): nullptr for memory outside every
        // device allocation; straddle is set when the range crosses a border.
        inline alloc_t* find_alloc(state_t& s, const void* p, size_t n, bool& straddle)
        {
            straddle           = false;
            const uintptr_t a  = uintptr_t(p);
            const uintptr_t e  = a + n;
            auto            it = s.device_allocs.upper_bound(a);
            if (it != s.device_allocs.begin()) {
                auto prev = std::prev(it);
                if (a < prev->first + prev->second.bytes) {
                    if (e > prev->first + prev->second.bytes)
                        straddle = true;
                    return &prev->second;
                }
            }
            if (it != s.device_allocs.end() && e > it->first)
                straddle = true;
            return nullptr;
        }

        // [p, p + n) lies in one allocation of the current device (or of a
        // device it has peer access to; of device `on` when given) and, when
        // the allocation has annotated regions, in one of them.
        inline status_t check_device_range(state_t& s, const void* p, size_t n, int on = -1)
        {
            // An empty range passes whatever the pointer, null included.
            if (n == 0)
                return success;
            bool     straddle = false;
            alloc_t* a        = find_alloc(s, p, n, straddle);
            // A given device must own the allocation exactly, as for peer copies; otherwise the
            // current device must own it or have peer access to it.
            if (a == nullptr || straddle || (on >= 0 ? a->device != on : !reaches(s, current(), a->device)))
                return invalid_value;
            // Once an allocation has regions, a range must sit wholly inside one of them; a range
            // that spans two adjacent regions fails.
            if (!a->regions.empty()) {
                const size_t off = size_t(uintptr_t(p) - uintptr_t(a->base));
                for (const region_t& r : a->regions)
                    if (off >= r.off && off + n <= r.off + r.bytes)
                        return success;
                return invalid_value;
            }
            return success;
        }

        // Anything that touches no device allocation counts as host memory, even a pointer that no
        // host allocation covers.
        inline status_t check_host_range(state_t& s, const void* p, size_t n)
        {
            bool straddle = false;
            if (find_alloc(s, p, n, straddle) != nullptr || straddle)
                return invalid_value;
            return success;
        }

        // Host memory that the device can read asynchronously.
        inline bool page_locked(state_t& s, const void* p, size_t n)
        {
            const uintptr_t a = uintptr_t(p);
            for (const auto* m : { &s.pinned, &s.registered }) {
                auto it = m->upper_bound(a);
                if (it == m->begin())
                    continue;
                --it;
                if (a >= it->first && a + n <= it->first + it->second)
                    return true;
            }
            return false;
        }

        inline void drain_stream(state_t& s, stream_rec_t* st)
        {
            if (st->queue.empty())
                return;
            // The stream's device memory stays open while its whole queue runs.
            access_t acc(s, st->device);
            while (!st->queue.empty()) {
                std::function<void()> op = std::move(st->queue.front());
                st->queue.pop_front();
                op();
            }
        }

        // What the default stream waits for: every stream of the device, newest first.
        inline void drain_device(state_t& s, int d)
        {
            std::vector<stream_rec_t*>& v = s.devices[d].streams;
            // Newest stream first: work on a later stream that silently needs an earlier one to
            // have finished runs before it and reads stale data.
            for (size_t i = v.size(); i-- > 0;)
                drain_stream(s, v[i]);
        }

        inline bool stream_ok(state_t& s, stream_rec_t* st)
        {
            // The default stream is valid on any device; any other stream must belong to the
            // current device, so a stream of another device fails with invalid_handle.
            if (st == nullptr)
                return true;
            const std::vector<stream_rec_t*>& v = s.devices[current()].streams;
            return std::find(v.begin(), v.end(), st) != v.end();
        }

        // Runs op on stream st: now for the default stream (after the rest of
        // the device), later for any other.
        inline void submit(state_t& s, stream_rec_t* st, std::function<void()> op)
        {
            // The default stream waits for every stream of the current device before running op
            // with that device's memory open.
            if (st == nullptr) {
                drain_device(s, current());
                access_t acc(s, current());
                op();
            } else {
                st->queue.push_back(std::move(op));
            }
        }

        // The direction is checked against where each pointer lies: device_to_host needs src
        // inside a device allocation the current device reaches and dst outside every device
        // allocation.
        inline status_t check_copy(state_t& s, void* dst, const void* src, size_t n, dev::copy_kind_t kind)
        {
            using dev::copy_kind_t;
            switch (kind) {
            case copy_kind_t::host_to_device:
                if (check_device_range(s, dst, n) != success || check_host_range(s, src, n) != success)
                    return invalid_value;
                break;
            case copy_kind_t::device_to_host:
                if (check_device_range(s, src, n) != success || check_host_range(s, dst, n) != success)
                    return invalid_value;
                break;
            case copy_kind_t::device_to_device:
                if (check_device_range(s, dst, n) != success || check_device_range(s, src, n) != success)
                    return invalid_value;
                break;
            case copy_kind_t::host_to_host:
                if (check_host_range(s, dst, n) != success || check_host_range(s, src, n) != success)
                    return invalid_value;
                break;
            }
            // Null pointers are accepted only for an empty copy.
            if (n > 0 && (dst == nullptr || src == nullptr))
                return invalid_value;
            return success;
        }

        // These sizes are the layer's own; sort_pairs, sum and partition_flagged report them on a
        // size query and reject a smaller tmp_B. For n 10 the sort needs 255 + 80 = 335 bytes, a
        // sum of 2048 items 127 + 8 * 2 = 143, and a partition of 300 items 127 + 4 * 3 = 139.
        inline size_t sort_tmp_bytes(uint64_t n) { return 255 + 8 * size_t(n); }
        inline size_t sum_tmp_bytes(uint64_t n) { return 127 + 8 * size_t((n + 1023) / 1024); }
        inline size_t partition_tmp_bytes(uint64_t n) { return 127 + 4 * size_t((n + 127) / 128); }

        // Each phase runs for every thread of the block before the next phase starts, which stands
        // in for a barrier between phases. Shared, per-thread and dynamic memory start as 0xFF
        // bytes, so values read before they are written show up as NaN or all-ones. The dynamic
        // area is held in doubles for 8-byte alignment, with one spare so it exists even when
        // dyn_B is 0.
        template <class K> void run_block(const K& k, const dev::grid_t& g, uint32_t block, size_t dyn_B, uint32_t lin)
        {
            using bs_t = typename K::block_shared_t;
            using ts_t = typename K::thread_state_t;
            static_assert(std::is_trivially_copyable<bs_t>::value && std::is_trivially_copyable<ts_t>::value,
                          "block-shared and thread state must be plain data");
            bs_t sh;
            std::memset(static_cast<void*>(&sh), 0xFF, sizeof(sh));
            std::vector<ts_t> ts(block);
            std::memset(static_cast<void*>(ts.data()), 0xFF, sizeof(ts_t) * block);
            std::vector<double> dyn((dyn_B + 7) / 8 + 1);
            std::memset(dyn.data(), 0xFF, dyn.size() * sizeof(double));
            dev::thread_ctx_t c;
            // Splits the linear block index: with g.y 3, block 7 becomes block_x 2, block_y 1.
            c.block_x         = lin / g.y;
            c.block_y         = lin % g.y;
            c.grid_x          = g.x;
            c.grid_y          = g.y;
            c.block_dim       = block;
            const uint32_t np = k.num_phases();
            for (uint32_t ph = 0; ph < np; ph++)
                for (uint32_t t = 0; t < block; t++) {
                    c.thread = t;
                    k.phase(ph, c, sh, ts[t], dyn.data());
                }
        }

        // Blocks in linear order (blockIdx.x * gridDim.y + blockIdx.y). The
        // blocks past the kernel's active range do nothing by construction; in
        // full-grid mode they run too, otherwise only the first and the last of them.
        template <class K> void run_grid(state_t& s, const K& k, dev::grid_t g, uint32_t block, size_t dyn_B)
        {
            // With 10 blocks of which 4 are active, the order is 0 to 3, then 4 and 9; with 9
            // active it is 0 to 8, then 9 once, since the first idle block is also the last.
            const uint64_t        total  = uint64_t(g.x) * g.y;
            const uint64_t        active = std::min<uint64_t>(total, k.active_blocks());
            std::vector<uint64_t> order;
            order.reserve(active + 2);
            for (uint64_t b = 0; b < active; b++)
                order.push_back(b);
            // Only the active blocks are reversed; the idle ones still follow them.
            if (s.reverse_blocks)
                std::reverse(order.begin(), order.end());
            if (s.full_grid) {
                for (uint64_t b = active; b < total; b++)
                    order.push_back(b);
            } else if (active < total) {
                order.push_back(active);
                if (total - 1 != active)
                    order.push_back(total - 1);
            }
            for (uint64_t b : order) {
                run_block(k, g, block, dyn_B, uint32_t(b));
                s.blocks_run++;
            }
        }

    } // namespace detail

    // ---- control of the emulated machine (tests) ----

    // num_devices devices of mem_B bytes each; the whole-GiB rounding of the
    // solvers' default budget uses granule_B instead. Needs nothing held.
    inline void configure(uint32_t num_devices, size_t mem_B, size_t granule_B = size_t(1) << 30)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        // Refused while memory or streams are held, since they refer to devices that would be
        // replaced.
        if (!s.device_allocs.empty() || !s.pinned.empty() || !s.registered.empty())
            throw std::logic_error("emulated device: configure() while memory is held");
        for (auto& d : s.devices)
            if (!d.streams.empty())
                throw std::logic_error("emulated device: configure() while streams exist");
        s.devices.assign(num_devices, detail::device_t());
        for (uint32_t i = 0; i < num_devices; i++)
            detail::init_device(s.devices[i], int(i), mem_B, num_devices);
        s.granule_B = granule_B;
        s.faults.clear();
        std::fill(std::begin(s.calls), std::end(s.calls), uint64_t(0));
        s.full_grid      = false;
        s.reverse_blocks = false;
        s.guard          = true;
        s.blocks_run     = 0;
    }

    // Gives back whatever is still held (after a test that leaks on purpose).
    inline void release_all()
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        for (auto& d : s.devices) {
            for (stream_rec_t* st : d.streams)
                delete st;
            d.streams.clear();
            d.used_B = 0;
        }
        for (auto& kv : s.device_allocs)
            munmap(kv.second.base, kv.second.mapped);
        s.device_allocs.clear();
        for (auto& kv : s.pinned)
            std::free(reinterpret_cast<void*>(kv.first));
        s.pinned.clear();
        s.registered.clear();
    }

    // Only the total changes: used bytes stay counted, so free memory can fall to 0.
    inline void set_device_memory(int d, size_t mem_B)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.devices.at(size_t(d)).props.total_mem_B = mem_B;
    }

    // Whether device d may enable peer access to device e's memory (by
    // default every pair may). Enabled access is kept until configure().
    inline void set_peer_access_possible(int d, int e, bool possible)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        // A device never gets peer access to itself, whatever is asked.
        s.devices.at(size_t(d)).peer_possible.at(size_t(e)) = possible && d != e ? 1 : 0;
    }

    inline bool peer_access_enabled(int d, int e)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        return s.devices.at(size_t(d)).peer_enabled.at(size_t(e)) != 0;
    }

    inline void set_max_threads_per_block(int d, uint32_t n)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.devices.at(size_t(d)).props.max_threads_per_block = n;
    }

    // The nth next call of op (1: the next one) fails with st.
    inline void inject(op_t op, uint64_t nth = 1, status_t st = injected)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.faults.push_back(detail::fault_t { op, nth, st });
    }

    inline void clear_faults()
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.faults.clear();
    }

    inline uint64_t calls(op_t op)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        return s.calls[int(op)];
    }

    inline uint64_t blocks_run()
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        return s.blocks_run;
    }

    // Run every block of every grid (slow), or only the active ones.
    inline void set_full_grid(bool on)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.full_grid = on;
    }

    // Keep device memory inaccessible to host code between device operations
    // (the default), or leave it open (faster: no page-protection changes).
    inline void set_guard(bool on)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        if (!s.device_allocs.empty())
            throw std::logic_error("emulated device: set_guard() while memory is held");
        s.guard = on;
    }

    // Run the active blocks last to first.
    inline void set_reverse_blocks(bool on)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.reverse_blocks = on;
    }

    // device_bytes sums the requested sizes, not the page-rounded mappings.
    inline resources_t resources()
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        resources_t                           r;
        r.device_allocs = s.device_allocs.size();
        for (const auto& kv : s.device_allocs)
            r.device_bytes += kv.second.bytes;
        r.pinned_allocs = s.pinned.size();
        r.registrations = s.registered.size();
        for (const auto& d : s.devices) {
            r.streams += d.streams.size();
            for (const stream_rec_t* st : d.streams)
                r.queued_ops += st->queue.size();
        }
        return r;
    }

    inline bool is_registered(const void* p)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        return s.registered.count(uintptr_t(p)) != 0;
    }

    struct region_t {
        size_t      offset;
        size_t      bytes;
        std::string name;
    };

    // The annotated regions of the allocation at base, in annotation order.
    inline std::vector<region_t> regions_of(const void* base)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        std::vector<region_t>                 out;
        auto                                  it = s.device_allocs.find(uintptr_t(base));
        if (it != s.device_allocs.end())
            for (const auto& r : it->second.regions)
                out.push_back(region_t { r.off, r.bytes, r.name });
        return out;
    }

    // Bytes of the device allocation at base (0 when there is none).
    inline size_t allocation_bytes(const void* base)
    {
        detail::state_t&                      s = detail::state();
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        auto                                  it = s.device_allocs.find(uintptr_t(base));
        return it == s.device_allocs.end() ? 0 : it->second.bytes;
    }

    // ---- the layer ----

    struct EmuLayer {
        using status_t = emu::status_t;
        using stream_t = stream_rec_t*;

        // Maps the layer's status to a bool for callers that only ask whether a call worked.
        static bool ok(status_t s) { return s == success; }

        static const char* error_string(status_t s)
        {
            switch (s) {
            case success:
                return "no error";
            case invalid_value:
                return "emulated device: invalid argument";
            case memory_allocation:
                return "emulated device: out of memory";
            case invalid_configuration:
                return "emulated device: invalid configuration argument";
            case no_device:
                return "emulated device: no CUDA-capable device is detected";
            case invalid_device:
                return "emulated device: invalid device ordinal";
            case peer_unsupported:
                return "emulated device: peer access is not supported between these two devices";
            case invalid_handle:
                return "emulated device: invalid resource handle";
            case already_registered:
                return "emulated device: part or all of the requested memory range is already mapped";
            case not_registered:
                return "emulated device: pointer does not correspond to a registered memory region";
            case injected:
                return "emulated device: injected failure";
            }
            return "emulated device: unknown error";
        }

        // The count is written even when it is 0 and the call reports no_device.
        static status_t get_device_count(int* n)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::device_count))
                return st;
            *n = int(s.devices.size());
            return s.devices.empty() ? no_device : success;
        }

        static status_t get_device_properties(dev::device_props_t* p, int d)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::properties))
                return st;
            if (!detail::device_ok(s, d))
                return invalid_device;
            *p = s.devices[size_t(d)].props;
            return success;
        }

        static status_t set_device(int d)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::set_device))
                return st;
            if (!detail::device_ok(s, d))
                return invalid_device;
            detail::current() = d;
            return success;
        }

        static status_t get_device(int* d)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::get_device))
                return st;
            *d = detail::current();
            return success;
        }

        // For the current device; free memory is clamped at 0 when the total was lowered below
        // what is used.
        static status_t mem_get_info(size_t* free_B, size_t* total_B)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::mem_info))
                return st;
            const detail::device_t& d = s.devices[size_t(detail::current())];
            *total_B                  = d.props.total_mem_B;
            *free_B                   = d.props.total_mem_B > d.used_B ? d.props.total_mem_B - d.used_B : 0;
            return success;
        }

        static size_t mem_budget_granule_B()
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            return s.granule_B;
        }

        // The fault check comes first, so an injected failure also hits zero-byte requests; those
        // then succeed with a null pointer and no allocation.
        static status_t malloc(void** p, size_t bytes)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::malloc))
                return st;
            detail::device_t& d = s.devices[size_t(detail::current())];
            if (bytes == 0) {
                *p = nullptr;
                return success;
            }
            // Space left is total minus used, clamped at 0: with 256 MiB total and 200 MiB used, a
            // 60 MiB request fails.
            if (bytes > d.props.total_mem_B - std::min(d.used_B, d.props.total_mem_B))
                return memory_allocation;
            const size_t pg     = detail::page_size();
            const size_t mapped = (bytes + pg - 1) / pg * pg;
            void*        m      = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return memory_allocation;
            std::memset(m, 0xFF, mapped); // NaN in every float and double
            // The new memory is shut at once unless this device's memory is currently open, in
            // which case the scope closing it later shuts it with the rest.
            if (d.access == 0 && s.guard)
                mprotect(m, mapped, PROT_NONE);
            detail::alloc_t a;
            a.base                        = static_cast<uint8_t*>(m);
            a.bytes                       = bytes;
            a.mapped                      = mapped;
            a.device                      = detail::current();
            s.device_allocs[uintptr_t(m)] = a;
            d.used_B += bytes;
            *p = m;
            return success;
        }

        // Only an allocation's base pointer is accepted. Queued work of the owning device runs
        // first, so nothing still queued touches unmapped memory.
        static status_t free(void* p)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::free))
                return st;
            if (p == nullptr)
                return success;
            auto it = s.device_allocs.find(uintptr_t(p));
            if (it == s.device_allocs.end())
                return invalid_value;
            detail::drain_device(s, it->second.device);
            s.devices[size_t(it->second.device)].used_B -= it->second.bytes;
            munmap(it->second.base, it->second.mapped);
            s.device_allocs.erase(it);
            return success;
        }

        // A zero-byte request still takes one byte so the block gets its own address, but it is
        // recorded as 0 bytes and so counts as page-locked for no nonzero range.
        static status_t host_alloc(void** p, size_t bytes)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::host_alloc))
                return st;
            void* m = std::malloc(bytes == 0 ? 1 : bytes);
            if (m == nullptr)
                return memory_allocation;
            std::memset(m, 0xFF, bytes);
            s.pinned[uintptr_t(m)] = bytes;
            *p                     = m;
            return success;
        }

        // Every device is drained because a queued copy on any of them may still read this block.
        static status_t free_host(void* p)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::free_host))
                return st;
            if (p == nullptr)
                return success;
            auto it = s.pinned.find(uintptr_t(p));
            if (it == s.pinned.end())
                return invalid_value;
            // Queued copies may still read it: the runtime waits for the device first.
            for (size_t d = 0; d < s.devices.size(); d++)
                detail::drain_device(s, int(d));
            s.pinned.erase(it);
            std::free(p);
            return success;
        }

        // A new range may not overlap any registered range: with [100, 200) registered,
        // register(150, 100) and register(50, 60) both fail with already_registered, while
        // register(200, 10) succeeds.
        static status_t host_register(void* p, size_t bytes)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::host_register))
                return st;
            if (p == nullptr || bytes == 0 || detail::check_host_range(s, p, bytes) != success)
                return invalid_value;
            const uintptr_t a  = uintptr_t(p);
            auto            it = s.registered.upper_bound(a);
            if (it != s.registered.end() && it->first < a + bytes)
                return already_registered;
            if (it != s.registered.begin()) {
                --it;
                if (it->first + it->second > a)
                    return already_registered;
            }
            s.registered[a] = bytes;
            return success;
        }

        // Needs the exact start that was registered; all devices are drained first, since queued
        // copies may still read the range.
        static status_t host_unregister(void* p)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::host_unregister))
                return st;
            auto it = s.registered.find(uintptr_t(p));
            if (it == s.registered.end())
                return not_registered;
            for (size_t d = 0; d < s.devices.size(); d++)
                detail::drain_device(s, int(d));
            s.registered.erase(it);
            return success;
        }

        // Synchronous: it goes to the default stream, which first runs every queued operation of
        // the current device.
        static status_t memcpy(void* dst, const void* src, size_t bytes, dev::copy_kind_t kind)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::memcpy))
                return st;
            if (status_t st = detail::check_copy(s, dst, src, bytes, kind))
                return st;
            detail::submit(s, nullptr, [=] {
                if (bytes > 0)
                    std::memmove(dst, src, bytes);
            });
            return success;
        }

        static status_t memcpy_async(void* dst, const void* src, size_t bytes, dev::copy_kind_t kind, stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::memcpy_async))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            if (status_t e = detail::check_copy(s, dst, src, bytes, kind))
                return e;
            auto op = [=] {
                if (bytes > 0)
                    std::memmove(dst, src, bytes);
            };
            // Pageable host memory is staged at once, as the real runtime does.
            const bool staged = (kind == dev::copy_kind_t::host_to_device && !detail::page_locked(s, src, bytes))
                || (kind == dev::copy_kind_t::device_to_host && !detail::page_locked(s, dst, bytes))
                || kind == dev::copy_kind_t::host_to_host;
            if (staged && st != nullptr) {
                detail::drain_stream(s, st);
                detail::access_t acc(s, detail::current());
                op();
                return success;
            }
            detail::submit(s, st, op);
            return success;
        }

        // The device whose memory holds p; -1 for memory of no device.
        static status_t pointer_device(const void* p, int* device)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::pointer_device))
                return st;
            bool                  straddle = false;
            const detail::alloc_t* a       = detail::find_alloc(s, p, 1, straddle);
            *device                        = a == nullptr ? -1 : a->device;
            return success;
        }

        // Reports whether peer access may be enabled, not whether it is.
        static status_t can_access_peer(int* can, int device, int peer)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::peer_query))
                return st;
            if (!detail::device_ok(s, device) || !detail::device_ok(s, peer))
                return invalid_device;
            *can = s.devices[size_t(device)].peer_possible[size_t(peer)];
            return success;
        }

        // From the current device to peer; enabling it again is no error.
        static status_t enable_peer_access(int peer)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::peer_enable))
                return st;
            if (!detail::device_ok(s, peer) || peer == detail::current())
                return invalid_device;
            detail::device_t& d = s.devices[size_t(detail::current())];
            if (!d.peer_possible[size_t(peer)])
                return peer_unsupported;
            d.peer_enabled[size_t(peer)] = 1;
            return success;
        }

        // Between the memory of two devices, peer access or not; waits for both.
        static status_t memcpy_peer(void* dst, int dst_device, const void* src, int src_device, size_t bytes)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::memcpy_peer))
                return st;
            if (!detail::device_ok(s, dst_device) || !detail::device_ok(s, src_device))
                return invalid_device;
            if (detail::check_device_range(s, dst, bytes, dst_device) != success
                || detail::check_device_range(s, src, bytes, src_device) != success)
                return invalid_value;
            detail::drain_device(s, dst_device);
            detail::drain_device(s, src_device);
            detail::access_t acc(s, dst_device, src_device);
            if (bytes > 0)
                std::memmove(dst, src, bytes);
            return success;
        }

        // Like memcpy, runs at once after the current device's queued work; std::memset uses only
        // the low byte of value.
        static status_t memset(void* p, int value, size_t bytes)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::memset))
                return st;
            if (detail::check_device_range(s, p, bytes) != success)
                return invalid_value;
            detail::submit(s, nullptr, [=] { std::memset(p, value, bytes); });
            return success;
        }

        static status_t memset_async(void* p, int value, size_t bytes, stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::memset_async))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            if (detail::check_device_range(s, p, bytes) != success)
                return invalid_value;
            detail::submit(s, st, [=] { std::memset(p, value, bytes); });
            return success;
        }

        // The stream belongs to the current device at creation, and stream_ok accepts it only
        // while that device is current.
        static status_t stream_create(stream_t* out)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t st = detail::enter(s, op_t::stream_create))
                return st;
            stream_rec_t* st = new stream_rec_t();
            st->device       = detail::current();
            s.devices[size_t(st->device)].streams.push_back(st);
            *out = st;
            return success;
        }

        // Every device is searched, so a stream can be destroyed while another device is current;
        // its queued work runs before it is deleted, and a pointer that is not a live stream fails
        // with invalid_handle.
        static status_t stream_destroy(stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::stream_destroy))
                return e;
            // Found among the live streams before it is looked at.
            for (auto& d : s.devices) {
                auto it = std::find(d.streams.begin(), d.streams.end(), st);
                if (it == d.streams.end())
                    continue;
                detail::drain_stream(s, st);
                d.streams.erase(it);
                delete st;
                return success;
            }
            return invalid_handle;
        }

        static status_t stream_synchronize(stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::stream_sync))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            // A null stream stands for the default stream, which waits for the whole current
            // device.
            if (st == nullptr)
                detail::drain_device(s, detail::current());
            else
                detail::drain_stream(s, st);
            return success;
        }

        static status_t device_synchronize()
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::device_sync))
                return e;
            detail::drain_device(s, detail::current());
            return success;
        }

        static status_t profiler_stop() { return success; }

        // Rejects what a device would: zero or oversized blocks, zero grid sizes, a z size other
        // than 1, limits on the grid's x and y sizes, and shared memory (block_shared_t plus
        // dyn_B) over the device limit.
        template <class K> static status_t launch(dev::grid_t g, uint32_t block, size_t dyn_B, stream_t st, const K& k)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (status_t e = detail::enter(s, op_t::launch))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            const dev::device_props_t& p = s.devices[size_t(detail::current())].props;
            if (block == 0 || block > p.max_threads_per_block || g.x == 0 || g.y == 0 || g.z != 1 || g.y > 65535
                || g.x > 2147483647u || dyn_B + sizeof(typename K::block_shared_t) > p.shared_mem_per_block_B)
                return invalid_configuration;
            // The kernel object is copied into the queued work, so it need not outlive the call;
            // the state is a process-wide static, so it is captured by reference.
            detail::submit(s, st, [&s, k, g, block, dyn_B] { detail::run_grid(s, k, g, block, dyn_B); });
            return success;
        }

        // 2048 threads' worth of blocks, at least one: a block of 256 gives 8, a block of 4096
        // gives 1; dyn_B plays no part.
        template <class K> static status_t max_active_blocks(int* n, uint32_t block, size_t dyn_B)
        {
            (void)dyn_B;
            *n = block == 0 ? 0 : std::max(1, int(2048 / block));
            return success;
        }

        // A null tmp turns the call into a size query, counted and failed as sort_size; the real
        // call then needs at least that many bytes. Inputs, outputs and tmp may not overlap, so
        // sorting in place is rejected.
        template <class Key, class Value>
        static status_t sort_pairs(void* tmp, size_t& tmp_B, const Key* kin, Key* kout, const Value* vin, Value* vout,
                                   uint32_t n, int begin_bit, int end_bit, stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (tmp == nullptr) {
                if (status_t e = detail::enter(s, op_t::sort_size))
                    return e;
                tmp_B = detail::sort_tmp_bytes(n);
                return success;
            }
            if (status_t e = detail::enter(s, op_t::sort))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            if (tmp_B < detail::sort_tmp_bytes(n) || begin_bit < 0 || end_bit > int(8 * sizeof(Key))
                || begin_bit >= end_bit)
                return invalid_value;
            const size_t nk = sizeof(Key) * size_t(n), nv = sizeof(Value) * size_t(n);
            if (detail::check_device_range(s, tmp, tmp_B) || detail::check_device_range(s, kin, nk)
                || detail::check_device_range(s, kout, nk) || detail::check_device_range(s, vin, nv)
                || detail::check_device_range(s, vout, nv))
                return invalid_value;
            auto overlap = [](const void* a, size_t na, const void* b, size_t nb) {
                return na > 0 && nb > 0 && uintptr_t(a) < uintptr_t(b) + nb && uintptr_t(b) < uintptr_t(a) + na;
            };
            if (overlap(kout, nk, kin, nk) || overlap(kout, nk, vin, nv) || overlap(vout, nv, kin, nk)
                || overlap(vout, nv, vin, nv) || overlap(kout, nk, vout, nv) || overlap(tmp, tmp_B, kout, nk)
                || overlap(tmp, tmp_B, vout, nv) || overlap(tmp, tmp_B, kin, nk) || overlap(tmp, tmp_B, vin, nv))
                return invalid_value;
            detail::submit(s, st, [=] {
                // Scrubs tmp so nothing can rely on what it held.
                std::memset(tmp, 0xFF, tmp_B);
                std::vector<std::pair<Key, Value>> pairs(n);
                for (uint32_t i = 0; i < n; i++)
                    pairs[i] = std::make_pair(kin[i], vin[i]);
                const int  width = end_bit - begin_bit;
                // Keys compare only by bits [begin_bit, end_bit): with begin 4 and end 8, key 0x3A
                // compares as 3. When the width is the whole key the mask is skipped, since
                // shifting by the full width is undefined. Signed keys are cast to unsigned first,
                // so negative keys sort after positive ones.
                const auto bits  = [=](Key k) {
                    using U    = typename std::make_unsigned<Key>::type;
                    const U sh = U(U(k) >> begin_bit);
                    return width >= int(8 * sizeof(Key)) ? sh : U(sh & ((U(1) << width) - 1));
                };
                // Stable, so pairs with equal key bits keep their input order.
                std::stable_sort(pairs.begin(), pairs.end(),
                                 [&](const std::pair<Key, Value>& a, const std::pair<Key, Value>& b) {
                                     return bits(a.first) < bits(b.first);
                                 });
                for (uint32_t i = 0; i < n; i++) {
                    kout[i] = pairs[i].first;
                    vout[i] = pairs[i].second;
                }
            });
            return success;
        }

        // Adds in index order into a single output element; a size query works as in sort_pairs.
        template <class T> static status_t sum(void* tmp, size_t& tmp_B, const T* in, T* out, uint32_t n, stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (tmp == nullptr) {
                if (status_t e = detail::enter(s, op_t::sum_size))
                    return e;
                tmp_B = detail::sum_tmp_bytes(n);
                return success;
            }
            if (status_t e = detail::enter(s, op_t::sum))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            if (tmp_B < detail::sum_tmp_bytes(n) || detail::check_device_range(s, tmp, tmp_B)
                || detail::check_device_range(s, in, sizeof(T) * size_t(n))
                || detail::check_device_range(s, out, sizeof(T)))
                return invalid_value;
            detail::submit(s, st, [=] {
                std::memset(tmp, 0xFF, tmp_B);
                T acc = T(0);
                for (uint32_t i = 0; i < n; i++)
                    acc = acc + in[i];
                *out = acc;
            });
            return success;
        }

        // Selected items first in input order, the others after them in reverse order.
        template <class T, class F>
        static status_t partition_flagged(void* tmp, size_t& tmp_B, const T* in, const F* flags, T* out,
                                          uint32_t* num_selected, uint32_t n, stream_t st)
        {
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            if (tmp == nullptr) {
                if (status_t e = detail::enter(s, op_t::partition_size))
                    return e;
                tmp_B = detail::partition_tmp_bytes(n);
                return success;
            }
            if (status_t e = detail::enter(s, op_t::partition))
                return e;
            if (!detail::stream_ok(s, st))
                return invalid_handle;
            if (tmp_B < detail::partition_tmp_bytes(n) || detail::check_device_range(s, tmp, tmp_B)
                || detail::check_device_range(s, in, sizeof(T) * size_t(n))
                || detail::check_device_range(s, flags, sizeof(F) * size_t(n))
                || detail::check_device_range(s, out, sizeof(T) * size_t(n))
                || detail::check_device_range(s, num_selected, sizeof(uint32_t)))
                return invalid_value;
            detail::submit(s, st, [=] {
                std::memset(tmp, 0xFF, tmp_B);
                std::vector<T> sel, rej;
                for (uint32_t i = 0; i < n; i++)
                    (flags[i] ? sel : rej).push_back(in[i]);
                std::copy(sel.begin(), sel.end(), out);
                std::copy(rej.rbegin(), rej.rend(), out + sel.size());
                *num_selected = uint32_t(sel.size());
            });
            return success;
        }

        // Neither counted nor open to injected faults. A zero-byte region is ignored; a region
        // outside one allocation, or overlapping an earlier region of it, throws instead of
        // returning a status. Regions last as long as their allocation.
        static void annotate(const void* p, size_t bytes, const char* name)
        {
            if (bytes == 0)
                return;
            auto&                                 s = detail::state();
            std::lock_guard<std::recursive_mutex> lk(s.mtx);
            bool                                  straddle = false;
            detail::alloc_t*                      a        = detail::find_alloc(s, p, bytes, straddle);
            if (a == nullptr || straddle)
                throw std::logic_error(std::string("emulated device: annotated region outside its allocation: ")
                                       + name);
            const size_t off = size_t(uintptr_t(p) - uintptr_t(a->base));
            for (const auto& r : a->regions)
                if (bytes > 0 && r.bytes > 0 && off < r.off + r.bytes && r.off < off + bytes)
                    throw std::logic_error(std::string("emulated device: regions overlap: ") + name + " and " + r.name);
            a->regions.push_back(detail::region_t { off, bytes, name });
        }
    };

} // namespace emu
} // namespace glm
