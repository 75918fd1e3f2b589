/*
 * Passes file and directory operations to the Linux system calls, through one process-wide object
 * that holds no state here. Open, positioned reads and writes, truncation and locking go through a
 * retry loop, so a signal doesn't surface as a failure. Errors come back in two ways: as -1 with
 * the reason in errno, or, from the two fadvise calls and the directory listing, as the error
 * number itself, with 0 for success.
 */
#include "src/table/env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace vireo {
namespace {

// Calls `call` again while it fails with EINTR; returns what it returned.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace

Env* Env::Default() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static Env* const env = new Env();
  return env;
}

int Env::Open(const std::string& path, int flags, mode_t mode) {
  return RetryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); });
}

// close() releases the descriptor even when it fails with EINTR: no retry.
int Env::Close(int fd) { return ::close(fd); }

// A short count is returned as it is: only EINTR is retried, so the caller must continue after a
// partial write.
ssize_t Env::PWrite(int fd, const char* data, size_t size, off_t offset) {
  return RetryOnInterrupt([&] { return ::pwrite(fd, data, size, offset); });
}

ssize_t Env::PRead(int fd, char* data, size_t size, off_t offset) {
  return RetryOnInterrupt([&] { return ::pread(fd, data, size, offset); });
}

int Env::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int Env::Stat(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st);
}

int Env::Ftruncate(int fd, off_t size) {
  return RetryOnInterrupt([&] { return ::ftruncate(fd, size); });
}

int Env::Fdatasync(int fd) { return ::fdatasync(fd); }

int Env::Fsync(int fd) { return ::fsync(fd); }

int Env::Syncfs(int fd) { return ::syncfs(fd); }

int Env::WillNeed(int fd, off_t offset, off_t size) {
  return ::posix_fadvise(fd, offset, size, POSIX_FADV_WILLNEED);
}

bool Env::Cached(int fd, off_t offset) {
  char byte;
  struct iovec one = {&byte, 1};
  // RWF_NOWAIT makes the read fail rather than wait for the disk. An offset at the end of the file
  // yields 0 bytes, hence false.
  return ::preadv2(fd, &one, 1, offset, RWF_NOWAIT) == 1;
}

int Env::NoReadAhead(int fd) {
  // Offset 0 with length 0 covers the whole file.
  return ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

int Env::StartWriteBack(int fd, off_t offset, off_t size) {
  // Starts the writing without waiting for it, so it gives no durability.
  return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE);
}

int Env::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

int Env::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int Env::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str());
}

int Env::Mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode);
}

int Env::Flock(int fd, int operation) {
  return RetryOnInterrupt([&] { return ::flock(fd, operation); });
}

int Env::ListDir(const std::string& path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  names->clear();
  // readdir() returns null both at the end and on failure; only errno, cleared before each call,
  // tells them apart.
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0) {
      names->emplace_back(entry->d_name);
    }
    errno = 0;
  }
  // Saved first, since closedir() may change errno.
  const int error = errno;
  ::closedir(dir);
  return error;
}

}  // namespace vireo
