#include "src/pywrap/array_utils.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "src/array/bundle_table.h"
#include "src/array/fast_unique.h"
#include "src/array/ref_codes.h"
#include "src/array/short_string_index.h"
#include "src/pywrap/convert.h"
#include "src/table/check.h"

namespace py = pybind11;

namespace vireo {
namespace {

// A dict argument from column name to numpy array.
using ArrayDict = py::typing::Dict<py::str, py::array>;

// Distinct values of a one-dimensional array in order of first appearance,
// and for each element the index of its value among them. Throws
// pybind11::value_error when the array is not one-dimensional or has too
// many elements for uint32 indexes.
py::tuple FastUniqueArrays(
    const py::array_t<uint32_t, py::array::forcecast>& values) {
  if (values.ndim() != 1) {
    throw py::value_error("Array must have exactly 1 dimension.");
  }
  const py::ssize_t n = values.shape(0);
  if (static_cast<uint64_t>(n) > kFastUniqueMaxElements) {
    throw py::value_error(absl::StrFormat(
        "Index type too small, can hold at most %d, but array is %d",
        kFastUniqueMaxElements + 1, n));
  }
  std::vector<uint32_t> distinct;
  py::array_t<uint32_t> inverse(n);
  FastUnique(values.data(), values.strides(0), static_cast<size_t>(n),
             &distinct, inverse.mutable_data());
  py::array_t<uint32_t> unique(static_cast<py::ssize_t>(distinct.size()));
  if (!distinct.empty()) {
    std::memcpy(unique.mutable_data(), distinct.data(),
                distinct.size() * sizeof(uint32_t));
  }
  return py::make_tuple(std::move(unique), std::move(inverse));
}

// Checks that every key of `dict` is a str and every value a numpy array,
// as for a dict[str, numpy.ndarray] argument, and returns them by name.
// Throws pybind11::type_error naming the argument otherwise.
absl::flat_hash_map<std::string, py::array> ArraysByName(const py::dict& dict,
                                                         const char* argument) {
  absl::flat_hash_map<std::string, py::array> arrays;
  arrays.reserve(dict.size());
  for (const auto& item : dict) {
    if (!py::isinstance<py::str>(item.first) ||
        !py::isinstance<py::array>(item.second)) {
      throw py::type_error(absl::StrFormat(
          "%s must be a dict from str to numpy array", argument));
    }
    arrays.emplace(item.first.cast<std::string>(),
                   py::reinterpret_borrow<py::array>(item.second));
  }
  return arrays;
}

// The array named `name`; throws std::out_of_range when there is none.
const py::array& Named(
    const absl::flat_hash_map<std::string, py::array>& arrays,
    const std::string& name, const char* argument) {
  auto it = arrays.find(name);
  if (it == arrays.end()) {
    throw std::out_of_range(
        absl::StrFormat("No entry '%s' in %s", name, argument));
  }
  return it->second;
}

// Scatters the rows of `table_data` into a dense float32 array with one axis
// per indicator (indexed by the position of the row's value among the
// indicator's admitted values) and a last axis of features; see
// bundle_table.h.
//
// Throws pybind11::value_error when table_data is empty, std::out_of_range
// when a name is missing from its dict, fails a check (RuntimeError) on a
// column of the wrong shape, length or dtype, and throws std::bad_alloc when
// the result is too large.
py::array BundleTableArrays(const ArrayDict& table_data,
                            const ArrayDict& valid_indicators,
                            const std::vector<std::string>& indicators,
                            const std::vector<std::string>& features) {
  const auto columns = ArraysByName(table_data, "table_data");
  const auto valid_values = ArraysByName(valid_indicators, "valid_indicators");
  if (columns.empty()) throw py::value_error("table_data cannot be empty");
  // The first entry in the caller's order, not the map's.
  const py::ssize_t num_rows =
      py::reinterpret_borrow<py::array>(table_data.begin()->second).size();

  BundleInput input;
  input.rows = static_cast<size_t>(num_rows);
  // Columns in native byte order and packed (the caller's arrays unless
  // they are not); they keep alive the buffers the input points to.
  std::vector<py::array> packed;
  for (const std::string& name : indicators) {
    const py::array& valid_col = Named(valid_values, name, "valid_indicators");
    VIREO_CHECK_EQ(valid_col.ndim(), 1) << "Indicator must be int64";
    VIREO_CHECK_EQ(valid_col.dtype().kind(), 'i') << "Indicator must be int64";
    VIREO_CHECK_EQ(valid_col.dtype().itemsize(), 8)
        << "Indicator must be int64";
    const py::array valid_packed = AsContiguousNative(valid_col);
    const auto* admitted = static_cast<const int64_t*>(valid_packed.data());
    input.admitted.emplace_back(admitted, admitted + valid_col.size());

    const py::array& indicator_col = Named(columns, name, "table_data");
    VIREO_CHECK_EQ(indicator_col.ndim(), 1) << "Indicator must be int64";
    VIREO_CHECK_EQ(indicator_col.size(), num_rows)
        << "Inconsistent number of rows";
    VIREO_CHECK_EQ(indicator_col.dtype().kind(), 'i')
        << "Indicator must be int64";
    VIREO_CHECK_EQ(indicator_col.dtype().itemsize(), 8)
        << "Indicator must be int64";
    packed.push_back(AsContiguousNative(indicator_col));
    input.indicators.push_back(packed.back().data());
  }
  for (const std::string& name : features) {
    const py::array& feature_col = Named(columns, name, "table_data");
    VIREO_CHECK_EQ(feature_col.ndim(), 1) << "Feature must be float32";
    VIREO_CHECK_EQ(feature_col.size(), num_rows)
        << "Inconsistent number of rows";
    VIREO_CHECK_EQ(feature_col.dtype().kind(), 'f')
        << "Feature must be float32";
    VIREO_CHECK_EQ(feature_col.dtype().itemsize(), 4)
        << "Feature must be float32";
    packed.push_back(AsContiguousNative(feature_col));
    input.features.push_back(packed.back().data());
  }

  // A result whose byte count does not fit numpy's index type cannot be
  // allocated.
  std::vector<py::ssize_t> shape;
  uint64_t total = 1;
  constexpr uint64_t kMaxElements =
      static_cast<uint64_t>(std::numeric_limits<py::ssize_t>::max()) /
      sizeof(float);
  for (uint64_t length : BundleShape(input)) {
    if (length != 0 && total > kMaxElements / length) throw std::bad_alloc();
    total *= length;
    shape.push_back(static_cast<py::ssize_t>(length));
  }
  // numpy.zeros takes zeroed pages from the system, so cells no row reaches
  // cost no memory until read; failure to allocate raises MemoryError.
  py::array result = py::module_::import("numpy").attr("zeros")(
      py::tuple(py::cast(shape)), py::dtype::of<float>());
  BundleTable(input, static_cast<float*>(result.mutable_data()));
  return result;
}

// Whether `object` stands for a missing string: None, a float NaN (Python's
// or numpy's), or one of `missing` (the caller's markers, such as pandas'
// NA), compared by identity.
bool IsMissing(PyObject* object, const std::vector<PyObject*>& missing) {
  if (object == Py_None) return true;
  if (std::find(missing.begin(), missing.end(), object) != missing.end()) {
    return true;
  }
  if (PyFloat_Check(object)) {
    const double value = PyFloat_AS_DOUBLE(object);
    return value != value;
  }
  return false;
}

// A string by its UTF-8 bytes, hashed by the hash its str object keeps.
struct HashedString {
  std::string_view bytes;
  Py_hash_t hash;
  bool operator==(const HashedString& other) const {
    return bytes == other.bytes;
  }
};
struct HashOfString {
  size_t operator()(const HashedString& s) const {
    return static_cast<size_t>(s.hash);
  }
};

// Codes of a one-dimensional object array of strings: (codes, strings),
// int32 codes into the distinct strings in order of first appearance, -1
// for a missing one (see IsMissing). An element that is neither an exact
// str nor missing (a str subclass, bytes, a number, a string that is not
// valid UTF-8) gives None, leaving the array to the caller's general path.
// Equal strings share a code whether or not they are one object. Most
// arrays repeat a few objects: a small table by address finds them before
// the strings are compared.
py::object EncodeObjectStrings(const py::array& values,
                               const std::vector<py::object>& missing) {
  if (values.ndim() != 1 || values.dtype().kind() != 'O') {
    throw py::value_error("Expected a one-dimensional array of objects.");
  }
  const py::ssize_t n = values.shape(0);
  if (n > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(absl::StrFormat(
        "An array of %d strings is more than one call can take", n));
  }
  std::vector<PyObject*> markers;
  for (const py::object& marker : missing) markers.push_back(marker.ptr());
  // In a buffer as query results get: a later call reuses its pages.
  Buffer codes = AllocateBuffer(static_cast<int64_t>(n * sizeof(int32_t)));
  auto* out = reinterpret_cast<int32_t*>(codes.get());
  const char* data = static_cast<const char*>(values.data());
  const py::ssize_t stride = values.strides(0);
  constexpr size_t kSlots = size_t{1} << 12;
  struct Slot {
    PyObject* object = nullptr;
    int32_t code = -1;
  };
  std::vector<Slot> by_object(kSlots);
  absl::flat_hash_map<HashedString, int32_t, HashOfString> by_value;
  py::list strings;
  for (py::ssize_t i = 0; i < n; ++i) {
    PyObject* object;
    std::memcpy(&object, data + i * stride, sizeof(object));
    Slot& slot =
        by_object[(reinterpret_cast<uintptr_t>(object) >> 4) & (kSlots - 1)];
    if (slot.object == object && object != nullptr) {
      out[i] = slot.code;
      continue;
    }
    int32_t code = -1;
    if (object == nullptr || !PyUnicode_CheckExact(object)) {
      if (object == nullptr || !IsMissing(object, markers)) return py::none();
    } else {
      Py_ssize_t size = 0;
      // Kept by the str object, which the array holds for this call.
      const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
      const Py_hash_t hash = utf8 == nullptr ? -1 : PyObject_Hash(object);
      if (hash == -1) {
        PyErr_Clear();
        return py::none();
      }
      const auto [it, added] = by_value.emplace(
          HashedString{std::string_view(utf8, static_cast<size_t>(size)), hash},
          static_cast<int32_t>(by_value.size()));
      if (added) strings.append(py::reinterpret_borrow<py::str>(object));
      code = it->second;
    }
    slot = Slot{object, code};
    out[i] = code;
  }
  return py::make_tuple(ToArray(std::move(codes), py::dtype::of<int32_t>(), n),
                        std::move(strings));
}

// The strings of an Arrow string array, from its buffers: element i is
// data[offsets[i], offsets[i + 1]), missing where `valid` is given and
// false. Gives (codes, strings) as EncodeObjectStrings does, or None when
// a string is not valid UTF-8. The arrays are taken as they are, never
// cast (int64 offsets choose the other overload). Throws pybind11::value_error
// for offsets that do not fit the data.
template <typename Offset>
py::object EncodeArrowStrings(
    const py::array_t<Offset, py::array::c_style>& offsets,
    const py::array_t<uint8_t, py::array::c_style>& data,
    const std::optional<py::array_t<bool, py::array::c_style>>& valid) {
  if (offsets.ndim() != 1 || offsets.shape(0) < 1 || data.ndim() != 1 ||
      (valid.has_value() &&
       (valid->ndim() != 1 || valid->shape(0) != offsets.shape(0) - 1))) {
    throw py::value_error("Expected n + 1 offsets, the data and n flags.");
  }
  const py::ssize_t n = offsets.shape(0) - 1;
  if (n > std::numeric_limits<int32_t>::max()) {
    throw py::value_error(absl::StrFormat(
        "An array of %d strings is more than one call can take", n));
  }
  const auto bound = static_cast<Offset>(data.shape(0));
  const Offset* at = offsets.data();
  const bool* flags = valid.has_value() ? valid->data() : nullptr;
  const char* bytes = reinterpret_cast<const char*>(data.data());
  // In a buffer as query results get: a later call reuses its pages.
  Buffer codes = AllocateBuffer(static_cast<int64_t>(n * sizeof(int32_t)));
  auto* out = reinterpret_cast<int32_t*>(codes.get());
  // Short strings by their bytes as words, longer ones by a hash map.
  ShortStringIndex short_strings;
  absl::flat_hash_map<std::string_view, int32_t> by_value;
  std::vector<std::string_view> distinct;
  for (py::ssize_t i = 0; i < n; ++i) {
    if (flags != nullptr && !flags[i]) {
      out[i] = -1;
      continue;
    }
    const Offset begin = at[i];
    const Offset end = at[i + 1];
    if (begin < 0 || end < begin || end > bound) {
      throw py::value_error(absl::StrFormat(
          "String %d spans bytes [%d, %d) of %d", i, begin, end, bound));
    }
    const auto size = static_cast<size_t>(end - begin);
    if (size <= ShortStringIndex::kMaxBytes) {
      const auto next = static_cast<int32_t>(distinct.size());
      const int32_t code = short_strings.FindOrInsert(
          bytes + begin, size, static_cast<size_t>(bound - begin), next);
      if (code != ShortStringIndex::kAbsent) {
        out[i] = code;
        continue;
      }
      distinct.emplace_back(bytes + begin, size);
      out[i] = next;
      continue;
    }
    const std::string_view value(bytes + begin, size);
    const auto [it, added] =
        by_value.emplace(value, static_cast<int32_t>(distinct.size()));
    if (added) distinct.push_back(value);
    out[i] = it->second;
  }
  py::list strings;
  for (const std::string_view value : distinct) {
    PyObject* decoded = PyUnicode_DecodeUTF8(
        value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
    if (decoded == nullptr) {
      PyErr_Clear();
      return py::none();
    }
    strings.append(py::reinterpret_steal<py::str>(decoded));
  }
  return py::make_tuple(ToArray(std::move(codes), py::dtype::of<int32_t>(), n),
                        std::move(strings));
}

// RefCodes::Write over `refs` (the array `codes` was made from) into a new
// array of Code, in a buffer as query results get (kept pages reused).
template <typename Code>
py::array WriteCodes(const RefCodes& codes, const py::array& refs,
                     const std::vector<size_t>& order) {
  const py::ssize_t n = refs.shape(0);
  Buffer buffer = AllocateBuffer(static_cast<int64_t>(n * sizeof(Code)));
  codes.Write<Code>(refs.data(), static_cast<size_t>(n), order,
                    reinterpret_cast<Code*>(buffer.get()));
  return ToArray(std::move(buffer), py::dtype::of<Code>(), n);
}

// A column of StrRefs read back as a categorical column: (codes, strings,
// any_missing). `strings` are the strings of the distinct StrRefs other
// than 0, which resolve(list of those StrRefs, ascending) gives, sorted;
// `codes` index them, -1 where the StrRef is 0 (a missing string), in the
// smallest signed type that pandas takes for that many categories;
// `any_missing` tells whether there is a -1. Throws pybind11::value_error
// for an array that is not one-dimensional uint32, or when resolve does not
// give a list of one str per StrRef; an exception of resolve propagates.
py::tuple StrRefCodes(const py::array& refs, const py::function& resolve) {
  if (refs.ndim() != 1 || refs.dtype().kind() != 'u' ||
      refs.dtype().itemsize() != sizeof(uint32_t)) {
    throw py::value_error(
        "Expected a one-dimensional uint32 array of StrRefs.");
  }
  const py::array packed = AsContiguousNative(refs);
  const RefCodes codes(packed.data(), static_cast<size_t>(packed.shape(0)));
  const std::vector<uint32_t>& distinct = codes.distinct();
  py::list strings;
  if (!distinct.empty()) {
    const py::object resolved = resolve(py::cast(distinct));
    if (!py::isinstance<py::list>(resolved) ||
        py::len(resolved) != distinct.size()) {
      throw py::value_error(absl::StrFormat(
          "resolve must give a list of %d strings, one per StrRef",
          distinct.size()));
    }
    strings = py::reinterpret_borrow<py::list>(resolved);
  }
  // The strings' UTF-8 bytes, kept by the str objects that `strings` holds;
  // in UTF-8, byte order is the order of code points, as Python sorts str.
  std::vector<std::string_view> text;
  text.reserve(distinct.size());
  for (const py::handle item : strings) {
    if (!PyUnicode_CheckExact(item.ptr())) {
      throw py::value_error(
          absl::StrFormat("resolve must give str for every StrRef, got %s",
                          py::str(py::type::of(item)).cast<std::string>()));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    text.emplace_back(utf8, static_cast<size_t>(size));
  }
  std::vector<size_t> order(distinct.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&text](size_t a, size_t b) { return text[a] < text[b]; });
  py::list sorted;
  for (size_t k : order) sorted.append(strings[k]);
  const size_t categories = distinct.size();
  py::array out;
  if (categories < static_cast<size_t>(std::numeric_limits<int8_t>::max())) {
    out = WriteCodes<int8_t>(codes, packed, order);
  } else if (categories <
             static_cast<size_t>(std::numeric_limits<int16_t>::max())) {
    out = WriteCodes<int16_t>(codes, packed, order);
  } else if (categories <
             static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    out = WriteCodes<int32_t>(codes, packed, order);
  } else {
    out = WriteCodes<int64_t>(codes, packed, order);
  }
  return py::make_tuple(std::move(out), std::move(sorted), codes.any_missing());
}

}  // namespace

void RegisterArrayUtils(py::module_& m) {
  m.def("fast_unique", &FastUniqueArrays,
        "Distinct values of a uint32 array in order of first appearance, and "
        "the index among them of every element: (distinct, inverse).");
  m.def("bundle_table", &BundleTableArrays, py::arg("table_data"),
        py::arg("valid_indicators"), py::arg("indicators"), py::arg("features"),
        "Scatters feature columns into a dense float32 array whose leading "
        "axes are indexed by the positions of indicator values among their "
        "admitted values.");
  m.def("encode_arrow_strings", &EncodeArrowStrings<int32_t>,
        py::arg("offsets"), py::arg("data"), py::arg("valid"),
        "(codes, strings) of an Arrow string array given by its buffers "
        "(offsets, data bytes, validity flags or None), as "
        "encode_object_strings gives them; None for a string that is not "
        "UTF-8.");
  m.def("encode_arrow_strings", &EncodeArrowStrings<int64_t>,
        py::arg("offsets"), py::arg("data"), py::arg("valid"));
  m.def("str_ref_codes", &StrRefCodes, py::arg("refs"), py::arg("resolve"),
        "A uint32 array of StrRefs as a categorical column: (codes, "
        "strings, any_missing), the strings of the distinct StrRefs but 0 "
        "(resolve(list of them) gives them) sorted, codes indexing them in "
        "the smallest signed type for their number, -1 for StrRef 0, and "
        "whether there is a -1.");
  m.def("encode_object_strings", &EncodeObjectStrings, py::arg("values"),
        py::arg("missing"),
        "(codes, strings) of a 1-d object array of str: int32 codes into "
        "the distinct strings in order of first appearance, -1 for None, a "
        "float NaN or an object of `missing`; None when an element is "
        "anything else.");
}

}  // namespace vireo
