// Number conversion and threshold rules shared by the model-file readers.
//
// Numbers are converted with std::from_chars: bounded by the given range,
// independent of the C locale, floats rounded correctly from the decimal text.
#pragma once

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "FloatBits.h"

namespace tree {
namespace import_util {

// Reads a real number at [b, e): an optional '+', then what from_chars takes
// (also "inf" and "nan"). No white space is skipped. On success *stop is the
// first character behind the number.
template <class T> bool parse_real(const char* b, const char* e, T* v, const char** stop)
{
    if (b < e && *b == '+' && b + 1 < e && *(b + 1) != '-' && *(b + 1) != '+')
        b++;
    const auto r = std::from_chars(b, e, *v, std::chars_format::general);
    if (r.ec != std::errc())
        return false;
    *stop = r.ptr;
    return true;
}

// The float32 nearest to the number at [b, e), as a parser that reads
// straight into float32 gives it: beyond the range (once rounded) +-inf,
// below half the smallest subnormal +-0.
inline bool parse_f32_saturating(const char* b, const char* e, float* v, const char** stop)
{
    if (parse_real(b, e, v, stop))
        return true;
    // from_chars refuses a float32 only at an overflow or an underflow to zero.
    double d = 0.0;
    if (!parse_real(b, e, &d, stop))
        return false;
    uint64_t u;
    std::memcpy(&u, &d, 8);
    const uint32_t sign = static_cast<uint32_t>(u >> 63) << 31;
    *v = f32_from_bits(sign | ((u & 0x7FFFFFFFFFFFFFFFull) > 0x3FF0000000000000ull ? 0x7F800000u : 0u));
    return true;
}

// The double nearest to the number at [b, e), as Java's Double.parseDouble
// gives it: beyond the range +-inf, below half the smallest subnormal +-0.
// A number beyond even long double's exponents is refused.
inline bool parse_f64_saturating(const char* b, const char* e, double* v, const char** stop)
{
    if (parse_real(b, e, v, stop))
        return true;
    // from_chars refuses a double only at an overflow or an underflow to zero.
    long double x = 0.0L;
    if (!parse_real(b, e, &x, stop))
        return false;
    const double magnitude = std::fabs(x) >= 1.0L ? std::numeric_limits<double>::infinity() : 0.0;
    *v                     = std::signbit(x) ? -magnitude : magnitude;
    return true;
}

// Reads a decimal integer at [b, e) with an optional sign.
template <class T> bool parse_integer(const char* b, const char* e, T* v, const char** stop)
{
    if (b < e && *b == '+' && b + 1 < e && *(b + 1) != '-' && *(b + 1) != '+')
        b++;
    const auto r = std::from_chars(b, e, *v, 10);
    if (r.ec != std::errc())
        return false;
    *stop = r.ptr;
    return true;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole text, apart from surrounding white space, must be the number.
template <class T> bool parse_real_text(const std::string& s, T* v)
{
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && is_blank(*b))
        b++;
    while (e > b && is_blank(*(e - 1)))
        e--;
    const char* stop = nullptr;
    return parse_real(b, e, v, &stop) && stop == e;
}

template <class T> bool parse_integer_text(const std::string& s, T* v)
{
    const char* b = s.data();
    const char* e = b + s.size();
    while (b < e && is_blank(*b))
        b++;
    while (e > b && is_blank(*(e - 1)))
        e--;
    const char* stop = nullptr;
    return parse_integer(b, e, v, &stop) && stop == e;
}

// Thresholds are mapped on their bit patterns, never with float arithmetic:
// the readers run on threads that may flush subnormals to zero (and read
// them as zero), and the mapping must not depend on that.

using tree::f32_bits;
using tree::f32_from_bits;

// The next float32 above t (+0 for -0 too gives the smallest subnormal); NaN
// and +inf stay.
inline float next_up_f32(float t)
{
    const uint32_t u = f32_bits(t);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u || u == 0x7F800000u)
        return t;
    if ((u & 0x7FFFFFFFu) == 0)
        return f32_from_bits(1u);
    return f32_from_bits((u & 0x80000000u) ? u - 1 : u + 1);
}

// The models built from an import may run with denormals treated as zero,
// where a subnormal threshold acts as 0. A negative one still takes every
// normal input and zero the same way in both modes; a positive one would send
// 0 right, so it becomes FLT_MIN, which keeps the branch of every normal
// input and of zero.
inline float snap_subnormal(float t)
{
    const uint32_t u = f32_bits(t);
    if ((u & 0x7F800000u) == 0 && (u & 0x007FFFFFu) != 0 && (u & 0x80000000u) == 0)
        return f32_from_bits(0x00800000u);
    return t;
}

// Thresholds t' of the strict test "x < t'" for float32 x.
// "x < t" with a float32 t.
inline float strict_from_lt_f32(float t) { return snap_subnormal(t); }
// "x <= t" with a float32 t: the next float32 above t.
inline float strict_from_le_f32(float t) { return snap_subnormal(next_up_f32(t)); }

// The float32 bits of |d| rounded toward zero; *exact tells whether nothing
// was cut off. Integer work only (see above).
inline uint32_t f32_magnitude_toward_zero(double d, bool* exact)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    const uint64_t E = (b >> 52) & 0x7FF;
    const uint64_t M = b & 0xFFFFFFFFFFFFFull;
    *exact           = true;
    if (E == 0x7FF) // inf or NaN (NaN keeps a payload bit set)
        return M == 0 ? 0x7F800000u : 0x7FC00000u;
    if (E == 0) { // a double subnormal is far below the smallest float32
        *exact = M == 0;
        return 0;
    }
    const int64_t e = int64_t(E) - 1023; // |d| = 1.M * 2^e
    if (e > 127) {
        *exact = false;
        return 0x7F7FFFFFu; // beyond FLT_MAX
    }
    if (e >= -126) {
        *exact = (M & ((uint64_t(1) << 29) - 1)) == 0;
        return static_cast<uint32_t>((uint64_t(e + 127) << 23) | (M >> 29));
    }
    // Float32 subnormal range: units of 2^-149.
    const uint64_t sig   = (uint64_t(1) << 52) | M;
    const int64_t  shift = -97 - e; // 52 - (e + 149)
    if (shift >= 64) {
        *exact = false;
        return 0;
    }
    *exact = (sig & ((uint64_t(1) << shift) - 1)) == 0;
    return static_cast<uint32_t>(sig >> shift);
}

