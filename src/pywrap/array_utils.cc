#include "src/pywrap/array_utils.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "src/pywrap/convert.h"
#include "src/pywrap/open_hash_map.h"
#include "src/table/check.h"

namespace py = pybind11;

namespace vireo {
namespace {

using IndexMap = OpenHashMap<uint32_t, uint32_t>;
using PositionMap = OpenHashMap<int64_t, uint64_t>;
// A dict argument from column name to numpy array.
using ArrayDict = py::typing::Dict<py::str, py::array>;

// How many elements ahead of the current one the hot loops prefetch the hash
// slot for: far enough to hide a cache miss behind the work in between.
constexpr size_t kPrefetchDistance = 16;

// Elements between two decisions whether to prefetch.
constexpr size_t kBlock = 4096;

// Element i of a buffer of T, by value: memcpy makes no alignment
// assumption (numpy arrays may be views at any byte offset) and compiles to
// a plain load.
template <typename T>
T Load(const void* data, py::ssize_t i, py::ssize_t stride = sizeof(T)) {
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + i * stride,
              sizeof(value));
  return value;
}

// Element i of a packed uint32 buffer.
struct PackedRead {
  const void* data;
  uint32_t operator()(size_t i) const {
    return Load<uint32_t>(data, static_cast<py::ssize_t>(i));
  }
};

// Element i of a uint32 buffer whose elements are `stride` bytes apart
// (negative for a reversed view).
struct StridedRead {
  const void* data;
  py::ssize_t stride;
  uint32_t operator()(size_t i) const {
    return Load<uint32_t>(data, static_cast<py::ssize_t>(i), stride);
  }
};

// Writes the index of each of the n values into `inverse`, numbering
// distinct values from 0 in order of first appearance; appends each new value
// to `distinct`. REQUIRES: n < 2^32 - 1, so no index is IndexMap::kAbsent.
template <typename Read>
void Factorize(Read read, size_t n, IndexMap& indexes,
               std::vector<uint32_t>& distinct, uint32_t* inverse) {
  uint32_t next = 0;
  auto index_of = [&](uint32_t value) {
    const uint32_t found = indexes.FindOrInsert(value, next);
    if (found != IndexMap::kAbsent) return found;
    distinct.push_back(value);
    return next++;
  };
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    size_t i = start;
    if (indexes.Large()) {
      // Only a table past the cache is worth the second hash per element.
      const size_t prefetch_end =
          std::min(end, n > kPrefetchDistance ? n - kPrefetchDistance : 0);
      for (; i < prefetch_end; ++i) {
        indexes.Prefetch(read(i + kPrefetchDistance));
        inverse[i] = index_of(read(i));
      }
    }
    for (; i < end; ++i) inverse[i] = index_of(read(i));
  }
}

