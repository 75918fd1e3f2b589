// Env: the engine's one seam to the operating system. Every system call the
// engine makes on the file system goes through an Env, so that a test can
// stand in for the operating system: fail a call, count the calls, or stop
// the process at a chosen call and rebuild the directory tree as a power loss
// would leave it.
//
// The methods mirror the POSIX calls of the same names: they return what the
// call returns and leave errno set on failure. The default implementations
// are the plain calls (retrying EINTR where the call allows it), so the real
// environment costs one virtual call per system call.
//
// Thread-safety: Default() is safe for concurrent use; a derived Env must be
// as well if the table using it is shared between threads.
#ifndef VIREO_TABLE_ENV_H_
#define VIREO_TABLE_ENV_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vireo {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The real operating system; never destroyed.
  static Env* Default();

  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual int Close(int fd);
  virtual ssize_t PWrite(int fd, const char* data, size_t size, off_t offset);
  virtual ssize_t PRead(int fd, char* data, size_t size, off_t offset);
  virtual int Fstat(int fd, struct stat* st);
  virtual int Stat(const std::string& path, struct stat* st);
  virtual int Ftruncate(int fd, off_t size);
  // Makes a file's data and length durable.
  virtual int Fdatasync(int fd);
  // Makes a file durable with all its metadata; on a directory, makes its
  // entries (creations, removals, renames) durable.
  virtual int Fsync(int fd);
  // Makes everything on the file system holding `fd` durable: the data of
  // every file and the entries of every directory.
  virtual int Syncfs(int fd);
  // Starts writing back the dirty pages of a byte range of a file without
  // waiting for them (sync_file_range with SYNC_FILE_RANGE_WRITE). Makes
  // nothing durable: a later sync still must; it only lets the disk work
  // while the caller goes on.
  virtual int StartWriteBack(int fd, off_t offset, off_t size);
  // Asks the kernel to read a byte range of a file into the page cache
  // without waiting for it (posix_fadvise with POSIX_FADV_WILLNEED).
  // Returns 0, or an errno value; changes nothing but the cache.
  virtual int WillNeed(int fd, off_t offset, off_t size);
  // Whether the byte at `offset` of a file is in the page cache: a read of
  // it that may not wait for the disk (preadv2 with RWF_NOWAIT) gets it.
  // Advisory: false too where the kernel cannot tell.
  virtual bool Cached(int fd, off_t offset);
  // Stops the kernel reading ahead of the reads through `fd`
  // (posix_fadvise with POSIX_FADV_RANDOM). Returns 0, or an errno value.
  virtual int NoReadAhead(int fd);
  virtual int Unlink(const std::string& path);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Link(const std::string& from, const std::string& to);
  virtual int Mkdir(const std::string& path, mode_t mode);
  virtual int Flock(int fd, int operation);
  // The names in directory `path` (without "." and ".."), in no particular
  // order. Returns 0, or an errno value.
  virtual int ListDir(const std::string& path, std::vector<std::string>* names);
};

}  // namespace vireo

#endif  // VIREO_TABLE_ENV_H_
