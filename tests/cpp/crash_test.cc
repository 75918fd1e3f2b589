// Crashes at every step of a small workload, written by two table objects
// and a second process in turn: for each file-system call in turn, a child
// process runs the workload through a FaultEnv that stops it there, and the
// parent reopens what a power loss (or a killed process) would leave. Every
// acknowledged call must be whole, the call in flight absent, complete or (for
// the truncating modes) truncated only, and one more append must leave every
// sub-table clean.
//
// The workload runs on two schemas, so that both ways of making a commit's
// files durable are cut: with value columns every commit has enough files
// for one syncfs, with the time column alone a call to one sub-table syncs
// its two files one by one. A call touching three sub-tables syncs their
// directories at once too.
//
// Tables that seal blocks of two rows run it too, so that every checkpoint
// compresses and the cuts of the truncating steps reach into sealed
// blocks: one created so, one that the last step (a compact, by the second
// process) converts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/table/table.h"
#include "tests/cpp/fault_env.h"
#include "tests/cpp/sealed_files.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using Rows = std::vector<std::pair<int64_t, int64_t>>;  // (t, v)
using State = std::map<std::string, Rows>;              // host -> rows

// How the table seals blocks: never, from its creation, or from the
// compact of the last step.
enum class Seal { kNever, kCreated, kCompacted };
constexpr uint64_t kBlockRows = 2;

// A crash kind, and whether the table has value columns (v and f) or only
// its time column.
struct Param {
  test::FaultEnv::Crash crash;
  bool values;
  Seal seal = Seal::kNever;
};

void PrintTo(const Param& param, std::ostream* os) {
  *os << (param.crash == test::FaultEnv::Crash::kPowerLoss ? "power loss"
                                                           : "process kill")
      << (param.values ? ", value columns" : ", time column only")
      << (param.seal == Seal::kNever     ? ""
          : param.seal == Seal::kCreated ? ", sealed"
                                         : ", compacted");
}

proto::Table Meta(bool values, Seal seal = Seal::kNever) {
  proto::Table meta;
  meta.set_index_density(2);
  if (seal == Seal::kCreated) {
    meta.mutable_compression()->set_block_rows(kBlockRows);
  }
  meta.mutable_schema()->add_tag_column("host");
  if (!values) return meta;
  proto::ColumnSchema* v = meta.mutable_schema()->add_value_column();
  v->set_name("v");
  v->set_type(proto::ColumnSchema::INT64);
  proto::ColumnSchema* f = meta.mutable_schema()->add_value_column();
  f->set_name("f");
  f->set_type(proto::ColumnSchema::FLOAT);
  return meta;
}

// One call of the workload. `rows` go to `hosts` in order; each row's value
// v is t * 100 + the step's number, so that rows of different calls differ.
struct Step {
  enum Kind { kOpen, kMint, kAppend, kCheckpoint } kind;
  std::vector<std::string> strings;  // kMint
  std::vector<std::string> hosts;    // kAppend, one per row
  std::vector<int64_t> times;        // kAppend
  AppendDataMode mode = AppendDataMode::kAppend;
  // What the table holds once the step is done, and for a truncating step
  // what it may hold when only the truncation was committed.
  State after;
  State truncated;
  // Run by a second process, through a table object of its own.
  bool other_process = false;
};

