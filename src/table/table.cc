#include "src/table/table.h"

#include <errno.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/proto_io.h"
#include "src/table/stored_values.h"

namespace vireo {
namespace {

// The newest layout this code reads and writes (see table.proto): 2 adds
// the log, COMMITS.log; 3, value columns added or dropped after creation
// (only tables whose columns changed have it); 4, sealed blocks (only
// tables with sealed rows have it). A table takes version 3 by the header
// of its log, written with the record of its first change of columns (see
// TableLog::Append), which code of version 2 refuses; META.pb says so from
// the next checkpoint on.
constexpr uint32_t kFormatVersion = Table::kFormatVersion;
constexpr uint32_t kLogFormatVersion = 2;

// Refuses a table laid out by newer code: reading it as this layout would
// give wrong rows, and writing to it would damage it.
void CheckFormatVersion(const proto::Table& meta,
                        const std::string& meta_path) {
  if (meta.format_version() > kFormatVersion) {
    throw std::invalid_argument(absl::StrFormat(
        "%s is of table format version %d, but this vireo knows versions up "
        "to %d: open it with a newer vireo",
        meta_path, meta.format_version(), kFormatVersion));
  }
}

void CheckIndexDensity(const proto::Table& meta) {
  if (meta.index_density() < 1) {
    throw std::invalid_argument(absl::StrFormat(
        "index_density must be at least 1, got %d", meta.index_density()));
  }
}

int64_t LoadTimestamp(const char* data, int64_t row) {
  int64_t ts;
  std::memcpy(&ts, data + row * sizeof(int64_t), sizeof(ts));
  return ts;
}

StrRef LoadStrRef(const ColumnSpan& span, int64_t row) {
  StrRef ref;
  std::memcpy(&ref, span.data + row * sizeof(StrRef), sizeof(ref));
  return ref;
}

// The registry that the sub-tables listed in a new table's metadata imply:
// their tag numbers must be those a registry would have minted (1..n, one
// number per string), else minting would hand their numbers to other
// strings. Nothing when none is listed; std::invalid_argument otherwise.
std::optional<proto::StringRefMap> RegistryOfListedIds(
    const proto::Table& meta) {
  if (meta.sub_table_id_size() == 0) return std::nullopt;
  proto::StringRefMap registry;
  absl::flat_hash_map<std::string, StrRef> numbers;
  auto& mapping = *registry.mutable_mapping();
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    for (int i = 0; i < meta.schema().tag_column_size(); ++i) {
      const StrRef ref = id.tag().at(meta.schema().tag_column(i));
      const std::string& value = id.str_tag(i);
      const auto it = mapping.insert({ref, value}).first;
      const auto number = numbers.emplace(value, ref).first;
      if (it->second != value || number->second != ref) {
        throw std::invalid_argument(absl::StrFormat(
            "Sub table '%s' of the new table's metadata numbers '%s' %d, "
            "which another listed sub table numbers differently",
            absl::CHexEscape(id.id()), absl::CHexEscape(value), ref));
      }
    }
  }
  for (const auto& [ref, value] : mapping) {
    if (ref == 0 || ref > mapping.size()) {
      throw std::invalid_argument(absl::StrFormat(
          "The sub tables listed in a new table's metadata must number their "
          "%d tag values 1..%d, as minting does, but '%s' has %d",
          mapping.size(), mapping.size(), absl::CHexEscape(value), ref));
    }
  }
  return registry;
}

// The result of a query: `rows` rows of each column, in `buffers`.
Table::QueryResult Gather(const std::vector<std::string>& names,
                          const std::vector<const Column*>& columns,
                          int64_t rows, std::vector<Buffer>* buffers) {
  Table::QueryResult result;
  for (size_t c = 0; c < columns.size(); ++c) {
    RawColumn& column = result[names[c]];
    column.column = columns[c];
    column.size = rows * columns[c]->row_size;
    column.data = std::move((*buffers)[c]);
  }
  return result;
}

}  // namespace

Table::Table(const std::string& path, const std::optional<proto::Table>& meta,
             Env* env, absl::Duration lock_timeout)
    : env_(env),
      path_(path),
      meta_path_(absl::StrCat(path, "/", "META.pb")),
      lock_path_(absl::StrCat(path, "/", "LOCK")),
      registry_(env, absl::StrCat(path, "/", "STR_REF.pb")),
      change_counter_(env, lock_path_),
      lock_timeout_(lock_timeout),
      log_(env, absl::StrCat(path, "/", "COMMITS.log")) {
  const PathKind kind = StatPath(env_, path_);
  if (kind != PathKind::kMissing && kind != PathKind::kDirectory) {
    throw IoError("open table directory", path_, ENOTDIR);
  }
  // Read before the files: a change after this look makes the next use
  // read the view again.
  const std::optional<uint64_t> counter =
      kind == PathKind::kDirectory ? change_counter_.Read() : 0;
  auto arena = std::make_unique<google::protobuf::Arena>();
  proto::Table* stored =
      google::protobuf::Arena::CreateMessage<proto::Table>(arena.get());
  if (kind == PathKind::kDirectory &&
      ReadProtoWithRecovery(env_, meta_path_, stored)) {
    const uint64_t folded = stored->folded_lsn();
    absl::MutexLock lock(&view_mutex_);
    TableLog::Contents log = log_.Read(0, 0);
    schema_lsn_ = FoldLoggedSchema(stored, log);
    OpenStored(std::move(arena), stored, meta);
    // A checkpoint that ran since META.pb was read: read it all again.
    if (!ReplayLog(folded, std::move(log))) ReadView(counter);
    view_counter_ = counter;
    return;
  }
  if (!meta.has_value()) {
    // Opening never creates anything. A path that cannot be a directory (a
    // parent is a file) is an I/O error, not a table yet to create.
    struct stat st;
    if (env_->Stat(path_, &st) != 0 && errno != ENOENT) {
      throw IoError("open table directory", path_, errno);
    }
    throw std::invalid_argument(absl::StrFormat(
        "Table at %s does not exist yet, you need to provide the metadata.",
        meta_path_));
  }
  CheckIndexDensity(*meta);
  CheckFormatVersion(*meta, meta_path_);
  {
    // Checked before anything is written.
    const Schema schema(meta->schema());
    SubTableCatalog::ValidateIds(*meta, schema, meta_path_);
    RegistryOfListedIds(*meta);
  }
  MaybeCreateDir(env_, path_);
  // Another process may be creating the same table: under the lock, the
  // one that comes second opens what the first created.
  WriteLock lock(env_, lock_path_, absl::StrCat("table ", path_), lock_timeout);
  absl::MutexLock view_lock(&view_mutex_);
  if (ReadProtoWithRecovery(env_, meta_path_, stored)) {
    const uint64_t folded = stored->folded_lsn();
    TableLog::Contents log = log_.Read(0, 0);
    schema_lsn_ = FoldLoggedSchema(stored, log);
    OpenStored(std::move(arena), stored, meta);
    ReplayLog(folded, std::move(log));  // under the lock no checkpoint runs
  } else {
    lock.SetCounter(lock.counter() + 1);
    CreateNew(std::move(arena), stored, *meta);
    ReplayLog(0, log_.Read(0, 0));
  }
  lock.SetCounter(lock.counter() + 1);
  view_counter_ = lock.counter();
}

