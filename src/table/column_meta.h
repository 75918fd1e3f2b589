// ColumnMeta: one column of one sub-table, and the raw column file it
// describes.
//
// A column file has no header: row i occupies bytes [i * row_size,
// (i + 1) * row_size) in the machine's byte order. Tag columns have no file;
// their value is the sub-table's StrRef for the tag, the same for every row.
#ifndef VIREO_TABLE_COLUMN_META_H_
#define VIREO_TABLE_COLUMN_META_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/proto/table.pb.h"
#include "src/table/env.h"
#include "src/table/file.h"
#include "src/table/types.h"

namespace vireo {

// A plain value; not synchronized (the owning SubTable's mutex guards it).
struct ColumnMeta {
  // Full path of the column file; empty for a tag column.
  std::string path;
  // Bytes per row (the schema's row size of the column).
  int64_t row_size = 0;
  // For a tag column, the sub-table's StrRef for it; kInvalidStrRef for
  // every column that has a file.
  StrRef tag_str_ref = kInvalidStrRef;
  // For a column added after rows were stored: the rows before it, which
  // read as `fill` (one row's bytes); the file holds row first_row + i at
  // row i. 0 for every other column.
  uint64_t first_row = 0;
  std::string fill;
  // Bytes per element (for the codecs' filters).
  int64_t element_size = 0;
  // Whether queries search the column for their bounds (the time column):
  // a block they need in part is then decoded whole and kept for the read
  // of the rows that follows.
  bool searched = false;
  // Rows [0, sealed.rows()) are compressed in blocks of sealed.block_rows()
  // rows in `block_path`; the file `path` then holds row raw_first() + i at
  // row i.
  proto::SealedColumn sealed;
  std::string block_path;

  uint64_t sealed_rows() const { return sealed.rows(); }
  uint64_t raw_first() const { return std::max(first_row, sealed.rows()); }

  // Reads rows [begin, end) into `dst` (sealed ones decompressed straight
  // into it, but for a block it needs only part of), which has room for
  // (end - begin) * row_size bytes. When `file` is given, the column file is
  // read through it, and opened into it first when it is not open yet, so
  // that several reads of one column share one descriptor. Throws
  // CorruptionError for a missing file ("Could not open file for read at: ")
  // and one that ends first ("Something went wrong when reading: "), and
  // IoError for other failures. A sealed block whose bytes do not match its
  // checksum, or do not decode, raises CorruptionError naming the block
  // file and the block.
  void ReadRowsInto(Env* env, int64_t begin, int64_t end, char* dst,
                    File* file = nullptr) const;
  // Reads sealed rows [begin, end) (REQUIRES: end <= sealed_rows()). The
  // blocks are read by the calling thread, in order, and decoded by it and
  // by helper threads. When `check` is given, it is called for the rows of
  // each block once they are in `dst`, on the thread that decoded them
  // (several at once), with the rows [b, e) in dst at (b - begin) *
  // row_size; what it throws is thrown here, the first block's first.
  void ReadSealed(
      Env* env, int64_t begin, int64_t end, char* dst,
      const std::function<void(int64_t b, int64_t e)>& check = {}) const;
  // Asks the kernel to start reading the stored bytes of the sealed blocks
  // that hold rows [begin, end), when there are a few of them: the reads of
  // a small query then wait for the disk about once, not once for each
  // column and bound. Advisory: nothing happens for rows not sealed, for
  // more blocks, or when the block file does not open (the read that
  // follows reports that). Within a KeptBlocks scope, the file stays open
  // for that read.
  void WillReadSealed(Env* env, int64_t begin, int64_t end) const;
  // Whether the start of the sealed block that holds row `row` is in the
  // page cache; true where there is nothing to ask for (the row is not
  // sealed, the block file does not open). Within a KeptBlocks scope, the
  // file stays open.
  bool SealedCached(Env* env, int64_t row) const;

  // Writes `pieces`, one after the other, right after the first
  // `committed_rows` rows of the column (REQUIRES: not below raw_first()), and
  // returns the file, open and not yet synced, for the caller to make durable.
  // Bytes already past the committed rows (an unfinished change) are cut first,
  // so the rows written are the rows read back. Throws CorruptionError, writing
  // nothing, when the file holds fewer than `committed_rows` rows. A file
  // that cannot be opened fails a fatal check ("Could not open file for
  // write at: "); a failed write fails one too ("Something went wrong when
  // writing: ").
  File WriteRows(Env* env, uint64_t committed_rows,
                 const std::vector<ColumnSpan>& pieces) const;
};

// While an object of this class lives, the blocks this thread decodes in
// part (those that hold the bounds of a time range) are kept, and a read of
// the same block of the same ColumnMeta on this thread takes its rows from
// them rather than reading and decoding it again; the block files it opens
// stay open for its later reads too. A query opens one while it holds its
// sub-table, whose ColumnMeta objects then stay as they are; the blocks are
// dropped and the files closed when the last one on the thread ends.
class KeptBlocks {
 public:
  KeptBlocks();
  ~KeptBlocks();
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
};

}  // namespace vireo

#endif  // VIREO_TABLE_COLUMN_META_H_
