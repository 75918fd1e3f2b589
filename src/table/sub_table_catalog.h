// SubTableCatalog: the sub-tables of one table and their listing in the
// table's META.pb. It owns the stored metadata (only its sub_table_id list
// changes), every SubTable, and the two indexes that find them: by index
// entry (the StrRefs of a combination) and by (tag column, tag value), both
// built from the listing alone. A listed sub-table is opened (its META.pb
// read) at its first use, by a query that chooses it or an append to it, so
// opening a table costs the same whatever its number of sub-tables.
//
// Sub-tables new to the table are listed by the record of the table log
// that first writes to them, and listed in META.pb by the checkpoint that
// folds that record, before their own META.pb holds a row. The changes the
// log holds for a sub-table not yet opened wait in the catalog until it is.
//
// Thread-safety: safe for concurrent callers. `mutex_` is held exclusively
// while sub-tables are created and listed, shared while they are found or
// chosen. A sub-table's own mutex is taken inside it only to open the
// sub-table and to apply the log's changes to it; no other lock of the
// table is taken while it is held.
#ifndef VIREO_TABLE_SUB_TABLE_CATALOG_H_
#define VIREO_TABLE_SUB_TABLE_CATALOG_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/arena.h"
#include "src/proto/table.pb.h"
#include "src/table/env.h"
#include "src/table/schema.h"
#include "src/table/sub_table.h"
#include "src/table/types.h"

namespace vireo {

class SubTableCatalog {
 public:
  // A combination of tag values: one StrRef per tag column and its string.
  struct Combination {
    std::vector<StrRef> str_refs;
    std::vector<const std::string*> strings;
  };

  // The catalog of the table in `table_dir` whose metadata is `meta`, a
  // message on `arena` whose ids passed ValidateIds (parsing thousands of
  // ids on an arena costs a fraction of the heap allocations). With
  // `create` (a new table) makes every listed sub-table; otherwise reads
  // nothing. `with_log`: whether the table has a log (see SubTable).
  // Throws what SubTable's constructor throws.
  SubTableCatalog(Env* env, std::string table_dir,
                  std::unique_ptr<google::protobuf::Arena> arena,
                  proto::Table* meta, const Schema& schema, bool create,
                  bool with_log);

  SubTableCatalog(const SubTableCatalog&) = delete;
  SubTableCatalog& operator=(const SubTableCatalog&) = delete;

  // A copy of the metadata, with every listed sub-table.
  proto::Table meta() const ABSL_LOCKS_EXCLUDED(mutex_);
  size_t size() const ABSL_LOCKS_EXCLUDED(mutex_);
  int64_t index_density() const { return index_density_; }

  // Takes the listing `stored` (read from META.pb, its ids validated) as
  // the table's: sub-tables that another writer listed since are added,
  // every open sub-table reads its META.pb again at its next use, and the
  // changes of the log held so far are dropped (the caller applies the log
  // again). Throws CorruptionError, changing nothing, when `stored` and
  // this catalog list different sub-tables as far as both go (the table
  // was replaced).
  void Refresh(const proto::Table& stored) ABSL_LOCKS_EXCLUDED(mutex_);

  // Replaces META.pb with the metadata (used once, to create a table).
  void WriteListing() ABSL_LOCKS_EXCLUDED(mutex_);

  // The sub-table of each combination of StrRefs, or null where there is
  // none yet. Opens those not yet used (see Load).
  std::vector<SubTable*> Find(
      const std::vector<std::vector<StrRef>>& combinations) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Applies a record of the table log read from `log_path()`: lists its
  // new sub-tables (unless listed already), and applies its changes to the
  // sub-tables open now, or keeps them for when they are opened. Throws
  // CorruptionError for a change of a sub-table the table does not list.
  // `arena` holds the record (null: the changes kept are copied).
  void ApplyRecord(proto::LogRecord& record,
                   const std::shared_ptr<google::protobuf::Arena>& arena)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // The sub-tables changed by the log since the last checkpoint, opened.
  std::vector<SubTable*> Dirty() const ABSL_LOCKS_EXCLUDED(mutex_);
  // After a checkpoint that folded the log up to record `lsn`.
  void Folded(uint64_t lsn) ABSL_LOCKS_EXCLUDED(mutex_);
  // Makes every listed sub-table one the next checkpoint folds.
  void MarkAllDirty() ABSL_LOCKS_EXCLUDED(mutex_);
  // The rows per sealed block of the table's checkpoints; 0 when they seal
  // none.
  uint64_t block_rows() const ABSL_LOCKS_EXCLUDED(mutex_);
  void set_block_rows(uint64_t block_rows) ABSL_LOCKS_EXCLUDED(mutex_);
  void set_format_version(uint32_t format_version) ABSL_LOCKS_EXCLUDED(mutex_);
  // The table has a log from now on.
  void set_with_log() ABSL_LOCKS_EXCLUDED(mutex_);
  void set_log_path(std::string path) { log_path_ = std::move(path); }