void Table::OpenStored(std::unique_ptr<google::protobuf::Arena> arena,
                       proto::Table* stored,
                       const std::optional<proto::Table>& meta) {
  CheckFormatVersion(*stored, meta_path_);
  if (meta.has_value()) {
    const std::string existing = stored->schema().SerializeAsString();
    const std::string provided = meta->schema().SerializeAsString();
    if (existing != provided) {
      throw std::invalid_argument(absl::StrFormat(
          "Table at %s already exists, but the provided table schema is "
          "not consistent: \nexisting: '%s'\nprovided: '%s'",
          path_, stored->schema().DebugString(), meta->schema().DebugString()));
    }
  }
  CheckIndexDensity(*stored);
  schema_ = std::make_unique<Schema>(stored->schema());
  schema_wire_ = stored->schema().SerializeAsString();
  registry_.Load();
  SubTableCatalog::ValidateIds(*stored, *schema_, meta_path_);
  CheckRegistry(*stored);
  SubTableCatalog::CheckNoHiddenRows(env_, path_, *stored);
  const bool with_log = stored->format_version() >= 2 ||
                        StatPath(env_, log_.path()) != PathKind::kMissing;
  format_version_ = std::max<uint32_t>(stored->format_version(), 1);
  catalog_ = std::make_unique<SubTableCatalog>(env_, path_, std::move(arena),
                                               stored, *schema_,
                                               /*create=*/false, with_log);
  catalog_->set_log_path(log_.path());
}

void Table::CreateNew(std::unique_ptr<google::protobuf::Arena> arena,
                      proto::Table* stored, const proto::Table& meta) {
  schema_ = std::make_unique<Schema>(meta.schema());
  schema_wire_ = meta.schema().SerializeAsString();
  // A directory that holds a registry or rows but no META.pb is a table
  // that lost its metadata: creating a new one would hide its rows.
  for (const std::string& name :
       {registry_.path(), absl::StrCat(registry_.path(), ".lock"),
        absl::StrCat(registry_.path(), ".back")}) {
    if (StatPath(env_, name) != PathKind::kMissing) {
      throw CorruptionError(
          meta_path_,
          absl::StrFormat("Table at %s has no %s but holds %s: its "
                          "metadata is lost, refusing to create a table "
                          "over it",
                          path_, meta_path_, name));
    }
  }
  // An empty log is what a create that died before META.pb leaves.
  const TableLog::Contents log = log_.Read(0, 0);
  if (log.exists &&
      (log.base > 0 || log.end > TableLog::kHeaderSize || log.tail)) {
    throw CorruptionError(
        meta_path_,
        absl::StrFormat("Table at %s has no %s but holds %s: its metadata is "
                        "lost, refusing to create a table over it",
                        path_, meta_path_, log_.path()));
  }
  SubTableCatalog::CheckNoHiddenRows(env_, path_, proto::Table());
  const std::optional<proto::StringRefMap> listed_strings =
      RegistryOfListedIds(meta);
  if (listed_strings.has_value()) {
    AtomicWriteProto(env_, registry_.path(), *listed_strings);
    registry_.Load();
  }
  // Listed sub-tables and the log exist before the listing does.
  *stored = meta;
  stored->set_format_version(kLogFormatVersion);
  catalog_ = std::make_unique<SubTableCatalog>(env_, path_, std::move(arena),
                                               stored, *schema_,
                                               /*create=*/true,
                                               /*with_log=*/true);
  catalog_->set_log_path(log_.path());
  log_.Reset(0, /*columns_changed=*/false);
  log_marked_ = false;
  catalog_->WriteListing();
  format_version_ = kLogFormatVersion;
}

Table::~Table() = default;

Table::WriteCall::WriteCall(Table* table, std::optional<absl::Duration> timeout)
    : table_(table),
      lock_(table->env_, table->lock_path_,
            absl::StrCat("table ", table->path_), [table, timeout] {
              absl::MutexLock lock(&table->view_mutex_);
              return timeout.value_or(table->lock_timeout_);
            }()) {
  absl::MutexLock lock(&table_->view_mutex_);
  table_->CheckNotStale();
  if (table_->view_counter_ != lock_.counter()) {
    table_->CatchUp(lock_.counter());
  }
  // A table of older code gets its log before anything changes.
  if (table_->format_version_ < kLogFormatVersion) table_->CarryOver();
  // From here on the files may change: objects that look now read again.
  lock_.SetCounter(lock_.counter() + 1);
  table_->view_counter_ = lock_.counter();
  table_->writing_ = true;
}

