// The host-execution device layer itself: what it models of a device (fresh
// memory, separate address space, streams, page-locking, launch limits), its
// CUB equivalents, the block and barrier order of its kernels, and the tree
// reduction of the epoch kernels for any block size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "device_test_util.h"

using namespace device_test;
using glm::dev::copy_kind_t;
using glm::emu::op_t;

namespace {

class EmulatedDeviceLayer : public EmulatedFixture { };

template <class T> T* dev_alloc(size_t n)
{
    void* p = nullptr;
    EXPECT_EQ(Emu::malloc(&p, sizeof(T) * n), glm::emu::success);
    return static_cast<T*>(p);
}

template <class T> std::vector<T> download(const T* d, size_t n)
{
    std::vector<T> h(n);
    EXPECT_EQ(Emu::memcpy(h.data(), d, sizeof(T) * n, copy_kind_t::device_to_host), glm::emu::success);
    return h;
}

template <class T> void upload(T* d, const std::vector<T>& h)
{
    EXPECT_EQ(Emu::memcpy(d, h.data(), sizeof(T) * h.size(), copy_kind_t::host_to_device), glm::emu::success);
}

// Records the order in which the threads of a launch run its phases.
struct OrderKernel {
    using block_shared_t = glm::dev::none_t;
    struct thread_state_t {
        uint32_t visits;
    };
    uint32_t  phases;
    uint32_t  active;
    uint32_t* log; // (block, phase, thread) triples
    uint32_t* count;

    uint32_t num_phases() const { return phases; }
    uint32_t active_blocks() const { return active; }
    void     phase(uint32_t ph, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t& ts, void*) const
    {
        if (ph == 0)
            ts.visits = 0;
        ts.visits++;
        const uint32_t i = (*count)++;
        log[3 * i]       = c.block();
        log[3 * i + 1]   = ph;
        log[3 * i + 2]   = c.thread * 100 + ts.visits;
    }
};

// Sums 1..T (and 2..2T) through the tree reduction of the epoch kernels.
struct ReduceKernel {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;
    uint32_t T;
    double*  out;

    uint32_t num_phases() const { return 1 + glm::dev::reduction_passes(T) + 1; }
    uint32_t active_blocks() const { return 1; }
    void     phase(uint32_t ph, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void* dyn) const
    {
        double*        cache = static_cast<double*>(dyn);
        const uint32_t t     = c.thread;
        if (ph == 0) {
            cache[t]     = double(t + 1);
            cache[T + t] = 2.0 * double(t + 1);
        } else if (ph <= glm::dev::reduction_passes(T)) {
            glm::dev::reduction_pass(cache, T, ph - 1, t);
        } else if (t == 0) {
            out[0] = cache[0];
            out[1] = cache[T];
        }
    }
};

} // namespace

// Fresh device memory reads as NaN, and host code that touches it faults.
TEST_F(EmulatedDeviceLayer, FreshMemoryIsNaNAndOffLimitsToTheHost)
{
    double* d = dev_alloc<double>(4);
    for (double v : download(d, 4))
        EXPECT_TRUE(std::isnan(v));
    float* f = reinterpret_cast<float*>(d);
    for (float v : download(f, 8))
        EXPECT_TRUE(std::isnan(v));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            volatile double x = d[0];
            (void)x;
        },
        "");
    EXPECT_EQ(Emu::free(d), glm::emu::success);
}

