// SubTable: the rows of one combination of tag values, stored in a directory
// of their own: one raw file per time or value column, and META.pb holding
// the identity and the sparse time index.
//
// Change protocol: the sub-table's META.pb (its index, with the row count)
// is the commit point of every change. Column files may run ahead of it
// while "mess.lock" exists; the next append cuts them back to the committed
// row count before it does anything else, and rows are always written at
// the committed end. Readers never look past the committed count. See
// file.h for what is synced when.
//
// Ownership and thread-safety: owned by the SubTableCatalog, never moves or
// dies before it. `mutex_` is held exclusively for the whole of a change and
// shared while the sub-table is read; a reader therefore sees the sub-table
// either before or after any change.
#ifndef VIREO_TABLE_SUB_TABLE_H_
#define VIREO_TABLE_SUB_TABLE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "src/proto/table.pb.h"
#include "src/table/column_meta.h"
#include "src/table/env.h"
#include "src/table/file.h"
#include "src/table/proto_io.h"
#include "src/table/schema.h"
#include "src/table/time_index.h"
#include "src/table/types.h"

namespace vireo {

class SubTable {
 public:
  // Where a query's rows of this sub-table lie, found in a first pass; valid
  // for a second pass as long as the sub-table's generation is unchanged.
  struct ReadPlan {
    int64_t begin = 0;
    int64_t end = 0;
    uint64_t generation = 0;

    int64_t rows() const { return end - begin; }
  };

  // Opens the sub-table `id` of the table in `table_dir` without writing
  // anything. A sub-table whose META.pb (and backup) is missing opens empty,
  // its files to be made by its first append, unless a column file of it
  // holds bytes: then CorruptionError, naming the missing META.pb.
  // With `create`, the sub-table is new to the table and its files are made
  // by StageFiles and PlaceFiles (a directory left by an earlier attempt is
  // adopted when it holds no rows; one holding rows raises CorruptionError,
  // naming it).
  // Fatal checks: "Failed to create sub table dir ", "Inconsistent table id.
  // weird...", "Tag for column not found in sub table id specification: ".
  // Throws IoError when a directory or file cannot be read or created.
  // `schema` must outlive the sub-table.
  SubTable(Env* env, const std::string& table_dir, const Schema& schema,
           int64_t index_density, const proto::SubTableId& id, bool create);

  SubTable(const SubTable&) = delete;
  SubTable& operator=(const SubTable&) = delete;

  // The sub-table's identity as stored; constant after construction.
  const proto::SubTableId& id() const { return id_; }
  const std::string& dir() const { return sub_table_dir_; }

  // A change of the rows prepared for a group commit (see GroupCommit): the
  // index once it is committed, and the bytes to write per data column, in
  // order.
  struct Change {
    std::optional<TimeIndex> index;  // unset until the first Prepare
    uint64_t committed = 0;          // rows committed before the change
    std::vector<std::vector<ColumnSpan>> pieces;  // per data column

    // Whether the change adds rows.
    bool adds_rows() const {
      return index.has_value() && index->num_rows > committed;
    }
  };

  // Reads META.pb again, taking what another writer committed since the
  // sub-table was read, and forgets what this object knew of the files
  // (the next change looks for a mess.lock again). A missing META.pb reads
  // as an empty sub-table. Throws CorruptionError for a META.pb of another
  // sub-table or with an inconsistent index, keeping what it held.
  void Reload() ABSL_LOCKS_EXCLUDED(mutex_);

  // The number of leading rows of a run (its time column `time`) that
  // `mode` skips when the sub-table's latest row is at `latest` (`has_rows`
  // false for none); the others are all accepted. Throws
  // std::invalid_argument, naming the sub-table `id`, for rows out of time
  // order.
  static int64_t RowsToSkip(const std::string& id, const ColumnSpan& time,
                            AppendDataMode mode, int64_t latest, bool has_rows);

  // Throws CorruptionError, naming the file, when a column file holds fewer
  // bytes than the committed rows need (or is missing while there are
  // rows). Reads nothing but the files' sizes.
  void CheckColumnFiles() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The time of the latest committed row, and whether there is one.
  struct Latest {
    int64_t last_ts;
    bool has_rows;
  };
  Latest latest() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Whether appending a run whose time column is `time` under `mode` would
  // first cut rows, committed or pending in `change`.
  bool Truncates(const ColumnSpan& time, AppendDataMode mode,
                 const Change& change) const ABSL_LOCKS_EXCLUDED(mutex_);

  // Adds a run's accepted rows to *change. `data` holds the run's bytes of
  // every data column, in the order of Schema::data_columns(); they must
  // stay valid until the change is committed. On the first Prepare of a
  // change, repairs what an interrupted change left and applies the cut
  // `mode` asks for (committed at once, as a change of its own). Throws
  // std::invalid_argument for rows out of time order, leaving *change as it
  // was.
  // Returns the number of the run's rows that the change takes.
  int64_t Prepare(const std::vector<ColumnSpan>& data, AppendDataMode mode,
                  Change* change) ABSL_LOCKS_EXCLUDED(mutex_);