void Table::WriteCall::Finish() {
  absl::MutexLock lock(&table_->view_mutex_);
  lock_.SetCounter(lock_.counter() + 1);
  finished_ = true;
  table_->view_counter_ = lock_.counter();
  if (table_->checkpoint_failed_) {
    table_->view_counter_.reset();
    table_->must_reread_ = true;
  }
  table_->checkpoint_failed_ = false;
  table_->writing_ = false;
}

Table::WriteCall::~WriteCall() {
  if (finished_) return;
  absl::MutexLock lock(&table_->view_mutex_);
  table_->view_counter_.reset();
  table_->must_reread_ |= table_->checkpoint_failed_;
  table_->checkpoint_failed_ = false;
  table_->writing_ = false;
  try {
    lock_.SetCounter(lock_.counter() + 1);
  } catch (const IoError&) {
    // The call's own error is the one being raised; other objects that
    // looked during the call saw the counter move already.
  }
}

void Table::ReadView(std::optional<uint64_t> counter) {
  // A checkpoint that empties the log between the reads of META.pb and of
  // the log makes the view read again; one that keeps doing so is damage.
  constexpr int kAttempts = 100;
  for (int attempt = 0;; ++attempt) {
    auto stored = std::make_unique<proto::Table>();
    if (!ReadProtoWithRecovery(env_, meta_path_, stored.get())) {
      throw CorruptionError(
          meta_path_, absl::StrFormat("Table at %s lost its %s while open",
                                      path_, meta_path_));
    }
    CheckFormatVersion(*stored, meta_path_);
    TableLog::Contents log = log_.Read(0, 0);
    const uint64_t schema_lsn = FoldLoggedSchema(stored.get(), log);
    if (stored->schema().SerializeAsString() != schema_wire_) {
      CheckSchemaReplaced(stored->schema());
      throw CorruptionError(
          meta_path_,
          absl::StrFormat("The schema in %s changed while the table was "
                          "open: the table was replaced; open it again",
                          meta_path_));
    }
    // The registry first: every listed sub-table's strings were minted
    // before it was listed.
    registry_.Refresh();
    // A listing that did not grow is the one already checked (the catalog
    // compares it id by id).
    if (static_cast<size_t>(stored->sub_table_id_size()) != catalog_->size()) {
      SubTableCatalog::ValidateIds(*stored, *schema_, meta_path_);
      CheckRegistry(*stored);
    }
    format_version_ = std::max<uint32_t>(stored->format_version(), 1);
    schema_lsn_ = std::max(schema_lsn_, schema_lsn);
    if (format_version_ >= 2) catalog_->set_with_log();
    catalog_->Refresh(*stored);
    if (ReplayLog(stored->folded_lsn(), std::move(log))) break;
    if (attempt + 1 == kAttempts) {
      throw CorruptionError(
          log_.path(),
          absl::StrFormat("%s starts after record %d, but %s holds the "
                          "table only up to record %d",
                          log_.path(), log_base_, meta_path_,
                          stored->folded_lsn()));
    }
  }
  view_counter_ = counter;
}

bool Table::ReplayLog(uint64_t folded, TableLog::Contents contents) {
  if (contents.exists && contents.base > folded) {
    log_base_ = contents.base;
    return false;
  }
  log_exists_ = contents.exists;
  log_base_ = contents.base;
  log_end_ = contents.end;
  log_changes_ = 0;
  last_lsn_ = std::max(contents.base, folded);
  if (log_exists_) catalog_->set_with_log();
  log_marked_ = contents.columns_changed;
  if (contents.columns_changed) {
    format_version_ = std::max(format_version_, kColumnsFormatVersion);
  }
  for (proto::LogRecord* record : contents.records) {
    ApplyRecord(*record, contents.arena);
  }
  return true;
}

bool Table::ReadNewRecords() {
  if (!log_exists_) return false;
  TableLog::Contents contents = log_.Read(log_end_, log_base_);
  if (!contents.exists || contents.end == 0) return false;
  log_marked_ = contents.columns_changed;
  if (contents.columns_changed) {
    format_version_ = std::max(format_version_, kColumnsFormatVersion);
  }
  for (proto::LogRecord* record : contents.records) {
    if (record->lsn() <= last_lsn_) continue;
    ApplyRecord(*record, contents.arena);
  }
  log_end_ = contents.end;
  return true;
}

void Table::CatchUp(std::optional<uint64_t> counter) {
  if (must_reread_) {
    ReadView(counter);
    must_reread_ = false;
  } else if (ReadNewRecords()) {
    // Newer code may have taken the table over meanwhile.
    proto::TableVersion version;
    if (ReadProtoWithRecovery(env_, meta_path_, &version) &&
        version.format_version() > kFormatVersion) {
      proto::Table stored;
      stored.set_format_version(version.format_version());
      CheckFormatVersion(stored, meta_path_);
    }
    view_counter_ = counter;
  } else {
    ReadView(counter);
  }
}

void Table::ApplyRecord(proto::LogRecord& record,
                        const std::shared_ptr<google::protobuf::Arena>& arena) {
  const uint64_t lsn = record.lsn();
  if (record.has_schema() && lsn > schema_lsn_) {
    stale_ = true;
    CheckNotStale();
  }
  if (lsn != last_lsn_ + 1 && lsn > last_lsn_) {
    throw CorruptionError(log_.path(),
                          absl::StrFormat("%s holds record %d after record %d",
                                          log_.path(), lsn, last_lsn_));
  }
  registry_.AddLogged(record.first_string(), record.new_string(), lsn,
                      log_.path());
  if (record.new_sub_table_size() > 0) {
    proto::Table listed;
    // The stored schema, without a copy of the whole listing.
    listed.mutable_schema()->ParseFromString(schema_wire_);
    for (const proto::SubTableId& id : record.new_sub_table()) {
      *listed.add_sub_table_id() = id;
    }
    SubTableCatalog::ValidateIds(listed, *schema_, log_.path());
    CheckRegistry(listed);
  }
  catalog_->ApplyRecord(record, arena);
  log_changes_ += static_cast<uint64_t>(record.change_size());
  last_lsn_ = std::max(last_lsn_, lsn);
}

