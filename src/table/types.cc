#include "src/table/types.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vireo {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// From this size on a buffer gets huge pages (numpy's threshold too).
constexpr size_t kHugePageThreshold = size_t{4} << 20;

}  // namespace

void BufferDeleter::operator()(char* data) const { std::free(data); }

Buffer AllocateBuffer(int64_t size) {
  if (size < 0) throw std::bad_alloc();
  const auto bytes = static_cast<size_t>(size);
  void* data = nullptr;
  if (bytes >= kHugePageThreshold) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (posix_memalign(&data, kHugePage, rounded) != 0) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works the same.
    ::madvise(data, rounded, MADV_HUGEPAGE);
  } else {
    data = std::malloc(bytes > 0 ? bytes : 1);
    if (data == nullptr) throw std::bad_alloc();
  }
  return Buffer(static_cast<char*>(data));
}

int64_t GetTypeSize(proto::ColumnSchema::Type type) {
  switch (static_cast<uint32_t>(type)) {
    case proto::ColumnSchema::FLOAT:
      return 4;
    case proto::ColumnSchema::DOUBLE:
      return 8;
    case proto::ColumnSchema::INT32:
      return 4;
    case proto::ColumnSchema::INT64:
      return 8;
    case proto::ColumnSchema::BYTE:
      return 1;
    case proto::ColumnSchema::STRING_REF:
      return 4;
  }
  throw std::logic_error("unknown column type");
}

}  // namespace vireo
