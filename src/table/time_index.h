// The sparse time index of a sub-table: the timestamp and row number of
// every row whose number was a multiple of the table's index density when it
// was added, plus the row count and the latest timestamp.
#ifndef VIREO_TABLE_TIME_INDEX_H_
#define VIREO_TABLE_TIME_INDEX_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "src/proto/table.pb.h"
#include "src/table/types.h"

namespace vireo {

// Number of leading elements of the sorted array [first, last) that are less
// than `value` (the index of the first element not less than it).
int64_t c_lower_bound(const int64_t* first, const int64_t* last, int64_t value);
// Number of leading elements of the sorted array [first, last) that are not
// greater than `value` (the index of the first element greater than it).
int64_t c_upper_bound(const int64_t* first, const int64_t* last, int64_t value);

// A contiguous range of rows [begin, end) of one sub-table. The empty
// selection is begin = end = 0.
struct RowRange {
  int64_t begin = 0;
  int64_t end = 0;
};

// Reads the timestamps of rows [begin, end) into dst.
using TimeReader =
    std::function<void(int64_t begin, int64_t end, int64_t* dst)>;

// Invariants: value and pos have equal length; pos is strictly increasing and
// below num_rows; when num_rows > 0, pos[0] == 0; value[k] is the timestamp
// of row pos[k]; last_ts is the timestamp of the last row, or the smallest
// int64 when there are no rows. Not synchronized: the owning SubTable's
// mutex guards it.
struct TimeIndex {
  static constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

  std::vector<int64_t> value;
  std::vector<int64_t> pos;
  int64_t last_ts = kNoTimestamp;
  uint64_t num_rows = 0;

  // Accounts for one row appended at the end with timestamp `ts`; the row is
  // sampled when its number is a multiple of `density`.
  void AddRow(int64_t ts, uint64_t density) {
    last_ts = ts;
    if (num_rows % density == 0) {
      value.push_back(ts);
      pos.push_back(static_cast<int64_t>(num_rows));
    }
    ++num_rows;
  }

  // Keeps only the first n rows (n <= num_rows); `last_row_ts` is the
  // timestamp of row n - 1 (ignored when n is 0).
  void Truncate(uint64_t n, int64_t last_row_ts);

  // Whether the invariants above hold (what a stored index must satisfy
  // before it is used).
  bool IsConsistent() const;

  // Conversions to and from the persisted form.
  void LoadFrom(const proto::SubTable& meta);
  void StoreTo(proto::Index* index) const;

  // The rows a time selector chooses: the last last_n rows when it has
  // last_n, else the rows within its bounds. Reads at most two blocks of
  // the time column (fewer than the index density rows each) through
  // `read`.
  RowRange Locate(const proto::TimeSelector& selector,
                  const TimeReader& read) const;

  // Whether timestamps `t` of rows [begin, end) agree with the index: they do
  // not decrease, each sampled row has its sampled value, every row lies
  // between the samples around it, and the last row has last_ts. Timestamps
  // that do not agree come from a damaged file.
  bool Agrees(int64_t begin, int64_t end, const int64_t* t) const;

  // The rows that Locate(selector) reads or returns lie within the range
  // returned, found from the samples alone (it reads nothing).
  RowRange Reach(const proto::TimeSelector& selector) const;

  // The first row whose timestamp is above `bound` (at or above it, when
  // not `inclusive`), given that timestamps do not decrease.
  int64_t FirstRowAfter(int64_t bound, bool inclusive,
                        const TimeReader& read) const;

  // The rows [begin, end) where FirstRowAfter(bound, inclusive) finds its
  // row (which may be `end`), from the samples.
  RowRange Window(int64_t bound, bool inclusive) const;
};

}  // namespace vireo

#endif  // VIREO_TABLE_TIME_INDEX_H_
