// Crashes at every step of a workload of updates, deletes and schema changes
// (a column added, then dropped): for each
// file-system call in turn, a child process runs the workload through a
// FaultEnv that stops it there, and the parent reopens what a power loss (or
// a killed process) would leave. Some calls run in a second process, with
// a table object of its own, and the stops fall inside it too. Every
// acknowledged call must be whole, the call in flight absent or complete, and
// one more append and a checkpoint must leave every sub-table's files holding
// exactly its rows. A table that seals blocks of two rows runs it too: its
// updates and deletes reach into sealed blocks, and every checkpoint seals
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "src/table/io_error.h"
#include "src/table/proto_io.h"
#include "src/table/table.h"
#include "src/table/table_log.h"
#include "tests/cpp/fault_env.h"
#include "tests/cpp/sealed_files.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

// (t, v, w): w is kNoW while the table has no column w, its fill kFill for
// rows stored before it was added, and t * 1000 for rows written with it.
using Row = std::array<int64_t, 3>;
using Rows = std::vector<Row>;
using State = std::map<std::string, Rows>;  // host -> rows
constexpr int64_t kNoW = -1;
constexpr int64_t kFill = 7;

proto::Table Meta(bool sealed) {
  proto::Table meta;
  meta.set_index_density(2);
  if (sealed) meta.mutable_compression()->set_block_rows(2);
  meta.mutable_schema()->add_tag_column("host");
  proto::ColumnSchema* v = meta.mutable_schema()->add_value_column();
  v->set_name("v");
  v->set_type(proto::ColumnSchema::INT64);
  return meta;
}

// One call: rows (v = t * 100 + the step's number) for `hosts`, or a delete
// of `host`'s rows in [start, end] (all of them without bounds).
struct Step {
  enum Kind { kAppend, kDelete, kCheckpoint, kAddW, kDropW } kind = kAppend;
  std::vector<std::string> hosts;
  std::vector<int64_t> times;
  AppendDataMode mode = AppendDataMode::kAppend;
  std::string host;
  std::optional<std::pair<int64_t, int64_t>> range;
  // Whether a second process makes the call.
  bool other_process = false;
};

Step InOtherProcess(Step step) {
  step.other_process = true;
  return step;
}

Step Write(std::vector<std::string> hosts, std::vector<int64_t> times,
           AppendDataMode mode) {
  Step step;
  step.kind = Step::kAppend;
  step.hosts = std::move(hosts);
  step.times = std::move(times);
  step.mode = mode;
  return step;
}

Step Delete(std::string host,
            std::optional<std::pair<int64_t, int64_t>> range = std::nullopt) {
  Step step;
  step.kind = Step::kDelete;
  step.host = std::move(host);
  step.range = range;
  return step;
}

Step Only(Step::Kind kind) {
  Step step;
  step.kind = kind;
  return step;
}

std::vector<Step> Workload() {
  return {
      Write({"a", "a", "a", "a", "a", "a", "a", "a", "b", "b", "b"},
            {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3}, AppendDataMode::kAppend),
      Only(Step::kCheckpoint),
      InOtherProcess(Write({"a", "a"}, {3, 3}, AppendDataMode::kUpdate)),
      Delete("b"),
      InOtherProcess(Delete("a", std::make_pair(6, 7))),
      Write({"a", "b"}, {4, 9}, AppendDataMode::kUpdate),
      Only(Step::kCheckpoint),
      Delete("a", std::make_pair(0, 3)),
      // The log holds changes: the schema change checkpoints first. The
      // objects of the first process learn of it at their next call.
      InOtherProcess(Only(Step::kAddW)),
      Write({"a", "b"}, {10, 10}, AppendDataMode::kAppend),
      Delete("a", std::make_pair(5, 8)),
      Only(Step::kCheckpoint),
      Write({"a"}, {11}, AppendDataMode::kAppend),
      InOtherProcess(Only(Step::kDropW)),
      Write({"b"}, {12}, AppendDataMode::kAppend),
  };
}

