// Vorn binary files and svmlight text files.
#include "Loaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// le_u32 decodes the header bytes explicitly, but lengths, labels, indices and values are read
// straight into uint32_t and float arrays, which needs a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "vorn files are read in place as little-endian data");

namespace glm {

namespace {

    // The balancing walk over any source of point lengths; dense files have
    // one length for all points and need no per-point array.
    template <class Len>
    std::vector<std::pair<uint32_t, uint32_t>> balance(uint32_t num_pt, uint32_t num_parts, uint64_t total, Len pt_len)
    {
        // Needs at least one point per part and at least one part.
        if (num_pt < num_parts)
            throw std::runtime_error("Number of partitions cannot be bigger than number of examples (in the dual) or "
                                     "features (in the primal).");
        if (num_parts == 0)
            throw std::runtime_error("The number of chunks must be at least 1.");

        std::vector<std::pair<uint32_t, uint32_t>> parts;
        parts.reserve(num_parts);
        // A single part takes every point without walking the lengths.
        if (num_parts == 1) {
            parts.emplace_back(0, num_pt);
            return parts;
        }
        // per_part is the target per part by integer division; the walk closes a part once it
        // reaches that target. Example: lengths {4, 4, 4} in 2 parts give total 12 and per_part 6.
        const uint64_t per_part = total / num_parts;

        uint64_t cumulative = 0;
        uint32_t first      = 0;
        for (uint32_t k = 0; k + 1 < num_parts; k++) {
            uint32_t end = first;
            // Leave at least one point for every later part.
            const uint32_t limit = num_pt - num_parts + 1 + k;
            if (total >= num_parts) {
                uint64_t part_total = 0;
                while (end < limit) {
                    part_total += pt_len(end);
                    // cumulative runs across parts, so the give-back below compares against the
                    // global boundary (k + 1) x total / num_parts rather than the local target.
                    cumulative += pt_len(end);
                    end++;
                    if (part_total >= per_part)
                        break;
                }
            }
            // Overshot the ideal boundary: give the last point back unless it is the only one.
            const double ideal = double(k + 1) * double(total) / double(num_parts);
            // Continuing {4, 4, 4}: part 0 takes two points (8 >= 6), cumulative 8 exceeds the
            // ideal 6, so the second point is given back and the parts are [0, 1) and [1, 3).
            if (double(cumulative) > ideal && end - first > 1) {
                end--;
                cumulative -= pt_len(end);
            }
            parts.emplace_back(first, end);
            first = end;
        }
        // The last part takes every remaining point, whatever their total.
        parts.emplace_back(first, num_pt);
        return parts;
    }

} // namespace

std::vector<std::pair<uint32_t, uint32_t>> load_balancing(uint32_t num_pt, const uint32_t* pt_len,
                                                          uint32_t num_parts)
{
    // The lengths are summed in 64 bits, so many 32-bit lengths cannot wrap the total.
    uint64_t total = 0;
    for (uint32_t i = 0; i < num_pt; i++)
        total += pt_len[i];
    return balance(num_pt, num_parts, total, [pt_len](uint32_t i) { return uint64_t(pt_len[i]); });
}

namespace {

    // Owns a FILE opened read-only on a regular file, with the size it had at open time; the class
    // is not copyable, and the FILE is closed on destruction.
    class File {
    public:
        explicit File(const std::string& path)
        {
            // Non-blocking, so that opening a named pipe without a writer
            // returns at once; the opened descriptor (not the path, which may
            // change in between) is then checked to be a regular file.
            // Directories, pipes and devices have no meaningful size.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0)
                refuse(path, std::strerror(errno));
            struct stat st;
            if (fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                refuse(path, std::strerror(err));
            }
            if (!S_ISREG(st.st_mode)) {
                ::close(fd);
                refuse(path, S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
            }
            const int flags = fcntl(fd, F_GETFL);
            // O_NONBLOCK is cleared before the descriptor is wrapped, so later reads block as
            // usual. If any step fails, the raw descriptor is closed here, since no FILE owns it
            // yet.
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (f_ = fdopen(fd, "rb")) == nullptr) {
                const int err = errno;
                ::close(fd);
                refuse(path, std::strerror(err));
            }
            // size_ is fixed at open; the readers compare header-derived sizes against it.
            size_ = static_cast<uint64_t>(st.st_size);
        }
        ~File()
        {
            if (f_ != nullptr)
                std::fclose(f_);
        }
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        uint64_t size() const { return size_; }
        FILE*    get() const { return f_; }