std::vector<Step> Workload() {
  std::vector<Step> steps;
  steps.push_back({Step::kOpen, {}, {}, {}, {}, {}, {}});
  steps.push_back({Step::kMint, {"a", "b"}, {}, {}, {}, {}, {}});
  steps.push_back(
      {Step::kAppend,
       {},
       {"a", "a", "a", "b", "b"},
       {1, 2, 3, 1, 2},
       AppendDataMode::kAppend,
       {{"a", {{1, 102}, {2, 202}, {3, 302}}}, {"b", {{1, 102}, {2, 202}}}},
       {}});
  steps.push_back(
      {Step::kAppend,
       {},
       {"a", "a"},
       {2, 5},
       AppendDataMode::kTruncateExistingOverlap,
       {{"a", {{1, 102}, {2, 203}, {5, 503}}}, {"b", {{1, 102}, {2, 202}}}},
       {{"a", {{1, 102}}}}});
  steps.push_back({Step::kAppend,
                   {},
                   {"b", "b", "b"},
                   {2, 3, 4},
                   AppendDataMode::kSkipOverlap,
                   {{"a", {{1, 102}, {2, 203}, {5, 503}}},
                    {"b", {{1, 102}, {2, 202}, {3, 304}, {4, 404}}}},
                   {}});
  steps.push_back({Step::kCheckpoint, {}, {}, {}, {}, steps.back().after, {}});
  steps.push_back(
      {Step::kMint, {"c"}, {}, {}, {}, steps.back().after, {}, true});
  steps.push_back({Step::kAppend,
                   {},
                   {"c", "c", "a"},
                   {10, 11, 6},
                   AppendDataMode::kAppend,
                   {{"a", {{1, 102}, {2, 203}, {5, 503}, {6, 606}}},
                    {"b", {{1, 102}, {2, 202}, {3, 304}, {4, 404}}},
                    {"c", {{10, 1006}, {11, 1106}}}},
                   {},
                   true});
  steps.push_back({Step::kAppend,
                   {},
                   {"b"},
                   {7},
                   AppendDataMode::kTruncateExisting,
                   {{"a", {{1, 102}, {2, 203}, {5, 503}, {6, 606}}},
                    {"b", {{7, 707}}},
                    {"c", {{10, 1006}, {11, 1106}}}},
                   {{"b", {}}}});
  steps.push_back({Step::kAppend,
                   {},
                   {"a", "a", "a"},
                   {7, 8, 9},
                   AppendDataMode::kAppend,
                   {{"a",
                     {{1, 102},
                      {2, 203},
                      {5, 503},
                      {6, 606},
                      {7, 708},
                      {8, 808},
                      {9, 908}}},
                    {"b", {{7, 707}}},
                    {"c", {{10, 1006}, {11, 1106}}}},
                   {},
                   true});
  State all = steps.back().after;
  all["a"].emplace_back(20, 2009);
  all["b"].emplace_back(20, 2009);
  all["c"].emplace_back(20, 2009);
  steps.push_back({Step::kAppend,
                   {},
                   {"a", "b", "c"},
                   {20, 20, 20},
                   AppendDataMode::kAppend,
                   all,
                   {}});
  steps.push_back({Step::kCheckpoint, {}, {}, {}, {}, all, {}});
  return steps;
}

// Appends `times` for `hosts` with v = t * 100 + step and f = v (when the
// table has them).
void Append(Table& table, bool values, const std::vector<std::string>& hosts,
            const std::vector<int64_t>& times, int64_t step,
            AppendDataMode mode) {
  const std::vector<StrRef> refs = table.MintStrRefs(hosts);
  std::vector<int64_t> v;
  std::vector<float> f;
  for (int64_t t : times) {
    v.push_back(t * 100 + step);
    f.push_back(static_cast<float>(v.back()));
  }
  Table::ColumnSpans spans;
  spans["t"] = {reinterpret_cast<const char*>(times.data()),
                static_cast<int64_t>(times.size() * sizeof(int64_t))};
  spans["host"] = {reinterpret_cast<const char*>(refs.data()),
                   static_cast<int64_t>(refs.size() * sizeof(StrRef))};
  if (values) {
    spans["v"] = {reinterpret_cast<const char*>(v.data()),
                  static_cast<int64_t>(v.size() * sizeof(int64_t))};
    spans["f"] = {reinterpret_cast<const char*>(f.data()),
                  static_cast<int64_t>(f.size() * sizeof(float))};
  }
  table.AppendData(spans, mode);
}

// Runs `work` as a second process would (see FaultEnv::RunInOtherProcess).
using OtherProcess = std::function<void(const std::function<void()>& work)>;

