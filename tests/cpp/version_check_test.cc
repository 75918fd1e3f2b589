/*
 * Tests InterpreterVersionMismatch with a table of version pairs, rebuilding the expected message
 * from each mismatching row, and then with one message written out in full.
 */
#include "src/pywrap/version_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vireo {
namespace {

struct VersionCase {
  const char* compiled;
  const char* running;
  bool matches;
};

TEST(VersionCheckTest, AcceptsOnlyTheCompiledMajorMinor) {
  // A plain prefix test would not pass these rows: "3.110" starts with "3.11" but must be
  // rejected, while "3.11" followed by '.', '+' or the end of the string must match.
  const VersionCase cases[] = {
      {"3.11", "3.11.7 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]", true},
      {"3.11", "3.11", true},
      {"3.11", "3.11+", true},
      {"3.11", "3.11.0rc1", true},
      {"3.9", "3.9.18", true},
      {"3.11", "3.110", false},
      {"3.11", "3.110.1", false},
      {"3.11", "3.1", false},
      {"3.11", "3.1.11", false},
      {"3.11", "3.12.0", false},
      {"3.11", "2.11.0", false},
      {"3.11", "", false},
      {"3.9", "3.10.1", false},
      {"3.9", "3.91", false},
  };
  for (const VersionCase& c : cases) {
    const std::optional<std::string> mismatch =
        InterpreterVersionMismatch(c.compiled, c.running);
    // An empty optional means the versions match.
    EXPECT_EQ(!mismatch.has_value(), c.matches)
        << c.compiled << " vs '" << c.running << "'";
    // EXPECT_EQ does not stop the test on failure, so this guard prevents dereferencing an empty
    // optional.
    if (mismatch.has_value()) {
      // The running string is quoted whole, so the empty one gives "incompatible: .".
      EXPECT_EQ(*mismatch, std::string("Python version mismatch: module was "
                                       "compiled for Python ") +
                               c.compiled +
                               ", but the interpreter version is "
                               "incompatible: " +
                               c.running + ".");
    }
  }
}

TEST(VersionCheckTest, MessageForm) {
  EXPECT_EQ(InterpreterVersionMismatch("3.11", "3.12.0"),
            "Python version mismatch: module was compiled for Python 3.11, "
            "but the interpreter version is incompatible: 3.12.0.");
}

}  // namespace
}  // namespace vireo
