/*
 * Presents an engine table to Python: arguments are checked and converted, the call runs on the
 * table, and the result becomes Python objects. Calls that can find the columns changed go through
 * WithSchema, which reopens the table and repeats the call once. Reopening uses the path anchored
 * at construction, so a later change of working directory does not redirect it. Closing empties
 * table_, after which table() raises ValueError. Python methods reach the wrapper through
 * Initialized, which refuses an object whose constructor has not run.
 */
#include "src/pywrap/table_wrap.h"

#include <fcntl.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/table/env.h"
#include "src/table/io_error.h"
#include "src/table/table.h"

namespace py = pybind11;

namespace vireo {

namespace {

// The isfinite test is needed beside the sign test: a comparison with NaN is false, so NaN would
// pass "seconds < 0". Zero is accepted.
absl::Duration LockTimeout(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    throw py::value_error(absl::StrFormat(
        "lock_timeout must be a finite number of seconds, not below 0, got %g",
        seconds));
  }
  return absl::Seconds(seconds);
}

}  // namespace

// Makes a relative path independent of later chdir calls: "data/t" under /srv becomes
// "/srv/data/t". The path must not be empty, since front() has no first character to read then.
std::string TableWrap::Anchored(const std::string& path, Descriptor* cwd) {
  if (path.front() == '/') return path;
  std::error_code error;
  const std::string current = std::filesystem::current_path(error).native();
  struct stat status;
  // The directory's name is used only if it can be read and still leads somewhere; a removed
  // working directory, for example, fails here and is held by descriptor instead.
  if (!error && Env::Default()->Stat(current, &status) == 0) {
    return absl::StrCat(current, "/", path);
  }
  // O_PATH asks for no read permission on the directory, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  const int fd = Env::Default()->Open(".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) throw IoError("open working directory", ".", errno);
  cwd->Reset(fd);
  // With descriptor 7, "data/t" becomes "/proc/self/fd/7/data/t". That path works only while the
  // descriptor is open, so cwd must live as long as the path is used.
  return absl::StrCat("/proc/self/fd/", fd, "/", path);
}

TableWrap::TableWrap(const std::string& path,
                     const std::optional<std::string>& meta,
                     double lock_timeout)
    : path_(path), lock_timeout_(lock_timeout) {
  const absl::Duration timeout = LockTimeout(lock_timeout);
  std::optional<proto::Table> parsed;
  if (meta.has_value()) {
    parsed.emplace();
    if (!parsed->ParseFromString(*meta)) {
      throw py::value_error("Invalid proto wire.");
    }
  }
  // Has to come before Anchored, which reads the first character.
  if (path.empty()) throw py::value_error("A table path must not be empty.");
  anchored_ = Anchored(path, &cwd_);
  table_ = std::make_unique<Table>(anchored_, parsed, Env::Default(), timeout);
}

// Replaces the engine table by a fresh one on the same anchored path, with the current lock
// timeout. The old table is destroyed only on return, after the new one is open. If opening
// throws, table_ stays empty and table() reports the table as closed; the generation moves on only
// after success.
void TableWrap::Reopen() {
  std::unique_ptr<Table> stale = std::move(table_);
  table_ = std::make_unique<Table>(anchored_, std::nullopt, Env::Default(),
                                   LockTimeout(lock_timeout_));
  ++schema_generation_;
}

// Runs call on the open table and, after a SchemaChangedError, once more on a reopened one. Since
// call may run twice, it must not move from or use up what it captures.
template <typename Call>
auto TableWrap::WithSchema(const Call& call)
    -> decltype(call(std::declval<Table&>())) {
  try {
    return call(table());
  } catch (const SchemaChangedError&) {
    Reopen();
  }
  // Outside the try, so a second SchemaChangedError reaches the caller instead of starting a loop.
  // table() is asked again because Reopen has replaced the object the first reference named.
  return call(table());
}

Table& TableWrap::table() const {
  if (table_ == nullptr) {
    throw py::value_error(absl::StrFormat("Table at %s is closed", path_));
  }
  return *table_;
}

void TableWrap::refresh() {
  WithSchema([](Table& table) { table.Refresh(); });
}

