// WriteLock: the table's exclusive write lock, held for one writing call.
//
// The lock is an advisory flock on the file "LOCK" in the table directory,
// taken through a descriptor opened for the call alone and closed when the
// WriteLock is destroyed. Two Table objects of one process, or a parent and
// a child forked from it, therefore exclude each other exactly as two
// processes do, and nothing is held between calls.
//
// The same file carries two numbers that are hints, never synced (a power
// loss ends every process that could have cached anything):
//   bytes [0, 8)   the change counter, little-endian: every writing call
//                  bumps it before it changes anything and again when it
//                  ends, so an object whose view was read at another value
//                  knows that it must read the table again;
//   bytes [8, 16)  the process id of the last process that took the lock,
//                  named when another one gives up waiting for it.
// A missing or short file reads as counter 0.
//
// Thread-safety: a WriteLock is used by one thread; ChangeCounter's methods
// may be called from any thread.
#ifndef VIREO_TABLE_WRITE_LOCK_H_
#define VIREO_TABLE_WRITE_LOCK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "src/table/env.h"
#include "src/table/file.h"

namespace vireo {

class WriteLock {
 public:
  // Creates the file at `path` when missing and waits up to `timeout` for
  // its lock. Throws IoError when the file cannot be opened or locked, and
  // when the wait times out (errno EWOULDBLOCK; the message names `what`,
  // the thing being locked, and the process that held the lock last).
  WriteLock(Env* env, const std::string& path, const std::string& what,
            absl::Duration timeout);

  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // Releases the lock (closing the descriptor).
  ~WriteLock() = default;

  // The change counter as it was when the lock was taken.
  uint64_t counter() const { return counter_; }
  // Stores a new change counter. Throws IoError.
  void SetCounter(uint64_t counter);

 private:
  File file_;
  uint64_t counter_ = 0;
};

// A reader's look at the change counter of a table, through a read-only
// descriptor kept open between looks (a pread costs about what a stat does).
// Never creates the file.
class ChangeCounter {
 public:
  explicit ChangeCounter(Env* env, std::string path)
      : env_(env), path_(std::move(path)) {}

  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;

  // The counter now; 0 while the file is missing; nothing when this process
  // may not read it (another user's table: the caller must then assume that
  // anything changed). Throws IoError for other failures.
  std::optional<uint64_t> Read() ABSL_LOCKS_EXCLUDED(mutex_);
  // Closes the descriptor.
  void Close() ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  Env* const env_;
  const std::string path_;
  absl::Mutex mutex_;
  File file_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace vireo

#endif  // VIREO_TABLE_WRITE_LOCK_H_