void Table::CommitRecord(proto::LogRecord&& record) {
  absl::MutexLock lock(&view_mutex_);
  record.set_lsn(last_lsn_ + 1);
  log_end_ = log_.Append(log_end_, record, log_marked_);
  wrote_ = true;
  // Committed: what follows only brings this object's view along.
  ApplyRecord(record, nullptr);
}

void Table::CarryOver() {
  if (!log_exists_) {
    log_.Reset(last_lsn_, /*columns_changed=*/false);
    log_marked_ = false;
    log_exists_ = true;
    log_base_ = last_lsn_;
    log_end_ = TableLog::kHeaderSize;
    log_changes_ = 0;
  }
  catalog_->set_with_log();
  proto::Table meta = catalog_->meta();
  meta.set_format_version(kLogFormatVersion);
  AtomicWriteProto(env_, meta_path_, meta);
  format_version_ = kLogFormatVersion;
}

void Table::CheckpointLocked(bool all) {
  try {
    FoldLocked(all);
  } catch (...) {
    // What this object holds may no longer be what the files hold (a
    // sub-table's META.pb put in place, its rows not taken): the next call
    // reads the table again.
    absl::MutexLock lock(&view_mutex_);
    checkpoint_failed_ = true;
    throw;
  }
}

void Table::FoldLocked(bool all) {
  uint64_t lsn = 0;
  uint32_t format_version = kLogFormatVersion;
  {
    absl::MutexLock lock(&view_mutex_);
    if (!all && log_end_ <= TableLog::kHeaderSize && log_base_ == last_lsn_) {
      return;
    }
    lsn = last_lsn_;
    format_version = std::max(format_version_, kLogFormatVersion);
  }
  if (all) catalog_->MarkAllDirty();
  const uint64_t block_rows = catalog_->block_rows();
  // 1. Every row in its column files (full blocks sealed, when the table
  // seals them), and the files cut to their rows.
  const std::vector<SubTable*> dirty = catalog_->Dirty();
  const bool at_once =
      SyncsAtOnce(dirty.size() * (2 * schema_->data_columns().size() + 1));
  std::vector<File> files;
  std::vector<std::string> dirs = {path_};
  bool sealed = false;
  for (SubTable* sub_table : dirty) {
    sealed |= sub_table->WriteFold(lsn, block_rows, /*seal_all=*/all,
                                   at_once ? nullptr : &files, &dirs);
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // Code that knows no sealed blocks refuses the table from the listing
  // on, before any sub-table's META.pb lists a block.
  if (sealed) format_version = std::max(format_version, kSealedFormatVersion);
  std::vector<File*> open_files;
  for (File& file : files) open_files.push_back(&file);
  SyncAll(env_, at_once ? dirty.size() + 1 : open_files.size(), open_files,
          dirs);
  // 2. The strings, then the listing, then each sub-table's META.pb: a
  // listing never names a string the registry lacks, and a sub-table's
  // rows are listed before its META.pb holds them.
  registry_.WriteFolded(lsn);
  proto::Table meta = catalog_->meta();
  meta.set_folded_lsn(lsn);
  meta.set_format_version(format_version);
  AtomicWriteProto(env_, meta_path_, meta);
  // Every sub-table's META.pb: staged, made durable, put in place, the
  // entries made durable. The log holds what each one says until it is
  // reset, so a META.pb may be the old or the new one after a crash, and
  // needs no backup.
  // Decided on their own count: the files closed here unsynced must be
  // the ones SyncAll makes durable with one syncfs.
  const bool stage_at_once = SyncsAtOnce(2 * dirty.size());
  std::vector<File> staged;
  std::vector<std::string> sub_dirs;
  for (SubTable* sub_table : dirty) {
    sub_table->StageFold(lsn, stage_at_once ? nullptr : &staged);
    sub_dirs.push_back(sub_table->dir());
  }
  if (!dirty.empty()) {
    std::vector<File*> staged_files;
    for (File& file : staged) staged_files.push_back(&file);
    SyncAll(env_, stage_at_once ? dirty.size() : staged_files.size(),
            staged_files, sub_dirs);
    // Durable: closed before the renames, as the files synced at once are.
    staged.clear();
    for (SubTable* sub_table : dirty) sub_table->PlaceFold();
    SyncAll(env_, 0, {}, sub_dirs);
  }
  for (SubTable* sub_table : dirty) sub_table->FinishFold(lsn);
  catalog_->Folded(lsn);
  catalog_->set_format_version(format_version);
  {
    absl::MutexLock lock(&view_mutex_);
    format_version_ = format_version;
  }
  // 3. The log, emptied (its header still telling older code off).
  log_.Reset(lsn, format_version >= kColumnsFormatVersion);
  absl::MutexLock lock(&view_mutex_);
  log_marked_ = format_version >= kColumnsFormatVersion;
  log_exists_ = true;
  log_base_ = lsn;
  log_end_ = TableLog::kHeaderSize;
  log_changes_ = 0;
  wrote_ = false;
}

void Table::Checkpoint() {
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  CheckpointLocked();
  call.Finish();
}

void Table::Compact(uint64_t block_rows) {
  if (block_rows == 0) {
    throw std::invalid_argument("block_rows must be at least 1");
  }
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  // A table that seals blocks keeps its block size.
  if (catalog_->block_rows() == 0) catalog_->set_block_rows(block_rows);
  // An empty record, so that the checkpoint moves the log's base: every
  // other object then reads the sub-tables' files again.
  CommitRecord(proto::LogRecord());
  CheckpointLocked(/*all=*/true);
  call.Finish();
}

void Table::Close(std::optional<absl::Duration> timeout) {
  {
    absl::MutexLock lock(&view_mutex_);
    // A stale view has nothing to fold: it must not write its old schema.
    if (!wrote_ || stale_) return;
  }
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this, timeout);
  CheckpointLocked();
  call.Finish();
}

