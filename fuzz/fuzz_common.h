// Shared by the file-parser fuzzers: the loaders take a path, so each input
// is written to one scratch file per process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline const std::string& scratch_path()
{
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dravik_fuzz_" + std::to_string(getpid())
             + ".bin";
    }();
    // Registered once path is built, so that it runs before path is destroyed.
    static const bool removed_at_exit = std::atexit([] { std::remove(scratch_path().c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

inline const std::string& write_input(const uint8_t* data, size_t size)
{
    const std::string& path = scratch_path();
    FILE*              f    = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    return path;
}

// A broken invariant is a finding: crash so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);                       \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

} // namespace fuzz
