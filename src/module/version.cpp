#include "module/version.h"

#include <cctype>
#include <cstdio>

namespace kv {

namespace {

// Reads a decimal number at *text, advancing past it; false if none is there.
bool read_number(const char *&text, int *value) {
  if (!std::isdigit(static_cast<unsigned char>(*text)))
    return false;
  long result = 0;
  while (std::isdigit(static_cast<unsigned char>(*text))) {
    result = result * 10 + (*text++ - '0');
    if (result > 999999) // no real version is that long; avoid overflow
      return false;
  }
  *value = int(result);
  return true;
}

} // namespace

bool parse_version(const char *version, int *major, int *minor) {
  const char *text = version;
  if (!read_number(text, major) || *text++ != '.')
    return false;
  return read_number(text, minor);
}

bool version_matches(int major, int minor, const char *runtime) {
  int run_major = 0, run_minor = 0;
  return parse_version(runtime, &run_major, &run_minor) && run_major == major &&
         run_minor == minor;
}

void version_mismatch_message(char *buffer, std::size_t size, int major,
                              int minor, const char *runtime,
                              const char *module) {
  // The runtime side is shown the way the build side is: "MAJOR.MINOR", or
  // its first characters when the string does not parse.
  char run_text[32];
  int run_major = 0, run_minor = 0;
  if (parse_version(runtime, &run_major, &run_minor))
    std::snprintf(run_text, sizeof run_text, "%d.%d", run_major, run_minor);
  else
    std::snprintf(run_text, sizeof run_text, "%.*s", 8, runtime);
  std::snprintf(buffer, size,
                "compiletime version %d.%d of module '%.100s' does not match "
                "runtime version %s",
                major, minor, module, run_text);
}

} // namespace kv
