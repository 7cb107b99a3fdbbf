// Sparse datasets: per-point offsets and uint32 indices, with float32 values
// (SparseDataset) or with implicit values (L2SparseDataset). Not limited to
// CSR of examples: when transposed each point is a feature (CSC layout).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "Dataset.h"
#include "DeviceLayer.h"

namespace glm {

// The smallest index that n entries hold more than once, or -1, from a copy
// sorted in `scratch`.
inline int64_t smallest_repeated_index(const uint32_t* ind, uint64_t n, std::vector<uint32_t>& scratch)
{
    scratch.assign(ind, ind + n);
    std::sort(scratch.begin(), scratch.end());
    const auto it = std::adjacent_find(scratch.begin(), scratch.end());
    return it == scratch.end() ? -1 : int64_t(*it);
}

// A sparse point must not hold an index twice: a coordinate step sums x^2
// over the entries, which for two halves under one index is not the square of
// their sum, while a prediction adds them up, so the two would disagree.
// Returns true, with the index, when the n entries repeat one. Rising entries
// (canonical CSR) cost one comparison each; only a point out of order is
// sorted, as a copy in `scratch`.
inline bool find_repeated_index(const uint32_t* ind, uint64_t n, std::vector<uint32_t>& scratch, uint32_t& repeated)
{
    for (uint64_t k = 1; k < n; k++) {
        if (ind[k] > ind[k - 1])
            continue;
        if (ind[k] == ind[k - 1]) {
            repeated = ind[k];
            return true;
        }
        const int64_t found = smallest_repeated_index(ind, n, scratch);
        if (found < 0)
            return false;
        repeated = uint32_t(found);
        return true;
    }
    return false;
}

class SparseDataset : public Dataset {
public:
    struct data_t {
        float*    labs   = nullptr;
        uint64_t* start  = nullptr;
        uint32_t* ind    = nullptr;
        float*    val    = nullptr;
        uint64_t  offset = 0;
    };

    SparseDataset() = default;

    // Views the four arrays; start holds this_num_pt + 1 offsets.
    SparseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                  uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos, uint32_t num_neg,
                  float* labs, uint64_t* start, uint32_t* ind, float* val)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
    {
        data_.labs  = labs;
        data_.start = start;
        data_.ind   = ind;
        data_.val   = val;
    }