// Copies must name their direction and stay inside one allocation and, once
// regions are annotated, inside one region.
TEST_F(EmulatedDeviceLayer, CopiesAreCheckedAgainstAllocationsAndRegions)
{
    uint8_t*             d = dev_alloc<uint8_t>(64);
    std::vector<uint8_t> h(128, 7);
    EXPECT_EQ(Emu::memcpy(d, h.data(), 64, copy_kind_t::host_to_device), glm::emu::success);
    EXPECT_EQ(Emu::memcpy(d, h.data(), 65, copy_kind_t::host_to_device), glm::emu::invalid_value);
    EXPECT_EQ(Emu::memcpy(h.data(), d, 8, copy_kind_t::host_to_device), glm::emu::invalid_value);
    EXPECT_EQ(Emu::memcpy(d, h.data(), 8, copy_kind_t::device_to_host), glm::emu::invalid_value);
    Emu::annotate(d, 32, "first");
    Emu::annotate(d + 32, 32, "second");
    EXPECT_THROW(Emu::annotate(d + 16, 32, "overlapping"), std::logic_error);
    EXPECT_EQ(Emu::memcpy(d + 16, h.data(), 16, copy_kind_t::host_to_device), glm::emu::success);
    EXPECT_EQ(Emu::memcpy(d + 16, h.data(), 17, copy_kind_t::host_to_device), glm::emu::invalid_value);
    EXPECT_EQ(Emu::memset(d + 30, 0, 4), glm::emu::invalid_value);
    // Memory of another device is not the current device's.
    EXPECT_EQ(Emu::set_device(1), glm::emu::success);
    EXPECT_EQ(Emu::memcpy(d, h.data(), 8, copy_kind_t::host_to_device), glm::emu::invalid_value);
    EXPECT_EQ(Emu::set_device(0), glm::emu::success);
    EXPECT_EQ(Emu::free(d), glm::emu::success);
    EXPECT_EQ(Emu::free(h.data()), glm::emu::invalid_value);
}

// A kernel that copies n floats.
struct CopyKernel {
    using block_shared_t = glm::dev::none_t;
    using thread_state_t = glm::dev::none_t;
    const float* src;
    float*       dst;
    uint32_t     n;

    uint32_t num_phases() const { return 1; }
    uint32_t active_blocks() const { return 1; }
    void     phase(uint32_t, const glm::dev::thread_ctx_t& c, block_shared_t&, thread_state_t&, void*) const
    {
        if (c.thread < n)
            dst[c.thread] = src[c.thread];
    }
};

// A device reaches another device's memory, in kernels and copies, only once
// it has enabled peer access, which the machine may refuse; peer copies
// reach any device; the layer tells whose memory an address is.
TEST_F(EmulatedDeviceLayer, PeerAccessFollowsTheRuntime)
{
    float* a = dev_alloc<float>(4);
    upload(a, std::vector<float> { 1, 2, 3, 4 });
    int where = 7;
    EXPECT_EQ(Emu::pointer_device(a + 2, &where), glm::emu::success);
    EXPECT_EQ(where, 0);
    std::vector<float> h(4, 0.0f);
    EXPECT_EQ(Emu::pointer_device(h.data(), &where), glm::emu::success);
    EXPECT_EQ(where, -1);

    glm::emu::set_peer_access_possible(2, 0, false);
    EXPECT_EQ(Emu::set_device(1), glm::emu::success);
    float* b = dev_alloc<float>(4);
    EXPECT_EQ(Emu::memcpy(h.data(), a, 16, copy_kind_t::device_to_host), glm::emu::invalid_value);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Emu::launch(glm::dev::grid_t(), 4, 0, nullptr, CopyKernel { a, b, 4 });
        },
        "");
    int can = -1;
    EXPECT_EQ(Emu::can_access_peer(&can, 1, 0), glm::emu::success);
    EXPECT_EQ(can, 1);
    EXPECT_EQ(Emu::enable_peer_access(0), glm::emu::success);
    EXPECT_EQ(Emu::enable_peer_access(0), glm::emu::success); // again: no error
    EXPECT_EQ(Emu::enable_peer_access(1), glm::emu::invalid_device);
    EXPECT_EQ(Emu::launch(glm::dev::grid_t(), 4, 0, nullptr, CopyKernel { a, b, 4 }), glm::emu::success);
    EXPECT_EQ(download(b, 4), (std::vector<float> { 1, 2, 3, 4 }));
    EXPECT_EQ(download(a, 4), (std::vector<float> { 1, 2, 3, 4 })); // a peer's memory, read across

    EXPECT_EQ(Emu::set_device(2), glm::emu::success);
    EXPECT_EQ(Emu::can_access_peer(&can, 2, 0), glm::emu::success);
    EXPECT_EQ(can, 0);
    EXPECT_EQ(Emu::enable_peer_access(0), glm::emu::peer_unsupported);
    float* c = dev_alloc<float>(4);
    EXPECT_EQ(Emu::memcpy(c, a, 16, copy_kind_t::device_to_device), glm::emu::invalid_value);
    EXPECT_EQ(Emu::memcpy_peer(c, 2, a, 0, 16), glm::emu::success);
    EXPECT_EQ(download(c, 4), (std::vector<float> { 1, 2, 3, 4 }));
    EXPECT_EQ(Emu::memcpy_peer(c, 2, a, 1, 16), glm::emu::invalid_value); // not device 1's memory
    EXPECT_EQ(Emu::memcpy_peer(c, 2, a, 0, 20), glm::emu::invalid_value); // past the allocation
    EXPECT_EQ(Emu::memcpy_peer(c, 2, a, 9, 16), glm::emu::invalid_device);
    for (float* p : { a, b, c })
        EXPECT_EQ(Emu::free(p), glm::emu::success);
    EXPECT_EQ(Emu::set_device(0), glm::emu::success);
}

