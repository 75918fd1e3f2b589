/*
 * Turns a table's proto::Schema into Column objects owned by one vector and pointed to by the name
 * map and the tag and data lists. The constructor's phases build on each other: tags, then time,
 * which moves to the front, then indexes, then value columns, matched against the names already
 * registered. Find and Get only read the map.
 */
#include "src/table/schema.h"

#include <stdexcept>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/table/names.h"
#include "src/table/types.h"

namespace vireo {

Schema::Schema(const proto::Schema& schema) {
  auto add = [this](const std::string& name, proto::ColumnSchema::Type type,
                    Column::Kind kind) {
    CheckColumnName(name);
    auto column = std::make_unique<Column>();
    column->name = name;
    column->type = type;
    column->kind = kind;
    column->element_size = GetTypeSize(type);
    column->row_size = column->element_size;
    Column* added = column.get();
    columns_.push_back(std::move(column));
    // Assigning lets a later column take over the name: with tags a, b, a, Find("a") yields the
    // one with tag_index 2, though all three stay in columns_.
    by_name_[name] = added;
    return added;
  };

  // Every tag position has its column, so that selectors keep one value per
  // position; by name, the time column comes first, then the last of equal
  // tag names.
  for (const std::string& tag : schema.tag_column()) {
    Column* column =
        add(tag, proto::ColumnSchema::STRING_REF, Column::Kind::kTag);
    column->tag_index = static_cast<int>(tag_columns_.size());
    tag_columns_.push_back(column);
  }
  Column* time = add(schema.time_column(), proto::ColumnSchema::INT64,
                     Column::Kind::kTime);
  // Only the owning pointers shift; the Column objects stay where they are, so time, tag_columns_
  // and by_name_ remain valid. Indexes are set after the move: two tags give time 0 and the tags 1
  // and 2.
  std::unique_ptr<Column> first = std::move(columns_.back());
  columns_.pop_back();
  columns_.insert(columns_.begin(), std::move(first));
  for (size_t i = 0; i < columns_.size(); ++i) {
    columns_[i]->index = static_cast<int>(i);
  }
  time->data_index = 0;
  data_columns_.push_back(time);
  for (const proto::ColumnSchema& value : schema.value_column()) {
    CheckColumnName(value.name());
    if (!proto::ColumnSchema::Type_IsValid(value.type())) {
      throw std::invalid_argument(absl::StrFormat(
          "Column '%s' has an unknown type %d", value.name(), value.type()));
    }
    if (value.boolean() && value.type() != proto::ColumnSchema::BYTE) {
      throw std::invalid_argument(absl::StrFormat(
          "Column '%s' is boolean but of type %s; booleans are BYTE columns",
          value.name(), proto::ColumnSchema::Type_Name(value.type())));
    }
    if (value.width() < 1) {
      throw std::invalid_argument(absl::StrFormat(
          "Column '%s' has width %d; a column holds at least one element per "
          "row",
          value.name(), value.width()));
    }
    // Looked up after the checks above, so an entry that merely names the time or a tag column is
    // still refused for a bad type or width.
    auto it = by_name_.find(value.name());
    if (it != by_name_.end() && it->second->kind != Column::Kind::kValue) {
      continue;  // names the time column or a tag column
    }
    Column* column = nullptr;
    if (it == by_name_.end()) {
      column = add(value.name(), value.type(), Column::Kind::kValue);
      column->index = static_cast<int>(columns_.size() - 1);
      column->data_index = static_cast<int>(data_columns_.size());
      data_columns_.push_back(column);
    } else {
      // A repeated value name reuses its Column, which add created non-const, so writing through
      // the cast is allowed. index and data_index stay as first assigned.
      column = const_cast<Column*>(it->second);
      column->type = value.type();
      column->element_size = GetTypeSize(value.type());
    }
    column->width = value.width();
    column->boolean = value.boolean();
    column->row_size = column->element_size * column->width;
    column->added_lsn = value.added_lsn();
    column->fill = value.fill();
    // Must follow the row_size update: with element_size 4 and width 3, the fill needs 12 bytes.
    if (column->added_lsn > 0 &&
        static_cast<int64_t>(column->fill.size()) != column->row_size) {
      throw std::invalid_argument(absl::StrFormat(
          "Added column '%s' has a fill of %d bytes; a row of it has %d",
          value.name(), column->fill.size(), column->row_size));
    }
  }
}

// A column "price" gives price.bin with added_lsn 0 and price.42.col with 42.
std::string Column::file_name() const {
  if (added_lsn == 0) return name + ".bin";
  return absl::StrCat(name, ".", added_lsn, ".col");
}

const Column* Schema::Find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const Column& Schema::Get(const std::string& name) const {
  const Column* column = Find(name);
  if (column == nullptr) {
    throw std::out_of_range(absl::StrFormat(
        "Column '%s' is not a column of the table", absl::CHexEscape(name)));
  }
  return *column;
}

}  // namespace vireo
