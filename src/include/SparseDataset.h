// Sparse datasets: per-point offsets and uint32 indices, with float32 values
// (SparseDataset) or with implicit values (L2SparseDataset). Not limited to
// CSR of examples: when transposed each point is a feature (CSC layout).
#pragma once

#include <vector>

#include "Dataset.h"

namespace glm {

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

    data_t data_;

    // Device staging state.
    data_t                gpu_data_;
    uint32_t              cur_chunk_  = 0;
    uint32_t              next_chunk_ = 0;
    uint32_t              num_chunks_ = 0;
    uint32_t*             chunk_ind_[2] { nullptr, nullptr };
    float*                chunk_val_[2] { nullptr, nullptr };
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
