// TableWrap: the object behind the Python class Table. It owns one engine
// Table, whose schema gives every column's numpy dtype.
//
// Thread-safety: every method runs with the interpreter lock held for its
// whole duration; the engine table has its own locks for native callers.
#ifndef VIREO_PYWRAP_TABLE_WRAP_H_
#define VIREO_PYWRAP_TABLE_WRAP_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/proto/table.pb.h"
#include "src/pywrap/convert.h"
#include "src/table/table.h"

namespace vireo {

class TableWrap {
 public:
  // Opens the table at `path`, or creates it from the serialized
  // proto::Table `meta`. Raises ValueError("Invalid proto wire.") for bytes
  // that do not parse; the engine refuses a bad schema before touching the
  // disk. A relative `path` is taken from the working directory of this
  // call, and the table keeps that directory after a later chdir. Opening
  // (no `meta`) a path that does not exist raises ValueError and creates
  // nothing; an empty `path` is a ValueError. `lock_timeout` is how long,
  // in seconds, a writing call waits for another writer (ValueError unless
  // finite and not negative).
  TableWrap(const std::string& path, const std::optional<std::string>& meta,
            double lock_timeout);
  // An object that wrote and was never closed checkpoints when the lock
  // is free at once; errors are dropped (the log keeps every row).
  ~TableWrap();
  TableWrap(const TableWrap&) = delete;
  TableWrap& operator=(const TableWrap&) = delete;

  // Prints the metadata's debug text through Python's sys.stdout.
  void print_meta();
  // The metadata, serialized.
  pybind11::bytes get_meta_wire();

  // Appends one array per column (checked against the schema) under `mode`:
  // one-dimensional for a column of width 1, (rows, width) otherwise.
  // With `tag_strings` (column -> its strings), tag columns, and the string
  // value columns it names, hold positions in those strings (-1 as int32,
  // all bits set, for a missing value string), minted by the same call.
  // Other string value columns hold StrRefs (0 for a missing string); a
  // boolean column takes a bool array. Returns the number of rows stored.
  uint64_t append_data(
      const std::map<std::string, pybind11::array>& columns,
      AppendDataMode mode,
      const std::optional<std::map<std::string, std::vector<std::string>>>&
          tag_strings);
  // Runs a serialized proto::Selector; column name -> array.
  pybind11::dict query(const std::optional<pybind11::bytes>& selector);

  // Removes the rows a serialized proto::Selector chooses (see
  // Table::DeleteRows); returns their number.
  uint64_t delete_rows(const pybind11::bytes& selector);

  // Adds the value column of a serialized proto::ColumnSchema (its fill one
  // row's bytes), or drops one (see Table::AddColumn); the table is then
  // opened again, and schema_generation() moves.
  void add_column(const pybind11::bytes& column);
  void drop_column(const std::string& name);
  // Counts the times this object opened the table again because its value
  // columns changed (by this object or another writer): a caller that
  // keeps the schema reads it again when this moves.
  uint64_t schema_generation() const { return schema_generation_; }

  std::vector<StrRef> mint_str_refs(const std::vector<std::string>& strings);
  pybind11::list resolve_str_refs(const std::vector<StrRef>& str_refs,
                                  bool throw_if_not_found);

  // Reads what other writers committed since this object last looked.
  void refresh();
  double lock_timeout() const { return lock_timeout_; }
  void set_lock_timeout(double seconds);

  // Folds the table's log into its files (see Table::Checkpoint).
  void checkpoint();
  // Seals every full block compressed (Table::Compact).
  void compact(int64_t block_rows);
  // Every listed sub-table: (id, tag values, rows, rows in the column
  // files, first time, last time, index times, index rows); the times are
  // None without rows.
  pybind11::list sub_tables();

  // Checkpoints when this object wrote, then releases the engine table;
  // every later call but close() raises ValueError. Idempotent. The table
  // is released even when the checkpoint fails (its error is raised: the
  // log keeps every row); when another writer changed the columns since,
  // the checkpoint is left to a later writer.
  void close();
  bool closed() const { return table_ == nullptr; }

 private:
  // The engine table; raises ValueError once closed.
  Table& table() const;
  // Runs `call` on the engine table; when the table's value columns
  // changed, opens it again and runs `call` once more.
  template <typename Call>
  auto WithSchema(const Call& call) -> decltype(call(std::declval<Table&>()));
  // Opens the table again, in place of the stale engine table.
  void Reopen();
  // append_data on `table`.
  uint64_t AppendTo(
      Table& table, const std::map<std::string, pybind11::array>& columns,
      AppendDataMode mode,
      const std::optional<std::map<std::string, std::vector<std::string>>>&
          tag_strings);

  const std::string path_;
  double lock_timeout_;
  // The path the engine table was opened with.
  std::string anchored_;
  uint64_t schema_generation_ = 0;

  // Owns one descriptor (or none: -1) and closes it.
  class Descriptor {
   public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
    void Reset(int fd);

   private:
    int fd_ = -1;
  };

  // `path` as a name that a later chdir does not move: itself when
  // absolute; else under the working directory's absolute path, or, when
  // this process may not search that path's ancestors (while it may use the
  // directory it is in), under a descriptor of the working directory that
  // `cwd` keeps. Raises IoError when that descriptor cannot be opened.
  static std::string Anchored(const std::string& path, Descriptor* cwd);

  // The working directory a relative path was taken from, when the table
  // reaches its directory through it; declared before table_, so it is
  // closed after the table.
  Descriptor cwd_;
  std::unique_ptr<Table> table_;
};

// Registers the class Table and its methods on the module.
void RegisterTable(pybind11::module_& m);

}  // namespace vireo

#endif  // VIREO_PYWRAP_TABLE_WRAP_H_
