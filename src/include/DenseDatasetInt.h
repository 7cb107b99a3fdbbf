// Dense datasets: float32 values point by point.
#pragma once

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Dataset.h"
#include "DeviceLayer.h"

namespace glm {

// Holds a dense matrix as one flat float array of points, each pt_len values long, plus a label
// array. The staging members copy it to device memory chunk by chunk through two buffers: the
// device view gpu_data_ shows one buffer while the next chunk is copied into the other.
class DenseDataset : public Dataset {
public:
    // Record handed to the device kernels by value; labels first.
    struct data_t {
        // Labels, indexed by example; with transpose the whole label array belongs to every point.
        float*   labs   = nullptr;
        // Values of all points back to back, point i starting at i * pt_len.
        float*   val    = nullptr;
        uint32_t pt_len = 0;
        // Zero in data_ as built here; in gpu_data_ it is data_.offset plus the start index of the
        // chunk the device view shows.
        uint64_t offset = 0;
    };

    // Views caller-owned arrays without copying them, so they must outlive this object and its
    // partitions. With data_on_gpu both pointers are taken to be device memory, which gpu_init
    // uses in place and pin_memory leaves alone.
    DenseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                 uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos, uint32_t num_neg,
                 float* labs, float* val, bool data_on_gpu)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
        , data_on_gpu_(data_on_gpu)
    {
        data_.labs   = labs;
        data_.val    = val;
        // A point is a feature column of num_ex values when transposed, otherwise an example row
        // of num_ft values; for 3 examples and 4 features untransposed, pt_len is 4 and check_size
        // needs num_nz = this_num_pt * 4.
        data_.pt_len = transpose ? num_ex : num_ft;
        data_.offset = 0;
        check_size();
    }