        // Reads exactly bytes at offset, in pieces of at most 1 GiB; a short read throws rather
        // than returning partial data, so a file that shrank after opening is reported. fseeko
        // takes a signed off_t, hence the bound on offset.
        void read_at(uint64_t offset, void* dst, uint64_t bytes)
        {
            if (bytes == 0)
                return;
            if (offset > uint64_t(INT64_MAX) || fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0)
                throw std::runtime_error("Could not read the file: seek failed.");
            char* out = static_cast<char*>(dst);
            while (bytes > 0) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t(1) << 30));
                const size_t got  = std::fread(out, 1, want, f_);
                if (got != want)
                    throw std::runtime_error("Could not read the file: it ended early or a read failed.");
                out += got;
                bytes -= got;
            }
        }

    private:
        // "Could not open file" first, as callers match it; then the path and the reason.
        [[noreturn]] static void refuse(const std::string& path, const char* why)
        {
            throw std::runtime_error("Could not open file \"" + path + "\": " + why + ".");
        }

        FILE*    f_    = nullptr;
        uint64_t size_ = 0;
    };

    // Assembles the four bytes least significant first, independent of alignment and host order.
    uint32_t le_u32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

    // expected is 128-bit because header-derived sizes can exceed 64 bits; at_least marks a
    // minimum size rather than an exact one.
    [[noreturn]] void throw_size_mismatch(unsigned __int128 expected, uint64_t found, bool at_least)
    {
        char msg[256];
        if (expected > (unsigned __int128)UINT64_MAX) {
            std::snprintf(msg, sizeof(msg),
                          "The vorn file does not match its header: the header describes more data than any file "
                          "can hold; the file has %llu bytes.",
                          (unsigned long long)found);
        } else {
            std::snprintf(msg, sizeof(msg), "The vorn file does not match its header: %s%llu bytes expected, the file has %llu.",
                          at_least ? "at least " : "", (unsigned long long)(uint64_t)expected,
                          (unsigned long long)found);
        }
        throw std::runtime_error(msg);
    }

    // Appends count elements read at offset to v.
    template <class T> void append_from(File& f, uint64_t offset, uint64_t count, std::vector<T>& v)
    {
        // The vector grows by count and the raw bytes are read into the new tail; the old elements
        // stay in place.
        const size_t old = v.size();
        v.resize(old + count);
        f.read_at(offset, v.data() + old, count * sizeof(T));
    }

} // namespace