// Work on a stream runs when someone waits for it; the default stream waits
// for every stream of its device, the newest first.
TEST_F(EmulatedDeviceLayer, StreamsRunWhenWaitedFor)
{
    double* d  = dev_alloc<double>(1);
    void*   pa = nullptr;
    void*   pb = nullptr;
    ASSERT_EQ(Emu::host_alloc(&pa, 8), glm::emu::success);
    ASSERT_EQ(Emu::host_alloc(&pb, 8), glm::emu::success);
    *static_cast<double*>(pa) = 1.0;
    *static_cast<double*>(pb) = 2.0;
    Emu::stream_t s1, s2;
    ASSERT_EQ(Emu::stream_create(&s1), glm::emu::success);
    ASSERT_EQ(Emu::stream_create(&s2), glm::emu::success);
    ASSERT_EQ(Emu::memcpy_async(d, pa, 8, copy_kind_t::host_to_device, s1), glm::emu::success);
    ASSERT_EQ(Emu::memcpy_async(d, pb, 8, copy_kind_t::host_to_device, s2), glm::emu::success);
    EXPECT_EQ(glm::emu::resources().queued_ops, 2u);
    // Page-locked sources are read when the copy runs, not when it is queued.
    *static_cast<double*>(pa) = 3.0;
    EXPECT_EQ(download(d, 1)[0], 3.0); // s2 ran first, then s1
    EXPECT_EQ(glm::emu::resources().queued_ops, 0u);
    ASSERT_EQ(Emu::memcpy_async(d, pb, 8, copy_kind_t::host_to_device, s2), glm::emu::success);
    EXPECT_EQ(Emu::stream_synchronize(s1), glm::emu::success);
    EXPECT_EQ(glm::emu::resources().queued_ops, 1u);
    EXPECT_EQ(Emu::stream_synchronize(s2), glm::emu::success);
    EXPECT_EQ(download(d, 1)[0], 2.0);
    // A pageable source is staged at once.
    double pageable = 5.0;
    ASSERT_EQ(Emu::memcpy_async(d, &pageable, 8, copy_kind_t::host_to_device, s1), glm::emu::success);
    pageable = 6.0;
    EXPECT_EQ(download(d, 1)[0], 5.0);
    EXPECT_EQ(Emu::stream_destroy(s1), glm::emu::success);
    EXPECT_EQ(Emu::stream_destroy(s2), glm::emu::success);
    EXPECT_EQ(Emu::stream_destroy(s2), glm::emu::invalid_handle);
    EXPECT_EQ(Emu::free_host(pa), glm::emu::success);
    EXPECT_EQ(Emu::free_host(pb), glm::emu::success);
    EXPECT_EQ(Emu::free(d), glm::emu::success);
}

