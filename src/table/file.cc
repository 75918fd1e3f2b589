/*
 * Wraps the errno-style calls of an Env so that a failure is kept rather than lost. File methods
 * pass a failed call to Fail(), which stores errno in the handle and returns false, so a caller
 * tests the result and then reads error(). The free functions either hand errno back through an
 * int or throw IoError, and those that sync or transfer whole files are built on File. A
 * descriptor of -1 means that nothing is open, and every path that gives a descriptor up sets it
 * so.
 */
#include "src/table/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "src/table/io_error.h"

namespace vireo {

// Taking the descriptor and leaving -1 behind makes sure that just one of the two destructors
// closes it. The failure state is copied along with it.
File::File(File&& other) noexcept
    : env_(other.env_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      failed_(other.failed_),
      eof_(other.eof_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before env_ is overwritten, because it has to go back to the
    // Env that opened it.
    if (fd_ >= 0) env_->Close(fd_);
    env_ = other.env_;
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    failed_ = other.failed_;
    eof_ = other.eof_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) env_->Close(fd_);
}

File File::Open(Env* env, const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      break;
    case Mode::kCreate:
      flags |= O_WRONLY | O_CREAT;
      break;
    case Mode::kTruncate:
      flags |= O_WRONLY | O_TRUNC | O_CREAT;
      break;
    case Mode::kWrite:
      flags |= O_WRONLY;
      break;
    case Mode::kUpdate:
      flags |= O_RDWR | O_CREAT;
      break;
    case Mode::kDirectory:
      flags |= O_RDONLY | O_DIRECTORY;
      break;
  }
  File file(env, path, env->Open(path, flags, 0644));
  // A failed open still yields a File that knows its path and errno, so callers can build their
  // message from it.
  if (file.fd_ < 0) file.Fail();
  return file;
}

std::string File::error_text() const { return std::strerror(error_); }

// Must run straight after the failed call, before another call can overwrite errno. A later
// success does not clear failed_ or error_, so good() covers the handle's whole history while
// error() tells of the latest failure.
bool File::Fail() {
  error_ = errno;
  failed_ = true;
  return false;
}

