// WriteLock: the advisory exclusive lock (flock) that makes one process at a
// time the writer of a table. Every holder in this process of the lock on
// one file shares one descriptor, so that several Table objects of one
// process (and a child forked from it, which inherits the descriptor) do not
// lock each other out; another process that asks for it gets an error.
//
// Thread-safety: Acquire may be called from any thread; a WriteLock is
// immutable and released when its last holder drops it.
#ifndef VIREO_TABLE_WRITE_LOCK_H_
#define VIREO_TABLE_WRITE_LOCK_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "src/table/env.h"
#include "src/table/file.h"

namespace vireo {

class WriteLock {
 public:
  // Creates the file at `path` when missing and locks it, or shares the lock
  // this process already holds on it. Throws IoError when the file cannot be
  // opened or another process holds the lock (errno EWOULDBLOCK; the message
  // names `what`, the thing being locked).
  static std::shared_ptr<WriteLock> Acquire(Env* env, const std::string& path,
                                            const std::string& what);

  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // Releases the lock (closing the descriptor) and forgets it.
  ~WriteLock();

 private:
  using Key = std::pair<dev_t, ino_t>;
  WriteLock(Key key, File file) : key_(key), file_(std::move(file)) {}

  const Key key_;
  File file_;
};

}  // namespace vireo

#endif  // VIREO_TABLE_WRITE_LOCK_H_
