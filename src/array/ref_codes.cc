#include "src/array/ref_codes.h"

#include <algorithm>
#include <cstring>

namespace vireo {
namespace {

using LargeRefs = OpenHashMap<uint32_t, uint32_t>;

// Element i of a packed uint32 buffer at any alignment (numpy arrays may be
// views at any byte offset); compiles to a load.
uint32_t Load(const char* data, size_t i) {
  uint32_t value;
  std::memcpy(&value, data + i * sizeof(uint32_t), sizeof(value));
  return value;
}

}  // namespace

RefCodes::RefCodes(const void* data, size_t n) {
  const auto* bytes = static_cast<const char*>(data);
  // Flags by StrRef, grown to the largest StrRef below kFlatRefs seen so
  // far. The inner loop keeps their address and size in locals (the byte
  // stores could otherwise make it load them again every element) and
  // leaves for any StrRef past them.
  std::vector<uint8_t> seen(1024);
  uint8_t* flags = seen.data();
  size_t flat = seen.size();
  LargeRefs large_index(0);
  std::vector<uint32_t> large;
  for (size_t i = 0; i < n; ++i) {
    uint32_t ref = 0;
    for (; i < n; ++i) {
      ref = Load(bytes, i);
      if (ref >= flat) break;
      flags[ref] = 1;
    }
    if (i == n) break;
    if (ref < kFlatRefs) {
      seen.resize(std::min<size_t>(
          kFlatRefs, std::max<size_t>(2 * flat, ref + size_t{1})));
      flags = seen.data();
      flat = seen.size();
      flags[ref] = 1;
    } else if (large_index.FindOrInsert(ref, 0) == LargeRefs::kAbsent) {
      large.push_back(ref);
    }
  }
  any_missing_ = flags[0] != 0;
  for (size_t ref = 1; ref < flat; ++ref) {
    if (flags[ref]) distinct_.push_back(static_cast<uint32_t>(ref));
  }
  std::sort(large.begin(), large.end());
  distinct_.insert(distinct_.end(), large.begin(), large.end());
}

template <typename Code>
void RefCodes::Write(const void* data, size_t n,
                     const std::vector<size_t>& order, Code* out) const {
  const auto* bytes = static_cast<const char*>(data);
  // Codes by StrRef up to the largest distinct StrRef below kFlatRefs; slot
  // 0, a missing string, holds -1.
  auto first_large =
      std::lower_bound(distinct_.begin(), distinct_.end(), kFlatRefs);
  const size_t flat =
      first_large == distinct_.begin() ? 1 : size_t{*(first_large - 1)} + 1;
  std::vector<Code> code_of(flat, Code{-1});
  LargeRefs large(static_cast<size_t>(distinct_.end() - first_large));
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t ref = distinct_[order[k]];
    if (ref < kFlatRefs) {
      code_of[ref] = static_cast<Code>(k);
    } else {
      large.InsertOrAssign(ref, static_cast<uint32_t>(k));
    }
  }
  const Code* codes = code_of.data();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t ref = Load(bytes, i);
    out[i] = ref < flat ? codes[ref] : static_cast<Code>(large.Find(ref));
  }
}

template void RefCodes::Write<int8_t>(const void*, size_t,
                                      const std::vector<size_t>&,
                                      int8_t*) const;
template void RefCodes::Write<int16_t>(const void*, size_t,
                                       const std::vector<size_t>&,
                                       int16_t*) const;
template void RefCodes::Write<int32_t>(const void*, size_t,
                                       const std::vector<size_t>&,
                                       int32_t*) const;
template void RefCodes::Write<int64_t>(const void*, size_t,
                                       const std::vector<size_t>&,
                                       int64_t*) const;

}  // namespace vireo
