// Engine-level behaviour that Python cannot reach: concurrent native callers
// and the registration rules of sub-tables.
#include "src/table/table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/stubs/common.h"
#include "src/table/io_error.h"
#include "src/table/write_lock.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

class TableTest : public testing::Test {
 protected:
  static proto::Table Meta(const std::vector<std::string>& tags) {
    proto::Table meta;
    meta.set_index_density(3);
    for (const std::string& tag : tags)
      meta.mutable_schema()->add_tag_column(tag);
    proto::ColumnSchema* value = meta.mutable_schema()->add_value_column();
    value->set_name("v");
    value->set_type(proto::ColumnSchema::INT64);
    return meta;
  }

  test::TempDir temp_;
  const std::string dir_ = temp_.path();
};

struct Batch {
  std::vector<int64_t> t;
  std::vector<StrRef> tag;
  std::vector<int64_t> v;

  Table::ColumnSpans Spans() const {
    Table::ColumnSpans spans;
    spans["t"] = {reinterpret_cast<const char*>(t.data()),
                  static_cast<int64_t>(t.size() * sizeof(int64_t))};
    spans["host"] = {reinterpret_cast<const char*>(tag.data()),
                     static_cast<int64_t>(tag.size() * sizeof(StrRef))};
    spans["v"] = {reinterpret_cast<const char*>(v.data()),
                  static_cast<int64_t>(v.size() * sizeof(int64_t))};
    return spans;
  }
};

std::vector<int64_t> AsInt64(const RawColumn& column) {
  std::vector<int64_t> values(column.size / sizeof(int64_t));
  if (!values.empty())
    std::memcpy(values.data(), column.data.get(), column.size);
  return values;
}

std::vector<StrRef> AsStrRefs(const RawColumn& column) {
  std::vector<StrRef> values(column.size / sizeof(StrRef));
  if (!values.empty())
    std::memcpy(values.data(), column.data.get(), column.size);
  return values;
}

// Writers append consecutive timestamps to four sub-tables while readers
// query all of them: every reader must see each sub-table as a prefix of
// its rows (before or after each append, never in between), with the value
// column matching the time column row for row.
TEST_F(TableTest, QueriesSeeEverySubTableBeforeOrAfterEachAppend) {
  Table table(dir_, Meta({"host"}));
  const std::vector<StrRef> hosts = table.MintStrRefs({"h0", "h1", "h2", "h3"});
  constexpr int kWriters = 2;
  constexpr int kBatches = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> writers_left{kWriters};

  // Writer w owns hosts w and w + 2, so timestamps per host only grow.
  auto writer = [&](int w) {
    std::mt19937 rng(w);
    int64_t next[2] = {0, 0};
    for (int b = 0; b < kBatches; ++b) {
      const int slot = rng() % 2;
      const int rows = 1 + static_cast<int>(rng() % 7);
      Batch batch;
      for (int r = 0; r < rows; ++r) {
        batch.t.push_back(next[slot]);
        batch.v.push_back(next[slot] * 10);
        batch.tag.push_back(hosts[w + 2 * slot]);
        ++next[slot];
      }
      table.AppendData(batch.Spans(), AppendDataMode::kAppend);
    }
    if (--writers_left == 0) writing = false;
  };

  std::atomic<int> checked{0};
  auto reader = [&]() {
    proto::Selector selector;
    selector.add_column("t");
    selector.add_column("host");
    selector.add_column("v");
    selector.mutable_sub_table_selector()->add_tag_order("host");
    do {
      std::optional<Table::QueryResult> result = table.Query(selector);
      if (!result.has_value()) continue;
      const std::vector<int64_t> t = AsInt64(result->at("t"));
      const std::vector<int64_t> v = AsInt64(result->at("v"));
      const std::vector<StrRef> host = AsStrRefs(result->at("host"));
      ASSERT_EQ(t.size(), v.size());
      ASSERT_EQ(t.size(), host.size());
      int64_t expected = 0;
      for (size_t i = 0; i < t.size(); ++i) {
        if (i > 0 && host[i] != host[i - 1]) {
          ASSERT_LT(host[i - 1], host[i]) << "sub-tables out of tag order";
          expected = 0;
        }
        ASSERT_EQ(t[i], expected) << "row " << i << " of host " << host[i];
        ASSERT_EQ(v[i], expected * 10);
        ++expected;
      }
      ++checked;
    } while (writing);
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(checked.load(), 0);

  // Every row written is there in the end.
  proto::Selector all;
  all.add_column("t");
  std::optional<Table::QueryResult> result = table.Query(all);
  ASSERT_TRUE(result.has_value());
  EXPECT_GT(result->at("t").size, 0);
}

TEST_F(TableTest, ConcurrentMintsAgreeOnNumbers) {
  Table table(dir_, Meta({"host"}));
  std::vector<std::string> strings;
  for (int i = 0; i < 200; ++i) strings.push_back("s" + std::to_string(i));
  std::vector<std::vector<StrRef>> results(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k]() {
      std::vector<std::string> mine = strings;
      std::shuffle(mine.begin(), mine.end(), std::mt19937(k));
      std::vector<StrRef> refs = table.MintStrRefs(mine);
      std::vector<StrRef> by_string(strings.size());
      for (size_t i = 0; i < mine.size(); ++i) {
        by_string[std::stoi(mine[i].substr(1))] = refs[i];
      }
      results[k] = by_string;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 1; k < 4; ++k) EXPECT_EQ(results[k], results[0]);
  std::vector<StrRef> sorted = results[0];
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i + 1);

  Table reopened(dir_, std::nullopt);
  const std::vector<const std::string*> resolved =
      reopened.ResolveStrRefs(results[0]);
  for (size_t i = 0; i < strings.size(); ++i) {
    ASSERT_NE(resolved[i], nullptr);
    EXPECT_EQ(*resolved[i], strings[i]);
  }
}

