#include "src/table/block_codec.h"

#include <blosc.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "src/array/open_hash_map.h"
#include "src/table/check.h"

namespace vireo {
namespace {

// Zstandard through the library's level 2 (Zstandard's level 3, its own
// default): measured on prices, sizes and times, within 2% of the bytes of
// the library's level 3 (Zstandard's 5) at two to three times its speed,
// and decoding as fast.
constexpr int kLevel = 2;

// Rows of a block that choosing its filters compresses each way: enough
// for the codec to find the data's repetitions, few enough to cost a
// fraction of compressing the block.
constexpr int64_t kSampleRows = 1024;

// Where the smallest output is below 1 / kRunsRatio of the input, the
// codec decodes mostly long runs, and a bit shuffle's reversal is most of
// its cost: there a byte shuffle is chosen when its output is no more than
// 1 / kSlowerCodecGain (5%) larger. Measured on regular times, a byte
// shuffle then decodes twice as fast. On data that compresses less (prices
// on a tick grid, irregular times), the bit shuffle's output decodes
// faster, and the smallest output wins.
constexpr size_t kRunsRatio = 8;
constexpr size_t kSlowerCodecGain = 20;

// The smallest LZ4 codec is chosen when its output is at most
// kFastCodecMargin percent larger than the smallest, or larger by no more
// than 1 / kLz4Slack of the input; else the smaller dictionary, when it is
// within the same margin. Measured on blocks of 16,384 quotes: irregular
// times take 7% more bytes through LZ4 and decode 2.7 times as fast;
// integer sizes 15% more, 3.5 times as fast. Prices on a tick grid take
// four times the bytes through a byte shuffle and LZ4, but their dictionary
// indexes, stored as differences, take 5% more through LZ4 than through
// Zstandard (where they take 40% less room than the indexes themselves) and
// decode in 13 us a block against 25 us, and 50 to 70 us for the indexes
// themselves.
constexpr size_t kFastCodecMargin = 20;
// The dictionary of index differences through LZ4 only within this
// margin: at 20%, the sample misjudged whole blocks of weather readings and
// temperatures, whose bytes grew by a third and nearly doubled.
constexpr size_t kDictionaryLz4Margin = 5;
constexpr size_t kLz4Slack = 256;

// LZ4 through the library's level 5: its blocks of 128 KiB decode a little
// faster than level 1's, at the same size.
constexpr int kLz4Level = 5;

bool IsLz4(BlockCodec codec) {
  return codec == BlockCodec::kShuffleLz4 ||
         codec == BlockCodec::kDeltaShuffleLz4 ||
         codec == BlockCodec::kDictionaryDeltaLz4;
}

bool IsDictionary(BlockCodec codec) {
  return codec == BlockCodec::kDictionaryZstd ||
         codec == BlockCodec::kDictionaryDeltaZstd ||
         codec == BlockCodec::kDictionaryDeltaLz4 ||
         codec == BlockCodec::kDictionaryDeltaPacked;
}

int ShuffleOf(BlockCodec codec) {
  return codec == BlockCodec::kShuffleZstd ||
                 codec == BlockCodec::kDeltaShuffleZstd || IsLz4(codec)
             ? BLOSC_SHUFFLE
             : BLOSC_BITSHUFFLE;
}

bool IsDelta(uint32_t codec) {
  return codec == static_cast<uint32_t>(BlockCodec::kDeltaBitShuffleZstd) ||
         codec == static_cast<uint32_t>(BlockCodec::kDeltaShuffleZstd) ||
         codec == static_cast<uint32_t>(BlockCodec::kDeltaShuffleLz4);
}

// In place: x[i] := x[i] - x[i - 1] (wrapping), and back.
void Delta(char* data, size_t rows) {
  uint64_t previous = 0;
  for (size_t i = 0; i < rows; ++i) {
    uint64_t v;
    std::memcpy(&v, data + i * sizeof(v), sizeof(v));
    const uint64_t d = v - previous;
    previous = v;
    std::memcpy(data + i * sizeof(v), &d, sizeof(d));
  }
}

void Undelta(char* data, size_t rows) {
  uint64_t sum = 0;
  for (size_t i = 0; i < rows; ++i) {
    uint64_t d;
    std::memcpy(&d, data + i * sizeof(d), sizeof(d));
    sum += d;
    std::memcpy(data + i * sizeof(sum), &sum, sizeof(sum));
  }
}

// Fields of `width` bits (0 to 64) packed one after the other, each from
// its lowest bit, in the bytes from the lowest bit of the first byte: n of
// them take PackedBytes(n, width) bytes.
size_t PackedBytes(size_t n, int width) {
  return (n * static_cast<size_t>(width) + 7) / 8;
}

// Appends `fields`, each less than 2^width, packed.
void AppendPacked(const std::vector<uint64_t>& fields, int width,
                  std::string* out) {
  const size_t start = out->size();
  const size_t packed = PackedBytes(fields.size(), width);
  if (width <= 56) {
    // The bits not yet stored gather in `pending` (fewer than eight after
    // each field), which is stored eight bytes at a time, in room of eight
    // bytes more, cut after.
    out->resize(start + packed + 8, '\0');
    char* next = out->data() + start;
    uint64_t pending = 0;
    int bits = 0;
    for (const uint64_t v : fields) {
      pending |= v << bits;
      bits += width;
      std::memcpy(next, &pending, sizeof(pending));
      const int whole = bits / 8;
      next += whole;
      pending = whole == 8 ? 0 : pending >> (8 * whole);
      bits -= 8 * whole;
    }
    if (bits > 0) std::memcpy(next, &pending, sizeof(pending));
    out->resize(start + packed);
    return;
  }
  out->resize(start + packed, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out->data() + start);
  size_t bit = 0;
  for (uint64_t v : fields) {
    for (int left = width; left > 0;) {
      const int shift = static_cast<int>(bit % 8);
      const int take = std::min(8 - shift, left);
      bytes[bit / 8] |= static_cast<unsigned char>(
          (v & ((uint64_t{1} << take) - 1)) << shift);
      v >>= take;
      left -= take;
      bit += static_cast<size_t>(take);
    }
  }
}

// Calls f(i, field) for each of the n fields of `width` bits (0 to 64)
// packed in the PackedBytes(n, width) bytes at `packed`, in order. One load
// a field where its eight bytes lie within the packed bytes; the last few
// come from a copy, so that nothing is read past them. A width known when
// compiling (kWidth, 1 to 56; else 0) reads eight fields, kWidth bytes, at
// a time: up to 8 bits in one load, wider ones each at places known then.
template <int kWidth = 0, typename F>
void ForEachPacked(const char* packed, size_t n, int width, F&& f) {
  if (width == 0) {
    for (size_t i = 0; i < n; ++i) f(i, uint64_t{0});
    return;
  }
  const size_t bytes = PackedBytes(n, width);
  const uint64_t mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  const auto w = static_cast<size_t>(width);
  size_t i = 0;
  if constexpr (kWidth > 0) {
    static_assert(kWidth <= 56, "a field and its shift within one load");
    constexpr uint64_t kMask = (uint64_t{1} << kWidth) - 1;
    // Group g of eight fields starts at byte g * kWidth; its last load
    // starts 7 * kWidth / 8 bytes after.
    constexpr size_t kLastLoad = 7 * kWidth / 8;
    const size_t groups =
        bytes >= kLastLoad + 8
            ? std::min(n / 8, (bytes - kLastLoad - 8) / kWidth + 1)
            : 0;
    for (size_t g = 0; g < groups; ++g, i += 8) {
      const char* const group = packed + g * kWidth;
      if constexpr (kWidth <= 8) {
        uint64_t word;
        std::memcpy(&word, group, sizeof(word));
        for (int j = 0; j < 8; ++j) f(i + j, (word >> (j * kWidth)) & kMask);
      } else {
        for (int j = 0; j < 8; ++j) {
          uint64_t word;
          std::memcpy(&word, group + j * kWidth / 8, sizeof(word));
          f(i + j, (word >> (j * kWidth % 8)) & kMask);
        }
      }
    }
  } else if (width <= 56 && bytes >= 8) {
    // Field i starts in byte i * w / 8, and its load ends within the bytes
    // while that byte is at most bytes - 8.
    const size_t loads = std::min(n, ((bytes - 7) * 8 - 1) / w + 1);
    for (; i < loads; ++i) {
      const size_t bit = i * w;
      uint64_t word;
      std::memcpy(&word, packed + bit / 8, sizeof(word));
      f(i, (word >> (bit % 8)) & mask);
    }
  }
  for (; i < n; ++i) {
    const size_t bit = i * w;
    unsigned char copy[9] = {};
    const size_t at = bit / 8;
    std::memcpy(copy, packed + at, std::min(sizeof(copy), bytes - at));
    uint64_t low;
    std::memcpy(&low, copy, sizeof(low));
    const int shift = static_cast<int>(bit % 8);
    uint64_t v = low >> shift;
    if (shift > 0) v |= static_cast<uint64_t>(copy[8]) << (64 - shift);
    f(i, v & mask);
  }
}

// Calls f(std::integral_constant<int, width>) for a width from kFrom to
// 56, or f(std::integral_constant<int, 0>) for any other.
template <int kFrom, typename F>
void WithWidth(int width, F&& f) {
  if constexpr (kFrom > 56) {
    f(std::integral_constant<int, 0>{});
  } else if (width == kFrom) {
    f(std::integral_constant<int, kFrom>{});
  } else {
    WithWidth<kFrom + 1>(width, f);
  }
}

// The bits needed for values up to `range`.
int WidthOf(uint64_t range) {
  int width = 0;
  while (width < 64 && (range >> width) != 0) ++width;
  return width;
}

// kDeltaPacked's layout: the number of rows (a little-endian uint32), the
// first element and the smallest difference (each a little-endian
// uint64), the width (one byte), then each later row's difference less the
// smallest, packed. (The rows make a block of equal differences, which
// packs to no bits, refuse to decode to another count.)
constexpr size_t kDeltaPackedHeader = 21;

std::string CompressDeltaPacked(const char* data, size_t size) {
  const size_t rows = size / 8;
  uint64_t first = 0;
  if (rows > 0) std::memcpy(&first, data, sizeof(first));
  std::vector<uint64_t> differences(rows > 0 ? rows - 1 : 0);
  int64_t low = 0, high = 0;
  uint64_t previous = first;
  for (size_t i = 1; i < rows; ++i) {
    uint64_t v;
    std::memcpy(&v, data + i * sizeof(v), sizeof(v));
    differences[i - 1] = v - previous;
    previous = v;
    const auto signed_difference = static_cast<int64_t>(differences[i - 1]);
    if (i == 1 || signed_difference < low) low = signed_difference;
    if (i == 1 || signed_difference > high) high = signed_difference;
  }
  const auto base = static_cast<uint64_t>(low);
  for (uint64_t& d : differences) d -= base;
  const auto width =
      static_cast<uint8_t>(WidthOf(static_cast<uint64_t>(high) - base));
  std::string out(kDeltaPackedHeader, '\0');
  const auto count = static_cast<uint32_t>(rows);
  std::memcpy(out.data(), &count, 4);
  std::memcpy(out.data() + 4, &first, 8);
  std::memcpy(out.data() + 12, &base, 8);
  out[20] = static_cast<char>(width);
  AppendPacked(differences, width, &out);
  return out;
}

// Decodes rows [from, to) of the `rows` rows of a kDeltaPacked block to
// `dst` (all, or none, are summed up to `to`).
bool DecompressDeltaPacked(const char* stored, size_t stored_size, char* dst,
                           size_t rows, size_t from, size_t to) {
  if (rows == 0 || from >= to || to > rows ||
      stored_size < kDeltaPackedHeader) {
    return false;
  }
  uint32_t count = 0;
  uint64_t sum = 0, base = 0;
  std::memcpy(&count, stored, 4);
  std::memcpy(&sum, stored + 4, 8);
  std::memcpy(&base, stored + 12, 8);
  const int width = static_cast<unsigned char>(stored[20]);
  if (count != rows || width > 64 ||
      stored_size != kDeltaPackedHeader + PackedBytes(rows - 1, width)) {
    return false;
  }
  char* const out = dst;
  if (from == 0) std::memcpy(out, &sum, sizeof(sum));
  // Each width its own loop: the shifts and places of eight fields are
  // then constants (a third faster at the widths of irregular times).
  WithWidth<1>(width, [&](auto width_type) {
    ForEachPacked<decltype(width_type)::value>(
        stored + kDeltaPackedHeader, to - 1, width,
        [&sum, base, out, from](size_t i, uint64_t field) {
          sum += field + base;
          if (i + 1 >= from) {
            std::memcpy(out + (i + 1 - from) * sizeof(sum), &sum, sizeof(sum));
          }
        });
  });
  return true;
}

// The most distinct values a dictionary holds: indexes take two bytes.
constexpr size_t kMaxDictionary = size_t{1} << 16;

// The distinct elements of `data`, sorted by their bytes (as unsigned
// integers; values near each other get indexes near each other), and each
// row's index among them, when there are at most kMaxDictionary of them.
struct DictionaryOf {
  std::vector<uint64_t> values;
  std::vector<uint16_t> index;
};

// One lookup a row, but for a row that repeats the one before: each row
// gets the index of its value in order of first appearance, renumbered once
// the values are sorted. The element size is a constant of each loop, so
// that each element is one load.
template <size_t kSize>
std::optional<DictionaryOf> DictionaryOfSize(const char* data, size_t rows) {
  OpenHashMap<uint64_t, uint32_t> seen(256);
  DictionaryOf d;
  d.index.resize(rows);
  uint64_t previous = 0;
  for (size_t i = 0; i < rows; ++i) {
    uint64_t v = 0;
    std::memcpy(&v, data + i * kSize, kSize);
    if (i > 0 && v == previous) {
      d.index[i] = d.index[i - 1];
      continue;
    }
    previous = v;
    const auto next = static_cast<uint32_t>(d.values.size());
    uint32_t index = seen.FindOrInsert(v, next);
    if (index == seen.kAbsent) {
      if (d.values.size() == kMaxDictionary) return std::nullopt;
      d.values.push_back(v);
      index = next;
    }
    d.index[i] = static_cast<uint16_t>(index);
  }
  std::vector<uint32_t> order(d.values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return d.values[x] < d.values[y]; });
  std::vector<uint16_t> renumbered(order.size());
  std::vector<uint64_t> sorted(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    renumbered[order[i]] = static_cast<uint16_t>(i);
    sorted[i] = d.values[order[i]];
  }
  for (uint16_t& index : d.index) index = renumbered[index];
  d.values = std::move(sorted);
  return d;
}

// For elements of 2, 4 or 8 bytes.
std::optional<DictionaryOf> Dictionary(const char* data, size_t rows,
                                       size_t element_size) {
  switch (element_size) {
    case 2:
      return DictionaryOfSize<2>(data, rows);
    case 4:
      return DictionaryOfSize<4>(data, rows);
    default:
      return DictionaryOfSize<8>(data, rows);
  }
}

bool DictionaryFits(int64_t element_size) {
  return element_size == 2 || element_size == 4 || element_size == 8;
}

// blosc_compress_ctx into a new string, with Zstandard at kLevel, or LZ4
// at kLz4Level.
std::string Compress(int shuffle, size_t type_size, const char* data,
                     size_t size, bool lz4 = false) {
  // Kept by each thread: filling a block's room with zeros for every call
  // costs a fair part of compressing a block that compresses well.
  thread_local std::vector<char> out;
  if (out.size() < size + BLOSC_MAX_OVERHEAD) {
    out.resize(size + BLOSC_MAX_OVERHEAD);
  }
  const int n = blosc_compress_ctx(
      lz4 ? kLz4Level : kLevel, shuffle, type_size, size, data, out.data(),
      out.size(), lz4 ? BLOSC_LZ4_COMPNAME : BLOSC_ZSTD_COMPNAME,
      /*blocksize=*/0, /*numinternalthreads=*/1);
  VIREO_CHECK(n > 0) << "block compression failed (" << n << ")";
  return std::string(out.data(), static_cast<size_t>(n));
}

// Decodes one blosc buffer of exactly `stored_size` bytes into exactly
// `size` bytes at `dst`.
bool Decompress(const char* stored, size_t stored_size, char* dst,
                size_t size) {
  if (stored_size < BLOSC_MIN_HEADER_LENGTH) return false;
  size_t nbytes = 0, cbytes = 0, blocksize = 0;
  blosc_cbuffer_sizes(stored, &nbytes, &cbytes, &blocksize);
  if (nbytes != size || cbytes != stored_size) return false;
  const int n = blosc_decompress_ctx(stored, dst, size,
                                     /*numinternalthreads=*/1);
  return n >= 0 && static_cast<size_t>(n) == size;
}

// The dictionary's layout: the number of values and the size of their
// compressed bytes (each a little-endian uint32), those bytes, then the
// compressed indexes.
constexpr size_t kDictionaryHeader = 8;

// The indexes of kDictionaryDeltaPacked, after the dictionary's frame: the
// number of rows (a little-endian uint32), the first row's index and the
// smallest difference of a later row's index from the one before (each a
// little-endian uint16; the difference wrapped to the index's size), the
// width (one byte), then each later row's difference less the smallest,
// packed.
constexpr size_t kPackedIndexesHeader = 9;

std::string PackedIndexes(const std::vector<uint16_t>& index,
                          size_t index_size) {
  const int bits = 8 * static_cast<int>(index_size);
  const uint32_t wrap = (uint32_t{1} << bits) - 1;
  const uint16_t first = index.empty() ? 0 : index[0];
  std::vector<uint64_t> fields(index.empty() ? 0 : index.size() - 1);
  int32_t low = 0, high = 0;
  for (size_t i = 1; i < index.size(); ++i) {
    const uint32_t difference =
        (uint32_t{index[i]} - uint32_t{index[i - 1]}) & wrap;
    // As a signed number of the index's size.
    const auto d = static_cast<int32_t>(difference) -
                   (difference >> (bits - 1) != 0 ? int32_t{1} << bits : 0);
    fields[i - 1] = static_cast<uint64_t>(d);
    if (i == 1 || d < low) low = d;
    if (i == 1 || d > high) high = d;
  }
  for (uint64_t& field : fields) {
    field = static_cast<uint64_t>(static_cast<int64_t>(field) - low);
  }
  const auto bias = static_cast<uint16_t>(static_cast<uint32_t>(low) & wrap);
  std::string out(kPackedIndexesHeader, '\0');
  const auto rows = static_cast<uint32_t>(index.size());
  std::memcpy(out.data(), &rows, 4);
  std::memcpy(out.data() + 4, &first, 2);
  std::memcpy(out.data() + 6, &bias, 2);
  const int width = WidthOf(static_cast<uint64_t>(high - low));
  out[8] = static_cast<char>(width);
  AppendPacked(fields, width, &out);
  return out;
}

// With `delta`, each index is stored as its difference from the one before
// (wrapping at the index's size); with `lz4`, the indexes go through LZ4;
// with `packed`, the differences are packed and the values go through LZ4.
std::string CompressDictionary(const char* data, size_t size,
                               size_t element_size, bool delta, bool lz4,
                               bool packed = false) {
  VIREO_CHECK(DictionaryFits(static_cast<int64_t>(element_size)))
      << "a dictionary of elements of " << element_size << " bytes";
  const size_t rows = size / element_size;
  std::optional<DictionaryOf> d = Dictionary(data, rows, element_size);
  VIREO_CHECK(d.has_value())
      << "a dictionary of more than " << kMaxDictionary << " values";
  const std::vector<uint64_t>& values = d->values;
  std::vector<char> listed(values.size() * element_size);
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(listed.data() + i * element_size, &values[i], element_size);
  }
  const size_t index_size = values.size() <= 256 ? 1 : 2;
  const std::string dictionary = Compress(BLOSC_SHUFFLE, element_size,
                                          listed.data(), listed.size(), packed);
  std::string out(kDictionaryHeader, '\0');
  const auto count = static_cast<uint32_t>(values.size());
  const auto dictionary_size = static_cast<uint32_t>(dictionary.size());
  std::memcpy(out.data(), &count, 4);
  std::memcpy(out.data() + 4, &dictionary_size, 4);
  out += dictionary;
  if (packed) return out + PackedIndexes(d->index, index_size);
  std::vector<char> indexes(rows * index_size);
  uint16_t previous = 0;
  for (size_t i = 0; i < rows; ++i) {
    const uint16_t index = d->index[i];
    const auto stored = static_cast<uint16_t>(delta ? index - previous : index);
    previous = index;
    if (index_size == 1) {
      indexes[i] = static_cast<char>(static_cast<uint8_t>(stored));
    } else {
      std::memcpy(indexes.data() + i * 2, &stored, 2);
    }
  }
  return out + Compress(BLOSC_BITSHUFFLE, index_size, indexes.data(),
                        indexes.size(), lz4);
}

