/*
 * Keeps the sub-tables of one table in numbered slots, in the order the table's listing names
 * them, and finds them by id, by tag references or by tag values. Queries collect slots under a
 * shared lock and pass them to Load, which opens or reloads what is stale and applies the log
 * changes waiting for it. ApplyRecord and Refresh take in new listings and log records, rolling
 * back sub-tables that were only half added. Slot i, listing entry i and the per-slot vectors have
 * to stay aligned, and the mutex guards them together.
 */
#include "src/table/sub_table_catalog.h"

#include <algorithm>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/names.h"
#include "src/table/proto_io.h"

namespace vireo {
namespace {

// The names of the files the store keeps in a sub-table directory.
absl::flat_hash_set<std::string> KeptNames(const Schema& schema) {
  absl::flat_hash_set<std::string> kept = {"META.pb",          "META.pb.lock",
                                           "META.pb.back",     "META.pb.tmp",
                                           "META.pb.back.tmp", "mess.lock"};
  for (const Column* column : schema.data_columns()) {
    // A column stored in "t.bin" reserves both "t.bin" and "t.bin.blk".
    kept.insert(column->file_name());
    kept.insert(absl::StrCat(column->file_name(), ".blk"));
  }
  return kept;
}

// Whether `part` names a raw file of sealed rows of a column of `schema`
// (`<column file>.<rows>.<lsn>.raw`).
bool IsRawFileName(const Schema& schema, absl::string_view part) {
  if (!absl::EndsWith(part, ".raw")) return false;
  for (const Column* column : schema.data_columns()) {
    // Only the prefix and suffix are compared. For a column file "t.bin", "t.bin.100.7.raw"
    // matches, and so does "t.bin.x.raw", since the rows and lsn parts are not parsed. They vary
    // from file to file, so KeptNames cannot list these names.
    if (absl::StartsWith(part, absl::StrCat(column->file_name(), "."))) {
      return true;
    }
  }
  return false;
}

// Throws std::invalid_argument when a path component of `id` below the
// first is one of `kept`.
void CheckClearOfKeptFiles(const std::string& id,
                           const absl::flat_hash_set<std::string>& kept) {
  if (id.find('/') == std::string::npos) return;
  const std::vector<absl::string_view> parts = absl::StrSplit(id, '/');
  // Component 0 is the sub-table's own directory directly under the table directory. Only deeper
  // components can land inside another sub-table's directory.
  for (size_t p = 1; p < parts.size(); ++p) {
    if (kept.contains(parts[p])) {
      throw std::invalid_argument(absl::StrFormat(
          "Sub table id '%s' would put a directory on '%s', a file of "
          "another sub table",
          absl::CHexEscape(id), parts[p]));
    }
  }
}

}  // namespace

// Takes over the arena and keeps `meta` as a bare pointer, so the message has to live as long as
// the catalog. Without `create`, the listed sub-tables are only indexed here and stay null until
// Load needs them.
SubTableCatalog::SubTableCatalog(Env* env, std::string table_dir,
                                 std::unique_ptr<google::protobuf::Arena> arena,
                                 proto::Table* meta, const Schema& schema,
                                 bool create, bool with_log)
    : env_(env),
      table_dir_(std::move(table_dir)),
      meta_path_(absl::StrCat(table_dir_, "/", "META.pb")),
      schema_(schema),
      index_density_(meta->index_density()),
      arena_(std::move(arena)),
      meta_(meta),
      with_log_(with_log) {
  // Nobody else can reach the catalog yet; the lock satisfies the
  // annotations.
  absl::MutexLock lock(&mutex_);
  sub_tables_.reserve(meta_->sub_table_id_size());
  sub_table_unique_index_.reserve(meta_->sub_table_id_size());
  // The order of the listing decides the slot numbers: entry i becomes slot i, and Load later
  // reads entry i to open slot i.
  for (const proto::SubTableId& id : meta_->sub_table_id()) Add(id, create);
  if (create) MakeNew(0);
}

// Writes the files of the new sub-tables from slot `first` on in bulk. All are staged and synced
// before any is placed, so no file gets its final place before its contents were synced. The
// directories are synced last, to make the placing itself durable.
void SubTableCatalog::MakeNew(size_t first) {
  // Synced at once, the staged files need not stay open (a call may create
  // thousands of sub-tables).
  const bool keep_open = !SyncsAtOnce(sub_tables_.size() - first);
  std::vector<File> files;
  size_t staged = 0;
  std::vector<std::string> parents;
  std::vector<std::string> dirs;
  for (size_t slot = first; slot < sub_tables_.size(); ++slot) {
    sub_tables_[slot]->StageFiles(keep_open ? &files : nullptr, &staged,
                                  &parents);
    dirs.push_back(sub_tables_[slot]->dir());
  }
  // Pointers are taken only now that `files` has stopped growing; taken during staging, they would
  // dangle when the vector reallocates.
  std::vector<File*> open_files;
  for (File& file : files) open_files.push_back(&file);
  if (!keep_open) parents.push_back(dirs[0]);  // the file system to sync
  SyncAll(env_, staged, open_files, parents);
  for (size_t slot = first; slot < sub_tables_.size(); ++slot) {
    sub_tables_[slot]->PlaceFiles();
  }
  SyncAll(env_, 0, {}, dirs);
}

// Returns a copy made under the lock, so the caller's message does not change when sub-tables are
// added later.
proto::Table SubTableCatalog::meta() const {
  absl::ReaderMutexLock lock(&mutex_);
  return *meta_;
}

size_t SubTableCatalog::size() const {
  absl::ReaderMutexLock lock(&mutex_);
  return sub_tables_.size();
}

void SubTableCatalog::WriteListing() {
  // Held through the write, so the listing cannot change while it is being stored and two writers
  // cannot overlap.
  absl::MutexLock lock(&mutex_);
  AtomicWriteProto(env_, meta_path_, *meta_);
}

// Indexes one sub-table in the next free slot. The caller holds the lock and has already put `id`
// in the listing at the position that slot will get. The explicit checks all come before the first
// index is changed, so a rejected id leaves nothing in the indexes to undo.
void SubTableCatalog::Add(const proto::SubTableId& id, bool create) {
  std::unique_ptr<SubTable> sub_table;
  // A listed sub-table is opened at its first use; a new one is made now,
  // and found by the id it holds (a directory left by another combination
  // with the same id string holds that combination's).
  const proto::SubTableId* indexed = &id;
  if (create) {
    sub_table = std::make_unique<SubTable>(
        env_, table_dir_, schema_, index_density_, id, create, with_log_);
    indexed = &sub_table->id();
  }
  std::vector<StrRef> str_refs;
  for (const Column* tag : schema_.tag_columns()) {
    const StrRef str_ref = indexed->tag().at(tag->name);
    VIREO_CHECK_NE(str_ref, kInvalidStrRef);
    str_refs.push_back(str_ref);
  }
  const std::string entry = IndexEntry(str_refs);
  VIREO_CHECK(!sub_table_unique_index_.contains(entry))
      << "Indexed table already exists: " << indexed->id();
  const auto tags = static_cast<int>(schema_.tag_columns().size());
  // The loop below reads str_tag by tag_index, so a short list has to be refused before it is
  // indexed.
  if (indexed->str_tag_size() < tags) {
    throw std::invalid_argument(absl::StrFormat(
        "Sub table '%s' lists %d tag values, but the table has %d tag columns",
        absl::CHexEscape(indexed->id()), indexed->str_tag_size(), tags));
  }
  const size_t slot = sub_tables_.size();
  for (const Column* tag : schema_.tag_columns()) {
    // Slots are appended in rising order, so each list stays sorted and the newest slot is at its
    // back. RemoveLast depends on this.
    tag_value_index_[{tag->name, indexed->str_tag(tag->tag_index)}].push_back(
        slot);
  }
  sub_table_unique_index_[entry] = slot;
  slot_of_id_[indexed->id()] = slot;
  sub_tables_.push_back(std::move(sub_table));
  // Marks the slot as current even when its pointer is still null; Load tests for null first, so
  // it still opens the sub-table.
  read_at_.push_back(epoch_);
  pending_.emplace_back();
}

// Undoes the latest Add. The caller holds the lock, and the listing entry of the slot must still
// be present, because a sub-table that was never opened has its id only there.
void SubTableCatalog::RemoveLast() {
  const size_t last = sub_tables_.size() - 1;
  // A new sub-table is indexed by the id it holds.
  const proto::SubTableId& id =
      sub_tables_[last] != nullptr
          ? sub_tables_[last]->id()
          : meta_->sub_table_id(static_cast<int>(last));
  // The map is keyed by tag references, so the entry is found by a scan for its slot. This is
  // linear in the number of sub-tables, and runs only on rollback paths in ApplyRecord and
  // Refresh.
  for (auto it = sub_table_unique_index_.begin();
       it != sub_table_unique_index_.end(); ++it) {
    if (it->second == last) {
      sub_table_unique_index_.erase(it);
      break;
    }
  }
  slot_of_id_.erase(id.id());
  // The total has to drop before the list goes away; otherwise it would never reach zero again and
  // Load would keep the arenas of applied changes.
  pending_count_ -= pending_.back().size();
  pending_.pop_back();
  // A slot number left here would make Dirty ask Load for a slot past the end.
  dirty_.erase(last);
  for (const Column* tag : schema_.tag_columns()) {
    auto it = tag_value_index_.find(
        std::make_pair(tag->name, id.str_tag(tag->tag_index)));
    if (it == tag_value_index_.end()) continue;
    // The removed slot is the highest one, so it is the last element of each list that holds it.
    it->second.pop_back();
    if (it->second.empty()) tag_value_index_.erase(it);
  }
  // Dropped only after the indexes, because `id` may refer to a field inside this very sub-table.
  sub_tables_.pop_back();
  read_at_.pop_back();
}

// Returns the sub-tables in the order of `slots`, each opened and up to date with the log. The
// pointers stay owned by the catalog. Callers must not hold the lock, since it is taken here and
// is not reentrant.
std::vector<SubTable*> SubTableCatalog::Load(
    const std::vector<size_t>& slots) const {
  std::vector<SubTable*> loaded(slots.size(), nullptr);
  {
    // Fast path: when everything asked for is open and current, readers share the lock. The first
    // stale slot ends the scan, and the second pass fills in the whole result afresh.
    absl::ReaderMutexLock lock(&mutex_);
    bool ready = true;
    for (size_t i = 0; i < slots.size() && ready; ++i) {
      loaded[i] = sub_tables_[slots[i]].get();
      ready = loaded[i] != nullptr && read_at_[slots[i]] == epoch_;
    }
    if (ready) return loaded;
  }
  // Read and brought up to date with the log under the catalog's lock, so
  // that no change of the log is applied twice or missed.
  absl::MutexLock lock(&mutex_);
  for (size_t i = 0; i < slots.size(); ++i) {
    const size_t slot = slots[i];
    std::unique_ptr<SubTable>& sub_table = sub_tables_[slot];
    if (sub_table == nullptr) {
      // Rows in the column files of a sub-table without META.pb are the
      // log's, or damage.
      sub_table = std::make_unique<SubTable>(
          env_, table_dir_, schema_, index_density_,
          meta_->sub_table_id(static_cast<int>(slot)),
          /*create=*/false, with_log_ && !pending_[slot].empty());
    } else if (read_at_[slot] != epoch_) {
      sub_table->Reload();
    } else {
      // Reached when another thread brought the slot up to date between the two locks, or when
      // `slots` names it twice.
      loaded[i] = sub_table.get();
      continue;
    }
    read_at_[slot] = epoch_;
    // Changes are applied in the order ApplyRecord queued them, on top of the state just read from
    // the files.
    for (const auto& [lsn, change] : pending_[slot]) {
      sub_table->Apply(*change, lsn, log_path_);
    }
    pending_count_ -= pending_[slot].size();
    pending_[slot].clear();
    // One arena may hold changes for several slots, so arenas are freed only when no slot has a
    // change waiting.
    if (pending_count_ == 0) pending_arenas_.clear();
    loaded[i] = sub_table.get();
  }
  return loaded;
}

// Takes in one log record: first its new sub-tables, then its changes, so that a change may name a
// sub-table the same record introduces. Ids are moved out of `record`. A non-null `arena` has to
// be the one the record lives in, because waiting changes are then kept by pointer rather than
// copied.
void SubTableCatalog::ApplyRecord(
    proto::LogRecord& record,
    const std::shared_ptr<google::protobuf::Arena>& arena) {
  absl::MutexLock lock(&mutex_);
  const int known = meta_->sub_table_id_size();
  try {
    for (proto::SubTableId& id : *record.mutable_new_sub_table()) {
      // Listed already when META.pb folded the record.
      if (slot_of_id_.contains(id.id())) continue;
      *meta_->add_sub_table_id() = std::move(id);
      Add(meta_->sub_table_id(meta_->sub_table_id_size() - 1),
          /*create=*/false);
      dirty_.insert(sub_tables_.size() - 1);
    }
  } catch (...) {
    while (sub_tables_.size() > static_cast<size_t>(known)) RemoveLast();
    // Trimmed after the slots, because RemoveLast reads the listing. With 4 known sub-tables and a
    // second new id that fails, there are 5 slots and 6 entries: one slot and two entries go, and
    // both are back at 4.
    while (meta_->sub_table_id_size() > known) {
      meta_->mutable_sub_table_id()->RemoveLast();
    }
    throw;
  }
  google::protobuf::Arena* held = nullptr;  // where kept changes live
  for (const proto::LogChange& change : record.change()) {
    auto it = slot_of_id_.find(change.id());
    if (it == slot_of_id_.end()) {
      throw CorruptionError(
          log_path_,
          absl::StrFormat("Record %d of %s changes sub table '%s', which the "
                          "table does not list",
                          record.lsn(), log_path_,
                          absl::CHexEscape(change.id())));
    }
    const size_t slot = it->second;
    dirty_.insert(slot);
    SubTable* sub_table = sub_tables_[slot].get();
    // A sub-table that is open and current takes the change at once. For others it waits until
    // Load reads the files, so that changes to sub-tables nobody uses cost no file access.
    if (sub_table != nullptr && read_at_[slot] == epoch_) {
      sub_table->Apply(change, record.lsn(), log_path_);
      continue;
    }
    // Set up at most once per record, and only if some change has to wait. Sharing ownership of
    // the arena keeps the queued pointers valid after the caller lets go of it.
    if (held == nullptr) {
      std::shared_ptr<google::protobuf::Arena> own = arena;
      if (own == nullptr) own = std::make_shared<google::protobuf::Arena>();
      // Consecutive records from one arena add it once, as only the newest entry is compared.
      if (pending_arenas_.empty() || pending_arenas_.back() != own) {
        pending_arenas_.push_back(own);
      }
      held = own.get();
    }
    const proto::LogChange* kept = &change;
    // Without an arena, the record belongs to the caller and may vanish after this call, so the
    // change is copied.
    if (arena == nullptr) {
      proto::LogChange* copy =
          google::protobuf::Arena::CreateMessage<proto::LogChange>(held);
      *copy = change;
      kept = copy;
    }
    pending_[slot].emplace_back(record.lsn(), kept);
    // Equals the summed lengths of all lists in `pending_`; Load relies on it to know when the
    // arenas can go.
    ++pending_count_;
  }
}

std::vector<SubTable*> SubTableCatalog::Dirty() const {
  std::vector<size_t> slots;
  {
    // Released before Load is called, which takes the same lock itself.
    absl::ReaderMutexLock lock(&mutex_);
    slots.assign(dirty_.begin(), dirty_.end());
  }
  // Puts the result in slot order, which is the order of the listing.
  std::sort(slots.begin(), slots.end());
  return Load(slots);
}

// Includes sub-tables that have not been opened yet, so the next call to Dirty opens every one of
// them.
void SubTableCatalog::MarkAllDirty() {
  absl::MutexLock lock(&mutex_);
  for (size_t slot = 0; slot < sub_tables_.size(); ++slot) dirty_.insert(slot);
}

uint64_t SubTableCatalog::block_rows() const {
  absl::ReaderMutexLock lock(&mutex_);
  return meta_->compression().block_rows();
}

// Like set_block_rows, this changes the listing in memory only; WriteListing stores it.
void SubTableCatalog::set_format_version(uint32_t format_version) {
  absl::MutexLock lock(&mutex_);
  meta_->set_format_version(format_version);
}

void SubTableCatalog::set_block_rows(uint64_t block_rows) {
  absl::MutexLock lock(&mutex_);
  meta_->mutable_compression()->set_block_rows(block_rows);
}

// Records that the log up to `lsn` is contained in the stored files, and starts a new set of
// changed sub-tables. The number reaches META.pb with the next WriteListing.
void SubTableCatalog::Folded(uint64_t lsn) {
  absl::MutexLock lock(&mutex_);
  dirty_.clear();
  meta_->set_folded_lsn(lsn);
}

void SubTableCatalog::set_with_log() {
  absl::MutexLock lock(&mutex_);
  // Read when Add or Load constructs a sub-table, so it takes effect for those opened from now on.
  with_log_ = true;
}

std::vector<std::pair<proto::SubTableId, SubTable::Stats>>
SubTableCatalog::Stats() const {
  std::vector<size_t> slots;
  std::vector<proto::SubTableId> ids;
  {
    absl::ReaderMutexLock lock(&mutex_);
    for (size_t i = 0; i < sub_tables_.size(); ++i) {
      slots.push_back(i);
      // Copied while the lock is held, so that id i and slot i describe the same sub-table however
      // the listing grows before Load runs.
      ids.push_back(meta_->sub_table_id(static_cast<int>(i)));
    }
  }
  const std::vector<SubTable*> loaded = Load(slots);
  std::vector<std::pair<proto::SubTableId, SubTable::Stats>> stats;
  stats.reserve(loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    stats.emplace_back(std::move(ids[i]), loaded[i]->stats());
  }
  return stats;
}

// Adopts a newer stored listing without reopening the table. New entries are appended, so existing
// slots and the SubTable pointers handed out earlier stay valid. The caller then has to feed the
// log through ApplyRecord again.
void SubTableCatalog::Refresh(const proto::Table& stored) {
  absl::MutexLock lock(&mutex_);
  const int known = meta_->sub_table_id_size();
  // Sub-tables listed by the log may not be in META.pb yet: the listings
  // agree as far as both go.
  const int common = std::min(known, stored.sub_table_id_size());
  // With 5 known and 3 stored, the first 3 ids must agree and nothing is added; the 2 extra ones
  // came from the log and stay. With 3 known and 5 stored, slots 3 and 4 are added.
  bool prefix = true;
  for (int i = 0; prefix && i < common; ++i) {
    prefix = stored.sub_table_id(i).id() == meta_->sub_table_id(i).id();
  }
  if (!prefix) {
    throw CorruptionError(
        meta_path_,
        absl::StrFormat("%s no longer lists the %d sub tables this table "
                        "read before: the table was replaced; open it again",
                        meta_path_, known));
  }
  try {
    for (int i = known; i < stored.sub_table_id_size(); ++i) {
      *meta_->add_sub_table_id() = stored.sub_table_id(i);
      Add(meta_->sub_table_id(i), /*create=*/false);
    }
  } catch (...) {
    while (sub_tables_.size() > static_cast<size_t>(known)) RemoveLast();
    while (meta_->sub_table_id_size() > known) {
      meta_->mutable_sub_table_id()->RemoveLast();
    }
    throw;
  }
  meta_->set_folded_lsn(stored.folded_lsn());
  meta_->set_format_version(stored.format_version());
  if (stored.has_compression()) {
    *meta_->mutable_compression() = stored.compression();
  }
  // The log is read again from its start.
  for (auto& pending : pending_) pending.clear();
  pending_count_ = 0;
  pending_arenas_.clear();
  dirty_.clear();
  // Makes every open sub-table stale in one step. Each is reloaded by Load at its next use, so
  // unused ones are not read again.
  ++epoch_;
}

// Reports a bad listing by exception, covering the rules Add enforces with VIREO_CHECK: valid
// references for each tag column and no combination listed twice. It also vets the ids as
// directory paths.
void SubTableCatalog::ValidateIds(const proto::Table& meta,
                                  const Schema& table_schema,
                                  const std::string& meta_path) {
  const proto::Schema& schema = meta.schema();
  const absl::flat_hash_set<std::string> kept = KeptNames(table_schema);
  // The views point into `meta`, which stays unchanged during the call.
  absl::flat_hash_set<absl::string_view> ids;
  absl::flat_hash_set<std::string> entries;
  ids.reserve(meta.sub_table_id_size());
  entries.reserve(meta.sub_table_id_size());
  std::vector<StrRef> str_refs;
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    const auto shown = [&id] { return absl::CHexEscape(id.id()); };
    CheckSafeSubTableId(id.id());
    CheckClearOfKeptFiles(id.id(), kept);
    if (id.str_tag_size() < schema.tag_column_size()) {
      throw std::invalid_argument(absl::StrFormat(
          "Sub table '%s' lists %d tag values, but the table has %d tag "
          "columns (%s)",
          shown(), id.str_tag_size(), schema.tag_column_size(), meta_path));
    }
    str_refs.clear();
    for (const std::string& tag_column : schema.tag_column()) {
      auto it = id.tag().find(tag_column);
      if (it == id.tag().end() || it->second == kInvalidStrRef) {
        throw std::invalid_argument(absl::StrFormat(
            "Sub table '%s' has no valid StrRef for tag column '%s' (%s)",
            shown(), tag_column, meta_path));
      }
      str_refs.push_back(it->second);
    }
    // Both keys must be unique, since the catalog maps each id and each combination to a single
    // slot; a duplicate would hide one of the two sub-tables.
    if (!ids.insert(id.id()).second ||
        !entries.insert(IndexEntry(str_refs)).second) {
      throw std::invalid_argument(absl::StrFormat(
          "Sub table '%s' is listed twice (by its id or by its tag values) "
          "(%s)",
          shown(), meta_path));
    }
  }
}