std::vector<std::pair<proto::SubTableId, SubTable::Stats>>
Table::SubTableStats() {
  RefreshIfChanged();
  return catalog_->Stats();
}

void Table::RefreshIfChanged() {
  absl::MutexLock lock(&view_mutex_);
  CheckNotStale();
  // While this object writes, its view is the table's.
  if (writing_) return;
  // A counter this process may not read says nothing: read again always.
  const std::optional<uint64_t> counter = change_counter_.Read();
  if (!counter.has_value() || view_counter_ != counter) CatchUp(counter);
}

void Table::Refresh() { RefreshIfChanged(); }

void Table::set_log_limits(uint64_t inline_bytes, uint64_t checkpoint_bytes) {
  absl::MutexLock lock(&view_mutex_);
  inline_bytes_ = inline_bytes;
  checkpoint_bytes_ = checkpoint_bytes;
}

void Table::set_lock_timeout(absl::Duration timeout) {
  absl::MutexLock lock(&view_mutex_);
  lock_timeout_ = timeout;
}

void Table::CheckRegistry(const proto::Table& meta) const {
  std::vector<StrRef> refs;
  refs.reserve(static_cast<size_t>(meta.sub_table_id_size()) *
               schema_->tag_columns().size());
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    for (const Column* tag : schema_->tag_columns()) {
      refs.push_back(id.tag().at(tag->name));
    }
  }
  const std::vector<const std::string*> stored = registry_.Resolve(refs);
  size_t i = 0;
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    for (const Column* tag : schema_->tag_columns()) {
      const StrRef ref = refs[i];
      const std::string* resolved = stored[i++];
      const std::string& listed = id.str_tag(tag->tag_index);
      if (resolved != nullptr && *resolved == listed) continue;
      throw CorruptionError(
          registry_.path(),
          absl::StrFormat(
              "String registry %s does not fit META.pb: sub table '%s' has "
              "StrRef %d for '%s' of tag column '%s', which the registry %s",
              registry_.path(), absl::CHexEscape(id.id()), ref,
              absl::CHexEscape(listed), tag->name,
              resolved == nullptr
                  ? "lacks"
                  : absl::StrCat("maps to '", absl::CHexEscape(*resolved),
                                 "'")));
    }
  }
}

proto::Table Table::GetMeta() {
  RefreshIfChanged();
  return catalog_->meta();
}

size_t Table::NumSubTables() const { return catalog_->size(); }

std::vector<StrRef> Table::MintStrRefs(
    const std::vector<std::string>& strings) {
  std::vector<StrRef> refs = registry_.Find(strings);
  if (std::find(refs.begin(), refs.end(), kInvalidStrRef) == refs.end()) {
    return refs;
  }
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);
  refs = registry_.Find(strings);
  proto::LogRecord record;
  absl::flat_hash_set<absl::string_view> added;
  for (size_t k = 0; k < strings.size(); ++k) {
    if (refs[k] == kInvalidStrRef && added.insert(strings[k]).second) {
      record.add_new_string(strings[k]);
    }
  }
  if (record.new_string_size() > 0) {
    const size_t known = registry_.size();
    if (known + record.new_string_size() > kInvalidStrRef - 1) {
      throw std::overflow_error(absl::StrFormat(
          "String registry is full: %d strings are interned", known));
    }
    record.set_first_string(static_cast<StrRef>(known + 1));
    CommitRecord(std::move(record));
  }
  call.Finish();
  return registry_.Find(strings);
}

std::vector<const std::string*> Table::ResolveStrRefs(
    const std::vector<StrRef>& str_refs) const {
  return registry_.Resolve(str_refs);
}

void Table::CheckRuns(const ColumnSpan& time, const std::vector<Run>& runs,
                      const std::vector<SubTable*>& sub_tables,
                      const std::vector<const std::string*>& ids,
                      AppendDataMode mode) const {
  std::vector<SubTable::Latest> latest(sub_tables.size());
  for (size_t c = 0; c < sub_tables.size(); ++c) {
    latest[c] = sub_tables[c] != nullptr
                    ? sub_tables[c]->latest()
                    : SubTable::Latest{TimeIndex::kNoTimestamp, false};
  }
  std::vector<bool> updated(sub_tables.size());
  for (const Run& run : runs) {
    const ColumnSpan span{
        time.data + run.begin * sizeof(int64_t),
        (run.end - run.begin) * static_cast<int64_t>(sizeof(int64_t))};
    SubTable::Latest& state = latest[run.combination];
    const int64_t first = LoadTimestamp(span.data, 0);
    // The cut a truncating mode makes leaves rows before the run's first
    // time only.
    if (mode == AppendDataMode::kTruncateExisting ||
        (mode == AppendDataMode::kTruncateExistingOverlap &&
         first <= state.last_ts)) {
      state = SubTable::Latest{TimeIndex::kNoTimestamp, false};
    }
    // An update keeps only rows before the combination's first time.
    if (mode == AppendDataMode::kUpdate && !updated[run.combination]) {
      updated[run.combination] = true;
      state = SubTable::Latest{TimeIndex::kNoTimestamp, false};
    }
    const int64_t skip = SubTable::RowsToSkip(*ids[run.combination], span, mode,
                                              state.last_ts, state.has_rows);
    if (skip < run.end - run.begin) {
      state = SubTable::Latest{
          LoadTimestamp(span.data, run.end - run.begin - 1), true};
    }
  }
}

void Table::CheckTagStrings(const TagStrings& tag_strings) const {
  for (const Column* tag : schema_->tag_columns()) {
    auto it = tag_strings.find(tag->name);
    if (it == tag_strings.end()) {
      throw std::invalid_argument(absl::StrFormat(
          "Tag column '%s' has no strings for its codes", tag->name));
    }
  }
}

