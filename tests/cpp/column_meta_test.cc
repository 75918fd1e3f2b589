/*
 * Checks how a column's rows travel between its file and memory, and how wide one row of each
 * schema type is. A column with a path keeps row n at byte n * row_size of that file, while one
 * without a path repeats a single string reference. Fixture tests start from a fresh ten-row file,
 * read it back through Read, and use FailureOf to turn a thrown error into text they can match.
 * The write tests pass the count of committed rows, which decides where new bytes land.
 */
#include "src/table/column_meta.h"

#include <gmock/gmock.h>
#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/table/env.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/types.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Rows [begin, end) of `column`, through ReadRowsInto.
template <typename T>
std::vector<T> Read(const ColumnMeta& column, int64_t begin, int64_t end) {
  // Sized by the column's row_size rather than by T, so Read<char> can fetch the raw bytes of a
  // column of any width. An empty range still reaches ReadRowsInto, which the missing-file test
  // depends on.
  std::vector<char> bytes((end - begin) * column.row_size);
  column.ReadRowsInto(Env::Default(), begin, end, bytes.data());
  std::vector<T> values(bytes.size() / sizeof(T));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

ColumnMeta Int64Column(const std::string& path) {
  ColumnMeta meta;
  meta.path = path;
  meta.row_size = 8;
  return meta;
}

// Leaving path empty is what makes this a tag column; row_size has to match the four bytes of a
// StrRef.
ColumnMeta TagColumn(StrRef str_ref) {
  ColumnMeta meta;
  meta.row_size = 4;
  meta.tag_str_ref = str_ref;
  return meta;
}

// A column file holding rows 0, 10, ..., 90.
class ColumnMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < 10; ++i) rows.push_back(10 * i);
    test::WriteFileOrDie(path_,
                         std::string(reinterpret_cast<char*>(rows.data()),
                                     rows.size() * sizeof(int64_t)));
  }

  // The message that reading [begin, end) of `column` fails with: a
  // CorruptionError for a damaged file, a fatal check for a broken record.
  static std::string FailureOf(const ColumnMeta& column, int64_t begin,
                               int64_t end) {
    try {
      Read<char>(column, begin, end);
    } catch (const CorruptionError& e) {
      EXPECT_EQ(e.path(), column.path);
      return e.what();
    } catch (const google::protobuf::FatalException& e) {
      return e.what();
    }
    // Matches none of the substrings the tests look for, so a read that wrongly succeeds fails in
    // the caller.
    return "no failure";
  }

  // Must stay declared before path_, whose initializer calls dir_.Join.
  test::TempDir dir_;
  const std::string path_ = dir_.Join("v.bin");
};

TEST_F(ColumnMetaTest, ReadsTheRowsAsked) {
  const ColumnMeta column = Int64Column(path_);
  EXPECT_THAT(Read<int64_t>(column, 2, 4), ElementsAre(20, 30));
  EXPECT_THAT(Read<int64_t>(column, 0, 10),
              ElementsAre(0, 10, 20, 30, 40, 50, 60, 70, 80, 90));
  // Row 10 is one past the last, but an empty range asks for no bytes and so does not count as
  // reading past the end.
  EXPECT_THAT(Read<int64_t>(column, 10, 10), ElementsAre());
  // One descriptor serves several reads.
  File file;
  int64_t one = 0;
  column.ReadRowsInto(Env::Default(), 7, 8, reinterpret_cast<char*>(&one),
                      &file);
  EXPECT_TRUE(file.is_open());
  column.ReadRowsInto(Env::Default(), 9, 10, reinterpret_cast<char*>(&one),
                      &file);
  EXPECT_EQ(one, 90);
}

TEST_F(ColumnMetaTest, ShortFileFailsAtEof) {
  const ColumnMeta column = Int64Column(path_);
  // The file ends at byte 80. Rows [8, 11) need bytes 64 to 88, so the read starts well and runs
  // short; [10, 11) finds nothing at all.
  for (const auto& [begin, end] : {std::pair{8, 11}, std::pair{10, 11}}) {
    const std::string message = FailureOf(column, begin, end);
    EXPECT_THAT(message, HasSubstr("CHECK failed: "));
    EXPECT_THAT(
        message,
        HasSubstr("Something went wrong when reading: " + path_ + " EOF: 1"));
  }
  // Leaves 43 bytes: rows 0 to 4 whole and three bytes of row 5. Reading [4, 6) must fail, yet [4,
  // 5) ends at byte 40 and still succeeds.
  test::TruncateFile(path_, 8 * 5 + 3);  // a torn last row
  EXPECT_THAT(FailureOf(column, 4, 6), HasSubstr(" EOF: 1"));
  EXPECT_THAT(Read<int64_t>(column, 4, 5), ElementsAre(40));
}