// The result is parallel to `combinations`, with nullptr where no sub-table exists.
std::vector<SubTable*> SubTableCatalog::Find(
    const std::vector<std::vector<StrRef>>& combinations) const {
  std::vector<size_t> slots;
  std::vector<size_t> found_at;
  {
    absl::ReaderMutexLock lock(&mutex_);
    for (size_t c = 0; c < combinations.size(); ++c) {
      auto it = sub_table_unique_index_.find(IndexEntry(combinations[c]));
      if (it == sub_table_unique_index_.end()) continue;
      slots.push_back(it->second);
      found_at.push_back(c);
    }
  }
  const std::vector<SubTable*> loaded = Load(slots);
  std::vector<SubTable*> found(combinations.size(), nullptr);
  // Spreads the hits back to their places. If the second of three combinations is unknown,
  // `found_at` is {0, 2} and found[1] stays null.
  for (size_t i = 0; i < loaded.size(); ++i) found[found_at[i]] = loaded[i];
  return found;
}

// Builds the id and its tag fields from the values in tag column order: city "oslo" and day "a/b"
// give "sub,city=oslo,day=a/b", a directory "b" inside "sub,city=oslo,day=a". The string pointers
// are dereferenced, so CheckKnown has to pass first.
proto::SubTableId SubTableCatalog::NewId(const Combination& combination) const {
  // The id becomes a directory name, so refuse values that would put it
  // outside the table directory, onto another sub-table's directory, or onto
  // a file the store keeps in a sub-table directory (a value "x/t.bin" would
  // nest a directory on sub-table x's time column file).
  const absl::flat_hash_set<std::string> kept = KeptNames(schema_);
  const std::vector<const Column*>& tags = schema_.tag_columns();
  proto::SubTableId id;
  std::string id_string = "sub";
  for (size_t i = 0; i < tags.size(); ++i) {
    const std::string& tag_column = tags[i]->name;
    const std::string& value = *combination.strings[i];
    absl::StrAppend(&id_string, ",", tag_column, "=", value);
    // The path is checked after each value, so the error can name the column at fault. Until the
    // last value is added, the final component may still grow.
    const bool complete = i + 1 == tags.size();
    if (value.find('\0') != std::string::npos ||
        !IsSafeSubTableId(id_string, complete)) {
      throw std::invalid_argument(absl::StrFormat(
          "Tag value '%s' of column '%s' cannot be stored: sub table "
          "directories are named by their tag values, and this one would "
          "hold a NUL byte or an empty, '.' or '..' path component",
          absl::CHexEscape(value), tag_column));
    }
    // The path components below the first that this value completes.
    const std::vector<absl::string_view> parts = absl::StrSplit(id_string, '/');
    // For "sub,city=x/META.pb" with a day column to follow, `done` is 1 and "META.pb" is not
    // tested, because it will become "META.pb,day=1". If city is the only tag, `done` is 2 and the
    // value is refused.
    const size_t done = complete ? parts.size() : parts.size() - 1;
    for (size_t p = 1; p < done; ++p) {
      if (kept.contains(parts[p]) || IsRawFileName(schema_, parts[p])) {
        throw std::invalid_argument(absl::StrFormat(
            "Tag value '%s' of column '%s' cannot be stored: sub table "
            "directories are named by their tag values, and this one would "
            "put a directory on '%s', a file of another sub table",
            absl::CHexEscape(value), tag_column, parts[p]));
      }
    }
    (*id.mutable_tag())[tag_column] = combination.str_refs[i];
    id.add_str_tag(value);
  }
  id.set_id(id_string);
  return id;
}

