/*
 * Turns each row's indicator values into a cell offset, using one hash map per indicator, then
 * copies the row's features there. Strides come from the same shape the caller sizes `cells` by,
 * so `input` must not change between the two calls.
 */
#include "src/array/bundle_table.h"

#include <cstring>

#include "src/array/open_hash_map.h"

namespace vireo {
namespace {

using PositionMap = OpenHashMap<int64_t, uint64_t>;

template <typename T>
T Load(const void* data, size_t i) {
  // Dereferencing a cast pointer would be undefined for a misaligned column.
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + i * sizeof(T),
              sizeof(value));
  return value;
}

}  // namespace

std::vector<uint64_t> BundleShape(const BundleInput& input) {
  std::vector<uint64_t> shape;
  for (const std::vector<int64_t>& values : input.admitted) {
    shape.push_back(values.size());
  }
  shape.push_back(input.features.size());
  return shape;
}

void BundleTable(const BundleInput& input, float* cells) {
  const std::vector<uint64_t> shape = BundleShape(input);
  std::vector<uint64_t> strides(shape.size());
  uint64_t stride = 1;
  // Shape {3, 4, 2} gives strides {8, 2, 1}, so positions (1, 2) start at element 8 + 4 = 12.
  for (size_t axis = shape.size(); axis-- > 0;) {
    strides[axis] = stride;
    stride *= shape[axis];
  }
  std::vector<PositionMap> positions;
  positions.reserve(input.admitted.size());
  for (const std::vector<int64_t>& values : input.admitted) {
    positions.emplace_back(values.size());
    for (size_t p = 0; p < values.size(); ++p) {
      // Admitted {7, 9, 7} maps 7 to 2, so no row reaches position 0.
      positions.back().InsertOrAssign(values[p], p);
    }
  }
  auto* out = reinterpret_cast<uint32_t*>(cells);
  const size_t num_features = input.features.size();
  for (size_t r = 0; r < input.rows; ++r) {
    uint64_t offset = 0;
    bool admitted = true;
    for (size_t i = 0; i < positions.size(); ++i) {
      const uint64_t position =
          positions[i].Find(Load<int64_t>(input.indicators[i], r));
      // Tested before the multiply, since kAbsent is the largest uint64 and would wrap the offset.
      if (position == PositionMap::kAbsent) {
        admitted = false;
        break;
      }
      offset += position * strides[i];
    }
    if (!admitted) continue;
    uint32_t* cell = out + offset;
    for (size_t j = 0; j < num_features; ++j) {
      cell[j] = Load<uint32_t>(input.features[j], r);
    }
  }
}

}  // namespace vireo
