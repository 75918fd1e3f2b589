// SubTable: the rows of one combination of tag values, stored in a directory
// of their own: one raw file per time or value column, and META.pb holding
// the identity and the sparse time index as of the last checkpoint.
//
// Rows: the committed rows are those of META.pb and of every record of the
// table log after its folded_lsn. The first file_rows of them are in the
// column files; the others (small appends since the checkpoint) are held in
// memory, as the log holds them, until a checkpoint writes them to the
// files. Column files may hold bytes past the committed rows (a call that
// failed, rows cut by a later call); nothing reads them, and a checkpoint
// cuts them off. Bytes are only ever written at or past file_rows, so a
// call that fails before its record never changes a committed row.
//
// Ownership and thread-safety: owned by the SubTableCatalog, never moves or
// dies before it. `mutex_` is held exclusively while a change is applied
// and shared while the sub-table is read; a reader therefore sees the
// sub-table either before or after any change.
#ifndef VIREO_TABLE_SUB_TABLE_H_
#define VIREO_TABLE_SUB_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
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
  // its files to be made later, unless a column file of it holds bytes
  // and `with_log` is false: then CorruptionError, naming the missing
  // META.pb. (`with_log`: the table log has changes of the sub-table, whose
  // rows may be in its files before a checkpoint makes its META.pb.)
  // With `create`, the sub-table is new to the table and its files are made
  // by StageFiles and PlaceFiles (a directory left by an earlier attempt is
  // adopted when it holds no rows; one holding rows raises CorruptionError,
  // naming it).
  // Fatal checks: "Failed to create sub table dir ", "Inconsistent table id.
  // weird...", "Tag for column not found in sub table id specification: ".
  // With `unlisted`, the table does not list the sub-table yet (a call is
  // about to), and a missing directory is looked at once rather than the
  // files of its META.pb each.
  // Throws IoError when a directory or file cannot be read or created.
  // `schema` must outlive the sub-table.
  SubTable(Env* env, const std::string& table_dir, const Schema& schema,
           int64_t index_density, const proto::SubTableId& id, bool create,
           bool with_log, bool unlisted = false);

  SubTable(const SubTable&) = delete;
  SubTable& operator=(const SubTable&) = delete;

  // The sub-table's identity as stored; constant after construction.
  const proto::SubTableId& id() const { return id_; }
  const std::string& dir() const { return sub_table_dir_; }

  // What one writing call does to the sub-table, built run by run: the
  // committed rows it keeps, and the new rows after them.
  struct Pending {
    bool started = false;
    uint64_t committed = 0;  // rows committed before the call
    uint64_t keep = 0;       // committed rows kept
    int64_t keep_last_ts = TimeIndex::kNoTimestamp;
    // The rows after the call: their number, their latest time, and the
    // index entries of the rows from `keep` on. The entries of the rows
    // kept are the sub-table's own, so that a call does not copy them.
    TimeIndex new_index;
    std::vector<std::vector<ColumnSpan>> pieces;  // per data column
    uint64_t new_rows = 0;                        // rows in pieces

    // Whether the call changes the sub-table.
    bool changes() const {
      return started && (new_rows > 0 || keep < committed);
    }
  };

  // Reads META.pb again, taking what a checkpoint folded since the
  // sub-table was read; the rows held in the log are forgotten (the caller
  // applies the log's changes again). A missing META.pb reads as an empty
  // sub-table. Throws CorruptionError for a META.pb of another sub-table or
  // with an inconsistent index, keeping what it held.
  void Reload() ABSL_LOCKS_EXCLUDED(mutex_);

  // The number of leading rows of a run (its time column `time`) that
  // `mode` skips when the sub-table's latest row is at `latest` (`has_rows`
  // false for none); the others are all accepted. Throws
  // std::invalid_argument, naming the sub-table `id`, for rows out of time
  // order.
  static int64_t RowsToSkip(const std::string& id, const ColumnSpan& time,
                            AppendDataMode mode, int64_t latest, bool has_rows);

  // Throws CorruptionError, naming the file, when a column file holds fewer
  // bytes than the rows it holds need (or is missing while it holds rows).
  // Reads nothing but the files' sizes.
  void CheckColumnFiles() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The time of the latest committed row, and whether there is one.
  struct Latest {
    int64_t last_ts;
    bool has_rows;
  };
  Latest latest() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The committed rows, the first and last time, the index; for tools.
  struct Stats {
    uint64_t rows = 0;
    uint64_t file_rows = 0;
    int64_t first_ts = 0;
    int64_t last_ts = 0;
    std::vector<int64_t> index_value;
    std::vector<int64_t> index_pos;
    uint64_t cut_lsn = 0;
  };
  Stats stats() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Adds a run's accepted rows to *pending, after the cut `mode` asks for
  // (of committed rows or of rows pending). `data` holds the run's bytes of
  // every data column, in the order of Schema::data_columns(); they must
  // stay valid until the call is committed. Throws std::invalid_argument
  // for rows out of time order, leaving *pending as it was.
  // Returns the number of the run's rows taken.
  int64_t Prepare(const std::vector<ColumnSpan>& data, AppendDataMode mode,
                  Pending* pending) ABSL_LOCKS_EXCLUDED(mutex_);

  // Starts *pending (not started yet) with the committed rows whose times
  // lie in [first, last] removed: it keeps the rows before them, and the
  // rows after them are copied to *moved (one string per data column, in
  // the order of Schema::data_columns()), for the caller to add back with
  // Prepare after the rows that take the window's place. Returns the number
  // of rows removed. Throws CorruptionError for a column file shorter than
  // its rows.
  uint64_t PrepareWindow(int64_t first, int64_t last, Pending* pending,
                         std::vector<std::string>* moved)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The same for the committed rows `selector` chooses, as a query would
  // read them; leaves *pending unstarted when it chooses none.
  uint64_t PrepareDelete(const proto::TimeSelector& selector, Pending* pending,
                         std::vector<std::string>* moved)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Whether the new rows of `pending` may go straight to the column files
  // (they do not overwrite a committed row).
  bool CanWriteFiles(const Pending& pending) const ABSL_LOCKS_EXCLUDED(mutex_);

  // Writes the rows held in the log and the new rows of `pending` to the
  // column files (making the directory and files that are missing), not
  // synced: the files are appended to *files (or closed when `files` is
  // null), new directories' parents and the sub-table's directory to
  // *dirs. REQUIRES: CanWriteFiles(pending). Throws IoError.
  void WriteFiles(const Pending& pending, std::vector<File>* files,
                  std::vector<std::string>* dirs) ABSL_LOCKS_EXCLUDED(mutex_);

  // The log's record of `pending`: its rows inline, or (`in_files`, after
  // WriteFiles) in the column files.
  void Describe(const Pending& pending, bool in_files,
                proto::LogChange* change) const ABSL_LOCKS_EXCLUDED(mutex_);

  // Applies a change of the record `lsn` of the table log, unless META.pb
  // folded it already. Throws CorruptionError, naming `log_path`, for a
  // change that does not fit the rows (changing nothing).
  void Apply(const proto::LogChange& change, uint64_t lsn,
             const std::string& log_path) ABSL_LOCKS_EXCLUDED(mutex_);

  // A checkpoint, in steps between which the caller makes things durable:
  //   WriteFold: writes the rows held in the log to the column files and
  //     cuts them to the committed rows (files, not synced, to *files or
  //     closed when null; directories to sync to *dirs);
  //   StageFold: writes META.pb as of record `lsn` to META.pb.tmp (the
  //     file to *files, open, or closed when null);
  //   PlaceFold: once that is durable, renames it into place (and clears
  //     the companions of a replacement that stopped);
  //   FinishFold: once that is durable, the rows are all in files.
  // Throws CorruptionError for a column file shorter than its rows,
  // IoError.
  // With `block_rows` (0: none), WriteFold also seals every full block of
  // each column that is not sealed yet, and again those a cut reached into,
  // and returns whether the sub-table has sealed rows after the fold.
  // `seal_all` seals the rows after the last full block too.
  // Sealing adds blocks to the column's block file past those committed
  // and moves the rows after them to a new raw file; StageFold's META.pb
  // lists them.
  bool WriteFold(uint64_t lsn, uint64_t block_rows, bool seal_all,
                 std::vector<File>* files, std::vector<std::string>* dirs)
      ABSL_LOCKS_EXCLUDED(mutex_);
  void StageFold(uint64_t lsn, std::vector<File>* files)
      ABSL_LOCKS_EXCLUDED(mutex_);
  void PlaceFold() ABSL_LOCKS_EXCLUDED(mutex_);
  void FinishFold(uint64_t lsn) ABSL_LOCKS_EXCLUDED(mutex_);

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
  // The first row of each added column, from meta_ (see proto::SubTable);
  // CorruptionError for one past the rows.
  void LoadFirstRows() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The sealed rows of each column, from meta_; CorruptionError for a
  // description that does not fit the rows.
  void LoadSealed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // meta's sealed entries := those of the columns as WriteFold left them.
  void StoreSealed(proto::SubTable* meta) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // Seals rows [0, target) of `column` in blocks of `block_rows` rows,
  // keeping the blocks that are intact and writing the others and a new
  // raw file (to *files, or closed when null), staged in staged_sealed_.
  void Reseal(const Column& column, uint64_t lsn, uint64_t block_rows,
              uint64_t target, std::vector<File>* files,
              std::vector<std::string>* dirs)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // meta's first_row entries := those of the added columns.
  void StoreFirstRows(proto::SubTable* meta) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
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

  // Starts *pending with rows [begin, end) removed (see PrepareWindow).
  uint64_t PrepareRemoval(int64_t begin, int64_t end, Pending* pending,
                          std::vector<std::string>* moved) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // The whole index of the rows after the call `pending` describes.
  TimeIndex PendingIndex(const Pending& pending) const
      ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // Reads the timestamps of rows [begin, end) of the rows `pending` would
  // leave into dst.
  void ReadPendingTimes(const Pending& pending, int64_t begin, int64_t end,
                        int64_t* dst) const ABSL_SHARED_LOCKS_REQUIRED(mutex_);
  // Writes `meta` to META.pb.tmp, not synced: the file to *files, open, or
  // closed when null. Throws IoError.
  void WriteStaged(const proto::SubTable& meta, std::vector<File>* files) const;
  // Makes the directory and the column files that are missing, appending
  // the directories to make durable to *dirs. With `rows_follow`, a file
  // that holds no committed rows is left to the write that follows, which
  // creates it.
  void MakeColumnFiles(std::vector<std::string>* dirs, bool rows_follow)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Cuts the raw file of every column in `which` (by data index) to n rows.
  void TruncateColumnFiles(uint64_t n, const std::vector<bool>& which,
                           std::vector<File>* files)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // Constant after construction.
  Env* const env_;
  const Schema& schema_;
  const uint64_t index_density_;
  const std::string sub_table_dir_;
  const std::string meta_path_;
  const std::string lock_path_;
  // Whether a missing META.pb with bytes in the column files is damage (a
  // table without a log: its sub-tables always have META.pb).
  const bool without_log_;
  // Whether a column was added after the table's creation (its file may be
  // missing while the sub-table has rows).
  bool has_added_columns_ = false;
  proto::SubTableId id_;
  // One per column of the schema, by Column::index.
  std::vector<ColumnMeta> column_meta_;

  mutable absl::Mutex mutex_;
  proto::SubTable meta_ ABSL_GUARDED_BY(mutex_);
  TimeIndex index_ ABSL_GUARDED_BY(mutex_);
  // The committed rows in the column files; the rows after them, up to
  // index_.num_rows, are in tail_.
  uint64_t file_rows_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> tail_ ABSL_GUARDED_BY(mutex_);  // per data column
  // The sealed rows WriteFold wrote, by column file name, for StageFold to
  // list and FinishFold to take.
  std::map<std::string, proto::SealedColumn> staged_sealed_
      ABSL_GUARDED_BY(mutex_);
  // Whether StageFiles wrote META.pb.tmp for PlaceFiles to rename.
  bool meta_staged_ ABSL_GUARDED_BY(mutex_) = false;
  // Whether a checkpoint of this object removed what older code may have
  // left beside META.pb (its lock, its backup, mess.lock).
  bool leftovers_cleared_ ABSL_GUARDED_BY(mutex_) = false;
  // Bumped by every change; lets a two-pass reader see whether it missed one.
  uint64_t generation_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vireo

#endif  // VIREO_TABLE_SUB_TABLE_H_