// What the table holds after each step, computed the plain way.
std::vector<State> States() {
  std::vector<State> states;
  State state;
  int64_t number = 0;
  bool w = false;
  for (const Step& step : Workload()) {
    ++number;
    if (step.kind == Step::kAddW || step.kind == Step::kDropW) {
      w = step.kind == Step::kAddW;
      for (auto& [host, rows] : state) {
        for (Row& row : rows) row[2] = w ? kFill : kNoW;
      }
    } else if (step.kind == Step::kAppend) {
      State batch;
      for (size_t i = 0; i < step.times.size(); ++i) {
        const int64_t t = step.times[i];
        batch[step.hosts[i]].push_back(
            Row{t, t * 100 + number, w ? t * 1000 : kNoW});
      }
      for (const auto& [host, rows] : batch) {
        Rows& stored = state[host];
        Rows kept;
        for (const auto& row : stored) {
          if (step.mode != AppendDataMode::kUpdate ||
              row[0] < rows.front()[0] || row[0] > rows.back()[0]) {
            kept.push_back(row);
          }
        }
        kept.insert(kept.end(), rows.begin(), rows.end());
        std::stable_sort(
            kept.begin(), kept.end(),
            [](const Row& x, const Row& y) { return x[0] < y[0]; });
        stored = kept;
      }
    } else if (step.kind == Step::kDelete) {
      Rows kept;
      for (const auto& row : state[step.host]) {
        if (step.range.has_value() &&
            (row[0] < step.range->first || row[0] > step.range->second)) {
          kept.push_back(row);
        }
      }
      state[step.host] = kept;
    }
    states.push_back(state);
  }
  return states;
}

void Append(Table& table, const Step& step, int64_t number) {
  const std::vector<StrRef> refs = table.MintStrRefs(step.hosts);
  std::vector<int64_t> v, w;
  for (int64_t t : step.times) {
    v.push_back(t * 100 + number);
    w.push_back(t * 1000);
  }
  Table::ColumnSpans spans;
  spans["t"] = {reinterpret_cast<const char*>(step.times.data()),
                static_cast<int64_t>(step.times.size() * sizeof(int64_t))};
  spans["host"] = {reinterpret_cast<const char*>(refs.data()),
                   static_cast<int64_t>(refs.size() * sizeof(StrRef))};
  spans["v"] = {reinterpret_cast<const char*>(v.data()),
                static_cast<int64_t>(v.size() * sizeof(int64_t))};
  if (table.schema().Find("w") != nullptr) {
    spans["w"] = {reinterpret_cast<const char*>(w.data()),
                  static_cast<int64_t>(w.size() * sizeof(int64_t))};
  }
  table.AppendData(spans, step.mode);
}

proto::Selector Of(const std::string& host, bool w = false) {
  proto::Selector selector;
  selector.add_column("t");
  selector.add_column("v");
  if (w) selector.add_column("w");
  proto::TagSelector* tag =
      selector.mutable_sub_table_selector()->add_tag_selector();
  tag->set_name("host");
  tag->add_value(host);
  return selector;
}

// Makes call `step` (the `number`th) with `table`.
void Run(Table& table, const Step& step, int64_t number) {
  if (step.kind == Step::kAddW) {
    proto::ColumnSchema w;
    w.set_name("w");
    w.set_type(proto::ColumnSchema::INT64);
    w.set_fill(std::string(reinterpret_cast<const char*>(&kFill), 8));
    table.AddColumn(w);
  } else if (step.kind == Step::kDropW) {
    table.DropColumn("w");
  } else if (step.kind == Step::kAppend) {
    Append(table, step, number);
  } else if (step.kind == Step::kCheckpoint) {
    table.Checkpoint();
  } else {
    proto::Selector selector = Of(step.host);
    if (step.range.has_value()) {
      proto::TimeSelector* time = selector.mutable_time_selector();
      time->set_start(step.range->first);
      time->set_end(step.range->second);
      time->set_include_end(true);
    }
    table.DeleteRows(selector);
  }
}

