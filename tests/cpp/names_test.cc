/*
 * Feeds literal inputs to the rules for sub-table ids, column names and index keys. Ids may
 * contain slashes and so name nested directories, while a column name must be a single path
 * component. The predicate is judged by its result, the two checking functions by whether they
 * throw std::invalid_argument and quote the refused name.
 */
#include "src/table/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "src/table/types.h"

namespace vireo {
namespace {

using ::testing::HasSubstr;

struct SubTableIdCase {
  std::string id;
  // When false, the last component is not judged yet: "sub/" passes as a prefix but fails as a
  // whole id. Components already closed by a slash, and null bytes, are judged either way.
  bool complete;
  bool safe;
};

TEST(NamesTest, IsSafeSubTableId) {
  const SubTableIdCase cases[] = {
      {"sub", true, true},
      {"sub,host=a,region=eu", true, true},
      {"sub,host=a/b", true, true},  // nested directories are fine
      {"sub,host=..x", true, true},
      {"sub,host=a/...", true, true},
      {"", true, false},
      {".", true, false},
      {"..", true, false},
      {"../sub", true, false},
      {"sub/..", true, false},
      {"sub/../..", true, false},
      {"sub,host=a/./b", true, false},
      {"sub,host=a//b", true, false},
      {"/sub", true, false},
      {"sub/", true, false},
      {std::string("sub,host=a\0b", 12), true, false},
      // Incomplete: the last component is still to be extended.
      {"sub/", false, true},
      {"sub,host=a/..", false, true},
      {"sub,host=", false, true},
      {"sub,host=a/../x", false, false},
      {"sub,host=a/../x", false, false},
      {std::string("sub,host=\0", 10), false, false},
  };
  for (const SubTableIdCase& c : cases) {
    EXPECT_EQ(IsSafeSubTableId(c.id, c.complete), c.safe)
        << "id '" << c.id << "' complete=" << c.complete;
  }
}

TEST(NamesTest, CheckSafeSubTableIdNamesTheId) {
  EXPECT_NO_THROW(CheckSafeSubTableId("sub,host=a"));
  try {
    CheckSafeSubTableId("sub,host=../../etc");
    FAIL() << "accepted an id outside the table";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("'sub,host=../../etc'"));
  }
}

TEST(NamesTest, CheckColumnName) {
  for (const std::string name :
       {"v", "t", "a.b", "...", " ", ".hidden", "\xc3\xbc", "a,b=c"}) {
    EXPECT_NO_THROW(CheckColumnName(name)) << "'" << name << "'";
  }
  struct Bad {
    std::string name;
    // The name as the message must quote it. A null byte appears as the four characters \x00,
    // since a raw one would cut what() short.
    std::string shown;
  };
  const Bad bad[] = {
      {"", "''"},
      {".", "'.'"},
      {"..", "'..'"},
      {"a/b", "'a/b'"},
      {"/", "'/'"},
      {"../t", "'../t'"},
      {std::string("t\0x", 3), "'t\\x00x'"},
  };
  for (const Bad& c : bad) {
    try {
      CheckColumnName(c.name);
      // Unlike FAIL(), this does not leave the test, so the remaining names are still tried.
      ADD_FAILURE() << "accepted column name " << c.shown;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("Column name " + c.shown)) << c.shown;
    }
  }
}

TEST(NamesTest, IndexEntry) {
  EXPECT_EQ(IndexEntry({}), "");
  EXPECT_EQ(IndexEntry({1, 2}), ",1,2");
  EXPECT_EQ(IndexEntry({12, 3}), ",12,3");
  // Without separators both lists would give "123" and share a key.
  EXPECT_NE(IndexEntry({1, 23}), IndexEntry({12, 3}));
  EXPECT_EQ(IndexEntry({0, kInvalidStrRef}), ",0,4294967295");
}

}  // namespace
}  // namespace vireo