  // Making a new sub-table's files, in two steps between which the caller
  // makes durable what StageFiles returns: the content of META.pb (staged
  // as META.pb.tmp; counted in *staged, and appended to *files, open, unless
  // `files` is null) and the entries of the directories it created (their
  // parents, appended to *parents). After PlaceFiles (which renames META.pb
  // into place), the caller makes the entries of dir() durable.
  void StageFiles(std::vector<File>* files, size_t* staged,
                  std::vector<std::string>* parents)
      ABSL_LOCKS_EXCLUDED(mutex_);
  void PlaceFiles() ABSL_LOCKS_EXCLUDED(mutex_);

  // The steps of committing a change, in order, with the syncs that
  // GroupCommit makes between them:
  //   BeginChange: creates mess.lock (and any missing file); returns the
  //     directory whose entries must then be made durable.
  //   WriteChange: writes the rows; the files, appended to *files (or
  //     closed when `files` is null), must then be made durable.
  //   StageCommit: stages the replacement of META.pb (see Replacement).
  //   Publish: after the commit point, makes the rows visible to readers.
  //   EndChange: removes mess.lock; a failure leaves it for the next
  //     change to clear, and is no error (the change is committed).
  // UndoChange, on a failure before the commit point, cuts the files back
  // and removes mess.lock.
  std::string BeginChange() ABSL_LOCKS_EXCLUDED(mutex_);
  void WriteChange(const Change& change, std::vector<File>* files)
      ABSL_LOCKS_EXCLUDED(mutex_);
  Replacement StageCommit(const Change& change) ABSL_LOCKS_EXCLUDED(mutex_);
  void Publish(Change&& change) ABSL_LOCKS_EXCLUDED(mutex_);
  void EndChange() ABSL_LOCKS_EXCLUDED(mutex_);
  void UndoChange() ABSL_LOCKS_EXCLUDED(mutex_);

  // First pass of a query: the rows `selector` chooses.
  ReadPlan Plan(const proto::TimeSelector& selector)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Second pass: reads the planned rows of `columns` into `dst` (one
  // destination per column, with room for the planned rows). Returns false,
  // reading nothing, when the sub-table changed since Plan.
  bool ReadPlanned(const ReadPlan& plan,
                   const std::vector<const Column*>& columns,
                   const std::vector<char*>& dst) ABSL_LOCKS_EXCLUDED(mutex_);

  // Plans and reads in one pass under one lock: `place` gets the number of
  // rows chosen, when there are any, and returns where to put each column's
  // rows. Returns the plan.
  ReadPlan PlanAndRead(
      const proto::TimeSelector& selector,
      const std::vector<const Column*>& columns,
      const std::function<std::vector<char*>(int64_t rows)>& place)
      ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // index_ := the persisted index in meta_.
  void LoadIndex() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // meta_.index := index_.
  void StoreIndex() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The rows a time selector chooses; reads the time column through
  // `time_file` when given (opened on first use).
  RowRange Locate(const proto::TimeSelector& selector,
                  File* time_file = nullptr) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // Reads rows [begin, end) of `column` into `dst` (through `file`, when
  // given, opened on first use). Throws CorruptionError, naming the files,
  // for a column file shorter than the committed rows and for timestamps
  // that do not agree with the index.
  void ReadColumn(const Column& column, int64_t begin, int64_t end, char* dst,
                  File* file) const ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  void ReadRange(const RowRange& range,
                 const std::vector<const Column*>& columns,
                 const std::vector<char*>& dst, File* time_file) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  const ColumnMeta& Meta(const Column& column) const {
    return column_meta_[column.index];
  }

  // Keeps the first n committed rows, durably.
  void TruncateRows(uint64_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Cuts every column file to n rows.
  void TruncateColumnFiles(uint64_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Makes the directory, META.pb and the empty column files that are
  // missing, durably. Missing column files are only made for a sub-table
  // without committed rows; with rows, writing to them fails later.
  void MakeFiles() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Writes mess.lock durably. Throws IoError.
  void WriteMessLock() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Removes mess.lock, which must exist (fatal check otherwise).
  void RemoveMessLock() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Replaces META.pb with meta_ carrying index_; on a failure before the
  // replacement became visible, restores meta_ and raises.
  void CommitIndex() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  Env* const env_;
  const Schema& schema_;
  const uint64_t index_density_;
  const std::string sub_table_dir_;
  const std::string meta_path_;
  const std::string lock_path_;
  proto::SubTableId id_;
  // One per column of the schema, by Column::index.
  std::vector<ColumnMeta> column_meta_;

  mutable absl::Mutex mutex_;
  proto::SubTable meta_ ABSL_GUARDED_BY(mutex_);
  TimeIndex index_ ABSL_GUARDED_BY(mutex_);
  // Whether the directory and META.pb are known to exist and no mess.lock
  // is left: checked at the first change, kept by every change that ends.
  bool clean_ ABSL_GUARDED_BY(mutex_) = false;
  // Whether StageFiles wrote META.pb.tmp for PlaceFiles to rename.
  bool meta_staged_ ABSL_GUARDED_BY(mutex_) = false;
  // Bumped by every change; lets a two-pass reader see whether it missed one.
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vireo

#endif  // VIREO_TABLE_SUB_TABLE_H_
