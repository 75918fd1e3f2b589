// ShortStringIndex: codes of short strings (at most 16 bytes), the working
// state of the string encoders' hot loops.
#ifndef VIREO_ARRAY_SHORT_STRING_INDEX_H_
#define VIREO_ARRAY_SHORT_STRING_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vireo {

// Maps strings of at most kMaxBytes bytes to int32 codes (not -1). A string
// is keyed by its bytes padded with zeros to two 64-bit words, and its
// length: a lookup is a multiplicative hash and integer compares, with no
// call to hash or compare bytes, which is what strings drawn from a few
// categories (names, codes, labels) repeat most. Linear probing over a
// power-of-two table; grows by doubling. As in OpenHashMap, a table small
// enough for a core's cache is kept at most 1/8 full, so that a probe
// rarely goes past the home slot (each further one is a branch predicted
// wrong: at 1/4 full, 1000 strings in random order take about 20% longer);
// a larger one at most half full.
//
// Holds no pointer to the strings. Not thread-safe: one thread at a time.
class ShortStringIndex {
 public:
  static constexpr size_t kMaxBytes = 16;
  static constexpr int32_t kAbsent = -1;

  ShortStringIndex() { Resize(6); }

  size_t size() const { return size_; }

  // The code stored for the `size` bytes at `data`; when there is none,
  // stores `code` (REQUIRES: not kAbsent) and returns kAbsent. `readable`
  // is how many bytes from `data` on may be read (the rest of the buffer
  // the string is in): 16 or more lets the string be loaded whole.
  // REQUIRES: size <= kMaxBytes, size <= readable.
  int32_t FindOrInsert(const char* data, size_t size, size_t readable,
                       int32_t code) {
    Key key;
    key.size = static_cast<uint32_t>(size);
    if (readable >= kMaxBytes) {
      uint64_t words[2];
      std::memcpy(words, data, sizeof(words));
      // Bytes kOnes[16 - size, 32 - size): `size` of 0xFF, then zeros, in
      // the order of the string's bytes whatever the byte order of words.
      uint64_t mask[2];
      std::memcpy(mask, kOnes + kMaxBytes - size, sizeof(mask));
      key.lo = words[0] & mask[0];
      key.hi = words[1] & mask[1];
    } else {
      char padded[kMaxBytes] = {};
      if (size > 0) std::memcpy(padded, data, size);
      std::memcpy(&key.lo, padded, sizeof(key.lo));
      std::memcpy(&key.hi, padded + sizeof(key.lo), sizeof(key.hi));
    }
    size_t i = Home(key);
    while (slots_[i].code != kAbsent) {
      const Slot& slot = slots_[i];
      if (slot.lo == key.lo && slot.hi == key.hi && slot.size == key.size) {
        return slot.code;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key.lo, key.hi, key.size, code};
    if (Overfull(++size_, slots_.size())) Resize(bits_ + 1);
    return kAbsent;
  }

 private:
  struct Key {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint32_t size = 0;
  };
  struct Slot {
    uint64_t lo = 0;
    uint64_t hi = 0;
    uint32_t size = 0;
    int32_t code = kAbsent;
  };

  static constexpr unsigned char kOnes[2 * kMaxBytes] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

  // About 256 KiB of slots.
  static constexpr size_t kCachedSlots = (size_t{256} << 10) / sizeof(Slot);

  // Whether `count` strings are too many for `capacity` slots.
  static bool Overfull(size_t count, size_t capacity) {
    return count * (capacity <= kCachedSlots ? 8 : 2) > capacity;
  }

  size_t Home(const Key& key) const {
    uint64_t h = (key.lo * 0x9E3779B97F4A7C15ull) ^
                 (key.hi * 0xC2B2AE3D27D4EB4Full) ^ key.size;
    h ^= h >> 32;
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void Resize(int bits) {
    std::vector<Slot> old(size_t{1} << bits);
    old.swap(slots_);
    bits_ = bits;
    shift_ = 64 - bits;
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.code == kAbsent) continue;
      size_t i = Home(Key{slot.lo, slot.hi, slot.size});
      while (slots_[i].code != kAbsent) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  int bits_ = 0;
  int shift_ = 64;
  size_t mask_ = 0;
};

}  // namespace vireo

#endif  // VIREO_ARRAY_SHORT_STRING_INDEX_H_
