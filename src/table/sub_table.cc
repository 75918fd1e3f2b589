#include "src/table/sub_table.h"

#include <algorithm>
#include <cstring>
#include <optional>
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

// Rows of the time column read and checked at a time: 1 MiB, which stays
// in the cache between the read and the check.
constexpr int64_t kCheckedTimeRows = int64_t{1} << 17;

int64_t LoadTimestamp(const char* data, int64_t row) {
  int64_t ts;
  std::memcpy(&ts, data + row * sizeof(int64_t), sizeof(ts));
  return ts;
}

// Throws CorruptionError, naming `meta_path`, unless `index` describes its
// rows in time order.
void CheckConsistent(const TimeIndex& index, const std::string& meta_path) {
  if (!index.IsConsistent()) {
    throw CorruptionError(
        meta_path,
        absl::StrFormat("The time index in %s is corrupt: its entries do not "
                        "describe %d rows in time order",
                        meta_path, index.num_rows));
  }
}

}  // namespace

SubTable::SubTable(Env* env, const std::string& table_dir, const Schema& schema,
                   int64_t index_density, const proto::SubTableId& sub_table_id,
                   bool create)
    : env_(env),
      schema_(schema),
      index_density_(static_cast<uint64_t>(index_density)),
      sub_table_dir_(absl::StrCat(table_dir, "/", sub_table_id.id())),
      meta_path_(absl::StrCat(sub_table_dir_, "/", "META.pb")),
      lock_path_(absl::StrCat(sub_table_dir_, "/", "mess.lock")) {
  // Nobody else can see the sub-table yet; the lock only satisfies the
  // annotations.
  absl::MutexLock lock(&mutex_);
  const bool stored = ReadProtoWithRecovery(env_, meta_path_, &meta_);
  if (stored) {
    VIREO_CHECK_EQ(meta_.id().id(), sub_table_id.id())
        << "Inconsistent table id. weird... (" << meta_path_ << ")";
  } else {
    *meta_.mutable_id() = sub_table_id;
  }
  id_ = meta_.id();
  LoadIndex();
  CheckConsistent(index_, meta_path_);

  column_meta_.resize(schema_.columns().size());
  for (const auto& column : schema_.columns()) {
    ColumnMeta& meta = column_meta_[column->index];
    meta.row_size = column->row_size;
    if (column->has_file()) {
      meta.path = absl::StrCat(sub_table_dir_, "/", column->file_name());
      continue;
    }
    auto tag = meta_.id().tag().find(column->name);
    VIREO_CHECK(tag != meta_.id().tag().end())
        << "Tag for column not found in sub table id specification: "
        << column->name << " " << meta_.id().DebugString() << " (" << meta_path_
        << ")";
    meta.tag_str_ref = tag->second;
  }

  if (!stored) {
    // Rows without the metadata that counts them cannot be read back.
    for (const Column* column : schema_.data_columns()) {
      const std::string& path = Meta(*column).path;
      uint64_t size = 0;
      if (FileSize(env_, path, &size) && size > 0) {
        throw CorruptionError(
            meta_path_,
            absl::StrFormat("Sub table %s has no %s, but its column file %s "
                            "holds %d bytes",
                            sub_table_dir_, meta_path_, path, size));
      }
    }
  }
  if (create) {
    // A directory of another combination with the same id string is
    // refused by the catalog, which sees its tags.
    const bool same_tags = google::protobuf::util::MessageDifferencer::Equals(
        meta_.id(), sub_table_id);
    if (index_.num_rows > 0 && same_tags) {
      throw CorruptionError(
          meta_path_,
          absl::StrFormat("Sub table directory %s holds %d committed rows, "
                          "but the table does not list it",
                          sub_table_dir_, index_.num_rows));
    }
  }
}

