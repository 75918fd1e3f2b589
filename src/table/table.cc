#include "src/table/table.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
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

Table::Table(const std::string& path, const std::optional<proto::Table>& meta)
    : path_(path),
      meta_path_(absl::StrCat(path, "/", "META.pb")),
      str_ref_path_(absl::StrCat(path, "/", "STR_REF.pb")) {
  // Nobody else can reach the table yet; the lock satisfies the annotations.
  absl::MutexLock lock(&mutex_);
  const PathKind kind = StatPath(path_);
  if (kind != PathKind::kMissing && kind != PathKind::kDirectory) {
    throw IoError("open table directory", path_, ENOTDIR);
  }
  proto::Table stored;
  if (kind == PathKind::kDirectory &&
      ReadProtoWithRecovery(meta_path_, &stored)) {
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
  } else if (kind == PathKind::kDirectory &&
             StatPath(absl::StrCat(meta_path_, ".lock")) !=
                 PathKind::kMissing) {
    // A lock always has a complete backup beside it; without one the stored
    // metadata cannot be trusted, and must not be overwritten either.
    throw std::runtime_error(absl::StrFormat(
        "Table at %s is locked (%s.lock) but its backup %s.back is missing",
        path_, meta_path_, meta_path_));
  } else if (meta.has_value()) {
    ValidateMeta(*meta);
    MaybeCreateDir(path_);
    meta_ = *meta;
    AtomicWriteProto(meta_path_, meta_);
  } else {
    MaybeCreateDir(path_);
    throw std::invalid_argument(absl::StrFormat(
        "Table at %s does not exist yet, you need to provide the metadata.",
        meta_path_));
  }

  LoadStrRefs();
  for (const proto::SubTableId& id : meta_.sub_table_id()) AddSubTable(id);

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
  if (!ReadProtoWithRecovery(str_ref_path_, &stored)) return;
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
    AtomicWriteProto(str_ref_path_, registry);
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

void Table::AddSubTable(const proto::SubTableId& id) {
  auto sub_table = std::make_unique<SubTable>(path_, meta_, id);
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

SubTable* Table::FindOrCreateSubTable(
    const std::vector<StrRef>& sub_table_selector) {
  absl::MutexLock lock(&mutex_);
  const proto::Schema& schema = meta_.schema();
  VIREO_CHECK_EQ(sub_table_selector.size(),
                 static_cast<size_t>(schema.tag_column_size()))
      << "Bad selector, must be equal to number of tag columns in the same "
         "order."
      << sub_table_selector.size();
  const std::vector<const std::string*> resolved_selector =
      ResolveStrRefs(sub_table_selector);
  for (size_t i = 0; i < resolved_selector.size(); ++i) {
    VIREO_CHECK(resolved_selector[i])
        << "Reference to unknown string (did you forget to mint it?): "
        << sub_table_selector[i];
  }
  const std::string index_entry = IndexEntry(sub_table_selector);
  if (auto it = sub_table_unique_index_.find(index_entry);
      it != sub_table_unique_index_.end()) {
    return it->second;
  }

  // A new combination of tag values: its id becomes a directory name, so
  // refuse values that would put it outside the table directory or onto
  // another sub-table's directory.
  proto::SubTableId id;
  std::string id_string = "sub";
  for (int i = 0; i < schema.tag_column_size(); ++i) {
    const std::string& tag_column = schema.tag_column(i);
    const std::string& value = *resolved_selector[i];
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
    (*id.mutable_tag())[tag_column] = sub_table_selector[i];
    id.add_str_tag(value);
  }
  id.set_id(id_string);

  *meta_.add_sub_table_id() = id;
  try {
    AddSubTable(id);
  } catch (...) {
    meta_.mutable_sub_table_id()->RemoveLast();
    throw;
  }
  const bool registered = sub_table_unique_index_.contains(index_entry);
  if (!registered) {
    RemoveLastSubTable();
    meta_.mutable_sub_table_id()->RemoveLast();
  }
  VIREO_CHECK(registered) << "sub table directory " << id_string
                          << " already holds another combination of tags";
  // META.pb is rewritten once per batch (PersistNewSubTables), not once per
  // new sub-table: a batch creating n sub-tables would otherwise write the
  // growing list n times.
  meta_dirty_ = true;
  return sub_table_unique_index_.at(index_entry);
}

void Table::PersistNewSubTables() {
  absl::MutexLock lock(&mutex_);
  if (!meta_dirty_) return;
  AtomicWriteProto(meta_path_, meta_);
  meta_dirty_ = false;
}

void Table::AppendRun(const std::vector<StrRef>& sub_table_selector,
                      int64_t begin, int64_t end, const ColumnSpans& columns,
                      AppendDataMode mode) {
  SubTable* sub_table = FindOrCreateSubTable(sub_table_selector);
  const int64_t total_rows = columns.at(time_column_).size / kTimestampSize;
  ColumnSpans column_data;
  for (const std::string& name : data_columns_) {
    const ColumnSpan& full_column = columns.at(name);
    VIREO_CHECK_EQ(full_column.size % total_rows, 0);
    const int64_t item_size = full_column.size / total_rows;
    VIREO_CHECK_EQ(item_size % 4, 0) << absl::StrFormat(
        "Bad element size (%d) column %s, columns size %d, total_rows %d",
        item_size, name, full_column.size, total_rows);
    column_data[name] = ColumnSpan{full_column.data + item_size * begin,
                                   item_size * (end - begin)};
  }
  sub_table->Append(column_data, mode);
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
  std::vector<StrRef> last_sub_table_selector(tag_cols.size());
  std::vector<StrRef> row_selector(tag_cols.size());
  for (size_t c = 0; c < tag_cols.size(); ++c) {
    last_sub_table_selector[c] = LoadStrRef(tag_cols[c], 0);
  }
  int64_t run_begin = 0;
  try {
    for (int64_t i = 0; i < total_rows; ++i) {
      for (size_t c = 0; c < tag_cols.size(); ++c) {
        row_selector[c] = LoadStrRef(tag_cols[c], i);
      }
      if (row_selector != last_sub_table_selector) {
        AppendRun(last_sub_table_selector, run_begin, i, columns, mode);
        last_sub_table_selector.swap(row_selector);
        run_begin = i;
      }
    }
    AppendRun(last_sub_table_selector, run_begin, total_rows, columns, mode);
  } catch (...) {
    // The runs before the failing one stay committed, so the sub-tables
    // they created must be listed before the error is reported.
    PersistNewSubTables();
    throw;
  }
  PersistNewSubTables();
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
