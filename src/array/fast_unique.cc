#include "src/array/fast_unique.h"

#include <algorithm>
#include <cstring>

#include "src/array/open_hash_map.h"

namespace vireo {
namespace {

using IndexMap = OpenHashMap<uint32_t, uint32_t>;

// How many elements ahead of the current one the hot loop prefetches the
// hash slot for: far enough to hide a cache miss behind the work in between.
constexpr size_t kPrefetchDistance = 16;

// Elements between two decisions whether to prefetch.
constexpr size_t kBlock = 4096;

// Element i of a packed uint32 buffer. memcpy makes no alignment assumption
// (numpy arrays may be views at any byte offset) and compiles to a load.
struct PackedRead {
  const char* data;
  uint32_t operator()(size_t i) const {
    uint32_t value;
    std::memcpy(&value, data + i * sizeof(uint32_t), sizeof(value));
    return value;
  }
};

// Element i of a uint32 buffer whose elements are `stride` bytes apart.
struct StridedRead {
  const char* data;
  std::ptrdiff_t stride;
  uint32_t operator()(size_t i) const {
    uint32_t value;
    std::memcpy(&value, data + static_cast<std::ptrdiff_t>(i) * stride,
                sizeof(value));
    return value;
  }
};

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

}  // namespace

void FastUnique(const void* data, std::ptrdiff_t stride, size_t n,
                std::vector<uint32_t>* distinct, uint32_t* inverse) {
  if (n == 0) return;
  IndexMap indexes(std::min<size_t>(n / 100, 1000));
  const auto* bytes = static_cast<const char*>(data);
  if (stride == static_cast<std::ptrdiff_t>(sizeof(uint32_t))) {
    Factorize(PackedRead{bytes}, n, indexes, *distinct, inverse);
  } else {
    Factorize(StridedRead{bytes, stride}, n, indexes, *distinct, inverse);
  }
}

}  // namespace vireo
