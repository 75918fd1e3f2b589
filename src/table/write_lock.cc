/*
 * Takes the exclusive flock by polling, then reads the change counter and records this process's
 * id, both as 64-bit numbers at fixed offsets of the locked file. SetCounter writes through the
 * descriptor that holds the lock. ChangeCounter reads the same counter through its own descriptor
 * without taking the flock, so a reader never waits for a writer.
 */
#include "src/table/write_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/str_format.h"
#include "src/table/io_error.h"

namespace vireo {
namespace {

constexpr uint64_t kCounterOffset = 0;
constexpr uint64_t kHolderOffset = 8;

void Store64(uint64_t value, char* dst) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<char>(value >> (8 * i));
}

uint64_t Load64(const char* src) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    // Without the unsigned char step, a byte such as 0xFF could sign-extend and set every higher
    // bit.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(src[i]))
             << (8 * i);
  }
  return value;
}

// The number at `offset` of `file`; 0 when the file ends before it.
bool ReadNumber(File* file, uint64_t offset, uint64_t* value) {
  char bytes[8];
  if (file->ReadAt(offset, bytes, sizeof(bytes))) {
    *value = Load64(bytes);
    return true;
  }
  if (!file->eof()) return false;
  *value = 0;
  return true;
}

}  // namespace

WriteLock::WriteLock(Env* env, const std::string& path, const std::string& what,
                     absl::Duration timeout)
    : file_(File::Open(env, path, File::Mode::kUpdate)) {
  if (!file_.is_open()) throw IoError("open", path, file_.error());
  // flock has no timeout: try, then sleep a little longer each time, up to
  // 50 ms between tries, so that a short call of another writer costs a
  // waiter little and a long one costs no busy loop.
  const absl::Time deadline = absl::Now() + timeout;
  absl::Duration pause = absl::Microseconds(200);
  // The deadline is checked only after a failed try, so a zero timeout still gets one attempt.
  while (env->Flock(file_.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) throw IoError("lock", path, error);
    const absl::Time now = absl::Now();
    if (now >= deadline) {
      uint64_t holder = 0;
      // The result is ignored on purpose: if the read fails, holder stays 0 and the timeout is
      // still what gets reported.
      ReadNumber(&file_, kHolderOffset, &holder);
      throw IoError(
          absl::StrFormat("lock %s for writing (process %d is writing to it; "
                          "gave up after %s)",
                          what, holder, absl::FormatDuration(timeout)),
          path, EWOULDBLOCK);
    }
    // Pauses run 200, 400, 800 microseconds and so on; the last is cut to end at the deadline,
    // after which one more try follows.
    absl::SleepFor(std::min(pause, deadline - now));
    pause = std::min(pause * 2, absl::Milliseconds(50));
  }
  // Read only once the lock is held, so another writer's bump made during the wait is seen.
  if (!ReadNumber(&file_, kCounterOffset, &counter_)) {
    throw IoError("read", path, file_.error());
  }
  char holder[8];
  Store64(static_cast<uint64_t>(::getpid()), holder);
  if (!file_.WriteAt(kHolderOffset, holder, sizeof(holder))) {
    throw IoError("write", path, file_.error());
  }
}

void WriteLock::SetCounter(uint64_t counter) {
  char bytes[8];
  Store64(counter, bytes);
  if (!file_.WriteAt(kCounterOffset, bytes, sizeof(bytes))) {
    throw IoError("write", file_.path(), file_.error());
  }
  // Updated only after the write succeeds, so a throw leaves counter() at the old value.
  counter_ = counter;
}

std::optional<uint64_t> ChangeCounter::Read() {
  absl::MutexLock lock(&mutex_);
  if (!file_.is_open()) {
    file_ = File::Open(env_, path_, File::Mode::kRead);
    if (!file_.is_open()) {
      // file_ stays closed here, so the next call tries the open again and finds a file created
      // since.
      if (file_.error() == ENOENT) return 0;
      if (file_.error() == EACCES || file_.error() == EPERM) {
        return std::nullopt;
      }
      throw IoError("open", path_, file_.error());
    }
  }
  uint64_t counter = 0;
  if (!ReadNumber(&file_, kCounterOffset, &counter)) {
    throw IoError("read", path_, file_.error());
  }
  return counter;
}

void ChangeCounter::Close() {
  absl::MutexLock lock(&mutex_);
  file_.Close();
}

}  // namespace vireo