void TableWrap::checkpoint() {
  WithSchema([](Table& table) { table.Checkpoint(); });
}

void TableWrap::compact(int64_t block_rows) {
  // Rules out zero as well as negative numbers, which the cast to uint64_t below would turn into
  // huge block sizes.
  if (block_rows < 1) {
    throw py::value_error(
        absl::StrFormat("block_rows must be at least 1, got %d", block_rows));
  }
  WithSchema([block_rows](Table& table) {
    table.Compact(static_cast<uint64_t>(block_rows));
  });
}

void TableWrap::add_column(const py::bytes& column) {
  proto::ColumnSchema parsed;
  if (!parsed.ParseFromString(std::string(column))) {
    throw py::value_error("Invalid proto wire.");
  }
  WithSchema([&](Table& table) { table.AddColumn(parsed); });
  // Reopening moves schema_generation_ on after this object's own change too. If WithSchema also
  // had to reopen, one call raises it by two, so compare generations for equality and don't count
  // steps.
  Reopen();
}

void TableWrap::drop_column(const std::string& name) {
  WithSchema([&](Table& table) { table.DropColumn(name); });
  Reopen();
}

// Closes with a zero timeout, so dropping the last Python reference does not wait for another
// writer's lock. Errors are swallowed because an exception that leaves a destructor ends the
// process.
TableWrap::~TableWrap() {
  if (table_ == nullptr) return;
  try {
    table_->Close(absl::ZeroDuration());
  } catch (const std::exception&) {
    // Another writer holds the lock, or the files cannot be written: the
    // log keeps every row, and the next checkpoint folds them.
  }
}

void TableWrap::close() {
  if (table_ == nullptr) return;
  // Moved out before closing, so the wrapper is closed even if Close throws, and a second close()
  // returns at once. The local pointer destroys the engine table on every way out.
  std::unique_ptr<Table> table = std::move(table_);
  try {
    table->Close();
  } catch (const SchemaChangedError&) {
    // Another writer changed the columns: the rows this object wrote are
    // in the log, and a later checkpoint folds them.
  }
}

py::list TableWrap::sub_tables() {
  py::list result;
  // The lambda returns the stats by value, and the range-for keeps that temporary alive for the
  // whole loop.
  for (const auto& [id, stats] :
       WithSchema([](Table& table) { return table.SubTableStats(); })) {
    py::list tags;
    for (const std::string& tag : id.str_tag()) tags.append(py::str(tag));
    // A sub-table without rows has no first or last timestamp, so Python gets None for both
    // instead of the fields' contents.
    const bool rows = stats.rows > 0;
    result.append(py::make_tuple(
        py::str(id.id()), py::tuple(tags), stats.rows, stats.file_rows,
        rows ? py::object(py::int_(stats.first_ts)) : py::object(py::none()),
        rows ? py::object(py::int_(stats.last_ts)) : py::object(py::none()),
        py::tuple(py::cast(stats.index_value)),
        py::tuple(py::cast(stats.index_pos)), stats.cut_lsn));
  }
  return result;
}

void TableWrap::set_lock_timeout(double seconds) {
  // Goes first because it can throw, for a closed table or a refused number; lock_timeout_ then
  // keeps its old value. The stored copy is what Reopen gives to the next table.
  table().set_lock_timeout(LockTimeout(seconds));
  lock_timeout_ = seconds;
}

// A descriptor opened with O_PATH holds no data to lose: a failed close
// leaves nothing to report.
TableWrap::Descriptor::~Descriptor() {
  if (fd_ >= 0) Env::Default()->Close(fd_);
}

// Takes ownership of fd and closes the descriptor held before, if there is one; a negative fd_
// means none.
void TableWrap::Descriptor::Reset(int fd) {
  if (fd_ >= 0) Env::Default()->Close(fd_);
  fd_ = fd;
}

void TableWrap::print_meta() {
  // The lambda returns a value, so the meta printed is a copy that doesn't depend on the table
  // staying open.
  py::print(
      WithSchema([](Table& table) { return table.GetMeta(); }).DebugString());
}

