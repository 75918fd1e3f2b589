#include "src/table/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace vireo {
namespace {

constexpr int64_t kMaxHelpers = 7;

}  // namespace

int HelperThreads(int64_t tasks) {
  const auto cores =
      static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(
      std::max<int64_t>(0, std::min({cores - 1, kMaxHelpers, tasks - 1})));
}

void ParallelFor(int64_t n, const std::function<void(int64_t i)>& fn) {
  std::atomic<int64_t> next{0};
  absl::Mutex mutex;
  std::vector<std::pair<int64_t, std::exception_ptr>> failures;
  auto work = [&] {
    for (int64_t i = next++; i < n; i = next++) {
      try {
        fn(i);
      } catch (...) {
        absl::MutexLock lock(&mutex);
        failures.emplace_back(i, std::current_exception());
      }
    }
  };
  std::vector<std::thread> helpers;
  const int count = HelperThreads(n);
  helpers.reserve(static_cast<size_t>(count));
  for (int h = 0; h < count; ++h) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (!failures.empty()) {
    std::rethrow_exception(std::min_element(failures.begin(), failures.end(),
                                            [](const auto& a, const auto& b) {
                                              return a.first < b.first;
                                            })
                               ->second);
  }
}

}  // namespace vireo
