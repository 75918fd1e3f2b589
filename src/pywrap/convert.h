// Conversions between numpy arrays and the engine's column buffers, and the
// binding's record of a column with its numpy dtype.
#ifndef VIREO_PYWRAP_CONVERT_H_
#define VIREO_PYWRAP_CONVERT_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "src/proto/table.pb.h"
#include "src/table/types.h"

namespace vireo {

// The binding's record of one column of a table.
struct ColumnInfo {
  std::string name;
  proto::ColumnSchema::Type type = proto::ColumnSchema::FLOAT;
  int64_t width = 1;
  int64_t type_size = 0;
  int64_t row_size = 0;
  pybind11::dtype dtype;
};

// The numpy dtype of a column type ("float32", "double", "int32", "int64",
// "byte", "uint32").
pybind11::dtype DtypeOf(proto::ColumnSchema::Type type);

// Hands `column` to a new one-dimensional array of `dtype` without copying:
// the array's base is a capsule that frees the buffer. REQUIRES: the size is
// a whole number of elements.
pybind11::array ToArray(RawColumn column, const pybind11::dtype& dtype);

// Returns `array` itself when it is C-contiguous in native byte order, else
// a contiguous native copy with the same values.
pybind11::array AsContiguousNative(const pybind11::array& array);

}  // namespace vireo

#endif  // VIREO_PYWRAP_CONVERT_H_