// Gathers the `rows` rows at `dst` from the `count` values at `values`
// by the indexes of kDictionaryDeltaPacked at `stored`: each index summed
// from its packed difference as it is read, in one pass.
bool UnpackDictionary(const char* stored, size_t stored_size,
                      const char* values, uint32_t count, size_t index_size,
                      char* dst, size_t rows, size_t from, size_t to,
                      size_t element_size) {
  if (stored_size < kPackedIndexesHeader || rows == 0 || from >= to ||
      to > rows) {
    return false;
  }
  uint32_t stored_rows = 0;
  uint16_t first = 0, bias = 0;
  std::memcpy(&stored_rows, stored, 4);
  std::memcpy(&first, stored + 4, 2);
  std::memcpy(&bias, stored + 6, 2);
  const int width = static_cast<unsigned char>(stored[8]);
  if (stored_rows != rows ||
      (index_size == 1 && (first > 0xff || bias > 0xff)) ||
      width > 8 * static_cast<int>(index_size) ||
      stored_size != kPackedIndexesHeader + PackedBytes(rows - 1, width)) {
    return false;
  }
  // An index past the dictionary (from damaged bytes) fails the block
  // rather than reading past the values. The index wraps at its size as
  // it did when the differences were taken; the sum's chain from row to
  // row is that one addition. One-byte indexes gather from a table of all
  // 256 (the values, then zeros), and a sign collects whether any went
  // past the values: no comparison stands between an index and its load.
  bool in_range = true;
  auto gather = [&](auto index_type, auto element_type, auto width_type) {
    using Index = decltype(index_type);
    constexpr size_t kSize = sizeof(element_type);
    constexpr int kWidth = decltype(width_type)::value;
    char* const out = dst;
    const size_t skip = from;
    const auto step = static_cast<Index>(bias);
    auto index = static_cast<Index>(first);
    const char* table = values;
    char padded[sizeof(Index) == 1 ? 256 * kSize : 1] = {};
    if constexpr (sizeof(Index) == 1) {
      std::memcpy(padded, values, count * kSize);
      table = padded;
    }
    const auto last = static_cast<int64_t>(count) - 1;
    int64_t past = last - index;
    auto at = [table, last](Index i) {
      if constexpr (sizeof(Index) == 1) return table + i * kSize;
      return table + (i <= last ? i : 0) * kSize;
    };
    if (skip == 0) std::memcpy(out, at(index), kSize);
    ForEachPacked<kWidth>(
        stored + kPackedIndexesHeader, to - 1, width,
        [&](size_t i, uint64_t field) {
          index = static_cast<Index>(
              index + static_cast<Index>(static_cast<Index>(field) + step));
          past |= last - index;
          if (i + 1 >= skip) {
            std::memcpy(out + (i + 1 - skip) * kSize, at(index), kSize);
          }
        });
    in_range = past >= 0;
  };
  auto gather_elements = [&](auto index_type, auto width_type) {
    switch (element_size) {
      case 2:
        gather(index_type, uint16_t{}, width_type);
        break;
      case 4:
        gather(index_type, uint32_t{}, width_type);
        break;
      default:
        gather(index_type, uint64_t{}, width_type);
        break;
    }
  };
  // Prices on a tick grid move by a few ticks a row: their differences
  // take a few bits, read eight a load.
  if (index_size == 2) {
    gather_elements(uint16_t{}, std::integral_constant<int, 0>{});
  } else if (width == 2) {
    gather_elements(uint8_t{}, std::integral_constant<int, 2>{});
  } else if (width == 3) {
    gather_elements(uint8_t{}, std::integral_constant<int, 3>{});
  } else if (width == 4) {
    gather_elements(uint8_t{}, std::integral_constant<int, 4>{});
  } else {
    gather_elements(uint8_t{}, std::integral_constant<int, 0>{});
  }
  return in_range;
}