// Two objects take turns, so that each call writes from what the other
// committed; the first sends its rows to the column files, the second keeps
// them in the log. Between them, a second process opens a third object for
// some calls (see Step::other_process).
void RunWorkload(const std::string& dir, bool sealed, Env* env,
                 const std::string& acked, test::FaultEnv* fault_env) {
  std::optional<Table> tables[2];
  bool created = false;
  auto open = [&] {
    tables[0].reset();
    tables[0].emplace(
        dir, created ? std::nullopt : std::optional<proto::Table>(Meta(sealed)),
        env);
    tables[1].reset();
    tables[1].emplace(dir, std::nullopt, env);
    tables[0]->set_log_limits(8, Table::kCheckpointBytes);
    created = true;
  };
  open();
  // Whether the columns changed in the other process since `tables` read
  // them.
  bool stale = false;
  const std::vector<Step> steps = Workload();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto number = static_cast<int64_t>(i) + 1;
    if (step.other_process) {
      fault_env->RunInOtherProcess([&] {
        Table other(dir, std::nullopt, env);
        other.set_log_limits(8, Table::kCheckpointBytes);
        Run(other, step, number);
        std::ofstream(acked) << i + 1;
      });
      stale |= step.kind == Step::kAddW || step.kind == Step::kDropW;
      continue;
    }
    if (stale) {
      // A stale object refuses its call before it writes anything, as the
      // binding expects before it opens the table again and retries.
      try {
        Run(*tables[i % 2], step, number);
        throw std::runtime_error("call " + std::to_string(i + 1) +
                                 " went through an object whose columns are "
                                 "those before another process changed them");
      } catch (const SchemaChangedError&) {
        open();
        stale = false;
      }
    }
    Run(*tables[i % 2], step, number);
    // A schema change leaves both objects stale.
    if (step.kind == Step::kAddW || step.kind == Step::kDropW) open();
    std::ofstream(acked) << i + 1;
  }
}

Rows ReadRows(Table& table, const std::string& host) {
  Rows rows;
  const bool w = table.schema().Find("w") != nullptr;
  std::optional<Table::QueryResult> result = table.Query(Of(host, w));
  if (!result.has_value()) return rows;
  for (int64_t i = 0; i < result->at("t").size / 8; ++i) {
    Row row{0, 0, kNoW};
    std::memcpy(&row[0], result->at("t").data.get() + i * 8, 8);
    std::memcpy(&row[1], result->at("v").data.get() + i * 8, 8);
    if (w) std::memcpy(&row[2], result->at("w").data.get() + i * 8, 8);
    rows.push_back(row);
  }
  return rows;
}

