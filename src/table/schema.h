// Schema: the columns of one table, built and checked once from its
// proto::Schema. Everything the engine and the binding need to know about a
// column lives here: its name, type, width, element and row size, file name,
// and whether it is the time column, a tag column or a value column.
//
// A value column named like the time column or a tag column is that column:
// it has no file of its own and takes the type of the column it names. Of
// several value columns with one name, the last one's type and width count,
// at the first one's position.
//
// Immutable after construction; safe to share between threads.
#ifndef VIREO_TABLE_SCHEMA_H_
#define VIREO_TABLE_SCHEMA_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "src/proto/table.pb.h"

namespace vireo {

struct Column {
  enum class Kind { kTime, kTag, kValue };

  std::string name;
  proto::ColumnSchema::Type type = proto::ColumnSchema::FLOAT;
  Kind kind = Kind::kValue;
  // Elements per row (a value column may hold several), at least 1.
  int64_t width = 1;
  // Bytes per element, and per row (element_size * width).
  int64_t element_size = 0;
  int64_t row_size = 0;
  // Position in Schema::columns().
  int index = 0;
  // Position among the tag columns; -1 for the others.
  int tag_index = -1;
  // Position in Schema::data_columns(); -1 for tag columns.
  int data_index = -1;
  // A BYTE value column of booleans (each row 0 or 1).
  bool boolean = false;
  // For a column added after the table's creation, the log record that
  // added it, and the bytes of one row that rows stored before read as.
  uint64_t added_lsn = 0;
  std::string fill;

  // Whether the column has a file in each sub-table directory (the time and
  // value columns do, tag columns do not).
  bool has_file() const { return kind != Kind::kTag; }
  // The name of that file: the column name and ".bin"; for an added
  // column, the name, ".", added_lsn and ".col" (a column added again after
  // a drop never meets the files of the one dropped).
  std::string file_name() const;
};

class Schema {
 public:
  // Throws std::invalid_argument naming the column for a name that cannot
  // name a column file (see names.h), a width below 1, a type outside the
  // enumeration, a boolean column that is not BYTE, or a fill that is not
  // one row's bytes.
  explicit Schema(const proto::Schema& schema);

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // Every column: the time column, the tag columns in order (one per
  // position, even for a repeated name), then the value columns that are
  // not one of those, in schema order.
  const std::vector<std::unique_ptr<Column>>& columns() const {
    return columns_;
  }
  const Column& time() const { return *columns_[0]; }
  // The columns with files: the time column, then the value columns.
  const std::vector<const Column*>& data_columns() const {
    return data_columns_;
  }
  const std::vector<const Column*>& tag_columns() const { return tag_columns_; }

  // The column called `name`, or null.
  const Column* Find(const std::string& name) const;
  // The column called `name`; std::out_of_range "Column '%s' is not a column
  // of the table" when there is none.
  const Column& Get(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<Column>> columns_;
  std::vector<const Column*> data_columns_;
  std::vector<const Column*> tag_columns_;
  absl::flat_hash_map<std::string, const Column*> by_name_;
};

}  // namespace vireo

#endif  // VIREO_TABLE_SCHEMA_H_
