#include "src/table/sub_table.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "src/table/block_codec.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/parallel.h"
#include "src/table/proto_io.h"

namespace vireo {
namespace {

// Rows of the time column read and checked at a time: 1 MiB, which stays
// in the cache between the read and the check.
constexpr int64_t kCheckedTimeRows = int64_t{1} << 17;

// Blocks a checkpoint reads, encodes (on all cores) and writes at a time.
constexpr uint64_t kSealedBatchBlocks = 16;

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
                   bool create, bool with_log, bool unlisted)
    : env_(env),
      schema_(schema),
      index_density_(static_cast<uint64_t>(index_density)),
      sub_table_dir_(absl::StrCat(table_dir, "/", sub_table_id.id())),
      meta_path_(absl::StrCat(sub_table_dir_, "/", "META.pb")),
      lock_path_(absl::StrCat(sub_table_dir_, "/", "mess.lock")),
      without_log_(!with_log) {
  // Nobody else can see the sub-table yet; the lock only satisfies the
  // annotations.
  absl::MutexLock lock(&mutex_);
  // A new sub-table's directory is usually not there yet: one look at it
  // spares the look for each file of the metadata.
  const bool stored = !((create || unlisted) &&
                        StatPath(env_, sub_table_dir_) == PathKind::kMissing) &&
                      ReadProtoWithRecovery(env_, meta_path_, &meta_);
  if (stored) {
    VIREO_CHECK_EQ(meta_.id().id(), sub_table_id.id())
        << "Inconsistent table id. weird... (" << meta_path_ << ")";
  } else {
    *meta_.mutable_id() = sub_table_id;
  }
  id_ = meta_.id();
  LoadIndex();
  CheckConsistent(index_, meta_path_);
  file_rows_ = index_.num_rows;

  column_meta_.resize(schema_.columns().size());
  for (const auto& column : schema_.columns()) {
    ColumnMeta& meta = column_meta_[column->index];
    meta.row_size = column->row_size;
    meta.element_size = column->element_size;
    meta.searched = column->kind == Column::Kind::kTime;
    if (column->has_file()) {
      meta.path = absl::StrCat(sub_table_dir_, "/", column->file_name());
      meta.block_path =
          absl::StrCat(sub_table_dir_, "/", column->file_name(), ".blk");
      meta.fill = column->fill;
      has_added_columns_ |= column->added_lsn > 0;
      continue;
    }
    auto tag = meta_.id().tag().find(column->name);
    VIREO_CHECK(tag != meta_.id().tag().end())
        << "Tag for column not found in sub table id specification: "
        << column->name << " " << meta_.id().DebugString() << " (" << meta_path_
        << ")";
    meta.tag_str_ref = tag->second;
  }

  LoadFirstRows();
  LoadSealed();
  tail_.assign(schema_.data_columns().size(), std::string());
  if (!stored && without_log_) {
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
  proto::SubTable previous = std::move(meta_);
  meta_ = std::move(stored);
  TimeIndex previous_index = std::move(index_);
  index_ = std::move(index);
  try {
    LoadFirstRows();
    LoadSealed();
  } catch (const CorruptionError&) {
    meta_ = std::move(previous);
    index_ = std::move(previous_index);
    LoadFirstRows();
    LoadSealed();
    throw;
  }
  file_rows_ = index_.num_rows;
  for (std::string& tail : tail_) tail.clear();
  ++generation_;
}

void SubTable::LoadIndex() { index_.LoadFrom(meta_); }

void SubTable::LoadFirstRows() {
  for (const Column* column : schema_.data_columns()) {
    if (column->added_lsn == 0) continue;
    uint64_t first = 0;
    auto it = meta_.first_row().find(column->name);
    if (it != meta_.first_row().end()) {
      first = it->second;
    } else if (meta_.folded_lsn() < column->added_lsn) {
      // META.pb holds the rows as of the record that added the column.
      first = index_.num_rows;
    }
    if (first > index_.num_rows) {
      throw CorruptionError(
          meta_path_,
          absl::StrFormat("%s says column '%s' was added at row %d, past its "
                          "%d rows",
                          meta_path_, column->name, first, index_.num_rows));
    }
    column_meta_[column->index].first_row = first;
  }
}

void SubTable::LoadSealed() {
  for (const Column* column : schema_.data_columns()) {
    ColumnMeta& meta = column_meta_[column->index];
    const std::string name = column->file_name();
    auto it = meta_.sealed().find(name);
    if (it == meta_.sealed().end()) {
      meta.sealed.Clear();
      meta.path = absl::StrCat(sub_table_dir_, "/", name);
      continue;
    }
    const proto::SealedColumn& sealed = it->second;
    const uint64_t block_rows = sealed.block_rows();
    std::string problem;
    if (block_rows == 0 ? sealed.rows() > 0
                        : (sealed.rows() + block_rows - 1) / block_rows !=
                              static_cast<uint64_t>(sealed.block_size())) {
      problem = absl::StrFormat("%d blocks of %d rows for %d sealed rows",
                                sealed.block_size(), block_rows, sealed.rows());
    } else if (sealed.rows() > index_.num_rows) {
      problem = absl::StrFormat("%d sealed rows of %d", sealed.rows(),
                                index_.num_rows);
    } else if (sealed.raw_file().empty() ||
               sealed.raw_file().find('/') != std::string::npos ||
               sealed.raw_file() == "." || sealed.raw_file() == "..") {
      problem = absl::StrFormat("raw file name '%s'",
                                absl::CHexEscape(sealed.raw_file()));
    }
    for (const proto::SealedBlock& block : sealed.block()) {
      if (!problem.empty()) break;
      if (block.offset() + block.size() > sealed.block_file_end()) {
        problem = "a block past the end of the block file in use";
      }
    }
    if (!problem.empty()) {
      throw CorruptionError(
          meta_path_, absl::StrFormat("%s describes the sealed rows of column "
                                      "'%s' wrongly: %s",
                                      meta_path_, column->name, problem));
    }
    meta.sealed = sealed;
    meta.path = absl::StrCat(sub_table_dir_, "/", sealed.raw_file());
  }
}

void SubTable::StoreFirstRows(proto::SubTable* meta) const {
  meta->clear_first_row();
  for (const Column* column : schema_.data_columns()) {
    if (column->added_lsn == 0) continue;
    (*meta->mutable_first_row())[column->name] = Meta(*column).first_row;
  }
}

void SubTable::StoreIndex() { index_.StoreTo(meta_.mutable_index()); }

RowRange SubTable::Locate(const proto::TimeSelector& selector,
                          File* time_file) const {
  File own;
  if (time_file == nullptr) time_file = &own;
  if (selector.has_pinned_rows() &&
      (meta_.cut_lsn() != selector.pinned_cut_lsn() ||
       index_.num_rows < selector.pinned_rows())) {
    throw ViewChangedError(absl::StrFormat(
        "Sub table %s was cut after its rows were pinned (record %d of the "
        "table log): the rows pinned are gone",
        sub_table_dir_, meta_.cut_lsn()));
  }
  RowRange range =
      index_.Locate(selector, [&](int64_t begin, int64_t end, int64_t* dst) {
        // Called within Locate, which runs under the lock.
        mutex_.AssertReaderHeld();
        ReadColumn(schema_.time(), begin, end, reinterpret_cast<char*>(dst),
                   time_file);
      });
  if (selector.has_pinned_rows()) {
    const auto pinned = static_cast<int64_t>(selector.pinned_rows());
    range.end = std::min(range.end, pinned);
    range.begin = std::min(range.begin, range.end);
  }
  return range;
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
  // Reads rows [b, e) to their place in dst: those in the files, then
  // those held in the log.
  const auto in_files = static_cast<int64_t>(file_rows_);
  const char* const held = tail_[column.data_index].data();
  auto read = [&](int64_t b, int64_t e) {
    if (e > in_files) {
      const int64_t from = std::max(b, in_files);
      std::memcpy(dst + (from - begin) * column.row_size,
                  held + (from - in_files) * column.row_size,
                  (e - from) * column.row_size);
      e = from;
    }
    if (b >= e) return;
    try {
      meta.ReadRowsInto(env_, b, e, dst + (b - begin) * column.row_size, file);
    } catch (const CorruptionError&) {
      // A file that ends before the committed rows: say which count it
      // disagrees with.
      uint64_t size = 0;
      const uint64_t needed =
          (static_cast<uint64_t>(in_files) - meta.raw_first()) *
          column.row_size;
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
  // Timestamps are checked against the index piece by piece, each right
  // after its read or decoding while it is still in the cache, rather than
  // in a second pass over the whole result; sealed blocks on the threads
  // that decode them. Each piece is checked together with the last row of
  // the piece before, once that is read, so that the pieces together are
  // checked exactly as the whole range would be.
  const auto* t = reinterpret_cast<const int64_t*>(dst);
  // Helper threads run the check while this thread holds the lock.
  const TimeIndex* const index = &index_;
  auto check = [&](int64_t b, int64_t e) {
    if (!index->Agrees(b, e, t + (b - begin))) {
      throw CorruptionError(
          meta.path,
          absl::StrFormat("Timestamps of rows [%d, %d) in %s do not agree "
                          "with the time index in %s",
                          begin, end, meta.path, meta_path_));
    }
  };
  // Sealed rows past the files' rows (a cut not yet folded) are not the
  // rows the table holds.
  const int64_t sealed_end =
      std::min({end, static_cast<int64_t>(meta.sealed_rows()), in_files});
  int64_t b = begin;
  if (b < sealed_end) {
    meta.ReadSealed(env_, b, sealed_end, dst, check);
    // The rows where two blocks meet.
    const auto block_rows = static_cast<int64_t>(meta.sealed.block_rows());
    for (int64_t k = b / block_rows + 1; k * block_rows < sealed_end; ++k) {
      check(k * block_rows - 1, k * block_rows + 1);
    }
    b = sealed_end;
  }
  for (; b < end; b += kCheckedTimeRows) {
    const int64_t e = std::min(end, b + kCheckedTimeRows);
    read(b, e);
    check(b > begin ? b - 1 : b, e);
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
  // The sealed blocks that hold the bounds, decoded to find them, serve
  // the read of the rows too.
  KeptBlocks kept;
  // A query of a few sealed blocks asks for them all at once, the blocks
  // of the time column that hold its bounds too: from a cold cache, the
  // disk then reads them together rather than one after another. Where the
  // first of them is in the page cache, the others most likely are too,
  // and the asking (a system call for each column) is skipped.
  const RowRange reach = index_.Reach(selector);
  const ColumnMeta& time = Meta(schema_.time());
  if (!time.SealedCached(env_, reach.begin)) {
    time.WillReadSealed(env_, reach.begin, reach.end);
    for (const Column* column : columns) {
      if (column->has_file() && column->kind != Column::Kind::kTime) {
        Meta(*column).WillReadSealed(env_, reach.begin, reach.end);
      }
    }
  }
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
    uint64_t block_bytes = 0;
    if (std::min(file_rows_, meta.sealed_rows()) > 0 &&
        (!FileSize(env_, meta.block_path, &block_bytes) ||
         block_bytes < meta.sealed.block_file_end())) {
      throw CorruptionError(
          meta.block_path,
          absl::StrFormat("Block file %s holds %d bytes, fewer than the %d "
                          "its sealed blocks use (%s)",
                          meta.block_path, block_bytes,
                          meta.sealed.block_file_end(), meta_path_));
    }
    const uint64_t bytes = file_rows_ > meta.raw_first()
                               ? (file_rows_ - meta.raw_first()) *
                                     static_cast<uint64_t>(meta.row_size)
                               : 0;
    if (bytes == 0) continue;
    uint64_t size = 0;
    if (!FileSize(env_, meta.path, &size)) {
      throw CorruptionError(
          meta.path, absl::StrFormat("Column file %s is missing, but %d rows "
                                     "are committed (%s)",
                                     meta.path, file_rows_, meta_path_));
    }
    if (size < bytes) {
      throw CorruptionError(
          meta.path,
          absl::StrFormat("Column file %s holds %d bytes, fewer than the %d "
                          "committed rows of %d bytes each",
                          meta.path, size, file_rows_, meta.row_size));
    }
  }
}

SubTable::Latest SubTable::latest() const {
  absl::ReaderMutexLock lock(&mutex_);
  return Latest{index_.last_ts, index_.num_rows > 0};
}

SubTable::Stats SubTable::stats() const {
  absl::ReaderMutexLock lock(&mutex_);
  Stats stats;
  stats.rows = index_.num_rows;
  stats.file_rows = file_rows_;
  if (index_.num_rows > 0) {
    stats.first_ts = index_.value.front();
    stats.last_ts = index_.last_ts;
  }
  stats.index_value = index_.value;
  stats.index_pos = index_.pos;
  stats.cut_lsn = meta_.cut_lsn();
  return stats;
}

TimeIndex SubTable::PendingIndex(const Pending& pending) const {
  TimeIndex index = pending.new_index;
  const auto kept = std::lower_bound(index_.pos.begin(), index_.pos.end(),
                                     static_cast<int64_t>(pending.keep)) -
                    index_.pos.begin();
  index.value.insert(index.value.begin(), index_.value.begin(),
                     index_.value.begin() + kept);
  index.pos.insert(index.pos.begin(), index_.pos.begin(),
                   index_.pos.begin() + kept);
  return index;
}

void SubTable::ReadPendingTimes(const Pending& pending, int64_t begin,
                                int64_t end, int64_t* dst) const {
  const auto keep = static_cast<int64_t>(pending.keep);
  if (begin < keep) {
    const int64_t e = std::min(end, keep);
    ReadColumn(schema_.time(), begin, e, reinterpret_cast<char*>(dst), nullptr);
    dst += e - begin;
    begin = e;
  }
  // Rows after `keep` are in the pieces of the time column, in order.
  int64_t row = keep;
  for (const ColumnSpan& piece : pending.pieces[0]) {
    const int64_t rows = piece.size / static_cast<int64_t>(sizeof(int64_t));
    const int64_t b = std::max(begin, row);
    const int64_t e = std::min(end, row + rows);
    if (b < e) {
      std::memcpy(dst, piece.data + (b - row) * sizeof(int64_t),
                  (e - b) * sizeof(int64_t));
      dst += e - b;
    }
    row += rows;
  }
}

int64_t SubTable::Prepare(const std::vector<ColumnSpan>& data,
                          AppendDataMode mode, Pending* pending) {
  absl::ReaderMutexLock lock(&mutex_);
  VIREO_CHECK_EQ(data.size(), schema_.data_columns().size())
      << "Must specify data for all non-tag columns!";
  if (!pending->started) {
    pending->started = true;
    pending->committed = index_.num_rows;
    pending->keep = index_.num_rows;
    pending->keep_last_ts = index_.last_ts;
    pending->new_index = TimeIndex();
    pending->new_index.num_rows = index_.num_rows;
    pending->new_index.last_ts = index_.last_ts;
    pending->pieces.assign(data.size(), {});
  }
  const ColumnSpan& time = data[0];
  const int64_t num_extra_rows =
      time.size / static_cast<int64_t>(sizeof(int64_t));
  // The rows the cut keeps, of those committed or pending.
  std::optional<uint64_t> cut;
  // The whole index after the call so far, put together only for a cut
  // that must find a time (a cut of every row needs none).
  TimeIndex whole;
  if (mode == AppendDataMode::kTruncateExisting) cut = 0;
  if (mode == AppendDataMode::kTruncateExistingOverlap && num_extra_rows > 0 &&
      LoadTimestamp(time.data, 0) <= pending->new_index.last_ts) {
    proto::TimeSelector overlap;
    overlap.set_start(LoadTimestamp(time.data, 0));
    whole = PendingIndex(*pending);
    cut = static_cast<uint64_t>(
        whole
            .Locate(overlap,
                    [&](int64_t b, int64_t e, int64_t* dst) {
                      mutex_.AssertReaderHeld();
                      ReadPendingTimes(*pending, b, e, dst);
                    })
            .begin);
  }
  Pending before;
  if (cut.has_value()) {
    before = *pending;
    TimeIndex index = std::move(whole);
    const uint64_t n = *cut;
    int64_t last_row_ts = TimeIndex::kNoTimestamp;
    if (n > 0) {
      ReadPendingTimes(*pending, static_cast<int64_t>(n) - 1,
                       static_cast<int64_t>(n), &last_row_ts);
    }
    if (n <= pending->keep) {
      pending->keep = n;
      pending->keep_last_ts = last_row_ts;
      for (auto& pieces : pending->pieces) pieces.clear();
      pending->new_rows = 0;
    } else {
      // Cut within the rows pending: keep the first n - keep of them.
      uint64_t left = n - pending->keep;
      const std::vector<const Column*>& columns = schema_.data_columns();
      std::vector<std::vector<ColumnSpan>> kept(columns.size());
      for (size_t k = 0; k < pending->pieces[0].size() && left > 0; ++k) {
        const auto rows =
            static_cast<uint64_t>(pending->pieces[0][k].size) / sizeof(int64_t);
        const uint64_t take = std::min(rows, left);
        for (size_t c = 0; c < columns.size(); ++c) {
          kept[c].push_back(
              ColumnSpan{pending->pieces[c][k].data,
                         static_cast<int64_t>(take) * columns[c]->row_size});
        }
        left -= take;
      }
      pending->pieces = std::move(kept);
      pending->new_rows = n - pending->keep;
    }
    index.Truncate(n, last_row_ts);
    // Only the entries of the rows after those kept stay with the call.
    const auto kept = std::lower_bound(index.pos.begin(), index.pos.end(),
                                       static_cast<int64_t>(pending->keep)) -
                      index.pos.begin();
    index.value.erase(index.value.begin(), index.value.begin() + kept);
    index.pos.erase(index.pos.begin(), index.pos.begin() + kept);
    pending->new_index = std::move(index);
  }

  TimeIndex index = pending->new_index;
  int64_t skip = 0;
  try {
    skip = RowsToSkip(id_.id(), time, mode, index.last_ts, index.num_rows > 0);
  } catch (const std::invalid_argument&) {
    if (cut.has_value()) *pending = std::move(before);
    throw;
  }
  for (int64_t j = skip; j < num_extra_rows; ++j) {
    index.AddRow(LoadTimestamp(time.data, j), index_density_);
  }
  const int64_t accepted = num_extra_rows - skip;
  pending->new_index = std::move(index);
  if (accepted == 0) return 0;
  const std::vector<const Column*>& columns = schema_.data_columns();
  for (size_t c = 0; c < columns.size(); ++c) {
    const int64_t byte_skip = columns[c]->row_size * skip;
    pending->pieces[c].push_back(
        ColumnSpan{data[c].data + byte_skip, data[c].size - byte_skip});
  }
  pending->new_rows += static_cast<uint64_t>(accepted);
  return accepted;
}

uint64_t SubTable::PrepareRemoval(int64_t begin, int64_t end, Pending* pending,
                                  std::vector<std::string>* moved) const {
  VIREO_CHECK(!pending->started) << "a removal starts the call's change";
  const auto rows = static_cast<int64_t>(index_.num_rows);
  VIREO_CHECK(0 <= begin && begin <= end && end <= rows)
      << "rows [" << begin << ", " << end << ") of " << rows;
  pending->started = true;
  pending->committed = index_.num_rows;
  pending->keep = static_cast<uint64_t>(begin);
  pending->keep_last_ts = TimeIndex::kNoTimestamp;
  if (begin > 0) {
    ReadColumn(schema_.time(), begin - 1, begin,
               reinterpret_cast<char*>(&pending->keep_last_ts), nullptr);
  }
  pending->new_index = TimeIndex();
  if (begin > 0) {
    pending->new_index.num_rows = pending->keep;
    pending->new_index.last_ts = pending->keep_last_ts;
  }
  const std::vector<const Column*>& columns = schema_.data_columns();
  pending->pieces.assign(columns.size(), {});
  moved->assign(columns.size(), std::string());
  if (end < rows) {
    for (size_t c = 0; c < columns.size(); ++c) {
      (*moved)[c].resize(
          static_cast<size_t>((rows - end) * columns[c]->row_size));
      ReadColumn(*columns[c], end, rows, (*moved)[c].data(), nullptr);
    }
  }
  return static_cast<uint64_t>(end - begin);
}

uint64_t SubTable::PrepareWindow(int64_t first, int64_t last, Pending* pending,
                                 std::vector<std::string>* moved) {
  absl::ReaderMutexLock lock(&mutex_);
  const TimeReader read = [&](int64_t b, int64_t e, int64_t* dst) {
    mutex_.AssertReaderHeld();
    ReadColumn(schema_.time(), b, e, reinterpret_cast<char*>(dst), nullptr);
  };
  // The first row at or after `first`, and the first after `last`.
  const int64_t begin = index_.FirstRowAfter(first, /*inclusive=*/false, read);
  const int64_t end =
      std::max(begin, index_.FirstRowAfter(last, /*inclusive=*/true, read));
  return PrepareRemoval(begin, end, pending, moved);
}

uint64_t SubTable::PrepareDelete(const proto::TimeSelector& selector,
                                 Pending* pending,
                                 std::vector<std::string>* moved) {
  absl::ReaderMutexLock lock(&mutex_);
  const RowRange range = Locate(selector);
  if (range.end <= range.begin) return 0;
  return PrepareRemoval(range.begin, range.end, pending, moved);
}

bool SubTable::CanWriteFiles(const Pending& pending) const {
  absl::ReaderMutexLock lock(&mutex_);
  // After a cut into the sealed rows, the rows after it wait in the log
  // for the checkpoint that seals them again.
  for (const Column* column : schema_.data_columns()) {
    if (file_rows_ < Meta(*column).sealed_rows()) return false;
  }
  return pending.keep >= file_rows_;
}

void SubTable::MakeColumnFiles(std::vector<std::string>* dirs,
                               bool rows_follow) {
  const size_t before = dirs->size();
  VIREO_CHECK(MaybeCreateDir(env_, sub_table_dir_, dirs))
      << "Failed to create sub table dir " << sub_table_dir_;
  bool created = dirs->size() > before;
  for (const Column* column : schema_.data_columns()) {
    const ColumnMeta& meta = Meta(*column);
    if (rows_follow && file_rows_ == meta.raw_first()) {
      // Created, or cut to nothing, by the write of the rows.
      created = true;
      continue;
    }
    if (StatPath(env_, meta.path) != PathKind::kMissing) continue;
    // Rows whose file is gone are not papered over with an empty file.
    if (file_rows_ > meta.raw_first()) {
      throw CorruptionError(
          meta.path, absl::StrFormat("Column file %s is missing, but %d rows "
                                     "are committed (%s)",
                                     meta.path, file_rows_, meta_path_));
    }
    File f = File::Open(env_, meta.path, File::Mode::kCreate);
    if (!f.is_open()) throw IoError("create", meta.path, f.error());
    if (!f.Close()) throw IoError("close", meta.path, f.error());
    created = true;
  }
  if (created) dirs->push_back(sub_table_dir_);
}

void SubTable::WriteFiles(const Pending& pending, std::vector<File>* files,
                          std::vector<std::string>* dirs) {
  absl::MutexLock lock(&mutex_);
  VIREO_CHECK(pending.keep >= file_rows_)
      << "rows would overwrite committed rows of " << sub_table_dir_;
  // Rows in the files mean the files exist (WriteRows refuses a file
  // shorter than them), but for a column added since.
  if (file_rows_ == 0 || has_added_columns_) MakeColumnFiles(dirs, true);
  const std::vector<const Column*>& columns = schema_.data_columns();
  for (size_t c = 0; c < columns.size(); ++c) {
    // The rows held in the log that the call keeps, then the new ones.
    const uint64_t row_size = static_cast<uint64_t>(columns[c]->row_size);
    std::vector<ColumnSpan> pieces;
    const uint64_t held = (pending.keep - file_rows_) * row_size;
    if (held > 0) {
      pieces.push_back(ColumnSpan{tail_[c].data(), static_cast<int64_t>(held)});
    }
    pieces.insert(pieces.end(), pending.pieces[c].begin(),
                  pending.pieces[c].end());
    File file = Meta(*columns[c]).WriteRows(env_, file_rows_, pieces);
    if (files != nullptr) {
      files->push_back(std::move(file));
    } else if (!file.Close()) {
      throw IoError("close", file.path(), file.error());
    }
  }
}

void SubTable::Describe(const Pending& pending, bool in_files,
                        proto::LogChange* change) const {
  absl::ReaderMutexLock lock(&mutex_);
  change->set_id(id_.id());
  change->set_keep(pending.keep);
  if (pending.keep < index_.num_rows) {
    change->set_keep_last_ts(pending.keep_last_ts);
  }
  change->set_has_inline(!in_files);
  if (!in_files) {
    for (const std::vector<ColumnSpan>& pieces : pending.pieces) {
      std::string* bytes = change->add_inline_rows();
      size_t size = 0;
      for (const ColumnSpan& piece : pieces) size += piece.size;
      bytes->reserve(size);
      for (const ColumnSpan& piece : pieces)
        bytes->append(piece.data, piece.size);
    }
  }
  const TimeIndex& index = pending.new_index;
  for (size_t k = 0; k < index.pos.size(); ++k) {
    change->add_index_value(index.value[k]);
    change->add_index_pos(index.pos[k]);
  }
  change->set_last_ts(index.last_ts);
  change->set_new_num_rows(index.num_rows);
}

void SubTable::Apply(const proto::LogChange& change, uint64_t lsn,
                     const std::string& log_path) {
  absl::MutexLock lock(&mutex_);
  if (lsn <= meta_.folded_lsn()) return;
  auto damaged = [&](const std::string& what) {
    return CorruptionError(
        log_path, absl::StrFormat("Record %d of %s does not fit sub table %s: "
                                  "%s",
                                  lsn, log_path, sub_table_dir_, what));
  };
  const uint64_t keep = change.keep();
  const uint64_t rows = change.new_num_rows();
  if (keep > index_.num_rows || rows < keep) {
    throw damaged(absl::StrFormat("it keeps %d of %d rows and leaves %d", keep,
                                  index_.num_rows, rows));
  }
  const std::vector<const Column*>& columns = schema_.data_columns();
  if (change.has_inline()) {
    if (static_cast<size_t>(change.inline_rows_size()) != columns.size()) {
      throw damaged("it holds rows of another number of columns");
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      if (change.inline_rows(static_cast<int>(c)).size() !=
          (rows - keep) * static_cast<uint64_t>(columns[c]->row_size)) {
        throw damaged("its rows have another size");
      }
    }
  }
  for (int k = 0; k < change.index_pos_size(); ++k) {
    const int64_t pos = change.index_pos(k);
    if (change.index_value_size() != change.index_pos_size() ||
        pos < static_cast<int64_t>(keep) || pos >= static_cast<int64_t>(rows) ||
        (k > 0 && pos <= change.index_pos(k - 1))) {
      throw damaged("its index entries are out of place");
    }
  }
  if (keep < index_.num_rows) {
    meta_.set_cut_lsn(lsn);
    index_.Truncate(keep, change.keep_last_ts());
    if (file_rows_ > keep) file_rows_ = keep;
    // A column added after the rows kept holds none of them.
    for (ColumnMeta& meta : column_meta_) {
      meta.first_row = std::min(meta.first_row, keep);
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      tail_[c].resize((keep - file_rows_) * columns[c]->row_size);
    }
  }
  if (change.has_inline()) {
    for (size_t c = 0; c < columns.size(); ++c) {
      tail_[c].append(change.inline_rows(static_cast<int>(c)));
    }
  } else {
    file_rows_ = rows;
    for (std::string& tail : tail_) tail.clear();
  }
  for (int k = 0; k < change.index_pos_size(); ++k) {
    index_.value.push_back(change.index_value(k));
    index_.pos.push_back(change.index_pos(k));
  }
  index_.num_rows = rows;
  index_.last_ts = change.last_ts();
  ++generation_;
}

bool SubTable::WriteFold(uint64_t lsn, uint64_t block_rows, bool seal_all,
                         std::vector<File>* files,
                         std::vector<std::string>* dirs) {
  absl::MutexLock lock(&mutex_);
  staged_sealed_.clear();
  // WriteRows and TruncateColumnFiles refuse a file shorter than its rows.
  // Rows that a table without blocks folds go to every column's raw file.
  bool rows_follow = index_.num_rows > file_rows_ && block_rows == 0;
  for (const Column* column : schema_.data_columns()) {
    rows_follow &= !Meta(*column).sealed.has_block_rows();
  }
  if (file_rows_ == 0 || has_added_columns_) {
    MakeColumnFiles(dirs, rows_follow);
  }
  const std::vector<const Column*>& columns = schema_.data_columns();
  std::vector<bool> in_place(columns.size(), true);
  bool sealed = false;
  for (size_t c = 0; c < columns.size(); ++c) {
    const ColumnMeta& meta = Meta(*columns[c]);
    const uint64_t had = meta.sealed_rows();
    const uint64_t rows =
        meta.sealed.has_block_rows() ? meta.sealed.block_rows() : block_rows;
    // Sealed rows still as sealed: none was cut since.
    const uint64_t intact = std::min(had, file_rows_);
    // Every full block; with `seal_all`, the rows after them too, in a
    // last block of fewer rows, which later checkpoints keep until a cut
    // reaches it or its block fills (then it is sealed again, full).
    const uint64_t full = rows == 0 ? 0 : index_.num_rows / rows * rows;
    uint64_t target = full;
    if (rows > 0 && seal_all) {
      target = index_.num_rows;
    } else if (intact == had && had > full) {
      target = had;
    }
    if (target != had || intact != had) {
      Reseal(*columns[c], lsn, rows, target, files, dirs);
      in_place[c] = false;
    }
    sealed |= target > 0 || (in_place[c] && had > 0);
  }
  if (index_.num_rows > file_rows_) {
    for (size_t c = 0; c < columns.size(); ++c) {
      if (!in_place[c]) continue;
      File file =
          Meta(*columns[c])
              .WriteRows(env_, file_rows_,
                         {ColumnSpan{tail_[c].data(),
                                     static_cast<int64_t>(tail_[c].size())}});
      if (files != nullptr) {
        files->push_back(std::move(file));
      } else if (!file.Close()) {
        throw IoError("close", file.path(), file.error());
      }
    }
  }
  TruncateColumnFiles(index_.num_rows, in_place, files);
  return sealed;
}

void SubTable::Reseal(const Column& column, uint64_t lsn, uint64_t block_rows,
                      uint64_t target, std::vector<File>* files,
                      std::vector<std::string>* dirs) {
  const ColumnMeta& meta = Meta(column);
  const std::string name = column.file_name();
  const auto row_size = static_cast<uint64_t>(column.row_size);
  const uint64_t kept = std::min(meta.sealed_rows(), file_rows_) / block_rows;
  proto::SealedColumn next;
  next.set_block_rows(block_rows);
  next.set_rows(target);
  for (uint64_t k = 0; k < kept; ++k) {
    *next.add_block() = meta.sealed.block(static_cast<int>(k));
  }
  // New blocks go past every byte a committed block may use, so that a
  // checkpoint that stops leaves the blocks it found as they were.
  uint64_t end = meta.sealed.block_file_end();
  std::string rows;
  auto keep_open = [&](File&& f) {
    if (files != nullptr) {
      files->push_back(std::move(f));
    } else if (!f.Close()) {
      throw IoError("close", f.path(), f.error());
    }
  };
  if (target > kept * block_rows) {
    const bool existed = StatPath(env_, meta.block_path) != PathKind::kMissing;
    File f = File::Open(env_, meta.block_path, File::Mode::kCreate);
    if (!f.is_open()) throw IoError("create", meta.block_path, f.error());
    if (!existed) dirs->push_back(sub_table_dir_);
    // Blocks are read and written here, in order, a batch at a time, and
    // encoded on all cores in between.
    const uint64_t blocks = (target + block_rows - 1) / block_rows;
    struct Encoded {
      BlockCodec codec = BlockCodec::kShuffleZstd;
      std::string stored;
      uint32_t crc = 0;
    };
    std::vector<Encoded> encoded;
    for (uint64_t k0 = kept; k0 < blocks; k0 += kSealedBatchBlocks) {
      const uint64_t k1 = std::min(blocks, k0 + kSealedBatchBlocks);
      const uint64_t first_row = k0 * block_rows;
      const uint64_t end_row = std::min(target, k1 * block_rows);
      rows.resize((end_row - first_row) * row_size);
      ReadColumn(column, static_cast<int64_t>(first_row),
                 static_cast<int64_t>(end_row), rows.data(), nullptr);
      encoded.assign(k1 - k0, Encoded{});
      // The batch's first block chooses the codec of the batch: choosing
      // compresses a sample of a block every way, which costs more than
      // compressing the block, and a column's values keep their kind from
      // one block to the next.
      const BlockCodec chosen = ChooseCodec(
          column, rows.data(),
          (std::min(end_row, first_row + block_rows) - first_row) * row_size);
      const bool fits = FitsEveryBlock(chosen, block_rows);
      ParallelFor(static_cast<int64_t>(k1 - k0), [&](int64_t i) {
        const uint64_t b = (k0 + static_cast<uint64_t>(i)) * block_rows;
        const size_t bytes = (std::min(end_row, b + block_rows) - b) * row_size;
        const char* data = rows.data() + (b - first_row) * row_size;
        Encoded& out = encoded[static_cast<size_t>(i)];
        out.codec = i == 0 || fits ? chosen : ChooseCodec(column, data, bytes);
        out.stored = CompressBlock(out.codec, data, bytes, column.element_size);
        out.crc = BlockChecksum(out.stored.data(), out.stored.size());
      });
      // A packed block takes the width of its widest value: where a later
      // block's spread wider than the first's (a gap in regular times), it
      // chooses its own codec.
      for (size_t i = 1; i < encoded.size() && IsPacked(chosen); ++i) {
        const uint64_t b = (k0 + i) * block_rows;
        const size_t bytes = (std::min(end_row, b + block_rows) - b) * row_size;
        Encoded& out = encoded[i];
        const size_t first_bytes = block_rows * row_size;
        if (out.stored.size() * first_bytes * 4 <=
            encoded[0].stored.size() * bytes * 5 + 64 * first_bytes * 4) {
          continue;
        }
        const char* data = rows.data() + (b - first_row) * row_size;
        out.codec = ChooseCodec(column, data, bytes);
        out.stored = CompressBlock(out.codec, data, bytes, column.element_size);
        out.crc = BlockChecksum(out.stored.data(), out.stored.size());
      }
      for (const Encoded& e : encoded) {
        if (!f.WriteAt(end, e.stored.data(), e.stored.size())) {
          throw IoError("write", meta.block_path, f.error());
        }
        proto::SealedBlock* block = next.add_block();
        block->set_offset(end);
        block->set_size(static_cast<uint32_t>(e.stored.size()));
        block->set_codec(static_cast<uint32_t>(e.codec));
        block->set_crc(e.crc);
        end += e.stored.size();
      }
    }
    // What an attempt that stopped left past the blocks.
    if (!f.Truncate(end)) throw IoError("truncate", meta.block_path, f.error());
    keep_open(std::move(f));
  }
  next.set_block_file_end(end);
  // The rows after the sealed ones, in a file of their own: the one in use
  // holds committed rows at other places.
  next.set_raw_file(absl::StrCat(name, ".", target, ".", lsn, ".raw"));
  const std::string raw_path =
      absl::StrCat(sub_table_dir_, "/", next.raw_file());
  VIREO_CHECK(raw_path != meta.path)
      << "a checkpoint would rewrite the raw file in use: " << raw_path;
  const uint64_t first = std::max(meta.first_row, target);
  File f = File::Open(env_, raw_path, File::Mode::kTruncate);
  if (!f.is_open()) throw IoError("create", raw_path, f.error());
  dirs->push_back(sub_table_dir_);
  if (index_.num_rows > first) {
    rows.resize((index_.num_rows - first) * row_size);
    ReadColumn(column, static_cast<int64_t>(first),
               static_cast<int64_t>(index_.num_rows), rows.data(), nullptr);
    if (!f.WriteAt(0, rows.data(), rows.size())) {
      throw IoError("write", raw_path, f.error());
    }
  }
  keep_open(std::move(f));
  const std::string in_use =
      meta.sealed.raw_file().empty() ? name : meta.sealed.raw_file();
  next.add_retired(in_use);
  staged_sealed_[name] = std::move(next);
}

void SubTable::StageFold(uint64_t lsn, std::vector<File>* files) {
  absl::MutexLock lock(&mutex_);
  proto::SubTable meta = meta_;
  index_.StoreTo(meta.mutable_index());
  StoreFirstRows(&meta);
  StoreSealed(&meta);
  meta.set_folded_lsn(lsn);
  WriteStaged(meta, files);
}

void SubTable::StoreSealed(proto::SubTable* meta) const {
  // Built apart: `meta` may be meta_ itself.
  google::protobuf::Map<std::string, proto::SealedColumn> sealed;
  for (const Column* column : schema_.data_columns()) {
    const std::string name = column->file_name();
    auto staged = staged_sealed_.find(name);
    if (staged != staged_sealed_.end()) {
      sealed[name] = staged->second;
      continue;
    }
    auto it = meta_.sealed().find(name);
    if (it == meta_.sealed().end()) continue;
    // The files it retired are removed once this is in place.
    sealed[name] = it->second;
    sealed[name].clear_retired();
  }
  *meta->mutable_sealed() = std::move(sealed);
}

void SubTable::WriteStaged(const proto::SubTable& meta,
                           std::vector<File>* files) const {
  const std::string tmp_path = absl::StrCat(meta_path_, ".tmp");
  const std::string bytes = meta.SerializeAsString();
  File f = File::Open(env_, tmp_path, File::Mode::kTruncate);
  if (!f.is_open() || !f.WriteAt(0, bytes.data(), bytes.size())) {
    throw IoError("write", tmp_path, f.error());
  }
  if (files != nullptr) {
    files->push_back(std::move(f));
  } else if (!f.Close()) {
    throw IoError("close", tmp_path, f.error());
  }
}

void SubTable::PlaceFold() {
  absl::MutexLock lock(&mutex_);
  const std::string tmp_path = absl::StrCat(meta_path_, ".tmp");
  int err = 0;
  if (!RenameFile(env_, tmp_path, meta_path_, &err)) {
    throw IoError("rename", tmp_path, err);
  }
  // Left by a replacement of older code that stopped: under its lock,
  // readers would read the backup; without, the backup is stale. Once gone,
  // nothing of this code makes them again.
  if (leftovers_cleared_) return;
  const std::string lock_path = absl::StrCat(meta_path_, ".lock");
  if (StatPath(env_, lock_path) != PathKind::kMissing &&
      !RemoveFile(env_, lock_path, &err)) {
    throw IoError("remove", lock_path, err);
  }
  RemoveFile(env_, absl::StrCat(meta_path_, ".back"), &err);
}

void SubTable::FinishFold(uint64_t lsn) {
  absl::MutexLock lock(&mutex_);
  // Raw files this checkpoint retired, and those an earlier one retired
  // but stopped before removing. (An object that read the sub-table before
  // may be reading one: it reads the table again and retries.)
  auto remove = [&](const proto::SealedColumn& sealed) {
    for (const std::string& retired : sealed.retired()) {
      int err = 0;
      RemoveFile(env_, absl::StrCat(sub_table_dir_, "/", retired), &err);
    }
  };
  for (const auto& [name, sealed] : meta_.sealed()) remove(sealed);
  for (const auto& [name, sealed] : staged_sealed_) remove(sealed);
  StoreSealed(&meta_);
  staged_sealed_.clear();
  StoreIndex();
  StoreFirstRows(&meta_);
  meta_.set_folded_lsn(lsn);
  file_rows_ = index_.num_rows;
  for (std::string& tail : tail_) tail.clear();
  LoadSealed();
  // A marker left by a change of older code: the files are as committed.
  if (leftovers_cleared_) return;
  int err = 0;
  RemoveFile(env_, lock_path_, &err);
  leftovers_cleared_ = true;
}

void SubTable::StageFiles(std::vector<File>* files, size_t* staged,
                          std::vector<std::string>* parents) {
  absl::MutexLock lock(&mutex_);
  VIREO_CHECK(MaybeCreateDir(env_, sub_table_dir_, parents))
      << "Failed to create sub table dir " << sub_table_dir_;
  if (StatPath(env_, meta_path_) == PathKind::kMissing &&
      StatPath(env_, absl::StrCat(meta_path_, ".lock")) == PathKind::kMissing) {
    WriteStaged(meta_, files);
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

void SubTable::TruncateColumnFiles(uint64_t n, const std::vector<bool>& which,
                                   std::vector<File>* files) {
  // Files are only ever cut back, never extended: a file shorter than the
  // rows to keep is damaged, and zeros would hide that.
  for (const Column* column : schema_.data_columns()) {
    if (!which[static_cast<size_t>(column->data_index)]) continue;
    const ColumnMeta& meta = Meta(*column);
    const uint64_t bytes =
        (n - meta.raw_first()) * static_cast<uint64_t>(meta.row_size);
    uint64_t size = 0;
    const bool exists = FileSize(env_, meta.path, &size);
    if ((!exists && bytes == 0) || (exists && size == bytes)) continue;
    if (!exists || size < bytes) {
      throw CorruptionError(
          meta.path,
          absl::StrFormat("Column file %s holds %d bytes, fewer than the %d "
                          "committed rows of %d bytes each",
                          meta.path, size, n, meta.row_size));
    }
    File f = File::Open(env_, meta.path, File::Mode::kWrite);
    if (!f.is_open()) throw IoError("open", meta.path, f.error());
    if (!f.Truncate(bytes)) throw IoError("truncate", meta.path, f.error());
    if (files != nullptr) {
      files->push_back(std::move(f));
    } else if (!f.Close()) {
      throw IoError("close", meta.path, f.error());
    }
  }
}

}  // namespace vireo
