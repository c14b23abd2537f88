/*
 * Checks interpreterVersionRefusal against runtime version texts. A text that begins with the
 * compiled major.minor, with no further digit after it, is accepted whatever follows. Any other
 * text gets the import refusal message.
 */
#include <tarvio/bindings/version_gate.h>

#include <gtest/gtest.h>

namespace {

using tarvio::bindings::interpreterVersionRefusal;

TEST(VersionGate, AcceptsTheCompiledMinorVersionWithAnyPatchAndBuildText) {
  for (const char* runtime : {"3.13.1", "3.13.0 (main, Oct  7 2024, 05:02:14) [GCC 12.2.0]", "3.13", "3.13rc1"}) {
    EXPECT_FALSE(interpreterVersionRefusal("3.13", runtime)) << runtime;
  }
}

TEST(VersionGate, RefusesOtherVersionsWithTheImportText) {
  EXPECT_EQ(*interpreterVersionRefusal("3.13", "3.12.4"),
            "Python version mismatch: module was compiled for Python 3.13, but the interpreter version is "
            "incompatible: 3.12.4.");
  // A further digit makes it another minor version.
  EXPECT_TRUE(interpreterVersionRefusal("3.13", "3.130"));
  // "3.1" is a prefix of "3.13" but still another minor version.
  EXPECT_TRUE(interpreterVersionRefusal("3.13", "3.1"));
  EXPECT_TRUE(interpreterVersionRefusal("3.13", ""));
}

}  // namespace
