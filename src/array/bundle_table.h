// bundle_table: scatters feature columns into a dense float32 array with one
// axis per indicator, indexed by the position of each row's indicator value
// among that indicator's admitted values, and a last axis of features.
#ifndef VIREO_ARRAY_BUNDLE_TABLE_H_
#define VIREO_ARRAY_BUNDLE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireo {

struct BundleInput {
  // Number of rows of every indicator and feature column.
  size_t rows = 0;
  // Per indicator: its packed int64 column (rows values, any alignment) and
  // its admitted values (a value admitted twice keeps its last position).
  std::vector<const void*> indicators;
  std::vector<std::vector<int64_t>> admitted;
  // Per feature: its packed float32 column (rows values, any alignment).
  std::vector<const void*> features;
};

// The shape of the result: the number of admitted values per indicator,
// then the number of features.
std::vector<uint64_t> BundleShape(const BundleInput& input);

// Writes every admitted row's features into `cells`, a zeroed C-order array
// of BundleShape(input). Rows with a value not admitted are dropped; a later
// row overwrites an earlier one on the same cell. Features are copied as bit
// patterns, so NaN payloads survive. Throws std::bad_alloc.
void BundleTable(const BundleInput& input, float* cells);

}  // namespace vireo

#endif  // VIREO_ARRAY_BUNDLE_TABLE_H_
