#include "src/table/write_lock.h"

#include <errno.h>
#include <sys/stat.h>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "src/table/io_error.h"

namespace vireo {
namespace {

struct Registry {
  absl::Mutex mutex;
  // The locks this process holds, by the identity of the locked file.
  absl::flat_hash_map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteLock>> held
      ABSL_GUARDED_BY(mutex);
};

// Never destroyed: locks may be released during exit.
Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

std::shared_ptr<WriteLock> WriteLock::Acquire(Env* env, const std::string& path,
                                              const std::string& what) {
  File file = File::Open(env, path, File::Mode::kCreate);
  if (!file.is_open()) throw IoError("open", path, file.error());
  struct stat st;
  if (env->Stat(path, &st) != 0) throw IoError("stat", path, errno);
  const Key key(st.st_dev, st.st_ino);

  Registry& registry = TheRegistry();
  absl::MutexLock lock(&registry.mutex);
  if (auto it = registry.held.find(key); it != registry.held.end()) {
    if (std::shared_ptr<WriteLock> held = it->second.lock()) return held;
  }
  if (!file.TryLock()) {
    if (file.error() == EWOULDBLOCK) {
      throw IoError(absl::StrFormat("lock %s for writing (another process "
                                    "is writing to it)",
                                    what),
                    path, file.error());
    }
    throw IoError("lock", path, file.error());
  }
  std::shared_ptr<WriteLock> acquired(new WriteLock(key, std::move(file)));
  registry.held[key] = acquired;
  return acquired;
}

WriteLock::~WriteLock() {
  Registry& registry = TheRegistry();
  absl::MutexLock lock(&registry.mutex);
  auto it = registry.held.find(key_);
  if (it != registry.held.end() && it->second.expired()) {
    registry.held.erase(it);
  }
  // Unlocked before another Acquire can look, which would otherwise find the
  // entry gone and the file still locked by this descriptor.
  file_.Close();
}

}  // namespace vireo