// Page-locking refuses overlapping ranges and unknown pointers, as the runtime does.
TEST_F(EmulatedDeviceLayer, RegistrationFollowsTheRuntime)
{
    std::vector<float> a(64);
    EXPECT_EQ(Emu::host_register(a.data(), 128), glm::emu::success);
    EXPECT_EQ(Emu::host_register(a.data() + 16, 64), glm::emu::already_registered);
    EXPECT_EQ(Emu::host_register(a.data(), 128), glm::emu::already_registered);
    EXPECT_EQ(Emu::host_register(a.data() + 32, 128), glm::emu::success);
    EXPECT_EQ(Emu::host_register(a.data() + 48, 0), glm::emu::invalid_value);
    EXPECT_EQ(Emu::host_unregister(a.data() + 1), glm::emu::not_registered);
    EXPECT_EQ(Emu::host_unregister(a.data()), glm::emu::success);
    EXPECT_EQ(Emu::host_unregister(a.data()), glm::emu::not_registered);
    EXPECT_EQ(Emu::host_unregister(a.data() + 32), glm::emu::success);
}

// Any call can be made to fail once, at its nth next use.
TEST_F(EmulatedDeviceLayer, InjectedFaultsFireOnce)
{
    glm::emu::inject(op_t::malloc, 2, glm::emu::memory_allocation);
    void* p = nullptr;
    void* q = nullptr;
    EXPECT_EQ(Emu::malloc(&p, 8), glm::emu::success);
    EXPECT_EQ(Emu::malloc(&q, 8), glm::emu::memory_allocation);
    EXPECT_EQ(Emu::malloc(&q, 8), glm::emu::success);
    EXPECT_EQ(glm::emu::calls(op_t::malloc), 3u);
    EXPECT_EQ(Emu::free(p), glm::emu::success);
    EXPECT_EQ(Emu::free(q), glm::emu::success);
    // Allocations beyond the device's memory fail.
    glm::emu::set_device_memory(0, 1000);
    EXPECT_EQ(Emu::malloc(&p, 1001), glm::emu::memory_allocation);
    size_t free_B = 0, total_B = 0;
    EXPECT_EQ(Emu::mem_get_info(&free_B, &total_B), glm::emu::success);
    EXPECT_EQ(free_B, 1000u);
}

