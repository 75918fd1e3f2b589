// The codecs of sealed blocks: every codec gives back exactly the bytes it
// was given (NaN payloads, negative zero, extremes), the choice of codec
// follows the data, and bytes that do not decode are refused, never read
// past.
#include "src/table/block_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace vireo {
namespace {

template <typename T>
std::string Bytes(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()),
                     values.size() * sizeof(T));
}

Column ValueColumn(int64_t element_size,
                   Column::Kind kind = Column::Kind::kValue) {
  Column column;
  column.kind = kind;
  column.element_size = element_size;
  column.row_size = element_size;
  return column;
}

struct Data {
  const char* name;
  int64_t element_size;
  std::string bytes;
};

std::vector<Data> Sets() {
  std::mt19937_64 random(7);
  std::vector<Data> sets;
  std::vector<int64_t> times(10000);
  for (size_t i = 0; i < times.size(); ++i) {
    times[i] = 1'700'000'000'000'000'000 + static_cast<int64_t>(i) * 60'000;
  }
  sets.push_back({"regular times", 8, Bytes(times)});
  std::vector<double> doubles(5000);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::signaling_NaN(),
                             -0.0,
                             0.0,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min()};
  for (size_t i = 0; i < doubles.size(); ++i) {
    doubles[i] = i % 3 == 0 ? specials[random() % 8]
                            : static_cast<double>(random() % 300) * 0.1;
  }
  sets.push_back({"300 doubles and specials", 8, Bytes(doubles)});
  std::vector<int64_t> distinct(16384);
  for (int64_t& v : distinct) v = static_cast<int64_t>(random());
  sets.push_back({"all distinct", 8, Bytes(distinct)});
  std::vector<int32_t> few(777);
  for (int32_t& v : few) v = static_cast<int32_t>(random() % 5) - 2;
  sets.push_back({"five int32 values", 4, Bytes(few)});
  std::vector<int16_t> shorts(3001);
  for (int16_t& v : shorts) v = static_cast<int16_t>(random());
  sets.push_back({"int16", 2, Bytes(shorts)});
  sets.push_back({"bytes", 1, std::string(999, '\x01')});
  // Walks through levels by steps of up to 1, 3 and 20 ticks (the packed
  // index differences then take 2, 3 and 6 bits; the last walk passes
  // more levels than a byte indexes), over a count of rows that leaves
  // fields after the last whole load.
  for (const int step : {1, 3, 20}) {
    std::vector<double> walk(10001);
    int64_t ticks = 0;
    for (double& price : walk) {
      ticks += static_cast<int64_t>(random() % (2 * step + 1)) - step;
      price = 100.0 + static_cast<double>(ticks) * 0.01;
    }
    sets.push_back({step == 1   ? "a walk by 1 tick"
                    : step == 3 ? "a walk by 3 ticks"
                                : "a walk by 20 ticks",
                    8, Bytes(walk)});
  }
  // Irregular gaps of up to 2^20, with a step back.
  std::vector<int64_t> gaps(777);
  for (size_t i = 1; i < gaps.size(); ++i) {
    gaps[i] = gaps[i - 1] + static_cast<int64_t>(random() % (1 << 20)) -
              (i == 400 ? 1 << 21 : 0);
  }
  sets.push_back({"irregular gaps", 8, Bytes(gaps)});
  // 200 values in no order: one-byte indexes whose differences take all
  // eight bits.
  std::vector<int32_t> unordered(5000);
  for (int32_t& v : unordered) v = static_cast<int32_t>(random() % 200) * 7;
  sets.push_back({"200 int32 values in no order", 4, Bytes(unordered)});
  sets.push_back({"one row", 8, Bytes(std::vector<int64_t>{-5})});
  return sets;
}