// num_chunks only splits the reading, and the dataset produced is the same for any count. The
// steps run in this order: kind, full header, exact file size, then labels, lengths, indices and
// values chunk by chunk, with every index range-checked.
VornFileReader::VornFileReader(const std::string& path, uint32_t num_chunks, vorn_kind_t wanted)
{
    if (num_chunks < 1)
        throw std::runtime_error("The number of chunks must be at least 1.");

    File f(path);
    const uint64_t file_B = f.size();

    unsigned char head[VORN_HEADER_B];
    // A file too short even for the kind word is reported as a header size mismatch.
    if (file_B < 4)
        throw_size_mismatch(VORN_HEADER_B, file_B, true);
    // The kind is read before the rest of the header so that a file of the wrong kind is named as
    // such, even when it is also too short.
    f.read_at(0, head, 4);
    const uint32_t kind = le_u32(head);
    // Only kinds 0 to 2 exist; wanted must match the file's kind exactly, and each message points
    // to the loader for the kind found.
    if (kind > 2)
        throw std::runtime_error("Unrecognized data format.");
    if (kind != wanted) {
        if (wanted == VORN_DENSE)
            throw std::runtime_error(
                "File is in a sparse vorn format; please use glm::SparseVornLoader or glm::L2SparseVornLoader");
        if (kind == VORN_DENSE)
            throw std::runtime_error("File is in dense vorn format; please use glm::DenseVornLoader.");
        if (wanted == VORN_SPARSE)
            throw std::runtime_error(
                "File is in sparse vorn format with implicit values; please use glm::L2SparseVornLoader.");
        throw std::runtime_error(
            "File is in sparse vorn format without implicit values; please use glm::SparseVornLoader.");
    }
    if (file_B < VORN_HEADER_B)
        throw_size_mismatch(VORN_HEADER_B, file_B, true);
    f.read_at(4, head + 4, VORN_HEADER_B - 4);

    data_format_             = kind;
    // Header layout after the kind: byte 4 is the transpose flag, bytes 5 to 8 hold num_ex and
    // bytes 9 to 12 hold num_ft. Points are features in a transposed file and examples otherwise.
    transpose_               = head[4] != 0;
    const uint32_t num_ex    = le_u32(head + 5);
    const uint32_t num_ft    = le_u32(head + 9);
    const uint32_t num_pt    = transpose_ ? num_ft : num_ex;
    const uint32_t num_labs  = num_ex; // every example has a label in the file
    const bool     dense     = kind == VORN_DENSE;
    const bool     has_val   = kind != VORN_L2SPARSE;
    // Indices count examples in a transposed file and features otherwise.
    const uint32_t ind_bound = transpose_ ? num_ex : num_ft;

    // Per-point entry counts; every size below is checked against the file
    // before the arrays it describes are allocated.
    std::vector<uint32_t> pt_len; // sparse kinds only
    uint32_t              dense_len = 0;
    uint64_t              nnz;
    uint64_t              labs_off, ind_off = 0, val_off;
    if (dense) {
        dense_len = transpose_ ? num_ex : num_ft;
        // Dense layout: header, one 4-byte label per example, then 4 bytes per value. The size is
        // computed in 128 bits so that counts near 2^32 cannot wrap; 3 examples of 2 features need
        // the header plus 12 plus 24 bytes.
        const unsigned __int128 expected
            = (unsigned __int128)VORN_HEADER_B + 4 * (unsigned __int128)num_labs
              + 4 * (unsigned __int128)num_pt * dense_len;
        if (expected != file_B)
            throw_size_mismatch(expected, file_B, false);
        nnz = uint64_t(num_pt) * dense_len;
        labs_off = VORN_HEADER_B;
        val_off  = labs_off + 4 * uint64_t(num_labs);
    } else {
        // Sparse layout: header, one 4-byte length per point, one 4-byte label per example, then
        // the indices and, if has_val, the values. The fixed part must fit in the file before the
        // lengths are read.
        const uint64_t fixed_B = VORN_HEADER_B + 4 * uint64_t(num_pt) + 4 * uint64_t(num_labs);
        if (fixed_B > file_B)
            throw_size_mismatch(fixed_B, file_B, true);
        pt_len.resize(num_pt);
        f.read_at(VORN_HEADER_B, pt_len.data(), 4 * uint64_t(num_pt));
        nnz = 0;
        for (uint32_t c : pt_len)
            nnz += c;
        // Each entry costs 8 bytes with values or 4 with implicit ones, and the file size must
        // match exactly.
        const unsigned __int128 expected
            = (unsigned __int128)fixed_B + (has_val ? 8 : 4) * (unsigned __int128)nnz;
        if (expected != file_B)
            throw_size_mismatch(expected, file_B, false);
        labs_off = VORN_HEADER_B + 4 * uint64_t(num_pt);
        ind_off  = labs_off + 4 * uint64_t(num_labs);
        val_off  = ind_off + 4 * nnz;
    }

    // A tiny dense file can describe billions of empty points: nothing
    // below may cost memory or time per point unless the file holds data
    // for it.
    // Chunks only cut the reading, all into one dataset, so any count reads
    // the same data (as with svmlight files): more chunks than points read a
    // point each, and a file of no points is one empty chunk. Points that
    // hold no entries are read as one chunk, so that a count of billions
    // costs nothing where the file holds nothing.
    const uint32_t parts = nnz == 0 ? std::min(num_pt, 1u) : std::min(num_chunks, num_pt);
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    if (parts == 0)
        chunks.emplace_back(0, 0);
    else if (dense)
        chunks = balance(num_pt, parts, nnz, [dense_len](uint32_t) { return uint64_t(dense_len); });
    else
        chunks = load_balancing(num_pt, pt_len.data(), parts);

    // Each reservation is bounded by what the size checks above showed the file holds.
    labs_.reserve(num_labs);
    if (!dense)
        start_.reserve(uint64_t(num_pt) + 1);
    if (!dense)
        ind_.reserve(nnz);
    if (has_val)
        val_.reserve(nnz);

    // A label above 0 counts as positive; 0, negative labels and NaN count as negative.
    auto count_labels = [this](const float* l, uint64_t n) {
        for (uint64_t i = 0; i < n; i++) {
            if (l[i] > 0)
                num_pos_++;
            else
                num_neg_++;
        }
    };

    // In a transposed file the chunks run over features while labels belong to examples, so all
    // labels are read at once; otherwise each chunk reads the labels of its own examples.
    if (transpose_) {
        append_from(f, labs_off, num_labs, labs_);
        count_labels(labs_.data(), num_labs);
    }

    // start_ gets a leading 0 plus one entry per point, so start_[p] is the offset of point p's
    // first entry.
    if (!dense)
        start_.push_back(0);
    this_num_nz_ = 0;
    this_num_pt_ = 0;
    for (const auto& chunk : chunks) {
        const uint32_t first = chunk.first;
        const uint32_t end   = chunk.second;
        if (!transpose_) {
            const size_t before = labs_.size();
            append_from(f, labs_off + 4 * uint64_t(first), end - first, labs_);
            count_labels(labs_.data() + before, end - first);
        }
        uint64_t chunk_nz = 0;
        if (dense)
            chunk_nz = uint64_t(end - first) * dense_len;
        else
            for (uint32_t p = first; p < end; p++)
                chunk_nz += pt_len[p];
        // Chunks are read in order, so the number of entries read so far is the file position, in
        // entries, of this chunk's first index and value.
        const uint64_t entry0 = this_num_nz_;
        if (!dense) {
            const size_t before = ind_.size();
            append_from(f, ind_off + 4 * entry0, chunk_nz, ind_);
            for (size_t i = before; i < ind_.size(); i++) {
                // Every index must be below ind_bound; the message gives the entry's position in
                // ind_.
                if (ind_[i] >= ind_bound) {
                    char msg[200];
                    std::snprintf(msg, sizeof(msg),
                                  "The vorn file holds an index out of range: %u at entry %llu, the bound is %u.",
                                  ind_[i], (unsigned long long)i, ind_bound);
                    throw std::runtime_error(msg);
                }
            }
            // Points with values must not repeat an index (no reader of the
            // implicit-value kind depends on its entries).
            if (has_val) {
                std::vector<uint32_t> scratch;
                uint64_t              entry = before;
                for (uint32_t p = first; p < end; p++) {
                    uint32_t repeated = 0;
                    // Each point's pt_len[p] indices are passed to find_repeated_index, with
                    // scratch reused across points; a repeat throws, naming the point.
                    if (find_repeated_index(ind_.data() + entry, pt_len[p], scratch, repeated)) {
                        char msg[240];
                        std::snprintf(msg, sizeof(msg),
                                      "The vorn file holds index %u more than once in point %u; sum the duplicate "
                                      "entries into one.",
                                      repeated, p);
                        throw std::runtime_error(msg);
                    }
                    entry += pt_len[p];
                }
            }
        }
        if (has_val)
            append_from(f, val_off + 4 * entry0, chunk_nz, val_);
        if (dense) {
            this_num_nz_ += chunk_nz;
        } else {
            for (uint32_t p = first; p < end; p++) {
                this_num_nz_ += pt_len[p];
                start_.push_back(this_num_nz_);
            }
        }
        this_num_pt_ += end - first;
        // After each sparse chunk, start_ must end at the entry count and hold one more element
        // than the points read.
        if (!dense && (this_num_nz_ != start_.back() || start_.size() != uint64_t(this_num_pt_) + 1))
            throw std::logic_error("vorn loader: chunk bookkeeping out of step (Loaders.cpp)");
    }
    // Once the chunks end, every point and every entry must have been read.
    if (this_num_nz_ != nnz || this_num_pt_ != num_pt)
        throw std::logic_error("vorn loader: not every point was read (Loaders.cpp)");

    this_pt_offset_ = 0;
    num_ex_         = num_ex;
    num_ft_         = num_ft;
    consistent_     = true;
}