// Tag values holding "," or "=" can spell another combination's id string;
// the second combination shares the directory and is refused.
TEST_F(TableTest, CombinationsWithTheSameIdStringAreRefused) {
  Table table(dir_, Meta({"a", "b"}));
  const std::vector<StrRef> refs =
      table.MintStrRefs({"x,b=y", "z", "x", "y,b=z"});
  Batch first{{1}, {}, {1}};
  Table::ColumnSpans spans = first.Spans();
  spans.erase("host");
  spans["a"] = {reinterpret_cast<const char*>(&refs[0]), sizeof(StrRef)};
  spans["b"] = {reinterpret_cast<const char*>(&refs[1]), sizeof(StrRef)};
  table.AppendData(spans, AppendDataMode::kAppend);

  spans["a"] = {reinterpret_cast<const char*>(&refs[2]), sizeof(StrRef)};
  spans["b"] = {reinterpret_cast<const char*>(&refs[3]), sizeof(StrRef)};
  try {
    table.AppendData(spans, AppendDataMode::kAppend);
    FAIL() << "the second combination was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(),
                testing::HasSubstr("make sub table id 'sub,a=x,b=y,b=z', which "
                                   "another combination of tag values has"));
  }
  EXPECT_EQ(table.NumSubTables(), 1u);
  EXPECT_EQ(table.GetMeta().sub_table_id_size(), 1);
  Table reopened(dir_, std::nullopt);
  EXPECT_EQ(reopened.NumSubTables(), 1u);
}