bool File::WriteAt(uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = env_->PWrite(fd_, data, size, static_cast<off_t>(offset));
    if (n < 0) return Fail();
    // After a short write the loop goes on with the rest: of 10 bytes at offset 100, if 4 are
    // taken, the next call writes 6 at 104. When a later round fails, the earlier bytes stay in
    // the file.
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool File::ReadAt(uint64_t offset, char* dst, size_t size) {
  while (size > 0) {
    const ssize_t n = env_->PRead(fd_, dst, size, static_cast<off_t>(offset));
    if (n < 0) return Fail();
    // A read of zero bytes is the end of the file and sets no errno. error_ is therefore zeroed,
    // so that no older errno passes for the cause, and callers must ask eof().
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
  if (env_->Fstat(fd_, &st) != 0) return Fail();
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::Truncate(uint64_t size) {
  return env_->Ftruncate(fd_, static_cast<off_t>(size)) == 0 || Fail();
}

bool File::Sync() { return env_->Fdatasync(fd_) == 0 || Fail(); }

void File::StartWriteBack(uint64_t offset, uint64_t size) {
  // A default-constructed File has a null env_, so the descriptor is tested before env_ is used.
  // On a handle that is not open, the hint does nothing.
  if (fd_ >= 0) {
    env_->StartWriteBack(fd_, static_cast<off_t>(offset),
                         static_cast<off_t>(size));
  }
}

void File::WillNeed(uint64_t offset, uint64_t size) {
  if (fd_ >= 0) {
    env_->WillNeed(fd_, static_cast<off_t>(offset), static_cast<off_t>(size));
  }
}

bool File::Cached(uint64_t offset) {
  return fd_ >= 0 && env_->Cached(fd_, static_cast<off_t>(offset));
}

void File::NoReadAhead() {
  if (fd_ >= 0) env_->NoReadAhead(fd_);
}

bool File::SyncAll() { return env_->Fsync(fd_) == 0 || Fail(); }

bool File::TryLock() {
  return env_->Flock(fd_, LOCK_EX | LOCK_NB) == 0 || Fail();
}

bool File::Close() {
  // Closing a handle that is not open returns false and leaves error() as it was.
  if (fd_ < 0) return false;
  // fd_ becomes -1 before the close runs, so the destructor does not close the same number again
  // even when this close fails.
  return env_->Close(std::exchange(fd_, -1)) == 0 || Fail();
}

PathKind StatPath(Env* env, const std::string& path) {
  struct stat st;
  if (env->Stat(path, &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, as for "a/b" where "a" is a
    // regular file, so nothing can exist at the path.
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    throw IoError("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool FileSize(Env* env, const std::string& path, uint64_t* size) {
  struct stat st;
  if (env->Stat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw IoError("stat", path, errno);
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

namespace {

// Reads errno right after the call whose result it gets. On success *error keeps its old value.
bool Done(int rc, int* error) {
  if (rc == 0) return true;
  *error = errno;
  return false;
}

}  // namespace

bool RemoveFile(Env* env, const std::string& path, int* error) {
  return Done(env->Unlink(path), error);
}

bool RenameFile(Env* env, const std::string& from, const std::string& to,
                int* error) {
  return Done(env->Rename(from, to), error);
}

bool LinkFile(Env* env, const std::string& from, const std::string& to,
              int* error) {
  return Done(env->Link(from, to), error);
}

bool MakeDir(Env* env, const std::string& path, int* error) {
  return Done(env->Mkdir(path, 0755), error);
}

bool SyncDir(Env* env, const std::string& dir, int* error) {
  File f = File::Open(env, dir, File::Mode::kDirectory);
  // Whether the open or the fsync failed, its errno is in the handle.
  if (!f.is_open() || !f.SyncAll()) {
    *error = f.error();
    return false;
  }
  return true;
}

void SyncAll(Env* env, size_t count, const std::vector<File*>& files,
             const std::vector<std::string>& dirs) {
  // Repeated directories count here: no files and one directory listed three times make 3, which
  // takes the syncfs path. That path does not look at `files`.
  if (!SyncsAtOnce(count + dirs.size())) {
    for (File* file : files) {
      if (!file->Sync())
        throw IoError("fdatasync", file->path(), file->error());
    }
    // Each directory once: a call that makes several sub-tables lists the
    // table's directory for each.
    absl::flat_hash_set<std::string> synced;
    int err = 0;
    for (const std::string& dir : dirs) {
      if (!synced.insert(dir).second) continue;
      if (!SyncDir(env, dir, &err)) throw IoError("fsync directory", dir, err);
    }
    return;
  }
  // The descriptor only selects the file system to sync. An empty `dirs` makes at() throw
  // std::out_of_range.
  File anchor = File::Open(env, dirs.at(0), File::Mode::kDirectory);
  if (!anchor.is_open()) throw IoError("open", dirs[0], anchor.error());
  if (env->Syncfs(anchor.fd()) != 0) throw IoError("syncfs", dirs[0], errno);
}

std::vector<std::string> ListDir(Env* env, const std::string& dir) {
  std::vector<std::string> names;
  // This Env call returns the errno value itself, so errno is not consulted.
  if (const int error = env->ListDir(dir, &names); error != 0) {
    throw IoError("list directory", dir, error);
  }
  return names;
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/x" would give an empty string. Otherwise "a/b/c" gives "a/b".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ReadWholeFile(Env* env, const std::string& path, std::string* content) {
  File f = File::Open(env, path, File::Mode::kRead);
  if (!f.is_open()) {
    if (f.error() == ENOENT || f.error() == ENOTDIR) return false;
    throw IoError("open", path, f.error());
  }
  uint64_t size = 0;
  if (!f.Size(&size)) throw IoError("stat", path, f.error());
  content->resize(size);
  if (size > 0 && !f.ReadAt(0, content->data(), size)) {
    // A file that shrinks after its size was taken ends the read early with error() at 0, so EIO
    // is reported instead.
    throw IoError("read", path, f.eof() ? EIO : f.error());
  }
  return true;
}

void WriteWholeFile(Env* env, const std::string& path,
                    const std::string& content, bool sync) {
  // The old content is gone once this open succeeds, so a failure further on leaves the file empty
  // or partly written.
  File f = File::Open(env, path, File::Mode::kTruncate);
  if (!f.is_open()) throw IoError("open", path, f.error());
  if (!f.WriteAt(0, content.data(), content.size())) {
    throw IoError("write", path, f.error());
  }
  if (sync && !f.Sync()) throw IoError("fdatasync", path, f.error());
  // Closed explicitly because the destructor would drop the error.
  if (!f.Close()) throw IoError("close", path, f.error());
}

}  // namespace vireo