// ---------------------------------------------------------------------------
// svmlight

namespace {

    // Only space and tab separate tokens; any other character is part of a token.
    inline bool is_sep(char c) { return c == ' ' || c == '\t'; }

    // Whole token [b, e) as a float / double; optional leading '+'.
    template <class T> bool parse_real(const char* b, const char* e, T& out)
    {
        // The whole token must be consumed. One leading '+' is skipped because from_chars accepts
        // only '-', and '+-' is refused. '+1.5' gives 1.5, while '1.5x' or an empty token fails.
        if (b < e && *b == '+') {
            b++;
            if (b < e && *b == '-')
                return false;
        }
        if (b >= e)
            return false;
        auto r = std::from_chars(b, e, out);
        if (r.ptr != e)
            return false;
        if (r.ec == std::errc())
            return true;
        // Only out-of-range values get a second reading; any other error fails the token.
        if (r.ec != std::errc::result_out_of_range)
            return false;
        // Overflow gives +-inf and underflow 0 or a subnormal, as strtod does.
        std::string tmp(b, e);
        errno = 0;
        char*       stop = nullptr;
        // strtold re-reads the token and its value is narrowed to T; the whole token must still be
        // consumed.
        long double v    = std::strtold(tmp.c_str(), &stop);
        if (stop != tmp.c_str() + tmp.size())
            return false;
        out = static_cast<T>(v);
        return true;
    }