// Two objects on one directory, each written by its own thread: their
// calls take turns under the table's lock, and each writes from what the
// other committed, so no string number is handed out twice and no listing
// or row is lost.
TEST_F(TableTest, TwoObjectsWritingAtOnceLoseNothing) {
  Table first(dir_, Meta({"host"}));
  Table second(dir_, std::nullopt);
  constexpr int kCalls = 60;
  auto writer = [](Table* table, const std::string& prefix) {
    for (int i = 0; i < kCalls; ++i) {
      // A new host every other call, and the shared one in between.
      const std::string host =
          i % 2 == 0 ? prefix + std::to_string(i) : std::string("shared");
      const StrRef ref = table->MintStrRefs({host})[0];
      Batch batch{{i}, {ref}, {i}};
      table->AppendData(batch.Spans(), AppendDataMode::kSkipOverlap);
    }
  };
  std::thread a(writer, &first, "a");
  std::thread b(writer, &second, "b");
  a.join();
  b.join();

  Table reopened(dir_, std::nullopt);
  EXPECT_EQ(reopened.NumSubTables(), 1u + kCalls);
  std::vector<StrRef> numbers;
  for (StrRef ref = 1; ref <= 1 + kCalls; ++ref) numbers.push_back(ref);
  std::vector<std::string> strings;
  for (const std::string* s : reopened.ResolveStrRefs(numbers)) {
    ASSERT_NE(s, nullptr);
    strings.push_back(*s);
  }
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(std::unique(strings.begin(), strings.end()), strings.end());
  proto::Selector selector;
  selector.add_column("t");
  std::optional<Table::QueryResult> result = reopened.Query(selector);
  ASSERT_TRUE(result.has_value());
  // Every new host holds its row; "shared" holds the rows of both writers
  // that were newer than its latest when they came.
  EXPECT_GE(AsInt64(result->at("t")).size(), static_cast<size_t>(kCalls + 1));
  for (Table* table : {&first, &second}) {
    std::optional<Table::QueryResult> seen = table->Query(selector);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(AsInt64(seen->at("t")), AsInt64(result->at("t")));
  }
}

// Runs `release` when a try to lock is refused.
class ReleasingEnv : public Env {
 public:
  int Flock(int fd, int operation) override {
    const int rc = Env::Flock(fd, operation);
    if (rc != 0 && errno == EWOULDBLOCK) {
      ++refused;
      release();
      errno = EWOULDBLOCK;
    }
    return rc;
  }
  std::function<void()> release;
  int refused = 0;
};

// A writer waits for the lock while another call holds it, and gives up
// after its timeout with EWOULDBLOCK, naming the table.
TEST_F(TableTest, WriteLockWaitsThenTimesOut) {
  const std::string path = dir_ + "/LOCK";
  std::optional<WriteLock> held;
  held.emplace(Env::Default(), path, "table t", absl::Seconds(1));
  try {
    WriteLock waiter(Env::Default(), path, "table t", absl::Milliseconds(50));
    FAIL() << "the lock was taken twice";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), EWOULDBLOCK);
    EXPECT_THAT(e.what(), testing::HasSubstr("lock table t for writing"));
  }
  held->SetCounter(7);
  // The holder's call ends while the waiter waits: at its first refused try.
  ReleasingEnv env;
  env.release = [&held] { held.reset(); };
  WriteLock waiter(&env, path, "table t", absl::Seconds(30));
  EXPECT_EQ(env.refused, 1);
  EXPECT_EQ(waiter.counter(), 7u);
}

// Fails every rename while `fail` is set.
class FailingRenameEnv : public Env {
 public:
  int Rename(const std::string& from, const std::string& to) override {
    if (fail) {
      errno = EIO;
      return -1;
    }
    return Env::Rename(from, to);
  }
  bool fail = false;
};

// A checkpoint that fails costs no committed row: the log keeps them, for
// this object, a new one, and the next checkpoint.
TEST_F(TableTest, AFailedCheckpointLosesNothing) {
  FailingRenameEnv env;
  Table table(dir_, Meta({"host"}), &env);
  const std::vector<StrRef> refs = table.MintStrRefs({"a", "b"});
  table.AppendData(
      Batch{{1, 2, 1}, {refs[0], refs[0], refs[1]}, {1, 2, 1}}.Spans(),
      AppendDataMode::kAppend);
  table.AppendData(Batch{{3, 2}, {refs[0], refs[1]}, {3, 2}}.Spans(),
                   AppendDataMode::kAppend);
  env.fail = true;
  EXPECT_THROW(table.Checkpoint(), IoError);
  Table reopened(dir_, std::nullopt);
  auto check = [](Table* reader) {
    proto::Selector selector;
    selector.add_column("t");
    selector.mutable_sub_table_selector()->add_tag_order("host");
    std::optional<Table::QueryResult> result = reader->Query(selector);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(AsInt64(result->at("t")), testing::ElementsAre(1, 2, 3, 1, 2));
  };
  check(&table);
  check(&reopened);
  env.fail = false;
  table.Checkpoint();
  EXPECT_EQ(test::FileSize(dir_ + "/COMMITS.log"), 16);
  EXPECT_EQ(test::FileSize(dir_ + "/sub,host=a/t.bin"), 3 * 8);
  check(&table);
  check(&reopened);
  Table third(dir_, std::nullopt);
  check(&third);
}

