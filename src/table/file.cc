#include "src/table/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "src/table/io_error.h"

namespace vireo {

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      failed_(other.failed_),
      eof_(other.eof_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    failed_ = other.failed_;
    eof_ = other.eof_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File File::Open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kAppend:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case Mode::kTruncate:
      flags |= O_WRONLY | O_TRUNC | O_CREAT;
      break;
    case Mode::kWrite:
      flags |= O_WRONLY;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  File file(fd);
  if (fd < 0) file.Fail();
  return file;
}

std::string File::error_text() const { return std::strerror(error_); }

bool File::Fail() {
  error_ = errno;
  failed_ = true;
  return false;
}

bool File::Append(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool File::ReadAt(uint64_t offset, char* dst, size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail();
    }
    if (n == 0) {
      eof_ = true;
      failed_ = true;
      error_ = 0;
      return false;
    }
    dst += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool File::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail();
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Truncate(uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || Fail();
}

bool File::Sync() { return ::fdatasync(fd_) == 0 || Fail(); }

bool File::Close() {
  if (fd_ < 0) return false;
  int rc = ::close(std::exchange(fd_, -1));
  // After close() the descriptor is gone even on EINTR; do not retry.
  return rc == 0 || Fail();
}

PathKind StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    throw IoError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool FileSize(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw IoError("stat", path, errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool RemoveFile(const std::string& path, int* error) {
  if (::unlink(path.c_str()) == 0) return true;
  *error = errno;
  return false;
}

bool SyncDir(const std::string& dir, int* error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) *error = errno;
  ::close(fd);
  return ok;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  File f = File::Open(path, File::Mode::kRead);
  if (!f.is_open()) return false;
  uint64_t size = 0;
  if (!f.Size(&size)) throw IoError("stat", path, f.error());
  content->resize(size);
  if (size > 0 && !f.ReadAt(0, content->data(), size)) {
    throw IoError("read", path, f.eof() ? EIO : f.error());
  }
  return true;
}

void WriteWholeFile(const std::string& path, const std::string& content,
                    bool sync) {
  File f = File::Open(path, File::Mode::kTruncate);
  if (!f.is_open()) throw IoError("open", path, f.error());
  if (!f.Append(content.data(), content.size())) {
    throw IoError("write", path, f.error());
  }
  if (sync && !f.Sync()) throw IoError("fdatasync", path, f.error());
  if (!f.Close()) throw IoError("close", path, f.error());
}

}  // namespace vireo
