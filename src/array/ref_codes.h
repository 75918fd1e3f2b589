// RefCodes: a column of StrRefs read back as a categorical column, in two
// passes over the column. The first finds the distinct StrRefs that occur
// (0, a missing string, set apart); the caller then puts them in the order
// its categories take (by their strings, say), and the second writes each
// element's category code: the position of its StrRef in that order, -1
// for a missing string.
//
// StrRefs are small numbers (a registry numbers its strings 1, 2, ...), so
// both passes index flat tables by StrRef rather than hash; StrRefs past
// kFlatRefs, which only a very large registry mints, take a hash map.
//
// Holds no pointer to the column between the passes. Not thread-safe: one
// thread at a time.
#ifndef VIREO_ARRAY_REF_CODES_H_
#define VIREO_ARRAY_REF_CODES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/array/open_hash_map.h"

namespace vireo {

class RefCodes {
 public:
  // StrRefs below this are counted in flat tables (one byte each in the
  // first pass, one code each in the second).
  static constexpr uint32_t kFlatRefs = uint32_t{1} << 22;

  // The first pass: reads n StrRefs, element i at data + 4 * i (any
  // alignment). Throws std::bad_alloc.
  RefCodes(const void* data, size_t n);

  RefCodes(const RefCodes&) = delete;
  RefCodes& operator=(const RefCodes&) = delete;

  // The distinct StrRefs other than 0, ascending.
  const std::vector<uint32_t>& distinct() const { return distinct_; }
  // Whether an element is 0.
  bool any_missing() const { return any_missing_; }

  // The second pass over the same n StrRefs: out[i] = k where
  // distinct()[order[k]] is element i, or -1 where element i is 0.
  // REQUIRES: `data` holds the elements the constructor read; `order` is a
  // permutation of 0 .. distinct().size() - 1; Code is a signed integer
  // type that holds distinct().size() - 1. Throws std::bad_alloc.
  template <typename Code>
  void Write(const void* data, size_t n, const std::vector<size_t>& order,
             Code* out) const;

 private:
  std::vector<uint32_t> distinct_;
  bool any_missing_ = false;
};

extern template void RefCodes::Write<int8_t>(const void*, size_t,
                                             const std::vector<size_t>&,
                                             int8_t*) const;
extern template void RefCodes::Write<int16_t>(const void*, size_t,
                                              const std::vector<size_t>&,
                                              int16_t*) const;
extern template void RefCodes::Write<int32_t>(const void*, size_t,
                                              const std::vector<size_t>&,
                                              int32_t*) const;
extern template void RefCodes::Write<int64_t>(const void*, size_t,
                                              const std::vector<size_t>&,
                                              int64_t*) const;

}  // namespace vireo

#endif  // VIREO_ARRAY_REF_CODES_H_
