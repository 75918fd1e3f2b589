#include "src/table/time_index.h"

#include <algorithm>
#include <vector>

namespace vireo {
namespace {

// Whether t[0..n) never decreases. Every timestamp a query returns goes
// through here, so it must cost little beside reading it: one pass without
// branches that ORs into an integer whether each row is below the one
// before (a chain of booleans does not vectorize). The vector unit of
// x86-64's baseline has no 64-bit compare, so the function is also built
// for AVX2, and that build is chosen when the library loads on a CPU that
// has it (here, 10M rows in 2.2 ms, against 5 ms for the baseline build and
// 10 ms for the chain of booleans).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__APPLE__)
__attribute__((target_clones("avx2", "default")))
#endif
bool NonDecreasing(const int64_t* t, int64_t n) {
  int64_t out_of_order = 0;
  for (int64_t i = 1; i < n; ++i) out_of_order |= t[i] < t[i - 1];
  return out_of_order == 0;
}

}  // namespace

int64_t c_lower_bound(const int64_t* first, const int64_t* last,
                      int64_t value) {
  return std::lower_bound(first, last, value) - first;
}

int64_t c_upper_bound(const int64_t* first, const int64_t* last,
                      int64_t value) {
  return std::upper_bound(first, last, value) - first;
}

RowRange TimeIndex::Window(int64_t bound, bool inclusive) const {
  // Sampled rows pos[0..k) are at or below the bound (below it, when not
  // `inclusive`); sampled row pos[k], if any, is not. So the first row
  // outside lies in (pos[k - 1], pos[k]]: one block of the time column.
  const int64_t* first = value.data();
  const int64_t* last = first + value.size();
  const int64_t k = inclusive ? c_upper_bound(first, last, bound)
                              : c_lower_bound(first, last, bound);
  if (k == 0) return RowRange{0, 0};
  const int64_t entries = static_cast<int64_t>(pos.size());
  const int64_t lo = pos[k - 1] + 1;
  const int64_t hi = k < entries ? pos[k] : static_cast<int64_t>(num_rows);
  return RowRange{lo, std::max(lo, hi)};
}

int64_t TimeIndex::FirstRowAfter(int64_t bound, bool inclusive,
                                 const TimeReader& read) const {
  const auto [lo, hi] = Window(bound, inclusive);
  if (hi <= lo) return lo;
  std::vector<int64_t> block(static_cast<size_t>(hi - lo));
  read(lo, hi, block.data());
  const int64_t* b = block.data();
  return lo + (inclusive ? c_upper_bound(b, b + (hi - lo), bound)
                         : c_lower_bound(b, b + (hi - lo), bound));
}

RowRange TimeIndex::Reach(const proto::TimeSelector& selector) const {
  const auto rows = static_cast<int64_t>(num_rows);
  if (selector.has_last_n()) {
    return RowRange{rows - static_cast<int64_t>(
                               std::min<uint64_t>(num_rows, selector.last_n())),
                    rows};
  }
  // Both windows, where Locate searches for its bounds (it reads both even
  // when the end comes before the start), and the rows between.
  const RowRange from =
      selector.has_start() ? Window(selector.start(), !selector.include_start())
                           : RowRange{0, 0};
  const RowRange to = selector.has_end()
                          ? Window(selector.end(), selector.include_end())
                          : RowRange{rows, rows};
  return RowRange{std::min(from.begin, to.begin), std::max(from.end, to.end)};
}

bool TimeIndex::Agrees(int64_t begin, int64_t end, const int64_t* t) const {
  if (end <= begin) return true;
  const auto rows = static_cast<int64_t>(num_rows);
  if (begin < 0 || end > rows) return false;
  const int64_t n = end - begin;
  if (!NonDecreasing(t, n)) return false;
  // With the rows in order, the samples inside the range must hold their
  // values, and the samples around it bound its first and last row.
  auto k = static_cast<size_t>(std::lower_bound(pos.begin(), pos.end(), begin) -
                               pos.begin());
  if (k > 0 && t[0] < value[k - 1]) return false;
  for (; k < pos.size() && pos[k] < end; ++k) {
    if (t[pos[k] - begin] != value[k]) return false;
  }
  const int64_t upper = k < pos.size() ? value[k] : last_ts;
  if (t[n - 1] > upper) return false;
  return end < rows || t[n - 1] == last_ts;
}

RowRange TimeIndex::Locate(const proto::TimeSelector& selector,
                           const TimeReader& read) const {
  const auto rows = static_cast<int64_t>(num_rows);
  RowRange range;
  if (selector.has_last_n()) {
    const int64_t n =
        static_cast<int64_t>(std::min<uint64_t>(num_rows, selector.last_n()));
    range.begin = rows - n;
    range.end = rows;
    return range;
  }
  if (rows == 0) return range;
  if (selector.has_end() && value[0] > selector.end()) return range;
  if (selector.has_start() && last_ts < selector.start()) return range;
  // The first row not below start (above it, when start is excluded), and
  // the first row above end (not below it, when end is excluded).
  const int64_t begin =
      selector.has_start()
          ? FirstRowAfter(selector.start(), !selector.include_start(), read)
          : 0;
  const int64_t end =
      selector.has_end()
          ? FirstRowAfter(selector.end(), selector.include_end(), read)
          : rows;
  if (end - begin < 1) return range;
  range.begin = begin;
  range.end = end;
  return range;
}

void TimeIndex::Truncate(uint64_t n, int64_t last_row_ts) {
  if (n == 0) {
    value.clear();
    pos.clear();
    num_rows = 0;
    last_ts = kNoTimestamp;
    return;
  }
  size_t keep = 0;
  while (keep < pos.size() && static_cast<uint64_t>(pos[keep]) < n) ++keep;
  value.resize(keep);
  pos.resize(keep);
  num_rows = n;
  last_ts = last_row_ts;
}

bool TimeIndex::IsConsistent() const {
  if (value.size() != pos.size()) return false;
  if (num_rows == 0) return pos.empty();
  if (pos.empty() || pos[0] != 0) return false;
  for (size_t k = 1; k < pos.size(); ++k) {
    if (pos[k] <= pos[k - 1] || value[k] < value[k - 1]) return false;
  }
  return static_cast<uint64_t>(pos.back()) < num_rows &&
         last_ts >= value.back();
}

void TimeIndex::LoadFrom(const proto::SubTable& meta) {
  if (!meta.has_index()) {
    value.clear();
    pos.clear();
    num_rows = 0;
    last_ts = kNoTimestamp;
    return;
  }
  const proto::Index& index = meta.index();
  last_ts = index.last_ts();
  num_rows = index.num_rows();
  value.assign(index.value().begin(), index.value().end());
  pos.assign(index.pos().begin(), index.pos().end());
}

void TimeIndex::StoreTo(proto::Index* index) const {
  index->set_num_rows(num_rows);
  index->set_last_ts(last_ts);
  index->mutable_value()->Assign(value.begin(), value.end());
  index->mutable_pos()->Assign(pos.begin(), pos.end());
}

}  // namespace vireo