    // Decimal digits only, 1 .. UINT32_MAX.
    bool parse_index(const char* b, const char* e, uint32_t& out)
    {
        // Digits only, no sign. The value is tested against UINT32_MAX after each digit, so
        // '99999999999' fails without wrapping. '0' is refused because indices start at 1, and
        // '007' reads as 7.
        if (b >= e)
            return false;
        uint64_t v = 0;
        for (const char* p = b; p < e; p++) {
            if (*p < '0' || *p > '9')
                return false;
            v = v * 10 + uint64_t(*p - '0');
            if (v > UINT32_MAX)
                return false;
        }
        if (v < 1)
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    }

    [[noreturn]] void throw_line(uint64_t line_no, const char* what)
    {
        char msg[256];
        std::snprintf(msg, sizeof(msg), "Malformed svmlight file, line %llu: %s", (unsigned long long)line_no, what);
        throw std::runtime_error(msg);
    }

} // namespace

// The file is split by bytes into num_chunks ranges, read one after another with getline, so every
// line is read once and the dataset is the same for any chunk count. Blank and comment-only lines
// are skipped, and each other line goes to parse_line. num_ft_ becomes the larger of num_ft and
// the largest index seen.
SvmLightLoader::SvmLightLoader(const std::string& path, uint64_t num_chunks, uint32_t num_ft)
{
    if (num_chunks < 1)
        throw std::runtime_error("The number of chunks must be at least 1.");

    File           f(path);
    const uint64_t file_B  = f.size();
    // A 100-byte file in 3 chunks gives chunk_B 33: chunk 0 reads the lines starting before byte
    // 33, chunk 1 those before 66, and the last chunk the rest.
    const uint64_t chunk_B = file_B / num_chunks;

    max_ind_     = 0;
    this_num_ex_ = 0;
    this_num_nz_ = 0;

    char*    line     = nullptr;
    size_t   line_cap = 0;
    uint64_t pos      = 0; // start of the next unread line
    uint64_t line_no  = 0;
    try {
        // Chunk k reads the lines that start before (k + 1) x chunk_B, the last
        // chunk everything left. Each chunk goes on where the previous one
        // stopped (a line that starts inside a chunk is read to its end), so
        // chunks of size 0 read nothing and can be skipped outright.
        const uint64_t last = num_chunks - 1;
        for (uint64_t k = 0; k <= last; k++) {
            // When the file has fewer bytes than there are chunks, chunk_B is 0 and the loop jumps
            // straight to the last chunk.
            if (k < last && chunk_B == 0)
                k = last;
            const bool     is_last = k == last;
            const uint64_t end_B   = is_last ? UINT64_MAX : (k + 1) * chunk_B;
            while (pos < file_B && pos < end_B) {
                const ssize_t got = getline(&line, &line_cap, f.get());
                // A result of 0 or less before file_B means end of file or an error; an error
                // throws, and end of file ends the reading.
                if (got <= 0) {
                    if (std::ferror(f.get()))
                        throw std::runtime_error("Could not read the file: a read failed.");
                    pos = file_B;
                    break;
                }
                // pos counts raw bytes, line endings included, so it follows the file offset used
                // for the chunk bounds.
                pos += uint64_t(got);
                line_no++;
                uint64_t len = uint64_t(got);
                // Both '\n' and '\r\n' endings are removed, then comments and trailing blanks: '1
                // 3:0.5 # note\r\n' is trimmed to '1 3:0.5'.
                if (line[len - 1] == '\n')
                    len--;
                if (len > 0 && line[len - 1] == '\r')
                    len--;
                // A '#' starts a comment that runs to the end of the line, and a
                // line of nothing else, or of blanks only, holds no example: so
                // scikit-learn reads them, and writes such lines itself.
                if (const void* hash = std::memchr(line, '#', len))
                    len = uint64_t(static_cast<const char*>(hash) - line);
                while (len > 0 && is_sep(line[len - 1]))
                    len--;
                if (len == 0)
                    continue;
                parse_line(line, len, line_no);
            }
        }
    } catch (...) {
        // getline's buffer is freed on both the error path and the normal path.
        std::free(line);
        throw;
    }
    std::free(line);

    // The closing entry gives start_ one element more than there are examples, so the last
    // example's entries end at this_num_nz_.
    start_.push_back(this_num_nz_);
    num_ex_         = static_cast<uint32_t>(this_num_ex_);
    // A file using index 10 read with num_ft 5 yields 10 features.
    num_ft_         = std::max(num_ft, max_ind_);
    this_pt_offset_ = 0;
    consistent_     = true;
}

