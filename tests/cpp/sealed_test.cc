// Sealed blocks: full blocks of rows that a checkpoint stores compressed.
// Every range reads back as written, from the object that sealed them and
// from another; cuts into sealed rows (truncations, updates, deletes) read
// right before and after the checkpoint that seals again; a damaged block
// is reported, never decoded into wrong values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "src/table/block_codec.h"
#include "src/table/io_error.h"
#include "src/table/table.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

constexpr uint64_t kBlockRows = 8;

// A table of one tag column and three value columns of the types whose
// codecs differ: v INT64, f DOUBLE, b BYTE.
proto::Table Meta(uint64_t block_rows) {
  proto::Table meta;
  meta.set_index_density(3);
  meta.mutable_schema()->add_tag_column("host");
  const std::pair<const char*, proto::ColumnSchema::Type> columns[] = {
      {"v", proto::ColumnSchema::INT64},
      {"f", proto::ColumnSchema::DOUBLE},
      {"b", proto::ColumnSchema::BYTE}};
  for (const auto& [name, type] : columns) {
    proto::ColumnSchema* column = meta.mutable_schema()->add_value_column();
    column->set_name(name);
    column->set_type(type);
  }
  if (block_rows > 0) meta.mutable_compression()->set_block_rows(block_rows);
  return meta;
}

// (t, v); f and b are derived from v.
using Rows = std::vector<std::pair<int64_t, int64_t>>;

double FOf(int64_t v) { return static_cast<double>(v) * 0.25; }
int8_t BOf(int64_t v) { return static_cast<int8_t>(v % 7); }

void Append(Table& table, const Rows& rows, AppendDataMode mode) {
  std::vector<int64_t> t, v;
  std::vector<double> f;
  std::vector<int8_t> b;
  for (const auto& [ts, value] : rows) {
    t.push_back(ts);
    v.push_back(value);
    f.push_back(FOf(value));
    b.push_back(BOf(value));
  }
  const std::vector<StrRef> refs =
      table.MintStrRefs(std::vector<std::string>(rows.size(), "a"));
  Table::ColumnSpans spans;
  auto span = [](const auto& values) {
    return ColumnSpan{
        reinterpret_cast<const char*>(values.data()),
        static_cast<int64_t>(values.size() * sizeof(values.front()))};
  };
  spans["t"] = span(t);
  spans["host"] = span(refs);
  spans["v"] = span(v);
  spans["f"] = span(f);
  spans["b"] = span(b);
  table.AppendData(spans, mode);
}

proto::Selector Range(std::optional<int64_t> start, std::optional<int64_t> end,
                      int64_t last_n = 0) {
  proto::Selector selector;
  for (const char* column : {"t", "v", "f", "b"}) selector.add_column(column);
  proto::TimeSelector* time = selector.mutable_time_selector();
  if (start.has_value()) time->set_start(*start);
  if (end.has_value()) time->set_end(*end);
  if (last_n > 0) time->set_last_n(last_n);
  return selector;
}

// The rows `selector` reads, checking that f and b match v.
Rows Read(Table& table, const proto::Selector& selector) {
  Rows rows;
  const std::optional<Table::QueryResult> result = table.Query(selector);
  if (!result.has_value()) return rows;
  const int64_t n = result->at("t").size / 8;
  for (int64_t i = 0; i < n; ++i) {
    int64_t t, v;
    double f;
    int8_t b;
    std::memcpy(&t, result->at("t").data.get() + i * 8, 8);
    std::memcpy(&v, result->at("v").data.get() + i * 8, 8);
    std::memcpy(&f, result->at("f").data.get() + i * 8, 8);
    std::memcpy(&b, result->at("b").data.get() + i, 1);
    EXPECT_EQ(f, FOf(v)) << "row " << i;
    EXPECT_EQ(b, BOf(v)) << "row " << i;
    rows.emplace_back(t, v);
  }
  return rows;
}

