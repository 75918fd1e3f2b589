// Table: the engine's owner of one table directory, and the surface the
// binding calls. It composes the table's Schema, its StringRegistry, its
// SubTableCatalog and the write lock.
//
// A table directory holds META.pb (the proto::Table), STR_REF.pb (the
// string registry, once a string was minted), LOCK (see below) and one
// directory per sub-table, named by its id string. Every change is durable
// before the call that made it returns; destruction writes nothing.
//
// Writers: the first write (an append or a mint that adds strings) takes an
// advisory exclusive lock (WriteLock) on the file "LOCK" in the table
// directory, held until the table is destroyed, so that a second process
// cannot write to the same table meanwhile. Readers take no lock and never
// wait.
//
// Thread-safety: safe for concurrent callers. Appends are serialized by
// `append_mutex_`, held for the whole of one; within it, the registry's, the
// catalog's and `write_lock_mutex_` are never held together (an append
// resolves its strings in the registry first, then asks the catalog), and
// each sub-table's mutex is taken only after the catalog's is released and
// only for a step of its change.
#ifndef VIREO_TABLE_TABLE_H_
#define VIREO_TABLE_TABLE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "src/proto/table.pb.h"
#include "src/table/env.h"
#include "src/table/schema.h"
#include "src/table/string_registry.h"
#include "src/table/sub_table_catalog.h"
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
  // index_density below 1, a column that cannot be stored (see Schema), a
  // sub-table id that is not a safe directory name, a stored id with fewer
  // str_tag entries than tag columns, a stored registry whose numbers are
  // not exactly 1..n. Throws CorruptionError, naming the file and writing
  // nothing, for stored files that do not fit together: a ".lock" without
  // its ".back", a listed sub-table whose tag numbers the registry lacks or
  // maps to other strings, a sub-table directory holding committed rows that
  // META.pb does not list, or a directory holding a table's files but no
  // META.pb when creating. Throws IoError when the path is not a directory
  // or cannot be written to when creating. Every file system call goes
  // through `env`.
  Table(const std::string& path, const std::optional<proto::Table>& meta,
        Env* env = Env::Default());
  ~Table();

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const Schema& schema() const { return *schema_; }

  // A copy of the metadata, sub-table ids added by appends included.
  proto::Table GetMeta() const;

  // Interns `strings` (see StringRegistry::Mint); takes the write lock
  // before writing, so also throws IoError when another process writes.
  std::vector<StrRef> MintStrRefs(const std::vector<std::string>& strings);

  // The stored string of each StrRef, or null for an unknown one. The
  // pointers stay valid for the life of the table.
  std::vector<const std::string*> ResolveStrRefs(
      const std::vector<StrRef>& str_refs) const;

  // Appends a batch: one span per column of the table (time, tags, values),
  // all describing the same rows. Throws std::invalid_argument naming the
  // column, before anything is written, for a missing span or one whose
  // size is not the row count times the column's row size. Rows are split
  // into runs of equal tag values, each appended to its sub-table under
  // `mode`. The sub-tables new to the table are created and listed first
  // (see SubTableCatalog::Create), before any row is written; a failure up
  // to there changes nothing that readers see. Runs before a failing one
  // stay committed. Throws IoError when another process writes the table.
  void AppendData(const ColumnSpans& columns, AppendDataMode mode)
      ABSL_LOCKS_EXCLUDED(write_lock_mutex_, append_mutex_);

  // Reads the rows and columns `selector` chooses: one buffer per requested
  // column, the selected rows of each chosen sub-table one after the other,
  // each sub-table as it was before or after each append. Nothing when no
  // byte was selected. Throws std::out_of_range for a tag_order name that
  // is not a tag column, and for a requested column that does not exist
  // once a chosen sub-table has rows in range; std::bad_alloc when the
  // result does not fit in memory.
  std::optional<QueryResult> Query(const proto::Selector& selector);

  // Number of sub-tables; for tests and tools.
  size_t NumSubTables() const;

 private:
  // Refuses a registry that does not fit the sub-tables `meta` lists (ids
  // already validated).
  void CheckRegistry(const proto::Table& meta) const;
  // Takes the write lock unless this table holds it already.
  void LockForWriting() ABSL_LOCKS_EXCLUDED(write_lock_mutex_);

  // Constant after construction.
  Env* const env_;
  const std::string path_;
  const std::string meta_path_;
  std::unique_ptr<Schema> schema_;
  StringRegistry registry_;
  std::unique_ptr<SubTableCatalog> catalog_;

  // Serializes appends: one group commit at a time changes the sub-tables.
  absl::Mutex append_mutex_;

  absl::Mutex write_lock_mutex_;
  // Held from the first write on.
  std::shared_ptr<WriteLock> write_lock_ ABSL_GUARDED_BY(write_lock_mutex_);
};

}  // namespace vireo

#endif  // VIREO_TABLE_TABLE_H_