uint64_t Table::AppendData(const ColumnSpans& columns, AppendDataMode mode,
                           const TagStrings* tag_strings) {
  // Every column's bytes are checked before anything is written.
  const Column& time_column = schema_->time();
  auto time_it = columns.find(time_column.name);
  const int64_t rows = time_it == columns.end()
                           ? 0
                           : time_it->second.size / time_column.row_size;
  for (const auto& column : schema_->columns()) {
    auto it = columns.find(column->name);
    if (it == columns.end()) {
      throw std::invalid_argument(absl::StrFormat(
          "Column '%s' is missing from the batch", column->name));
    }
    if (it->second.size != rows * column->row_size) {
      throw std::invalid_argument(absl::StrFormat(
          "Column '%s' holds %d bytes, but %d rows of %d bytes each need %d",
          column->name, it->second.size, rows, column->row_size,
          rows * column->row_size));
    }
  }
  const std::vector<const Column*>& tags = schema_->tag_columns();
  if (tag_strings != nullptr) CheckTagStrings(*tag_strings);
  if (rows == 0) return 0;

  // One writing call: appends of this object one at a time, and of every
  // object under the table's lock, each from the table as now stored.
  absl::MutexLock append_lock(&append_mutex_);
  WriteCall call(this);

  // Tag columns given as positions in `tag_strings` are read through the
  // StrRef of each string: those of the strings known, and the numbers the
  // registry will mint next for the new ones, minted only once every check
  // passed. Tag columns are never stored: their rows are read through
  // those StrRefs while the runs are found, with no translated copy.
  std::vector<std::vector<StrRef>> refs_of;
  std::vector<std::string> new_strings;
  absl::flat_hash_map<StrRef, const std::string*> new_string_of;
  const auto first_new = static_cast<StrRef>(registry_.size() + 1);
  // String value columns given as positions are stored as StrRefs, numbered
  // with the tags' strings (see StoredValues).
  StoredValues values(*schema_, columns, tag_strings, registry_);
  if (tag_strings != nullptr) {
    StrRef next = first_new;
    absl::flat_hash_map<std::string, StrRef> provisional;
    for (const Column* tag : tags) {
      const std::vector<std::string>& strings = tag_strings->at(tag->name);
      std::vector<StrRef> refs = registry_.Find(strings);
      for (size_t k = 0; k < strings.size(); ++k) {
        if (refs[k] != kInvalidStrRef) continue;
        auto [it, added] = provisional.emplace(strings[k], next);
        if (added) {
          new_strings.push_back(strings[k]);
          ++next;
        }
        refs[k] = it->second;
      }
      refs_of.push_back(std::move(refs));
    }
    values.Translate(registry_, &provisional, &next, &new_strings);
    for (const std::string& s : new_strings) {
      new_string_of[provisional.at(s)] = &s;
    }
  }
  std::vector<ColumnSpan> tag_spans;
  for (const Column* tag : tags) tag_spans.push_back(columns.at(tag->name));
  // The StrRef of tag column c at row i; positions are checked as they are
  // read (nothing was written yet).
  auto ref_at = [&](size_t c, int64_t i) {
    const StrRef value = LoadStrRef(tag_spans[c], i);
    if (refs_of.empty()) return value;
    if (value >= refs_of[c].size()) {
      throw std::invalid_argument(absl::StrFormat(
          "Tag column '%s' refers to string %d at row %d, but %d strings "
          "were given",
          tags[c]->name, value, i, refs_of[c].size()));
    }
    return refs_of[c][value];
  };

  // The runs of rows with equal tag values, and their distinct combinations.
  std::vector<std::vector<StrRef>> combinations;
  absl::flat_hash_map<std::vector<StrRef>, size_t> combination_of;
  std::vector<Run> runs;
  std::vector<StrRef> row(tags.size());
  // Whether row i holds the tag values of the row before, as given: then it
  // continues that row's run (and its values were checked with it).
  auto same_as_before = [&](int64_t i) {
    for (size_t c = 0; c < tags.size(); ++c) {
      if (LoadStrRef(tag_spans[c], i) != LoadStrRef(tag_spans[c], i - 1)) {
        return false;
      }
    }
    return true;
  };
  for (int64_t i = 0; i < rows; ++i) {
    if (i > 0) {
      // A table without tag columns has one run.
      if (tags.empty()) break;
      if (same_as_before(i)) continue;
    }
    for (size_t c = 0; c < tags.size(); ++c) row[c] = ref_at(c, i);
    if (!runs.empty() && row == combinations[runs.back().combination]) {
      continue;
    }
    if (!runs.empty()) runs.back().end = i;
    auto [it, added] = combination_of.emplace(row, combinations.size());
    if (added) combinations.push_back(row);
    runs.push_back(Run{i, rows, it->second});
  }

  // The sub-table of every combination; the new ones are made once every
  // check passed.
  std::vector<SubTable*> sub_tables = catalog_->Find(combinations);
  std::vector<SubTableCatalog::Combination> missing;
  std::vector<size_t> missing_at;
  missing.reserve(combinations.size());
  for (size_t c = 0; c < combinations.size(); ++c) {
    if (sub_tables[c] != nullptr) continue;
    std::vector<const std::string*> strings =
        registry_.Resolve(combinations[c]);
    for (size_t t = 0; t < strings.size(); ++t) {
      if (strings[t] != nullptr) continue;
      auto it = new_string_of.find(combinations[c][t]);
      if (it != new_string_of.end()) strings[t] = it->second;
    }
    missing.push_back({combinations[c], std::move(strings)});
    missing_at.push_back(c);
  }
  const std::vector<proto::SubTableId> new_ids = catalog_->CheckNew(missing);
  std::vector<const std::string*> ids(combinations.size());
  for (size_t c = 0; c < combinations.size(); ++c) {
    if (sub_tables[c] != nullptr) ids[c] = &sub_tables[c]->id().id();
  }
  for (size_t m = 0; m < missing.size(); ++m) {
    ids[missing_at[m]] = &new_ids[m].id();
  }
  CheckRuns(columns.at(time_column.name), runs, sub_tables, ids, mode);
  // Damage that a cut would bury refuses the call.
  if (mode == AppendDataMode::kTruncateExistingOverlap ||
      mode == AppendDataMode::kUpdate) {
    for (const SubTable* sub_table : sub_tables) {
      if (sub_table != nullptr) sub_table->CheckColumnFiles();
    }
  }
  if (registry_.size() + new_strings.size() > kInvalidStrRef - 1) {
    throw std::overflow_error(absl::StrFormat(
        "String registry is full: %d strings are interned", registry_.size()));
  }

  // The record of the call: its strings, its sub-tables, and the change of
  // each sub-table, built run by run.
  proto::LogRecord record;
  if (!new_strings.empty()) {
    record.set_first_string(first_new);
    for (std::string& string : new_strings) {
      record.add_new_string(std::move(string));
    }
  }
  // Sub-tables new to the table are read (empty, or what a failed call
  // left) by objects of their own until the record lists them.
  std::vector<std::unique_ptr<SubTable>> made;
  for (size_t m = 0; m < missing.size(); ++m) {
    made.push_back(std::make_unique<SubTable>(env_, path_, *schema_,
                                              catalog_->index_density(),
                                              new_ids[m], /*create=*/false,
                                              /*with_log=*/true,
                                              /*unlisted=*/true));
    sub_tables[missing_at[m]] = made.back().get();
    *record.add_new_sub_table() = new_ids[m];
  }
  const std::vector<const Column*>& data_columns = schema_->data_columns();
  std::vector<SubTable::Pending> pending(combinations.size());
  std::vector<std::vector<std::string>> moved;
  if (mode == AppendDataMode::kUpdate) {
    PrepareWindows(columns.at(time_column.name), runs, sub_tables, &pending,
                   &moved);
  }
  uint64_t stored = 0;
  for (const Run& run : runs) {
    std::vector<ColumnSpan> run_data(data_columns.size());
    for (size_t c = 0; c < data_columns.size(); ++c) {
      const int64_t row_size = data_columns[c]->row_size;
      run_data[c] = ColumnSpan{
          values.spans().at(data_columns[c]->name).data + row_size * run.begin,
          row_size * (run.end - run.begin)};
    }
    stored += static_cast<uint64_t>(sub_tables[run.combination]->Prepare(
        run_data, mode, &pending[run.combination]));
  }
  if (mode == AppendDataMode::kUpdate) AddMoved(moved, sub_tables, &pending);

  // Large runs go to their column files, all made durable with one sync
  // before the record; the others go into the record.
  uint64_t row_bytes = 0;
  for (const Column* column : data_columns) row_bytes += column->row_size;
  uint64_t inline_bytes = 0;
  {
    absl::MutexLock lock(&view_mutex_);
    inline_bytes = inline_bytes_;
  }
  uint64_t call_bytes = 0;
  for (const SubTable::Pending& p : pending)
    call_bytes += p.new_rows * row_bytes;
  const bool large_call =
      call_bytes >= std::max(inline_bytes, kInlineCallBytes);
  std::vector<size_t> to_files;
  for (size_t c = 0; c < combinations.size(); ++c) {
    if ((large_call || pending[c].new_rows * row_bytes >= inline_bytes) &&
        pending[c].new_rows > 0 && sub_tables[c]->CanWriteFiles(pending[c])) {
      to_files.push_back(c);
    }
  }
  if (!to_files.empty()) {
    const bool at_once = SyncsAtOnce(to_files.size() * data_columns.size());
    std::vector<File> files;
    std::vector<std::string> dirs = {path_};
    for (size_t c : to_files) {
      sub_tables[c]->WriteFiles(pending[c], at_once ? nullptr : &files, &dirs);
    }
    std::vector<File*> open_files;
    for (File& file : files) open_files.push_back(&file);
    SyncAll(env_,
            at_once ? to_files.size() * data_columns.size() : open_files.size(),
            open_files, dirs);
  }
  size_t next_to_files = 0;
  for (size_t c = 0; c < combinations.size(); ++c) {
    const bool in_files =
        next_to_files < to_files.size() && to_files[next_to_files] == c;
    if (in_files) ++next_to_files;
    if (!pending[c].changes()) continue;
    sub_tables[c]->Describe(pending[c], in_files, record.add_change());
  }
  if (record.change_size() > 0 || record.new_string_size() > 0 ||
      record.new_sub_table_size() > 0) {
    CommitRecord(std::move(record));
  }
  CheckpointIfLarge();
  call.Finish();
  return stored;
}