    // Takes the four vectors over.
    SparseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                  uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos, uint32_t num_neg,
                  std::vector<float>& labs, std::vector<uint64_t>& start, std::vector<uint32_t>& ind,
                  std::vector<float>& val)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
        , labs_(std::move(labs))
        , start_(std::move(start))
        , ind_(std::move(ind))
        , val_(std::move(val))
    {
        if (start_.size() != uint64_t(this_num_pt) + 1 || ind_.size() != num_nz || val_.size() != num_nz
            || labs_.size() < num_labs)
            throw std::runtime_error("Sparse dataset: the arrays do not match the dataset's dimensions.");
        data_.labs  = labs_.data();
        data_.start = start_.data();
        data_.ind   = ind_.data();
        data_.val   = val_.data();
    }

    uint64_t get_total_size_B() override { return 8 * (uint64_t(this_num_pt) + 1) + 4 * (2 * num_nz + num_labs); }
    uint64_t get_chunked_size_B(uint64_t chunk_len) override
    {
        return 8 * (uint64_t(this_num_pt) + 1) + 4 * uint64_t(num_labs) + 16 * chunk_len;
    }
    float*   get_labs() override { return data_.labs; }
    uint32_t get_pt_len(uint32_t pt) override { return uint32_t(data_.start[pt + 1] - data_.start[pt]); }
    uint32_t get_pt_len_B(uint32_t pt) override { return 8 * get_pt_len(pt); }

    // ---- device staging, for the GPU solvers (layer Dev, see DeviceLayer.h) ----

    // Places the point offsets, the labels and one index and value buffer
    // (two of each with several chunks) at base + pos, advances pos past them,
    // and loads chunk 0.
    template <class Dev>
    void gpu_init(size_t& pos, uint8_t* base, const std::vector<uint64_t>& chunk_len,
                  const std::vector<uint64_t>& chunk_start)
    {
        assert(chunk_len.size() == chunk_start.size());
        num_chunks_  = uint32_t(chunk_len.size());
        chunk_len_   = chunk_len;
        chunk_start_ = chunk_start;
        uint64_t M   = 0;
        for (uint64_t v : chunk_len_)
            M = std::max(M, v);
        const uint64_t start_B = 8 * (uint64_t(this_num_pt) + 1);
        uint64_t*      start   = reinterpret_cast<uint64_t*>(base + pos);
        pos += start_B;
        float* labs = reinterpret_cast<float*>(base + pos);
        pos += 4 * uint64_t(num_labs);
        ind_bufs_[0] = reinterpret_cast<uint32_t*>(base + pos);
        pos += 4 * M;
        ind_bufs_[1] = nullptr;
        if (num_chunks_ != 1) {
            ind_bufs_[1] = reinterpret_cast<uint32_t*>(base + pos);
            pos += 4 * M;
        }
        val_bufs_[0] = reinterpret_cast<float*>(base + pos);
        pos += 4 * M;
        val_bufs_[1] = nullptr;
        if (num_chunks_ != 1) {
            val_bufs_[1] = reinterpret_cast<float*>(base + pos);
            pos += 4 * M;
        }
        Dev::annotate(start, start_B, "point offsets");
        Dev::annotate(labs, 4 * uint64_t(num_labs), "labels");
        Dev::annotate(ind_bufs_[0], 4 * M, "index buffer A");
        Dev::annotate(val_bufs_[0], 4 * M, "value buffer A");
        if (num_chunks_ != 1) {
            Dev::annotate(ind_bufs_[1], 4 * M, "index buffer B");
            Dev::annotate(val_bufs_[1], 4 * M, "value buffer B");
        }
        cuda_safe<Dev>(Dev::memcpy(start, data_.start, start_B, dev::copy_kind_t::host_to_device),
                       "[SparseDataset::gpu_init] Could not copy start onto device");
        cuda_safe<Dev>(Dev::memcpy(labs, data_.labs, 4 * uint64_t(num_labs), dev::copy_kind_t::host_to_device),
                       "[SparseDataset::gpu_init] Could not copy labs onto device");
        gpu_data_.labs   = labs;
        gpu_data_.start  = start;
        gpu_data_.ind    = ind_bufs_[0];
        gpu_data_.val    = val_bufs_[0];
        gpu_data_.offset = data_.offset + chunk_start_[0];
        cuda_safe<Dev>(Dev::memcpy(ind_bufs_[0], data_.ind, 4 * chunk_len_[0], dev::copy_kind_t::host_to_device),
                       "[SparseDataset::gpu_init] Could not copy ind onto device");
        cuda_safe<Dev>(Dev::memcpy(val_bufs_[0], data_.val, 4 * chunk_len_[0], dev::copy_kind_t::host_to_device),
                       "[SparseDataset::gpu_init] Could not copy val onto device");
        cur_chunk_  = 0;
        next_chunk_ = 1 % num_chunks_;
    }

    // Starts the copy of the next chunk into the pair of buffers the device view does not show.
    template <class Dev> void copy_next_chunk(typename Dev::stream_t stream)
    {
        if (num_chunks_ <= 1)
            return;
        const uint64_t n     = chunk_len_[next_chunk_];
        const uint64_t s     = chunk_start_[next_chunk_];
        const int      other = gpu_data_.ind == ind_bufs_[0] ? 1 : 0;
        cuda_safe<Dev>(
            Dev::memcpy_async(ind_bufs_[other], data_.ind + s, 4 * n, dev::copy_kind_t::host_to_device, stream),
            "[SparseDataset::copy_next_chunk] Could not copy ind onto device");
        cuda_safe<Dev>(
            Dev::memcpy_async(val_bufs_[other], data_.val + s, 4 * n, dev::copy_kind_t::host_to_device, stream),
            "[SparseDataset::copy_next_chunk] Could not copy val onto device");
    }

    // Shows the chunk that copy_next_chunk loaded; the caller has waited for the copy.
    void rotate_chunks()
    {
        if (num_chunks_ <= 1)
            return;
        const int other  = gpu_data_.ind == ind_bufs_[0] ? 1 : 0;
        gpu_data_.ind    = ind_bufs_[other];
        gpu_data_.val    = val_bufs_[other];
        cur_chunk_       = (cur_chunk_ + 1) % num_chunks_;
        next_chunk_      = (next_chunk_ + 1) % num_chunks_;
        gpu_data_.offset = data_.offset + chunk_start_[cur_chunk_];
    }

    template <class Dev> void pin_memory()
    {
        const dev::host_array_t a[4] = { { data_.labs, 4 * uint64_t(num_labs) },
                                         { data_.start, 8 * (uint64_t(this_num_pt) + 1) },
                                         { data_.ind, 4 * num_nz },
                                         { data_.val, 4 * num_nz } };
        dev::register_host_arrays<Dev>(a, 4, "[SparseDataset::pin_memory] Could not pin host memory");
    }

    template <class Dev> void unpin_memory()
    {
        const dev::host_array_t a[4] = { { data_.labs, 4 * uint64_t(num_labs) },
                                         { data_.start, 8 * (uint64_t(this_num_pt) + 1) },
                                         { data_.ind, 4 * num_nz },
                                         { data_.val, 4 * num_nz } };
        dev::unregister_host_arrays<Dev>(a, 4, "[SparseDataset::pin_memory] Could not unpin host memory");
    }

    // n consecutive runs of points, one per GPU, as views of this dataset's
    // arrays (fewer when the data cannot be cut n ways). A part's offset is the
    // absolute position of its first value, also when this dataset is a part.
    std::vector<std::shared_ptr<SparseDataset>> partition(uint32_t n)
    {
        const std::vector<part_range_t>            ranges = partition_ranges(n);
        const uint32_t                             m      = uint32_t(ranges.size());
        std::vector<std::shared_ptr<SparseDataset>> parts;
        parts.reserve(m);
        uint64_t nz_offset = 0;
        for (uint32_t j = 0; j < m; j++) {
            const part_range_t& r = ranges[j];
            auto                part = std::make_shared<SparseDataset>(
                transpose, num_ex, num_ft, r.end - r.start, m * num_partitions, partition_id * m + j,
                this_pt_offset + r.start, r.nz, num_pos, num_neg, transpose ? data_.labs : data_.labs + r.start,
                data_.start + r.start, data_.ind + nz_offset, data_.val + nz_offset);
            part->data_.offset = data_.offset + nz_offset;
            parts.push_back(std::move(part));
            nz_offset += r.nz;
        }
        if (nz_offset != num_nz)
            throw std::runtime_error("The dataset's value count does not match its points.");
        return parts;
    }

    data_t data_;

    // Device staging state.
    data_t                gpu_data_;
    uint32_t              cur_chunk_  = 0;
    uint32_t              next_chunk_ = 0;
    uint32_t              num_chunks_ = 0;
    uint32_t*             ind_bufs_[2] { nullptr, nullptr };
    float*                val_bufs_[2] { nullptr, nullptr };
    std::vector<float>    labs_;
    std::vector<uint64_t> start_;
    std::vector<uint32_t> ind_;
    std::vector<float>    val_;
    std::vector<uint64_t> chunk_start_;
    std::vector<uint64_t> chunk_len_;
};