// Runs the workload through `env`, writing after each call how many calls
// were acknowledged. Two table objects on the directory take turns, so that
// every call writes from what the other one committed: the first sends
// runs of more than one row straight to the column files, the second keeps
// rows in the log and checkpoints whenever the log passes a few records.
// Between them, a second process opens a third object for some calls
// (a mint, a new sub-table's first rows, an append to the files).
// With `seal`, the last checkpoint is a compact, by the second process.
void RunWorkload(const std::string& table_dir, bool values, Seal seal, Env* env,
                 const std::string& acked_path,
                 const OtherProcess& other_process) {
  std::optional<Table> tables[2];
  const std::vector<Step> steps = Workload();
  int64_t checkpoints = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (seal != Seal::kNever && i + 1 == steps.size()) {
      other_process([&] {
        Table other(table_dir, std::nullopt, env);
        other.Compact(kBlockRows);
        std::ofstream(acked_path) << i + 1;
      });
      continue;
    }
    if (step.other_process) {
      other_process([&] {
        Table other(table_dir, std::nullopt, env);
        other.set_log_limits(values ? 24 : 16, Table::kCheckpointBytes);
        if (step.kind == Step::kMint) {
          other.MintStrRefs(step.strings);
        } else {
          Append(other, values, step.hosts, step.times,
                 static_cast<int64_t>(i) - checkpoints, step.mode);
        }
        std::ofstream(acked_path) << i + 1;
      });
      continue;
    }
    Table* table = tables[i % 2].has_value() ? &*tables[i % 2] : nullptr;
    switch (step.kind) {
      case Step::kOpen:
        tables[0].emplace(table_dir, Meta(values, seal), env);
        tables[1].emplace(table_dir, std::nullopt, env);
        tables[0]->set_log_limits(values ? 24 : 16, Table::kCheckpointBytes);
        tables[1]->set_log_limits(Table::kInlineBytes, 300);
        break;
      case Step::kCheckpoint:
        table->Checkpoint();
        ++checkpoints;
        break;
      case Step::kMint:
        table->MintStrRefs(step.strings);
        break;
      case Step::kAppend:
        // Rows are told apart by the number of the call, checkpoints not
        // counted.
        Append(*table, values, step.hosts, step.times,
               static_cast<int64_t>(i) - checkpoints, step.mode);
        break;
    }
    std::ofstream(acked_path) << i + 1;
  }
}

// The rows of `host`; without value columns v reads as 0.
Rows ReadRows(Table& table, bool values, const std::string& host) {
  proto::Selector selector;
  selector.add_column("t");
  if (values) {
    selector.add_column("v");
    selector.add_column("f");
  }
  proto::TagSelector* tag =
      selector.mutable_sub_table_selector()->add_tag_selector();
  tag->set_name("host");
  tag->add_value(host);
  std::optional<Table::QueryResult> result = table.Query(selector);
  Rows rows;
  if (!result.has_value()) return rows;
  const RawColumn& t = result->at("t");
  for (int64_t i = 0; i < t.size / 8; ++i) {
    int64_t ts, value = 0;
    std::memcpy(&ts, t.data.get() + i * 8, 8);
    if (values) {
      float fv;
      std::memcpy(&value, result->at("v").data.get() + i * 8, 8);
      std::memcpy(&fv, result->at("f").data.get() + i * 4, 4);
      EXPECT_EQ(fv, static_cast<float>(value)) << "f does not match v";
    }
    rows.emplace_back(ts, value);
  }
  return rows;
}

// `rows` as ReadRows gives them.
Rows AsRead(Rows rows, bool values) {
  if (!values) {
    for (auto& row : rows) row.second = 0;
  }
  return rows;
}

std::string Show(const Rows& rows) {
  std::string s = "[";
  for (const auto& [t, v] : rows) {
    s += "(" + std::to_string(t) + "," + std::to_string(v) + ")";
  }
  return s + "]";
}

class CrashTest : public ::testing::TestWithParam<Param> {
 protected:
  // Runs the workload in a child stopped at point `stop_at`; returns the
  // number of acknowledged calls, or -1 when the child failed.
  int64_t RunChild(int64_t stop_at, const std::string& root,
                   const std::string& image, int64_t* points) {
    const std::string acked_path = root + ".acked";
    std::filesystem::create_directory(root);
    const test::ChildRun run =
        test::RunInChild(root, image, stop_at, GetParam().crash, [&](Env* env) {
          auto* fault_env = static_cast<test::FaultEnv*>(env);
          RunWorkload(root + "/table", GetParam().values, GetParam().seal, env,
                      acked_path,
                      [fault_env](const std::function<void()>& work) {
                        fault_env->RunInOtherProcess(work);
                      });
        });
    if (!run.ok) {
      ADD_FAILURE() << "stop at " << stop_at << ": " << run.error;
      return -1;
    }
    if (!run.stopped) *points = run.points;
    int64_t acked = 0;
    std::ifstream(acked_path) >> acked;
    return acked;
  }