// Requires one reference per tag column, each resolved to a string; a null entry in `strings`
// marks a reference that has none.
void SubTableCatalog::CheckKnown(const Combination& combination) const {
  VIREO_CHECK_EQ(combination.str_refs.size(), schema_.tag_columns().size())
      << "Bad selector, must be equal to number of tag columns in the "
         "same order."
      << combination.str_refs.size();
  for (size_t i = 0; i < combination.strings.size(); ++i) {
    VIREO_CHECK(combination.strings[i])
        << "Reference to unknown string (did you forget to mint it?): "
        << combination.str_refs[i];
  }
}

// Builds the ids for a batch of new combinations and refuses clashes, without changing the
// catalog. One bad combination fails the whole batch.
std::vector<proto::SubTableId> SubTableCatalog::CheckNew(
    const std::vector<Combination>& combinations) const {
  std::vector<proto::SubTableId> ids;
  ids.reserve(combinations.size());
  absl::flat_hash_set<std::string> batch;
  absl::ReaderMutexLock lock(&mutex_);
  for (const Combination& combination : combinations) {
    CheckKnown(combination);
    ids.push_back(NewId(combination));
    // Tag values holding "," or "=" can spell another combination's id.
    const std::string& id = ids.back().id();
    // With tags a and b, the values "1,b=2" and "3" spell "sub,a=1,b=2,b=3", and so do "1" and
    // "2,b=3". `batch` catches such a pair when both are new in this call.
    if (slot_of_id_.contains(id) || !batch.insert(id).second) {
      throw std::invalid_argument(absl::StrFormat(
          "Tag values %s make sub table id '%s', which another combination "
          "of tag values has: values holding ',' or '=' can spell another "
          "combination's id",
          absl::StrJoin(ids.back().str_tag(), ", "), absl::CHexEscape(id)));
    }
  }
  return ids;
}