  // Every listed sub-table with its committed rows, opening each.
  std::vector<std::pair<proto::SubTableId, SubTable::Stats>> Stats() const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Throws std::invalid_argument naming the tag column for a value that
  // cannot be part of a directory name (see names.h), and returns the id
  // of each combination's sub-table; writes nothing.
  std::vector<proto::SubTableId> CheckNew(
      const std::vector<Combination>& combinations) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // The sub-tables `selector` chooses, in its tag_order, opening those not
  // yet used (see Load). Throws std::out_of_range for a tag_order name that
  // is not a tag column.
  std::vector<SubTable*> Choose(const proto::SubTableSelector& selector) const
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Throws std::invalid_argument for listed ids that would make the engine
  // write outside the table directory, onto files of another sub-table, or
  // break the indexes: unsafe, listing fewer tag values than the table has
  // tag columns, or listed twice.
  // `meta_path` is named in the messages.
  static void ValidateIds(const proto::Table& meta, const Schema& schema,
                          const std::string& meta_path);

  // Throws CorruptionError when a directory directly under `table_dir`,
  // other than those of the ids `meta` lists, is a sub-table directory
  // holding committed rows.
  static void CheckNoHiddenRows(Env* env, const std::string& table_dir,
                                const proto::Table& meta);

 private:
  // Constructs the sub-table `id` and registers it in sub_tables_ and both
  // indexes. On failure nothing is registered.
  void Add(const proto::SubTableId& id, bool create)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Makes the files of the sub-tables in slots [first, end), all durable
  // together (the sub-tables a new table lists).
  void MakeNew(size_t first) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Undoes the last Add.
  void RemoveLast() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The sub-tables of `slots`, opening those not yet open: what SubTable's
  // constructor throws for a damaged one is raised here, at first use.
  std::vector<SubTable*> Load(const std::vector<size_t>& slots) const
      ABSL_LOCKS_EXCLUDED(mutex_);
  proto::SubTableId NewId(const Combination& combination) const;
  // Fatal checks: one StrRef per tag column, each with its string.
  void CheckKnown(const Combination& combination) const;

  // Constant after construction.
  Env* const env_;
  std::string log_path_;
  const std::string table_dir_;
  const std::string meta_path_;
  const Schema& schema_;
  const int64_t index_density_;

  const std::unique_ptr<google::protobuf::Arena> arena_;
  mutable absl::Mutex mutex_;
  // The stored metadata, on arena_; only sub_table_id changes.
  proto::Table* const meta_ ABSL_PT_GUARDED_BY(mutex_);
  // The sub-table of each slot, a position in meta_->sub_table_id (which
  // holds its id); null until its first use.
  mutable std::vector<std::unique_ptr<SubTable>> sub_tables_
      ABSL_GUARDED_BY(mutex_);
  // Bumped by Refresh; a sub-table opened or reloaded at an older epoch is
  // reloaded at its next use.
  uint64_t epoch_ ABSL_GUARDED_BY(mutex_) = 0;
  // The epoch at which the sub-table of each slot was last read.
  mutable std::vector<uint64_t> read_at_ ABSL_GUARDED_BY(mutex_);
  // (tag column, tag value) -> the slots with that value, in creation order.
  absl::flat_hash_map<std::pair<std::string, std::string>, std::vector<size_t>>
      tag_value_index_ ABSL_GUARDED_BY(mutex_);
  bool with_log_ ABSL_GUARDED_BY(mutex_);
  // Sub-table id -> slot.
  absl::flat_hash_map<std::string, size_t> slot_of_id_ ABSL_GUARDED_BY(mutex_);
  // The log's changes of each slot not yet applied (the sub-table is not
  // open, or is to be read again), with their records' LSNs; they are held
  // by `pending_arenas_` until none is left.
  mutable std::vector<std::vector<std::pair<uint64_t, const proto::LogChange*>>>
      pending_ ABSL_GUARDED_BY(mutex_);
  mutable size_t pending_count_ ABSL_GUARDED_BY(mutex_) = 0;
  mutable std::vector<std::shared_ptr<google::protobuf::Arena>> pending_arenas_
      ABSL_GUARDED_BY(mutex_);
  // The slots the log changed since the last checkpoint.
  absl::flat_hash_set<size_t> dirty_ ABSL_GUARDED_BY(mutex_);
  // Index entry -> slot.
  absl::flat_hash_map<std::string, size_t> sub_table_unique_index_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace vireo

#endif  // VIREO_TABLE_SUB_TABLE_CATALOG_H_