void SubTable::Reload() {
  // Read under the lock, so that a change this object publishes meanwhile
  // is not replaced by the version before it.
  absl::MutexLock lock(&mutex_);
  proto::SubTable stored;
  if (!ReadProtoWithRecovery(env_, meta_path_, &stored)) {
    *stored.mutable_id() = id_;
  } else if (stored.id().id() != id_.id()) {
    throw CorruptionError(
        meta_path_, absl::StrFormat("%s holds sub table '%s', not '%s'",
                                    meta_path_, stored.id().id(), id_.id()));
  }
  TimeIndex index;
  index.LoadFrom(stored);
  CheckConsistent(index, meta_path_);
  meta_ = std::move(stored);
  index_ = std::move(index);
  ++generation_;
  clean_ = false;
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
  for (const Column* column : schema_.data_columns()) {
    const ColumnMeta& meta = Meta(*column);
    if (StatPath(env_, meta.path) != PathKind::kMissing) continue;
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

RowRange SubTable::Locate(const proto::TimeSelector& selector,
                          File* time_file) const {
  File own;
  if (time_file == nullptr) time_file = &own;
  return index_.Locate(selector, [&](int64_t begin, int64_t end, int64_t* dst) {
    // Called within Locate, which runs under the lock.
    mutex_.AssertReaderHeld();
    ReadColumn(schema_.time(), begin, end, reinterpret_cast<char*>(dst),
               time_file);
  });
}

void SubTable::ReadColumn(const Column& column, int64_t begin, int64_t end,
                          char* dst, File* file) const {
  const ColumnMeta& meta = Meta(column);
  if (!column.has_file()) {
    meta.ReadRowsInto(env_, begin, end, dst);
    return;
  }
  File own;
  if (file == nullptr) file = &own;
  // Reads rows [b, e) to their place in dst.
  auto read = [&](int64_t b, int64_t e) {
    try {
      meta.ReadRowsInto(env_, b, e, dst + (b - begin) * column.row_size, file);
    } catch (const CorruptionError&) {
      // A file that ends before the committed rows: say which count it
      // disagrees with.
      uint64_t size = 0;
      const uint64_t needed = index_.num_rows * column.row_size;
      if (FileSize(env_, meta.path, &size) && size < needed) {
        throw CorruptionError(
            meta.path,
            absl::StrFormat("Column file %s holds %d bytes, but %s counts %d "
                            "rows of %d bytes",
                            meta.path, size, meta_path_, index_.num_rows,
                            column.row_size));
      }
      throw;
    }
  };
  if (column.kind != Column::Kind::kTime) {
    read(begin, end);
    return;
  }
  // Timestamps are checked against the index block by block, each right
  // after its read while it is still in the cache, rather than in a second
  // pass over the whole result. Each block is checked together with the
  // last row of the block before, so that the blocks together are checked
  // exactly as the whole range would be.
  const auto* t = reinterpret_cast<const int64_t*>(dst);
  for (int64_t b = begin; b < end; b += kCheckedTimeRows) {
    const int64_t e = std::min(end, b + kCheckedTimeRows);
    read(b, e);
    const int64_t from = b > begin ? b - 1 : b;
    if (!index_.Agrees(from, e, t + (from - begin))) {
      throw CorruptionError(
          meta.path,
          absl::StrFormat("Timestamps of rows [%d, %d) in %s do not agree "
                          "with the time index in %s",
                          begin, end, meta.path, meta_path_));
    }
  }
}

void SubTable::ReadRange(const RowRange& range,
                         const std::vector<const Column*>& columns,
                         const std::vector<char*>& dst, File* time_file) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    ReadColumn(*columns[i], range.begin, range.end, dst[i],
               columns[i]->kind == Column::Kind::kTime ? time_file : nullptr);
  }
}

SubTable::ReadPlan SubTable::Plan(const proto::TimeSelector& selector) {
  absl::ReaderMutexLock lock(&mutex_);
  const RowRange range = Locate(selector);
  return ReadPlan{range.begin, range.end, generation_};
}

