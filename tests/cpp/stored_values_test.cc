// String value columns (given as StrRefs or as positions in their strings)
// and boolean columns, through the engine's Table.
#include "src/table/stored_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/table/table.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Tag "host"; values "w" (strings) and "b" (booleans).
proto::Table Meta() {
  // Value columns keep the order they are added in, so "w" is value column 0 and "b" is 1;
  // BooleanColumnsMustBeBytes picks "b" by that index.
  proto::Table meta;
  meta.mutable_schema()->add_tag_column("host");
  proto::ColumnSchema* w = meta.mutable_schema()->add_value_column();
  w->set_name("w");
  w->set_type(proto::ColumnSchema::STRING_REF);
  proto::ColumnSchema* b = meta.mutable_schema()->add_value_column();
  b->set_name("b");
  b->set_type(proto::ColumnSchema::BYTE);
  b->set_boolean(true);
  return meta;
}

// Views the vector's memory without copying it, so the vector must outlive the span and not be
// resized meanwhile. The size is in bytes: four int64_t values give 32.
template <typename T>
ColumnSpan SpanOf(const std::vector<T>& values) {
  return {reinterpret_cast<const char*>(values.data()),
          static_cast<int64_t>(values.size() * sizeof(T))};
}

// One row per index across four parallel vectors, which should have equal lengths. Whether `host`
// and `w` hold StrRefs or positions is not recorded here: it depends on the strings passed to
// AppendData beside the batch.
struct Batch {
  std::vector<int64_t> t;
  std::vector<StrRef> host;
  std::vector<StrRef> w;
  std::vector<uint8_t> b;

  Table::ColumnSpans Spans() const {
    return {{"t", SpanOf(t)},
            {"host", SpanOf(host)},
            {"w", SpanOf(w)},
            {"b", SpanOf(b)}};
  }
};

// The strings of column "w" of every row; "<missing>" where the StrRef
// resolves to none (kMissingString never does).
std::vector<std::string> ReadStrings(Table& table) {
  proto::Selector selector;
  selector.add_column("w");
  std::optional<Table::QueryResult> result = table.Query(selector);
  if (!result.has_value()) return {};
  const RawColumn& column = result->at("w");
  // The column's size is in bytes, so it is divided by the width of a StrRef to get the number of
  // rows.
  std::vector<StrRef> refs(column.size / sizeof(StrRef));
  std::memcpy(refs.data(), column.data.get(), column.size);
  std::vector<std::string> out;
  for (const std::string* s : table.ResolveStrRefs(refs)) {
    out.push_back(s == nullptr ? "<missing>" : *s);
  }
  return out;
}

class StoredValuesTest : public testing::Test {
 protected:
  // Must stay declared before `dir_`, whose initializer calls temp_.path(): members are
  // initialized in declaration order.
  test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

TEST_F(StoredValuesTest, PositionsBecomeStrRefsMintedWithTheTags) {
  Table table(dir_, Meta());
  Table reader(dir_, std::nullopt);  // opened before any string exists
  // "a" is both a tag value and a value string: one number for both.
  const Table::TagStrings strings = {{"host", {"a"}},
                                     {"w", {"sun", "a", "rain"}}};
  // Each host position 0 means "a". The positions in `w` index {"sun", "a", "rain"}: 2 is "rain",
  // kInvalidStrRef stands for no string, 0 is "sun" and 1 is "a".
  const Batch batch{
      {1, 2, 3, 4}, {0, 0, 0, 0}, {2, kInvalidStrRef, 0, 1}, {1, 0, 0, 1}};
  EXPECT_EQ(table.AppendData(batch.Spans(), AppendDataMode::kAppend, &strings),
            4u);
  EXPECT_THAT(ReadStrings(reader),
              ElementsAre("rain", "<missing>", "sun", "a"));
  // Tag strings take their numbers first: "a" is 1, then "sun" 2 and "rain" 3, with the second "a"
  // reusing 1. "new" becomes 4 here, and the next batch depends on that number.
  EXPECT_EQ(table.MintStrRefs({"a", "sun", "rain", "new"}),
            (std::vector<StrRef>{1, 2, 3, 4}));

  // StrRefs as such (no strings for "w"): 0 and the numbers the registry
  // has.
  const Table::TagStrings tags_only = {{"host", {"a"}}};
  // `host` still holds positions, as tags_only has strings for it, while 4 in `w` is now the
  // StrRef just minted for "new".
  const Batch refs{{5, 6}, {0, 0}, {kMissingString, 4}, {0, 0}};
  table.AppendData(refs.Spans(), AppendDataMode::kAppend, &tags_only);
  EXPECT_THAT(ReadStrings(reader),
              ElementsAre("rain", "<missing>", "sun", "a", "<missing>", "new"));
}

TEST_F(StoredValuesTest, BadValuesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Table::TagStrings strings;
    Batch batch;
    const char* message;
  };
  // Each case breaks one rule and keeps the rest of its batch valid, so that the expected message
  // is the one raised. In the boolean case rows 0 and 1 hold 1 and 0, so the message must name row
  // 2.
  const std::vector<Case> cases = {
      {"position past the strings",
       {{"host", {"a"}}, {"w", {"sun"}}},
       {{1, 2}, {0, 0}, {0, 1}, {0, 0}},
       "String value column 'w' refers to string 1 at row 1, but 1 strings"},
      {"StrRef the registry lacks",
       {{"host", {"a"}}},
       {{1}, {0}, {1}, {0}},
       "String value column 'w' holds StrRef 1 at row 0, but the table's "
       "registry numbers 0 strings"},
      {"boolean that is neither 0 nor 1",
       {{"host", {"a"}}, {"w", {"sun"}}},
       {{1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 0, 2}},
       "Boolean column 'b' holds 2 at row 2; a boolean is 0 or 1"},
      {"strings for a boolean column",
       {{"host", {"a"}}, {"b", {"x"}}},
       {{1}, {0}, {kMissingString}, {0}},
       "Strings are given for column 'b', which is neither a tag column nor "
       "a string value column"},
      {"strings for no column",
       {{"host", {"a"}}, {"nope", {"x"}}},
       {{1}, {0}, {kMissingString}, {0}},
       "Strings are given for column 'nope'"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the registry empty at its start. "sun" can then get
    // number 1 below only if the refused call minted nothing, not even the tag "a".
    test::TempDir temp;
    Table table(temp.path(), Meta());
    try {
      table.AppendData(c.batch.Spans(), AppendDataMode::kAppend, &c.strings);
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
    // Nothing minted, no sub-table, no row.
    EXPECT_EQ(table.MintStrRefs({"sun"}), std::vector<StrRef>{1}) << c.name;
    EXPECT_EQ(table.NumSubTables(), 0u) << c.name;
    EXPECT_FALSE(test::Exists(temp.Join("sub,host=a"))) << c.name;
  }
}

TEST_F(StoredValuesTest, BooleanColumnsMustBeBytes) {
  proto::Table meta = Meta();
  // The boolean flag set by Meta() stays on, so only the type conflicts with it.
  meta.mutable_schema()->mutable_value_column(1)->set_type(
      proto::ColumnSchema::INT32);
  try {
    Table table(dir_, meta);
    ADD_FAILURE() << "a boolean INT32 column was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Column 'b' is boolean but of type INT32"));
  }
  // The refusal comes before the schema is stored, so the directory does not become a table.
  EXPECT_FALSE(test::Exists(temp_.Join("META.pb")));
}

}  // namespace
}  // namespace vireo