// What a selector of Range chooses from `all`.
Rows Expected(const Rows& all, std::optional<int64_t> start,
              std::optional<int64_t> end, int64_t last_n) {
  Rows rows;
  for (const auto& row : all) {
    if ((!start || row.first >= *start) && (!end || row.first < *end)) {
      rows.push_back(row);
    }
  }
  if (last_n > 0 && static_cast<int64_t>(rows.size()) > last_n) {
    rows.erase(rows.begin(), rows.end() - last_n);
  }
  return rows;
}

// Reads every kind of range through `table` and compares with `all`.
void ExpectRows(Table& table, const Rows& all) {
  const int64_t last = all.empty() ? 0 : all.back().first;
  const std::tuple<std::optional<int64_t>, std::optional<int64_t>, int64_t>
      cases[] = {{std::nullopt, std::nullopt, 0},
                 {std::nullopt, std::nullopt, 1},
                 {std::nullopt, std::nullopt, 11},
                 {0, 6, 0},     // inside the first block
                 {14, 18, 0},   // across a block boundary
                 {16, 32, 0},   // exactly the third and fourth blocks
                 {3, last, 0},  // all but the ends
                 {last - 2, std::nullopt, 0},
                 {std::nullopt, std::nullopt, 50}};
  for (const auto& [start, end, last_n] : cases) {
    SCOPED_TRACE(testing::Message()
                 << "start " << start.value_or(-1) << " end "
                 << end.value_or(-1) << " last_n " << last_n);
    EXPECT_EQ(Read(table, Range(start, end, last_n)),
              Expected(all, start, end, last_n));
  }
}

proto::SubTable SubMeta(const std::string& dir) {
  proto::SubTable meta;
  EXPECT_TRUE(
      meta.ParseFromString(test::ReadFileOrDie(dir + "/sub,host=a/META.pb")));
  return meta;
}

// Rows with t = 2 * i and v = 1000 + i * i (values that do not repeat).
Rows Make(int64_t from, int64_t to) {
  Rows rows;
  for (int64_t i = from; i < to; ++i) rows.emplace_back(2 * i, 1000 + i * i);
  return rows;
}

class SealedTest : public testing::Test {
 protected:
  test::TempDir temp_;
  const std::string dir_ = temp_.path() + "/table";
};

