// The check that the interpreter loading the module is the one it was built
// for. Kept free of the rest of the module so that a native test can drive it
// with any version string. A leaf: it includes nothing of the module, and
// only init.cpp uses it.
#pragma once

#include <cstddef>

namespace kv {

// Reads the leading "MAJOR.MINOR" of a version string such as
// "3.11.2 (main, ...)"; false when it does not start that way.
bool parse_version(const char *version, int *major, int *minor);

// True when `runtime` (a Py_GetVersion() string) has the given major and
// minor numbers. Whole numbers are compared, so 3.1, 3.11 and 3.12 differ.
bool version_matches(int major, int minor, const char *runtime);

// Writes the warning text for a mismatch into `buffer`:
// "compiletime version 3.11 of module 'kelvorin' does not match runtime
// version 3.12".
void version_mismatch_message(char *buffer, std::size_t size, int major,
                              int minor, const char *runtime,
                              const char *module);

} // namespace kv
