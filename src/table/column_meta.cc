#include "src/table/column_meta.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/table/block_codec.h"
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
  if (static_cast<uint64_t>(begin) < sealed_rows()) {
    const int64_t e = std::min(end, static_cast<int64_t>(sealed_rows()));
    ReadSealed(env, begin, e, dst);
    dst += (e - begin) * row_size;
    begin = e;
    if (begin == end) return;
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
  begin -= static_cast<int64_t>(raw_first());
  end -= static_cast<int64_t>(raw_first());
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

void ColumnMeta::ReadSealed(Env* env, int64_t begin, int64_t end,
                            char* dst) const {
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  VIREO_CHECK(block_rows > 0 && end <= static_cast<int64_t>(sealed.rows()))
      << "rows [" << begin << ", " << end << ") are not sealed in "
      << block_path;
  File f = File::Open(env, block_path, File::Mode::kRead);
  if (!f.is_open()) {
    if (f.error() != ENOENT) throw IoError("open", block_path, f.error());
    throw CorruptionError(
        block_path, absl::StrFormat("Block file %s is missing, but %d rows "
                                    "are sealed in it",
                                    block_path, sealed.rows()));
  }
  std::string stored;
  std::vector<char> part;
  for (int64_t k = begin / block_rows; k * block_rows < end; ++k) {
    if (k >= sealed.block_size()) {
      throw CorruptionError(
          block_path,
          absl::StrFormat("%s lists %d blocks for %d sealed rows", block_path,
                          sealed.block_size(), sealed.rows()));
    }
    const proto::SealedBlock& block = sealed.block(static_cast<int>(k));
    stored.resize(block.size());
    if (block.size() > 0 &&
        !f.ReadAt(block.offset(), stored.data(), stored.size())) {
      if (!f.eof()) throw IoError("read", block_path, f.error());
      throw CorruptionError(
          block_path, absl::StrFormat("Block file %s ends before block %d "
                                      "(bytes [%d, %d))",
                                      block_path, k, block.offset(),
                                      block.offset() + block.size()));
    }
    if (BlockChecksum(stored.data(), stored.size()) != block.crc()) {
      throw CorruptionError(
          block_path,
          absl::StrFormat("Block %d of %s (rows [%d, %d), bytes [%d, %d)) "
                          "does not match its checksum",
                          k, block_path, k * block_rows, (k + 1) * block_rows,
                          block.offset(), block.offset() + block.size()));
    }
    // The rows of the block wanted, and where they go. The last block may
    // hold fewer rows (a compact seals the rows after the full blocks too).
    const int64_t in_block = std::min(
        block_rows, static_cast<int64_t>(sealed.rows()) - k * block_rows);
    const int64_t b = std::max(begin, k * block_rows);
    const int64_t e = std::min(end, k * block_rows + in_block);
    char* out = dst + (b - begin) * row_size;
    const size_t bytes = static_cast<size_t>(in_block * row_size);
    char* target = out;
    if (e - b < in_block) {
      part.resize(bytes);
      target = part.data();
    }
    if (!DecompressBlock(block.codec(), stored.data(), stored.size(), target,
                         bytes, element_size)) {
      throw CorruptionError(
          block_path,
          absl::StrFormat("Block %d of %s (rows [%d, %d)) does not decode to "
                          "its %d bytes (codec %d)",
                          k, block_path, k * block_rows,
                          k * block_rows + in_block, bytes, block.codec()));
    }
    if (target != out) {
      std::memcpy(out, part.data() + (b - k * block_rows) * row_size,
                  static_cast<size_t>((e - b) * row_size));
    }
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
  VIREO_CHECK(committed_rows >= raw_first())
      << "rows before the column existed or sealed cannot be written: " << path;
  committed_rows -= raw_first();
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