class L2SparseDataset : public Dataset {
public:
    struct data_t {
        float*    labs   = nullptr;
        uint64_t* start  = nullptr;
        uint32_t* ind    = nullptr;
        uint64_t  offset = 0;
    };

    L2SparseDataset() = default;

    L2SparseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                    uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos,
                    uint32_t num_neg, std::vector<float>& labs, std::vector<uint64_t>& start,
                    std::vector<uint32_t>& ind)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
        , labs_(std::move(labs))
        , start_(std::move(start))
        , ind_(std::move(ind))
    {
        if (start_.size() != uint64_t(this_num_pt) + 1 || ind_.size() != num_nz || labs_.size() < num_labs)
            throw std::runtime_error("Sparse dataset: the arrays do not match the dataset's dimensions.");
        data_.labs  = labs_.data();
        data_.start = start_.data();
        data_.ind   = ind_.data();
    }

    uint64_t get_total_size_B() override { return 8 * (uint64_t(this_num_pt) + 1) + 4 * (num_nz + num_labs); }
    uint64_t get_chunked_size_B(uint64_t chunk_len) override
    {
        return 8 * (uint64_t(this_num_pt) + 1) + 4 * uint64_t(num_labs) + 8 * chunk_len;
    }
    float*   get_labs() override { return data_.labs; }
    uint32_t get_pt_len(uint32_t pt) override { return uint32_t(data_.start[pt + 1] - data_.start[pt]); }
    uint32_t get_pt_len_B(uint32_t pt) override { return 4 * get_pt_len(pt); }

    data_t data_;

    data_t                gpu_data_;
    uint32_t              cur_chunk_  = 0;
    uint32_t              next_chunk_ = 0;
    uint32_t              num_chunks_ = 0;
    uint32_t*             chunk_ind_[2] { nullptr, nullptr };
    std::vector<float>    labs_;
    std::vector<uint64_t> start_;
    std::vector<uint32_t> ind_;
    std::vector<uint64_t> chunk_start_;
    std::vector<uint64_t> chunk_len_;
};

} // namespace glm
