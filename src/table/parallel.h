// Work spread over the machine's cores: the decoding and encoding of
// sealed blocks, whose cost is the codec's, not the file system's.
#ifndef VIREO_TABLE_PARALLEL_H_
#define VIREO_TABLE_PARALLEL_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace vireo {

// Helper threads that work on `tasks` tasks besides the calling thread: one
// for each further core, at most 7, and fewer than the tasks.
int HelperThreads(int64_t tasks);

// What tasks numbered in order threw, from any thread; the lowest task's
// failure is the one reported.
class Failures {
 public:
  // Records what the current exception handler caught, for task `i`.
  void Add(int64_t i) {
    absl::MutexLock lock(&mutex_);
    failures_.emplace_back(i, std::current_exception());
  }
  // Rethrows the failure of the lowest task, if any failed.
  void RethrowFirst();

 private:
  absl::Mutex mutex_;
  std::vector<std::pair<int64_t, std::exception_ptr>> failures_
      ABSL_GUARDED_BY(mutex_);
};

// Runs fn(i) for every i in [0, n), on the calling thread and on
// HelperThreads(n) helpers, and returns once every call has returned. What
// the calls throw is rethrown here, the lowest i's first. fn must not use
// the Env: file system calls stay on the calling thread, in its order.
void ParallelFor(int64_t n, const std::function<void(int64_t i)>& fn);

}  // namespace vireo

#endif  // VIREO_TABLE_PARALLEL_H_
