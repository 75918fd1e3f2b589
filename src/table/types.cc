#include "src/table/types.h"

#include <errno.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vireo {
namespace {

constexpr size_t kPage = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
// From this size on a buffer follows the policy; below it, malloc reuses
// memory the process already has, which costs no fault at all.
constexpr size_t kLargeBuffer = size_t{1} << 20;

// Every buffer is preceded by where its memory came from, so that the
// deleter (and a capsule holding nothing but the data pointer) can free it.
struct Origin {
  void* base;     // what malloc or mmap returned
  size_t mapped;  // the length of the mapping; 0 when malloc'd
};
// Keeps the data 16-byte aligned after a malloc'd header.
constexpr size_t kOriginBytes = 16;
static_assert(sizeof(Origin) <= kOriginBytes);

std::atomic<BufferPolicy> policy{BufferPolicy::kSmallPages};

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

Buffer Own(void* base, size_t mapped, char* data) {
  const Origin origin{base, mapped};
  std::memcpy(data - kOriginBytes, &origin, sizeof(origin));
  return Buffer(data);
}

char* Map(size_t bytes) {
  void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(base);
}

}  // namespace

void SetBufferPolicy(BufferPolicy p) { policy.store(p); }

BufferPolicy GetBufferPolicy() { return policy.load(); }

const char* BufferPolicyName(BufferPolicy p) {
  switch (p) {
    case BufferPolicy::kSmallPages:
      return "small-pages";
    case BufferPolicy::kHugePages:
      return "huge-pages";
    case BufferPolicy::kMalloc:
      return "malloc";
  }
  throw std::logic_error("unknown buffer policy");
}

std::optional<BufferPolicy> ParseBufferPolicy(const std::string& name) {
  for (BufferPolicy p : {BufferPolicy::kSmallPages, BufferPolicy::kHugePages,
                         BufferPolicy::kMalloc}) {
    if (name == BufferPolicyName(p)) return p;
  }
  return std::nullopt;
}

void BufferDeleter::operator()(char* data) const {
  Origin origin;
  std::memcpy(&origin, data - kOriginBytes, sizeof(origin));
  if (origin.mapped == 0) {
    std::free(origin.base);
  } else {
    ::munmap(origin.base, origin.mapped);
  }
}

Buffer AllocateBuffer(int64_t size) {
  if (size < 0) throw std::bad_alloc();
  const auto bytes = static_cast<size_t>(size);
  const BufferPolicy p = GetBufferPolicy();
  if (bytes < kLargeBuffer || p == BufferPolicy::kMalloc) {
    void* base = std::malloc(kOriginBytes + bytes);
    if (base == nullptr) throw std::bad_alloc();
    return Own(base, 0, static_cast<char*>(base) + kOriginBytes);
  }
  if (p == BufferPolicy::kSmallPages) {
    // The first page holds the origin; the data starts page-aligned.
    const size_t span = RoundUp(bytes, kPage);
    const size_t mapped = kPage + span;
    char* base = Map(mapped);
    char* data = base + kPage;
    // Advice: the buffer works the same without it.
    ::madvise(base, mapped, MADV_NOHUGEPAGE);
    // Faulting every page in now, in one call, costs less than one fault
    // per page while the file is read into it. Kernels before 5.14 refuse
    // (EINVAL) and the pages fault in as they are filled; memory that
    // cannot be had is refused here rather than at a fault.
    if (::madvise(data, span, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) {
      ::munmap(base, mapped);
      throw std::bad_alloc();
    }
    return Own(base, mapped, data);
  }
  // Huge pages: the data starts on a 2 MiB boundary at least one page into
  // the mapping, so that the origin lies in a page of its own before it.
  const size_t span = RoundUp(bytes, kHugePage);
  const size_t mapped = span + kHugePage;
  char* base = Map(mapped);
  const auto start = reinterpret_cast<uintptr_t>(base) + kPage;
  char* data =
      base + (RoundUp(start, kHugePage) - reinterpret_cast<uintptr_t>(base));
  // Advice: without huge pages the buffer works the same.
  ::madvise(data, span, MADV_HUGEPAGE);
  return Own(base, mapped, data);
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