// Decodes rows [from, to) of the block (a part only where `packed`).
bool DecompressDictionary(const char* stored, size_t stored_size, char* dst,
                          size_t size, size_t from, size_t to,
                          size_t element_size, bool delta, bool packed) {
  if (!DictionaryFits(static_cast<int64_t>(element_size)) ||
      size % element_size != 0 || stored_size < kDictionaryHeader) {
    return false;
  }
  uint32_t count = 0, dictionary_size = 0;
  std::memcpy(&count, stored, 4);
  std::memcpy(&dictionary_size, stored + 4, 4);
  const size_t rows = size / element_size;
  if (count == 0 || count > kMaxDictionary ||
      dictionary_size > stored_size - kDictionaryHeader) {
    return false;
  }
  const size_t index_size = count <= 256 ? 1 : 2;
  std::vector<char> values(count * element_size);
  const char* compressed = stored + kDictionaryHeader + dictionary_size;
  const size_t compressed_size = stored + stored_size - compressed;
  if (!Decompress(stored + kDictionaryHeader, dictionary_size, values.data(),
                  values.size())) {
    return false;
  }
  if (packed) {
    return UnpackDictionary(compressed, compressed_size, values.data(), count,
                            index_size, dst, rows, from, to, element_size);
  }
  if (from != 0 || to != rows) return false;
  thread_local std::vector<char> indexes;
  indexes.resize(rows * index_size);
  if (!Decompress(compressed, compressed_size, indexes.data(),
                  indexes.size())) {
    return false;
  }
  // An index past the dictionary (from damaged bytes) fails the block
  // rather than reading past the values.
  // Element and index sizes are constants of each loop, so that each copy
  // is a plain load and store. The loops copy what they use into locals
  // first: the indexes are thread_local, whose address would be looked up
  // again for every row, and anything captured by reference would be
  // loaded again after every store through a char pointer.
  bool in_range = true;
  auto gather = [&](auto index_type, auto element_type) {
    using Index = decltype(index_type);
    constexpr size_t kSize = sizeof(element_type);
    const char* const from = indexes.data();
    const char* const table = values.data();
    char* const out = dst;
    const size_t n = rows;
    const uint32_t values_count = count;
    bool all_in_range = true;
    for (size_t i = 0; i < n; ++i) {
      Index index;
      std::memcpy(&index, from + i * sizeof(Index), sizeof(Index));
      all_in_range &= index < values_count;
      std::memcpy(out + i * kSize,
                  table + (index < values_count ? index : 0) * kSize, kSize);
    }
    in_range = all_in_range;
  };
  // Indexes stored as differences are summed first, in place, wrapping at
  // their size as they were taken (a pass of its own: summed within the
  // gather, each row's load waited for the sum, at three times the cost).
  auto sum = [&](auto index_type) {
    using Index = decltype(index_type);
    char* const bytes = indexes.data();
    const size_t n = rows;
    Index index = 0;
    for (size_t i = 0; i < n; ++i) {
      Index d;
      std::memcpy(&d, bytes + i * sizeof(Index), sizeof(Index));
      index = static_cast<Index>(index + d);
      std::memcpy(bytes + i * sizeof(Index), &index, sizeof(Index));
    }
  };
  if (delta && index_size == 1) sum(uint8_t{});
  if (delta && index_size == 2) sum(uint16_t{});
  auto gather_elements = [&](auto index_type) {
    switch (element_size) {
      case 2:
        gather(index_type, uint16_t{});
        break;
      case 4:
        gather(index_type, uint32_t{});
        break;
      default:
        gather(index_type, uint64_t{});
        break;
    }
  };
  if (index_size == 1) {
    gather_elements(uint8_t{});
  } else {
    gather_elements(uint16_t{});
  }
  return in_range;
}

}  // namespace

