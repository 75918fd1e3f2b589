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
#include "src/table/group_commit.h"
#include "src/table/io_error.h"
#include "src/table/proto_io.h"
#include "src/table/stored_values.h"

namespace vireo {
namespace {

// The newest layout this code reads and writes (see table.proto).
constexpr uint32_t kFormatVersion = 1;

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
      lock_timeout_(lock_timeout) {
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
    OpenStored(std::move(arena), stored, meta);
    absl::MutexLock lock(&view_mutex_);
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
  if (ReadProtoWithRecovery(env_, meta_path_, stored)) {
    OpenStored(std::move(arena), stored, meta);
  } else {
    lock.SetCounter(lock.counter() + 1);
    CreateNew(std::move(arena), stored, *meta);
  }
  lock.SetCounter(lock.counter() + 1);
  absl::MutexLock view_lock(&view_mutex_);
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
  catalog_ = std::make_unique<SubTableCatalog>(
      env_, path_, std::move(arena), stored, *schema_, /*create=*/false);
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
  SubTableCatalog::CheckNoHiddenRows(env_, path_, proto::Table());
  const std::optional<proto::StringRefMap> listed_strings =
      RegistryOfListedIds(meta);
  if (listed_strings.has_value()) {
    AtomicWriteProto(env_, registry_.path(), *listed_strings);
    registry_.Load();
  }
  // Listed sub-tables exist before the listing does.
  *stored = meta;
  catalog_ = std::make_unique<SubTableCatalog>(
      env_, path_, std::move(arena), stored, *schema_, /*create=*/true);
  catalog_->WriteListing();
}

Table::~Table() = default;

Table::WriteCall::WriteCall(Table* table)
    : table_(table),
      lock_(table->env_, table->lock_path_,
            absl::StrCat("table ", table->path_), [table] {
              absl::MutexLock lock(&table->view_mutex_);
              return table->lock_timeout_;
            }()) {
  absl::MutexLock lock(&table_->view_mutex_);
  if (table_->view_counter_ != lock_.counter()) {
    table_->ReadView(lock_.counter());
  }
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
  table_->writing_ = false;
}

Table::WriteCall::~WriteCall() {
  if (finished_) return;
  absl::MutexLock lock(&table_->view_mutex_);
  table_->view_counter_.reset();
  table_->writing_ = false;
  try {
    lock_.SetCounter(lock_.counter() + 1);
  } catch (const IoError&) {
    // The call's own error is the one being raised; other objects that
    // looked during the call saw the counter move already.
  }
}

void Table::ReadView(std::optional<uint64_t> counter) {
  auto stored = std::make_unique<proto::Table>();
  if (!ReadProtoWithRecovery(env_, meta_path_, stored.get())) {
    throw CorruptionError(
        meta_path_, absl::StrFormat("Table at %s lost its %s while open", path_,
                                    meta_path_));
  }
  CheckFormatVersion(*stored, meta_path_);
  if (stored->schema().SerializeAsString() != schema_wire_) {
    throw CorruptionError(
        meta_path_,
        absl::StrFormat("The schema in %s changed while the table was open: "
                        "the table was replaced; open it again",
                        meta_path_));
  }
  // The registry first: every listed sub-table's strings were minted before
  // it was listed.
  registry_.Refresh();
  // A listing that did not grow is the one already checked (the catalog
  // compares it id by id).
  if (static_cast<size_t>(stored->sub_table_id_size()) != catalog_->size()) {
    SubTableCatalog::ValidateIds(*stored, *schema_, meta_path_);
    CheckRegistry(*stored);
  }
  catalog_->Refresh(*stored);
  view_counter_ = counter;
}

void Table::RefreshIfChanged() {
  absl::MutexLock lock(&view_mutex_);
  // While this object writes, its view is the table's.
  if (writing_) return;
  // A counter this process may not read says nothing: read again always.
  const std::optional<uint64_t> counter = change_counter_.Read();
  if (!counter.has_value() || view_counter_ != counter) ReadView(counter);
}

void Table::Refresh() { RefreshIfChanged(); }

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
  std::optional<WriteCall> call;
  std::vector<StrRef> refs =
      registry_.Mint(strings, [this, &call] { call.emplace(this); });
  if (call.has_value()) call->Finish();
  return refs;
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
  for (int64_t i = 0; i < rows; ++i) {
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
  const std::vector<std::string> new_ids = catalog_->CheckNew(missing);
  std::vector<const std::string*> ids(combinations.size());
  for (size_t c = 0; c < combinations.size(); ++c) {
    if (sub_tables[c] != nullptr) ids[c] = &sub_tables[c]->id().id();
  }
  for (size_t m = 0; m < missing.size(); ++m) ids[missing_at[m]] = &new_ids[m];
  CheckRuns(columns.at(time_column.name), runs, sub_tables, ids, mode);
  // Cutting where rows are kept commits the cut before the rows: damage
  // that would refuse the rows refuses the call first. (Cutting every row
  // needs no file: the rows after it make the files anew.)
  if (mode == AppendDataMode::kTruncateExistingOverlap) {
    for (const SubTable* sub_table : sub_tables) {
      if (sub_table != nullptr) sub_table->CheckColumnFiles();
    }
  }
  if (!new_strings.empty()) {
    const std::vector<StrRef> minted = registry_.Mint(new_strings, [] {});
    for (size_t k = 0; k < minted.size(); ++k) {
      VIREO_CHECK_EQ(minted[k], first_new + k)
          << "minted numbers differ from those the batch was checked with";
    }
  }
  if (!missing.empty()) {
    const std::vector<SubTable*> created = catalog_->Create(missing);
    for (size_t m = 0; m < missing.size(); ++m) {
      sub_tables[missing_at[m]] = created[m];
    }
  }

  // Every run's rows join one group commit. A run that would cut rows of a
  // sub-table the group already changes commits the group first. No run is
  // refused for its times here any more (CheckRuns took them all).
  const std::vector<const Column*>& data_columns = schema_->data_columns();
  GroupCommit group(env_);
  uint64_t stored = 0;
  for (const Run& run : runs) {
    std::vector<ColumnSpan> run_data(data_columns.size());
    for (size_t c = 0; c < data_columns.size(); ++c) {
      const int64_t row_size = data_columns[c]->row_size;
      run_data[c] = ColumnSpan{
          values.spans().at(data_columns[c]->name).data + row_size * run.begin,
          row_size * (run.end - run.begin)};
    }
    SubTable* sub_table = sub_tables[run.combination];
    SubTable::Change* change = group.ChangeOf(sub_table);
    if (change->index.has_value() &&
        sub_table->Truncates(run_data[0], mode, *change)) {
      group.Commit();
      change = group.ChangeOf(sub_table);
    }
    try {
      stored +=
          static_cast<uint64_t>(sub_table->Prepare(run_data, mode, change));
    } catch (const std::invalid_argument&) {
      group.Commit();
      call.Finish();
      throw;
    }
  }
  group.Commit();
  call.Finish();
  return stored;
}

std::optional<Table::QueryResult> Table::Query(
    const proto::Selector& selector) {
  RefreshIfChanged();
  const std::vector<SubTable*> chosen =
      catalog_->Choose(selector.sub_table_selector());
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

  const proto::TimeSelector& time = selector.time_selector();
  if (chosen.size() == 1 && !unknown.has_value()) {
    // One sub-table: planned and read in one pass into buffers of its size.
    std::vector<Buffer> buffers;
    const SubTable::ReadPlan plan =
        chosen[0]->PlanAndRead(time, columns, [&](int64_t rows) {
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
  for (SubTable* sub_table : chosen) {
    plans.push_back(sub_table->Plan(time));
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
      plans[s] = chosen[s]->PlanAndRead(
          time, columns, [&](int64_t rows) { return place(rows, planned); });
    }
    done += plans[s].rows();
  }
  if (done == 0) return std::nullopt;

  return Gather(names, columns, done, &buffers);
}

}  // namespace vireo