std::optional<Table::QueryResult> Table::Query(
    const proto::Selector& selector) {
  // A checkpoint of another object may remove a file this object's view
  // still reads (a raw file whose rows it sealed): the view is read again
  // and the query retried, while the table keeps changing under it.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    try {
      return QueryOnce(selector);
    } catch (const CorruptionError&) {
      if (attempt == kAttempts || !ViewMoved()) throw;
    }
  }
}

bool Table::ViewMoved() {
  const std::optional<uint64_t> counter = change_counter_.Read();
  absl::MutexLock lock(&view_mutex_);
  return !writing_ && (!counter.has_value() || counter != view_counter_);
}

std::optional<Table::QueryResult> Table::QueryOnce(
    const proto::Selector& selector) {
  RefreshIfChanged();
  std::vector<SubTable*> chosen =
      catalog_->Choose(selector.sub_table_selector());
  // The time selector of each chosen sub-table: the query's, or for a
  // pinned view one that bounds each sub-table's rows by those it had when
  // pinned (held in `bounded`, reserved so that the pointers stay valid).
  std::vector<const proto::TimeSelector*> times;
  std::vector<proto::TimeSelector> bounded;
  if (selector.pinned_view()) {
    if (selector.time_selector().last_n() > 0) {
      throw std::invalid_argument("last_n is not supported on a pinned view");
    }
    absl::flat_hash_map<std::string, const proto::PinnedSubTable*> pins;
    for (const proto::PinnedSubTable& pin : selector.pinned()) {
      pins[pin.id()] = &pin;
    }
    std::vector<SubTable*> kept;
    bounded.reserve(chosen.size());
    for (SubTable* sub_table : chosen) {
      const auto it = pins.find(sub_table->id().id());
      if (it == pins.end()) continue;  // listed after the pin
      kept.push_back(sub_table);
      bounded.push_back(selector.time_selector());
      bounded.back().set_pinned_rows(it->second->rows());
      bounded.back().set_pinned_cut_lsn(it->second->cut_lsn());
      times.push_back(&bounded.back());
    }
    chosen = std::move(kept);
  } else {
    times.assign(chosen.size(), &selector.time_selector());
  }
  std::vector<const Column*> columns;
  std::vector<std::string> names;
  std::optional<std::string> unknown;
  absl::flat_hash_set<std::string> seen;
  for (const std::string& name : selector.column()) {
    if (!seen.insert(name).second) continue;
    const Column* column = schema_->Find(name);
    if (column == nullptr) {
      if (!unknown.has_value()) unknown = name;
      continue;
    }
    columns.push_back(column);
    names.push_back(name);
  }
  if (chosen.empty()) return std::nullopt;

  if (chosen.size() == 1 && !unknown.has_value()) {
    // One sub-table: planned and read in one pass into buffers of its size.
    std::vector<Buffer> buffers;
    const SubTable::ReadPlan plan =
        chosen[0]->PlanAndRead(*times[0], columns, [&](int64_t rows) {
          std::vector<char*> dst;
          for (const Column* column : columns) {
            buffers.push_back(AllocateBuffer(rows * column->row_size));
            dst.push_back(buffers.back().get());
          }
          return dst;
        });
    if (plan.rows() == 0 || columns.empty()) return std::nullopt;
    return Gather(names, columns, plan.rows(), &buffers);
  }

  // Several sub-tables: plan every one's rows, allocate once, then read each
  // in place. A sub-table that changed in between is planned and read again
  // in one go, and the ones after it move.
  std::vector<SubTable::ReadPlan> plans;
  plans.reserve(chosen.size());
  int64_t total = 0;
  for (size_t s = 0; s < chosen.size(); ++s) {
    plans.push_back(chosen[s]->Plan(*times[s]));
    total += plans.back().rows();
  }
  // An unknown column is an error once a sub-table has a selection other
  // than [0, 0) (last_n = 0 selects [n, n)).
  bool selected = false;
  for (const SubTable::ReadPlan& plan : plans) {
    selected |= plan.begin != 0 || plan.end != 0;
  }
  if (selected && unknown.has_value()) schema_->Get(*unknown);
  if (total == 0 || seen.empty()) return std::nullopt;

  std::vector<Buffer> buffers;
  for (const Column* column : columns) {
    buffers.push_back(AllocateBuffer(total * column->row_size));
  }
  int64_t done = 0;  // rows read so far
  auto place = [&](int64_t rows, int64_t planned) {
    if (rows != planned) {
      const int64_t new_total = total - planned + rows;
      for (size_t c = 0; c < columns.size(); ++c) {
        Buffer grown = AllocateBuffer(new_total * columns[c]->row_size);
        if (done > 0) {
          std::memcpy(grown.get(), buffers[c].get(),
                      done * columns[c]->row_size);
        }
        buffers[c] = std::move(grown);
      }
      total = new_total;
    }
    std::vector<char*> dst;
    for (size_t c = 0; c < columns.size(); ++c) {
      dst.push_back(buffers[c].get() + done * columns[c]->row_size);
    }
    return dst;
  };
  for (size_t s = 0; s < chosen.size(); ++s) {
    const int64_t planned = plans[s].rows();
    // A sub-table without rows when planned is seen before its append.
    if (planned == 0) continue;
    if (!chosen[s]->ReadPlanned(plans[s], columns, place(planned, planned))) {
      plans[s] = chosen[s]->PlanAndRead(*times[s], columns, [&](int64_t rows) {
        return place(rows, planned);
      });
    }
    done += plans[s].rows();
  }
  if (done == 0) return std::nullopt;

  return Gather(names, columns, done, &buffers);
}