TEST_F(ColumnMetaTest, MissingFileFailsToOpenEvenWithoutRows) {
  const std::string missing = dir_.Join("missing.bin");
  const ColumnMeta column = Int64Column(missing);
  // The empty range {0, 0} shows that the file is opened before the row count matters.
  for (const auto& [begin, end] : {std::pair{0, 0}, std::pair{0, 1}}) {
    const std::string message = FailureOf(column, begin, end);
    EXPECT_THAT(message, HasSubstr("CHECK failed: "));
    EXPECT_THAT(message,
                HasSubstr("Could not open file for read at: " + missing));
  }
}

TEST_F(ColumnMetaTest, TagColumnRepeatsItsStrRef) {
  EXPECT_THAT(Read<StrRef>(TagColumn(7), 0, 3), ElementsAre(7u, 7u, 7u));
  EXPECT_THAT(Read<StrRef>(TagColumn(7), 5, 5), ElementsAre());
  EXPECT_THAT(FailureOf(TagColumn(kInvalidStrRef), 0, 1),
              HasSubstr("Columns without a path must be tag columns with a "
                        "valid str_ref."));
}

TEST_F(ColumnMetaTest, WrittenRowsReadBack) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100, 110};
  column.WriteRows(
      Env::Default(), 10,
      {ColumnSpan{reinterpret_cast<const char*>(more), sizeof(more)}});
  EXPECT_EQ(test::FileSize(path_), 12 * 8);
  EXPECT_THAT(Read<int64_t>(column, 9, 12), ElementsAre(90, 100, 110));
}

// Bytes past the committed rows (an unfinished change whose marker did not
// survive) are replaced, never kept in front of the new rows.
TEST_F(ColumnMetaTest, RowsAreWrittenAtTheCommittedEnd) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100};
  // With 8 rows committed, the new row goes to byte 64 over the old 80, and the file ends at 72,
  // so the old 90 is gone too.
  column.WriteRows(
      Env::Default(), 8,
      {ColumnSpan{reinterpret_cast<const char*>(more), sizeof(more)}});
  EXPECT_EQ(test::FileSize(path_), 9 * 8);
  EXPECT_THAT(Read<int64_t>(column, 6, 9), ElementsAre(60, 70, 100));
}

TEST_F(ColumnMetaTest, FileShorterThanTheCommittedRowsIsRefused) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100};
  // Eleven committed rows would need 88 bytes and the file has 80, so writing at row 11 would
  // leave a hole where row 10 belongs.
  EXPECT_THROW(column.WriteRows(Env::Default(), 11,
                                {ColumnSpan{reinterpret_cast<const char*>(more),
                                            sizeof(more)}}),
               CorruptionError);
  EXPECT_EQ(test::FileSize(path_), 10 * 8);
}

struct TypeSizeCase {
  proto::ColumnSchema::Type type;
  int64_t size;
};

TEST(GetTypeSizeTest, SizesOfEveryType) {
  const TypeSizeCase cases[] = {
      {proto::ColumnSchema::FLOAT, 4}, {proto::ColumnSchema::DOUBLE, 8},
      {proto::ColumnSchema::INT32, 4}, {proto::ColumnSchema::INT64, 8},
      {proto::ColumnSchema::BYTE, 1},  {proto::ColumnSchema::STRING_REF, 4},
  };
  for (const TypeSizeCase& c : cases) {
    EXPECT_EQ(GetTypeSize(c.type), c.size)
        << proto::ColumnSchema::Type_Name(c.type);
  }
}

TEST(GetTypeSizeTest, UnknownTypeIsALogicError) {
  // Values the enumeration can hold without naming them.
  for (int value : {6, 7}) {
    try {
      GetTypeSize(static_cast<proto::ColumnSchema::Type>(value));
      ADD_FAILURE() << "accepted type " << value;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "unknown column type") << value;
    }
  }
}

}  // namespace
}  // namespace vireo
