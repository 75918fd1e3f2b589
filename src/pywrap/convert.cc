/*
 * Hands column buffers to numpy without copying and brings numpy arrays into contiguous,
 * native-order memory. On the way out, ownership passes from the buffer's unique_ptr to a capsule
 * that becomes the array's base, so the memory lives as long as the array or a view that refers to
 * it. On the way in, an array is copied only when its layout or byte order requires it. The Python
 * controls for allocating and keeping result buffers are registered here too.
 */
#include "src/pywrap/convert.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "absl/strings/str_format.h"

namespace py = pybind11;

namespace vireo {

py::dtype DtypeOf(proto::ColumnSchema::Type type) {
  const char* name = nullptr;
  switch (type) {
    case proto::ColumnSchema::FLOAT:
      name = "float32";
      break;
    case proto::ColumnSchema::DOUBLE:
      name = "double";
      break;
    case proto::ColumnSchema::INT32:
      name = "int32";
      break;
    case proto::ColumnSchema::INT64:
      name = "int64";
      break;
    case proto::ColumnSchema::BYTE:
      name = "int8";
      break;
    case proto::ColumnSchema::STRING_REF:
      name = "uint32";
      break;
  }
  // name stays null for a number that matches no case, which an enum variable can hold; this stops
  // it before py::str gets a null pointer.
  if (name == nullptr) throw std::logic_error("unknown column type");
  return py::dtype::from_args(py::str(name));
}

py::dtype DtypeOf(const Column& column) {
  if (column.boolean) return py::dtype::from_args(py::str("bool"));
  return DtypeOf(column.type);
}

py::array ToArray(RawColumn column) {
  const py::dtype dtype = DtypeOf(*column.column);
  const auto item_size = static_cast<py::ssize_t>(dtype.itemsize());
  const auto width = static_cast<py::ssize_t>(column.column->width);
  // A 48-byte buffer of doubles with width 3 gives 48 / (8 * 3) = 2 rows.
  const py::ssize_t rows = column.size / (item_size * width);
  // The capsule takes the buffer only once it exists, so a throw here frees
  // it through the unique_ptr.
  py::capsule owner(column.data.get(), [](void* data) {
    BufferDeleter()(static_cast<char*>(data));
  });
  // The capsule is now the owner, so the unique_ptr must let go or the memory would be freed
  // twice.
  char* data = column.data.release();
  // The base argument is what makes pybind11 refer to data; without a base it would copy.
  if (width == 1) return py::array(dtype, {rows}, {item_size}, data, owner);
  // Strides are row-major: float32 with width 3 steps 12 bytes to the next row and 4 to the next
  // element.
  return py::array(dtype, {rows, width}, {item_size * width, item_size}, data,
                   owner);
}

py::array ToArray(Buffer buffer, const py::dtype& dtype, py::ssize_t rows) {
  py::capsule owner(buffer.get(), [](void* data) {
    BufferDeleter()(static_cast<char*>(data));
  });
  char* data = buffer.release();
  return py::array(dtype, {rows}, {static_cast<py::ssize_t>(dtype.itemsize())},
                   data, owner);
}

py::array AsContiguousNative(const py::array& array) {
  const bool contiguous = (array.flags() & py::array::c_style) != 0;
  const bool native = array.dtype().attr("isnative").cast<bool>();
  if (contiguous && native) return array;
  // Changes the byte order alone, keeping kind and item size; numpy then converts the values while
  // it copies.
  py::object native_dtype = array.dtype().attr("newbyteorder")("=");
  return py::module_::import("numpy").attr("ascontiguousarray")(array,
                                                                native_dtype);
}

void RegisterResultMemory(py::module_& m) {
  m.def(
      "set_result_memory",
      [](const std::optional<std::string>& name,
         const std::optional<int64_t>& keep_bytes) {
        // Both are checked before either changes.
        std::optional<BufferPolicy> policy;
        if (name.has_value()) {
          policy = ParseBufferPolicy(*name);
          if (!policy.has_value()) {
            throw py::value_error(absl::StrFormat(
                "Unknown result memory policy '%s': expected 'small-pages', "
                "'huge-pages' or 'malloc'",
                *name));
          }
        }
        // Tested while still signed, because the cast below would turn -1 into 2^64 - 1 bytes.
        if (keep_bytes.has_value() && *keep_bytes < 0) {
          throw py::value_error(absl::StrFormat(
              "keep_bytes must be 0 or more, got %d", *keep_bytes));
        }
        // An argument left as None keeps its present setting.
        if (policy.has_value()) SetBufferPolicy(*policy);
        if (keep_bytes.has_value()) {
          SetKeptBufferBytes(static_cast<uint64_t>(*keep_bytes));
        }
      },
      py::arg("policy") = py::none(), py::kw_only(),
      py::arg("keep_bytes") = py::none());
  m.def("get_result_memory",
        []() { return std::string(BufferPolicyName(GetBufferPolicy())); });
  m.def("result_memory_info", []() {
    const KeptBuffers kept = GetKeptBuffers();
    py::dict info;
    info["policy"] = BufferPolicyName(GetBufferPolicy());
    info["keep_bytes"] = GetKeptBufferBytes();
    info["kept_bytes"] = kept.bytes;
    info["kept_buffers"] = kept.buffers;
    return info;
  });
}

}  // namespace vireo
