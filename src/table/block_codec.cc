#include "src/table/block_codec.h"

#include <blosc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/table/check.h"

namespace vireo {
namespace {

// Zstandard through the library's level 3 (its level 5): measured to give
// most of the ratio of higher levels at several times their speed.
constexpr int kLevel = 3;

// Rows of a block that choosing its filters compresses each way: enough
// for the codec to find the data's repetitions, few enough to cost a
// fraction of compressing the block.
constexpr int64_t kSampleRows = 1024;

// Threads that decode one block: a query waits for its blocks, and two
// halve that on a block large enough to split.
constexpr int kDecompressThreads = 2;

int ShuffleOf(BlockCodec codec) {
  return codec == BlockCodec::kShuffleZstd ? BLOSC_SHUFFLE : BLOSC_BITSHUFFLE;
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

}  // namespace

BlockCodec ChooseCodec(const Column& column, const char* data, size_t size) {
  const bool delta = column.width == 1 && column.element_size == 8;
  if (delta && column.kind == Column::Kind::kTime) {
    return BlockCodec::kDeltaBitShuffleZstd;
  }
  std::vector<BlockCodec> candidates = {BlockCodec::kBitShuffleZstd,
                                        BlockCodec::kShuffleZstd};
  if (delta) candidates.push_back(BlockCodec::kDeltaBitShuffleZstd);
  const size_t sample =
      std::min(size, static_cast<size_t>(kSampleRows * column.row_size));
  BlockCodec best = candidates.front();
  size_t smallest = SIZE_MAX;
  for (BlockCodec codec : candidates) {
    const size_t n =
        CompressBlock(codec, data, sample, column.element_size).size();
    if (n < smallest) {
      smallest = n;
      best = codec;
    }
  }
  return best;
}

bool KnownCodec(uint32_t codec) { return codec >= 1 && codec <= 3; }

std::string CompressBlock(BlockCodec codec, const char* data, size_t size,
                          int64_t element_size) {
  std::vector<char> delta;
  if (codec == BlockCodec::kDeltaBitShuffleZstd) {
    VIREO_CHECK_EQ(element_size, 8) << "delta of elements that are not 64-bit";
    delta.assign(data, data + size);
    Delta(delta.data(), size / 8);
    data = delta.data();
  }
  std::string out(size + BLOSC_MAX_OVERHEAD, '\0');
  const int n = blosc_compress_ctx(
      kLevel, ShuffleOf(codec), static_cast<size_t>(element_size), size, data,
      out.data(), out.size(), BLOSC_ZSTD_COMPNAME, /*blocksize=*/0,
      /*numinternalthreads=*/1);
  VIREO_CHECK(n > 0) << "block compression failed (" << n << ")";
  out.resize(static_cast<size_t>(n));
  return out;
}

bool DecompressBlock(uint32_t codec, const char* stored, size_t stored_size,
                     char* dst, size_t size, int64_t element_size) {
  if (!KnownCodec(codec) || stored_size < BLOSC_MIN_HEADER_LENGTH) {
    return false;
  }
  size_t nbytes = 0, cbytes = 0, blocksize = 0;
  blosc_cbuffer_sizes(stored, &nbytes, &cbytes, &blocksize);
  if (nbytes != size || cbytes != stored_size) return false;
  const int n = blosc_decompress_ctx(stored, dst, size, kDecompressThreads);
  if (n < 0 || static_cast<size_t>(n) != size) return false;
  if (codec == static_cast<uint32_t>(BlockCodec::kDeltaBitShuffleZstd)) {
    if (element_size != 8) return false;
    Undelta(dst, size / 8);
  }
  return true;
}

uint32_t BlockChecksum(const char* data, size_t size) {
  uLong crc = crc32(0, nullptr, 0);
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), n);
    data += n;
    size -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace vireo