py::bytes TableWrap::get_meta_wire() {
  return py::bytes(WithSchema([](Table& table) {
                     return table.GetMeta();
                   }).SerializeAsString());
}

uint64_t TableWrap::append_data(
    const std::map<std::string, py::array>& columns, AppendDataMode mode,
    const std::optional<std::map<std::string, std::vector<std::string>>>&
        tag_strings) {
  // Checked against the columns as they are when the call writes.
  return WithSchema([&](Table& table) {
    return AppendTo(table, columns, mode, tag_strings);
  });
}

// Checks the arguments and builds the spans before the single engine call at the end, so an
// argument refused here writes nothing. The spans point into the numpy memory itself, or into the
// copies held in converted, and are valid only during this call.
uint64_t TableWrap::AppendTo(
    Table& table, const std::map<std::string, py::array>& columns,
    AppendDataMode mode,
    const std::optional<std::map<std::string, std::vector<std::string>>>&
        tag_strings) {
  const Schema& schema = table.schema();
  // Counts distinct names, as a dict can hold each name once: columns day, tag, tag, price give 3,
  // because Find returns the same column for both tags.
  size_t expected = 0;
  for (const auto& column : schema.columns()) {
    // A repeated tag name is one column here.
    if (schema.Find(column->name) == column.get()) ++expected;
  }
  // The count alone doesn't show which columns came. Together with the lookup in the loop below it
  // does: the right number of distinct names, each known to the schema, leaves none missing.
  if (columns.size() != expected) {
    throw py::value_error(absl::StrFormat(
        "All columns must be provided when appending data, expected %d "
        "columns, got %d",
        expected, columns.size()));
  }
  // A pybind11 enum can be built from an arbitrary integer, so the value is checked before the
  // engine sees it. kUpdate is the upper bound: a mode with a larger value would be refused until
  // this test is changed.
  const auto mode_value = static_cast<uint32_t>(mode);
  if (mode_value > static_cast<uint32_t>(AppendDataMode::kUpdate)) {
    throw py::value_error(
        absl::StrFormat("Unknown append mode %d", mode_value));
  }
  Table::ColumnSpans spans;
  // Copies made of arrays that were not contiguous or not native; they live
  // until the engine has written them.
  std::vector<py::array> converted;
  std::optional<py::ssize_t> num_rows;
  for (const auto& [name, array] : columns) {
    const Column* column = schema.Find(name);
    if (column == nullptr) {
      throw py::value_error(absl::StrFormat("Column '%s' not in schema", name));
    }
    // A column of width w takes a (rows, w) array; of width 1, one
    // dimension.
    if (column->width == 1 && array.ndim() != 1) {
      throw py::value_error("Multi dimensional are not supported (yet).");
    }
    if (column->width > 1 &&
        (array.ndim() != 2 || array.shape(1) != column->width)) {
      throw py::value_error(absl::StrFormat(
          "Column '%s' has width %d: it takes an array of shape (rows, %d)",
          name, column->width, column->width));
    }
    // Comes after the dimension checks because shape(0) raises for an array without dimensions.
    // The first array in name order sets the row count for the rest.
    if (!num_rows.has_value()) {
      num_rows = array.shape(0);
    } else if (array.shape(0) != *num_rows) {
      throw py::value_error(absl::StrFormat(
          "Inconsistent number of rows between columns, seen both %d and %d",
          *num_rows, array.shape(0)));
    }
    // Kind and item size are compared rather than whole dtypes, so a big-endian double (kind f, 8
    // bytes) passes and is converted below, while float32 for a double column fails on 4 against
    // 8.
    const py::dtype dtype = DtypeOf(*column);
    if (array.dtype().kind() != dtype.kind()) {
      throw py::value_error(absl::StrFormat(
          "Unexpected dtype.kind for column '%s', expected '%c', got '%c'",
          name, dtype.kind(), array.dtype().kind()));
    }
    if (array.dtype().itemsize() != dtype.itemsize()) {
      throw py::value_error(absl::StrFormat(
          "Unexpected dtype.itemsize for column '%s', expected %d, got %d",
          name, dtype.itemsize(), array.dtype().itemsize()));
    }
    py::array data = AsContiguousNative(array);
    // Holds a reference to the new array, not another copy of its data, so the pointer put in the
    // span stays valid when the vector grows.
    if (!data.is(array)) converted.push_back(data);
    spans[name] = ColumnSpan{static_cast<const char*>(data.data()),
                             static_cast<int64_t>(data.nbytes())};
  }
  // None and an empty dict take different paths: None calls the engine without a strings argument,
  // an empty dict passes an empty map.
  if (!tag_strings.has_value()) return table.AppendData(spans, mode);
  Table::TagStrings strings;
  for (const auto& [name, values] : *tag_strings) {
    const Column* column = schema.Find(name);
    const bool string_value = column != nullptr &&
                              column->kind == Column::Kind::kValue &&
                              column->type == proto::ColumnSchema::STRING_REF;
    if (column == nullptr ||
        (column->kind != Column::Kind::kTag && !string_value)) {
      throw py::value_error(absl::StrFormat(
          "tag_strings names '%s', which is neither a tag column nor a "
          "string value column",
          name));
    }
    strings[name] = values;
  }
  return table.AppendData(spans, mode, &strings);
}