  // Checks the table in `image` after a crash with `acked` calls done.
  void CheckImage(int64_t stop_at, const std::string& image, int64_t acked) {
    SCOPED_TRACE("crash before point " + std::to_string(stop_at) + ", " +
                 std::to_string(acked) + " calls acknowledged");
    const std::vector<Step> steps = Workload();
    const bool values = GetParam().values;
    const std::string dir = image + "/table";
    std::optional<Table> table;
    try {
      // The creation may be the call in flight: opening with the metadata
      // creates or adopts the table.
      table.emplace(dir, Meta(values, GetParam().seal));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reopen failed: " << e.what();
      return;
    }
    const auto& registry = table->ResolveStrRefs({1, 2, 3});  // a, b, then c
    const int64_t in_flight = acked;  // index of the call in flight
    // Minted strings: all of an acknowledged mint, all or none in flight.
    const bool ab_acked = acked >= 2;
    const bool c_acked = acked >= 7;
    if (ab_acked) {
      ASSERT_TRUE(registry[0] && registry[1]);
      EXPECT_EQ(*registry[0], "a");
      EXPECT_EQ(*registry[1], "b");
    }
    if (c_acked) {
      ASSERT_TRUE(registry[2]);
      EXPECT_EQ(*registry[2], "c");
    }
    EXPECT_EQ(registry[0] == nullptr, registry[1] == nullptr);

    const State before = acked >= 1 ? steps[acked - 1].after : State();
    for (const std::string host : {"a", "b", "c"}) {
      const Rows rows = ReadRows(*table, values, host);
      std::vector<Rows> allowed;
      auto get = [&host, values](const State& s) {
        auto it = s.find(host);
        return AsRead(it == s.end() ? Rows() : it->second, values);
      };
      allowed.push_back(get(before));
      if (in_flight < static_cast<int64_t>(steps.size())) {
        const Step& step = steps[in_flight];
        allowed.push_back(get(step.after));
        if (step.truncated.count(host)) allowed.push_back(get(step.truncated));
      }
      bool ok = false;
      std::string shown;
      for (const Rows& a : allowed) {
        ok |= rows == a;
        shown += Show(a) + " ";
      }
      EXPECT_TRUE(ok) << "host " << host << " holds " << Show(rows)
                      << ", allowed: " << shown;
    }

    // One more append to every sub-table, and a checkpoint, bring every
    // file up to date.
    try {
      Append(*table, values, {"a", "b", "c"}, {100, 100, 100}, 99,
             AppendDataMode::kAppend);
      table->Checkpoint();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "append after the crash failed: " << e.what();
      return;
    }
    EXPECT_EQ(test::FileSize(dir + "/COMMITS.log"), 16);
    const proto::Table meta = table->GetMeta();
    EXPECT_EQ(meta.sub_table_id_size(), 3);
    for (const proto::SubTableId& id : meta.sub_table_id()) {
      const std::string sub = dir + "/" + id.id();
      EXPECT_FALSE(test::Exists(sub + "/mess.lock")) << sub;
      proto::SubTable sub_meta;
      ASSERT_TRUE(
          sub_meta.ParseFromString(test::ReadFileOrDie(sub + "/META.pb")));
      const int64_t n = static_cast<int64_t>(sub_meta.index().num_rows());
      test::ExpectColumnFiles(sub, sub_meta, "t.bin", 8);
      if (values) {
        test::ExpectColumnFiles(sub, sub_meta, "v.bin", 8);
        test::ExpectColumnFiles(sub, sub_meta, "f.bin", 4);
      }
      // Full blocks are sealed from the creation, or from a compact that
      // went through (one in flight may have).
      const auto steps = static_cast<int64_t>(Workload().size());
      if (n >= static_cast<int64_t>(kBlockRows) &&
          GetParam().seal != Seal::kNever) {
        if (GetParam().seal == Seal::kCreated || acked == steps) {
          EXPECT_GT(sub_meta.sealed_size(), 0) << sub;
        } else if (acked < steps - 1) {
          EXPECT_EQ(sub_meta.sealed_size(), 0) << sub;
        }
      }
      const Rows rows = ReadRows(*table, values, id.str_tag(0));
      ASSERT_EQ(static_cast<int64_t>(rows.size()), n) << sub;
      EXPECT_EQ(rows.back(),
                std::make_pair(int64_t{100}, values ? int64_t{10099} : 0));
    }
  }
};

