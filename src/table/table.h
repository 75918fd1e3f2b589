// Table: the engine's owner of one table directory, and the surface the
// binding calls. It composes the table's Schema, its StringRegistry, its
// SubTableCatalog and the write lock.
//
// A table directory holds META.pb (the proto::Table), STR_REF.pb (the
// string registry, once a string was minted), LOCK (see write_lock.h),
// COMMITS.log (see table_log.h) and one directory per sub-table, named by
// its id string. Every writing call commits with one record of the log,
// durable before the call returns; a checkpoint (when the log passes
// kCheckpointBytes, on Checkpoint() and on Close() of an object that
// wrote) folds the log into the other files. Destruction writes nothing.
//
// Writers: every writing call (create, an append, a mint that adds strings)
// takes the table's exclusive lock for that call only, waiting up to the
// lock timeout, reads again what another writer committed since this
// object last looked, then validates and commits, and releases the lock.
// No object writes from a view older than the table on disk. Readers take
// no lock and never wait; a query, GetMeta and Refresh first look at the
// table's change counter and read again only what is new when it moved.
//
// Thread-safety: safe for concurrent callers. Appends are serialized by
// `append_mutex_`, held for the whole of one; `view_mutex_` guards what was
// last read of the change counter and is held while the view is brought up
// to date (the registry's and the catalog's mutexes are taken inside it,
// one at a time). Within an append the registry's and the catalog's are
// never held together, and each sub-table's mutex is taken only after the
// catalog's is released and only for a step of its change.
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
#include "absl/time/time.h"
#include "google/protobuf/arena.h"
#include "src/proto/table.pb.h"
#include "src/table/env.h"
#include "src/table/schema.h"
#include "src/table/string_registry.h"
#include "src/table/sub_table_catalog.h"
#include "src/table/table_log.h"
#include "src/table/types.h"
#include "src/table/write_lock.h"

namespace vireo {

class Table {
 public:
  using ColumnSpans = absl::flat_hash_map<std::string, ColumnSpan>;
  using QueryResult = absl::flat_hash_map<std::string, RawColumn>;
  // The strings of each tag column (and string value column) given as
  // positions in them, by column name.
  using TagStrings = absl::flat_hash_map<std::string, std::vector<std::string>>;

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
  // Creating takes the write lock (waiting up to `lock_timeout`), so that
  // two processes creating one table agree on it: the second opens what the
  // first created, comparing schemas as above.
  Table(const std::string& path, const std::optional<proto::Table>& meta,
        Env* env = Env::Default(),
        absl::Duration lock_timeout = kDefaultLockTimeout);
  ~Table();

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // How long a writing call waits for another writer by default.
  static constexpr absl::Duration kDefaultLockTimeout = absl::Seconds(10);
  // A writing call checkpoints when the log passes kCheckpointFloorBytes
  // plus kCheckpointBytesPerSubTable for each listed sub-table (but
  // kCheckpointBytes at most), or holds more changes of sub-tables than
  // kCheckpointFloorChanges plus kCheckpointChangesPerSubTable for each.
  // The per-sub-table terms: replaying a log costs by its bytes and by its
  // changes about what opening its sub-tables from their files costs by
  // their number, so opening a live feed's table at the limits costs at
  // most about twice opening it checkpointed. The floors: rows that came
  // in small appends reach each column file in writes of a few hundred
  // KiB (the page cache holds a file in pieces the size of the writes that
  // grew it, and smaller pieces read slower), for a replay of a few
  // milliseconds at most.
  static constexpr uint64_t kCheckpointBytes = uint64_t{16} << 20;
  static constexpr uint64_t kCheckpointFloorBytes = uint64_t{2} << 20;
  static constexpr uint64_t kCheckpointBytesPerSubTable = uint64_t{2} << 10;
  static constexpr uint64_t kCheckpointFloorChanges = 4000;
  static constexpr uint64_t kCheckpointChangesPerSubTable = 16;
  // The bytes of a call's new rows of one sub-table from which they go
  // straight to the column files instead of into the log.
  static constexpr uint64_t kInlineBytes = uint64_t{256} << 10;
  // The bytes of a call's new rows from which every sub-table's go to the
  // column files: a record that large would soon need a checkpoint that
  // writes them again, and costs more for many sub-tables than the files.
  static constexpr uint64_t kInlineCallBytes = uint64_t{1} << 20;

