// The file layer: every access of the engine to the file system goes through
// here (and, below it, through an Env), so that the write order below is kept
// in one place and tests can reason about what reached the disk.
//
// Write order (what must be durable before the next step may happen). A
// rename or a removal is durable once its directory was fsync'ed; a file's
// content once the file was fdatasync'ed.
//
//   Metadata replacement of a file F (AtomicWriteProto, proto_io.h):
//     1. F.tmp receives the new content, is fdatasync'ed and renamed to
//        F.back (replacing any older backup at once);
//     2. F.lock is created unless it exists, and the directory is fsync'ed:
//        the commit point. From here on the lock and the new backup are
//        durable, and readers use F.back;
//     3. F.back is linked to F.tmp, which is renamed to F (the same, already
//        durable bytes; a copy is written and fdatasync'ed where the file
//        system has no hard links);
//     4. F.lock, then F.back are removed. Neither this removal nor the
//        rename of step 3 needs to be durable: after a power loss the lock
//        reappears with a backup that holds the new content.
//   A reader never sees a partly written F or F.back: both only ever change
//   by a rename.
//
//   A writing call (table.h, table_log.h): rows sent straight to column
//   files are written past every committed row and made durable, then the
//   call's record is appended to the table log and fdatasync'ed: the commit
//   point. A checkpoint makes the rows the log holds durable in the column
//   files, then replaces the registry, the listing and each changed
//   sub-table's META.pb, then empties the log.
//
//   A new directory is made durable by fsync'ing its parent, a new file by
//   fsync'ing its directory.
//
// Thread-safety: a File is a plain value owned by one thread at a time; the
// free functions are safe to call from any thread.
#ifndef VIREO_TABLE_FILE_H_
#define VIREO_TABLE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/table/env.h"

namespace vireo {

// A move-only handle owning one open file descriptor, opened through an Env.
// Operations report failure by their result; `error()` then holds errno.
// Like a stream, the handle remembers whether any operation failed (`good()`)
// and whether a read met the end of the file (`eof()`).
class File {
 public:
  enum class Mode {
    kRead,      // read only; the file must exist
    kCreate,    // write only; created when missing, nothing is emptied
    kTruncate,  // write only; created when missing, emptied when present
    kWrite,     // write only; the file must exist, nothing is emptied
    kUpdate,    // read and write; created when missing, nothing is emptied
    kDirectory  // read only, a directory (to fsync it)
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the descriptor; an error on closing is ignored here. Call Close()
  // where it matters.
  ~File();

  // Opens `path`. The result is not open when that failed.
  static File Open(Env* env, const std::string& path, Mode mode);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the file was opened by.
  const std::string& path() const { return path_; }
  bool good() const { return !failed_; }
  bool eof() const { return eof_; }
  int error() const { return error_; }
  // strerror of error().
  std::string error_text() const;

  // Writes all `size` bytes at `offset` (loops on short writes).
  bool WriteAt(uint64_t offset, const char* data, size_t size);
  // Reads `size` bytes at `offset` into `dst`. Fails, setting eof(), when the
  // file ends first.
  bool ReadAt(uint64_t offset, char* dst, size_t size);
  // Current length of the file in bytes.
  bool Size(uint64_t* size);
  // Sets the length of the file; extends with zero bytes.
  bool Truncate(uint64_t size);
  // Makes the file's data (and its length) durable: fdatasync.
  bool Sync();
  // Starts writing back bytes [offset, offset + size) without waiting and
  // without making anything durable. Advisory: a failure is left to the
  // sync that follows, and does not change good().
  void StartWriteBack(uint64_t offset, uint64_t size);
  // Asks for bytes [offset, offset + size) to be read ahead into the page
  // cache. Advisory: a failure changes nothing, not good() either.
  void WillNeed(uint64_t offset, uint64_t size);
  // Whether the byte at `offset` is in the page cache (see Env::Cached).
  bool Cached(uint64_t offset);
  // Stops the kernel reading ahead of reads through this descriptor.
  // Advisory, as WillNeed.
  void NoReadAhead();
  // Makes the file and its metadata durable: fsync (on a directory: its
  // entries).
  bool SyncAll();
  // Takes an exclusive advisory lock on the file without waiting (flock);
  // fails with EWOULDBLOCK when another open file holds it. The lock lasts
  // until the descriptor is closed.
  bool TryLock();
  // Closes the descriptor, reporting an error of the close itself (a write
  // error that shows only then).
  bool Close();

 private:
  File(Env* env, std::string path, int fd)
      : env_(env), path_(std::move(path)), fd_(fd) {}
  bool Fail();

  Env* env_ = nullptr;
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool failed_ = false;
  bool eof_ = false;
};

enum class PathKind { kMissing, kFile, kDirectory, kOther };

// What is at `path`. Throws IoError for errors other than a missing path.
PathKind StatPath(Env* env, const std::string& path);

// Length of the file at `path` in *size. Returns false when nothing is
// there; throws IoError for other errors.
bool FileSize(Env* env, const std::string& path, uint64_t* size);

// Each returns false (errno in *error) on failure.
bool RemoveFile(Env* env, const std::string& path, int* error);
bool RenameFile(Env* env, const std::string& from, const std::string& to,
                int* error);
bool LinkFile(Env* env, const std::string& from, const std::string& to,
              int* error);
// Creates one directory (its parent must exist).
bool MakeDir(Env* env, const std::string& path, int* error);
// Makes the entries of directory `dir` durable (fsync on the directory).
bool SyncDir(Env* env, const std::string& dir, int* error);

// Makes durable, together, the data of `count` files and the entries of
// every directory in `dirs`. A few are synced one by one (fdatasync of each
// of `files`, which then holds them all, open; fsync of each directory);
// from kSyncAllAtOnce on, one syncfs of the file system holding `dirs[0]`
// makes them all durable at once, which costs about as much as one
// fdatasync instead of one per file, and needs no descriptor kept open
// (callers close their files then; see SyncsAtOnce). syncfs also writes
// back other processes' pending data on that file system.
// REQUIRES: all of them are on one file system; `dirs` is not empty when
// syncing at once. Throws IoError.
inline constexpr size_t kSyncAllAtOnce = 3;
inline bool SyncsAtOnce(size_t count) { return count >= kSyncAllAtOnce; }
void SyncAll(Env* env, size_t count, const std::vector<File*>& files,
             const std::vector<std::string>& dirs);

// The names in directory `dir`. Throws IoError on failure.
std::vector<std::string> ListDir(Env* env, const std::string& dir);

// The directory part of `path`: everything before its last "/", "/" for a
// path directly under the root, "." for a bare name.
std::string DirName(const std::string& path);

// Reads the whole file into *content. Returns false when the file cannot be
// opened for reading because it is missing; throws IoError when it exists but
// cannot be read.
bool ReadWholeFile(Env* env, const std::string& path, std::string* content);

// Writes `content` to `path`, creating or emptying it, then fdatasync's it
// when `sync` is true and closes it. Throws IoError on any failure.
void WriteWholeFile(Env* env, const std::string& path,
                    const std::string& content, bool sync);

}  // namespace vireo

#endif  // VIREO_TABLE_FILE_H_