// The CUB equivalents: a stable radix sort on the chosen key bits, a sum and
// a flagged partition (selected items in order, the rest reversed at the end),
// each refusing too little temporary storage and overlapping outputs.
TEST_F(EmulatedDeviceLayer, CubEquivalents)
{
    const std::vector<uint32_t> keys = { 7, 0x10003, 2, 3, 0x20002, 7, 1 };
    const std::vector<uint32_t> vals = { 0, 1, 2, 3, 4, 5, 6 };
    const uint32_t              n    = uint32_t(keys.size());
    uint32_t *                  kin = dev_alloc<uint32_t>(n), *kout = dev_alloc<uint32_t>(n);
    uint32_t *                  vin = dev_alloc<uint32_t>(n), *vout = dev_alloc<uint32_t>(n);
    upload(kin, keys);
    upload(vin, vals);
    size_t tmp_B = 0;
    ASSERT_EQ(
        (Emu::sort_pairs<uint32_t, uint32_t>(nullptr, tmp_B, nullptr, nullptr, nullptr, nullptr, n, 0, 32, nullptr)),
        glm::emu::success);
    void* tmp = dev_alloc<uint8_t>(tmp_B);
    ASSERT_EQ(Emu::sort_pairs(tmp, tmp_B, kin, kout, vin, vout, n, 0, 32, nullptr), glm::emu::success);
    EXPECT_EQ(download(kout, n), (std::vector<uint32_t> { 1, 2, 3, 7, 7, 0x10003, 0x20002 }));
    EXPECT_EQ(download(vout, n), (std::vector<uint32_t> { 6, 2, 3, 0, 5, 1, 4 }));
    // Only the low 16 bits: equal keys keep their input order.
    ASSERT_EQ(Emu::sort_pairs(tmp, tmp_B, kin, kout, vin, vout, n, 0, 16, nullptr), glm::emu::success);
    EXPECT_EQ(download(vout, n), (std::vector<uint32_t> { 6, 2, 4, 1, 3, 0, 5 }));
    size_t small = tmp_B - 1;
    EXPECT_EQ(Emu::sort_pairs(tmp, small, kin, kout, vin, vout, n, 0, 32, nullptr), glm::emu::invalid_value);
    EXPECT_EQ(Emu::sort_pairs(tmp, tmp_B, kin, kin, vin, vout, n, 0, 32, nullptr), glm::emu::invalid_value);

    double*                   din  = dev_alloc<double>(5);
    double*                   dout = dev_alloc<double>(1);
    const std::vector<double> x    = { 1.0, 2.5, -0.5, 4.0, 1e-3 };
    upload(din, x);
    size_t sum_B = 0;
    ASSERT_EQ(Emu::sum<double>(nullptr, sum_B, nullptr, nullptr, 5, nullptr), glm::emu::success);
    void* stmp = dev_alloc<uint8_t>(sum_B);
    ASSERT_EQ(Emu::sum(stmp, sum_B, din, dout, 5, nullptr), glm::emu::success);
    EXPECT_EQ(download(dout, 1)[0], 7.001);

    const std::vector<uint8_t> flags = { 1, 0, 0, 1, 0, 1, 1 };
    uint8_t*                   dflag = dev_alloc<uint8_t>(n);
    uint32_t*                  dsel  = dev_alloc<uint32_t>(1);
    upload(dflag, flags);
    size_t part_B = 0;
    ASSERT_EQ(
        (Emu::partition_flagged<uint32_t, uint8_t>(nullptr, part_B, nullptr, nullptr, nullptr, nullptr, n, nullptr)),
        glm::emu::success);
    void* ptmp = dev_alloc<uint8_t>(part_B);
    ASSERT_EQ(Emu::partition_flagged(ptmp, part_B, vin, dflag, vout, dsel, n, nullptr), glm::emu::success);
    EXPECT_EQ(download(vout, n), (std::vector<uint32_t> { 0, 3, 5, 6, 4, 2, 1 }));
    EXPECT_EQ(download(dsel, 1)[0], 4u);

    for (void* p : std::vector<void*> { kin, kout, vin, vout, tmp, din, dout, stmp, dflag, dsel, ptmp })
        EXPECT_EQ(Emu::free(p), glm::emu::success);
}

// Launches outside the device's limits are refused at the launch.
TEST_F(EmulatedDeviceLayer, LaunchLimits)
{
    ReduceKernel     k { 4, nullptr };
    glm::dev::grid_t g;
    EXPECT_EQ(Emu::launch(g, 0, 64, nullptr, k), glm::emu::invalid_configuration);
    EXPECT_EQ(Emu::launch(g, 1025, 64, nullptr, k), glm::emu::invalid_configuration);
    EXPECT_EQ(Emu::launch(g, 4, 48 * 1024 + 1, nullptr, k), glm::emu::invalid_configuration);
    g.y = 65536;
    EXPECT_EQ(Emu::launch(g, 4, 64, nullptr, k), glm::emu::invalid_configuration);
    glm::emu::inject(op_t::launch);
    g.y = 1;
    EXPECT_EQ(Emu::launch(g, 4, 64, nullptr, k), glm::emu::injected);
}