// Values within one tag selector are alternatives, while separate selectors must all match.
// Without selectors every sub-table is chosen; a selector that matches nothing makes the result
// empty.
std::vector<SubTable*> SubTableCatalog::Choose(
    const proto::SubTableSelector& selector) const {
  // tag_order names tag columns; resolved before the lock.
  std::vector<int> positions;
  for (const std::string& name : selector.tag_order()) {
    const Column* column = schema_.Find(name);
    // A repeated tag name orders by its last position.
    int position = -1;
    for (const Column* tag : schema_.tag_columns()) {
      if (tag->name == name) position = tag->tag_index;
    }
    if (column == nullptr || position < 0) {
      throw std::out_of_range(
          absl::StrFormat("tag_order names '%s', which is not a tag column",
                          absl::CHexEscape(name)));
    }
    positions.push_back(position);
  }

  std::vector<size_t> chosen;
  {
    absl::ReaderMutexLock lock(&mutex_);
    if (selector.tag_selector_size() == 0) {
      chosen.resize(sub_tables_.size());
      for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
    } else {
      // Each tag selector keeps the candidates whose value for its tag
      // column is one of its values; the first one starts from the tag
      // index itself.
      absl::flat_hash_set<size_t> candidates;
      bool first = true;
      for (const proto::TagSelector& tag_selector : selector.tag_selector()) {
        std::vector<size_t> matched;
        absl::flat_hash_set<size_t> matched_set;
        for (const std::string& value : tag_selector.value()) {
          auto it =
              tag_value_index_.find(std::make_pair(tag_selector.name(), value));
          if (it == tag_value_index_.end()) continue;
          for (size_t slot : it->second) {
            // A slot is inserted only if it passed the earlier selectors, and only once even if a
            // value is repeated. If oslo has slots 0 and 2 and rome has 1, {oslo, rome} gives 0,
            // 2, 1; a following selector matching 1 and 2 leaves 1, 2.
            if ((first || candidates.contains(slot)) &&
                matched_set.insert(slot).second) {
              matched.push_back(slot);
            }
          }
        }
        chosen = std::move(matched);
        candidates = std::move(matched_set);
        first = false;
      }
    }
    if (!positions.empty()) {
      // The first name in tag_order weighs most. Values compare as strings, so "10" sorts before
      // "9". Being stable, the sort leaves sub-tables with equal values in the order the selection
      // gave them.
      std::stable_sort(
          chosen.begin(), chosen.end(),
          [this, &positions](size_t a,
                             size_t b) ABSL_SHARED_LOCKS_REQUIRED(mutex_) {
            for (int p : positions) {
              const int c =
                  meta_->sub_table_id(static_cast<int>(a))
                      .str_tag(p)
                      .compare(
                          meta_->sub_table_id(static_cast<int>(b)).str_tag(p));
              if (c != 0) return c < 0;
            }
            return false;
          });
    }
  }
  return Load(chosen);
}

