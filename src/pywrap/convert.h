// Conversions between numpy arrays and the engine's column buffers.
#ifndef VIREO_PYWRAP_CONVERT_H_
#define VIREO_PYWRAP_CONVERT_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "src/proto/table.pb.h"
#include "src/table/buffer.h"
#include "src/table/schema.h"
#include "src/table/types.h"

namespace vireo {

// The numpy dtype of a column type ("float32", "double", "int32", "int64",
// "int8", "uint32").
pybind11::dtype DtypeOf(proto::ColumnSchema::Type type);
// The numpy dtype of a column: its type's, or "bool" for a boolean column.
pybind11::dtype DtypeOf(const Column& column);

// Hands `column` to a new array of its column's dtype without copying: one
// dimension for a column of width 1, (rows, width) otherwise. The array's
// base is a capsule that frees the buffer. REQUIRES: column.column is set
// and the size is a whole number of rows.
pybind11::array ToArray(RawColumn column);

// Hands `buffer`, which holds `rows` elements of `dtype`, to a new
// one-dimensional array without copying, as ToArray does.
pybind11::array ToArray(Buffer buffer, const pybind11::dtype& dtype,
                        pybind11::ssize_t rows);

// Returns `array` itself when it is C-contiguous in native byte order, else
// a contiguous native copy with the same values.
pybind11::array AsContiguousNative(const pybind11::array& array);

// Registers set_result_memory(policy=None, *, keep_bytes=None): how the
// fresh buffers of query results are obtained, by the names of BufferPolicy
// ("small-pages", "huge-pages", "malloc"), and the bytes of freed ones kept
// for reuse (see buffer.h); an unknown name or a negative number raises
// ValueError, changing neither. get_result_memory() gives the policy's name;
// result_memory_info() a dict of the policy, keep_bytes, and the bytes and
// buffers kept now.
void RegisterResultMemory(pybind11::module_& m);

}  // namespace vireo

#endif  // VIREO_PYWRAP_CONVERT_H_