    // Takes over the contents of the caller's vectors and points data_ into them, so labs_ and
    // val_ must not be resized afterwards or data_ would dangle.
    DenseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                 uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos, uint32_t num_neg,
                 std::vector<float>& labs, std::vector<float>& val)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
        , labs_(std::move(labs))
        , val_(std::move(val))
    {
        data_.labs   = labs_.data();
        data_.val    = val_.data();
        data_.pt_len = transpose ? num_ex : num_ft;
        data_.offset = 0;
        check_size();
        // Only this constructor can check the array lengths, since it alone knows them; num_labs
        // comes from the Dataset base.
        if (val_.size() != num_nz)
            throw std::runtime_error("Dense dataset: the value array does not hold num_nz values.");
        if (labs_.size() < num_labs)
            throw std::runtime_error("Dense dataset: the label array is shorter than the number of labels.");
    }

    // Four bytes per float; for num_nz 1000 and num_labs 100 this gives 4 * 1100 = 4400.
    uint64_t get_total_size_B() override { return 4 * (num_nz + num_labs); }
    // Labels plus two value buffers of chunk_len floats each, the layout gpu_init carves with
    // several chunks: num_labs 100 and chunk_len 1000 give 400 + 8000 = 8400 bytes.
    uint64_t get_chunked_size_B(uint64_t chunk_len) override { return 4 * uint64_t(num_labs) + 8 * chunk_len; }
    float*   get_labs() override { return data_.labs; }
    bool     is_data_on_gpu() override { return data_on_gpu_; }
    // Every point has the same length, so the point index is ignored.
    uint32_t get_pt_len(uint32_t) override { return data_.pt_len; }
    uint32_t get_pt_len_B(uint32_t) override { return 4 * data_.pt_len; }

    // ---- device staging, for the GPU solvers (layer Dev, see DeviceLayer.h) ----

    // Places the labels and one value buffer (two with several chunks) at
    // base + pos, advances pos past them, and loads chunk 0. Data that already
    // lives on the device is used in place (one chunk).
    template <class Dev>
    void gpu_init(size_t& pos, uint8_t* base, const std::vector<uint64_t>& chunk_len,
                  const std::vector<uint64_t>& chunk_start)
    {
        // At least one chunk is needed, since next_chunk_ is taken modulo the chunk count below.
        assert(chunk_len.size() == chunk_start.size());
        num_chunks_  = uint32_t(chunk_len.size());
        chunk_len_   = chunk_len;
        chunk_start_ = chunk_start;
        // Both buffers are sized for the longest chunk, so any chunk fits either one; chunk_len
        // {1000, 1000, 500} gives M 1000.
        uint64_t M   = 0;
        for (uint64_t v : chunk_len_)
            M = std::max(M, v);
        // Device-resident data needs no copies and leaves pos unchanged; only the offset moves to
        // chunk 0.
        if (data_on_gpu_) {
            assert(1 == num_chunks_);
            gpu_data_        = data_;
            gpu_data_.offset = data_.offset + chunk_start_[0];
        } else {
            // Carves labels, buffer A, then buffer B from base + pos; with num_labs 100, M 1000
            // and three chunks, A sits 400 bytes in, B 4400 bytes in, and pos advances by 8400.
            float* labs = reinterpret_cast<float*>(base + pos);
            pos += 4 * uint64_t(num_labs);
            val_bufs_[0] = reinterpret_cast<float*>(base + pos);
            pos += 4 * M;
            // With one chunk there is no second buffer, and copy_next_chunk and rotate_chunks
            // return early, so it is never used.
            val_bufs_[1] = nullptr;
            if (num_chunks_ != 1) {
                val_bufs_[1] = reinterpret_cast<float*>(base + pos);
                pos += 4 * M;
            }
            // Naming the regions lets a layer that checks region bounds catch a copy that runs
            // from one buffer into the next.
            Dev::annotate(labs, 4 * uint64_t(num_labs), "labels");
            Dev::annotate(val_bufs_[0], 4 * M, "value buffer A");
            if (val_bufs_[1] != nullptr)
                Dev::annotate(val_bufs_[1], 4 * M, "value buffer B");
            // The labels are copied once and stay for every chunk.
            cuda_safe<Dev>(Dev::memcpy(labs, data_.labs, 4 * uint64_t(num_labs), dev::copy_kind_t::host_to_device),
                           "[DenseDataset::gpu_init] Could not copy labs onto device");
            gpu_data_.labs   = labs;
            gpu_data_.val    = val_bufs_[0];
            gpu_data_.pt_len = data_.pt_len;
            gpu_data_.offset = data_.offset + chunk_start_[0];
            // Loads the first chunk into buffer A, the buffer the device view shows first.
            cuda_safe<Dev>(Dev::memcpy(val_bufs_[0], data_.val, 4 * chunk_len_[0], dev::copy_kind_t::host_to_device),
                           "[DenseDataset::gpu_init] Could not copy val onto device");
        }
        cur_chunk_  = 0;
        // With one chunk next_chunk_ is 0, the chunk already shown.
        next_chunk_ = 1 % num_chunks_;
    }

    // Starts the copy of the next chunk into the buffer the device view does not show.
    template <class Dev> void copy_next_chunk(typename Dev::stream_t stream)
    {
        // A single chunk stays in its buffer for the whole run.
        if (num_chunks_ <= 1)
            return;
        const uint64_t n   = chunk_len_[next_chunk_];
        const uint64_t s   = chunk_start_[next_chunk_];
        // The target is whichever buffer the view does not show, so the kernels keep reading the
        // current chunk during the copy.
        float*         dst = gpu_data_.val == val_bufs_[0] ? val_bufs_[1] : val_bufs_[0];
        // The copy is queued on stream only when data_.val is page-locked (see pin_memory); the
        // emulated layer copies pageable memory at once. With three chunks: after gpu_init A shows
        // chunk 0 and this loads chunk 1 into B; after rotate_chunks B shows chunk 1 and the next
        // call loads chunk 2 into A, then chunk 0 into B.
        cuda_safe<Dev>(Dev::memcpy_async(dst, data_.val + s, 4 * n, dev::copy_kind_t::host_to_device, stream),
                       "[DenseDataset::copy_next_chunk] Could not copy val onto device");
    }

    // Shows the chunk that copy_next_chunk loaded; the caller has waited for the copy.
    void rotate_chunks()
    {
        // Must follow a copy_next_chunk whose copy has finished, or the view would show a
        // half-written buffer.
        if (num_chunks_ <= 1)
            return;
        gpu_data_.val    = gpu_data_.val == val_bufs_[0] ? val_bufs_[1] : val_bufs_[0];
        cur_chunk_       = (cur_chunk_ + 1) % num_chunks_;
        next_chunk_      = (next_chunk_ + 1) % num_chunks_;
        // The offset tracks the chunk now shown, so it stays consistent with val.
        gpu_data_.offset = data_.offset + chunk_start_[cur_chunk_];
    }

    // Page-locks the labels and values (nothing when they live on the device).
    template <class Dev> void pin_memory()
    {
        if (data_on_gpu_)
            return;
        // The same two ranges, labels and all values, are registered here and unregistered by
        // unpin_memory.
        const dev::host_array_t a[2] = { { data_.labs, 4 * uint64_t(num_labs) }, { data_.val, 4 * num_nz } };
        dev::register_host_arrays<Dev>(a, 2, "[DenseDataset::pin_memory] Could not pin host memory");
    }

    // Unregisters the ranges pin_memory registered, so it must come after pin_memory on the same
    // arrays; device-resident data has nothing to release.
    template <class Dev> void unpin_memory()
    {
        if (data_on_gpu_)
            return;
        const dev::host_array_t a[2] = { { data_.labs, 4 * uint64_t(num_labs) }, { data_.val, 4 * num_nz } };
        dev::unregister_host_arrays<Dev>(a, 2, "[DenseDataset::pin_memory] Could not unpin host memory");
    }

    // n consecutive runs of points, one per GPU, as views of this dataset's
    // arrays (fewer when the data cannot be cut n ways).
    std::vector<std::shared_ptr<DenseDataset>> partition(uint32_t n)
    {
        // Each range is a point span [start, end) with its value count nz, taken in order.
        const std::vector<part_range_t>           ranges = partition_ranges(n);
        const uint32_t                            m      = uint32_t(ranges.size());
        std::vector<std::shared_ptr<DenseDataset>> parts;
        parts.reserve(m);
        uint64_t nz_offset = 0;
        for (uint32_t j = 0; j < m; j++) {
            const part_range_t& r = ranges[j];
            // The parts view this dataset's arrays, so it must outlive them. Partition numbering
            // multiplies out: partition 1 of 2 cut three ways yields partitions 3, 4 and 5 of 6.
            // Transposed points are features that all share the full label array, while example
            // points take the labels from r.start.
            parts.push_back(std::make_shared<DenseDataset>(
                transpose, num_ex, num_ft, r.end - r.start, m * num_partitions, partition_id * m + j,
                this_pt_offset + r.start, r.nz, num_pos, num_neg, transpose ? data_.labs : data_.labs + r.start,
                data_.val + nz_offset, data_on_gpu_));
            // Values of consecutive parts are contiguous, so each part starts where the previous
            // one ended.
            nz_offset += r.nz;
        }
        // The parts' value counts must add up to this dataset's num_nz.
        if (nz_offset != num_nz)
            throw std::runtime_error("The dataset's value count does not match its points.");
        return parts;
    }

    data_t data_;
    bool   data_on_gpu_ = false;

    // Device staging state.
    data_t                gpu_data_;
    uint32_t              cur_chunk_  = 0;
    uint32_t              next_chunk_ = 0;
    uint32_t              num_chunks_ = 0;
    float*                val_bufs_[2] { nullptr, nullptr };
    std::vector<float>    labs_;
    std::vector<float>    val_;
    std::vector<uint64_t> chunk_start_;
    std::vector<uint64_t> chunk_len_;