BlockCodec ChooseCodec(const Column& column, const char* data, size_t size) {
  const bool delta = column.width == 1 && column.element_size == 8;
  const bool only_delta = delta && column.kind == Column::Kind::kTime;
  const size_t sample =
      std::min(size, static_cast<size_t>(kSampleRows * column.row_size));
  auto sample_size = [&](BlockCodec codec) {
    return CompressBlock(codec, data, sample, column.element_size).size();
  };
  // Byte shuffles first.
  std::vector<BlockCodec> candidates;
  if (!only_delta) candidates.push_back(BlockCodec::kShuffleZstd);
  if (delta) candidates.push_back(BlockCodec::kDeltaShuffleZstd);
  if (!only_delta) candidates.push_back(BlockCodec::kBitShuffleZstd);
  if (delta) candidates.push_back(BlockCodec::kDeltaBitShuffleZstd);
  // The dictionary is chosen only when the whole block has few enough
  // values for it; the sample may have fewer.
  const bool dictionary =
      column.width == 1 && column.kind != Column::Kind::kTime &&
      DictionaryFits(column.element_size) &&
      (size / static_cast<size_t>(column.element_size) <= kMaxDictionary ||
       Dictionary(data, size / static_cast<size_t>(column.element_size),
                  static_cast<size_t>(column.element_size))
           .has_value());
  if (dictionary) {
    candidates.push_back(BlockCodec::kDictionaryZstd);
    candidates.push_back(BlockCodec::kDictionaryDeltaZstd);
  }
  std::vector<size_t> sizes;
  for (BlockCodec codec : candidates) sizes.push_back(sample_size(codec));
  const size_t smallest = *std::min_element(sizes.begin(), sizes.end());
  auto close_enough = [&](size_t bytes) {
    return bytes * 100 <= smallest * (100 + kFastCodecMargin);
  };
  // The smallest of the codecs that decode fastest (LZ4, or packed), when
  // it comes close enough; on a tie, the packed one.
  std::vector<BlockCodec> fast;
  if (!only_delta) fast.push_back(BlockCodec::kShuffleLz4);
  if (delta) fast.push_back(BlockCodec::kDeltaPacked);
  if (delta) fast.push_back(BlockCodec::kDeltaShuffleLz4);
  // The dictionaries are the last two candidates, the indexes themselves
  // and their differences.
  const size_t indexes = candidates.size() - 2;
  const size_t differences = candidates.size() - 1;
  // The dictionary's indexes through LZ4 or packed only as differences,
  // and only where the differences take less room than the indexes (values
  // that move in small steps): elsewhere their bit planes are noise, which
  // LZ4 stores as it is, and their range is the dictionary's.
  if (dictionary && sizes[differences] < sizes[indexes]) {
    fast.push_back(BlockCodec::kDictionaryDeltaPacked);
    fast.push_back(BlockCodec::kDictionaryDeltaLz4);
  }
  std::vector<size_t> fast_sizes;
  for (BlockCodec codec : fast) fast_sizes.push_back(sample_size(codec));
  // A packed codec takes the width of the block's largest difference: one
  // gap in regular times past the sample widens every row. Where it comes
  // out smallest, its size is at least that of the whole block, in
  // proportion to the sample.
  size_t best = 0;
  std::vector<bool> whole_measured(fast.size(), sample >= size);
  while (true) {
    best = static_cast<size_t>(
        std::min_element(fast_sizes.begin(), fast_sizes.end()) -
        fast_sizes.begin());
    if (!IsPacked(fast[best]) || whole_measured[best]) break;
    whole_measured[best] = true;
    const size_t whole =
        CompressBlock(fast[best], data, size, column.element_size).size();
    const size_t in_proportion = (whole * sample + size - 1) / size;
    if (in_proportion <= fast_sizes[best]) break;
    fast_sizes[best] = in_proportion;
  }
  const BlockCodec fastest = fast[best];
  const size_t fast_size = fast_sizes[best];
  const bool fast_enough =
      fastest == BlockCodec::kDictionaryDeltaLz4 ||
              fastest == BlockCodec::kDictionaryDeltaPacked
          ? fast_size * 100 <= smallest * (100 + kDictionaryLz4Margin)
          : close_enough(fast_size) ||
                fast_size <= smallest + sample / kLz4Slack;
  if (fast_enough) return fastest;
  // The dictionaries decode faster than any other Zstandard codec: their
  // indexes are a fraction of the block's bytes.
  if (dictionary) {
    const size_t best =
        sizes[differences] <= sizes[indexes] ? differences : indexes;
    if (close_enough(sizes[best])) return candidates[best];
  }
  const bool runs = smallest * kRunsRatio < sample;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool byte_shuffle = candidates[i] == BlockCodec::kShuffleZstd ||
                              candidates[i] == BlockCodec::kDeltaShuffleZstd;
    if (sizes[i] == smallest ||
        (runs && byte_shuffle &&
         sizes[i] * kSlowerCodecGain <= smallest * (kSlowerCodecGain + 1))) {
      return candidates[i];
    }
  }
  return candidates.back();
}

