// The array utilities and their hash map, against plain models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/array/bundle_table.h"
#include "src/array/fast_unique.h"
#include "src/array/open_hash_map.h"
#include "src/array/ref_codes.h"
#include "src/array/short_string_index.h"

namespace vireo {
namespace {

using ::testing::ElementsAre;

TEST(OpenHashMapTest, AgreesWithAMapThroughGrowth) {
  // Keys at the edges of the type, and enough of them to grow many times.
  OpenHashMap<int64_t, uint64_t> map(1);
  std::map<int64_t, uint64_t> model;
  std::mt19937_64 random(7);
  std::vector<int64_t> keys = {0, -1, std::numeric_limits<int64_t>::min(),
                               std::numeric_limits<int64_t>::max()};
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(static_cast<int64_t>(random() % 5000) - 2500);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint64_t found = map.FindOrInsert(keys[i], i);
    auto [it, added] = model.emplace(keys[i], i);
    EXPECT_EQ(found, added ? map.kAbsent : it->second) << keys[i];
  }
  EXPECT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) EXPECT_EQ(map.Find(key), value);
  EXPECT_EQ(map.Find(123456789), map.kAbsent);
  map.InsertOrAssign(0, 42);
  EXPECT_EQ(map.Find(0), 42u);
  EXPECT_EQ(map.size(), model.size());
}

// The model: distinct values in order of first appearance and each
// element's index among them.
void Model(const std::vector<uint32_t>& values, std::vector<uint32_t>* distinct,
           std::vector<uint32_t>* inverse) {
  std::map<uint32_t, uint32_t> index;
  for (uint32_t v : values) {
    auto [it, added] =
        index.emplace(v, static_cast<uint32_t>(distinct->size()));
    if (added) distinct->push_back(v);
    inverse->push_back(it->second);
  }
}

struct UniqueCase {
  const char* name;
  size_t n;
  uint32_t distinct;  // values drawn from [0, distinct)
};

class FastUniqueTest : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(FastUniqueTest, MatchesTheModelPackedAndStrided) {
  const UniqueCase& c = GetParam();
  std::mt19937 random(3);
  std::vector<uint32_t> values(c.n);
  for (uint32_t& v : values) v = random() % c.distinct;
  if (!values.empty()) values[0] = 0xFFFFFFFFu;  // every bit set is a value
  std::vector<uint32_t> want_distinct, want_inverse;
  Model(values, &want_distinct, &want_inverse);

  std::vector<uint32_t> distinct;
  std::vector<uint32_t> inverse(c.n);
  FastUnique(values.data(), sizeof(uint32_t), c.n, &distinct, inverse.data());
  EXPECT_EQ(distinct, want_distinct);
  EXPECT_EQ(inverse, want_inverse);

  // Every other element of an interleaved buffer, read backwards.
  std::vector<uint32_t> interleaved(2 * c.n + 1);
  for (size_t i = 0; i < c.n; ++i) interleaved[2 * (c.n - 1 - i)] = values[i];
  distinct.clear();
  if (c.n > 0) {
    FastUnique(&interleaved[2 * (c.n - 1)], -2 * sizeof(uint32_t), c.n,
               &distinct, inverse.data());
  }
  EXPECT_EQ(distinct, want_distinct);
  EXPECT_EQ(inverse, want_inverse);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastUniqueTest,
    ::testing::Values(UniqueCase{"Empty", 0, 1}, UniqueCase{"One", 1, 1},
                      UniqueCase{"FewValues", 10000, 7},
                      // Past the cache-sized table: the prefetching loop.
                      UniqueCase{"ManyValues", 300000, 200000}),
    [](const ::testing::TestParamInfo<UniqueCase>& info) {
      return std::string(info.param.name);
    });

struct RefCase {
  const char* name;
  std::vector<uint32_t> refs;
};

// Refs drawn from `pool`, every tenth one 0 (a missing string).
std::vector<uint32_t> Drawn(const std::vector<uint32_t>& pool, size_t n) {
  std::mt19937 random(5);
  std::vector<uint32_t> refs(n);
  for (size_t i = 0; i < n; ++i) {
    refs[i] = i % 10 == 3 ? 0 : pool[random() % pool.size()];
  }
  return refs;
}

class RefCodesTest : public ::testing::TestWithParam<RefCase> {};

template <typename Code>
std::vector<Code> Coded(const RefCodes& codes, const char* data, size_t n,
                        const std::vector<size_t>& order) {
  std::vector<Code> out(n, Code{42});
  codes.Write<Code>(data, n, order, out.data());
  return out;
}

