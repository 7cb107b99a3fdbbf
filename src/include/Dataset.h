// Abstract dataset of every linear, tree and metric algorithm.
//
// A point is an example when the data is not transposed and a feature when
// it is: primal solvers need transposed data, dual solvers untransposed data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "OMP.h"

namespace glm {

class Dataset {
public:
    Dataset(bool transpose_, uint32_t num_ex_, uint32_t num_ft_, uint32_t this_num_pt_, uint32_t num_partitions_,
            uint32_t partition_id_, uint32_t this_pt_offset_, uint64_t num_nz_, uint32_t num_pos_, uint32_t num_neg_)
        : transpose(transpose_)
        , num_ex(num_ex_)
        , num_ft(num_ft_)
        , this_num_pt(this_num_pt_)
        , num_partitions(num_partitions_)
        , partition_id(partition_id_)
        , this_pt_offset(this_pt_offset_)
        , num_nz(num_nz_)
        , num_labs(transpose_ ? num_ex_ : this_num_pt_)
        , num_pos(num_pos_)
        , num_neg(num_neg_)
    {
    }

    Dataset()
        : Dataset(false, 0, 0, 0, 1, 0, 0, 0, 0, 0)
    {
    }

    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;

    virtual ~Dataset() { std::free(labs_orig_); }

    // Bytes of the whole dataset as staged on a device.
    virtual uint64_t get_total_size_B() = 0;
    // Bytes of the device copy when streamed in chunks of at most chunk_len entries.
    virtual uint64_t get_chunked_size_B(uint64_t chunk_len) = 0;

    // Copies the labels saved by the first set_labs back, with the label
    // counts they had, so a later balanced fit on the same dataset does not
    // see the counts of the last relabelling.
    virtual void restore_labs()
    {
        if (labs_orig_ != nullptr) {
            std::memcpy(get_labs(), labs_orig_, sizeof(float) * static_cast<uint64_t>(num_labs));
            num_pos = num_pos_orig_;
            num_neg = num_neg_orig_;
        }
    }

    virtual float* get_labs() = 0;
    virtual bool   is_data_on_gpu() { return false; }

    // Relabels for one-vs-rest: +1 where the original label equals lab, -1
    // elsewhere. Always works from the saved originals.
    virtual void set_labs(float lab)
    {
        float* labs = get_labs();
        if (labs_orig_ == nullptr) {
            labs_orig_ = static_cast<float*>(std::malloc(sizeof(float) * (static_cast<uint64_t>(num_labs) + 1)));
            if (labs_orig_ == nullptr)
                throw std::bad_alloc();
            std::memcpy(labs_orig_, labs, sizeof(float) * static_cast<uint64_t>(num_labs));
            num_pos_orig_ = num_pos;
            num_neg_orig_ = num_neg;
        }
        const float* orig = labs_orig_;
        uint64_t     pos  = 0;
        OMP::parallel_for_reduction(long(0), long(num_labs), pos, [&](long i, uint64_t& partial) {
            const bool hit = orig[i] == lab;
            labs[i]        = hit ? 1.0f : -1.0f;
            partial += hit ? 1 : 0;
        });
        num_pos = static_cast<uint32_t>(pos);
        num_neg = num_labs - num_pos;
    }

    virtual uint32_t get_pt_len(uint32_t pt)   = 0;
    virtual uint32_t get_pt_len_B(uint32_t pt) = 0;

    bool     get_transpose() const { return transpose; }
    uint32_t get_num_ex() const { return num_ex; }
    uint32_t get_num_ft() const { return num_ft; }
    uint32_t get_this_num_pt() const { return this_num_pt; }
    uint32_t get_num_partitions() const { return num_partitions; }
    uint32_t get_partition_id() const { return partition_id; }
    uint32_t get_this_pt_offset() const { return this_pt_offset; }
    uint64_t get_num_nz() const { return num_nz; }
    uint32_t get_num_labs() const { return num_labs; }
    uint32_t get_num_pos() const { return num_pos; }
    uint32_t get_num_neg() const { return num_neg; }

    bool     transpose;
    uint32_t num_ex;
    uint32_t num_ft;
    uint32_t this_num_pt;
    uint32_t num_partitions;
    uint32_t partition_id;
    uint32_t this_pt_offset;
    uint64_t num_nz;
    uint32_t num_labs;
    uint32_t num_pos;
    uint32_t num_neg;

protected:
    float*   labs_orig_    = nullptr;
    uint32_t num_pos_orig_ = 0;
    uint32_t num_neg_orig_ = 0;
};

} // namespace glm
