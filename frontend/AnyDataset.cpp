/*
 * Turns a raw byte buffer into rows of numeric and categorical values and registers them under the
 * dataset object's address. get_input_buffer passes delimited text through unchanged, or, when no
 * delimiter is given, rebuilds NUL-separated or length-prefixed packed fields into comma-separated
 * lines of num_features fields. The constructor splits that text on line feeds, parse_line matches
 * each column against the schema's index lists, and parse_number converts numeric tokens. The
 * resulting Features is stored in feature_list under mtx, and the other members reach it through
 * the same address key.
 */
#include "AnyDataset.h"

#include <locale.h>
#include <stdlib.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace dravik {

namespace {

    // Gives every packed-format error the same prefix that the constructor adds to parse errors.
    [[noreturn]] void refuse_packed(const std::string& what) { throw std::runtime_error("AnyDataset: " + what); }

    // Appends one packed field to the text, starting a new line after every
    // num_features fields (with 0, one line feed first and then all on one line).
    class PackedWriter {
    public:
        // Example with num_features 2 and fields a, b, c: a is written bare, b after a comma (1 in
        // line), c after a line feed (2 in line), giving "a,b\nc".
        PackedWriter(std::string& out, unsigned int num_features)
            : out_(out)
            , n_(num_features)
        {
        }

        void add(const std::string& field)
        {
            // A separator inside a field would silently change the table's shape.
            if (field.find_first_of(",\n") != std::string::npos)
                refuse_packed("a packed field holds a comma or a line feed: " + field);
            if (first_) {
                if (n_ == 0)
                    out_.push_back('\n');
                first_ = false;
            } else if (in_line_ == n_) {
                out_.push_back('\n');
                in_line_ = 0;
            } else {
                out_.push_back(',');
            }
            out_ += field;
            in_line_++;
        }

    private:
        std::string& out_;
        unsigned int n_;
        unsigned int in_line_ = 0;
        bool         first_   = true;
    };

    // Created once on first use and kept for the process. If newlocale fails it is locale_t(0),
    // and parse_number then falls back to plain strtod.
    locale_t c_locale()
    {
        static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
        return loc;
    }

    // ASCII-only tests, unaffected by the current locale.
    bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // The whole token as one float in the classic C number format: optional
    // sign, digits with at most one decimal point and at least one digit, an
    // optional exponent. No white space, hexadecimal, inf or nan; a value that
    // overflows single precision is not a number.
    bool parse_number(std::string_view tok, float& out)
    {
        // The grammar is checked first, so from_chars and strtod only ever see a complete token.
        // For example, ".5" and "1e+3" pass, while ".", "1e" and "1.5x" fail.
        size_t i = 0, n = tok.size();
        if (i < n && (tok[i] == '+' || tok[i] == '-'))
            i++;
        size_t digits = 0;
        while (i < n && is_digit(tok[i]))
            i++, digits++;
        if (i < n && tok[i] == '.') {
            i++;
            while (i < n && is_digit(tok[i]))
                i++, digits++;
        }
        if (digits == 0)
            return false;
        if (i < n && (tok[i] == 'e' || tok[i] == 'E')) {
            i++;
            if (i < n && (tok[i] == '+' || tok[i] == '-'))
                i++;
            size_t exp_digits = 0;
            while (i < n && is_digit(tok[i]))
                i++, exp_digits++;
            if (exp_digits == 0)
                return false;
        }
        if (i != n)
            return false;

        // from_chars is locale-independent and takes no '+'; out-of-range values
        // (overflow, or underflow to zero) go through strtod for its rounding.
        const size_t skip = tok[0] == '+' ? 1 : 0;
        double       d    = 0.0;
        const auto   res  = std::from_chars(tok.data() + skip, tok.data() + n, d);
        // On out_of_range, from_chars leaves d unchanged, so strtod supplies the huge or
        // underflowed value instead.
        if (res.ec == std::errc::result_out_of_range) {
            const std::string text(tok);
            const locale_t    loc = c_locale();
            d = loc != locale_t(0) ? strtod_l(text.c_str(), nullptr, loc) : strtod(text.c_str(), nullptr);
        } else if (res.ec != std::errc() || res.ptr != tok.data() + n) {
            return false;
        }
        // Values from FLT_MAX up to half an ulp above it still round to FLT_MAX.
        const double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        if (!(std::fabs(d) < limit))
            return false;
        // A double between FLT_MAX and the limit becomes FLT_MAX with the same sign.
        out = std::fabs(d) > FLT_MAX ? std::copysign(FLT_MAX, float(d)) : float(d);
        return true;
    }

