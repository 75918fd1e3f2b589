#include "src/table/column_meta.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"

namespace vireo {

void ColumnMeta::ReadRowsInto(Env* env, int64_t begin, int64_t end, char* dst,
                              File* file) const {
  if (path.empty()) {
    VIREO_CHECK_NE(tag_str_ref, kInvalidStrRef)
        << "Columns without a path must be tag columns with a valid str_ref.";
    for (int64_t i = 0; i < end - begin; ++i) {
      std::memcpy(dst + i * sizeof(StrRef), &tag_str_ref, sizeof(StrRef));
    }
    return;
  }
  // Rows from before the column existed read as its fill.
  if (static_cast<uint64_t>(begin) < first_row) {
    const int64_t filled =
        std::min(end, static_cast<int64_t>(first_row)) - begin;
    for (int64_t i = 0; i < filled; ++i) {
      std::memcpy(dst + i * row_size, fill.data(), row_size);
    }
    dst += filled * row_size;
    begin += filled;
    if (begin == end) return;
  }
  begin -= static_cast<int64_t>(first_row);
  end -= static_cast<int64_t>(first_row);
  File own;
  File& f = file != nullptr ? *file : own;
  if (!f.is_open()) f = File::Open(env, path, File::Mode::kRead);
  // The messages are those earlier versions gave, from fatal checks.
  if (!f.is_open()) {
    if (f.error() != ENOENT) throw IoError("open", path, f.error());
    throw CorruptionError(
        path, absl::StrCat("CHECK failed: f.is_open(): Could not open file "
                           "for read at: ",
                           path));
  }
  const int64_t bytes = (end - begin) * row_size;
  if (bytes > 0 && !f.ReadAt(begin * row_size, dst, bytes)) {
    if (!f.eof()) throw IoError("read", path, f.error());
    throw CorruptionError(
        path, absl::StrCat("CHECK failed: f.good(): Something went wrong when "
                           "reading: ",
                           path, " EOF: 1"));
  }
}

namespace {
// Below this, starting the write-back early costs a system call for nothing:
// the commit's sync writes small files together.
constexpr uint64_t kStartWriteBackBytes = 1 << 20;
}  // namespace

File ColumnMeta::WriteRows(Env* env, uint64_t committed_rows,
                           const std::vector<ColumnSpan>& pieces) const {
  // A sub-table without rows may lack the file: its entry becomes durable
  // with the directory's sync at the commit point, in the same directory.
  VIREO_CHECK(committed_rows >= first_row)
      << "rows before the column existed cannot be written: " << path;
  committed_rows -= first_row;
  File f = File::Open(
      env, path,
      committed_rows == 0 ? File::Mode::kCreate : File::Mode::kWrite);
  VIREO_CHECK(f.is_open()) << "Could not open file for write at: " << path
                           << " (" << f.error_text() << ")";
  uint64_t end = committed_rows * static_cast<uint64_t>(row_size);
  uint64_t file_size = 0;
  if (f.Size(&file_size) && file_size < end) {
    throw CorruptionError(
        path, absl::StrFormat("Column file %s holds %d bytes, fewer than the "
                              "%d committed rows of %d bytes each",
                              path, file_size, committed_rows, row_size));
  }
  if (f.good() && file_size > end) f.Truncate(end);
  const uint64_t begin = end;
  for (const ColumnSpan& piece : pieces) {
    if (!f.good() || piece.size == 0) continue;
    f.WriteAt(end, piece.data, static_cast<size_t>(piece.size));
    end += static_cast<uint64_t>(piece.size);
  }
  // Large writes start their write-back now, so that the disk works while
  // the other column files are written; the commit's sync then waits only
  // for what is left.
  if (f.good() && end - begin >= kStartWriteBackBytes) {
    f.StartWriteBack(begin, end - begin);
  }
  VIREO_CHECK(f.good()) << "Something went wrong when writing: " << path << " ("
                        << f.error_text() << ")";
  return f;
}

}  // namespace vireo