private:
    // Values are only reachable when num_nz matches the shape: 5 points of length 4 need exactly
    // 20 values.
    void check_size() const
    {
        // Builders derive num_nz from the same shape; a mismatch is a caller error, not an invariant.
        if (num_nz != static_cast<uint64_t>(this_num_pt) * data_.pt_len)
            throw std::runtime_error("Dense dataset: num_nz must equal the number of points times the point length.");
    }
};

} // namespace glm

namespace dravik {

// Dense dataset of the exported class interface and of the tree methods.
class DenseDataset {
public:
    // No data yet: get_data returns an empty pointer until another constructor is used.
    DenseDataset()
        : mtx_(std::make_shared<std::mutex>())
    {
    }

    // Views the caller's arrays as one untransposed partition holding every example, with positive
    // and negative counts left at 0.
    DenseDataset(uint32_t num_ex, uint32_t num_ft, float* data, float* labs)
        : data_(std::make_shared<glm::DenseDataset>(false, num_ex, num_ft, num_ex, 1, 0, 0,
                                                    static_cast<uint64_t>(num_ex) * num_ft, 0, 0, labs, data, false))
        , mtx_(std::make_shared<std::mutex>())
    {
    }

    // Views both vectors: the caller keeps them alive.
    DenseDataset(std::vector<float>& data, std::vector<float>& labels)
        : mtx_(std::make_shared<std::mutex>())
    {
        std::lock_guard<std::mutex> lock(*mtx_);
        if (data.empty() || labels.empty())
            throw std::runtime_error("Wrong dimensions: the number of rows and columns of the training input samples "
                                     "must be larger than 0.");
        // The label count fixes the number of examples and the features follow by division: 12
        // values and 3 labels give 4 features, 13 values are rejected by the remainder, and 2
        // values with 3 labels give 0 features and are rejected too.
        const uint64_t num_ex = labels.size();
        const uint64_t num_ft = data.size() / num_ex;
        if (data.size() % num_ex != 0 || num_ft == 0)
            throw std::runtime_error("Inconsistent dimensions: the size of training input samples must be a multiple "
                                     "of the size of the target values.");
        // The dataset stores its counts as 32 bits.
        if (num_ex > UINT32_MAX || num_ft > UINT32_MAX)
            throw std::runtime_error("Wrong dimensions: the training input samples are too large.");
        data_ = std::make_shared<glm::DenseDataset>(false, uint32_t(num_ex), uint32_t(num_ft), uint32_t(num_ex), 1, 0,
                                                    0, num_ex * num_ft, 0, 0, labels.data(), data.data(), false);
    }

    std::shared_ptr<glm::DenseDataset> get_data() const { return data_; }
    // Copies of this wrapper share the same mutex and dataset, so locking through one copy
    // excludes the others.
    std::shared_ptr<std::mutex>        get_mutex() const { return mtx_; }

    std::shared_ptr<glm::DenseDataset> data_;
    std::shared_ptr<std::mutex>        mtx_;
};

} // namespace dravik
