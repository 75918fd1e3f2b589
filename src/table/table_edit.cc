// Table's calls that change stored rows other than by appending at the end
// (the window of an update, deleting rows), and its columns. Each is one
// writing call committed by one record of the log, like an append. A
// sub-table's kept rows stay where they are, and the rows after those
// removed move, held in the record, behind the rows that take their place.
// A schema change moves nothing: a column added later reads as its fill
// for the rows stored before.
#include <cstring>
#include <stdexcept>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "src/table/check.h"
#include "src/table/io_error.h"
#include "src/table/table.h"

namespace vireo {
namespace {

int64_t TimeAt(const ColumnSpan& time, int64_t row) {
  int64_t ts;
  std::memcpy(&ts, time.data + row * sizeof(int64_t), sizeof(ts));
  return ts;
}

// Refuses, before anything is written, a call whose moved rows would not
// fit in one record.
void CheckMovedBytes(const std::vector<std::vector<std::string>>& moved) {
  uint64_t bytes = 0;
  for (const std::vector<std::string>& columns : moved) {
    for (const std::string& column : columns) bytes += column.size();
  }
  if (bytes > Table::kMaxMovedBytes) {
    throw std::invalid_argument(absl::StrFormat(
        "The call would move %d bytes of stored rows (those after the rows "
        "it replaces or removes), more than the %d one call may move; "
        "change fewer combinations per call, or a window nearer the end",
        bytes, Table::kMaxMovedBytes));
  }
}

}  // namespace

void Table::PrepareWindows(const ColumnSpan& time, const std::vector<Run>& runs,
                           const std::vector<SubTable*>& sub_tables,
                           std::vector<SubTable::Pending>* pending,
                           std::vector<std::vector<std::string>>* moved) const {
  // Each combination's window: the first row of its first run and the last
  // row of its last run (CheckRuns saw that its times do not go back).
  std::vector<std::pair<int64_t, int64_t>> window(sub_tables.size());
  std::vector<bool> seen(sub_tables.size());
  for (const Run& run : runs) {
    auto& [first, last] = window[run.combination];
    if (!seen[run.combination]) first = TimeAt(time, run.begin);
    seen[run.combination] = true;
    last = TimeAt(time, run.end - 1);
  }
  moved->assign(sub_tables.size(), {});
  for (size_t c = 0; c < sub_tables.size(); ++c) {
    sub_tables[c]->PrepareWindow(window[c].first, window[c].second,
                                 &(*pending)[c], &(*moved)[c]);
  }
  CheckMovedBytes(*moved);
}

void Table::AddMoved(const std::vector<std::vector<std::string>>& moved,
                     const std::vector<SubTable*>& sub_tables,
                     std::vector<SubTable::Pending>* pending) const {
  for (size_t c = 0; c < sub_tables.size(); ++c) {
    if (moved[c].empty() || moved[c][0].empty()) continue;
    std::vector<ColumnSpan> spans;
    for (const std::string& column : moved[c]) {
      spans.push_back(
          ColumnSpan{column.data(), static_cast<int64_t>(column.size())});
    }
    // Their times are after the window's, so they are all taken.
    sub_tables[c]->Prepare(spans, AppendDataMode::kAppend, &(*pending)[c]);
  }
}

void Table::CheckpointIfLarge() {
  bool checkpoint = false;
  {
    absl::MutexLock lock(&view_mutex_);
    const auto sub_tables = static_cast<uint64_t>(catalog_->size());
    checkpoint =
        log_end_ > std::min(checkpoint_bytes_,
                            kCheckpointFloorBytes +
                                kCheckpointBytesPerSubTable * sub_tables) ||
        log_changes_ > kCheckpointFloorChanges +
                           kCheckpointChangesPerSubTable * sub_tables;
  }
  if (!checkpoint) return;
  try {
    CheckpointLocked();
  } catch (const std::exception&) {
    // The log keeps every row; the next writing call tries again.
  }
}

uint64_t Table::DeleteRows(const proto::Selector& selector) {
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  const std::vector<SubTable*> chosen =
      catalog_->Choose(selector.sub_table_selector());
  std::vector<SubTable::Pending> pending(chosen.size());
  std::vector<std::vector<std::string>> moved(chosen.size());
  uint64_t removed = 0;
  for (size_t s = 0; s < chosen.size(); ++s) {
    const uint64_t rows = chosen[s]->PrepareDelete(selector.time_selector(),
                                                   &pending[s], &moved[s]);
    // Damage that the cut would bury refuses the call.
    if (rows > 0) chosen[s]->CheckColumnFiles();
    removed += rows;
  }
  CheckMovedBytes(moved);
  AddMoved(moved, chosen, &pending);
  proto::LogRecord record;
  for (size_t s = 0; s < chosen.size(); ++s) {
    if (!pending[s].changes()) continue;
    chosen[s]->Describe(pending[s], /*in_files=*/false, record.add_change());
  }
  if (record.change_size() > 0) CommitRecord(std::move(record));
  CheckpointIfLarge();
  call.Finish();
  return removed;
}

void Table::AddColumn(const proto::ColumnSchema& column) {
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  if (schema_->Find(column.name()) != nullptr) {
    throw std::invalid_argument(absl::StrFormat(
        "Column '%s' exists already", absl::CHexEscape(column.name())));
  }
  const std::string& fill = column.fill();
  if (column.type() == proto::ColumnSchema::STRING_REF &&
      fill.find_first_not_of('\0') != std::string::npos) {
    throw std::invalid_argument(absl::StrFormat(
        "Column '%s': the rows stored before a string column read as "
        "missing; its fill must be kMissingString",
        absl::CHexEscape(column.name())));
  }
  if (column.boolean() &&
      fill.find_first_not_of(std::string("\0\1", 2)) != std::string::npos) {
    throw std::invalid_argument(absl::StrFormat(
        "Column '%s': a bool fill is 0 or 1", absl::CHexEscape(column.name())));
  }
  proto::Schema schema;
  schema.ParseFromString(schema_wire_);
  proto::ColumnSchema* added = schema.add_value_column();
  *added = column;
  // Checked now; the record's number is set once it is known.
  added->set_added_lsn(1);
  Schema checked(schema);
  CommitSchema(std::move(schema));
  call.Finish();
}

void Table::DropColumn(const std::string& name) {
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  const Column* column = schema_->Find(name);
  if (column == nullptr) {
    throw std::invalid_argument(absl::StrFormat(
        "Column '%s' is not a column of the table", absl::CHexEscape(name)));
  }
  if (column->kind != Column::Kind::kValue) {
    throw std::invalid_argument(absl::StrFormat(
        "Column '%s' is not a value column; only value columns can be dropped",
        absl::CHexEscape(name)));
  }
  proto::Schema schema;
  schema.ParseFromString(schema_wire_);
  proto::Schema kept = schema;
  kept.clear_value_column();
  for (const proto::ColumnSchema& value : schema.value_column()) {
    if (value.name() != name) *kept.add_value_column() = value;
  }
  CommitSchema(std::move(kept));
  call.Finish();
}

void Table::CommitSchema(proto::Schema schema) {
  // The record must follow no change of the log, so that every sub-table's
  // META.pb holds its rows as of the record (see proto::SubTable); the
  // first change of columns, no record at all, since the header it writes
  // changes how every record checks out.
  bool records = false;
  {
    absl::MutexLock lock(&view_mutex_);
    records = !log_marked_ && log_end_ > TableLog::kHeaderSize;
  }
  if (records || !catalog_->Dirty().empty()) CheckpointLocked();
  absl::MutexLock lock(&view_mutex_);
  proto::LogRecord record;
  record.set_lsn(last_lsn_ + 1);
  for (proto::ColumnSchema& column : *schema.mutable_value_column()) {
    if (column.added_lsn() == 1 && schema_->Find(column.name()) == nullptr) {
      column.set_added_lsn(record.lsn());
    }
  }
  *record.mutable_schema() = std::move(schema);
  // The table's first change of columns gives it format version 3 by the
  // log's header, durable with the record (older code refuses the log).
  log_end_ = log_.Append(log_end_, record, log_marked_, /*mark=*/!log_marked_);
  log_marked_ = true;
  format_version_ = std::max(format_version_, kColumnsFormatVersion);
  last_lsn_ = record.lsn();
  // This object's view is of the schema before: it folds nothing and
  // takes no other call.
  stale_ = true;
  wrote_ = false;
}

}  // namespace vireo
