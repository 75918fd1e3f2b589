// SubTable: the rows of one combination of tag values, stored in a directory
// of their own: one raw file per time or value column, and META.pb holding
// the identity and the sparse time index.
//
// Change protocol: the sub-table's META.pb (its index, with the row count)
// is the commit point of every change. Column files may run ahead of it
// while "mess.lock" exists; the next append cuts them back to the committed
// row count before it does anything else. Readers never look past the
// committed count. See file.h for what is synced when.
//
// Ownership and thread-safety: owned by the engine Table, never moves or
// dies before it. `mutex_` is held exclusively for the whole of a change and
// shared while the sub-table is read; a reader therefore sees the sub-table
// either before or after any change.
#ifndef VIREO_TABLE_SUB_TABLE_H_
#define VIREO_TABLE_SUB_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "src/proto/table.pb.h"
#include "src/table/column_meta.h"
#include "src/table/env.h"
#include "src/table/file.h"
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
  };

  // Opens the sub-table `id` of the table in `table_dir` without writing
  // anything. A sub-table whose META.pb (and backup) is missing opens empty,
  // its files to be made by its first append, unless a column file of it
  // holds bytes: then CorruptionError, naming the missing META.pb.
  // With `create`, the sub-table is new to the table: its directory, META.pb
  // and empty column files are made and durable on return (a directory left
  // by an earlier attempt is adopted when it holds no rows; one holding rows
  // raises CorruptionError, naming it).
  // Fatal checks: "Failed to create sub table dir ", "Inconsistent table id.
  // weird...", "Tag for column not found in sub table id specification: ".
  // Throws IoError when a directory or file cannot be read or created.
  // `table_meta` must outlive the sub-table; only its schema and
  // index_density are read, and they never change.
  SubTable(Env* env, const std::string& table_dir,
           const proto::Table& table_meta, const proto::SubTableId& id,
           bool create);

  SubTable(const SubTable&) = delete;
  SubTable& operator=(const SubTable&) = delete;

  // The sub-table's identity as stored; constant after construction.
  const proto::SubTableId& id() const { return id_; }
  const std::string& dir() const { return sub_table_dir_; }

  // Appends the rows of one run. `column_data` maps every data column (time
  // and value columns) to the run's bytes. Applies `mode` and the time-order
  // rule; accepted rows are written and committed durably before return.
  // Throws std::invalid_argument for rows out of time order, leaving the
  // sub-table as it was (except a truncation that the mode asked for, which
  // is committed first). Other failures undo the change and raise.
  void Append(const absl::flat_hash_map<std::string, ColumnSpan>& column_data,
              AppendDataMode mode) ABSL_LOCKS_EXCLUDED(mutex_);

  // First pass of a query: the rows the selector chooses. Throws
  // std::out_of_range for a requested column that is not a column of the
  // table, unless the selection is [0, 0).
  ReadPlan PlanRead(const proto::Selector& selector,
                    const std::vector<std::string>& columns)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Second pass: reads the planned rows of `columns` into `dst` (one
  // destination per column, with room for the planned rows). Returns false,
  // reading nothing, when the sub-table changed since PlanRead.
  bool ReadPlanned(const ReadPlan& plan,
                   const std::vector<std::string>& columns,
                   const std::vector<char*>& dst) ABSL_LOCKS_EXCLUDED(mutex_);

  // A query of this sub-table alone, in one pass under the shared lock:
  // nothing when the selection is [0, 0), else the requested columns.
  std::optional<absl::flat_hash_map<std::string, RawColumn>> Query(
      const proto::Selector& selector, const std::vector<std::string>& columns)
      ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // index_ := the persisted index in meta_.
  void LoadIndex() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // meta_.index := index_.
  void StoreIndex() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // The row range a time selector chooses; reads at most two blocks of the
  // time column (fewer than index_density rows each).
  // `time_file`, when given, is the time column's file, opened on first use
  // and left open for the caller's own reads.
  RowRange LocateRows(const proto::TimeSelector& selector,
                      File* time_file = nullptr) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  RowRange TimeLookup(const proto::TimeSelector& selector, bool with_time) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // The first row at or after which `in_prefix` no longer holds for the
  // timestamps (a monotone predicate), given how many index entries satisfy
  // it.
  int64_t FirstRowAfterPrefix(int64_t entries_in_prefix, int64_t bound,
                              bool inclusive, File* time_file) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  const ColumnMeta& TimeColumn() const;

  // Writes the accepted rows (all but the `row_skip` leading rows of the
  // run) and commits index_, which already accounts for them. Undoes
  // everything and raises on failure.
  void WriteRows(
      const absl::flat_hash_map<std::string, ColumnSpan>& column_data,
      int64_t num_extra_rows, int64_t row_skip)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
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
  const proto::Table& table_meta_;
  std::string sub_table_dir_;
  std::string meta_path_;
  std::string lock_path_;
  proto::SubTableId id_;
  absl::flat_hash_map<std::string, ColumnMeta> column_meta_;
  std::string time_column_;

  absl::Mutex mutex_;
  proto::SubTable meta_ ABSL_GUARDED_BY(mutex_);
  TimeIndex index_ ABSL_GUARDED_BY(mutex_);
  // Bumped by every change; lets a two-pass reader see whether it missed one.
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vireo

#endif  // VIREO_TABLE_SUB_TABLE_H_