bool Applies(BlockCodec codec, int64_t element_size) {
  switch (codec) {
    case BlockCodec::kDeltaShuffleZstd:
    case BlockCodec::kDeltaBitShuffleZstd:
    case BlockCodec::kDeltaShuffleLz4:
    case BlockCodec::kDeltaPacked:
      return element_size == 8;
    case BlockCodec::kDictionaryZstd:
    case BlockCodec::kDictionaryDeltaZstd:
    case BlockCodec::kDictionaryDeltaLz4:
    case BlockCodec::kDictionaryDeltaPacked:
      return element_size == 2 || element_size == 4 || element_size == 8;
    default:
      return true;
  }
}

constexpr BlockCodec kCodecs[] = {
    BlockCodec::kShuffleZstd,          BlockCodec::kBitShuffleZstd,
    BlockCodec::kDeltaBitShuffleZstd,  BlockCodec::kDeltaShuffleZstd,
    BlockCodec::kDictionaryZstd,       BlockCodec::kShuffleLz4,
    BlockCodec::kDeltaShuffleLz4,      BlockCodec::kDictionaryDeltaZstd,
    BlockCodec::kDictionaryDeltaLz4,   BlockCodec::kDeltaPacked,
    BlockCodec::kDictionaryDeltaPacked};

TEST(BlockCodecTest, EveryCodecGivesBackTheBytes) {
  for (const Data& data : Sets()) {
    for (BlockCodec codec : kCodecs) {
      if (!Applies(codec, data.element_size)) continue;
      SCOPED_TRACE(std::string(data.name) + ", codec " +
                   std::to_string(static_cast<int>(codec)));
      const std::string stored = CompressBlock(
          codec, data.bytes.data(), data.bytes.size(), data.element_size);
      std::string back(data.bytes.size(), '\0');
      ASSERT_TRUE(DecompressBlock(static_cast<uint32_t>(codec), stored.data(),
                                  stored.size(), back.data(), back.size(),
                                  data.element_size));
      EXPECT_EQ(back, data.bytes);
      // Asked for another size, the block is refused.
      std::string longer(data.bytes.size() + 8, '\0');
      EXPECT_FALSE(DecompressBlock(static_cast<uint32_t>(codec), stored.data(),
                                   stored.size(), longer.data(), longer.size(),
                                   data.element_size));
      // A packed block decodes any run of its rows alone; other codecs
      // decode only whole blocks.
      const size_t rows = data.bytes.size() / data.element_size;
      const size_t element = data.element_size;
      const std::pair<size_t, size_t> parts[] = {
          {0, rows}, {0, 1}, {rows / 3, rows / 2 + 1}, {rows - 1, rows}};
      for (const auto& [from, to] : parts) {
        std::string part((to - from) * element, '\0');
        const bool decoded = DecompressBlockRows(
            static_cast<uint32_t>(codec), stored.data(), stored.size(),
            part.data(), rows, from, to, data.element_size);
        EXPECT_EQ(decoded, IsPacked(codec)) << from << " " << to;
        if (decoded) {
          EXPECT_EQ(part,
                    data.bytes.substr(from * element, (to - from) * element))
              << from << " " << to;
        }
      }
      EXPECT_FALSE(DecompressBlockRows(
          static_cast<uint32_t>(codec), stored.data(), stored.size(),
          back.data(), rows, 0, rows + 1, data.element_size));
      // Every cut of its end is refused.
      for (size_t cut : {size_t{1}, stored.size() / 2, stored.size() - 1}) {
        EXPECT_FALSE(DecompressBlock(
            static_cast<uint32_t>(codec), stored.data(), stored.size() - cut,
            back.data(), back.size(), data.element_size))
            << "cut " << cut;
      }
    }
  }
}