    // Parses one line into its numeric values and categorical texts; throws the
    // message without the "AnyDataset: " prefix.
    void parse_line(std::string_view line, const DataSchema& schema, const std::string& delim, const bool allowed[256],
                    std::vector<float>& num, std::vector<std::string>& cat)
    {
        // The sum is taken in 64 bits, so large index counts cannot wrap.
        if (uint64_t(schema.num_features) != uint64_t(schema.num_indices.size()) + schema.cat_indices.size())
            throw std::runtime_error("Incorrect data schema.");
        if (line.empty())
            throw std::runtime_error("Input buffer is empty.");
        for (char c : line)
            if (!allowed[static_cast<unsigned char>(c)])
                throw std::runtime_error("Input buffer contains invalid characters.");

        // p and q are the next unused entries of num_indices and cat_indices, and k is the column
        // number. Columns are matched in order, so both lists must ascend. For example, with
        // num_indices {0,2} and cat_indices {1}, "1.5,ab,3" yields num {1.5, 3} and cat {"ab"}.
        size_t   p = 0, q = 0;
        uint64_t k     = 0;
        size_t   start = 0;
        while (true) {
            const size_t           hit = line.find(delim, start);
            const std::string_view tok = line.substr(start, hit == std::string_view::npos ? std::string_view::npos : hit - start);
            // A doubled, leading or trailing delimiter produces an empty token and fails here.
            if (tok.empty())
                throw std::runtime_error("Input buffer contains empty feature.");
            if (p < schema.num_indices.size() && schema.num_indices[p] == k) {
                float v;
                if (!parse_number(tok, v))
                    throw std::runtime_error(std::string(tok) + " is specified as a numerical feature.");
                num.push_back(v);
                p++;
            } else if (q >= schema.cat_indices.size() || schema.cat_indices[q] != k) {
                throw std::runtime_error(std::string(tok) + " is not categorized in schema.");
            } else {
                // Categorical values are stricter than the line check: '-' and '.' are refused
                // here.
                for (char c : tok)
                    if (!is_alnum(c))
                        throw std::runtime_error("Input buffer contains feature with invalid characters, token: "
                                                 + std::string(tok));
                cat.emplace_back(tok);
                q++;
            }
            k++;
            if (hit == std::string_view::npos)
                break;
            start = hit + delim.size();
        }
        // An extra column already fails as uncategorized; this catches lines that are too short.
        // For example, a 3-feature schema with "1,a" reports "3 vs. 2".
        if (uint64_t(schema.num_features) != p + q)
            throw std::runtime_error("The data_schema contains a different number of features: "
                                     + std::to_string(schema.num_features) + " vs. " + std::to_string(p + q));
    }

} // namespace

