#include "src/table/column_meta.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "src/table/block_codec.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/parallel.h"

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

namespace {

// Blocks one read needs before it starts helpers: below this, starting a
// thread costs a fair part of the decoding it would take over.
constexpr int64_t kBlocksForHelpers = 3;
// Blocks read ahead of their decoding, at most, for each decoding thread.
constexpr size_t kQueuedBlocksPerThread = 4;
// Blocks of a column that a read asks the kernel to read ahead, at most.
// A large read gains nothing from it: the kernel reads ahead of it anyway,
// and the advice for many blocks waits for room in the disk's queue.
constexpr int64_t kBlocksToReadAhead = 8;
// A larger read leaves its blocks to the kernel's read-ahead until this
// many bytes are left, then asks for exactly those and stops the
// read-ahead: its window grows to megabytes and would read on past the
// last block the read needs, and the next column's reads wait behind it.
constexpr uint64_t kBytesToAskAhead = uint64_t{8} << 20;

// The blocks this thread decoded in part while a KeptBlocks scope is open
// on it: a query decodes the blocks that hold the bounds of its time range
// to find the bounds, then needs their rows. Keyed by the column's
// ColumnMeta, which stays put while the query holds its sub-table.
struct KeptBlock {
  const ColumnMeta* meta = nullptr;
  int64_t k = -1;
  std::vector<char> rows;
};
struct ThreadKeptBlocks {
  int scopes = 0;
  KeptBlock blocks[2];
  size_t next = 0;
  // The block files opened in the scope, open (a deque: the files stay put
  // as more are added).
  std::deque<std::pair<const ColumnMeta*, File>> files;
};
thread_local ThreadKeptBlocks thread_kept;

// The block file of `meta`, opened into `own`, or kept open in the scope
// when one is open on this thread. Not open when the open failed
// (`error()` says why).
File& BlockFile(Env* env, const ColumnMeta& meta, File* own) {
  if (thread_kept.scopes > 0) {
    for (auto& [kept_meta, file] : thread_kept.files) {
      if (kept_meta == &meta) return file;
    }
  }
  *own = File::Open(env, meta.block_path, File::Mode::kRead);
  if (thread_kept.scopes == 0 || !own->is_open()) return *own;
  thread_kept.files.emplace_back(&meta, std::move(*own));
  return thread_kept.files.back().second;
}

const std::vector<char>* FindKept(const ColumnMeta& meta, int64_t k) {
  if (thread_kept.scopes == 0) return nullptr;
  for (const KeptBlock& kept : thread_kept.blocks) {
    if (kept.meta == &meta && kept.k == k) return &kept.rows;
  }
  return nullptr;
}

// Keeps block k's rows, taking them from `rows`, when a scope is open.
void Keep(const ColumnMeta& meta, int64_t k, std::vector<char>* rows) {
  if (thread_kept.scopes == 0) return;
  KeptBlock& kept = thread_kept.blocks[thread_kept.next];
  thread_kept.next = (thread_kept.next + 1) % 2;
  kept.meta = &meta;
  kept.k = k;
  std::swap(kept.rows, *rows);
}

// The rows [b, e) of block k of `meta` that a read of rows [begin, end)
// wants, and the rows the block holds (the last block may hold fewer: a
// compact seals the rows after the full blocks too).
struct BlockPart {
  int64_t b = 0;
  int64_t e = 0;
  int64_t in_block = 0;
};
BlockPart PartOf(const ColumnMeta& meta, int64_t k, int64_t begin,
                 int64_t end) {
  const auto block_rows = static_cast<int64_t>(meta.sealed.block_rows());
  const int64_t in_block = std::min(
      block_rows, static_cast<int64_t>(meta.sealed.rows()) - k * block_rows);
  return {std::max(begin, k * block_rows),
          std::min(end, k * block_rows + in_block), in_block};
}

// Checks block k of `meta`, whose stored bytes are at `stored`, and decodes
// the rows of it within [begin, end) to their place in `dst` (which holds
// row `begin` first); `part` holds a block needed only in part, which is
// then kept (see KeptBlocks). Returns the rows decoded.
std::pair<int64_t, int64_t> DecodeSealedBlock(const ColumnMeta& meta, int64_t k,
                                              const char* stored, int64_t begin,
                                              int64_t end, char* dst,
                                              std::vector<char>* part) {
  const proto::SealedColumn& sealed = meta.sealed;
  const proto::SealedBlock& block = sealed.block(static_cast<int>(k));
  const size_t stored_size = block.size();
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  if (BlockChecksum(stored, stored_size) != block.crc()) {
    throw CorruptionError(
        meta.block_path,
        absl::StrFormat("Block %d of %s (rows [%d, %d), bytes [%d, %d)) "
                        "does not match its checksum",
                        k, meta.block_path, k * block_rows,
                        (k + 1) * block_rows, block.offset(),
                        block.offset() + block.size()));
  }
  const auto [b, e, in_block] = PartOf(meta, k, begin, end);
  char* out = dst + (b - begin) * meta.row_size;
  const size_t bytes = static_cast<size_t>(in_block * meta.row_size);
  // A part of a packed block decodes straight to its place, but one of a
  // searched column, whose other rows the query is likely to need too.
  const bool part_only = e - b < in_block && !meta.searched &&
                         meta.row_size == meta.element_size &&
                         IsPacked(static_cast<BlockCodec>(block.codec()));
  char* target = out;
  if (e - b < in_block && !part_only) {
    part->resize(bytes);
    target = part->data();
  }
  const bool decoded =
      part_only ? DecompressBlockRows(block.codec(), stored, stored_size, out,
                                      static_cast<size_t>(in_block),
                                      static_cast<size_t>(b - k * block_rows),
                                      static_cast<size_t>(e - k * block_rows),
                                      meta.element_size)
                : DecompressBlock(block.codec(), stored, stored_size, target,
                                  bytes, meta.element_size);
  if (!decoded) {
    throw CorruptionError(
        meta.block_path,
        absl::StrFormat("Block %d of %s (rows [%d, %d)) does not decode to "
                        "its %d bytes (codec %d)",
                        k, meta.block_path, k * block_rows,
                        k * block_rows + in_block, bytes, block.codec()));
  }
  if (target != out) {
    std::memcpy(out, part->data() + (b - k * block_rows) * meta.row_size,
                static_cast<size_t>((e - b) * meta.row_size));
    Keep(meta, k, part);
  }
  return {b, e};
}

// Decodes the blocks of one read as the calling thread hands them over, on
// that thread and on helper threads. Only the calling thread touches files
// (every file access stays in the order the calling thread makes it); the
// helpers only check and decode. Blocks write disjoint parts of the result.
// The first failure in block order is the one reported.
class BlockDecoder {
 public:
  BlockDecoder(const ColumnMeta& meta, int64_t begin, int64_t end, char* dst,
               int64_t blocks,
               const std::function<void(int64_t, int64_t)>& check)
      : meta_(meta), begin_(begin), end_(end), dst_(dst), check_(check) {
    const int helpers = blocks >= kBlocksForHelpers ? HelperThreads(blocks) : 0;
    max_queued_ = kQueuedBlocksPerThread * static_cast<size_t>(helpers + 1);
    helpers_.reserve(static_cast<size_t>(helpers));
    for (int i = 0; i < helpers; ++i) {
      helpers_.emplace_back([this] { Help(); });
    }
  }
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Stops the helpers; blocks still queued (after a failed read) are
  // dropped.
  ~BlockDecoder() {
    {
      absl::MutexLock lock(&mutex_);
      queue_.clear();
      closed_ = true;
    }
    for (std::thread& helper : helpers_) helper.join();
  }

