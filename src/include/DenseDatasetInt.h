// Dense datasets: float32 values point by point.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Dataset.h"

namespace glm {

class DenseDataset : public Dataset {
public:
    // Record handed to the device kernels by value; labels first.
    struct data_t {
        float*   labs   = nullptr;
        float*   val    = nullptr;
        uint32_t pt_len = 0;
        uint64_t offset = 0;
    };

    DenseDataset(bool transpose, uint32_t num_ex, uint32_t num_ft, uint32_t this_num_pt, uint32_t num_partitions,
                 uint32_t partition_id, uint32_t this_pt_offset, uint64_t num_nz, uint32_t num_pos, uint32_t num_neg,
                 float* labs, float* val, bool data_on_gpu)
        : Dataset(transpose, num_ex, num_ft, this_num_pt, num_partitions, partition_id, this_pt_offset, num_nz,
                  num_pos, num_neg)
        , data_on_gpu_(data_on_gpu)
    {
        data_.labs   = labs;
        data_.val    = val;
        data_.pt_len = transpose ? num_ex : num_ft;
        data_.offset = 0;
        check_size();
    }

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
        if (val_.size() != num_nz)
            throw std::runtime_error("Dense dataset: the value array does not hold num_nz values.");
        if (labs_.size() < num_labs)
            throw std::runtime_error("Dense dataset: the label array is shorter than the number of labels.");
    }

    uint64_t get_total_size_B() override { return 4 * (num_nz + num_labs); }
    uint64_t get_chunked_size_B(uint64_t chunk_len) override { return 4 * uint64_t(num_labs) + 8 * chunk_len; }
    float*   get_labs() override { return data_.labs; }
    bool     is_data_on_gpu() override { return data_on_gpu_; }
    uint32_t get_pt_len(uint32_t) override { return data_.pt_len; }
    uint32_t get_pt_len_B(uint32_t) override { return 4 * data_.pt_len; }

    data_t data_;
    bool   data_on_gpu_ = false;

    // Device staging state.
    data_t                gpu_data_;
    uint32_t              cur_chunk_  = 0;
    uint32_t              next_chunk_ = 0;
    uint32_t              num_chunks_ = 0;
    float*                chunk_val_[2] { nullptr, nullptr };
    std::vector<float>    labs_;
    std::vector<float>    val_;
    std::vector<uint64_t> chunk_start_;
    std::vector<uint64_t> chunk_len_;

private:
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
    DenseDataset()
        : mtx_(std::make_shared<std::mutex>())
    {
    }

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
        const uint64_t num_ex = labels.size();
        const uint64_t num_ft = data.size() / num_ex;
        if (data.size() % num_ex != 0 || num_ft == 0)
            throw std::runtime_error("Inconsistent dimensions: the size of training input samples must be a multiple "
                                     "of the size of the target values.");
        if (num_ex > UINT32_MAX || num_ft > UINT32_MAX)
            throw std::runtime_error("Wrong dimensions: the training input samples are too large.");
        data_ = std::make_shared<glm::DenseDataset>(false, uint32_t(num_ex), uint32_t(num_ft), uint32_t(num_ex), 1, 0,
                                                    0, num_ex * num_ft, 0, 0, labels.data(), data.data(), false);
    }

    std::shared_ptr<glm::DenseDataset> get_data() const { return data_; }
    std::shared_ptr<std::mutex>        get_mutex() const { return mtx_; }

    std::shared_ptr<glm::DenseDataset> data_;
    std::shared_ptr<std::mutex>        mtx_;
};

} // namespace dravik