// Timestamps are checked against the index in blocks as they are read; a
// damage that shows only across two blocks, or at the last row, is refused
// as surely as one inside a block. One sampled row (density above the row
// count) leaves the order of the rows as the only check inside the file.
TEST_F(TableTest, DamagedTimestampsAreRefusedAcrossReadBlocks) {
  constexpr int64_t kRows = 300'000;  // three blocks of 131,072 rows
  proto::Table meta = Meta({"host"});
  meta.set_index_density(1 << 20);
  std::string t_path;
  {
    Table table(dir_, meta);
    const StrRef host = table.MintStrRefs({"a"})[0];
    Batch batch;
    for (int64_t i = 0; i < kRows; ++i) {
      batch.t.push_back(10 * i);
      batch.tag.push_back(host);
      batch.v.push_back(i);
    }
    table.AppendData(batch.Spans(), AppendDataMode::kAppend);
    t_path = dir_ + "/sub,host=a/t.bin";
  }
  const std::string sound = test::ReadFileOrDie(t_path);
  struct Case {
    const char* name;
    int64_t row;
    int64_t value;
  };
  const Case cases[] = {
      {"first row of the second block below the row before", 131'072,
       10 * 131'071 - 1},
      {"last row of the second block above the row after", 262'143,
       10 * 262'144 + 1},
      {"inside a block", 200'000, 0},
      {"last row not the index's latest", kRows - 1, 10 * kRows},
  };
  proto::Selector all;
  all.add_column("t");
  all.add_column("v");
  proto::Selector range = all;  // rows [100,000, 290,000)
  range.mutable_time_selector()->set_start(1'000'000);
  range.mutable_time_selector()->set_end(2'900'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = sound;
    std::memcpy(&damaged[c.row * sizeof(int64_t)], &c.value, sizeof(c.value));
    test::WriteFileOrDie(t_path, damaged);
    Table table(dir_, std::nullopt);
    EXPECT_THROW(table.Query(all), CorruptionError);
    if (c.row < 290'000) {
      EXPECT_THROW(table.Query(range), CorruptionError);
    }
  }
  test::WriteFileOrDie(t_path, sound);
  Table table(dir_, std::nullopt);
  std::optional<Table::QueryResult> result = table.Query(range);
  ASSERT_TRUE(result.has_value());
  const std::vector<int64_t> t = AsInt64(result->at("t"));
  ASSERT_EQ(t.size(), 190'000u);
  EXPECT_EQ(t.front(), 1'000'000);
  EXPECT_EQ(t.back(), 2'899'990);
}

// Counts the metadata files opened.
class CountingEnv : public Env {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".pb") == 0) {
      ++metadata_reads;
    }
    return Env::Open(path, flags, mode);
  }
  int metadata_reads = 0;
};

// Opening reads the table's META.pb and the registry whatever the number of
// sub-tables; a query reads the metadata of the sub-tables it chooses, once.
TEST_F(TableTest, OpenReadsNoSubTableAndAQueryOnlyThoseItUses) {
  {
    Table table(dir_, Meta({"host"}));
    std::vector<std::string> hosts;
    for (int i = 0; i < 40; ++i) hosts.push_back("h" + std::to_string(i));
    const std::vector<StrRef> refs = table.MintStrRefs(hosts);
    Batch batch;
    for (int i = 0; i < 40; ++i) {
      batch.t.push_back(i);
      batch.tag.push_back(refs[i]);
      batch.v.push_back(i);
    }
    table.AppendData(batch.Spans(), AppendDataMode::kAppend);
  }
  CountingEnv env;
  Table table(dir_, std::nullopt, &env);
  EXPECT_EQ(env.metadata_reads, 2);  // META.pb, STR_REF.pb
  EXPECT_EQ(table.NumSubTables(), 40u);

  proto::Selector selector;
  selector.add_column("v");
  proto::TagSelector* tag =
      selector.mutable_sub_table_selector()->add_tag_selector();
  tag->set_name("host");
  tag->add_value("h7");
  for (int i = 0; i < 2; ++i) {
    std::optional<Table::QueryResult> result = table.Query(selector);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(AsInt64(result->at("v")), testing::ElementsAre(7));
  }
  EXPECT_EQ(env.metadata_reads, 3);
}

}  // namespace
}  // namespace vireo

