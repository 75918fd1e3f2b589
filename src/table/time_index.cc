#include "src/table/time_index.h"

namespace vireo {
namespace {

// Shared body of the two searches: `Less(x, value)` says whether x belongs to
// the counted prefix. Narrows with one comparison per step and finishes with
// at most two.
template <typename InPrefix>
int64_t PrefixCount(const int64_t* first, const int64_t* last, int64_t value,
                    InPrefix in_prefix) {
  int64_t count = last - first;
  int64_t sum = 0;
  while (count > 2) {
    const int64_t half = count / 2;
    if (!in_prefix(first[half], value)) {
      count = half + 1;
    } else {
      sum += half + 1;
      first += half + 1;
      count -= half + 1;
    }
  }
  if (count == 0 || !in_prefix(first[0], value)) return sum;
  if (count == 2 && in_prefix(first[1], value)) return sum + 2;
  return sum + 1;
}

}  // namespace

int64_t c_lower_bound(const int64_t* first, const int64_t* last,
                      int64_t value) {
  return PrefixCount(first, last, value,
                     [](int64_t x, int64_t v) { return x < v; });
}

int64_t c_upper_bound(const int64_t* first, const int64_t* last,
                      int64_t value) {
  return PrefixCount(first, last, value,
                     [](int64_t x, int64_t v) { return x <= v; });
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