bool SubTable::ReadPlanned(const ReadPlan& plan,
                           const std::vector<const Column*>& columns,
                           const std::vector<char*>& dst) {
  absl::ReaderMutexLock lock(&mutex_);
  if (generation_ != plan.generation) return false;
  ReadRange(RowRange{plan.begin, plan.end}, columns, dst, nullptr);
  return true;
}

SubTable::ReadPlan SubTable::PlanAndRead(
    const proto::TimeSelector& selector,
    const std::vector<const Column*>& columns,
    const std::function<std::vector<char*>(int64_t rows)>& place) {
  absl::ReaderMutexLock lock(&mutex_);
  File time_file;  // the index blocks and the rows share one descriptor
  const RowRange range = Locate(selector, &time_file);
  if (range.end > range.begin) {
    ReadRange(range, columns, place(range.end - range.begin), &time_file);
  }
  return ReadPlan{range.begin, range.end, generation_};
}

int64_t SubTable::RowsToSkip(const std::string& id, const ColumnSpan& time,
                             AppendDataMode mode, int64_t latest,
                             bool has_rows) {
  const int64_t rows = time.size / static_cast<int64_t>(sizeof(int64_t));
  const int64_t before = latest;
  int64_t skip = 0;
  int64_t accepted = 0;
  for (int64_t j = 0; j < rows; ++j) {
    const int64_t t = LoadTimestamp(time.data, j);
    if (t < latest) {
      if (mode != AppendDataMode::kSkipOverlap) {
        throw std::invalid_argument(absl::StrFormat(
            "Out of range timestamp for sub table %s, latest inserted was %d, "
            "tried to insert %d (append mode: %d)",
            id, accepted > 0 ? latest : before, t,
            static_cast<uint32_t>(mode)));
      }
      if (accepted > 0) {
        throw std::invalid_argument(absl::StrFormat(
            "Overlap was skipped, accepted %d rows so far, but it seems like "
            "there are out of order rows afterwards at position %d",
            accepted, j));
      }
      ++skip;
      continue;
    }
    // A row equal to the latest stored one is a duplicate; an empty
    // sub-table has no latest row, whatever its sentinel says.
    if (t == latest && mode == AppendDataMode::kSkipOverlap && accepted == 0 &&
        has_rows) {
      ++skip;
      continue;
    }
    latest = t;
    ++accepted;
  }
  return skip;
}

void SubTable::CheckColumnFiles() const {
  absl::ReaderMutexLock lock(&mutex_);
  for (const Column* column : schema_.data_columns()) {
    const ColumnMeta& meta = Meta(*column);
    const uint64_t bytes =
        index_.num_rows * static_cast<uint64_t>(meta.row_size);
    if (bytes == 0) continue;
    uint64_t size = 0;
    if (!FileSize(env_, meta.path, &size)) {
      throw CorruptionError(
          meta.path, absl::StrFormat("Column file %s is missing, but %d rows "
                                     "are committed (%s)",
                                     meta.path, index_.num_rows, meta_path_));
    }
    if (size < bytes) {
      throw CorruptionError(
          meta.path,
          absl::StrFormat("Column file %s holds %d bytes, fewer than the %d "
                          "committed rows of %d bytes each",
                          meta.path, size, index_.num_rows, meta.row_size));
    }
  }
}

SubTable::Latest SubTable::latest() const {
  absl::ReaderMutexLock lock(&mutex_);
  return Latest{index_.last_ts, index_.num_rows > 0};
}

bool SubTable::Truncates(const ColumnSpan& time, AppendDataMode mode,
                         const Change& change) const {
  absl::ReaderMutexLock lock(&mutex_);
  if (mode == AppendDataMode::kTruncateExisting) return true;
  const int64_t latest =
      change.index.has_value() ? change.index->last_ts : index_.last_ts;
  return mode == AppendDataMode::kTruncateExistingOverlap &&
         time.size >= static_cast<int64_t>(sizeof(int64_t)) &&
         LoadTimestamp(time.data, 0) <= latest;
}