TEST(BlockCodecTest, TheChoiceFollowsTheData) {
  std::vector<int64_t> regular(16384);
  for (size_t i = 0; i < regular.size(); ++i) {
    regular[i] = 1'000'000'000 * static_cast<int64_t>(i);
  }
  const std::string times = Bytes(regular);
  // Regular times: their differences are all equal, and pack to no bits.
  EXPECT_EQ(ChooseCodec(ValueColumn(8, Column::Kind::kTime), times.data(),
                        times.size()),
            BlockCodec::kDeltaPacked);
  EXPECT_LT(
      CompressBlock(BlockCodec::kDeltaPacked, times.data(), times.size(), 8)
          .size(),
      32u);
  // Readings of a sensor that takes a few dozen values, in no order.
  std::mt19937_64 random(3);
  std::vector<double> readings(16384);
  for (double& v : readings) v = 20.0 + static_cast<double>(random() % 40) / 8;
  const std::string few = Bytes(readings);
  EXPECT_EQ(ChooseCodec(ValueColumn(8), few.data(), few.size()),
            BlockCodec::kDictionaryZstd);
  // A block whose first rows repeat but that holds more values than a
  // dictionary can: never the dictionary.
  const int64_t rows = 100'000;
  std::vector<int64_t> many(rows, 5);
  for (int64_t i = 2048; i < rows; ++i) many[i] = i;
  const std::string wide = Bytes(many);
  EXPECT_NE(ChooseCodec(ValueColumn(8), wide.data(), wide.size()),
            BlockCodec::kDictionaryZstd);
  // Quotes: times at random intervals pack their differences in fewer
  // bytes than LZ4 leaves, and integer sizes take a little more room
  // through LZ4, which decodes them several times as fast; prices moving by
  // ticks go to the dictionary, whose indexes differ by -1, 0 or 1 from row
  // to row, packed in two bits a row.
  std::vector<int64_t> irregular(16384);
  std::vector<int32_t> sizes(16384);
  std::vector<double> prices(16384);
  std::exponential_distribution<double> gap(1.0 / 2e8);
  std::geometric_distribution<int32_t> size(0.02);
  int64_t t = 1'600'000'000'000'000'000;
  int64_t ticks = 10'000;
  for (size_t i = 0; i < irregular.size(); ++i) {
    t += static_cast<int64_t>(gap(random)) + 1;
    irregular[i] = t;
    sizes[i] = size(random) + 1;
    ticks += static_cast<int64_t>(random() % 4 == 0) -
             static_cast<int64_t>(random() % 4 == 1);
    prices[i] = static_cast<double>(ticks) * 0.01;
  }
  const std::string quote_times = Bytes(irregular);
  EXPECT_EQ(ChooseCodec(ValueColumn(8, Column::Kind::kTime), quote_times.data(),
                        quote_times.size()),
            BlockCodec::kDeltaPacked);
  const std::string quote_sizes = Bytes(sizes);
  EXPECT_EQ(ChooseCodec(ValueColumn(4), quote_sizes.data(), quote_sizes.size()),
            BlockCodec::kShuffleLz4);
  const std::string quote_prices = Bytes(prices);
  EXPECT_EQ(
      ChooseCodec(ValueColumn(8), quote_prices.data(), quote_prices.size()),
      BlockCodec::kDictionaryDeltaPacked);
  // Prices that move by up to 15 ticks a row, through more levels than a
  // byte holds: the differences of their two-byte indexes stay small, but
  // LZ4 leaves their bit planes as they are, and the first rows of the
  // block take more room packed, so they go through Zstandard.
  std::vector<double> drifting(16384);
  for (double& price : drifting) {
    ticks += static_cast<int64_t>(random() % 31) - 15;
    price = static_cast<double>(ticks) * 0.01;
  }
  const std::string drift = Bytes(drifting);
  EXPECT_EQ(ChooseCodec(ValueColumn(8), drift.data(), drift.size()),
            BlockCodec::kDictionaryDeltaZstd);
  // Prices that move one row in ten: packed, each row takes two bits,
  // where Zstandard stores the runs of unchanged rows in far less.
  std::vector<double> quiet(16384);
  for (double& price : quiet) {
    if (random() % 10 == 0) ticks += random() % 2 == 0 ? 1 : -1;
    price = static_cast<double>(ticks) * 0.01;
  }
  const std::string still = Bytes(quiet);
  EXPECT_EQ(ChooseCodec(ValueColumn(8), still.data(), still.size()),
            BlockCodec::kDictionaryDeltaZstd);
  // Regular times with one gap past the sample: packed, every row would
  // take the gap's width.
  std::vector<int64_t> gap_after_sample = regular;
  for (size_t i = 5000; i < gap_after_sample.size(); ++i) {
    gap_after_sample[i] += 3'600'000'000'000;
  }
  const std::string gapped = Bytes(gap_after_sample);
  EXPECT_EQ(ChooseCodec(ValueColumn(8, Column::Kind::kTime), gapped.data(),
                        gapped.size()),
            BlockCodec::kDeltaShuffleZstd);
}

