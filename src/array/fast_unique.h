// fast_unique: the distinct values of a uint32 array in order of first
// appearance, and for each element the index of its value among them.
#ifndef VIREO_ARRAY_FAST_UNIQUE_H_
#define VIREO_ARRAY_FAST_UNIQUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireo {

// The largest number of elements FastUnique takes: indexes are uint32 and
// the largest value is reserved.
inline constexpr uint64_t kFastUniqueMaxElements = 0xFFFFFFFEu;

// Reads n uint32 values, element i at `data` + i * `stride` bytes (any
// alignment, a negative stride for a reversed view), appends each distinct
// value to *distinct in order of first appearance and writes the index of
// each element's value into inverse[i]. REQUIRES: n <= kFastUniqueMaxElements.
// Throws std::bad_alloc.
void FastUnique(const void* data, std::ptrdiff_t stride, size_t n,
                std::vector<uint32_t>* distinct, uint32_t* inverse);

}  // namespace vireo

#endif  // VIREO_ARRAY_FAST_UNIQUE_H_
