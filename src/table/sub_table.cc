#include "src/table/sub_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/proto_io.h"

namespace vireo {
namespace {

int64_t LoadTimestamp(const char* data, int64_t row) {
  int64_t ts;
  std::memcpy(&ts, data + row * sizeof(int64_t), sizeof(ts));
  return ts;
}

const ColumnMeta& FindColumn(
    const absl::flat_hash_map<std::string, ColumnMeta>& column_meta,
    const std::string& name) {
  auto it = column_meta.find(name);
  if (it == column_meta.end()) {
    throw std::out_of_range(
        absl::StrFormat("Column '%s' is not a column of the table", name));
  }
  return it->second;
}

}  // namespace

SubTable::SubTable(Env* env, const std::string& table_dir,
                   const proto::Table& table_meta,
                   const proto::SubTableId& sub_table_id, bool create)
    : env_(env),
      table_meta_(table_meta),
      sub_table_dir_(absl::StrCat(table_dir, "/", sub_table_id.id())),
      meta_path_(absl::StrCat(sub_table_dir_, "/", "META.pb")),
      lock_path_(absl::StrCat(sub_table_dir_, "/", "mess.lock")),
      time_column_(table_meta.schema().time_column()) {
  // Nobody else can see the sub-table yet; the lock only satisfies the
  // annotations.
  absl::MutexLock lock(&mutex_);
  const bool stored = ReadProtoWithRecovery(env_, meta_path_, &meta_);
  if (stored) {
    VIREO_CHECK_EQ(meta_.id().id(), sub_table_id.id())
        << "Inconsistent table id. weird...";
  } else {
    *meta_.mutable_id() = sub_table_id;
  }
  id_ = meta_.id();
  LoadIndex();
  if (!index_.IsConsistent()) {
    throw CorruptionError(
        meta_path_,
        absl::StrFormat("The time index in %s is corrupt: its entries do not "
                        "describe %d rows in time order",
                        meta_path_, index_.num_rows));
  }

  const proto::Schema& schema = table_meta_.schema();
  for (const proto::ColumnSchema& column : schema.value_column()) {
    ColumnMeta& meta = column_meta_[column.name()];
    meta = ColumnMeta();
    meta.path = absl::StrCat(sub_table_dir_, "/", column.name(), ".bin");
    meta.type = column.type();
    meta.width = column.width();
  }
  for (const std::string& tag_column : schema.tag_column()) {
    VIREO_CHECK(meta_.id().tag().count(tag_column) > 0)
        << "Tag for column not found in sub table id specification: "
        << tag_column << " " << meta_.id().DebugString();
    ColumnMeta& meta = column_meta_[tag_column];
    meta = ColumnMeta();
    meta.type = proto::ColumnSchema::STRING_REF;
    meta.tag_str_ref = meta_.id().tag().at(tag_column);
  }
  ColumnMeta& time = column_meta_[time_column_];
  time = ColumnMeta();
  time.path = absl::StrCat(sub_table_dir_, "/", time_column_, ".bin");
  time.type = proto::ColumnSchema::INT64;
  for (auto& [name, meta] : column_meta_) {
    meta.type_size = GetTypeSize(meta.type);
    meta.row_size = meta.type_size * meta.width;
  }

  if (!stored) {
    // Rows without the metadata that counts them cannot be read back.
    for (const auto& [name, meta] : column_meta_) {
      uint64_t size = 0;
      if (!meta.path.empty() && FileSize(env_, meta.path, &size) && size > 0) {
        throw CorruptionError(
            meta_path_,
            absl::StrFormat("Sub table %s has no %s, but its column file %s "
                            "holds %d bytes",
                            sub_table_dir_, meta_path_, meta.path, size));
      }
    }
  }
  if (create) {
    // A directory of another combination with the same id string is
    // refused by the table, which sees its tags.
    const bool same_tags = google::protobuf::util::MessageDifferencer::Equals(
        meta_.id(), sub_table_id);
    if (index_.num_rows > 0 && same_tags) {
      throw CorruptionError(
          meta_path_,
          absl::StrFormat("Sub table directory %s holds %d committed rows, "
                          "but the table does not list it",
                          sub_table_dir_, index_.num_rows));
    }
    MakeFiles();
  }
}

void SubTable::MakeFiles() {
  VIREO_CHECK(MaybeCreateDir(env_, sub_table_dir_))
      << "Failed to create sub table dir " << sub_table_dir_;
  bool created = false;
  if (StatPath(env_, meta_path_) == PathKind::kMissing &&
      StatPath(env_, absl::StrCat(meta_path_, ".lock")) == PathKind::kMissing) {
    WriteNewProto(env_, meta_path_, meta_);
    created = true;
  }
  for (const auto& [name, meta] : column_meta_) {
    if (meta.path.empty() || StatPath(env_, meta.path) != PathKind::kMissing) {
      continue;
    }
    // Rows whose file is gone are not papered over with an empty file: the
    // write to it fails, naming it, until the rows are truncated away.
    if (index_.num_rows > 0) continue;
    File f = File::Open(env_, meta.path, File::Mode::kCreate);
    VIREO_CHECK(f.is_open())
        << "Could not open file for write at: " << meta.path << " ("
        << f.error_text() << ")";
    f.Close();
    VIREO_CHECK(f.good()) << "Something went wrong when writing: " << meta.path;
    created = true;
  }
  int err = 0;
  if (created && !SyncDir(env_, sub_table_dir_, &err)) {
    throw IoError("fsync directory", sub_table_dir_, err);
  }
}

void SubTable::LoadIndex() { index_.LoadFrom(meta_); }

void SubTable::StoreIndex() { index_.StoreTo(meta_.mutable_index()); }

const ColumnMeta& SubTable::TimeColumn() const {
  return column_meta_.at(time_column_);
}

int64_t SubTable::FirstRowAfterPrefix(int64_t entries_in_prefix, int64_t bound,
                                      bool inclusive, File* time_file) const {
  // Rows up to pos[k - 1] belong to the prefix (timestamps below `bound`, or
  // not above it when `inclusive`); row pos[k], if any, does not. The first
  // row outside the prefix therefore lies in (pos[k - 1], pos[k]].
  const int64_t k = entries_in_prefix;
  if (k == 0) return 0;
  const int64_t entries = static_cast<int64_t>(index_.pos.size());
  const int64_t lo = index_.pos[k - 1] + 1;
  const int64_t hi =
      k < entries ? index_.pos[k] : static_cast<int64_t>(index_.num_rows);
  if (hi <= lo) return lo;
  Buffer block =
      AllocateBuffer((hi - lo) * static_cast<int64_t>(sizeof(int64_t)));
  TimeColumn().ReadRowsInto(env_, lo, hi, block.get(), time_file);
  const auto* t = reinterpret_cast<const int64_t*>(block.get());
  return lo + (inclusive ? c_upper_bound(t, t + (hi - lo), bound)
                         : c_lower_bound(t, t + (hi - lo), bound));
}

RowRange SubTable::LocateRows(const proto::TimeSelector& selector,
                              File* time_file) const {
  File own;
  if (time_file == nullptr) time_file = &own;
  const auto num_rows = static_cast<int64_t>(index_.num_rows);
  RowRange range;
  if (selector.has_last_n()) {
    const int64_t k = static_cast<int64_t>(
        std::min<uint64_t>(index_.num_rows, selector.last_n()));
    range.begin = num_rows - k;
    range.end = num_rows;
    return range;
  }
  if (num_rows == 0) return range;
  if (selector.has_end() && index_.value[0] > selector.end()) return range;
  if (selector.has_start() && index_.last_ts < selector.start()) return range;

  const int64_t* first = index_.value.data();
  const int64_t* last = first + index_.value.size();
  int64_t begin = 0;
  int64_t end = num_rows;
  if (selector.has_start()) {
    // The first row not below start (or above it, when start is excluded).
    const bool inclusive = !selector.include_start();
    const int64_t k = inclusive ? c_upper_bound(first, last, selector.start())
                                : c_lower_bound(first, last, selector.start());
    begin = FirstRowAfterPrefix(k, selector.start(), inclusive, time_file);
  }
  if (selector.has_end()) {
    // The first row above end (or not below it, when end is excluded).
    const bool inclusive = selector.include_end();
    const int64_t k = inclusive ? c_upper_bound(first, last, selector.end())
                                : c_lower_bound(first, last, selector.end());
    end = FirstRowAfterPrefix(k, selector.end(), inclusive, time_file);
  }
  if (end - begin < 1) return range;
  range.begin = begin;
  range.end = end;
  return range;
}

RowRange SubTable::TimeLookup(const proto::TimeSelector& selector,
                              bool with_time) const {
  RowRange range = LocateRows(selector);
  if (selector.has_last_n() || (with_time && range.end > range.begin)) {
    range.time = TimeColumn().ReadRows(env_, {{range.begin, range.end}});
  }
  return range;
}

SubTable::ReadPlan SubTable::PlanRead(const proto::Selector& selector,
                                      const std::vector<std::string>& columns) {
  absl::ReaderMutexLock lock(&mutex_);
  RowRange range = LocateRows(selector.time_selector());
  ReadPlan plan;
  plan.generation = generation_;
  if (range.begin == 0 && range.end == 0) return plan;
  for (const std::string& name : columns) FindColumn(column_meta_, name);
  plan.begin = range.begin;
  plan.end = range.end;
  return plan;
}

bool SubTable::ReadPlanned(const ReadPlan& plan,
                           const std::vector<std::string>& columns,
                           const std::vector<char*>& dst) {
  absl::ReaderMutexLock lock(&mutex_);
  if (generation_ != plan.generation) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    FindColumn(column_meta_, columns[i])
        .ReadRowsInto(env_, plan.begin, plan.end, dst[i]);
  }
  return true;
}

