// The file layer: every access of the engine to the file system goes through
// here, so that the write order below is kept in one place and tests can
// reason about what reached the disk.
//
// Write order (what must be durable before the next step may happen):
//
//   Metadata replacement of a file F (AtomicWriteProto, proto_io.h):
//     1. F.back is written and fdatasync'ed;
//     2. F.lock is created and the directory is fsync'ed, which makes the
//        entries of both F.back and F.lock durable: from here on readers use
//        F.back;
//     3. F is rewritten and fdatasync'ed (the directory is fsync'ed as well
//        when F did not exist before);
//     4. F.lock, then F.back are removed. Their removal need not be durable:
//        a lock that reappears after power loss points at a complete F.back
//        equal to F.
//
//   A change of a sub-table's rows (sub_table.h):
//     1. mess.lock is created and the directory is fsync'ed, before any
//        column file grows;
//     2. the column files are appended to (or cut) and fdatasync'ed;
//     3. the sub-table's META.pb is replaced as above: the commit point;
//     4. mess.lock is removed.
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

namespace vireo {

// A move-only handle owning one open file descriptor. Operations report
// failure by their result; `error()` then holds errno. Like a stream, the
// handle remembers whether any operation failed (`good()`) and whether a read
// met the end of the file (`eof()`).
class File {
 public:
  enum class Mode {
    kRead,      // read only; the file must exist
    kAppend,    // write only, appending; created when missing
    kTruncate,  // write only; created when missing, emptied when present
    kWrite,     // write only; the file must exist, nothing is emptied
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
  static File Open(const std::string& path, Mode mode);

  bool is_open() const { return fd_ >= 0; }
  bool good() const { return !failed_; }
  bool eof() const { return eof_; }
  int error() const { return error_; }
  // strerror of error().
  std::string error_text() const;

  // Writes all `size` bytes at the end of the file (loops on short writes
  // and EINTR).
  bool Append(const char* data, size_t size);
  // Reads `size` bytes at `offset` into `dst`. Fails, setting eof(), when the
  // file ends first.
  bool ReadAt(uint64_t offset, char* dst, size_t size);
  // Current length of the file in bytes.
  bool Size(uint64_t* size);
  // Sets the length of the file; extends with zero bytes.
  bool Truncate(uint64_t size);
  // Makes the file's data (and its length) durable: fdatasync.
  bool Sync();
  // Closes the descriptor, reporting an error of the close itself (a write
  // error that shows only then).
  bool Close();

 private:
  explicit File(int fd) : fd_(fd) {}
  bool Fail();

  int fd_ = -1;
  int error_ = 0;
  bool failed_ = false;
  bool eof_ = false;
};

enum class PathKind { kMissing, kFile, kDirectory, kOther };

// What is at `path`. Throws IoError for errors other than a missing path.
PathKind StatPath(const std::string& path);

// Length of the file at `path` in *size. Returns false when nothing is
// there; throws IoError for other errors.
bool FileSize(const std::string& path, uint64_t* size);

// Removes the file at `path`. Returns false (errno in *error) on failure.
bool RemoveFile(const std::string& path, int* error);

// Makes the entries of directory `dir` durable (fsync on the directory).
// Returns false (errno in *error) on failure.
bool SyncDir(const std::string& dir, int* error);

// The directory part of `path`: everything before its last "/", "/" for a
// path directly under the root, "." for a bare name.
std::string DirName(const std::string& path);

// Reads the whole file into *content. Returns false when the file cannot be
// opened for reading; throws IoError when it opens but cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);

// Writes `content` to `path`, creating or emptying it, then fdatasync's it
// when `sync` is true and closes it. Throws IoError on any failure.
void WriteWholeFile(const std::string& path, const std::string& content,
                    bool sync);

}  // namespace vireo

#endif  // VIREO_TABLE_FILE_H_