bool IsPacked(BlockCodec codec) {
  return codec == BlockCodec::kDeltaPacked ||
         codec == BlockCodec::kDictionaryDeltaPacked;
}

bool FitsEveryBlock(BlockCodec codec, uint64_t rows) {
  return !IsDictionary(codec) || rows <= kMaxDictionary;
}

bool KnownCodec(uint32_t codec) { return codec >= 1 && codec <= 11; }

std::string CompressBlock(BlockCodec codec, const char* data, size_t size,
                          int64_t element_size) {
  if (IsDictionary(codec)) {
    return CompressDictionary(data, size, static_cast<size_t>(element_size),
                              codec != BlockCodec::kDictionaryZstd,
                              IsLz4(codec),
                              codec == BlockCodec::kDictionaryDeltaPacked);
  }
  if (codec == BlockCodec::kDeltaPacked) {
    VIREO_CHECK_EQ(element_size, 8) << "delta of elements that are not 64-bit";
    return CompressDeltaPacked(data, size);
  }
  std::vector<char> delta;
  if (IsDelta(static_cast<uint32_t>(codec))) {
    VIREO_CHECK_EQ(element_size, 8) << "delta of elements that are not 64-bit";
    delta.assign(data, data + size);
    Delta(delta.data(), size / 8);
    data = delta.data();
  }
  return Compress(ShuffleOf(codec), static_cast<size_t>(element_size), data,
                  size, IsLz4(codec));
}