std::optional<absl::flat_hash_map<std::string, RawColumn>> SubTable::Query(
    const proto::Selector& selector, const std::vector<std::string>& columns) {
  absl::ReaderMutexLock lock(&mutex_);
  File time_file;
  RowRange range = LocateRows(selector.time_selector(), &time_file);
  if (range.begin == 0 && range.end == 0) return std::nullopt;
  absl::flat_hash_map<std::string, RawColumn> result;
  for (const std::string& name : columns) {
    const ColumnMeta& meta = FindColumn(column_meta_, name);
    RawColumn column;
    column.size = (range.end - range.begin) * meta.row_size;
    column.data = AllocateBuffer(column.size);
    meta.ReadRowsInto(env_, range.begin, range.end, column.data.get(),
                      name == time_column_ ? &time_file : nullptr);
    result[name] = std::move(column);
  }
  return result;
}

void SubTable::Append(
    const absl::flat_hash_map<std::string, ColumnSpan>& column_data,
    AppendDataMode mode) {
  absl::MutexLock lock(&mutex_);
  ++generation_;
  VIREO_CHECK_EQ(
      column_data.size(),
      column_meta_.size() -
          static_cast<size_t>(table_meta_.schema().tag_column_size()))
      << "Must specify data for all non-tag columns!";

  MakeFiles();
  // Repair what an interrupted change left behind.
  if (StatPath(env_, lock_path_) != PathKind::kMissing) {
    TruncateColumnFiles(index_.num_rows);
  }
  if (mode == AppendDataMode::kTruncateExisting) TruncateRows(0);

  const ColumnSpan& time = column_data.at(time_column_);
  if (time.size < static_cast<int64_t>(sizeof(int64_t))) return;
  const int64_t num_extra_rows =
      time.size / static_cast<int64_t>(sizeof(int64_t));

  if (mode == AppendDataMode::kTruncateExistingOverlap &&
      LoadTimestamp(time.data, 0) <= index_.last_ts) {
    proto::TimeSelector overlap;
    overlap.set_start(LoadTimestamp(time.data, 0));
    TruncateRows(static_cast<uint64_t>(TimeLookup(overlap, false).begin));
  }

  const auto density = static_cast<uint64_t>(table_meta_.index_density());
  int64_t accepted = 0;
  for (int64_t j = 0; j < num_extra_rows; ++j) {
    const int64_t t = LoadTimestamp(time.data, j);
    const int64_t latest = index_.last_ts;
    if (t < latest) {
      if (mode != AppendDataMode::kSkipOverlap) {
        LoadIndex();
        throw std::invalid_argument(absl::StrFormat(
            "Out of range timestamp for sub table %s, latest inserted was %d, "
            "tried to insert %d (append mode: %d)",
            id_.id(), index_.last_ts, t, static_cast<uint32_t>(mode)));
      }
      if (accepted > 0) {
        LoadIndex();
        throw std::invalid_argument(absl::StrFormat(
            "Overlap was skipped, accepted %d rows so far, but it seems like "
            "there are out of order rows afterwards at position %d",
            accepted, j));
      }
      continue;
    }
    // A row equal to the latest stored one is a duplicate; an empty
    // sub-table has no latest row, whatever its sentinel says.
    if (t == latest && mode == AppendDataMode::kSkipOverlap && accepted == 0 &&
        index_.num_rows > 0) {
      continue;
    }
    index_.AddRow(t, density);
    ++accepted;
  }
  if (accepted == 0) return;
  WriteRows(column_data, num_extra_rows, num_extra_rows - accepted);
}