TEST_P(CrashTest, EveryPointLeavesAConsistentTable) {
  test::TempDir temp;
  int64_t total = -1;
  // The run without a crash counts the points.
  const int64_t all =
      RunChild(-1, temp.Join("full"), temp.Join("full_img"), &total);
  ASSERT_EQ(all, static_cast<int64_t>(Workload().size()));
  ASSERT_GT(total, 50);
  CheckImage(-1, temp.Join("full_img"), all);
  for (int64_t point = 0; point <= total && !HasFailure(); ++point) {
    const std::string root = temp.Join("r" + std::to_string(point));
    const std::string image = temp.Join("i" + std::to_string(point));
    int64_t ignored = 0;
    const int64_t acked = RunChild(point, root, image, &ignored);
    if (acked < 0) break;
    CheckImage(point, image, acked);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(image);
  }
}

// A crash while a table recovers from a crash: opening, a writing call and a
// checkpoint, cut at every point, leave the table as the first crash left
// it, or with the recovery's call when it was acknowledged.
TEST_P(CrashTest, ACrashDuringRecoveryLosesNothing) {
  test::TempDir temp;
  int64_t total = -1;
  RunChild(-1, temp.Join("full"), temp.Join("full_img"), &total);
  ASSERT_GT(total, 50);
  const bool values = GetParam().values;
  // A sample of first crashes: inside appends, mints and checkpoints.
  for (int64_t first = 10; first < total && !HasFailure(); first += 23) {
    const std::string image = temp.Join("i" + std::to_string(first));
    int64_t ignored = 0;
    if (RunChild(first, temp.Join("r" + std::to_string(first)), image,
                 &ignored) < 0) {
      break;
    }
    const std::string scratch = temp.Join("s" + std::to_string(first));
    std::filesystem::copy(image, scratch,
                          std::filesystem::copy_options::recursive);
    State before;
    {
      Table table(scratch + "/table", Meta(values, GetParam().seal));
      for (const std::string host : {"a", "b", "c"}) {
        before[host] = ReadRows(table, values, host);
      }
    }
    int64_t points = -1;
    for (int64_t second = 0; points < 0 || second <= points; ++second) {
      SCOPED_TRACE("first crash before point " + std::to_string(first) +
                   ", second before point " + std::to_string(second));
      const std::string root = temp.Join("rr");
      const std::string second_image = temp.Join("ii");
      std::filesystem::copy(image, root,
                            std::filesystem::copy_options::recursive);
      const std::string acked = root + ".acked";
      const test::ChildRun run = test::RunInChild(
          root, second_image, second, GetParam().crash, [&](Env* env) {
            Table table(root + "/table", Meta(values, GetParam().seal), env);
            Append(table, values, {"a", "b", "c"}, {50, 50, 50}, 77,
                   AppendDataMode::kAppend);
            std::ofstream(acked) << 1;
            table.Checkpoint();
          });
      ASSERT_TRUE(run.ok) << run.error;
      if (!run.stopped) points = run.points;
      const bool appended = test::Exists(acked);
      try {
        Table table(second_image + "/table", Meta(values, GetParam().seal));
        for (const std::string host : {"a", "b", "c"}) {
          Rows with = before[host];
          with.emplace_back(50, values ? 5077 : 0);
          const Rows rows = ReadRows(table, values, host);
          EXPECT_TRUE(rows == with || (!appended && rows == before[host]))
              << "host " << host << " holds " << Show(rows);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "reopen failed: " << e.what();
      }
      std::filesystem::remove_all(root);
      std::filesystem::remove_all(second_image);
      std::filesystem::remove(acked);
    }
    std::filesystem::remove_all(scratch);
  }
}

// Fails the `fail_at`-th call that changes the file system or makes
// something durable with EIO, once; every other call goes through.
class FailingEnv : public Env {
 public:
  explicit FailingEnv(int64_t fail_at) : fail_at_(fail_at) {}
  int64_t calls() const { return calls_; }

  int Open(const std::string& path, int flags, mode_t mode) override {
    if ((flags & (O_CREAT | O_TRUNC)) != 0 && Fails()) return -1;
    return Env::Open(path, flags, mode);
  }
  ssize_t PWrite(int fd, const char* data, size_t size, off_t offset) override {
    return Fails() ? -1 : Env::PWrite(fd, data, size, offset);
  }
  int Ftruncate(int fd, off_t size) override {
    return Fails() ? -1 : Env::Ftruncate(fd, size);
  }
  int Fdatasync(int fd) override { return Fails() ? -1 : Env::Fdatasync(fd); }
  int Fsync(int fd) override { return Fails() ? -1 : Env::Fsync(fd); }
  int Syncfs(int fd) override { return Fails() ? -1 : Env::Syncfs(fd); }
  int Unlink(const std::string& path) override {
    return Fails() ? -1 : Env::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Fails() ? -1 : Env::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    return Fails() ? -1 : Env::Link(from, to);
  }
  int Mkdir(const std::string& path, mode_t mode) override {
    return Fails() ? -1 : Env::Mkdir(path, mode);
  }

 private:
  bool Fails() {
    if (calls_++ != fail_at_) return false;
    errno = EIO;
    return true;
  }
  const int64_t fail_at_;
  int64_t calls_ = 0;
};

// An I/O error at any call of the workload: the call that met it either
// failed and left the table as before it, or succeeded (an error after
// its commit point, in a cleanup or a checkpoint, is no failure of the
// call); every call before it is there, and the table opens and takes the
// next call.
TEST_P(CrashTest, AnIoErrorAtEveryCallLosesNothing) {
  if (GetParam().crash != test::FaultEnv::Crash::kProcessKill) {
    GTEST_SKIP() << "one run per schema";
  }
  test::TempDir temp;
  int64_t total = -1;
  for (int64_t fail_at = 0; total < 0 || fail_at < total; ++fail_at) {
    const std::string root = temp.Join("e" + std::to_string(fail_at));
    std::filesystem::create_directory(root);
    FailingEnv env(fail_at);
    int64_t acked = 0;
    std::string error;
    try {
      // The other process's calls run here, through an object of their
      // own: the count of calls goes on across them.
      RunWorkload(root + "/table", GetParam().values, GetParam().seal, &env,
                  root + ".acked",
                  [](const std::function<void()>& work) { work(); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::ifstream(root + ".acked") >> acked;
    if (error.empty() && env.calls() <= fail_at) total = env.calls();
    SCOPED_TRACE("I/O error at call " + std::to_string(fail_at) + ": " +
                 (error.empty() ? "no call failed" : error));
    CheckImage(fail_at, root, acked);
    if (HasFailure()) break;
    std::filesystem::remove_all(root);
  }
  EXPECT_GT(total, 50);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashTest,
    ::testing::Values(
        Param{test::FaultEnv::Crash::kPowerLoss, true},
        Param{test::FaultEnv::Crash::kProcessKill, true},
        Param{test::FaultEnv::Crash::kPowerLoss, false},
        Param{test::FaultEnv::Crash::kProcessKill, false},
        Param{test::FaultEnv::Crash::kPowerLoss, true, Seal::kCreated},
        Param{test::FaultEnv::Crash::kProcessKill, true, Seal::kCreated},
        Param{test::FaultEnv::Crash::kPowerLoss, true, Seal::kCompacted},
        Param{test::FaultEnv::Crash::kProcessKill, true, Seal::kCompacted}),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(info.param.crash == test::FaultEnv::Crash::kPowerLoss
                             ? "PowerLoss"
                             : "ProcessKill") +
             (info.param.values ? "" : "TimeColumnOnly") +
             (info.param.seal == Seal::kNever     ? ""
              : info.param.seal == Seal::kCreated ? "Sealed"
                                                  : "Compacted");
    });

}  // namespace
}  // namespace vireo