// A crash kind, and whether the table seals blocks.
class EditCrashTest
    : public ::testing::TestWithParam<std::tuple<test::FaultEnv::Crash, bool>> {
 protected:
  // Wherever a changed schema is stored (in a record of the log, or in
  // META.pb), code that knows no schema changes must find the table
  // marked: the log's header or META.pb's format version.
  void CheckOlderCodeRefuses(const std::string& dir) {
    proto::Table meta;
    if (!ReadProtoWithRecovery(Env::Default(), dir + "/META.pb", &meta)) {
      return;
    }
    const TableLog::Contents log =
        TableLog(Env::Default(), dir + "/COMMITS.log").Read(0, 0);
    bool changed = meta.schema().SerializeAsString() !=
                   Meta(std::get<1>(GetParam())).schema().SerializeAsString();
    for (const proto::LogRecord* record : log.records) {
      changed |= record->has_schema();
    }
    if (changed) {
      EXPECT_TRUE(log.columns_changed || meta.format_version() >= 3)
          << "a changed schema is stored, but neither the log's header nor "
             "META.pb (format version "
          << meta.format_version() << ") says so";
    }
  }

  void CheckImage(const std::string& image, int64_t acked) {
    SCOPED_TRACE(std::to_string(acked) + " calls acknowledged");
    CheckOlderCodeRefuses(image + "/table");
    const std::vector<State> states = States();
    auto rows_of = [](const State& state, const std::string& host) {
      auto it = state.find(host);
      return it == state.end() ? Rows() : it->second;
    };
    std::optional<Table> table;
    try {
      // The creation may be the call in flight: then the metadata creates
      // the table or adopts it.
      const std::string dir = image + "/table";
      const bool stored =
          test::Exists(dir + "/META.pb") || test::Exists(dir + "/META.pb.lock");
      table.emplace(dir, stored ? std::nullopt
                                : std::optional<proto::Table>(
                                      Meta(std::get<1>(GetParam()))));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reopen failed: " << e.what();
      return;
    }
    for (const std::string host : {"a", "b"}) {
      const Rows rows = ReadRows(*table, host);
      bool ok =
          acked == 0 ? rows.empty() : rows == rows_of(states[acked - 1], host);
      if (acked < static_cast<int64_t>(states.size())) {
        ok |= rows == rows_of(states[acked], host);
      }
      EXPECT_TRUE(ok) << "host " << host << " holds " << rows.size()
                      << " rows, not those before or after call " << acked;
    }
    // One more row for each host and a checkpoint: every file holds its
    // sub-table's rows exactly.
    try {
      Append(*table, Write({"a", "b"}, {100, 100}, AppendDataMode::kAppend),
             99);
      table->Checkpoint();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "append after the crash failed: " << e.what();
      return;
    }
    const proto::Table meta = table->GetMeta();
    for (const proto::SubTableId& id : meta.sub_table_id()) {
      const std::string sub = image + "/table/" + id.id();
      const int64_t n =
          static_cast<int64_t>(ReadRows(*table, id.str_tag(0)).size());
      proto::SubTable sub_meta;
      ASSERT_TRUE(
          sub_meta.ParseFromString(test::ReadFileOrDie(sub + "/META.pb")));
      EXPECT_EQ(static_cast<int64_t>(sub_meta.index().num_rows()), n) << sub;
      test::ExpectColumnFiles(sub, sub_meta, "t.bin", 8);
      test::ExpectColumnFiles(sub, sub_meta, "v.bin", 8);
      if (std::get<1>(GetParam()) && n >= 2) {
        EXPECT_GT(sub_meta.sealed().at("v.bin").rows(), 0u) << sub;
      }
      // An added column's file holds the rows stored since it came.
      const Column* w = table->schema().Find("w");
      if (w != nullptr) {
        const int64_t first =
            static_cast<int64_t>(sub_meta.first_row().at("w"));
        test::ExpectColumnFiles(sub, sub_meta, w->file_name(), 8, first);
      }
    }
  }
};

TEST_P(EditCrashTest, EveryPointLeavesEachCallWholeOrAbsent) {
  test::TempDir temp;
  int64_t total = -1;
  for (int64_t point = -1; point <= total && !HasFailure(); ++point) {
    const std::string root = temp.Join("r" + std::to_string(point + 1));
    const std::string image = temp.Join("i" + std::to_string(point + 1));
    std::filesystem::create_directory(root);
    const test::ChildRun run = test::RunInChild(
        root, image, point, std::get<0>(GetParam()), [&](Env* env) {
          RunWorkload(root + "/table", std::get<1>(GetParam()), env,
                      root + ".acked", static_cast<test::FaultEnv*>(env));
        });
    ASSERT_TRUE(run.ok) << "stop at " << point << ": " << run.error;
    int64_t acked = 0;
    std::ifstream(root + ".acked") >> acked;
    if (point < 0) {
      // The run without a crash counts the points.
      total = run.points;
      ASSERT_EQ(acked, static_cast<int64_t>(Workload().size()));
      ASSERT_GT(total, 30);
    }
    SCOPED_TRACE("crash before point " + std::to_string(point));
    CheckImage(image, acked);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(image);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, EditCrashTest,
    ::testing::Combine(::testing::Values(test::FaultEnv::Crash::kPowerLoss,
                                         test::FaultEnv::Crash::kProcessKill),
                       ::testing::Bool()));

}  // namespace
}  // namespace vireo