  const Schema& schema() const { return *schema_; }
  const std::string& path() const { return path_; }

  // Sets, for this object's writing calls, the bytes of a sub-table's new
  // rows from which they go to the column files, and the most the log may
  // hold before a call checkpoints (defaults kInlineBytes and
  // kCheckpointBytes).
  void set_log_limits(uint64_t inline_bytes, uint64_t checkpoint_bytes)
      ABSL_LOCKS_EXCLUDED(view_mutex_);

  // How long writing calls wait for the write lock from now on.
  void set_lock_timeout(absl::Duration timeout)
      ABSL_LOCKS_EXCLUDED(view_mutex_);

  // Brings the view up to date with what other writers committed: new
  // strings, new sub-tables, and the rows of every sub-table (read again at
  // its next use). Costs one read of the change counter when nothing
  // changed. Throws CorruptionError when the stored files no longer fit the
  // view (the table was replaced), IoError when they cannot be read.
  void Refresh() ABSL_LOCKS_EXCLUDED(view_mutex_);

  // A copy of the metadata as now stored, sub-table ids added by appends of
  // any writer included.
  proto::Table GetMeta() ABSL_LOCKS_EXCLUDED(view_mutex_);

  // Folds the log into the table's files, under the write lock: afterwards
  // every row is in its column files, every sub-table and string in
  // META.pb and STR_REF.pb, and the log is empty. Throws IoError, and
  // CorruptionError for a column file shorter than its rows.
  void Checkpoint() ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);

