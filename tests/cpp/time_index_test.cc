/*
 * Checks the two bound searches against the standard library, then drives TimeIndex through adding
 * rows, truncating, storing, loading, checking order and locating ranges. The index is sparse:
 * value and pos hold one entry per sampled row, while num_rows and last_ts follow the rows
 * themselves, so the tests compare all four together. Filled builds the usual starting index, and
 * ExpectSameIndex judges the round trips through the proto message. Random data comes from fixed
 * seeds, and expected results come from simple formulas, std searches or a linear scan of the
 * rows.
 */
#include "src/table/time_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/proto/table.pb.h"

namespace vireo {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// lower is the offset of the first element not less than value, upper the offset of the first
// element greater than it. Both equal the array length when there is no such element, and upper
// minus lower is the number of matches: {1, 2, 2, 3} with 2 gives 1 and 3.
struct BoundCase {
  const char* name;
  std::vector<int64_t> values;
  int64_t value;
  int64_t lower;
  int64_t upper;
};

TEST(SearchTest, WorkedExamples) {
  const BoundCase cases[] = {
      {"duplicates_in_middle", {1, 2, 2, 3}, 2, 1, 3},
      {"empty", {}, 2, 0, 0},
      {"single_equal", {7}, 7, 0, 1},
      {"single_below", {7}, 6, 0, 0},
      {"single_above", {7}, 8, 1, 1},
      {"two_equal", {4, 4}, 4, 0, 2},
      {"before_all", {1, 2, 3, 4, 5}, 0, 0, 0},
      {"after_all", {1, 2, 3, 4, 5}, 9, 5, 5},
      {"all_equal", {5, 5, 5, 5, 5}, 5, 0, 5},
      {"gap", {10, 20, 20, 30}, 25, 3, 3},
      {"int64_extremes_min", {kMin, 0, kMax}, kMin, 0, 1},
      {"int64_extremes_max", {kMin, 0, kMax}, kMax, 2, 3},
  };
  for (const BoundCase& c : cases) {
    const int64_t* first = c.values.data();
    const int64_t* last = first + c.values.size();
    EXPECT_EQ(c_lower_bound(first, last, c.value), c.lower) << c.name;
    EXPECT_EQ(c_upper_bound(first, last, c.value), c.upper) << c.name;
  }
}

// Every length up to a few hundred (so every path through the narrowing loop
// and the final two comparisons is taken), with many duplicates and probes
// below, between, on and above the stored values.
TEST(SearchTest, AgreesWithStandardSearches) {
  std::mt19937_64 rng(20240611);
  for (int length = 0; length <= 300; ++length) {
    for (int trial = 0; trial < 4; ++trial) {
      // The range of values narrows as trial grows, so later trials hold more duplicates: at
      // length 300, trial 0 draws from 0 to 301 and trial 3 only from 0 to 76.
      std::uniform_int_distribution<int64_t> spread(0,
                                                    1 + length / (trial + 1));
      std::vector<int64_t> values(length);
      // Doubling leaves only even values, so each odd probe falls between stored values or outside
      // them.
      for (int64_t& v : values) v = spread(rng) * 2;
      std::sort(values.begin(), values.end());
      const int64_t* first = values.data();
      const int64_t* last = first + values.size();
      const int64_t top = values.empty() ? 0 : values.back();
      for (int64_t probe = -2; probe <= top + 2; ++probe) {
        const auto lower =
            std::lower_bound(values.begin(), values.end(), probe);
        const auto upper =
            std::upper_bound(values.begin(), values.end(), probe);
        ASSERT_EQ(c_lower_bound(first, last, probe), lower - values.begin())
            << "length " << length << " trial " << trial << " probe " << probe;
        ASSERT_EQ(c_upper_bound(first, last, probe), upper - values.begin())
            << "length " << length << " trial " << trial << " probe " << probe;
      }
    }
  }
}

// Row i gets timestamp 10 * i, which lets the tests work out any sampled value from its row number
// alone. Rows 0, density, 2 * density and so on are sampled.
TimeIndex Filled(int64_t rows, uint64_t density) {
  TimeIndex index;
  for (int64_t i = 0; i < rows; ++i) index.AddRow(10 * i, density);
  return index;
}

struct AddRowCase {
  const char* name;
  uint64_t density;
  int64_t rows;
  std::vector<int64_t> pos;
};

TEST(TimeIndexTest, AddRowSamplesMultiplesOfDensity) {
  const AddRowCase cases[] = {
      {"density_256", 256, 1000, {0, 256, 512, 768}},
      {"density_256_one_row", 256, 1, {0}},
      {"density_256_boundary", 256, 257, {0, 256}},
      {"density_1", 1, 4, {0, 1, 2, 3}},
      {"density_3", 3, 7, {0, 3, 6}},
  };
  for (const AddRowCase& c : cases) {
    const TimeIndex index = Filled(c.rows, c.density);
    EXPECT_EQ(index.pos, c.pos) << c.name;
    std::vector<int64_t> expected_values;
    for (int64_t p : c.pos) expected_values.push_back(10 * p);
    EXPECT_EQ(index.value, expected_values) << c.name;
    EXPECT_EQ(index.num_rows, static_cast<uint64_t>(c.rows)) << c.name;
    // last_ts is the timestamp of the last row, sampled or not: with 1000 rows at density 256 it
    // is 9990, while the last entry, for row 768, holds 7680.
    EXPECT_EQ(index.last_ts, 10 * (c.rows - 1)) << c.name;
  }
}

TEST(TimeIndexTest, NewIndexIsEmpty) {
  const TimeIndex index;
  EXPECT_TRUE(index.value.empty());
  EXPECT_TRUE(index.pos.empty());
  EXPECT_EQ(index.num_rows, 0u);
  EXPECT_EQ(index.last_ts, kMin);
}

// Sampling goes by row number, not by a change of timestamp, so equal timestamps give repeated
// entries: five rows at density 2 sample rows 0, 2 and 4.
TEST(TimeIndexTest, AddRowKeepsEqualTimestamps) {
  TimeIndex index;
  for (int i = 0; i < 5; ++i) index.AddRow(5, 2);
  EXPECT_EQ(index.value, (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(index.pos, (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(index.last_ts, 5);
  EXPECT_EQ(index.num_rows, 5u);
}

struct TruncateCase {
  const char* name;
  uint64_t keep;
  std::vector<int64_t> pos;
};

// An entry survives only if its row number is below the new count: keeping 512 rows drops the
// entry for row 512, keeping 513 retains it.
TEST(TimeIndexTest, TruncateKeepsEntriesBelowTheNewCount) {
  const TruncateCase cases[] = {
      {"to_512", 512, {0, 256}}, {"to_513", 513, {0, 256, 512}},
      {"to_257", 257, {0, 256}}, {"to_256", 256, {0}},
      {"to_1", 1, {0}},          {"to_all", 1000, {0, 256, 512, 768}},
  };
  for (const TruncateCase& c : cases) {
    TimeIndex index = Filled(1000, 256);
    // The caller supplies the timestamp of the last kept row because that row is often not
    // sampled: for 512 rows it is row 511, at 5110, which lies between the entries for rows 256
    // and 512.
    const int64_t last_row_ts = 10 * (static_cast<int64_t>(c.keep) - 1);
    index.Truncate(c.keep, last_row_ts);
    EXPECT_EQ(index.pos, c.pos) << c.name;
    std::vector<int64_t> expected_values;
    for (int64_t p : c.pos) expected_values.push_back(10 * p);
    EXPECT_EQ(index.value, expected_values) << c.name;
    EXPECT_EQ(index.num_rows, c.keep) << c.name;
    EXPECT_EQ(index.last_ts, last_row_ts) << c.name;
  }
}

// Truncation to 512 rows removes the entry for row 512, so the next row added takes that number,
// is a multiple of 256 again, and must be recorded with its new timestamp 7000 instead of the old
// 5120.
TEST(TimeIndexTest, RowAfterTruncationIsSampledAgain) {
  TimeIndex index = Filled(1000, 256);
  index.Truncate(512, 5110);
  index.AddRow(7000, 256);
  EXPECT_EQ(index.pos, (std::vector<int64_t>{0, 256, 512}));
  EXPECT_EQ(index.value, (std::vector<int64_t>{0, 2560, 7000}));
  EXPECT_EQ(index.num_rows, 513u);
  EXPECT_EQ(index.last_ts, 7000);
}

TEST(TimeIndexTest, TruncateToZeroEmptiesTheIndex) {
  TimeIndex index = Filled(1000, 256);
  // The timestamp argument is meaningless for zero rows.
  index.Truncate(0, 12345);
  EXPECT_TRUE(index.value.empty());
  EXPECT_TRUE(index.pos.empty());
  EXPECT_EQ(index.num_rows, 0u);
  // The passed 12345 must not be kept: an empty index has kMin here, the same as a new one.
  EXPECT_EQ(index.last_ts, kMin);

  // Any timestamp, however small, starts the index again at row 0.
  index.AddRow(kMin + 1, 256);
  EXPECT_EQ(index.pos, (std::vector<int64_t>{0}));
  EXPECT_EQ(index.value, (std::vector<int64_t>{kMin + 1}));
  EXPECT_EQ(index.num_rows, 1u);
}

void ExpectSameIndex(const TimeIndex& a, const TimeIndex& b,
                     const std::string& name) {
  EXPECT_EQ(a.value, b.value) << name;
  EXPECT_EQ(a.pos, b.pos) << name;
  EXPECT_EQ(a.last_ts, b.last_ts) << name;
  EXPECT_EQ(a.num_rows, b.num_rows) << name;
}

TEST(TimeIndexTest, StoreThenLoadReproducesTheIndex) {
  struct Case {
    const char* name;
    TimeIndex index;
  };
  TimeIndex truncated = Filled(1000, 256);
  truncated.Truncate(0, 0);
  TimeIndex negative;
  // At density 2 the entries are rows 0 and 2, so the stored values span -50 to kMax, and the
  // repeated -50 in row 1 shows only in num_rows.
  negative.AddRow(-50, 2);
  negative.AddRow(-50, 2);
  negative.AddRow(kMax, 2);
  const Case cases[] = {
      {"empty", TimeIndex()},
      {"truncated_to_zero", truncated},
      {"one_row", Filled(1, 256)},
      {"thousand_rows", Filled(1000, 256)},
      {"negative_and_extreme_timestamps", negative},
  };
  for (const Case& c : cases) {
    proto::SubTable meta;
    meta.mutable_id()->set_id("sub");
    c.index.StoreTo(meta.mutable_index());
    // Through the wire form, as META.pb holds it.
    proto::SubTable parsed;
    ASSERT_TRUE(parsed.ParseFromString(meta.SerializeAsString())) << c.name;
    // The index message must be present even with no rows, since its absence is a separate case
    // that LoadFrom also accepts.
    EXPECT_TRUE(parsed.has_index()) << c.name;
    EXPECT_EQ(parsed.index().num_rows(), c.index.num_rows) << c.name;
    EXPECT_EQ(parsed.index().last_ts(), c.index.last_ts) << c.name;

    // Loading replaces whatever the index held before.
    TimeIndex loaded = Filled(3, 1);
    loaded.LoadFrom(parsed);
    ExpectSameIndex(loaded, c.index, c.name);
  }
}

// The first store writes four entries and the second only one, into the same message. Appending to
// the repeated fields, or leaving old ones behind, would make the loaded index differ from the
// smaller one.
TEST(TimeIndexTest, StoreReplacesPreviousEntries) {
  proto::SubTable meta;
  Filled(1000, 256).StoreTo(meta.mutable_index());
  TimeIndex smaller = Filled(2, 256);
  smaller.StoreTo(meta.mutable_index());
  TimeIndex loaded;
  loaded.LoadFrom(meta);
  ExpectSameIndex(loaded, smaller, "smaller");
}

// Rows read back are checked in one vectorized pass: a row below the one
// before must be found wherever it lies (each lane and the tail of the
// pass), with steps between rows that a subtraction would overflow, in the
// whole range and in a part of it. The index samples only row 0, so the
// order is all that shows the swap.
TEST(TimeIndexTest, AgreesFindsARowBelowTheOneBeforeWhereverItIs) {
  constexpr int64_t kRows = 37;
  // The 36 steps add up to about 1.8 * kMax, so starting from kMin + 1 the last row lands near 0.8
  // * kMax and the sums stay within int64_t.
  constexpr int64_t kStep = kMax / 20;
  std::vector<int64_t> sound;
  TimeIndex index;
  for (int64_t i = 0; i < kRows; ++i) {
    sound.push_back(i == 0 ? kMin + 1 : sound.back() + kStep);
    index.AddRow(sound.back(), kRows);
  }
  ASSERT_TRUE(index.Agrees(0, kRows, sound.data()));
  // The swap touches rows i - 1 and i, from row 1 to row 35. Row 0, the sampled one, and row 36,
  // whose timestamp is last_ts, keep their values, so neither can give the swap away.
  for (int64_t i = 2; i < kRows - 1; ++i) {
    std::vector<int64_t> t = sound;
    std::swap(t[i - 1], t[i]);
    EXPECT_FALSE(index.Agrees(0, kRows, t.data())) << "swapped at " << i;
    // The part always holds both swapped rows but neither row 0 nor row 36: i = 2 gives [1, 5) and
    // i = 35 gives [30, 36). The pointer passed to Agrees addresses row begin, not row 0.
    const int64_t begin = std::max<int64_t>(1, i - 5);
    const int64_t end = std::min(kRows - 1, i + 3);
    EXPECT_FALSE(index.Agrees(begin, end, t.data() + begin))
        << "swapped at " << i << " in [" << begin << ", " << end << ")";
    t = sound;
    // Equal neighbours are valid order, so only a strict decrease may be rejected.
    t[i] = t[i - 1];
    EXPECT_TRUE(index.Agrees(0, kRows, t.data())) << "equal at " << i;
  }
}

// Locate against a scan of the rows, over selectors of every kind (bounds
// on, between and beyond the rows, many rows sharing a timestamp), and every
// row it reads or returns within Reach: what a query asks the disk for ahead
// of the search.
TEST(TimeIndexTest, LocateFindsTheRowsAndStaysWithinReach) {
  std::mt19937_64 rng(15);
  std::vector<int64_t> t;
  TimeIndex index;
  for (int64_t i = 0; i < 300; ++i) {
    // Steps of 0, 5 or 10 produce runs of equal timestamps as well as gaps, where a multiple of 5
    // used as a bound matches no row.
    t.push_back(i == 0 ? 0 : t.back() + static_cast<int64_t>(rng() % 3) * 5);
    index.AddRow(t.back(), 16);
  }
  const auto rows = static_cast<int64_t>(t.size());
  // Being a lambda that returns void, a failed ASSERT leaves only this check, and the loops below
  // go on to the next selector.
  auto check = [&](const proto::TimeSelector& s, const std::string& name) {
    // These start as an inverted range, so hi > lo stays false when Locate reads no rows.
    // Otherwise they grow to enclose every read.
    int64_t lo = rows, hi = 0;
    const RowRange range =
        index.Locate(s, [&](int64_t begin, int64_t end, int64_t* dst) {
          lo = std::min(lo, begin);
          hi = std::max(hi, end);
          std::copy(t.begin() + begin, t.begin() + end, dst);
        });
    int64_t begin = 0, end = rows;
    if (s.has_last_n()) {
      // Clamped at row 0, so asking for 1000 of 300 rows yields them all, while 0 gives begin ==
      // rows, an empty range.
      begin = std::max<int64_t>(0, rows - static_cast<int64_t>(s.last_n()));
    } else {
      while (begin < rows && s.has_start() &&
             (t[begin] < s.start() ||
              (t[begin] == s.start() && !s.include_start()))) {
        ++begin;
      }
      while (end > 0 && s.has_end() &&
             (t[end - 1] > s.end() ||
              (t[end - 1] == s.end() && !s.include_end()))) {
        --end;
      }
    }
    // The two scans run independently and may cross, as when both bounds exclude the same
    // timestamp. An empty result has no single right position, so only its emptiness is compared.
    if (end <= begin) {
      ASSERT_LE(range.end, range.begin) << name;
    } else {
      ASSERT_EQ(range.begin, begin) << name;
      ASSERT_EQ(range.end, end) << name;
    }
    // Reach may be wider than needed, but it must cover both what Locate read and the rows that
    // match.
    const RowRange reach = index.Reach(s);
    if (hi > lo) {
      ASSERT_LE(reach.begin, lo) << name;
      ASSERT_GE(reach.end, hi) << name;
    }
    if (end > begin) {
      ASSERT_LE(reach.begin, begin) << name;
      ASSERT_GE(reach.end, end) << name;
    }
  };
  const int64_t top = t.back();
  for (int64_t a = -5; a <= top + 5; a += 5) {
    for (int64_t b = a; b <= top + 5; b += 35) {
      // Bit 0 includes the start and bit 1 the end, giving all four combinations for each window.
      for (int flags = 0; flags < 4; ++flags) {
        proto::TimeSelector s;
        s.set_start(a);
        s.set_end(b);
        s.set_include_start((flags & 1) != 0);
        s.set_include_end((flags & 2) != 0);
        check(s, absl::StrCat("[", a, ", ", b, "] flags ", flags));
      }
    }
    proto::TimeSelector from;
    from.set_start(a);
    check(from, absl::StrCat("from ", a));
    proto::TimeSelector to;
    to.set_end(a);
    to.set_include_end(true);
    check(to, absl::StrCat("to ", a));
  }
  // These cover no rows, one row, one more than the density of 16, exactly all 300 rows, and more
  // than exist.
  for (uint64_t n : {0, 1, 17, 300, 1000}) {
    proto::TimeSelector s;
    s.set_last_n(n);
    check(s, absl::StrCat("last ", n));
  }
}

// A message without an index must clear the ten rows already held, bringing last_ts back to kMin
// as well as emptying the entries.
TEST(TimeIndexTest, LoadWithoutPersistedIndexGivesEmptyIndex) {
  proto::SubTable meta;
  meta.mutable_id()->set_id("sub");
  TimeIndex index = Filled(10, 1);
  index.LoadFrom(meta);
  ExpectSameIndex(index, TimeIndex(), "no_index");
}

}  // namespace
}  // namespace vireo