// Distinct values of a one-dimensional array in order of first appearance,
// and for each element the index of its value among them. Throws
// pybind11::value_error when the array is not one-dimensional or has too
// many elements for uint32 indexes.
py::tuple FastUnique(
    const py::array_t<uint32_t, py::array::forcecast>& values) {
  if (values.ndim() != 1) {
    throw py::value_error("Array must have exactly 1 dimension.");
  }
  const py::ssize_t n = values.shape(0);
  if (n == 0) {
    return py::make_tuple(py::array_t<uint32_t>(0), py::array_t<uint32_t>(0));
  }
  // Indexes are uint32 and the largest value is reserved for "absent".
  constexpr uint64_t kMaxIndex = std::numeric_limits<uint32_t>::max();
  if (static_cast<uint64_t>(n) >= kMaxIndex) {
    throw py::value_error(absl::StrFormat(
        "Index type too small, can hold at most %d, but array is %d", kMaxIndex,
        n));
  }
  const auto count = static_cast<size_t>(n);
  IndexMap indexes(std::min<size_t>(count / 100, 1000));
  std::vector<uint32_t> distinct;
  py::array_t<uint32_t> inverse(n);
  uint32_t* inverse_data = inverse.mutable_data();
  const py::ssize_t stride = values.strides(0);
  if (stride == sizeof(uint32_t)) {
    Factorize(PackedRead{values.data()}, count, indexes, distinct,
              inverse_data);
  } else {
    Factorize(StridedRead{values.data(), stride}, count, indexes, distinct,
              inverse_data);
  }
  py::array_t<uint32_t> unique(static_cast<py::ssize_t>(distinct.size()));
  std::memcpy(unique.mutable_data(), distinct.data(),
              distinct.size() * sizeof(uint32_t));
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
// indicator's admitted values) and a last axis of features. Rows with a
// value not admitted are dropped; a later row overwrites an earlier one on
// the same cell; cells no row fills are 0.
//
// Throws pybind11::value_error when table_data is empty, std::out_of_range
// when a name is missing from its dict, fails a check (RuntimeError) on a
// column of the wrong shape, length or dtype, and throws std::bad_alloc when
// the result is too large.
py::array BundleTable(const ArrayDict& table_data,
                      const ArrayDict& valid_indicators,
                      const std::vector<std::string>& indicators,
                      const std::vector<std::string>& features) {
  const auto columns = ArraysByName(table_data, "table_data");
  const auto valid_values = ArraysByName(valid_indicators, "valid_indicators");
  if (columns.empty()) throw py::value_error("table_data cannot be empty");
  // The first entry in the caller's order, not the map's.
  const py::ssize_t num_rows =
      py::reinterpret_borrow<py::array>(table_data.begin()->second).size();

  std::vector<py::ssize_t> shape;
  std::vector<PositionMap> positions;
  // Columns in native byte order and packed (the caller's arrays unless
  // they are not); they keep alive the buffers the pointers below read.
  std::vector<py::array> packed;
  std::vector<const void*> indicator_data;
  positions.reserve(indicators.size());
  for (const std::string& name : indicators) {
    const py::array& valid_col = Named(valid_values, name, "valid_indicators");
    VIREO_CHECK_EQ(valid_col.ndim(), 1) << "Indicator must be int64";
    VIREO_CHECK_EQ(valid_col.dtype().kind(), 'i') << "Indicator must be int64";
    VIREO_CHECK_EQ(valid_col.dtype().itemsize(), 8)
        << "Indicator must be int64";
    const py::ssize_t count = valid_col.size();
    shape.push_back(count);
    const py::array valid_packed = AsContiguousNative(valid_col);
    positions.emplace_back(static_cast<size_t>(count));
    for (py::ssize_t p = 0; p < count; ++p) {
      // A value admitted twice keeps its last position.
      positions.back().InsertOrAssign(Load<int64_t>(valid_packed.data(), p),
                                      static_cast<uint64_t>(p));
    }

    const py::array& indicator_col = Named(columns, name, "table_data");
    VIREO_CHECK_EQ(indicator_col.ndim(), 1) << "Indicator must be int64";
    VIREO_CHECK_EQ(indicator_col.size(), num_rows)
        << "Inconsistent number of rows";
    VIREO_CHECK_EQ(indicator_col.dtype().kind(), 'i')
        << "Indicator must be int64";
    VIREO_CHECK_EQ(indicator_col.dtype().itemsize(), 8)
        << "Indicator must be int64";
    packed.push_back(AsContiguousNative(indicator_col));
    indicator_data.push_back(packed.back().data());
  }
  shape.push_back(static_cast<py::ssize_t>(features.size()));

  std::vector<const void*> feature_data;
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
    feature_data.push_back(packed.back().data());
  }

  // Element strides in C order. A result whose byte count does not fit
  // numpy's index type cannot be allocated.
  const size_t rank = shape.size();
  std::vector<uint64_t> strides(rank);
  uint64_t total = 1;
  constexpr uint64_t kMaxElements =
      static_cast<uint64_t>(std::numeric_limits<py::ssize_t>::max()) /
      sizeof(float);
  for (size_t axis = rank; axis-- > 0;) {
    strides[axis] = total;
    const auto length = static_cast<uint64_t>(shape[axis]);
    if (length != 0 && total > kMaxElements / length) throw std::bad_alloc();
    total *= length;
  }
  // numpy.zeros takes zeroed pages from the system, so cells no row reaches
  // cost no memory until read; failure to allocate raises MemoryError.
  py::array result = py::module_::import("numpy").attr("zeros")(
      py::tuple(py::cast(shape)), py::dtype::of<float>());
  // Features are copied as bit patterns, so NaN payloads survive.
  auto* cells = static_cast<uint32_t*>(result.mutable_data());

  const size_t num_indicators = indicator_data.size();
  const size_t num_features = feature_data.size();
  for (py::ssize_t r = 0; r < num_rows; ++r) {
    uint64_t offset = 0;
    bool admitted = true;
    for (size_t i = 0; i < num_indicators; ++i) {
      const uint64_t position =
          positions[i].Find(Load<int64_t>(indicator_data[i], r));
      if (position == PositionMap::kAbsent) {
        admitted = false;
        break;
      }
      offset += position * strides[i];
    }
    if (!admitted) continue;
    uint32_t* cell = cells + offset;
    for (size_t j = 0; j < num_features; ++j) {
      cell[j] = Load<uint32_t>(feature_data[j], r);
    }
  }
  return result;
}

}  // namespace

void RegisterArrayUtils(py::module_& m) {
  m.def("fast_unique", &FastUnique,
        "Distinct values of a uint32 array in order of first appearance, and "
        "the index among them of every element: (distinct, inverse).");
  m.def("bundle_table", &BundleTable, py::arg("table_data"),
        py::arg("valid_indicators"), py::arg("indicators"), py::arg("features"),
        "Scatters feature columns into a dense float32 array whose leading "
        "axes are indexed by the positions of indicator values among their "
        "admitted values.");
}

}  // namespace vireo