  // Hands over block k: decoded here at once without helpers, or when the
  // helpers have enough queued already.
  void Add(int64_t k, std::unique_ptr<char[]> stored) {
    if (!helpers_.empty()) {
      absl::MutexLock lock(&mutex_);
      if (queue_.size() < max_queued_) {
        queue_.push_back(Job{k, std::move(stored)});
        return;
      }
    }
    Decode(k, stored.get());
  }

  // Takes block k's rows from `rows`, all the rows of the block, decoded
  // and kept earlier in this query.
  void Take(int64_t k, const std::vector<char>& rows) {
    try {
      const auto [b, e, in_block] = PartOf(meta_, k, begin_, end_);
      const auto block_rows = static_cast<int64_t>(meta_.sealed.block_rows());
      std::memcpy(dst_ + (b - begin_) * meta_.row_size,
                  rows.data() + (b - k * block_rows) * meta_.row_size,
                  static_cast<size_t>((e - b) * meta_.row_size));
      if (check_) check_(b, e);
    } catch (...) {
      failures_.Add(k);
    }
  }

  // Decodes what is queued, waits for the helpers, and throws the first
  // failure in block order.
  void Finish() {
    {
      absl::MutexLock lock(&mutex_);
      closed_ = true;
    }
    Help();
    for (std::thread& helper : helpers_) helper.join();
    helpers_.clear();
    failures_.RethrowFirst();
  }

 private:
  struct Job {
    int64_t k = 0;
    // The block's stored bytes (not initialised before they are read).
    std::unique_ptr<char[]> stored;
  };

  bool Ready() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return closed_ || !queue_.empty();
  }

  void Help() {
    while (true) {
      Job job;
      {
        absl::MutexLock lock(&mutex_,
                             absl::Condition(this, &BlockDecoder::Ready));
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Decode(job.k, job.stored.get());
    }
  }

  void Decode(int64_t k, const char* stored) {
    // One per thread: the scratch of blocks needed only in part.
    thread_local std::vector<char> part;
    try {
      const auto [b, e] =
          DecodeSealedBlock(meta_, k, stored, begin_, end_, dst_, &part);
      if (check_) check_(b, e);
    } catch (...) {
      failures_.Add(k);
    }
  }

  const ColumnMeta& meta_;
  const int64_t begin_;
  const int64_t end_;
  char* const dst_;
  const std::function<void(int64_t, int64_t)>& check_;
  size_t max_queued_ = 0;
  std::vector<std::thread> helpers_;
  absl::Mutex mutex_;
  std::deque<Job> queue_ ABSL_GUARDED_BY(mutex_);
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  Failures failures_;
};

}  // namespace