  // Seals every full block of rows of every sub-table, compressed (see
  // docs/format.md), in a checkpoint. A table that does not seal blocks yet
  // seals blocks of `block_rows` rows from then on (by every checkpoint).
  // Takes the write lock.
  void Compact(uint64_t block_rows = kDefaultBlockRows)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);
  static constexpr uint64_t kDefaultBlockRows = 16384;

  // Checkpoints when this object wrote since it was opened or last
  // checkpointed, waiting for the write lock up to `timeout` (the lock
  // timeout when unset); the binding's close() calls it.
  void Close(std::optional<absl::Duration> timeout = std::nullopt)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);

  // Every listed sub-table with its committed rows; for tools.
  std::vector<std::pair<proto::SubTableId, SubTable::Stats>> SubTableStats()
      ABSL_LOCKS_EXCLUDED(view_mutex_);

  // Interns `strings`, returning one StrRef per input, in order; new strings
  // get the next numbers, committed by one record of the log. Takes the
  // write lock when a string is new to the table, so also throws IoError
  // when another writer holds it past the timeout, and
  // std::overflow_error when the numbers would run out.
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
  // `mode`. Under the write lock, every run is checked first, against its
  // sub-table and the runs before it: rows out of time order (and, for
  // kTruncateExistingOverlap, a column file shorter than its rows) refuse
  // the call before anything is written. The call is whole: its new
  // strings, new sub-tables, cuts and rows commit with one record of the
  // log, or not at all. A sub-table's new rows go into the record, or,
  // from kInlineBytes on, straight to its column files (past every
  // committed row), made durable before the record. Throws IoError when
  // another writer holds the write lock past the timeout, and for an I/O
  // error before the record is durable (nothing is committed then).
  // With `tag_strings`, each tag column holds positions in its strings
  // (std::invalid_argument for one out of range, or a tag column without
  // strings), and the strings new to the table are minted by this call,
  // after every check: a refused call mints nothing. A string value column
  // holds StrRefs (kMissingString for a missing string), or positions in
  // its strings when `tag_strings` names it (kInvalidStrRef for a missing
  // one); a boolean column holds 0 or 1 (see StoredValues, which checks
  // them under the lock).
  // Returns the number of rows stored (the batch's rows less those that
  // kSkipOverlap skipped).
  uint64_t AppendData(const ColumnSpans& columns, AppendDataMode mode,
                      const TagStrings* tag_strings = nullptr)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);

  // Removes the committed rows that `selector` chooses (its sub-table and
  // time selectors, as Query reads them; its columns are ignored), with
  // one record of the log: whole or not at all. The rows after those
  // removed in a sub-table move (held in the record), so the cost grows
  // with them. A sub-table left without rows stays listed. Returns the
  // number of rows removed. Throws std::invalid_argument, before anything
  // is written, when the rows to move exceed kMaxMovedBytes; IoError and
  // CorruptionError as AppendData.
  uint64_t DeleteRows(const proto::Selector& selector)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);

  // Adds a value column (`column`: its name, type, width, boolean flag and
  // fill, one row's bytes that the rows stored before read as), or drops
  // one, with one record of the log and without touching a stored row:
  // the cost does not grow with the rows. A table whose columns change
  // takes format version 3 (older code refuses it). Throws
  // std::invalid_argument, before anything is written, for a name in use
  // (adding) or that is not a value column (dropping), a fill that is not
  // one row's bytes, a bool fill other than 0 or 1, a string fill other
  // than kMissingString. Afterwards this object is stale: every call but
  // Close throws SchemaChangedError, as do those of every other object
  // that read the table before; open the table again.
  void AddColumn(const proto::ColumnSchema& column)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);
  void DropColumn(const std::string& name)
      ABSL_LOCKS_EXCLUDED(append_mutex_, view_mutex_);

  // The newest table format version this code reads and writes; that of
  // tables whose columns changed; that of tables with sealed blocks, which
  // may use the packed codecs (tables sealed before those have version 6,
  // 5 before the dictionaries of index differences, or 4 before the LZ4
  // codecs, and read as they are).
  static constexpr uint32_t kFormatVersion = 7;
  static constexpr uint32_t kColumnsFormatVersion = 3;
  static constexpr uint32_t kSealedFormatVersion = 7;

  // The bytes of moved rows (see DeleteRows and kUpdate) one call may hold.
  static constexpr uint64_t kMaxMovedBytes = uint64_t{1} << 30;

  // Reads the rows and columns `selector` chooses: one buffer per requested
  // column, the selected rows of each chosen sub-table one after the other,
  // each sub-table as it was before or after each append. Nothing when no
  // byte was selected. Throws std::out_of_range for a tag_order name that
  // is not a tag column, and for a requested column that does not exist
  // once a chosen sub-table has rows in range; std::bad_alloc when the
  // result does not fit in memory.
  std::optional<QueryResult> Query(const proto::Selector& selector)
      ABSL_LOCKS_EXCLUDED(view_mutex_);

  // Number of sub-tables; for tests and tools.
  size_t NumSubTables() const;

 private:
  // One writing call: takes the write lock, brings the view up to date and
  // bumps the change counter before anything changes; Finish bumps it
  // again. Destroyed without Finish (the call failed), it still bumps the
  // counter and leaves the view to be read again at the next use.
  class WriteCall {
   public:
    // Waits for the lock up to `timeout`, or the table's lock timeout.
    explicit WriteCall(Table* table,
                       std::optional<absl::Duration> timeout = std::nullopt);
    WriteCall(const WriteCall&) = delete;
    WriteCall& operator=(const WriteCall&) = delete;
    ~WriteCall();
    void Finish();

   private:
    Table* const table_;
    WriteLock lock_;
    bool finished_ = false;
  };

  // A run of rows [begin, end) of a batch with equal tag values.
  struct Run {
    int64_t begin;
    int64_t end;
    size_t combination;  // index into the batch's distinct combinations
  };
  // Refuses the batch, before anything is written, when a run's times (in
  // `time`, the batch's time column) would be refused by its sub-table
  // (null for a new one) under `mode`, after the runs before it: what
  // SubTable::Prepare would throw for it.
  // `ids` holds the id string of each combination's sub-table, new or not.
  void CheckRuns(const ColumnSpan& time, const std::vector<Run>& runs,
                 const std::vector<SubTable*>& sub_tables,
                 const std::vector<const std::string*>& ids,
                 AppendDataMode mode) const;
  // For kUpdate: starts the change of each combination's sub-table with
  // its window (from the combination's first to its last time in the
  // batch) removed, copying the rows after it to (*moved)[combination].
  void PrepareWindows(const ColumnSpan& time, const std::vector<Run>& runs,
                      const std::vector<SubTable*>& sub_tables,
                      std::vector<SubTable::Pending>* pending,
                      std::vector<std::vector<std::string>>* moved) const;
  // Adds the rows moved[i] back to pending[i], behind the call's new rows.
  void AddMoved(const std::vector<std::vector<std::string>>& moved,
                const std::vector<SubTable*>& sub_tables,
                std::vector<SubTable::Pending>* pending) const;
  // Commits `schema` as the table's (see AddColumn), under the write lock.
  void CommitSchema(proto::Schema schema) ABSL_LOCKS_EXCLUDED(view_mutex_);
  // Takes the last schema of the log's records (`contents`, read after
  // `stored`) into `stored`, read as of its folded_lsn, before the view is
  // built from it or compared with it (a table's log holds no change of
  // rows before such a record). Returns the record's number, or folded_lsn
  // without one.
  uint64_t FoldLoggedSchema(proto::Table* stored,
                            const TableLog::Contents& contents)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Throws SchemaChangedError once the view is stale.
  void CheckNotStale() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // A stored schema other than the view's: stale (SchemaChangedError) when
  // only its value columns differ; returns otherwise (the table was
  // replaced).
  void CheckSchemaReplaced(const proto::Schema& stored)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // After a call committed: checkpoints when the log passed its limit. A
  // checkpoint that fails is left to a later call.
  void CheckpointIfLarge() ABSL_LOCKS_EXCLUDED(view_mutex_);
  // Refuses `tag_strings` that lack a tag column.
  void CheckTagStrings(const TagStrings& tag_strings) const;

  // Opens the table whose metadata is `stored` (on `arena`); `meta`, when
  // given, must carry the same schema.
  void OpenStored(std::unique_ptr<google::protobuf::Arena> arena,
                  proto::Table* stored, const std::optional<proto::Table>& meta)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Creates the table from `meta` in the directory (made already), under
  // the write lock.
  void CreateNew(std::unique_ptr<google::protobuf::Arena> arena,
                 proto::Table* stored, const proto::Table& meta)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Refuses a registry that does not fit the sub-tables `meta` lists (ids
  // already validated).
  void CheckRegistry(const proto::Table& meta) const;
  // Reads the registry and the listing again, marks every sub-table to be
  // read again and replays the log; afterwards the view is that of change
  // counter `counter` (none: unknown).
  void ReadView(std::optional<uint64_t> counter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Replays the whole log (`contents`, read after the files) over files
  // read as of record `folded`. Returns false, applying nothing, when a
  // checkpoint emptied the log past that.
  bool ReplayLog(uint64_t folded, TableLog::Contents contents)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Applies the records added to the log since it was last read; returns
  // false when the log must be read whole (ReadView).
  bool ReadNewRecords() ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Brings the view up to date with counter `counter`, at the cost of what
  // is new when it can.
  void CatchUp(std::optional<uint64_t> counter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Applies one record of the log to the view; `arena` holds it, for the
  // changes kept until their sub-table is opened (null: a record of this
  // object's own, which they are copied from).
  void ApplyRecord(proto::LogRecord& record,
                   const std::shared_ptr<google::protobuf::Arena>& arena)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Commits `record` (its lsn set here): appends it to the log durably and
  // applies it. Under the write lock.
  void CommitRecord(proto::LogRecord&& record) ABSL_LOCKS_EXCLUDED(view_mutex_);
  // Gives a table without a log one (a table of older code), under the
  // write lock.
  void CarryOver() ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // The checkpoint, under the write lock.
  // `all`: every sub-table is folded (and sealed), even with an empty log.
  void CheckpointLocked(bool all = false) ABSL_LOCKS_EXCLUDED(view_mutex_);
  // One attempt of Query.
  std::optional<QueryResult> QueryOnce(const proto::Selector& selector)
      ABSL_LOCKS_EXCLUDED(view_mutex_);
  // Whether another object changed the table since this one read its view.
  bool ViewMoved() ABSL_LOCKS_EXCLUDED(view_mutex_);
  void FoldLocked(bool all) ABSL_LOCKS_EXCLUDED(view_mutex_);
  // Refresh for a reader: reads the view again when the counter moved.
  void RefreshIfChanged() ABSL_LOCKS_EXCLUDED(view_mutex_);

  // Constant after construction.
  Env* const env_;
  const std::string path_;
  const std::string meta_path_;
  const std::string lock_path_;
  std::unique_ptr<Schema> schema_;
  std::string schema_wire_;  // the stored schema, serialized
  StringRegistry registry_;
  std::unique_ptr<SubTableCatalog> catalog_;
  ChangeCounter change_counter_;

  // Serializes writing calls and checkpoints of this object.
  absl::Mutex append_mutex_;

  absl::Mutex view_mutex_ ABSL_ACQUIRED_AFTER(append_mutex_);
  // The change counter that the view was read at; unset when the view must
  // be read again whatever the counter says (a writing call failed).
  std::optional<uint64_t> view_counter_ ABSL_GUARDED_BY(view_mutex_);
  absl::Duration lock_timeout_ ABSL_GUARDED_BY(view_mutex_);
  // Whether a writing call of this object holds the write lock.
  bool writing_ ABSL_GUARDED_BY(view_mutex_) = false;
  // The log as last read: whether it exists, its base, the end of its last
  // record, and the last record applied (or folded).
  TableLog log_;
  bool log_exists_ ABSL_GUARDED_BY(view_mutex_) = false;
  // Whether the log's header is that of a table whose columns changed,
  // which decides how its records check out (a table of format version 3
  // by META.pb alone may have the other).
  bool log_marked_ ABSL_GUARDED_BY(view_mutex_) = false;
  uint64_t log_base_ ABSL_GUARDED_BY(view_mutex_) = 0;
  uint64_t log_end_ ABSL_GUARDED_BY(view_mutex_) = 0;
  // The changes of sub-tables in the log's records.
  uint64_t log_changes_ ABSL_GUARDED_BY(view_mutex_) = 0;
  uint64_t last_lsn_ ABSL_GUARDED_BY(view_mutex_) = 0;
  // The format version META.pb was last read or written with, or 3 once
  // the log's header says the columns changed.
  uint32_t format_version_ ABSL_GUARDED_BY(view_mutex_) = 1;
  uint64_t inline_bytes_ ABSL_GUARDED_BY(view_mutex_) = kInlineBytes;
  uint64_t checkpoint_bytes_ ABSL_GUARDED_BY(view_mutex_) = kCheckpointBytes;
  // Whether this object committed a record since its last checkpoint.
  bool wrote_ ABSL_GUARDED_BY(view_mutex_) = false;
  // A checkpoint of the running call failed; then the view is read again
  // from the files at the next call.
  bool checkpoint_failed_ ABSL_GUARDED_BY(view_mutex_) = false;
  bool must_reread_ ABSL_GUARDED_BY(view_mutex_) = false;
  // The last record whose schema the view has (or folded in META.pb).
  uint64_t schema_lsn_ ABSL_GUARDED_BY(view_mutex_) = 0;
  // Whether the table's value columns changed since the view was read.
  bool stale_ ABSL_GUARDED_BY(view_mutex_) = false;
};

}  // namespace vireo

#endif  // VIREO_TABLE_TABLE_H_
