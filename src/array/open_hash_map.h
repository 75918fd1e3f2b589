// A small open-addressing hash map from an integer key to an unsigned index,
// the working state of the array utilities.
#ifndef VIREO_ARRAY_OPEN_HASH_MAP_H_
#define VIREO_ARRAY_OPEN_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace vireo {

// Maps integer keys (any value, including 0 and all bits set) to unsigned
// values. Linear probing over a power-of-two table of {key, value} slots; a
// slot is empty when its value is kAbsent, so kAbsent itself can never be
// stored. Grows by doubling. Meant for the hot loops of the array utilities:
// Find and FindOrInsert are inline, and Prefetch lets a loop start loading
// the slot of a key it will look up a few iterations later.
//
// While the table is small enough to stay in a core's cache it is kept at
// most 1/8 full: nearly every key then sits in its home slot, and the probe
// loop's branches are predicted (a half-full table is about 3x slower on
// keys drawn at random from 1000 values). Past that size lookups are cache
// misses anyway, so the table is kept at most half full to save memory.
//
// Owns its slots. Not thread-safe: one thread at a time.
template <typename Key, typename Value>
class OpenHashMap {
  static_assert(std::is_integral<Key>::value, "integer keys only");
  static_assert(std::is_unsigned<Value>::value, "unsigned values only");

 public:
  static constexpr Value kAbsent = std::numeric_limits<Value>::max();

  // Sizes the table for `expected` keys without growing. Throws
  // std::bad_alloc when the table cannot be allocated.
  explicit OpenHashMap(size_t expected) {
    int bits = 4;
    while (Overfull(expected, size_t{1} << bits)) ++bits;
    Resize(bits);
  }

  size_t size() const { return size_; }

  // True when the table has outgrown a core's cache, so that lookups of
  // random keys are likely cache misses and Prefetch pays for itself.
  bool Large() const { return slots_.size() > kCachedSlots; }

  // Returns the value stored for `key`, or kAbsent.
  Value Find(Key key) const { return slots_[Probe(key)].value; }

  // Returns the value stored for `key`; when there is none, stores `value`
  // (REQUIRES: not kAbsent) for it and returns kAbsent.
  Value FindOrInsert(Key key, Value value) {
    Slot& slot = slots_[Probe(key)];
    if (slot.value != kAbsent) return slot.value;
    Claim(slot, key, value);
    return kAbsent;
  }

  // Stores `value` (REQUIRES: not kAbsent) for `key`, replacing any value.
  void InsertOrAssign(Key key, Value value) {
    Slot& slot = slots_[Probe(key)];
    if (slot.value != kAbsent) {
      slot.value = value;
    } else {
      Claim(slot, key, value);
    }
  }

  // Hints that `key` will be looked up soon.
  void Prefetch(Key key) const { __builtin_prefetch(&slots_[Home(key)]); }

 private:
  struct Slot {
    Key key = 0;
    Value value = kAbsent;
  };

  // Fibonacci hashing of the key folded to 64 bits: the top `bits_` bits of
  // the product depend on every bit of the key.
  size_t Home(Key key) const {
    uint64_t h = static_cast<uint64_t>(key);
    h ^= h >> 32;
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // The slot holding `key`, or the empty slot where it would go.
  size_t Probe(Key key) const {
    size_t i = Home(key);
    while (slots_[i].value != kAbsent && slots_[i].key != key) {
      i = (i + 1) & mask_;
    }
    return i;
  }

  // About 256 KiB of slots.
  static constexpr size_t kCachedSlots = (size_t{256} << 10) / sizeof(Slot);

  // Whether `count` keys are too many for `capacity` slots.
  static bool Overfull(size_t count, size_t capacity) {
    return count * (capacity <= kCachedSlots ? 8 : 2) > capacity;
  }

  void Claim(Slot& slot, Key key, Value value) {
    slot.key = key;
    slot.value = value;
    if (Overfull(++size_, slots_.size())) Resize(bits_ + 1);
  }

  void Resize(int bits) {
    std::vector<Slot> old(size_t{1} << bits);
    old.swap(slots_);
    bits_ = bits;
    shift_ = 64 - bits;
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.value == kAbsent) continue;
      size_t i = Home(slot.key);
      while (slots_[i].value != kAbsent) i = (i + 1) & mask_;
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

#endif  // VIREO_ARRAY_OPEN_HASH_MAP_H_
