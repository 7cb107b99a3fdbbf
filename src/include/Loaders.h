// Loaders of the binary vorn data files (dense, sparse, sparse with implicit
// values) and of svmlight text files.
//
// Every loader reads the whole file in its constructor and refuses anything
// that does not match its header exactly: a short or over-long file, an
// index outside the dataset, a malformed text line. Sizes are 64-bit and are
// checked against the file size before anything is allocated, so a hostile
// header cannot make us allocate or read past the data.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "DenseDatasetInt.h"
#include "SparseDataset.h"

namespace glm {

template <class D> class Loader {
public:
    virtual ~Loader() { }
    virtual std::shared_ptr<D> get_data() = 0;
};

// Splits num_pt points into num_parts contiguous ranges [first, end) that
// carry about the same number of entries.
std::vector<std::pair<uint32_t, uint32_t>> load_balancing(uint32_t num_pt, const uint32_t* pt_len,
                                                          uint32_t num_parts);

enum vorn_kind_t : uint32_t { VORN_DENSE = 0, VORN_SPARSE = 1, VORN_L2SPARSE = 2 };

// Bytes of the fixed vorn header: kind (u32), transpose (u8), num_ex, num_ft (u32).
constexpr uint64_t VORN_HEADER_B = 13;

// The reading shared by the three vorn loaders (non-template).
class VornFileReader {
public:
    VornFileReader(const std::string& path, uint32_t num_chunks, vorn_kind_t wanted);
    virtual ~VornFileReader() { }

protected:
    bool     consistent_     = false;
    bool     transpose_      = false;
    uint32_t partition_id_   = 0;
    uint32_t num_partitions_ = 1;
    uint32_t num_ex_         = 0;
    uint32_t num_ft_         = 0;
    uint32_t this_num_pt_    = 0;
    uint32_t num_pos_        = 0;
    uint32_t num_neg_        = 0;
    uint32_t this_pt_offset_ = 0;
    uint32_t data_format_    = 0;
    uint64_t this_num_nz_    = 0;

    std::vector<uint64_t> start_;
    std::vector<float>    labs_;
    std::vector<uint32_t> ind_;
    std::vector<float>    val_;

    void check_consistent() const
    {
        if (!consistent_)
            throw std::runtime_error("Must make the loading is consistent before the dataset is returned");
    }
};

template <class D> class GenericVornLoader : public Loader<D>, protected VornFileReader {
public:
    GenericVornLoader(const std::string& path, uint32_t num_chunks, vorn_kind_t wanted)
        : VornFileReader(path, num_chunks, wanted)
    {
    }
};

class DenseVornLoader : public GenericVornLoader<DenseDataset> {
public:
    DenseVornLoader(const std::string& path, uint32_t num_chunks)
        : GenericVornLoader<DenseDataset>(path, num_chunks, VORN_DENSE)
    {
    }

    std::shared_ptr<DenseDataset> get_data() override
    {
        check_consistent();
        consistent_ = false; // the vectors are moved out
        return std::make_shared<DenseDataset>(transpose_, num_ex_, num_ft_, this_num_pt_, num_partitions_,
                                              partition_id_, this_pt_offset_, this_num_nz_, num_pos_, num_neg_, labs_,
                                              val_);
    }
};

class SparseVornLoader : public GenericVornLoader<SparseDataset> {
public:
    SparseVornLoader(const std::string& path, uint32_t num_chunks)
        : GenericVornLoader<SparseDataset>(path, num_chunks, VORN_SPARSE)
    {
    }

    std::shared_ptr<SparseDataset> get_data() override
    {
        check_consistent();
        consistent_ = false;
        return std::make_shared<SparseDataset>(transpose_, num_ex_, num_ft_, this_num_pt_, num_partitions_,
                                               partition_id_, this_pt_offset_, this_num_nz_, num_pos_, num_neg_, labs_,
                                               start_, ind_, val_);
    }
};

class L2SparseVornLoader : public GenericVornLoader<L2SparseDataset> {
public:
    L2SparseVornLoader(const std::string& path, uint32_t num_chunks)
        : GenericVornLoader<L2SparseDataset>(path, num_chunks, VORN_L2SPARSE)
    {
    }

    std::shared_ptr<L2SparseDataset> get_data() override
    {
        check_consistent();
        consistent_ = false;
        return std::make_shared<L2SparseDataset>(transpose_, num_ex_, num_ft_, this_num_pt_, num_partitions_,
                                                 partition_id_, this_pt_offset_, this_num_nz_, num_pos_, num_neg_,
                                                 labs_, start_, ind_);
    }
};

// svmlight / libsvm text: "label index:value index:value ..." per line,
// 1-based indices; a '#' starts a comment that runs to the end of the line.
// Lines are read in num_chunks byte ranges of the file.
class SvmLightLoader : public Loader<SparseDataset> {
public:
    SvmLightLoader(const std::string& path, uint64_t num_chunks, uint32_t num_ft);

    std::shared_ptr<SparseDataset> get_data() override;

    uint32_t get_num_ex() const { return num_ex_; }
    uint32_t get_num_ft() const { return num_ft_; }

private:
    // Parses one non-empty line (without its newline) and appends it.
    void parse_line(const char* line, uint64_t len, uint64_t line_no);

    bool     consistent_     = false;
    bool     transpose_      = false;
    uint32_t partition_id_   = 0;
    uint32_t num_partitions_ = 1;
    uint32_t num_ex_         = 0;
    uint32_t num_ft_         = 0;
    uint64_t this_num_ex_    = 0;
    uint32_t num_pos_        = 0;
    uint32_t num_neg_        = 0;
    uint32_t this_pt_offset_ = 0;
    uint32_t max_ind_        = 0;
    uint64_t this_num_nz_    = 0;

    std::vector<uint64_t> start_;
    std::vector<uint32_t> ind_;
    std::vector<float>    val_;
    std::vector<float>    labs_;
    std::vector<uint32_t> scratch_; // a line's indices, sorted, when they are out of order
};

} // namespace glm
