// A float32 and its bit pattern, without float arithmetic (which a thread
// flushing subnormals would change) and without aliasing casts.
#pragma once

#include <cstdint>
#include <cstring>

namespace tree {

inline uint32_t f32_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline float f32_from_bits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

} // namespace tree