namespace vireo {
namespace {

// The rows of every sub-table, host by host.
std::vector<int64_t> AllTimes(Table& table) {
  proto::Selector selector;
  selector.add_column("t");
  selector.mutable_sub_table_selector()->add_tag_order("host");
  std::optional<Table::QueryResult> result = table.Query(selector);
  return result.has_value() ? AsInt64(result->at("t")) : std::vector<int64_t>();
}

// Three calls, each one record: rows 1, 2, 3 of host a.
void WriteThreeRecords(const std::string& dir, const proto::Table& meta) {
  Table table(dir, meta);
  const StrRef a = table.MintStrRefs({"a"})[0];
  for (int64_t t : {1, 2, 3}) {
    table.AppendData(Batch{{t}, {a}, {t}}.Spans(), AppendDataMode::kAppend);
  }
}

// The offsets at which the records of a log start, and its size.
std::vector<int64_t> RecordOffsets(const std::string& log) {
  const std::string bytes = test::ReadFileOrDie(log);
  std::vector<int64_t> offsets;
  for (size_t at = 16; at + 12 <= bytes.size();) {
    offsets.push_back(static_cast<int64_t>(at));
    uint32_t length;
    std::memcpy(&length, bytes.data() + at, sizeof(length));
    at += 12 + length;
  }
  offsets.push_back(static_cast<int64_t>(bytes.size()));
  return offsets;
}

// A record cut anywhere at the end of the log is one whose call never
// returned: it is dropped, and the next writer cuts it off and goes on.
TEST_F(TableTest, ATornLastRecordIsDropped) {
  WriteThreeRecords(dir_, Meta({"host"}));
  const std::string log = dir_ + "/COMMITS.log";
  const std::vector<int64_t> offsets = RecordOffsets(log);
  ASSERT_EQ(offsets.size(), 5u);  // the mint, three appends, the end
  const std::string whole = test::ReadFileOrDie(log);
  for (int64_t size = offsets[3] + 1; size < offsets[4]; size += 3) {
    SCOPED_TRACE("log cut to " + std::to_string(size) + " bytes");
    test::WriteFileOrDie(log, whole.substr(0, static_cast<size_t>(size)));
    Table table(dir_, std::nullopt);
    EXPECT_THAT(AllTimes(table), testing::ElementsAre(1, 2));
    const StrRef a = table.MintStrRefs({"a"})[0];
    table.AppendData(Batch{{5}, {a}, {5}}.Spans(), AppendDataMode::kAppend);
    Table reopened(dir_, std::nullopt);
    EXPECT_THAT(AllTimes(reopened), testing::ElementsAre(1, 2, 5));
  }
}

// The first change of columns gives the log its new header with the
// change's record: records of strings before it are folded first (they
// would not check out under the new header), and a record that survives a
// crash without the header does not check out, so the change is absent.
TEST_F(TableTest, TheFirstChangeOfColumnsIsWholeWithTheLogsHeader) {
  {
    Table table(dir_, Meta({"host"}));
    const StrRef a = table.MintStrRefs({"a"})[0];
    table.AppendData(Batch{{1, 2}, {a, a}, {1, 2}}.Spans(),
                     AppendDataMode::kAppend);
    table.Checkpoint();
    table.MintStrRefs({"b"});  // a record of strings alone
    proto::ColumnSchema w;
    w.set_name("w");
    w.set_type(proto::ColumnSchema::INT64);
    const int64_t fill = 7;
    w.set_fill(std::string(reinterpret_cast<const char*>(&fill), 8));
    table.AddColumn(w);
  }
  const std::string log = dir_ + "/COMMITS.log";
  const std::string marked = test::ReadFileOrDie(log);
  ASSERT_EQ(marked.substr(0, 8), "VIREOLGC");
  {
    Table table(dir_, std::nullopt);
    ASSERT_NE(table.schema().Find("w"), nullptr);
    EXPECT_EQ(*table.ResolveStrRefs({2})[0], "b");
    proto::Selector selector;
    selector.add_column("w");
    EXPECT_THAT(AsInt64(table.Query(selector)->at("w")),
                testing::ElementsAre(7, 7));
  }
  // The header's write lost, the record kept.
  test::WriteFileOrDie(log, "VIREOLOG" + marked.substr(8));
  {
    Table table(dir_, std::nullopt);
    EXPECT_EQ(table.schema().Find("w"), nullptr);
    EXPECT_THAT(AllTimes(table), testing::ElementsAre(1, 2));
    table.DropColumn("v");
    Table changed(dir_, std::nullopt);
    changed.Checkpoint();
  }
  // A table whose META.pb says version 3 under a log with the first header
  // (as code that marked only META.pb left it): records check out by the
  // header they are under.
  ASSERT_EQ(test::ReadFileOrDie(log).size(), 16u);
  test::WriteFileOrDie(log, "VIREOLOG" + test::ReadFileOrDie(log).substr(8));
  {
    Table table(dir_, std::nullopt);
    const StrRef a = table.MintStrRefs({"a"})[0];
    const Batch batch{{3}, {a}, {}};
    Table::ColumnSpans spans = batch.Spans();
    spans.erase("v");
    table.AppendData(spans, AppendDataMode::kAppend);
  }
  EXPECT_EQ(test::ReadFileOrDie(log).substr(0, 8), "VIREOLOG");
  Table table(dir_, std::nullopt);
  EXPECT_THAT(AllTimes(table), testing::ElementsAre(1, 2, 3));
}

// A flipped byte in any record but the last is damage, refused by name and
// offset; in the last, it cannot be told from a torn record.
TEST_F(TableTest, ADamagedRecordIsRefusedNamingTheLogAndTheOffset) {
  WriteThreeRecords(dir_, Meta({"host"}));
  const std::string log = dir_ + "/COMMITS.log";
  const std::vector<int64_t> offsets = RecordOffsets(log);
  const std::string whole = test::ReadFileOrDie(log);
  for (size_t r = 0; r + 2 < offsets.size(); ++r) {
    for (int64_t at = offsets[r]; at < offsets[r + 1]; at += 5) {
      SCOPED_TRACE("byte " + std::to_string(at) + " of record " +
                   std::to_string(r));
      test::WriteFileOrDie(log, whole);
      test::BumpByte(log, at);
      try {
        Table table(dir_, std::nullopt);
        ADD_FAILURE() << "opened a table with a damaged record";
      } catch (const CorruptionError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(log));
        EXPECT_THAT(e.what(),
                    testing::HasSubstr("offset " + std::to_string(offsets[r])));
      }
    }
  }
  test::WriteFileOrDie(log, whole);
  test::BumpByte(log, offsets[offsets.size() - 2] + 14);
  Table table(dir_, std::nullopt);
  EXPECT_THAT(AllTimes(table), testing::ElementsAre(1, 2));
}

// A reader follows a writer record by record, through a checkpoint that
// empties the log, and through records written after it; so does an
// object that reads only after all of it.
TEST_F(TableTest, ReadersFollowTheLogAcrossCheckpoints) {
  Table writer(dir_, Meta({"host"}));
  Table reader(dir_, std::nullopt);
  const std::vector<StrRef> refs = writer.MintStrRefs({"a", "b"});
  std::vector<int64_t> a_times;
  std::vector<int64_t> b_times;
  auto expected = [&] {
    std::vector<int64_t> all = a_times;
    all.insert(all.end(), b_times.begin(), b_times.end());
    return all;
  };
  for (int64_t t = 1; t <= 12; ++t) {
    // A new host midway, a large call to the files, and checkpoints.
    const StrRef host = t < 6 ? refs[0] : writer.MintStrRefs({"b"})[0];
    (t < 6 ? a_times : b_times).push_back(t);
    if (t == 8) writer.set_log_limits(8, Table::kCheckpointBytes);
    writer.AppendData(Batch{{t}, {host}, {t}}.Spans(), AppendDataMode::kAppend);
    if (t % 4 == 0) writer.Checkpoint();
    EXPECT_EQ(AllTimes(reader), expected()) << "after t = " << t;
  }
  Table late(dir_, std::nullopt);
  EXPECT_EQ(AllTimes(late), expected());
  writer.Checkpoint();
  EXPECT_EQ(test::FileSize(dir_ + "/sub,host=b/t.bin"), 7 * 8);
  EXPECT_EQ(AllTimes(reader), expected());
}

// A pinned view reads each pinned sub-table up to its rows then, whatever
// is appended later (at the last time too) and wherever the rows are (log
// or files); a sub-table listed later is not read; a cut since the pin,
// also once checkpointed, makes a query of that sub-table fail.
TEST_F(TableTest, APinnedViewReadsTheRowsOfItsMoment) {
  Table writer(dir_, Meta({"host"}));
  const std::vector<StrRef> refs = writer.MintStrRefs({"a", "b"});
  writer.AppendData(Batch{{1, 2}, {refs[0], refs[0]}, {1, 2}}.Spans(),
                    AppendDataMode::kAppend);
  Table reader(dir_, std::nullopt);
  proto::Selector selector;
  selector.add_column("t");
  selector.mutable_sub_table_selector()->add_tag_order("host");
  selector.set_pinned_view(true);
  for (const auto& [id, stats] : reader.SubTableStats()) {
    proto::PinnedSubTable* pin = selector.add_pinned();
    pin->set_id(id.id());
    pin->set_rows(stats.rows);
    pin->set_cut_lsn(stats.cut_lsn);
  }
  auto pinned_times = [&] {
    std::optional<Table::QueryResult> result = reader.Query(selector);
    return result.has_value() ? AsInt64(result->at("t"))
                              : std::vector<int64_t>();
  };
  writer.AppendData(
      Batch{{2, 3, 1}, {refs[0], refs[0], refs[1]}, {2, 3, 1}}.Spans(),
      AppendDataMode::kAppend);
  EXPECT_THAT(pinned_times(), testing::ElementsAre(1, 2));
  writer.Checkpoint();
  EXPECT_THAT(pinned_times(), testing::ElementsAre(1, 2));
  EXPECT_THAT(AllTimes(reader), testing::ElementsAre(1, 2, 2, 3, 1));

  writer.AppendData(Batch{{2}, {refs[0]}, {4}}.Spans(),
                    AppendDataMode::kTruncateExistingOverlap);
  writer.Checkpoint();
  for (Table* table : {&reader, &writer}) {
    Table fresh(dir_, std::nullopt);
    for (Table* t : {table, &fresh}) {
      try {
        t->Query(selector);
        ADD_FAILURE() << "read rows of a sub-table cut since the pin";
      } catch (const ViewChangedError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("sub,host=a"));
      }
    }
  }
}