int64_t SubTable::Prepare(const std::vector<ColumnSpan>& data,
                          AppendDataMode mode, Change* change) {
  absl::MutexLock lock(&mutex_);
  VIREO_CHECK_EQ(data.size(), schema_.data_columns().size())
      << "Must specify data for all non-tag columns!";
  if (!change->index.has_value()) {
    if (!clean_) {
      MakeFiles();
      // Repair what an interrupted change left behind; the marker goes with
      // the next change that ends.
      clean_ = StatPath(env_, lock_path_) == PathKind::kMissing;
      if (!clean_) TruncateColumnFiles(index_.num_rows);
    }
    if (mode == AppendDataMode::kTruncateExisting) TruncateRows(0);
    const ColumnSpan& time = data[0];
    if (mode == AppendDataMode::kTruncateExistingOverlap &&
        time.size >= static_cast<int64_t>(sizeof(int64_t)) &&
        LoadTimestamp(time.data, 0) <= index_.last_ts) {
      proto::TimeSelector overlap;
      overlap.set_start(LoadTimestamp(time.data, 0));
      TruncateRows(static_cast<uint64_t>(Locate(overlap).begin));
    }
    change->committed = index_.num_rows;
    change->index = index_;
    change->pieces.assign(data.size(), {});
  }

  const ColumnSpan& time = data[0];
  const int64_t num_extra_rows =
      time.size / static_cast<int64_t>(sizeof(int64_t));
  TimeIndex index = *change->index;
  const int64_t skip =
      RowsToSkip(id_.id(), time, mode, index.last_ts, index.num_rows > 0);
  for (int64_t j = skip; j < num_extra_rows; ++j) {
    index.AddRow(LoadTimestamp(time.data, j), index_density_);
  }
  const int64_t accepted = num_extra_rows - skip;
  if (accepted == 0) return 0;
  const std::vector<const Column*>& columns = schema_.data_columns();
  for (size_t c = 0; c < columns.size(); ++c) {
    const int64_t byte_skip = columns[c]->row_size * skip;
    change->pieces[c].push_back(
        ColumnSpan{data[c].data + byte_skip, data[c].size - byte_skip});
  }
  change->index = std::move(index);
  return accepted;
}

void SubTable::StageFiles(std::vector<File>* files, size_t* staged,
                          std::vector<std::string>* parents) {
  absl::MutexLock lock(&mutex_);
  VIREO_CHECK(MaybeCreateDir(env_, sub_table_dir_, parents))
      << "Failed to create sub table dir " << sub_table_dir_;
  if (StatPath(env_, meta_path_) == PathKind::kMissing &&
      StatPath(env_, absl::StrCat(meta_path_, ".lock")) == PathKind::kMissing) {
    const std::string tmp_path = absl::StrCat(meta_path_, ".tmp");
    const std::string bytes = meta_.SerializeAsString();
    File f = File::Open(env_, tmp_path, File::Mode::kTruncate);
    if (!f.is_open() || !f.WriteAt(0, bytes.data(), bytes.size())) {
      throw IoError("write", tmp_path, f.error());
    }
    if (files != nullptr) {
      files->push_back(std::move(f));
    } else if (!f.Close()) {
      throw IoError("close", tmp_path, f.error());
    }
    ++*staged;
    meta_staged_ = true;
  }
  for (const Column* column : schema_.data_columns()) {
    const ColumnMeta& meta = Meta(*column);
    if (StatPath(env_, meta.path) != PathKind::kMissing) continue;
    File f = File::Open(env_, meta.path, File::Mode::kCreate);
    VIREO_CHECK(f.is_open())
        << "Could not open file for write at: " << meta.path << " ("
        << f.error_text() << ")";
  }
}