void SubTable::WriteMessLock() {
  WriteProto(env_, lock_path_, proto::Dummy());
  int err = 0;
  if (!SyncDir(env_, sub_table_dir_, &err)) {
    throw IoError("fsync directory", sub_table_dir_, err);
  }
}

void SubTable::RemoveMessLock() {
  int err = 0;
  VIREO_CHECK(RemoveFile(env_, lock_path_, &err))
      << "Could not remove " << lock_path_ << ": " << std::strerror(err);
}

void SubTable::CommitIndex() {
  const bool had_index = meta_.has_index();
  proto::Index previous;
  previous.Swap(meta_.mutable_index());
  StoreIndex();
  try {
    AtomicWriteProto(env_, meta_path_, meta_);
  } catch (const IoError&) {
    meta_.mutable_index()->Swap(&previous);
    if (!had_index) meta_.clear_index();
    throw;
  }
}

void SubTable::WriteRows(
    const absl::flat_hash_map<std::string, ColumnSpan>& column_data,
    int64_t num_extra_rows, int64_t row_skip) {
  try {
    MakeFiles();
    WriteMessLock();
  } catch (...) {
    LoadIndex();
    throw;
  }
  const uint64_t committed = meta_.index().num_rows();
  try {
    for (const auto& [name, raw_column_data] : column_data) {
      const ColumnMeta& column_meta = column_meta_.at(name);
      VIREO_CHECK_EQ(column_meta.row_size * num_extra_rows,
                     raw_column_data.size)
          << "Bad data size for column: " << name;
      const int64_t byte_skip = column_meta.row_size * row_skip;
      VIREO_CHECK_GT(raw_column_data.size, byte_skip);
      column_meta.WriteRows(env_, committed, raw_column_data.data + byte_skip,
                            raw_column_data.size - byte_skip);
    }
    CommitIndex();
  } catch (...) {
    // Undo: the index and the files return to the committed rows. If the
    // undo itself fails, its error propagates instead and mess.lock stays
    // for the next append to repair.
    LoadIndex();
    TruncateColumnFiles(index_.num_rows);
    RemoveMessLock();
    throw;
  }
  RemoveMessLock();
}