bool DecompressBlock(uint32_t codec, const char* stored, size_t stored_size,
                     char* dst, size_t size, int64_t element_size) {
  if (!KnownCodec(codec) || element_size <= 0) return false;
  const auto rows = size / static_cast<size_t>(element_size);
  if (IsPacked(static_cast<BlockCodec>(codec))) {
    return size % static_cast<size_t>(element_size) == 0 &&
           DecompressBlockRows(codec, stored, stored_size, dst, rows, 0, rows,
                               element_size);
  }
  if (IsDictionary(static_cast<BlockCodec>(codec))) {
    return DecompressDictionary(
        stored, stored_size, dst, size, 0, rows,
        static_cast<size_t>(element_size),
        codec != static_cast<uint32_t>(BlockCodec::kDictionaryZstd),
        /*packed=*/false);
  }
  if (!Decompress(stored, stored_size, dst, size)) return false;
  if (IsDelta(codec)) {
    if (element_size != 8) return false;
    Undelta(dst, size / 8);
  }
  return true;
}

bool DecompressBlockRows(uint32_t codec, const char* stored, size_t stored_size,
                         char* dst, size_t rows, size_t from, size_t to,
                         int64_t element_size) {
  if (!IsPacked(static_cast<BlockCodec>(codec)) || element_size <= 0) {
    return false;
  }
  if (codec == static_cast<uint32_t>(BlockCodec::kDeltaPacked)) {
    return element_size == 8 &&
           DecompressDeltaPacked(stored, stored_size, dst, rows, from, to);
  }
  const auto size = static_cast<size_t>(element_size);
  return DecompressDictionary(stored, stored_size, dst, rows * size, from, to,
                              size, /*delta=*/true, /*packed=*/true);
}

uint32_t BlockChecksum(const char* data, size_t size) {
  return libdeflate_crc32(0, data, size);
}

}  // namespace vireo
