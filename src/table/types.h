// Vocabulary types shared by the engine: string references, column element
// types and the byte buffers that carry column data in and out (buffer.h).
#ifndef VIREO_TABLE_TYPES_H_
#define VIREO_TABLE_TYPES_H_

#include <cstdint>

#include "src/proto/table.pb.h"
#include "src/table/buffer.h"

namespace vireo {

// Number of an interned string, table-wide. Minted from 1 upward.
using StrRef = uint32_t;

// The StrRef meaning "no string"; never minted.
inline constexpr StrRef kInvalidStrRef = 0xFFFFFFFFu;

// What a string value column stores for a row without a string (a missing
// value): 0, which is never minted either.
inline constexpr StrRef kMissingString = 0;

// Bytes per element of a column type. Throws std::logic_error("unknown column
// type") for a value outside the enumeration.
int64_t GetTypeSize(proto::ColumnSchema::Type type);

// What an append does with rows that overlap the data already stored.
enum class AppendDataMode : uint32_t {
  kAppend = 0,
  kTruncateExisting = 1,
  kTruncateExistingOverlap = 2,
  kSkipOverlap = 3,
  // Per combination of tag values, the stored rows from the batch's first
  // to its last time (both included) are replaced by the batch's rows; the
  // rows after them stay, moved behind the new ones.
  kUpdate = 4,
};

// A view of column bytes that the engine does not own; the input of an
// append. The caller keeps the bytes alive and unchanged for the whole call.
struct ColumnSpan {
  const char* data = nullptr;
  int64_t size = 0;
};

struct Column;

// Bytes read from one column; `column` says which (and so its type).
struct RawColumn {
  Buffer data;
  int64_t size = 0;
  const Column* column = nullptr;
};

}  // namespace vireo

#endif  // VIREO_TABLE_TYPES_H_