void SubTable::PlaceFiles() {
  absl::MutexLock lock(&mutex_);
  if (!meta_staged_) return;
  int err = 0;
  const std::string tmp_path = absl::StrCat(meta_path_, ".tmp");
  if (!RenameFile(env_, tmp_path, meta_path_, &err)) {
    throw IoError("rename", tmp_path, err);
  }
  meta_staged_ = false;
}

std::string SubTable::BeginChange() {
  absl::MutexLock lock(&mutex_);
  clean_ = false;
  WriteProto(env_, lock_path_, proto::Dummy());
  return sub_table_dir_;
}

void SubTable::WriteChange(const Change& change, std::vector<File>* files) {
  absl::MutexLock lock(&mutex_);
  const std::vector<const Column*>& columns = schema_.data_columns();
  for (size_t c = 0; c < columns.size(); ++c) {
    File file =
        Meta(*columns[c]).WriteRows(env_, change.committed, change.pieces[c]);
    if (files != nullptr) {
      files->push_back(std::move(file));
    } else if (!file.Close()) {
      throw IoError("close", file.path(), file.error());
    }
  }
}

Replacement SubTable::StageCommit(const Change& change) {
  absl::MutexLock lock(&mutex_);
  proto::SubTable meta = meta_;
  change.index->StoreTo(meta.mutable_index());
  Replacement replacement(env_, meta_path_, meta);
  replacement.Stage();
  return replacement;
}

void SubTable::Publish(Change&& change) {
  absl::MutexLock lock(&mutex_);
  ++generation_;
  index_ = std::move(*change.index);
  StoreIndex();
}

void SubTable::EndChange() {
  absl::MutexLock lock(&mutex_);
  // The change is committed: a marker that cannot be removed stays, and the
  // next change cuts the files back to the committed rows, which keeps them.
  int err = 0;
  clean_ = RemoveFile(env_, lock_path_, &err);
}

void SubTable::UndoChange() {
  absl::MutexLock lock(&mutex_);
  TruncateColumnFiles(index_.num_rows);
  RemoveMessLock();
  clean_ = true;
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

void SubTable::TruncateRows(uint64_t n) {
  int64_t last_row_ts = 0;
  if (n > 0) {
    const auto row = static_cast<int64_t>(n);
    Meta(schema_.time())
        .ReadRowsInto(env_, row - 1, row,
                      reinterpret_cast<char*>(&last_row_ts));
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
  // Files are only ever cut back, never extended: a file shorter than the
  // rows to keep is damaged, and zeros would hide that. The other files are
  // still cut, then the damage is reported.
  std::optional<CorruptionError> damage;
  for (const Column* column : schema_.data_columns()) {
    const ColumnMeta& meta = Meta(*column);
    const uint64_t bytes = n * static_cast<uint64_t>(meta.row_size);
    uint64_t size = 0;
    const bool exists = FileSize(env_, meta.path, &size);
    // Files already at the right length are not opened, so that undoing a
    // write that failed on an unwritable file does not fail on it again.
    if ((!exists && bytes == 0) || (exists && size == bytes)) continue;
    if (exists && size < bytes) {
      if (!damage.has_value()) {
        damage.emplace(
            meta.path,
            absl::StrFormat("Column file %s holds %d bytes, fewer than the %d "
                            "committed rows of %d bytes each",
                            meta.path, size, n, meta.row_size));
      }
      continue;
    }
    File f = File::Open(env_, meta.path, File::Mode::kWrite);
    if (!f.is_open()) throw IoError("open", meta.path, f.error());
    if (!f.Truncate(bytes)) throw IoError("truncate", meta.path, f.error());
    if (!f.Sync()) throw IoError("fdatasync", meta.path, f.error());
    if (!f.Close()) throw IoError("close", meta.path, f.error());
  }
  if (damage.has_value()) throw *damage;
}

}  // namespace vireo