TEST_F(SealedTest, SealedRowsReadBackThroughEveryRange) {
  Table table(dir_, Meta(kBlockRows));
  // Runs straight to the column files and runs held in the log.
  table.set_log_limits(64, Table::kCheckpointBytes);
  Rows all;
  for (const auto& [from, to] :
       {std::pair<int64_t, int64_t>{0, 30}, {30, 31}, {31, 33}, {33, 60}}) {
    const Rows rows = Make(from, to);
    Append(table, rows, AppendDataMode::kAppend);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  ExpectRows(table, all);
  // Nothing is sealed before a checkpoint: the table keeps its version.
  EXPECT_EQ(table.GetMeta().format_version(), 2u);
  table.Checkpoint();
  EXPECT_EQ(table.GetMeta().format_version(), 7u);
  const proto::SubTable meta = SubMeta(dir_);
  for (const char* file : {"t.bin", "v.bin", "f.bin", "b.bin"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(meta.sealed().count(file), 1u);
    const proto::SealedColumn& sealed = meta.sealed().at(file);
    EXPECT_EQ(sealed.rows(), 56u);
    EXPECT_EQ(sealed.block_size(), 7);
    const int64_t row_size = file[0] == 'b' ? 1 : 8;
    EXPECT_EQ(test::FileSize(dir_ + "/sub,host=a/" + sealed.raw_file()),
              4 * row_size);
    // The raw file of all rows is gone once the checkpoint is in place.
    EXPECT_FALSE(test::Exists(dir_ + "/sub,host=a/" + file));
  }
  ExpectRows(table, all);
  {
    Table other(dir_, std::nullopt);
    ExpectRows(other, all);
  }
  // More rows, inline, and a second checkpoint: new blocks after the
  // first ones.
  table.set_log_limits(Table::kInlineBytes, Table::kCheckpointBytes);
  const Rows more = Make(60, 75);
  Append(table, more, AppendDataMode::kAppend);
  all.insert(all.end(), more.begin(), more.end());
  ExpectRows(table, all);
  table.Checkpoint();
  EXPECT_EQ(SubMeta(dir_).sealed().at("v.bin").rows(), 72u);
  EXPECT_FALSE(test::Exists(dir_ + "/sub,host=a/" +
                            meta.sealed().at("v.bin").raw_file()));
  ExpectRows(table, all);
  Table other(dir_, std::nullopt);
  ExpectRows(other, all);
}

// A cut into sealed rows: what each edit leaves, read before and after the
// checkpoint that seals again, and by another object.
// A checkpoint chooses the codec of a batch of blocks on its first; a
// dictionary chosen so would not hold a later block of more than 65,536
// distinct values, which then chooses its own.
TEST_F(SealedTest, ABlockADictionaryCannotHoldChoosesItsOwnCodec) {
  constexpr int64_t kRows = 70'000;
  Table table(dir_, Meta(kRows));
  // Three values in no order, then values that do not repeat.
  std::mt19937_64 random(5);
  Rows all;
  for (int64_t i = 0; i < 2 * kRows; ++i) {
    all.emplace_back(
        2 * i, i < kRows ? static_cast<int64_t>(random() % 3) * 1'000'000'007
                         : 1000 + i * i);
  }
  Append(table, all, AppendDataMode::kAppend);
  table.Checkpoint();
  const proto::SubTable meta = SubMeta(dir_);
  const proto::SealedColumn& sealed = meta.sealed().at("v.bin");
  ASSERT_EQ(sealed.block_size(), 2);
  EXPECT_EQ(sealed.block(0).codec(), 5u);
  EXPECT_NE(sealed.block(1).codec(), 5u);
  EXPECT_EQ(Read(table, Range(std::nullopt, std::nullopt)), all);
  Table other(dir_, std::nullopt);
  EXPECT_EQ(Read(other, Range(std::nullopt, std::nullopt)), all);
}

// Regular times pack to no bits a row; a later block of the batch with a
// gap in its times would take the gap's width in every row, and chooses
// its own codec.
TEST_F(SealedTest, ABlockWiderThanThePackedFirstChoosesItsOwnCodec) {
  constexpr int64_t kRows = 5000;
  Table table(dir_, Meta(kRows));
  Rows all;
  for (int64_t i = 0; i < 3 * kRows; ++i) {
    all.emplace_back(60 * i + (i >= 2 * kRows + 100 ? 1'000'000'000'000 : 0),
                     i);
  }
  Append(table, all, AppendDataMode::kAppend);
  table.Checkpoint();
  const proto::SubTable meta = SubMeta(dir_);
  const proto::SealedColumn& sealed = meta.sealed().at("t.bin");
  ASSERT_EQ(sealed.block_size(), 3);
  const auto packed = static_cast<uint32_t>(BlockCodec::kDeltaPacked);
  EXPECT_EQ(sealed.block(0).codec(), packed);
  EXPECT_EQ(sealed.block(1).codec(), packed);
  EXPECT_NE(sealed.block(2).codec(), packed);
  EXPECT_LT(sealed.block(2).size(), 1000u);
  EXPECT_EQ(Read(table, Range(std::nullopt, std::nullopt)), all);
  Table other(dir_, std::nullopt);
  EXPECT_EQ(Read(other, Range(std::nullopt, std::nullopt)), all);
}

// Says whether a byte is in the page cache as told, and counts the
// read-ahead asked for.
class CacheEnv : public Env {
 public:
  bool Cached(int /*fd*/, off_t /*offset*/) override {
    ++probes;
    return cached;
  }
  int WillNeed(int fd, off_t offset, off_t size) override {
    ++advice;
    return Env::WillNeed(fd, offset, size);
  }
  int NoReadAhead(int fd) override {
    ++stopped;
    return Env::NoReadAhead(fd);
  }
  bool cached = false;
  int probes = 0;
  int advice = 0;
  int stopped = 0;
};

// A query of a few sealed blocks asks the kernel to read them ahead, each
// column's, unless the first of them is in the page cache already; a large
// one asks for the last of its blocks.
TEST_F(SealedTest, QueriesAskForTheBlocksTheyNeed) {
  constexpr int64_t kRows = 1000;
  Rows all;
  {
    Table table(dir_, Meta(kRows));
    for (int64_t i = 0; i < 10 * kRows; ++i) all.emplace_back(10 * i, i % 37);
    Append(table, all, AppendDataMode::kAppend);
    table.Checkpoint();
  }
  const Rows some(all.begin() + 4500, all.begin() + 6000);
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    CacheEnv env;
    env.cached = cached;
    Table table(dir_, std::nullopt, &env);
    const Rows got = Read(table, Range(45'000, 60'000));
    EXPECT_EQ(got, some);
    EXPECT_EQ(env.probes, 1);
    // The time column, then v, f and b.
    EXPECT_EQ(env.advice, cached ? 0 : 4);
    EXPECT_EQ(env.stopped, 0);
  }
  // A large read leaves its blocks to the kernel's read-ahead but for its
  // last megabytes (here all of them): it asks for those itself, once a
  // column, and stops the read-ahead.
  CacheEnv env;
  Table table(dir_, std::nullopt, &env);
  EXPECT_EQ(Read(table, Range(std::nullopt, std::nullopt)), all);
  EXPECT_EQ(env.stopped, 4);
  EXPECT_EQ(env.advice, 4);
}

TEST_F(SealedTest, CutsIntoSealedRowsReadRight) {
  struct Edit {
    const char* name;
    std::function<void(Table&, Rows*)> run;
  };
  const Edit edits[] = {
      {"truncate into the second block",
       [](Table& table, Rows* all) {
         const Rows rows = {{20, 7}, {21, 8}};
         Append(table, rows, AppendDataMode::kTruncateExistingOverlap);
         all->resize(10);
         all->insert(all->end(), rows.begin(), rows.end());
       }},
      {"update inside the third block",
       [](Table& table, Rows* all) {
         const Rows rows = {{36, 1}, {37, 2}, {40, 3}};
         Append(table, rows, AppendDataMode::kUpdate);
         Rows kept;
         for (const auto& row : *all) {
           if (row.first < 36 || row.first > 40) kept.push_back(row);
         }
         kept.insert(kept.begin() + 18, rows.begin(), rows.end());
         *all = kept;
       }},
      {"delete of the first two blocks",
       [](Table& table, Rows* all) {
         proto::Selector selector = Range(0, 32);
         selector.clear_column();
         table.DeleteRows(selector);
         all->erase(all->begin(), all->begin() + 16);
       }},
      {"delete of everything",
       [](Table& table, Rows* all) {
         table.DeleteRows(proto::Selector());
         all->clear();
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    test::TempDir temp;
    const std::string dir = temp.path() + "/table";
    Table table(dir, Meta(kBlockRows));
    Rows all = Make(0, 45);
    Append(table, all, AppendDataMode::kAppend);
    table.Checkpoint();
    ASSERT_EQ(SubMeta(dir).sealed().at("t.bin").rows(), 40u);
    edit.run(table, &all);
    ExpectRows(table, all);
    {
      Table other(dir, std::nullopt);
      ExpectRows(other, all);
      // Appends after the cut, by the other object.
      const int64_t next = all.empty() ? 0 : all.back().first + 1;
      Rows tail;
      for (int64_t i = 0; i < 12; ++i) tail.emplace_back(next + i, -i);
      Append(other, tail, AppendDataMode::kAppend);
      all.insert(all.end(), tail.begin(), tail.end());
      ExpectRows(other, all);
    }
    ExpectRows(table, all);
    table.Checkpoint();
    const proto::SubTable meta = SubMeta(dir);
    EXPECT_EQ(meta.sealed().at("v.bin").rows(),
              all.size() / kBlockRows * kBlockRows);
    ExpectRows(table, all);
    Table reopened(dir, std::nullopt);
    ExpectRows(reopened, all);
  }
}

TEST_F(SealedTest, ADamagedBlockIsReportedNamingFileAndBlock) {
  Table table(dir_, Meta(kBlockRows));
  const Rows all = Make(0, 40);
  Append(table, all, AppendDataMode::kAppend);
  table.Checkpoint();
  const proto::SealedColumn sealed = SubMeta(dir_).sealed().at("f.bin");
  const std::string block_file = dir_ + "/sub,host=a/f.bin.blk";
  // A byte in the middle of block 2 (rows [16, 24)).
  test::BumpByte(block_file, static_cast<int64_t>(sealed.block(2).offset() +
                                                  sealed.block(2).size() / 2));
  Table other(dir_, std::nullopt);
  for (Table* reader : {&table, &other}) {
    try {
      Read(*reader, Range(10, 40));
      ADD_FAILURE() << "a damaged block was read";
    } catch (const CorruptionError& e) {
      EXPECT_EQ(e.path(), block_file);
      EXPECT_NE(std::string(e.what()).find("Block 2 of " + block_file),
                std::string::npos)
          << e.what();
    }
    // Rows of the other blocks still read.
    EXPECT_EQ(Read(*reader, Range(0, 30)), Expected(all, 0, 30, 0));
    EXPECT_EQ(Read(*reader, Range(50, 80)), Expected(all, 50, 80, 0));
  }
}

TEST_F(SealedTest, RegularRowsTakeFarLessThanRaw) {
  Table table(dir_, Meta(4096));
  const Rows all = Make(0, 3 * 4096 + 5);
  Append(table, all, AppendDataMode::kAppend);
  table.Checkpoint();
  const proto::SubTable meta = SubMeta(dir_);
  for (const char* file : {"t.bin", "v.bin", "f.bin", "b.bin"}) {
    const int64_t row_size = file[0] == 'b' ? 1 : 8;
    EXPECT_LT(meta.sealed().at(file).block_file_end(), 3 * 4096 * row_size / 2)
        << file;
    EXPECT_LE(test::FileSize(dir_ + "/sub,host=a/" + file + ".blk"),
              static_cast<int64_t>(meta.sealed().at(file).block_file_end()));
  }
  ExpectRows(table, all);
}

TEST_F(SealedTest, CompactSealsATableThatDidNot) {
  Table table(dir_, Meta(0));
  Table other(dir_, std::nullopt);
  const Rows all = Make(0, 50);
  Append(table, all, AppendDataMode::kAppend);
  table.Checkpoint();
  EXPECT_EQ(table.GetMeta().format_version(), 2u);
  EXPECT_EQ(SubMeta(dir_).sealed_size(), 0);
  EXPECT_EQ(test::FileSize(dir_ + "/sub,host=a/v.bin"), 50 * 8);
  other.Compact(kBlockRows);
  EXPECT_EQ(table.GetMeta().format_version(), 7u);
  EXPECT_EQ(table.GetMeta().compression().block_rows(), kBlockRows);
  // Every row: six full blocks and one of two rows.
  EXPECT_EQ(SubMeta(dir_).sealed().at("v.bin").rows(), 50u);
  EXPECT_EQ(SubMeta(dir_).sealed().at("v.bin").block_size(), 7);
  EXPECT_EQ(test::FileSize(dir_ + "/sub,host=a/" +
                           SubMeta(dir_).sealed().at("v.bin").raw_file()),
            0);
  ExpectRows(table, all);
  ExpectRows(other, all);
  // A checkpoint keeps the short block while nothing fills or cuts it.
  const Rows few = Make(50, 53);
  Append(table, few, AppendDataMode::kAppend);
  table.Checkpoint();
  EXPECT_EQ(SubMeta(dir_).sealed().at("v.bin").rows(), 50u);
  Rows both = all;
  both.insert(both.end(), few.begin(), few.end());
  ExpectRows(other, both);
  // From then on every checkpoint seals, by the table's block size.
  const Rows more = Make(53, 70);
  Append(table, more, AppendDataMode::kAppend);
  table.Checkpoint();
  EXPECT_EQ(SubMeta(dir_).sealed().at("v.bin").rows(), 64u);
  both.insert(both.end(), more.begin(), more.end());
  ExpectRows(other, both);
}

}  // namespace
}  // namespace vireo
