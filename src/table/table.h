// Table: the engine's owner of one table directory: its metadata, its string
// registry and every sub-table. This is the surface the binding calls.
//
// A table directory holds META.pb (the proto::Table), STR_REF.pb (the
// string registry, once a string was minted) and one directory per
// sub-table, named by its id string. Every change is durable before the call
// that made it returns; destruction writes nothing.
//
// Writers: the first write (an append or a mint that adds strings) takes an
// advisory exclusive lock (WriteLock) on the file "LOCK" in the table
// directory, held until the table is destroyed, so that a second process
// cannot write to the same table meanwhile. Readers take no lock and never
// wait.
//
// Thread-safety: safe for concurrent callers. Lock order: `mutex_`, then
// `str_ref_mutex_`, then `write_lock_mutex_`; nothing holding
// `str_ref_mutex_` takes `mutex_`, and `mutex_` is released before any
// sub-table's mutex is taken.
#ifndef VIREO_TABLE_TABLE_H_
#define VIREO_TABLE_TABLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "src/proto/table.pb.h"
#include "src/table/env.h"
#include "src/table/file.h"
#include "src/table/sub_table.h"
#include "src/table/types.h"
#include "src/table/write_lock.h"

namespace vireo {

class Table {
 public:
  using ColumnSpans = absl::flat_hash_map<std::string, ColumnSpan>;
  using QueryResult = absl::flat_hash_map<std::string, RawColumn>;

  // Opens the table in directory `path`, or creates it from `meta` when no
  // table is stored there. When both exist, the stored schema must equal the
  // given one byte for byte (serialized), else std::invalid_argument; the
  // stored name, index_density and sub-tables win. Without `meta` the table
  // must exist (std::invalid_argument otherwise, naming META.pb).
  // Refuses with std::invalid_argument, before anything is written:
  // index_density below 1, a sub-table id that is not a safe directory name,
  // a stored id with fewer str_tag entries than tag columns, a stored
  // registry whose numbers are not exactly 1..n. Throws CorruptionError,
  // naming the file and writing nothing, for stored files that do not fit
  // together: a ".lock" without its ".back", a listed sub-table whose tag
  // numbers the registry lacks or maps to other strings, a sub-table
  // directory holding committed rows that META.pb does not list, or a
  // directory holding a table's files but no META.pb when creating. Throws
  // IoError when the path is not a directory or cannot be written to when
  // creating. Every file system call goes through `env`.
  Table(const std::string& path, const std::optional<proto::Table>& meta,
        Env* env = Env::Default());
  ~Table();

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A copy of the metadata, sub-table ids added by appends included.
  proto::Table GetMeta() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Interns `strings`, returning one StrRef per input, in order. New strings
  // get the next numbers and are durable on return. Throws
  // std::overflow_error when the registry would run out of numbers, and
  // IoError when the registry cannot be written or the table is written by
  // another process (the write lock); both change nothing.
  std::vector<StrRef> MintStrRefs(const std::vector<std::string>& strings)
      ABSL_LOCKS_EXCLUDED(str_ref_mutex_);

  // The stored string of each StrRef, or null for an unknown one. The
  // pointers stay valid for the life of the table.
  std::vector<const std::string*> ResolveStrRefs(
      const std::vector<StrRef>& str_refs) const
      ABSL_LOCKS_EXCLUDED(str_ref_mutex_);

  // Appends a batch: one span per column of the table (time, tags, values),
  // all describing the same rows. Rows are split into runs of equal tag
  // values, each appended to its sub-table under `mode`. The sub-tables new
  // to the table are created and listed in META.pb first, with one write of
  // META.pb per call, before any row is written; a failure up to there
  // changes nothing that readers see. Runs before a failing one stay
  // committed. Throws std::invalid_argument for a tag value that cannot name
  // a sub-table directory, IoError when another process writes the table.
  void AppendData(const ColumnSpans& columns, AppendDataMode mode)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Reads the rows and columns `selector` chooses: one buffer per requested
  // column, the selected rows of each chosen sub-table one after the other.
  // Nothing when no byte was selected. Throws std::out_of_range for a
  // tag_order name that is not a tag column, and for a requested column that
  // does not exist once a chosen sub-table has rows in range; std::bad_alloc
  // when the result does not fit in memory.
  std::optional<QueryResult> Query(const proto::Selector& selector)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Number of sub-tables; for tests and tools.
  size_t NumSubTables() const ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // Rows [begin, end) of a batch that share their tag values.
  struct Run {
    std::vector<StrRef> selector;
    int64_t begin = 0;
    int64_t end = 0;
    SubTable* sub_table = nullptr;
  };

