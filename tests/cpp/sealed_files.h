// What a checkpoint leaves in a sub-table directory for one column, sealed
// or not, checked against the sub-table's META.pb.
#ifndef VIREO_TESTS_CPP_SEALED_FILES_H_
#define VIREO_TESTS_CPP_SEALED_FILES_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "src/proto/table.pb.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace test {

// The column file `file` of the sub-table in `sub` (its META.pb `meta`)
// holds exactly its rows from `first` on: in its raw file, or sealed in
// blocks and the rest in the raw file.
inline void ExpectColumnFiles(const std::string& sub,
                              const proto::SubTable& meta,
                              const std::string& file, int64_t row_size,
                              int64_t first = 0) {
  const auto n = static_cast<int64_t>(meta.index().num_rows());
  const auto it = meta.sealed().find(file);
  if (it == meta.sealed().end()) {
    EXPECT_EQ(FileSize(sub + "/" + file), (n - first) * row_size)
        << sub << "/" << file;
    return;
  }
  const proto::SealedColumn& sealed = it->second;
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  const auto rows = static_cast<int64_t>(sealed.rows());
  // Every full block; a compact seals the rows after them too, and later
  // checkpoints keep that last block until it fills.
  EXPECT_GE(rows, n / block_rows * block_rows) << sub << "/" << file;
  EXPECT_LE(rows, n) << sub << "/" << file;
  EXPECT_EQ(sealed.block_size(), (rows + block_rows - 1) / block_rows)
      << sub << "/" << file;
  EXPECT_EQ(FileSize(sub + "/" + sealed.raw_file()),
            (n - std::max(first, rows)) * row_size)
      << sub << "/" << sealed.raw_file();
  if (rows > 0) {
    EXPECT_GE(FileSize(sub + "/" + file + ".blk"),
              static_cast<int64_t>(sealed.block_file_end()))
        << sub << "/" << file;
  }
}

}  // namespace test
}  // namespace vireo

#endif  // VIREO_TESTS_CPP_SEALED_FILES_H_