// Looks for directories that hold committed rows but are absent from the listing, and throws
// rather than let those rows go unnoticed. Directories without a readable META.pb, or with zero
// rows in it, are passed over.
void SubTableCatalog::CheckNoHiddenRows(Env* env, const std::string& table_dir,
                                        const proto::Table& meta) {
  absl::flat_hash_set<absl::string_view> known;
  known.reserve(meta.sub_table_id_size());
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    // Only the first path component is a directory directly under the table: "sub,day=a/b" is
    // known as "sub,day=a". An id without a slash is taken whole, since substr accepts npos as the
    // length.
    known.insert(absl::string_view(id.id()).substr(0, id.id().find('/')));
  }
  for (const std::string& name : ListDir(env, table_dir)) {
    if (name.rfind("sub", 0) != 0 || known.contains(name)) continue;
    const std::string dir = absl::StrCat(table_dir, "/", name);
    if (StatPath(env, dir) != PathKind::kDirectory) continue;
    const std::string sub_meta_path = absl::StrCat(dir, "/META.pb");
    proto::SubTable sub_meta;
    if (ReadProtoWithRecovery(env, sub_meta_path, &sub_meta) &&
        sub_meta.index().num_rows() > 0) {
      // A writer lists a new sub-table before it writes rows to it: one
      // that the listing read before missed may be listed by now.
      proto::Table fresh;
      if (ReadProtoWithRecovery(env, absl::StrCat(table_dir, "/META.pb"),
                                &fresh)) {
        bool listed = false;
        for (const proto::SubTableId& id : fresh.sub_table_id()) {
          listed |=
              absl::string_view(id.id()).substr(0, id.id().find('/')) == name;
        }
        // The directory was listed in the meantime, so it is no error and the scan goes on. When
        // the fresh listing cannot be read, the rows still count as hidden.
        if (listed) continue;
      }
      throw CorruptionError(
          sub_meta_path,
          absl::StrFormat("Sub table directory %s holds %d committed rows, "
                          "but %s/META.pb does not list it",
                          dir, sub_meta.index().num_rows(), table_dir));
    }
  }
}

}  // namespace vireo
