/*
 * Runs a function over 0 to n-1 on the calling thread and a few helpers. They draw indexes from
 * one shared atomic counter, and exceptions are collected by index until all threads have
 * finished.
 */
#include "src/table/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace vireo {
namespace {

constexpr int64_t kMaxHelpers = 7;

}  // namespace

void Failures::RethrowFirst() {
  absl::MutexLock lock(&mutex_);
  if (failures_.empty()) return;
  // Picks the lowest failed index, whatever order the threads failed in.
  std::rethrow_exception(std::min_element(failures_.begin(), failures_.end(),
                                          [](const auto& a, const auto& b) {
                                            return a.first < b.first;
                                          })
                             ->second);
}

int HelperThreads(int64_t tasks) {
  const auto cores =
      static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  // The caller works too, hence the minus ones: 8 cores and 3 tasks give 2 helpers, and 0 tasks
  // give 0.
  return static_cast<int>(
      std::max<int64_t>(0, std::min({cores - 1, kMaxHelpers, tasks - 1})));
}

void ParallelFor(int64_t n, const std::function<void(int64_t i)>& fn) {
  std::atomic<int64_t> next{0};
  Failures failures;
  auto work = [&] {
    for (int64_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        // A failure does not stop the loop; the remaining indexes still run.
        failures.Add(i);
      }
    }
  };
  std::vector<std::thread> helpers;
  const int count = HelperThreads(n);
  helpers.reserve(static_cast<size_t>(count));
  for (int h = 0; h < count; ++h) helpers.emplace_back(work);
  work();
  // The helpers use this function's locals by reference, so they must end before it rethrows.
  for (std::thread& helper : helpers) helper.join();
  failures.RethrowFirst();
}

}  // namespace vireo