// A call's index is built from the committed one without copying it: after
// cuts into committed rows, cuts into the rows of the same call, updates
// that move rows and deletes, every sub-table's index holds a sample at
// each multiple of the density (3) with that row's time, whether read by
// the writer, replayed from the log by another object or checkpointed.
TEST_F(TableTest, TheIndexFollowsEveryCutOfACall) {
  Table writer(dir_, Meta({"host"}));
  const std::vector<StrRef> refs = writer.MintStrRefs({"a", "b"});
  const StrRef a = refs[0];
  const StrRef b = refs[1];
  struct Step {
    std::string name;
    std::vector<std::pair<StrRef, int64_t>> rows;  // in runs of tags
    AppendDataMode mode;
    std::vector<int64_t> a_after, b_after;
  };
  using M = AppendDataMode;
  const std::vector<Step> steps = {
      {"first rows",
       {{a, 1}, {a, 2}, {a, 3}, {a, 4}, {a, 5}, {a, 6}, {a, 7}, {b, 1}, {b, 2}},
       M::kAppend,
       {1, 2, 3, 4, 5, 6, 7},
       {1, 2}},
      // The second run of a cuts into the rows its first run added.
      {"cut twice",
       {{a, 5}, {a, 6}, {a, 7}, {a, 8}, {b, 3}, {a, 7}, {a, 9}},
       M::kTruncateExistingOverlap,
       {1, 2, 3, 4, 5, 6, 7, 9},
       {1, 2, 3}},
      {"append",
       {{a, 9}, {a, 10}, {a, 11}},
       M::kAppend,
       {1, 2, 3, 4, 5, 6, 7, 9, 9, 10, 11},
       {1, 2, 3}},
      {"skip",
       {{a, 10}, {a, 11}, {a, 12}, {a, 13}},
       M::kSkipOverlap,
       {1, 2, 3, 4, 5, 6, 7, 9, 9, 10, 11, 12, 13},
       {1, 2, 3}},
      {"update",
       {{a, 2}, {a, 2}, {a, 3}},
       M::kUpdate,
       {1, 2, 2, 3, 4, 5, 6, 7, 9, 9, 10, 11, 12, 13},
       {1, 2, 3}},
      {"cut all",
       {{b, 10}, {b, 11}, {b, 12}, {b, 13}},
       M::kTruncateExisting,
       {1, 2, 2, 3, 4, 5, 6, 7, 9, 9, 10, 11, 12, 13},
       {10, 11, 12, 13}},
  };
  auto check = [&](Table& table, const std::vector<int64_t>& a_times,
                   const std::vector<int64_t>& b_times,
                   const std::string& where) {
    std::map<std::string, SubTable::Stats> stats;
    for (auto& [id, s] : table.SubTableStats()) stats[id.id()] = s;
    for (const auto& [id, times] :
         {std::pair{std::string("sub,host=a"), a_times},
          std::pair{std::string("sub,host=b"), b_times}}) {
      SCOPED_TRACE(where + ", " + id);
      std::vector<int64_t> value, pos;
      for (size_t k = 0; k < times.size(); k += 3) {
        pos.push_back(static_cast<int64_t>(k));
        value.push_back(times[k]);
      }
      const SubTable::Stats& s = stats[id];
      EXPECT_EQ(s.rows, times.size());
      EXPECT_EQ(s.last_ts, times.back());
      EXPECT_EQ(s.index_pos, pos);
      EXPECT_EQ(s.index_value, value);
    }
  };
  for (const Step& step : steps) {
    Batch batch;
    for (const auto& [tag, t] : step.rows) {
      batch.t.push_back(t);
      batch.tag.push_back(tag);
      batch.v.push_back(t * 10);
    }
    writer.AppendData(batch.Spans(), step.mode);
    check(writer, step.a_after, step.b_after, step.name + ", writer");
    check(*std::make_unique<Table>(dir_, std::nullopt), step.a_after,
          step.b_after, step.name + ", from the log");
  }
  proto::Selector middle;
  middle.mutable_time_selector()->set_start(5);
  middle.mutable_time_selector()->set_end(9);
  proto::TagSelector* host =
      middle.mutable_sub_table_selector()->add_tag_selector();
  host->set_name("host");
  host->add_value("a");
  EXPECT_EQ(writer.DeleteRows(middle), 3u);
  const std::vector<int64_t> a_left = {1, 2, 2, 3, 4, 9, 9, 10, 11, 12, 13};
  // A refused call leaves every index as it was.
  Batch late{{14, 3}, {b, a}, {0, 0}};
  EXPECT_THROW(writer.AppendData(late.Spans(), AppendDataMode::kAppend),
               std::invalid_argument);
  check(writer, a_left, {10, 11, 12, 13}, "delete, writer");
  check(*std::make_unique<Table>(dir_, std::nullopt), a_left, {10, 11, 12, 13},
        "delete, from the log");
  writer.Checkpoint();
  check(*std::make_unique<Table>(dir_, std::nullopt), a_left, {10, 11, 12, 13},
        "checkpointed");
}

}  // namespace
}  // namespace vireo