KeptBlocks::KeptBlocks() { ++thread_kept.scopes; }

KeptBlocks::~KeptBlocks() {
  if (--thread_kept.scopes > 0) return;
  for (KeptBlock& kept : thread_kept.blocks) {
    kept.meta = nullptr;
    kept.k = -1;
  }
  thread_kept.files.clear();
}

namespace {

// Asks for blocks [first, last] of `sealed` in `f`: one request for each
// run of blocks that lie one after the other (a block rewritten by an
// update lies elsewhere).
void AskForBlocks(File& f, const proto::SealedColumn& sealed, int64_t first,
                  int64_t last) {
  uint64_t run_begin = 0, run_end = 0;
  for (int64_t k = first; k <= last; ++k) {
    const proto::SealedBlock& block = sealed.block(static_cast<int>(k));
    if (k > first && block.offset() == run_end) {
      run_end += block.size();
      continue;
    }
    if (run_end > run_begin) f.WillNeed(run_begin, run_end - run_begin);
    run_begin = block.offset();
    run_end = block.offset() + block.size();
  }
  if (run_end > run_begin) f.WillNeed(run_begin, run_end - run_begin);
}

}  // namespace

void ColumnMeta::WillReadSealed(Env* env, int64_t begin, int64_t end) const {
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  end = std::min(end, static_cast<int64_t>(sealed.rows()));
  if (block_rows <= 0 || begin >= end) return;
  const int64_t first = begin / block_rows;
  const int64_t last = (end - 1) / block_rows;
  if (last - first >= kBlocksToReadAhead || last >= sealed.block_size()) {
    return;
  }
  File own;
  File& f = BlockFile(env, *this, &own);
  if (f.is_open()) AskForBlocks(f, sealed, first, last);
}

bool ColumnMeta::SealedCached(Env* env, int64_t row) const {
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  if (block_rows <= 0 || row < 0 ||
      row >= static_cast<int64_t>(sealed.rows()) ||
      row / block_rows >= sealed.block_size()) {
    return true;
  }
  File own;
  File& f = BlockFile(env, *this, &own);
  return !f.is_open() ||
         f.Cached(sealed.block(static_cast<int>(row / block_rows)).offset());
}

void ColumnMeta::ReadSealed(
    Env* env, int64_t begin, int64_t end, char* dst,
    const std::function<void(int64_t b, int64_t e)>& check) const {
  const auto block_rows = static_cast<int64_t>(sealed.block_rows());
  VIREO_CHECK(block_rows > 0 && end <= static_cast<int64_t>(sealed.rows()))
      << "rows [" << begin << ", " << end << ") are not sealed in "
      << block_path;
  if (begin >= end) return;
  const int64_t first = begin / block_rows;
  const int64_t last = (end - 1) / block_rows;
  if (last >= sealed.block_size()) {
    throw CorruptionError(
        block_path,
        absl::StrFormat("%s lists %d blocks for %d sealed rows", block_path,
                        sealed.block_size(), sealed.rows()));
  }
  BlockDecoder decoder(*this, begin, end, dst, last - first + 1, check);
  File own;
  File* file = nullptr;
  // The bytes of blocks [k, last], for a large read until it asks for them.
  uint64_t left = 0;
  if (last - first >= kBlocksToReadAhead) {
    for (int64_t k = first; k <= last; ++k) {
      left += sealed.block(static_cast<int>(k)).size();
    }
  }
  for (int64_t k = first; k <= last; ++k) {
    if (const std::vector<char>* kept = FindKept(*this, k)) {
      decoder.Take(k, *kept);
      left -=
          std::min<uint64_t>(left, sealed.block(static_cast<int>(k)).size());
      continue;
    }
    if (file == nullptr) {
      file = &BlockFile(env, *this, &own);
      const File& f = *file;
      if (!f.is_open()) {
        if (f.error() != ENOENT) throw IoError("open", block_path, f.error());
        throw CorruptionError(
            block_path, absl::StrFormat("Block file %s is missing, but %d "
                                        "rows are sealed in it",
                                        block_path, sealed.rows()));
      }
    }
    const proto::SealedBlock& block = sealed.block(static_cast<int>(k));
    if (left > 0 && left <= kBytesToAskAhead) {
      file->NoReadAhead();
      AskForBlocks(*file, sealed, k, last);
      left = 0;
    }
    left -= std::min<uint64_t>(left, block.size());
    std::unique_ptr<char[]> stored(new char[block.size()]);
    if (block.size() > 0 &&
        !file->ReadAt(block.offset(), stored.get(), block.size())) {
      if (!file->eof()) throw IoError("read", block_path, file->error());
      throw CorruptionError(
          block_path, absl::StrFormat("Block file %s ends before block %d "
                                      "(bytes [%d, %d))",
                                      block_path, k, block.offset(),
                                      block.offset() + block.size()));
    }
    decoder.Add(k, std::move(stored));
  }
  decoder.Finish();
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
