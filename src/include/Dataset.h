// Abstract dataset of every linear, tree and metric algorithm.
//
// A point is an example when the data is not transposed and a feature when
// it is: primal solvers need transposed data, dual solvers untransposed data.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

    // The chunk plan of the GPU solvers: the points, in order, cut into chunks
    // of at most max_nz values each (a longer point forms a chunk of its own).
    // Per chunk its points, the position of its first value and its number of
    // values; chunk_start[0] is 0 and the chunks follow each other.
    void make_chunks(uint64_t max_nz, std::vector<std::vector<uint32_t>>& chunks, std::vector<uint64_t>& chunk_start,
                     std::vector<uint64_t>& chunk_len)
    {
        chunks.clear();
        chunk_start.clear();
        chunk_len.clear();
        chunk_start.push_back(0);
        chunks.emplace_back();
        const uint64_t last = walk_chunks(max_nz, [&](uint32_t pt, bool opens, uint64_t pos, uint64_t closed_len) {
            if (opens) {
                chunk_len.push_back(closed_len);
                chunk_start.push_back(pos);
                chunks.emplace_back();
            }
            chunks.back().push_back(pt);
        });
        chunk_len.push_back(last);
    }

    // The largest point and value counts of a chunk of that plan, and its
    // number of chunks, without building it.
    void chunk_maxima(uint64_t max_nz, uint32_t& max_pts, uint64_t& max_vals, uint32_t& num_chunks)
    {
        uint32_t pts = 0;
        max_pts      = 0;
        max_vals     = 0;
        num_chunks   = 1;
        const uint64_t last = walk_chunks(max_nz, [&](uint32_t, bool opens, uint64_t, uint64_t closed_len) {
            if (opens) {
                max_pts  = pts > max_pts ? pts : max_pts;
                max_vals = closed_len > max_vals ? closed_len : max_vals;
                pts      = 0;
                num_chunks++;
            }
            pts++;
        });
        max_pts  = pts > max_pts ? pts : max_pts;
        max_vals = last > max_vals ? last : max_vals;
    }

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

    // One part of partition(): points [start, end) holding nz values.
    struct part_range_t {
        uint64_t nz;
        uint32_t end;
        uint32_t start;
    };

    // Cuts the points into at most n consecutive runs of about num_nz / n
    // values each (one per GPU), fewer when there are too few points or
    // values; every run holds at least one point.
    std::vector<part_range_t> partition_ranges(uint32_t n)
    {
        if (n == 0)
            throw std::runtime_error("Could not find valid partitioning");
        for (uint32_t m = n; m >= 1; m--) {
            const uint64_t            target = num_nz / m;
            std::vector<part_range_t> parts(m);
            uint32_t                  pt    = 0;
            bool                      valid = true;
            for (uint32_t j = 0; j < m; j++) {
                parts[j].start = pt;
                uint64_t c     = 0;
                while (pt < this_num_pt && (j + 1 == m || c < target)) {
                    c += get_pt_len(pt);
                    pt++;
                }
                parts[j].end = pt;
                parts[j].nz  = c;
                valid        = valid && parts[j].end > parts[j].start;
            }
            if (valid) {
                if (m < n)
                    std::cout << "[Warn] Not enough coordinates to form " << n << " partitions; Using " << m
                              << " instead." << std::endl;
                return parts;
            }
        }
        throw std::runtime_error("Could not find valid partitioning");
    }

protected:
    // The walk of make_chunks: visit(point, opens a new chunk, position of its
    // first value, values of the chunk it closes); returns the value count of
    // the last chunk. A chunk never stays empty.
    template <class F> uint64_t walk_chunks(uint64_t max_nz, F&& visit)
    {
        uint64_t in_chunk = 0, pos = 0, c = 0;
        for (uint32_t i = 0; i < this_num_pt; i++) {
            const uint64_t len = get_pt_len(i);
            if (in_chunk == 0 || c + len <= max_nz) {
                visit(i, false, pos, 0);
                c += len;
                in_chunk++;
            } else {
                visit(i, true, pos, c);
                c        = len;
                in_chunk = 1;
            }
            pos += len;
        }
        return c;
    }

    float*   labs_orig_    = nullptr;
    uint32_t num_pos_orig_ = 0;
    uint32_t num_neg_orig_ = 0;
};

} // namespace glm