void SubTable::TruncateRows(uint64_t n) {
  int64_t last_row_ts = 0;
  if (n > 0) {
    const auto row = static_cast<int64_t>(n);
    RawColumn last = TimeColumn().ReadRows(env_, {{row - 1, row}});
    last_row_ts = LoadTimestamp(last.data.get(), 0);
  }
  WriteMessLock();
  index_.Truncate(n, last_row_ts);
  try {
    CommitIndex();
  } catch (...) {
    LoadIndex();
    RemoveMessLock();
    throw;
  }
  TruncateColumnFiles(n);
  RemoveMessLock();
}

void SubTable::TruncateColumnFiles(uint64_t n) {
  for (const auto& [name, meta] : column_meta_) {
    if (meta.path.empty()) continue;
    const uint64_t bytes = n * static_cast<uint64_t>(meta.row_size);
    uint64_t size = 0;
    const bool exists = FileSize(env_, meta.path, &size);
    // Files already at the right length are not opened, so that undoing a
    // write that failed on an unwritable file does not fail on it again.
    if ((!exists && bytes == 0) || (exists && size == bytes)) continue;
    File f = File::Open(env_, meta.path, File::Mode::kWrite);
    if (!f.is_open()) throw IoError("open", meta.path, f.error());
    if (!f.Truncate(bytes)) throw IoError("truncate", meta.path, f.error());
    if (!f.Sync()) throw IoError("fdatasync", meta.path, f.error());
    if (!f.Close()) throw IoError("close", meta.path, f.error());
  }
}

}  // namespace vireo
