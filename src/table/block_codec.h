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
  // Differences of consecutive 64-bit elements, byte shuffled, then
  // Zstandard: regular timestamps and integer counters, whose differences
  // are small integers; decodes about twice as fast as the bit shuffle.
  kDeltaShuffleZstd = 4,
  // A dictionary of the block's distinct values (byte shuffled), and each
  // row's index in it (one byte, or two past 256 values; bit shuffled),
  // each part through Zstandard: measurements, flags and levels that take
  // few distinct values, missing values (NaN) among them.
  kDictionaryZstd = 5,
  // Byte shuffle, then LZ4: larger than the Zstandard codecs, but decodes
  // three to four times as fast; chosen where its output is close to the
  // smallest (integer sizes and counters, irregular times).
  kShuffleLz4 = 6,
  // Differences of consecutive 64-bit elements, byte shuffled, then LZ4.
  kDeltaShuffleLz4 = 7,
  // A dictionary as in kDictionaryZstd, but each row's index stored as its
  // difference from the row before (wrapping, at the index's size), bit
  // shuffled, then Zstandard: values that move in small steps through their
  // levels (prices on a tick grid), whose indexes then differ mostly by -1,
  // 0 or 1, in about half the room and twice as fast to decode.
  kDictionaryDeltaZstd = 8,
  // The same through LZ4: a little larger where the indexes take one byte,
  // and twice as fast to decode.
  kDictionaryDeltaLz4 = 9,
  // Differences of consecutive 64-bit elements (as integers), less the
  // block's smallest difference, packed at the bit width of the largest
  // (no further codec): times, whose differences take a few bits fewer
  // than their bytes hold, and which then decode in one pass at two to
  // three times the speed of kDeltaShuffleLz4; regular times, whose
  // differences are all equal, take no bits at all.
  kDeltaPacked = 10,
  // A dictionary as in kDictionaryDeltaZstd (its values through LZ4), each
  // row's index difference less the block's smallest, packed at the bit
  // width of the largest: prices on a tick grid then take two bits a row,
  // about the room of kDictionaryDeltaLz4, and decode in one pass at three
  // to four times its speed.
  kDictionaryDeltaPacked = 11,
};

// The codec a new block of `column` holding `size` bytes at `data` gets,
// judged on a sample of the block's first rows, of the filters that fit
// its elements (for the time column, only the deltas: times are nearly
// regular): the smallest of the LZ4 and packed codecs when its output is close
// enough to the smallest that it pays for itself in decoding speed; else the
// smaller dictionary when it is close enough (it decodes faster than the bit
// shuffles); else the smallest Zstandard codec, but on a sample that
// compresses to runs, a byte shuffle within a few percent of the smallest,
// as it decodes faster there. The dictionaries are candidates for elements
// of 2, 4 or 8 bytes, and chosen only when the whole block has few enough
// distinct values for them.
BlockCodec ChooseCodec(const Column& column, const char* data, size_t size);

// Whether `codec` packs its values at the width of the block's widest: a
// block whose values spread wider than the one it was chosen on may be
// better served by another codec.
bool IsPacked(BlockCodec codec);

// Whether every block of `rows` rows of an element size `codec` fits can
// be stored with it: a dictionary holds at most 65,536 values.
bool FitsEveryBlock(BlockCodec codec, uint64_t rows);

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

// For a packed codec (IsPacked), decodes rows [from, to) of the `rows`
// elements `stored` holds into (to - from) elements at `dst`, without the
// rest: a read that needs part of a block writes only that part. Returns
// false, leaving `dst` undefined, for another codec or bytes that do not
// decode to that many.
bool DecompressBlockRows(uint32_t codec, const char* stored, size_t stored_size,
                         char* dst, size_t rows, size_t from, size_t to,
                         int64_t element_size);

// The checksum stored with each block: CRC-32 of its stored bytes.
uint32_t BlockChecksum(const char* data, size_t size);

}  // namespace vireo

#endif  // VIREO_TABLE_BLOCK_CODEC_H_
