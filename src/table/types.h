// Vocabulary types shared by the engine: string references, column element
// types and the byte buffers that carry column data in and out.
#ifndef VIREO_TABLE_TYPES_H_
#define VIREO_TABLE_TYPES_H_

#include <cstdint>
#include <memory>

#include "src/proto/table.pb.h"

namespace vireo {

// Number of an interned string, table-wide. Minted from 1 upward.
using StrRef = uint32_t;

// The StrRef meaning "no string"; never minted.
inline constexpr StrRef kInvalidStrRef = 0xFFFFFFFFu;

// Bytes per element of a column type. Throws std::logic_error("unknown column
// type") for a value outside the enumeration.
int64_t GetTypeSize(proto::ColumnSchema::Type type);

// What an append does with rows that overlap the data already stored.
enum class AppendDataMode : uint32_t {
  kAppend = 0,
  kTruncateExisting = 1,
  kTruncateExistingOverlap = 2,
  kSkipOverlap = 3,
};

// A view of column bytes that the engine does not own; the input of an
// append. The caller keeps the bytes alive and unchanged for the whole call.
struct ColumnSpan {
  const char* data = nullptr;
  int64_t size = 0;
};

// Frees a buffer made by AllocateBuffer.
struct BufferDeleter {
  void operator()(char* data) const;
};
using Buffer = std::unique_ptr<char[], BufferDeleter>;

// An uninitialised buffer of `size` bytes (no zero-fill: it is about to be
// overwritten whole). Large buffers are aligned to and backed by huge pages
// where the kernel offers them, which halves the cost of faulting in a big
// query result. Throws std::bad_alloc.
Buffer AllocateBuffer(int64_t size);

struct Column;

// Bytes read from one column; `column` says which (and so its type).
struct RawColumn {
  Buffer data;
  int64_t size = 0;
  const Column* column = nullptr;
};

}  // namespace vireo

#endif  // VIREO_TABLE_TYPES_H_