uint64_t Table::FoldLoggedSchema(proto::Table* stored,
                                 const TableLog::Contents& contents) {
  uint64_t lsn = stored->folded_lsn();
  // Only tables whose columns changed log schemas.
  if (stored->format_version() < kColumnsFormatVersion &&
      !contents.columns_changed) {
    return lsn;
  }
  for (const proto::LogRecord* record : contents.records) {
    if (record->lsn() <= stored->folded_lsn() || !record->has_schema()) {
      continue;
    }
    *stored->mutable_schema() = record->schema();
    lsn = record->lsn();
  }
  return lsn;
}

void Table::CheckNotStale() const {
  if (!stale_) return;
  throw SchemaChangedError(absl::StrFormat(
      "The value columns of the table at %s changed since this object read "
      "them: open the table again",
      path_));
}

void Table::CheckSchemaReplaced(const proto::Schema& stored) {
  proto::Schema known;
  known.ParseFromString(schema_wire_);
  if (stored.time_column() != known.time_column() ||
      stored.tag_column_size() != known.tag_column_size()) {
    return;
  }
  for (int i = 0; i < stored.tag_column_size(); ++i) {
    if (stored.tag_column(i) != known.tag_column(i)) return;
  }
  // Only value columns differ: a schema change, committed by a writer.
  stale_ = true;
  CheckNotStale();
}

}  // namespace vireo