// The float32 nearest to d, ties to even, as a cast gives it where
// subnormals are kept (the producer's process); on the bits.
inline float f32_nearest(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    const uint32_t sign = static_cast<uint32_t>(b >> 63) << 31;
    const uint64_t E    = (b >> 52) & 0x7FF;
    const uint64_t M    = b & 0xFFFFFFFFFFFFFull;
    if (E == 0x7FF)
        return f32_from_bits(sign | (M == 0 ? 0x7F800000u : 0x7FC00000u));
    const int64_t e = int64_t(E) - 1023; // |d| = 1.M * 2^e
    if (E == 0 || e < -150) // below half the smallest subnormal
        return f32_from_bits(sign);
    if (e > 127)
        return f32_from_bits(sign | 0x7F800000u);
    // In units of the result's last place: 2^(e-23) for a normal float32,
    // 2^-149 in the subnormal range.
    const uint64_t sig   = (uint64_t(1) << 52) | M;
    const int64_t  shift = e >= -126 ? 29 : -97 - e; // at most 53
    const uint64_t q     = sig >> shift;
    const uint64_t rem   = sig & ((uint64_t(1) << shift) - 1);
    const uint64_t half  = uint64_t(1) << (shift - 1);
    uint32_t bits = e >= -126 ? static_cast<uint32_t>((uint64_t(e + 127) << 23) + q - (uint64_t(1) << 23))
                              : static_cast<uint32_t>(q);
    if (rem > half || (rem == half && (bits & 1u)))
        bits++; // a carry moves on to the next binade, or to +-inf
    return f32_from_bits(sign | bits);
}

// The largest float32 not above d, and the smallest not below d (NaN stays NaN).
inline float float_at_or_below(double d)
{
    bool           exact = true;
    const uint32_t m     = f32_magnitude_toward_zero(d, &exact);
    if (m > 0x7F800000u)
        return f32_from_bits(m);
    if (!std::signbit(d))
        return f32_from_bits(m);
    return f32_from_bits(0x80000000u | (exact ? m : m + 1));
}
inline float float_at_or_above(double d)
{
    bool           exact = true;
    const uint32_t m     = f32_magnitude_toward_zero(d, &exact);
    if (m > 0x7F800000u)
        return f32_from_bits(m);
    if (std::signbit(d))
        return f32_from_bits(0x80000000u | m);
    return f32_from_bits(exact ? m : m + 1);
}

// Whether 0 <= t holds, decided on the bits (a subnormal t counts as itself).
inline bool zero_at_or_below(double t)
{
    uint64_t b;
    std::memcpy(&b, &t, 8);
    const uint64_t mag = b & 0x7FFFFFFFFFFFFFFFull;
    if (mag > 0x7FF0000000000000ull)
        return false; // NaN
    return mag == 0 || (b >> 63) == 0;
}

// "x < t" and "x <= t" with a float64 t, x widened to float64 as the
// producers compare.
inline float strict_from_lt_f64(double t) { return snap_subnormal(float_at_or_above(t)); }
inline float strict_from_le_f64(double t) { return snap_subnormal(next_up_f32(float_at_or_below(t))); }

// A "x <= t" split in the strict form: the threshold, and whether the
// producer's true branch becomes the right child. "x <= +inf" holds for every
// number, +inf included, which no "x < t'" does; it is stored as "x >= -inf",
// the test "x < -inf" (which every number fails) with the children swapped.
// A reader that swaps also flips the node's missing-goes-left flag, so that
// NaN keeps the producer's branch.
struct strict_split_t {
    float threshold;
    bool  swap;
};

inline bool is_plus_inf(double t)
{
    uint64_t b;
    std::memcpy(&b, &t, 8);
    return b == 0x7FF0000000000000ull;
}

inline strict_split_t strict_split_from_le_f32(float t)
{
    if (f32_bits(t) == 0x7F800000u)
        return { f32_from_bits(0xFF800000u), true };
    return { strict_from_le_f32(t), false };
}

inline strict_split_t strict_split_from_le_f64(double t)
{
    if (is_plus_inf(t))
        return { f32_from_bits(0xFF800000u), true };
    return { strict_from_le_f64(t), false };
}

} // namespace import_util
} // namespace tree