// A dictionary block whose header no longer matches its indexes is
// refused, never gathered from past its values.
void ExpectDamageRefused(BlockCodec dictionary, const std::string& bytes) {
  const std::string stored =
      CompressBlock(dictionary, bytes.data(), bytes.size(), sizeof(int32_t));
  std::string back(bytes.size(), '\0');
  const auto codec = static_cast<uint32_t>(dictionary);
  // The header's count of values, lowered: indexes then point past the
  // values (and the dictionary no longer decodes to the count's bytes).
  for (uint32_t count : {uint32_t{0}, uint32_t{5}, uint32_t{70000}}) {
    std::string damaged = stored;
    std::memcpy(damaged.data(), &count, sizeof(count));
    EXPECT_FALSE(DecompressBlock(codec, damaged.data(), damaged.size(),
                                 back.data(), back.size(), sizeof(int32_t)))
        << count;
  }
  // The size of the dictionary's bytes, past the block.
  std::string damaged = stored;
  const auto too_long = static_cast<uint32_t>(stored.size());
  std::memcpy(damaged.data() + 4, &too_long, sizeof(too_long));
  EXPECT_FALSE(DecompressBlock(codec, damaged.data(), damaged.size(),
                               back.data(), back.size(), sizeof(int32_t)));
}

TEST(BlockCodecTest, ADictionaryThatDoesNotMatchItsIndexesIsRefused) {
  std::vector<int32_t> values(1000);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<int32_t>(i % 10);
  }
  const std::string bytes = Bytes(values);
  for (BlockCodec dictionary :
       {BlockCodec::kDictionaryZstd, BlockCodec::kDictionaryDeltaZstd,
        BlockCodec::kDictionaryDeltaLz4, BlockCodec::kDictionaryDeltaPacked}) {
    SCOPED_TRACE(static_cast<int>(dictionary));
    ExpectDamageRefused(dictionary, bytes);
  }
  std::string back(bytes.size(), '\0');
  // Packed indexes that walk past the values: the first row's index (its
  // values decode as they were).
  std::string packed =
      CompressBlock(BlockCodec::kDictionaryDeltaPacked, bytes.data(),
                    bytes.size(), sizeof(int32_t));
  uint32_t dictionary_size = 0;
  std::memcpy(&dictionary_size, packed.data() + 4, 4);
  const uint16_t past = 10;
  std::memcpy(packed.data() + 8 + dictionary_size + 4, &past, 2);
  EXPECT_FALSE(DecompressBlock(
      static_cast<uint32_t>(BlockCodec::kDictionaryDeltaPacked), packed.data(),
      packed.size(), back.data(), back.size(), sizeof(int32_t)));
  const std::string stored = CompressBlock(
      BlockCodec::kDictionaryZstd, bytes.data(), bytes.size(), sizeof(int32_t));
  EXPECT_FALSE(DecompressBlock(12, stored.data(), stored.size(), back.data(),
                               back.size(), sizeof(int32_t)));
}

}  // namespace
}  // namespace vireo
