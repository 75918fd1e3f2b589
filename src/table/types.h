// Vocabulary types shared by the engine: string references, column element
// types and the byte buffers that carry column data in and out.
#ifndef VIREO_TABLE_TYPES_H_
#define VIREO_TABLE_TYPES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/proto/table.pb.h"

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

// Frees a buffer made by AllocateBuffer.
struct BufferDeleter {
  void operator()(char* data) const;
};
using Buffer = std::unique_ptr<char[], BufferDeleter>;

// How AllocateBuffer obtains the memory of a large buffer (1 MiB and more,
// a query result's column). Smaller buffers always come from malloc. The
// choice is process-wide; the buffers made under one policy stay valid and
// are freed correctly after it changes.
enum class BufferPolicy {
  // Its own mapping, in 4 KiB pages (MADV_NOHUGEPAGE), faulted in before it
  // is filled (MADV_POPULATE_WRITE where the kernel has it). Costs the same
  // whenever it is made. The default.
  kSmallPages,
  // Its own mapping, aligned to and advised for 2 MiB pages
  // (MADV_HUGEPAGE), faulted in as it is filled. Fewer faults; but where
  // the host takes freed memory back (a virtual machine reporting free
  // pages), a huge page faulted in after a pause of a few seconds costs
  // several milliseconds.
  kHugePages,
  // malloc, as any other allocation of the process.
  kMalloc,
};

// The policy of buffers made from now on, and the current one. Safe to call
// from any thread.
void SetBufferPolicy(BufferPolicy policy);
BufferPolicy GetBufferPolicy();

// The name of a policy ("small-pages", "huge-pages", "malloc"), and the
// policy of a name (nothing for an unknown name).
const char* BufferPolicyName(BufferPolicy policy);
std::optional<BufferPolicy> ParseBufferPolicy(const std::string& name);

// An uninitialised buffer of `size` bytes (no zero-fill: it is about to be
// overwritten whole), 16-byte aligned, obtained as the current policy says.
// Throws std::bad_alloc.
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