// delimiter is in and out: a non-empty one returns the buffer as text unchanged. An empty one is
// set to ",", which is what the packed output uses. An empty buffer returns empty text and leaves
// delimiter as it was.
std::string get_input_buffer(const std::vector<char>& buffer, std::string& delimiter, const unsigned int& num_features)
{
    std::string out;
    if (buffer.empty())
        return out;
    if (!delimiter.empty())
        return std::string(buffer.begin(), buffer.end());

    delimiter = ",";
    PackedWriter   writer(out, num_features);
    std::string    field;
    const size_t   n = buffer.size();
    size_t         i = 0;
    // The first byte picks the format: NUL means NUL-separated, anything else is the first length
    // byte.
    if (buffer[0] == '\0') {
        // NUL-separated: every maximal run of non-NUL bytes is a field.
        while (i < n) {
            while (i < n && buffer[i] == '\0')
                i++;
            if (i == n)
                break;
            field.clear();
            while (i < n && buffer[i] != '\0')
                field.push_back(buffer[i++]);
            writer.add(field);
        }
    } else {
        // Length-prefixed: an unsigned length byte, then that many non-NUL bytes.
        while (i < n) {
            if (buffer[i] == '\0') {
                i++;
                continue;
            }
            const size_t len = static_cast<unsigned char>(buffer[i++]);
            field.clear();
            while (i < n && field.size() < len) {
                if (buffer[i] != '\0')
                    field.push_back(buffer[i]);
                i++;
            }
            if (field.size() < len)
                refuse_packed("the buffer ends inside a length-prefixed field: " + std::to_string(len)
                              + " bytes announced, " + std::to_string(field.size()) + " present.");
            writer.add(field);
        }
    }
    return out;
}

AnyDataset::AnyDataset(std::vector<char> buffer, DataSchema schema, std::string delimiter)
{
    const std::string text = get_input_buffer(buffer, delimiter, schema.num_features);
    if (text.empty())
        throw std::runtime_error("AnyDataset: Input buffer is empty.");

    auto features    = std::make_shared<Features>();
    features->schema = schema;

    // Besides letters and digits, the only bytes accepted are '-', '.' and the delimiter's own
    // bytes. Line feeds never reach parse_line, and a carriage return is rejected.
    bool allowed[256] = {};
    for (int c = 0; c < 256; c++)
        allowed[c] = is_alnum(char(c)) || c == '-' || c == '.';
    for (char c : delimiter)
        allowed[static_cast<unsigned char>(c)] = true;

    const std::string_view all(text);
    size_t                 pos = 0;
    // A final line feed ends the loop without an extra row, but an empty line before it fails in
    // parse_line.
    while (pos < all.size()) {
        const size_t           nl   = all.find('\n', pos);
        const size_t           end  = nl == std::string_view::npos ? all.size() : nl;
        const std::string_view line = all.substr(pos, end - pos);
        pos                         = nl == std::string_view::npos ? all.size() : nl + 1;
        try {
            std::vector<float>       num;
            std::vector<std::string> cat;
            num.reserve(schema.num_indices.size());
            cat.reserve(schema.cat_indices.size());
            parse_line(line, schema, delimiter, allowed, num, cat);
            // Keeps the row count within uint32_t for num_ex.
            if (features->numeric_rows.size() >= UINT32_MAX)
                throw std::runtime_error("Input buffer holds more than 4294967295 lines.");
            features->categorical_rows.push_back(std::move(cat));
            features->numeric_rows.push_back(std::move(num));
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("AnyDataset: ") + e.what());
        }
    }
    features->num_ex = uint32_t(features->numeric_rows.size());

    // The object's address is the key; the destructor computes the same one. Parsing is finished
    // before mtx is taken.
    const auto                  key = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this));
    std::lock_guard<std::mutex> lock(mtx);
    feature_list[key] = std::move(features);
}

AnyDataset::~AnyDataset()
{
    // Removes the entry stored under this object's address by the constructor.
    const auto key = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this));
    try {
        std::lock_guard<std::mutex> lock(mtx);
        feature_list.erase(key);
    } catch (...) {
        // The mutex could not be taken: the entry stays rather than the process ending.
    }
}

// Both accessors read the Features registered for this object.
uint32_t AnyDataset::get_num_ex() { return find_features(this)->num_ex; }

DenseDataset AnyDataset::convertToDenseDataset() { return find_features(this)->toDenseDataset(); }

} // namespace dravik