// The first token is the label; each later token must be index:value with a 1-based index, which
// is stored 0-based. Entries go straight into ind_ and val_, and this_num_nz_ and this_num_ex_
// advance only after the whole line has passed.
void SvmLightLoader::parse_line(const char* line, uint64_t len, uint64_t line_no)
{
    const char* p   = line;
    const char* end = line + len;

    while (p < end && is_sep(*p))
        p++;
    const char* tok = p;
    while (p < end && !is_sep(*p))
        p++;
    float label;
    if (!parse_real(tok, p, label))
        throw_line(line_no, "the label cannot be read.");
    // Examples are capped so that num_ex_ fits in 32 bits.
    if (this_num_ex_ >= UINT32_MAX)
        throw_line(line_no, "the file holds more examples than a dataset can (4294967295).");

    labs_.push_back(label);
    if (label > 0)
        num_pos_++;
    else
        num_neg_++;
    // This start_ entry is the offset of this example's first entry.
    start_.push_back(this_num_nz_);

    uint64_t pairs  = 0;
    bool     rising = true;
    while (true) {
        while (p < end && is_sep(*p))
            p++;
        if (p == end)
            break;
        tok = p;
        while (p < end && !is_sep(*p))
            p++;
        // The index runs to the first colon and everything after it is the value, so '3:1:2' fails
        // as a value.
        const char* colon = static_cast<const char*>(std::memchr(tok, ':', size_t(p - tok)));
        if (colon == nullptr)
            throw_line(line_no, "expected a pair index:value.");
        uint32_t index;
        // A token whose index part is exactly 'qid' gets its own message.
        if (!parse_index(tok, colon, index))
            throw_line(line_no, colon - tok == 3 && std::memcmp(tok, "qid", 3) == 0
                           ? "qid: pairs (query ids) are not read; remove them."
                           : "a feature index must be an integer from 1 to 4294967295.");
        double value;
        if (!parse_real(colon + 1, p, value))
            throw_line(line_no, "a feature value cannot be read.");
        // rising stays true while the indices strictly increase; such a line cannot repeat an
        // index, so only lines out of order pay for the duplicate search.
        if (pairs > 0 && index - 1 <= ind_.back())
            rising = false;
        ind_.push_back(index - 1);
        // The value is read as double and then narrowed to float.
        val_.push_back(static_cast<float>(value));
        if (index > max_ind_)
            max_ind_ = index;
        pairs++;
    }
    uint32_t repeated = 0;
    if (!rising && find_repeated_index(ind_.data() + this_num_nz_, pairs, scratch_, repeated)) {
        char what[160];
        // The repeated index is reported 1-based, as written in the file.
        std::snprintf(what, sizeof(what),
                      "the feature index %llu appears more than once; sum the duplicate entries into one.",
                      (unsigned long long)repeated + 1);
        throw_line(line_no, what);
    }
    this_num_nz_ += pairs;
    this_num_ex_++;
}

// Single use: consistent_ is cleared, so a second call throws.
std::shared_ptr<SparseDataset> SvmLightLoader::get_data()
{
    if (!consistent_)
        throw std::runtime_error("Must make the loading is consistent before the dataset is returned");
    consistent_ = false; // the vectors are moved out
    return std::make_shared<SparseDataset>(transpose_, num_ex_, num_ft_, num_ex_, num_partitions_, partition_id_,
                                           this_pt_offset_, this_num_nz_, num_pos_, num_neg_, labs_, start_, ind_,
                                           val_);
}

} // namespace glm
