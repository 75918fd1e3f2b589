// Compression of sealed blocks: the filters and codec of each block are
// recorded with it (its codec id), so that a table may mix them and a
// reader needs nothing else to decode a block.
#ifndef VIREO_TABLE_BLOCK_CODEC_H_
#define VIREO_TABLE_BLOCK_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "src/table/schema.h"

namespace vireo {

enum class BlockCodec : uint32_t {
  // Byte shuffle, then Zstandard: values whose high bytes repeat from row
  // to row.
  kShuffleZstd = 1,
  // Bit shuffle, then Zstandard: small integers, flags, string refs,
  // floating point values with few significant bits.
  kBitShuffleZstd = 2,
  // Differences of consecutive 64-bit elements (as integers), bit
  // shuffled, then Zstandard: timestamps, nearly regular; prices moving in
  // small steps, whose bit patterns differ little from row to row.
  kDeltaBitShuffleZstd = 3,
};

// The codec a new block of `column` holding `size` bytes at `data` gets:
// for the time column the deltas (times are nearly regular); for a value
// column, of the filters that fit its elements, the one whose output is
// smallest on a sample of the block's first rows.
BlockCodec ChooseCodec(const Column& column, const char* data, size_t size);

// Whether `codec` is one this code decodes.
bool KnownCodec(uint32_t codec);

// Compresses `size` bytes of elements of `element_size` bytes.
std::string CompressBlock(BlockCodec codec, const char* data, size_t size,
                          int64_t element_size);

// Decodes `stored` (as CompressBlock made it) into exactly `size` bytes at
// `dst`. Returns false, leaving `dst` undefined, when the bytes do not
// decode to that many.
bool DecompressBlock(uint32_t codec, const char* stored, size_t stored_size,
                     char* dst, size_t size, int64_t element_size);

// The checksum stored with each block: CRC-32 of its stored bytes.
uint32_t BlockChecksum(const char* data, size_t size);

}  // namespace vireo

#endif  // VIREO_TABLE_BLOCK_CODEC_H_
