// Drives the interpreter-version check with version strings of every shape
// that matters. Prints one line per failed case; exits 0 when all pass.
#include "module/version.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// check() raises this tally, and main() turns it into the closing line and the exit status.
int failures = 0;

// Returns after a failure instead of stopping, so one run reports every failing case.
void check(bool ok, const std::string &what) {
  if (!ok) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
  }
}

struct MatchCase {
  int major, minor;
  const char *runtime;
  bool matches;
};

// The near misses rule out shortcuts: a prefix test for "3.11" would accept "3.110.0", and a
// substring search would accept "13.11". What follows the minor number may be a dot, a letter, a
// plus sign or the end of the string.
const MatchCase match_cases[] = {
    {3, 11, "3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
    {3, 11, "3.11", true},
    {3, 11, "3.11.0rc1", true},
    {3, 11, "3.11+ (heads/3.11:abc)", true},
    {2, 7, "2.7.18 (default)", true},
    {3, 11, "3.1.0", false},
    {3, 11, "3.1", false},
    {3, 11, "3.12.0", false},
    {3, 11, "3.110.0", false},
    {3, 11, "2.11", false},
    {3, 11, "13.11", false},
    {3, 11, "3.10.12", false},
    {3, 1, "3.11.2", false},
    {3, 1, "3.1.5", true},
    {2, 7, "2.6.9", false},
    {3, 11, "", false},
    {3, 11, "3", false},
    {3, 11, "3.", false},
    {3, 11, ".11", false},
    {3, 11, "x3.11", false},
    {3, 11, "3-11", false},
};

struct ParseCase {
  const char *text;
  bool ok;
  // Compared only when the parse is expected to succeed; the zeros in the failing rows are
  // fillers.
  int major, minor;
};

const ParseCase parse_cases[] = {
    {"3.11.2 (main)", true, 3, 11},
    {"3.12", true, 3, 12},
    {"10.0a1", true, 10, 0},
    {"2.7.18", true, 2, 7},
    {"", false, 0, 0},
    {"3", false, 0, 0},
    {"3.", false, 0, 0},
    {"a.b", false, 0, 0},
    {" 3.11", false, 0, 0},
    {"99999999999.1", false, 0, 0}, // too long to be a version
};

// size is the capacity reported to the function under test, not that of the local array, so it
// must not exceed 512.
std::string message(int major, int minor, const char *runtime,
                    const char *module, std::size_t size = 200) {
  char buffer[512];
  // Filled with non-NUL bytes so that a terminator has to come from the call; zeroed memory would
  // hide a missing one.
  std::memset(buffer, 'X', sizeof buffer);
  kv::version_mismatch_message(buffer, size, major, minor, runtime, module);
  return std::string(buffer);
}

} // namespace

int main() {
  for (const MatchCase &c : match_cases)
    check(kv::version_matches(c.major, c.minor, c.runtime) == c.matches,
          "version_matches(" + std::to_string(c.major) + ", " +
              std::to_string(c.minor) + ", \"" + c.runtime + "\")");

  for (const ParseCase &c : parse_cases) {
    // No row expects -1, so a parse that returns true without setting both numbers fails the
    // second check.
    int major = -1, minor = -1;
    bool ok = kv::parse_version(c.text, &major, &minor);
    check(ok == c.ok, std::string("parse_version(\"") + c.text + "\")");
    if (ok && c.ok)
      check(major == c.major && minor == c.minor,
            std::string("parse_version(\"") + c.text + "\") numbers");
  }

  // Only major and minor of the runtime string reach the text: "3.12.1 (main, ...)" becomes 3.12.
  check(message(3, 11, "3.12.1 (main, Jan 1 2024)", "kelvorin") ==
            "compiletime version 3.11 of module 'kelvorin' does not match "
            "runtime version 3.12",
        "message 3.11 vs 3.12");
  check(message(2, 7, "2.6.9", "kelvorin") ==
            "compiletime version 2.7 of module 'kelvorin' does not match "
            "runtime version 2.6",
        "message 2.7 vs 2.6");
  check(message(3, 11, "3.1.0", "kelvorin") ==
            "compiletime version 3.11 of module 'kelvorin' does not match "
            "runtime version 3.1",
        "message 3.11 vs 3.1");

  // The module name is cut to 100 characters and the whole text to the
  // buffer, which always ends with a NUL.
  const std::string long_name(150, 'm');
  check(message(3, 11, "3.12", long_name.c_str()) ==
            "compiletime version 3.11 of module '" + std::string(100, 'm') +
                "' does not match runtime version 3.12",
        "long module name");
  // 20 bytes: the first 19 characters and the NUL.
  check(message(3, 11, "3.12", "kelvorin", 20) == "compiletime version",
        "text cut to the buffer: " + message(3, 11, "3.12", "kelvorin", 20));
  // One byte has room for the NUL alone, so the text must be empty.
  check(message(3, 11, "3.12", "kelvorin", 1).empty(), "one-byte buffer");

  if (failures == 0)
    std::printf("all version checks passed\n");
  // The count itself would not do as a status: POSIX keeps the low eight bits, so 256 failures
  // would read as success.
  return failures == 0 ? 0 : 1;
}
