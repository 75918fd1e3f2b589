#include "src/table/table.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/names.h"
#include "src/table/proto_io.h"

namespace vireo {
namespace {

constexpr int64_t kStrRefSize = sizeof(StrRef);
constexpr int64_t kTimestampSize = sizeof(int64_t);

StrRef LoadStrRef(const ColumnSpan& span, int64_t row) {
  StrRef ref;
  std::memcpy(&ref, span.data + row * kStrRefSize, sizeof(ref));
  return ref;
}

// Refuses metadata that would make the engine write outside the table
// directory or break the index, before anything is written.
void ValidateMeta(const proto::Table& meta) {
  if (meta.index_density() < 1) {
    throw std::invalid_argument(absl::StrFormat(
        "index_density must be at least 1, got %d", meta.index_density()));
  }
  const proto::Schema& schema = meta.schema();
  CheckColumnName(schema.time_column());
  for (const std::string& tag : schema.tag_column()) CheckColumnName(tag);
  for (const proto::ColumnSchema& column : schema.value_column()) {
    CheckColumnName(column.name());
  }
  absl::flat_hash_set<std::string> ids;
  absl::flat_hash_set<std::string> entries;
  for (const proto::SubTableId& id : meta.sub_table_id()) {
    const std::string shown = absl::CHexEscape(id.id());
    CheckSafeSubTableId(id.id());
    if (id.str_tag_size() < schema.tag_column_size()) {
      throw std::invalid_argument(absl::StrFormat(
          "Sub table '%s' lists %d tag values, but the table has %d tag "
          "columns",
          shown, id.str_tag_size(), schema.tag_column_size()));
    }
    std::vector<StrRef> str_refs;
    for (const std::string& tag_column : schema.tag_column()) {
      auto it = id.tag().find(tag_column);
      if (it == id.tag().end() || it->second == kInvalidStrRef) {
        throw std::invalid_argument(absl::StrFormat(
            "Sub table '%s' has no valid StrRef for tag column '%s'", shown,
            tag_column));
      }
      str_refs.push_back(it->second);
    }
    if (!ids.insert(id.id()).second ||
        !entries.insert(IndexEntry(str_refs)).second) {
      throw std::invalid_argument(absl::StrFormat(
          "Sub table '%s' is listed twice (by its id or by its tag values)",
          shown));
    }
  }
}

}  // namespace

Table::Table(const std::string& path, const std::optional<proto::Table>& meta,
             Env* env)
    : env_(env),
      path_(path),
      meta_path_(absl::StrCat(path, "/", "META.pb")),
      str_ref_path_(absl::StrCat(path, "/", "STR_REF.pb")) {
  // Nobody else can reach the table yet; the lock satisfies the annotations.
  absl::MutexLock lock(&mutex_);
  const PathKind kind = StatPath(env_, path_);
  if (kind != PathKind::kMissing && kind != PathKind::kDirectory) {
    throw IoError("open table directory", path_, ENOTDIR);
  }
  proto::Table stored;
  if (kind == PathKind::kDirectory &&
      ReadProtoWithRecovery(env_, meta_path_, &stored)) {
    if (meta.has_value()) {
      const std::string existing = stored.schema().SerializeAsString();
      const std::string provided = meta->schema().SerializeAsString();
      if (existing != provided) {
        throw std::invalid_argument(absl::StrFormat(
            "Table at %s already exists, but the provided table schema is "
            "not consistent: \nexisting: '%s'\nprovided: '%s'",
            path_, stored.schema().DebugString(),
            meta->schema().DebugString()));
      }
    }
    ValidateMeta(stored);
    meta_ = std::move(stored);
    LoadStrRefs();
    for (const proto::SubTableId& id : meta_.sub_table_id()) {
      AddSubTable(id, /*create=*/false);
    }
    CrossCheck();
  } else if (meta.has_value()) {
    ValidateMeta(*meta);
    if (kind == PathKind::kDirectory) {
      // A directory that holds a registry or rows but no META.pb is a table
      // that lost its metadata: creating a new one would hide its rows.
      for (const std::string& name :
           {str_ref_path_, absl::StrCat(str_ref_path_, ".lock"),
            absl::StrCat(str_ref_path_, ".back")}) {
        if (StatPath(env_, name) != PathKind::kMissing) {
          throw CorruptionError(
              meta_path_,
              absl::StrFormat("Table at %s has no %s but holds %s: its "
                              "metadata is lost, refusing to create a table "
                              "over it",
                              path_, meta_path_, name));
        }
      }
      CheckNoHiddenRows(proto::Table());
    }
    MaybeCreateDir(env_, path_);
    meta_ = *meta;
    // Listed sub-tables exist before the listing does.
    for (const proto::SubTableId& id : meta_.sub_table_id()) {
      AddSubTable(id, /*create=*/true);
    }
    AtomicWriteProto(env_, meta_path_, meta_);
    LoadStrRefs();
  } else {
    MaybeCreateDir(env_, path_);
    throw std::invalid_argument(absl::StrFormat(
        "Table at %s does not exist yet, you need to provide the metadata.",
        meta_path_));
  }

  const proto::Schema& schema = meta_.schema();
  time_column_ = schema.time_column();
  data_columns_.push_back(time_column_);
  // A value column named like the time column or a tag column is that
  // column (it has no file of its own), so it is no data column.
  absl::flat_hash_set<std::string> not_data(schema.tag_column().begin(),
                                            schema.tag_column().end());
  not_data.insert(time_column_);
  for (const proto::ColumnSchema& column : schema.value_column()) {
    if (not_data.insert(column.name()).second) {
      data_columns_.push_back(column.name());
    }
    row_size_[column.name()] = GetTypeSize(column.type()) * column.width();
  }
  for (int i = 0; i < schema.tag_column_size(); ++i) {
    tag_columns_.push_back(schema.tag_column(i));
    tag_column_pos_[schema.tag_column(i)] = i;
    row_size_[schema.tag_column(i)] = kStrRefSize;
  }
  row_size_[time_column_] = kTimestampSize;
}

void Table::CrossCheck() {
  {
    absl::ReaderMutexLock lock(&str_ref_mutex_);
    for (const proto::SubTableId& id : meta_.sub_table_id()) {
      for (int i = 0; i < meta_.schema().tag_column_size(); ++i) {
        const std::string& column = meta_.schema().tag_column(i);
        const StrRef ref = id.tag().at(column);
        auto it = string_ref_map_.find(ref);
        if (it == string_ref_map_.end() || it->second != id.str_tag(i)) {
          throw CorruptionError(
              str_ref_path_,
              absl::StrFormat(
                  "String registry %s does not fit META.pb: sub table '%s' "
                  "has StrRef %d for '%s' of tag column '%s', which the "
                  "registry %s",
                  str_ref_path_, absl::CHexEscape(id.id()), ref,
                  absl::CHexEscape(id.str_tag(i)), column,
                  it == string_ref_map_.end()
                      ? "lacks"
                      : absl::StrCat("maps to '", absl::CHexEscape(it->second),
                                     "'")));
        }
      }
    }
  }
  CheckNoHiddenRows(meta_);
}

void Table::CheckNoHiddenRows(const proto::Table& listed) const {
  absl::flat_hash_set<std::string> known;
  for (const proto::SubTableId& id : listed.sub_table_id()) {
    known.insert(id.id().substr(0, id.id().find('/')));
  }
  for (const std::string& name : ListDir(env_, path_)) {
    if (name.rfind("sub", 0) != 0 || known.contains(name)) continue;
    const std::string dir = absl::StrCat(path_, "/", name);
    if (StatPath(env_, dir) != PathKind::kDirectory) continue;
    const std::string sub_meta_path = absl::StrCat(dir, "/META.pb");
    proto::SubTable sub_meta;
    if (ReadProtoWithRecovery(env_, sub_meta_path, &sub_meta) &&
        sub_meta.index().num_rows() > 0) {
      throw CorruptionError(
          sub_meta_path,
          absl::StrFormat("Sub table directory %s holds %d committed rows, "
                          "but %s does not list it",
                          dir, sub_meta.index().num_rows(), meta_path_));
    }
  }
}

void Table::LockForWriting() {
  absl::MutexLock lock(&write_lock_mutex_);
  if (write_lock_ == nullptr) {
    write_lock_ = WriteLock::Acquire(env_, absl::StrCat(path_, "/LOCK"),
                                     absl::StrCat("table ", path_));
  }
}

Table::~Table() = default;

proto::Table Table::GetMeta() const {
  absl::ReaderMutexLock lock(&mutex_);
  return meta_;
}

size_t Table::NumSubTables() const {
  absl::ReaderMutexLock lock(&mutex_);
  return sub_tables_.size();
}

void Table::LoadStrRefs() {
  proto::StringRefMap stored;
  if (!ReadProtoWithRecovery(env_, str_ref_path_, &stored)) return;
  absl::MutexLock lock(&str_ref_mutex_);
  VIREO_CHECK(string_ref_map_.empty()) << "Load string refs once at the init.";
  const size_t count = stored.mapping_size();
  for (const auto& [key, value] : stored.mapping()) {
    if (key == 0 || key > count || !str_ref_index_.emplace(value, key).second) {
      string_ref_map_.clear();
      str_ref_index_.clear();
      throw std::invalid_argument(absl::StrFormat(
          "String registry %s is corrupt: its %d entries must number 1..%d "
          "with distinct strings, but StrRef %d ('%s') breaks that",
          str_ref_path_, count, count, key, absl::CHexEscape(value)));
    }
    string_ref_map_[key] = value;
  }
}

std::vector<StrRef> Table::MintStrRefs(
    const std::vector<std::string>& strings) {
  std::vector<StrRef> result;
  result.reserve(strings.size());
  size_t i = 0;
  {
    absl::ReaderMutexLock lock(&str_ref_mutex_);
    for (; i < strings.size(); ++i) {
      auto it = str_ref_index_.find(strings[i]);
      if (it == str_ref_index_.end()) break;
      result.push_back(it->second);
    }
  }
  if (i == strings.size()) return result;

  LockForWriting();
  absl::MutexLock lock(&str_ref_mutex_);
  std::vector<StrRef> added;
  auto undo = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(str_ref_mutex_) {
    for (StrRef ref : added) {
      str_ref_index_.erase(string_ref_map_.at(ref));
      string_ref_map_.erase(ref);
    }
  };
  for (; i < strings.size(); ++i) {
    auto it = str_ref_index_.find(strings[i]);
    if (it != str_ref_index_.end()) {
      result.push_back(it->second);
      continue;
    }
    if (string_ref_map_.size() >= kInvalidStrRef - 1) {
      undo();
      throw std::overflow_error(
          absl::StrFormat("String registry is full: %d strings are interned",
                          kInvalidStrRef - 1));
    }
    const auto next = static_cast<StrRef>(string_ref_map_.size() + 1);
    string_ref_map_[next] = strings[i];
    str_ref_index_[strings[i]] = next;
    added.push_back(next);
    result.push_back(next);
  }
  proto::StringRefMap registry;
  for (const auto& [key, value] : string_ref_map_) {
    (*registry.mutable_mapping())[key] = value;
  }
  try {
    AtomicWriteProto(env_, str_ref_path_, registry);
  } catch (const IoError&) {
    undo();
    throw;
  }
  return result;
}

std::vector<const std::string*> Table::ResolveStrRefs(
    const std::vector<StrRef>& str_refs) const {
  std::vector<const std::string*> resolved;
  resolved.reserve(str_refs.size());
  absl::ReaderMutexLock lock(&str_ref_mutex_);
  for (StrRef ref : str_refs) {
    auto it = string_ref_map_.find(ref);
    resolved.push_back(it == string_ref_map_.end() ? nullptr : &it->second);
  }
  return resolved;
}

void Table::AddSubTable(const proto::SubTableId& id, bool create) {
  auto sub_table = std::make_unique<SubTable>(env_, path_, meta_, id, create);
  const proto::Schema& schema = meta_.schema();
  std::vector<StrRef> str_refs;
  for (const std::string& tag_column : schema.tag_column()) {
    const StrRef str_ref = sub_table->id().tag().at(tag_column);
    VIREO_CHECK_NE(str_ref, kInvalidStrRef);
    str_refs.push_back(str_ref);
  }
  const std::string entry = IndexEntry(str_refs);
  VIREO_CHECK(!sub_table_unique_index_.contains(entry))
      << "Indexed table already exists: " << sub_table->id().id();
  if (sub_table->id().str_tag_size() < schema.tag_column_size()) {
    throw std::invalid_argument(absl::StrFormat(
        "Sub table '%s' lists %d tag values, but the table has %d tag columns",
        absl::CHexEscape(sub_table->id().id()), sub_table->id().str_tag_size(),
        schema.tag_column_size()));
  }
  SubTable* added = sub_table.get();
  sub_tables_.push_back(std::move(sub_table));
  sub_table_unique_index_[entry] = added;
  for (int i = 0; i < schema.tag_column_size(); ++i) {
    tag_value_index_[{schema.tag_column(i), added->id().str_tag(i)}].push_back(
        added);
  }
}

void Table::RemoveLastSubTable() {
  SubTable* last = sub_tables_.back().get();
  const proto::Schema& schema = meta_.schema();
  for (auto it = sub_table_unique_index_.begin();
       it != sub_table_unique_index_.end(); ++it) {
    if (it->second == last) {
      sub_table_unique_index_.erase(it);
      break;
    }
  }
  for (int i = 0; i < schema.tag_column_size(); ++i) {
    auto it = tag_value_index_.find(
        std::make_pair(schema.tag_column(i), last->id().str_tag(i)));
    if (it == tag_value_index_.end()) continue;
    it->second.pop_back();
    if (it->second.empty()) tag_value_index_.erase(it);
  }
  sub_tables_.pop_back();
}

proto::SubTableId Table::NewSubTableId(
    const std::vector<StrRef>& selector) const {
  const proto::Schema& schema = meta_.schema();
  const std::vector<const std::string*> resolved = ResolveStrRefs(selector);
  for (size_t i = 0; i < resolved.size(); ++i) {
    VIREO_CHECK(resolved[i])
        << "Reference to unknown string (did you forget to mint it?): "
        << selector[i];
  }
  // The id becomes a directory name, so refuse values that would put it
  // outside the table directory, onto another sub-table's directory, or onto
  // a file the store keeps in a sub-table directory (a value "x/t.bin" would
  // nest a directory on sub-table x's time column file).
  absl::flat_hash_set<std::string> kept = {"META.pb",          "META.pb.lock",
                                           "META.pb.back",     "META.pb.tmp",
                                           "META.pb.back.tmp", "mess.lock"};
  for (const std::string& column : data_columns_) {
    kept.insert(absl::StrCat(column, ".bin"));
  }
  proto::SubTableId id;
  std::string id_string = "sub";
  for (int i = 0; i < schema.tag_column_size(); ++i) {
    const std::string& tag_column = schema.tag_column(i);
    const std::string& value = *resolved[i];
    absl::StrAppend(&id_string, ",", tag_column, "=", value);
    const bool complete = i + 1 == schema.tag_column_size();
    if (value.find('\0') != std::string::npos ||
        !IsSafeSubTableId(id_string, complete)) {
      throw std::invalid_argument(absl::StrFormat(
          "Tag value '%s' of column '%s' cannot be stored: sub table "
          "directories are named by their tag values, and this one would "
          "hold a NUL byte or an empty, '.' or '..' path component",
          absl::CHexEscape(value), tag_column));
    }
    // Path components below the first that this value completes.
    const std::vector<absl::string_view> parts = absl::StrSplit(id_string, '/');
    const size_t done = complete ? parts.size() : parts.size() - 1;
    for (size_t p = 1; p < done; ++p) {
      if (kept.contains(parts[p])) {
        throw std::invalid_argument(absl::StrFormat(
            "Tag value '%s' of column '%s' cannot be stored: sub table "
            "directories are named by their tag values, and this one would "
            "put a directory on '%s', a file of another sub table",
            absl::CHexEscape(value), tag_column, parts[p]));
      }
    }
    (*id.mutable_tag())[tag_column] = selector[i];
    id.add_str_tag(value);
  }
  id.set_id(id_string);
  return id;
}

void Table::PrepareRuns(std::vector<Run>* runs) {
  absl::MutexLock lock(&mutex_);
  const proto::Schema& schema = meta_.schema();
  // First every run's sub-table is found, or the id of a new one made and
  // checked, so that a bad run refuses the batch before anything is written.
  std::vector<std::pair<Run*, proto::SubTableId>> new_runs;
  absl::flat_hash_set<std::string> new_entries;
  for (Run& run : *runs) {
    VIREO_CHECK_EQ(run.selector.size(),
                   static_cast<size_t>(schema.tag_column_size()))
        << "Bad selector, must be equal to number of tag columns in the "
           "same order."
        << run.selector.size();
    const std::string index_entry = IndexEntry(run.selector);
    if (auto it = sub_table_unique_index_.find(index_entry);
        it != sub_table_unique_index_.end()) {
      run.sub_table = it->second;
    } else if (new_entries.insert(index_entry).second) {
      new_runs.emplace_back(&run, NewSubTableId(run.selector));
    }
  }
  // Then the new sub-tables are made whole on disk, and one write of META.pb
  // lists them all, before any row reaches them.
  const size_t listed = sub_tables_.size();
  try {
    for (const auto& [run, id] : new_runs) {
      const std::string index_entry = IndexEntry(run->selector);
      *meta_.add_sub_table_id() = id;
      try {
        AddSubTable(id, /*create=*/true);
      } catch (...) {
        meta_.mutable_sub_table_id()->RemoveLast();
        throw;
      }
      const bool registered = sub_table_unique_index_.contains(index_entry);
      VIREO_CHECK(registered) << "sub table directory " << id.id()
                              << " already holds another combination of tags";
    }
    if (sub_tables_.size() > listed) AtomicWriteProto(env_, meta_path_, meta_);
  } catch (...) {
    while (sub_tables_.size() > listed) {
      RemoveLastSubTable();
      meta_.mutable_sub_table_id()->RemoveLast();
    }
    throw;
  }
  for (Run& run : *runs) {
    if (run.sub_table == nullptr) {
      run.sub_table = sub_table_unique_index_.at(IndexEntry(run.selector));
    }
  }
}

void Table::AppendRun(const Run& run, const ColumnSpans& columns,
                      AppendDataMode mode) {
  const int64_t total_rows = columns.at(time_column_).size / kTimestampSize;
  ColumnSpans column_data;
  for (const std::string& name : data_columns_) {
    const ColumnSpan& full_column = columns.at(name);
    VIREO_CHECK_EQ(full_column.size % total_rows, 0);
    const int64_t item_size = full_column.size / total_rows;
    VIREO_CHECK_EQ(item_size % 4, 0) << absl::StrFormat(
        "Bad element size (%d) column %s, columns size %d, total_rows %d",
        item_size, name, full_column.size, total_rows);
    column_data[name] = ColumnSpan{full_column.data + item_size * run.begin,
                                   item_size * (run.end - run.begin)};
  }
  run.sub_table->Append(column_data, mode);
}

void Table::AppendData(const ColumnSpans& columns, AppendDataMode mode) {
  const ColumnSpan& time = columns.at(time_column_);
  if (time.size < kTimestampSize) return;
  const int64_t total_rows = time.size / kTimestampSize;
  std::vector<ColumnSpan> tag_cols;
  for (const std::string& tag_column : tag_columns_) {
    const ColumnSpan& col_data = columns.at(tag_column);
    VIREO_CHECK_EQ(col_data.size, kStrRefSize * total_rows)
        << "Unexpected number of rows for tag column.";
    tag_cols.push_back(col_data);
  }
  // The runs of rows with equal tag values.
  std::vector<Run> runs;
  std::vector<StrRef> row_selector(tag_cols.size());
  for (int64_t i = 0; i < total_rows; ++i) {
    for (size_t c = 0; c < tag_cols.size(); ++c) {
      row_selector[c] = LoadStrRef(tag_cols[c], i);
    }
    if (runs.empty() || row_selector != runs.back().selector) {
      if (!runs.empty()) runs.back().end = i;
      runs.push_back(Run{row_selector, i, total_rows, nullptr});
    }
  }
  LockForWriting();
  PrepareRuns(&runs);
  for (const Run& run : runs) AppendRun(run, columns, mode);
}

std::vector<SubTable*> Table::ChooseSubTables(
    const proto::SubTableSelector& selector) const {
  absl::ReaderMutexLock lock(&mutex_);
  std::vector<SubTable*> chosen;
  if (selector.tag_selector_size() == 0) {
    chosen.reserve(sub_tables_.size());
    for (const auto& sub_table : sub_tables_) chosen.push_back(sub_table.get());
  } else {
    // Each tag selector keeps the candidates whose value for its tag column
    // is one of its values; the first one starts from the tag index itself.
    absl::flat_hash_set<SubTable*> candidates;
    bool first = true;
    for (const proto::TagSelector& tag_selector : selector.tag_selector()) {
      std::vector<SubTable*> matched;
      absl::flat_hash_set<SubTable*> matched_set;
      for (const std::string& value : tag_selector.value()) {
        auto it =
            tag_value_index_.find(std::make_pair(tag_selector.name(), value));
        if (it == tag_value_index_.end()) continue;
        for (SubTable* sub_table : it->second) {
          if ((first || candidates.contains(sub_table)) &&
              matched_set.insert(sub_table).second) {
            matched.push_back(sub_table);
          }
        }
      }
      chosen = std::move(matched);
      candidates = std::move(matched_set);
      first = false;
    }
  }
  if (selector.tag_order_size() > 0) {
    std::vector<int64_t> positions;
    for (const std::string& name : selector.tag_order()) {
      auto it = tag_column_pos_.find(name);
      if (it == tag_column_pos_.end()) {
        throw std::out_of_range(absl::StrFormat(
            "tag_order names '%s', which is not a tag column", name));
      }
      positions.push_back(it->second);
    }
    std::stable_sort(
        chosen.begin(), chosen.end(), [&positions](SubTable* a, SubTable* b) {
          for (int64_t p : positions) {
            const int c = a->id().str_tag(p).compare(b->id().str_tag(p));
            if (c != 0) return c < 0;
          }
          return false;
        });
  }
  return chosen;
}

std::optional<Table::QueryResult> Table::Query(
    const proto::Selector& selector) {
  const std::vector<SubTable*> chosen =
      ChooseSubTables(selector.sub_table_selector());
  std::vector<std::string> columns;
  absl::flat_hash_set<std::string> seen;
  for (const std::string& name : selector.column()) {
    if (seen.insert(name).second) columns.push_back(name);
  }
  if (chosen.empty()) return std::nullopt;

  auto nothing_read = [](const QueryResult& result) {
    for (const auto& [name, column] : result) {
      if (column.size > 0) return false;
    }
    return true;
  };

  if (chosen.size() == 1) {
    // One sub-table: its buffers are the result, no concatenation.
    std::optional<QueryResult> result = chosen[0]->Query(selector, columns);
    if (!result.has_value() || nothing_read(*result)) return std::nullopt;
    return result;
  }

  // Several sub-tables: find every range first, then read each straight
  // into its place in one buffer per column. A sub-table that changed in
  // between makes the query start over.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<SubTable::ReadPlan> plans;
    plans.reserve(chosen.size());
    int64_t rows = 0;
    for (SubTable* sub_table : chosen) {
      plans.push_back(sub_table->PlanRead(selector, columns));
      rows += plans.back().end - plans.back().begin;
    }
    if (rows == 0 || columns.empty()) return std::nullopt;
    QueryResult result;
    std::vector<char*> dst;
    for (const std::string& name : columns) {
      RawColumn& column = result[name];
      column.size = rows * row_size_.at(name);
      column.data = AllocateBuffer(column.size);
      dst.push_back(column.data.get());
    }
    bool consistent = true;
    for (size_t s = 0; s < chosen.size() && consistent; ++s) {
      const int64_t planned = plans[s].end - plans[s].begin;
      if (planned == 0) continue;
      consistent = chosen[s]->ReadPlanned(plans[s], columns, dst);
      for (size_t c = 0; c < columns.size(); ++c) {
        dst[c] += planned * row_size_.at(columns[c]);
      }
    }
    if (consistent) return result;
  }

  // Appends keep racing the two passes: read each sub-table in one pass and
  // concatenate.
  absl::flat_hash_map<std::string, std::vector<RawColumn>> pieces;
  for (SubTable* sub_table : chosen) {
    std::optional<QueryResult> part = sub_table->Query(selector, columns);
    if (!part.has_value()) continue;
    for (auto& [name, column] : *part)
      pieces[name].push_back(std::move(column));
  }
  QueryResult result;
  for (auto& [name, parts] : pieces) {
    int64_t size = 0;
    for (const RawColumn& part : parts) size += part.size;
    RawColumn& column = result[name];
    column.size = size;
    column.data = AllocateBuffer(size);
    char* dst = column.data.get();
    for (RawColumn& part : parts) {
      if (part.size > 0) std::memcpy(dst, part.data.get(), part.size);
      dst += part.size;
      part.data.reset();
    }
  }
  if (nothing_read(result)) return std::nullopt;
  return result;
}

}  // namespace vireo