TEST_P(RefCodesTest, MatchesTheModelInAnyOrder) {
  const std::vector<uint32_t>& refs = GetParam().refs;
  const std::set<uint32_t> nonzero = [&] {
    std::set<uint32_t> set(refs.begin(), refs.end());
    set.erase(0);
    return set;
  }();
  const bool any_missing =
      std::find(refs.begin(), refs.end(), 0u) != refs.end();
  // Read from an odd address: numpy views may start at any byte.
  std::vector<char> bytes(refs.size() * sizeof(uint32_t) + 1);
  if (!refs.empty()) {
    std::memcpy(bytes.data() + 1, refs.data(), refs.size() * sizeof(uint32_t));
  }
  const char* data = bytes.data() + 1;
  const RefCodes codes(data, refs.size());
  EXPECT_EQ(codes.distinct(),
            std::vector<uint32_t>(nonzero.begin(), nonzero.end()));
  EXPECT_EQ(codes.any_missing(), any_missing);

  // Categories in a shuffled order: a StrRef's code is its place in it.
  std::vector<size_t> order(nonzero.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  std::map<uint32_t, int64_t> code_of = {{0, -1}};
  for (size_t k = 0; k < order.size(); ++k) {
    code_of[codes.distinct()[order[k]]] = static_cast<int64_t>(k);
  }
  std::vector<int64_t> want;
  for (uint32_t ref : refs) want.push_back(code_of.at(ref));
  const auto wide = Coded<int64_t>(codes, data, refs.size(), order);
  EXPECT_EQ(wide, want);
  if (nonzero.size() < 0x7FFF) {
    const auto narrow = Coded<int16_t>(codes, data, refs.size(), order);
    EXPECT_EQ(std::vector<int64_t>(narrow.begin(), narrow.end()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefCodesTest,
    ::testing::Values(
        RefCase{"Empty", {}}, RefCase{"AllMissing", {0, 0, 0}},
        RefCase{"NoneMissing", {3, 1, 3, 2}},
        RefCase{"FewRefs", Drawn({1, 2, 5, 9, 1000}, 10000)},
        // Past the first flags: the table grows, once far.
        RefCase{"GrowingTable", Drawn({7, 1023, 1024, 5000, 300000}, 1000)},
        // Past the flat tables: a hash map, beside flat StrRefs.
        RefCase{"LargeRefs",
                Drawn({2, RefCodes::kFlatRefs - 1, RefCodes::kFlatRefs,
                       RefCodes::kFlatRefs + 77, 0xFFFFFFFEu, 0xFFFFFFFFu},
                      1000)}),
    [](const ::testing::TestParamInfo<RefCase>& info) {
      return std::string(info.param.name);
    });

TEST(ShortStringIndexTest, AgreesWithAMapWhereverTheBytesLie) {
  // Strings of every length to the limit, ones that differ only in a
  // trailing zero byte or in their last byte, and enough of them to grow
  // the table past its cached size.
  std::vector<std::string> strings = {
      "", std::string(1, '\0'), "a", std::string("a\0", 2), "ab", "b"};
  for (size_t size = 0; size <= ShortStringIndex::kMaxBytes; ++size) {
    strings.push_back(std::string(size, 'x'));
    strings.push_back(std::string(size, 'x') + "y");
  }
  strings.pop_back();  // 17 bytes
  for (int i = 0; i < 30000; ++i) strings.push_back("s" + std::to_string(i));
  std::mt19937 random(11);
  std::vector<std::string> rows;
  for (int i = 0; i < 100000; ++i) {
    rows.push_back(strings[random() % strings.size()]);
  }
  ShortStringIndex index;
  std::map<std::string, int32_t> model;
  for (const std::string& row : rows) {
    // The same string read whole from a long buffer, and from the end of a
    // buffer that holds it only: one code.
    for (const bool at_end : {false, true}) {
      std::string buffer = row + (at_end ? "" : std::string(32, 'z'));
      const auto next = static_cast<int32_t>(model.size());
      const int32_t found =
          index.FindOrInsert(buffer.data(), row.size(), buffer.size(), next);
      auto [it, added] = model.emplace(row, next);
      EXPECT_EQ(found, added ? ShortStringIndex::kAbsent : it->second)
          << "'" << row << "' of " << row.size() << " bytes";
    }
  }
  EXPECT_EQ(index.size(), model.size());
}

TEST(BundleTableTest, ScattersAdmittedRowsLastWriteWins) {
  // Two indicators: a admits {10, 20, 30}, b admits {1, 2} with 1 twice (its
  // last position counts); two features.
  const std::vector<int64_t> a = {10, 30, 99, 20, 30};
  const std::vector<int64_t> b = {1, 2, 1, 1, 2};
  const float nan_payload = [] {
    uint32_t bits = 0x7FC00123u;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
  }();
  const std::vector<float> f0 = {1, 2, 3, 4, 5};
  const std::vector<float> f1 = {nan_payload, 20, 30, 40, 50};
  BundleInput input;
  input.rows = 5;
  input.indicators = {a.data(), b.data()};
  input.admitted = {{10, 20, 30}, {1, 2, 1}};
  input.features = {f0.data(), f1.data()};
  EXPECT_THAT(BundleShape(input), ElementsAre(3u, 3u, 2u));

  std::vector<float> cells(3 * 3 * 2, 0.0f);
  BundleTable(input, cells.data());
  auto cell = [&](int i, int j, int k) { return cells[(i * 3 + j) * 2 + k]; };
  // Row 0: a=10 -> 0, b=1 -> 2.
  EXPECT_EQ(cell(0, 2, 0), 1.0f);
  uint32_t bits;
  const float kept = cell(0, 2, 1);
  std::memcpy(&bits, &kept, sizeof(bits));
  EXPECT_EQ(bits, 0x7FC00123u);
  // Rows 1 and 4 both land on (30, 2): the later wins.
  EXPECT_EQ(cell(2, 1, 0), 5.0f);
  EXPECT_EQ(cell(2, 1, 1), 50.0f);
  // Row 3: (20, 1).
  EXPECT_EQ(cell(1, 2, 0), 4.0f);
  // Row 2 (a=99) is dropped; everything else stays 0.
  int filled = 0;
  for (float c : cells) filled += (c != 0.0f || std::isnan(c)) ? 1 : 0;
  EXPECT_EQ(filled, 6);
}

}  // namespace
}  // namespace vireo