py::dict TableWrap::query(const std::optional<py::bytes>& selector) {
  // Called for its check alone: a closed table raises even when there is no selector, where the
  // early return would otherwise hide it.
  table();
  py::dict result;
  if (!selector.has_value()) return result;
  proto::Selector parsed;
  if (!parsed.ParseFromString(std::string(*selector))) {
    throw py::value_error("Invalid proto wire.");
  }
  std::optional<Table::QueryResult> columns =
      WithSchema([&](Table& table) { return table.Query(parsed); });
  // No result from the engine looks the same to Python as no selector: an empty dict.
  if (!columns.has_value()) return result;
  for (auto& [name, column] : *columns) {
    // Moving gives the buffer to the array, so columns must not be read for its data afterwards.
    result[py::str(name)] = ToArray(std::move(column));
  }
  return result;
}

uint64_t TableWrap::delete_rows(const py::bytes& selector) {
  // Reports a closed table ahead of a malformed selector.
  table();
  proto::Selector parsed;
  if (!parsed.ParseFromString(std::string(selector))) {
    throw py::value_error("Invalid proto wire.");
  }
  return WithSchema([&](Table& table) { return table.DeleteRows(parsed); });
}

std::vector<StrRef> TableWrap::mint_str_refs(
    const std::vector<std::string>& strings) {
  return WithSchema([&](Table& table) { return table.MintStrRefs(strings); });
}

py::list TableWrap::resolve_str_refs(const std::vector<StrRef>& str_refs,
                                     bool throw_if_not_found) {
  // The strings belong to the engine and are only pointed to, so each is copied into a Python
  // string below. A null pointer marks a reference that was not found.
  const std::vector<const std::string*> resolved =
      table().ResolveStrRefs(str_refs);
  py::list result;
  for (size_t i = 0; i < resolved.size(); ++i) {
    if (resolved[i] != nullptr) {
      result.append(py::str(*resolved[i]));
    } else if (throw_if_not_found) {
      // The first unresolved reference ends the call, and the strings gathered so far are dropped
      // with the list.
      throw py::value_error(absl::StrFormat(
          "Could not resolve str ref: %d (did you remember to mint it?)",
          str_refs[i]));
    } else {
      result.append(py::none());
    }
  }
  return result;
}

