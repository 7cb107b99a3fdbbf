// Number conversion and threshold rules shared by the model-file readers.
//
// Numbers are converted with std::from_chars: bounded by the given range,
// independent of the C locale, floats rounded correctly from the decimal text.
#pragma once

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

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

// The models built from an import run with denormals treated as zero, so a
// subnormal threshold would act as zero there: use the nearest normal bound
// that keeps the branch of every normal input and of zero.
inline float snap_subnormal(float t)
{
    if (std::fpclassify(t) == FP_SUBNORMAL)
        return t > 0.0f ? FLT_MIN : 0.0f;
    return t;
}

// Thresholds t' of the strict test "x < t'" for float32 x.
// "x < t" with a float32 t.
inline float strict_from_lt_f32(float t) { return snap_subnormal(t); }
// "x <= t" with a float32 t: the next float32 above t.
inline float strict_from_le_f32(float t)
{
    return snap_subnormal(std::nextafter(t, std::numeric_limits<float>::infinity()));
}

// The largest float32 not above d, and the smallest not below d.
inline float float_at_or_below(double d)
{
    float f = static_cast<float>(d);
    if (static_cast<double>(f) > d)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}
inline float float_at_or_above(double d)
{
    float f = static_cast<float>(d);
    if (static_cast<double>(f) < d)
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// "x < t" and "x <= t" with a float64 t, x widened to float64 as the
// producers compare.
inline float strict_from_lt_f64(double t) { return snap_subnormal(float_at_or_above(t)); }
inline float strict_from_le_f64(double t)
{
    return snap_subnormal(std::nextafter(float_at_or_below(t), std::numeric_limits<float>::infinity()));
}

} // namespace import_util
} // namespace tree