  void LoadStrRefs() ABSL_LOCKS_EXCLUDED(str_ref_mutex_);
  // Refuses stored files that do not fit together (see the constructor).
  void CrossCheck() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Throws CorruptionError when a directory directly under the table
  // directory, other than those of `listed` ids, is a sub-table directory
  // holding committed rows.
  void CheckNoHiddenRows(const proto::Table& listed) const;
  // Takes the write lock unless this table holds it already.
  void LockForWriting() ABSL_LOCKS_EXCLUDED(write_lock_mutex_);
  // Constructs the sub-table `id` (making its files when `create`) and
  // registers it in sub_tables_ and both indexes. On failure nothing is
  // registered.
  void AddSubTable(const proto::SubTableId& id, bool create)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Undoes the last AddSubTable.
  void RemoveLastSubTable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The id of a new sub-table for `selector`; std::invalid_argument naming
  // the tag column when a value cannot be part of a directory name.
  proto::SubTableId NewSubTableId(const std::vector<StrRef>& selector) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Sets every run's sub-table, creating and listing the new ones.
  void PrepareRuns(std::vector<Run>* runs) ABSL_LOCKS_EXCLUDED(mutex_);
  void AppendRun(const Run& run, const ColumnSpans& columns,
                 AppendDataMode mode) ABSL_LOCKS_EXCLUDED(mutex_);
  // The sub-tables a selector chooses, in tag_order.
  std::vector<SubTable*> ChooseSubTables(
      const proto::SubTableSelector& selector) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Constant after construction.
  Env* const env_;
  const std::string path_;
  const std::string meta_path_;
  const std::string str_ref_path_;
  // The time column, then the value columns in schema order: the columns
  // that have files.
  std::vector<std::string> data_columns_;
  // Tag column name -> position in schema.tag_column.
  absl::flat_hash_map<std::string, int64_t> tag_column_pos_;
  // Column name -> bytes per row, for every column of the table.
  absl::flat_hash_map<std::string, int64_t> row_size_;
  std::string time_column_;
  std::vector<std::string> tag_columns_;

  mutable absl::Mutex mutex_ ABSL_ACQUIRED_BEFORE(str_ref_mutex_);
  // The stored metadata. Only sub_table_id changes after construction; the
  // sub-tables keep a reference to read the schema and index_density.
  proto::Table meta_ ABSL_GUARDED_BY(mutex_);
  // Every open sub-table, in the order of meta_.sub_table_id.
  std::vector<std::unique_ptr<SubTable>> sub_tables_ ABSL_GUARDED_BY(mutex_);
  // (tag column, tag value) -> the sub-tables with that value, in creation
  // order.
  absl::flat_hash_map<std::pair<std::string, std::string>,
                      std::vector<SubTable*>>
      tag_value_index_ ABSL_GUARDED_BY(mutex_);
  // Index entry -> sub-table.
  absl::flat_hash_map<std::string, SubTable*> sub_table_unique_index_
      ABSL_GUARDED_BY(mutex_);

  mutable absl::Mutex str_ref_mutex_ ABSL_ACQUIRED_BEFORE(write_lock_mutex_);
  // The interned strings; node-based so that their addresses never change.
  absl::node_hash_map<StrRef, std::string> string_ref_map_
      ABSL_GUARDED_BY(str_ref_mutex_);
  absl::flat_hash_map<std::string, StrRef> str_ref_index_
      ABSL_GUARDED_BY(str_ref_mutex_);

  absl::Mutex write_lock_mutex_;
  // Held from the first write on.
  std::shared_ptr<WriteLock> write_lock_ ABSL_GUARDED_BY(write_lock_mutex_);
};

}  // namespace vireo

#endif  // VIREO_TABLE_TABLE_H_
