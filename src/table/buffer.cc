#include "src/table/buffer.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace vireo {
namespace {

constexpr size_t kPage = size_t{4} << 10;
constexpr size_t kHugePage = size_t{2} << 20;
// From this size on a buffer follows the policy and is kept when freed;
// below it, malloc reuses memory the process already has. Not far below:
// whether malloc's memory for a column of a few hundred KiB is already
// faulted in depends on what the rest of the process did with the heap (a
// reader of other files that made it give memory back), so that rows read
// after a pause would cost several times the same rows read before.
constexpr size_t kLargeBuffer = size_t{256} << 10;

// Every buffer is preceded by where its memory came from, so that the
// deleter (and a capsule holding nothing but the data pointer) can free it.
struct Origin {
  void* base;     // what malloc or mmap returned
  size_t mapped;  // the length of the mapping; 0 when malloc'd
};
// Keeps the data 16-byte aligned after a malloc'd header.
constexpr size_t kOriginBytes = 16;
static_assert(sizeof(Origin) <= kOriginBytes);

// A mapping that holds a buffer, its data starting at `data`.
struct Region {
  char* base = nullptr;
  size_t mapped = 0;
  char* data = nullptr;

  size_t capacity() const { return static_cast<size_t>(base + mapped - data); }
};

std::atomic<BufferPolicy> policy{BufferPolicy::kSmallPages};

// The buffers kept for reuse, oldest first: a fixed array, so that nothing
// here has a destructor that a buffer freed late in the process's exit
// could outlive.
constexpr size_t kMaxKept = 64;
constexpr uint64_t kDefaultLimit = std::numeric_limits<uint64_t>::max();
ABSL_CONST_INIT absl::Mutex kept_mutex(absl::kConstInit);
Region kept[kMaxKept] ABSL_GUARDED_BY(kept_mutex);
size_t kept_count ABSL_GUARDED_BY(kept_mutex) = 0;
uint64_t kept_bytes ABSL_GUARDED_BY(kept_mutex) = 0;
// kDefaultLimit until set: then DefaultKeptBytes().
uint64_t kept_limit ABSL_GUARDED_BY(kept_mutex) = kDefaultLimit;

uint64_t DefaultKeptBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kDefaultKeptBufferBytes;
  const uint64_t memory =
      static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return std::min(kDefaultKeptBufferBytes, memory / 16);
}

uint64_t LimitLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(kept_mutex) {
  if (kept_limit == kDefaultLimit) kept_limit = DefaultKeptBytes();
  return kept_limit;
}

void Unmap(const Region& region) { ::munmap(region.base, region.mapped); }

// Removes the oldest kept buffers, into *out (at most kMaxKept), until
// their bytes are within `limit` and there is room for `room` more.
size_t EvictLocked(uint64_t limit, size_t room, Region* out)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(kept_mutex) {
  size_t evicted = 0;
  while (kept_count > 0 &&
         (kept_bytes > limit || kept_count + room > kMaxKept)) {
    out[evicted++] = kept[0];
    kept_bytes -= kept[0].mapped;
    std::copy(kept + 1, kept + kept_count, kept);
    --kept_count;
  }
  return evicted;
}

// Keeps `region` for reuse, or gives it back when the limit leaves no room.
void Keep(const Region& region) {
  Region evicted[kMaxKept];
  size_t n = 0;
  bool keep = false;
  {
    absl::MutexLock lock(&kept_mutex);
    const uint64_t limit = LimitLocked();
    keep = region.mapped <= limit;
    if (keep) {
      n = EvictLocked(limit - region.mapped, 1, evicted);
      kept[kept_count++] = region;
      kept_bytes += region.mapped;
    }
  }
  // Given back outside the lock: unmapping costs a while.
  for (size_t i = 0; i < n; ++i) Unmap(evicted[i]);
  if (!keep) Unmap(region);
}

// Takes the smallest kept buffer that holds `bytes` and that `bytes` fills
// at least half of (so that a small result does not pin a large mapping).
std::optional<Region> Take(size_t bytes) {
  absl::MutexLock lock(&kept_mutex);
  size_t best = kept_count;
  for (size_t i = 0; i < kept_count; ++i) {
    const size_t capacity = kept[i].capacity();
    if (capacity < bytes || capacity / 2 > bytes) continue;
    if (best == kept_count || capacity < kept[best].capacity()) best = i;
  }
  if (best == kept_count) return std::nullopt;
  const Region region = kept[best];
  kept_bytes -= region.mapped;
  std::copy(kept + best + 1, kept + kept_count, kept + best);
  --kept_count;
  return region;
}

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

void SetKeptBufferBytes(uint64_t bytes) {
  Region evicted[kMaxKept];
  size_t n = 0;
  {
    absl::MutexLock lock(&kept_mutex);
    // The sentinel is no limit a caller could mean: one byte less keeps
    // the same buffers.
    kept_limit = std::min(bytes, kDefaultLimit - 1);
    n = EvictLocked(kept_limit, 0, evicted);
  }
  for (size_t i = 0; i < n; ++i) Unmap(evicted[i]);
}

uint64_t GetKeptBufferBytes() {
  absl::MutexLock lock(&kept_mutex);
  return LimitLocked();
}

KeptBuffers GetKeptBuffers() {
  absl::MutexLock lock(&kept_mutex);
  return KeptBuffers{kept_count, kept_bytes};
}

void BufferDeleter::operator()(char* data) const {
  Origin origin;
  std::memcpy(&origin, data - kOriginBytes, sizeof(origin));
  if (origin.mapped == 0) {
    std::free(origin.base);
  } else {
    Keep(Region{static_cast<char*>(origin.base), origin.mapped, data});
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
  // A kept buffer's origin still lies in the page before its data.
  if (std::optional<Region> region = Take(bytes)) {
    return Own(region->base, region->mapped, region->data);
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

}  // namespace vireo