// Blocks run one after the other in linear order (blockIdx.x * gridDim.y +
// blockIdx.y); within a block every thread finishes a phase before any starts
// the next; per-thread state lives across phases. Past the active blocks,
// the first and the last block of the grid still run.
TEST_F(EmulatedDeviceLayer, BlocksRunInBlockAndBarrierOrder)
{
    void* plog = nullptr;
    void* pcnt = nullptr;
    ASSERT_EQ(Emu::host_alloc(&plog, 4 * 3 * 64), glm::emu::success);
    ASSERT_EQ(Emu::host_alloc(&pcnt, 4), glm::emu::success);
    uint32_t* log = static_cast<uint32_t*>(plog);
    uint32_t* cnt = static_cast<uint32_t*>(pcnt);
    *cnt          = 0;
    OrderKernel      k { 2, 2, log, cnt };
    glm::dev::grid_t g;
    g.x = 3;
    g.y = 2; // six blocks, two active
    ASSERT_EQ(Emu::launch(g, 3, 0, nullptr, k), glm::emu::success);
    ASSERT_EQ(*cnt, 4u * 2u * 3u);
    const uint32_t blocks[] = { 0, 1, 2, 5 };
    uint32_t       i        = 0;
    for (uint32_t b : blocks)
        for (uint32_t ph = 0; ph < 2; ph++)
            for (uint32_t t = 0; t < 3; t++, i++) {
                EXPECT_EQ(log[3 * i], b);
                EXPECT_EQ(log[3 * i + 1], ph);
                EXPECT_EQ(log[3 * i + 2], t * 100 + ph + 1);
            }
    EXPECT_EQ(Emu::free_host(plog), glm::emu::success);
    EXPECT_EQ(Emu::free_host(pcnt), glm::emu::success);
}

// The reduction of the epoch kernels adds every partial sum for any block
// size, powers of two or not.
TEST_F(EmulatedDeviceLayer, TreeReductionSumsEveryPartial)
{
    double* out = dev_alloc<double>(2);
    for (uint32_t T : { 1u, 2u, 3u, 5u, 6u, 7u, 8u, 12u, 31u, 33u, 100u, 1000u, 1024u }) {
        ReduceKernel k { T, out };
        ASSERT_EQ(Emu::launch(glm::dev::grid_t(), T, 16 * size_t(T), nullptr, k), glm::emu::success);
        const std::vector<double> r = download(out, 2);
        EXPECT_EQ(r[0], double(T) * (T + 1) / 2) << "T = " << T;
        EXPECT_EQ(r[1], double(T) * (T + 1)) << "T = " << T;
    }
    EXPECT_EQ(glm::dev::reduction_passes(1), 0u);
    EXPECT_EQ(glm::dev::reduction_passes(6), 3u);
    EXPECT_EQ(glm::dev::reduction_passes(8), 3u);
    EXPECT_EQ(Emu::free(out), glm::emu::success);
}

// Grids of the solvers: 8192 blocks wide, heights rounded up, at least 1.
TEST(EmulatedGrids, HeightsFollowTheCounts)
{
    EXPECT_EQ(glm::dev::grid_for_blocks(8192).y, 1u);
    EXPECT_EQ(glm::dev::grid_for_blocks(8193).y, 2u);
    EXPECT_EQ(glm::dev::grid_for_blocks(1).x, 8192u);
    EXPECT_EQ(glm::dev::grid_for_elements(1000000, 256).y, 1u);
    EXPECT_EQ(glm::dev::grid_for_elements(8192 * 256 + 1, 256).y, 2u);
    EXPECT_EQ(glm::dev::grid_for_elements(0, 32).y, 1u);
}

// Device code reads float32 subnormals as zero, on either layer.
TEST(EmulatedGrids, SubnormalsReadAsZero)
{
    EXPECT_EQ(glm::dev::flush_subnormal(1e-40f), 0.0f);
    EXPECT_TRUE(std::signbit(glm::dev::flush_subnormal(-1e-40f)));
    EXPECT_EQ(glm::dev::flush_subnormal(1.2e-38f), 1.2e-38f);
    EXPECT_EQ(glm::dev::flush_subnormal(-3.5f), -3.5f);
    EXPECT_TRUE(std::isnan(glm::dev::flush_subnormal(NAN)));
    // A positive subnormal label counts as not positive.
    EXPECT_EQ(glm::kern::label(std::vector<float> { 1e-39f }.data(), 0) > 0.0f, false);
}
