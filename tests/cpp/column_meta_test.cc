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
#include "src/table/io_error.h"
#include "src/table/types.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

template <typename T>
std::vector<T> Values(const RawColumn& column) {
  EXPECT_EQ(column.size % static_cast<int64_t>(sizeof(T)), 0);
  std::vector<T> values(column.size / sizeof(T));
  if (column.size > 0)
    std::memcpy(values.data(), column.data.get(), column.size);
  return values;
}

ColumnMeta Int64Column(const std::string& path) {
  ColumnMeta meta;
  meta.path = path;
  meta.type = proto::ColumnSchema::INT64;
  meta.type_size = 8;
  meta.row_size = 8;
  return meta;
}

ColumnMeta TagColumn(StrRef str_ref) {
  ColumnMeta meta;
  meta.type = proto::ColumnSchema::STRING_REF;
  meta.type_size = 4;
  meta.row_size = 4;
  meta.tag_str_ref = str_ref;
  return meta;
}

// A column file holding rows 0, 10, ..., 90.
class ReadRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < 10; ++i) rows.push_back(10 * i);
    test::WriteFileOrDie(path_,
                         std::string(reinterpret_cast<char*>(rows.data()),
                                     rows.size() * sizeof(int64_t)));
  }

  // The message of the fatal check that `ranges` fail with on `column`.
  static std::string FailureOf(const ColumnMeta& column, const Ranges& ranges) {
    try {
      column.ReadRows(Env::Default(), ranges);
    } catch (const google::protobuf::FatalException& e) {
      return e.what();
    }
    return "no failure";
  }

  test::TempDir dir_;
  const std::string path_ = dir_.Join("v.bin");
};

TEST_F(ReadRowsTest, ConcatenatesRangesInTheGivenOrder) {
  const ColumnMeta column = Int64Column(path_);
  const RawColumn read =
      column.ReadRows(Env::Default(), {{2, 4}, {7, 8}, {3, 3}, {0, 1}});
  EXPECT_EQ(read.size, 4 * 8);
  EXPECT_THAT(Values<int64_t>(read), ElementsAre(20, 30, 70, 0));

  EXPECT_THAT(Values<int64_t>(column.ReadRows(Env::Default(), {{0, 10}})),
              ElementsAre(0, 10, 20, 30, 40, 50, 60, 70, 80, 90));
  EXPECT_EQ(column.ReadRows(Env::Default(), {}).size, 0);
  EXPECT_EQ(column.ReadRows(Env::Default(), {{10, 10}}).size, 0);
}

TEST_F(ReadRowsTest, ReadRowsIntoFillsTheGivenBuffer) {
  const ColumnMeta column = Int64Column(path_);
  std::vector<int64_t> dst(3, -1);
  column.ReadRowsInto(Env::Default(), 7, 10,
                      reinterpret_cast<char*>(dst.data()));
  EXPECT_THAT(dst, ElementsAre(70, 80, 90));
}

TEST_F(ReadRowsTest, ShortFileFailsAtEof) {
  const ColumnMeta column = Int64Column(path_);
  for (const Ranges& ranges :
       {Ranges{{8, 11}}, Ranges{{0, 2}, {9, 12}}, Ranges{{10, 11}}}) {
    const std::string message = FailureOf(column, ranges);
    EXPECT_THAT(message, HasSubstr("CHECK failed: "));
    EXPECT_THAT(
        message,
        HasSubstr("Something went wrong when reading: " + path_ + " EOF: 1"));
  }

  test::TruncateFile(path_, 8 * 5 + 3);  // a torn last row
  EXPECT_THAT(FailureOf(column, {{4, 6}}), HasSubstr(" EOF: 1"));
  std::vector<int64_t> dst(2);
  EXPECT_THROW(column.ReadRowsInto(Env::Default(), 4, 6,
                                   reinterpret_cast<char*>(dst.data())),
               google::protobuf::FatalException);
  EXPECT_THAT(Values<int64_t>(column.ReadRows(Env::Default(), {{4, 5}})),
              ElementsAre(40));
}

TEST_F(ReadRowsTest, MissingFileFailsToOpenEvenWithoutRows) {
  const std::string missing = dir_.Join("missing.bin");
  const ColumnMeta column = Int64Column(missing);
  for (const Ranges& ranges : {Ranges{}, Ranges{{0, 1}}}) {
    const std::string message = FailureOf(column, ranges);
    EXPECT_THAT(message, HasSubstr("CHECK failed: "));
    EXPECT_THAT(message,
                HasSubstr("Could not open file for read at: " + missing));
  }
}

TEST_F(ReadRowsTest, TagColumnRepeatsItsStrRef) {
  const ColumnMeta column = TagColumn(7);
  const RawColumn read = column.ReadRows(Env::Default(), {{0, 3}});
  EXPECT_EQ(read.size, 12);
  EXPECT_THAT(Values<StrRef>(read), ElementsAre(7u, 7u, 7u));
  EXPECT_THAT(Values<StrRef>(column.ReadRows(Env::Default(), {{5, 6}, {0, 2}})),
              ElementsAre(7u, 7u, 7u));
  EXPECT_EQ(column.ReadRows(Env::Default(), {}).size, 0);

  const ColumnMeta largest = TagColumn(kInvalidStrRef - 1);
  EXPECT_THAT(Values<StrRef>(largest.ReadRows(Env::Default(), {{0, 2}})),
              ElementsAreArray({kInvalidStrRef - 1, kInvalidStrRef - 1}));
}

TEST_F(ReadRowsTest, ColumnWithoutPathMustBeAValidTag) {
  EXPECT_THAT(FailureOf(TagColumn(kInvalidStrRef), {{0, 1}}),
              HasSubstr("Columns without a path must be tag columns with a "
                        "valid str_ref."));
  ColumnMeta wide = TagColumn(3);
  wide.width = 2;
  wide.row_size = 8;
  EXPECT_THAT(FailureOf(wide, {{0, 1}}),
              HasSubstr("tag columns must be of width 1."));
}

TEST_F(ReadRowsTest, WrittenRowsReadBack) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100, 110};
  column.WriteRows(Env::Default(), 10, reinterpret_cast<const char*>(more),
                   sizeof(more));
  EXPECT_EQ(test::FileSize(path_), 12 * 8);
  EXPECT_THAT(Values<int64_t>(column.ReadRows(Env::Default(), {{9, 12}})),
              ElementsAre(90, 100, 110));
}

// Bytes past the committed rows (an unfinished change whose marker did not
// survive) are replaced, never kept in front of the new rows.
TEST_F(ReadRowsTest, RowsAreWrittenAtTheCommittedEnd) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100};
  column.WriteRows(Env::Default(), 8, reinterpret_cast<const char*>(more),
                   sizeof(more));
  EXPECT_EQ(test::FileSize(path_), 9 * 8);
  EXPECT_THAT(Values<int64_t>(column.ReadRows(Env::Default(), {{6, 9}})),
              ElementsAre(60, 70, 100));
}

TEST_F(ReadRowsTest, FileShorterThanTheCommittedRowsIsRefused) {
  const ColumnMeta column = Int64Column(path_);
  const int64_t more[] = {100};
  EXPECT_THROW(
      column.WriteRows(Env::Default(), 11, reinterpret_cast<const char*>(more),
                       sizeof(more)),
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