namespace {

// `self` as a wrapper. A Table made by Table.__new__ without __init__ holds
// no wrapper (pybind11 hands out unconstructed memory for it), and calling a
// method on it must not reach the engine.
TableWrap* Initialized(py::handle self) {
  // Has to precede the cast below, which is valid only for an object laid out by pybind11.
  if (!py::isinstance<TableWrap>(self)) {
    throw py::type_error("a vireo_cc.Table method needs a Table");
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  py::detail::value_and_holder v_h =
      inst->get_value_and_holder(py::detail::get_type_info(typeid(TableWrap)));
  // A subclass that calls a method before its super().__init__() also ends here.
  if (!v_h || !v_h.holder_constructed()) {
    throw py::type_error(
        "Table object is not initialized: create it with Table(path, meta)");
  }
  return v_h.value_ptr<TableWrap>();
}

// A method bound through Initialized.
template <typename Ret, typename... Args>
auto Checked(Ret (TableWrap::*method)(Args...)) {
  // self is taken as a plain handle so that pybind11 does not convert it to a TableWrap before
  // Initialized has looked at it. Args are spelled out so that pybind11 can still deduce and
  // convert the other parameters.
  return [method](py::handle self, Args... args) -> Ret {
    return (Initialized(self)->*method)(std::forward<Args>(args)...);
  };
}

// A pointer to a const member function is a different type, which the overload above cannot match.
template <typename Ret, typename... Args>
auto Checked(Ret (TableWrap::*method)(Args...) const) {
  return [method](py::handle self, Args... args) -> Ret {
    return (Initialized(self)->*method)(std::forward<Args>(args)...);
  };
}

}  // namespace

// AppendDataMode must be registered before this runs: the default of append_data_mode is converted
// to a Python object while the method is being defined, and that fails for an unknown type.
void RegisterTable(py::module_& m) {
  // path and meta are accepted by position only, and lock_timeout by keyword only.
  py::class_<TableWrap>(m, "Table")
      .def(py::init<const std::string&, const std::optional<std::string>&,
                    double>(),
           py::arg("path"), py::arg("meta"), py::pos_only(), py::kw_only(),
           py::arg("lock_timeout") =
               absl::ToDoubleSeconds(Table::kDefaultLockTimeout))
      .def("close", Checked(&TableWrap::close))
      .def_property_readonly("closed", Checked(&TableWrap::closed))
      .def("refresh", Checked(&TableWrap::refresh))
      .def("checkpoint", Checked(&TableWrap::checkpoint))
      .def("compact", Checked(&TableWrap::compact),
           py::arg("block_rows") =
               static_cast<int64_t>(Table::kDefaultBlockRows))
      .def("sub_tables", Checked(&TableWrap::sub_tables))
      .def_property("lock_timeout", Checked(&TableWrap::lock_timeout),
                    Checked(&TableWrap::set_lock_timeout))
      .def("__enter__",
           [](py::handle self) {
             if (Initialized(self)->closed()) {
               throw py::value_error("Table is closed");
             }
             // Adds a reference to the same object, so "with table as t" binds t to the table
             // itself.
             return py::reinterpret_borrow<py::object>(self);
           })
      .def("__exit__",
           [](py::handle self, const py::args&) {
             Initialized(self)->close();
             // False lets an exception raised in the with block carry on after the table is
             // closed.
             return false;
           })
      .def("print_meta", Checked(&TableWrap::print_meta))
      .def("get_meta_wire", Checked(&TableWrap::get_meta_wire))
      .def("append_data", Checked(&TableWrap::append_data), py::arg("columns"),
           py::arg("append_data_mode") = AppendDataMode::kAppend, py::kw_only(),
           py::arg("tag_strings") = py::none())
      .def("resolve_str_refs", Checked(&TableWrap::resolve_str_refs),
           py::arg("str_refs"), py::arg("throw_if_not_found") = false)
      .def("mint_str_refs", Checked(&TableWrap::mint_str_refs))
      .def("query", Checked(&TableWrap::query))
      .def("delete_rows", Checked(&TableWrap::delete_rows), py::arg("selector"))
      .def("add_column", Checked(&TableWrap::add_column), py::arg("column"))
      .def("drop_column", Checked(&TableWrap::drop_column), py::arg("name"))
      .def_property_readonly("schema_generation",
                             Checked(&TableWrap::schema_generation))
      // A table is a handle on a directory, not a value: refuse pickling
      // under every protocol (protocols 0 and 1 would otherwise crash).
      .def("__reduce_ex__", [](const py::object& self, const py::object&) {
        // Takes the name from the object's own type, so a subclass is reported under its own name.
        throw py::type_error("cannot pickle '" +
                             py::str(py::type::of(self).attr("__qualname__"))
                                 .cast<std::string>() +
                             "' object");
      });
}

}  // namespace vireo
