// Small helpers shared by the native tests.
#pragma once

#include <exception>
#include <string>

// The message of the exception fn throws, or "" when it throws none.
template <class Fn> std::string error_of(Fn fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
