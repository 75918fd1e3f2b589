#include "src/table/proto_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "absl/strings/str_cat.h"
#include "src/proto/table.pb.h"
#include "src/table/check.h"
#include "src/table/file.h"
#include "src/table/io_error.h"

namespace vireo {
namespace {

std::string Serialize(const std::string& path,
                      const google::protobuf::Message& proto) {
  std::string bytes;
  if (!proto.SerializePartialToString(&bytes)) {
    throw IoError("serialize", path, EINVAL);
  }
  return bytes;
}

// Ends the process: called once a replacement has become visible to readers
// and cannot be finished.
[[noreturn]] void Unrecoverable(const std::string& what) noexcept {
  GOOGLE_LOG(ERROR) << what;
  VIREO_CHECK(false) << "Write routine failed. Cannot recover.";
  std::abort();  // Not reached: the check above throws out of a noexcept.
}

// Second half of a replacement: the lock exists (or existed before the
// replacement started); writes the target, then removes both companions.
// `lock_created` tells whether this call created the lock, in which case
// every failure is unrecoverable; otherwise a failure to write the target
// leaves the earlier backup authoritative and may be reported.
void FinishReplacement(const std::string& path, const std::string& bytes,
                       bool target_existed, bool lock_created) {
  const std::string dir = DirName(path);
  int err = 0;
  if (lock_created && !SyncDir(dir, &err)) {
    Unrecoverable(IoError("fsync directory", dir, err).what());
  }
  try {
    WriteWholeFile(path, bytes, /*sync=*/true);
  } catch (const IoError& e) {
    if (lock_created) Unrecoverable(e.what());
    throw;
  }
  if (!target_existed && !SyncDir(dir, &err)) {
    if (lock_created)
      Unrecoverable(IoError("fsync directory", dir, err).what());
    throw IoError("fsync directory", dir, err);
  }
  if (!RemoveFile(absl::StrCat(path, ".lock"), &err)) {
    Unrecoverable(IoError("remove", absl::StrCat(path, ".lock"), err).what());
  }
  if (!RemoveFile(absl::StrCat(path, ".back"), &err)) {
    Unrecoverable(IoError("remove", absl::StrCat(path, ".back"), err).what());
  }
}

}  // namespace

void WriteProto(const std::string& path, const google::protobuf::Message& proto,
                bool sync) {
  WriteWholeFile(path, Serialize(path, proto), sync);
}

bool ReadProto(const std::string& path, google::protobuf::Message* proto) {
  std::string content;
  if (!ReadWholeFile(path, &content)) return false;
  proto->Clear();
  std::istringstream in_meta_file(std::move(content));
  VIREO_CHECK(proto->ParseFromIstream(&in_meta_file))
      << "Could not parse table meta at: " << path;
  return true;
}

bool ReadProtoWithRecovery(const std::string& path,
                           google::protobuf::Message* proto) {
  if (StatPath(absl::StrCat(path, ".lock")) != PathKind::kMissing) {
    return ReadProto(absl::StrCat(path, ".back"), proto);
  }
  return ReadProto(path, proto);
}

void AtomicWriteProto(const std::string& path,
                      const google::protobuf::Message& proto) {
  const std::string lock_path = absl::StrCat(path, ".lock");
  const std::string back_path = absl::StrCat(path, ".back");
  const std::string bytes = Serialize(path, proto);
  const bool target_existed = StatPath(path) != PathKind::kMissing;

  if (StatPath(lock_path) != PathKind::kMissing) {
    // An earlier replacement was interrupted after its lock was created: its
    // backup is complete and stays authoritative until the target is whole.
    FinishReplacement(path, bytes, target_existed, /*lock_created=*/false);
    return;
  }

  // Nothing visible changes until the lock exists: a failure here leaves the
  // previous version in force and is reported to the caller.
  WriteWholeFile(back_path, bytes, /*sync=*/true);
  File lock = File::Open(lock_path, File::Mode::kTruncate);
  if (!lock.is_open()) throw IoError("create", lock_path, lock.error());

  proto::Dummy dummy;
  dummy.set_dummy("lock");
  const std::string lock_bytes = dummy.SerializeAsString();
  if (!lock.Append(lock_bytes.data(), lock_bytes.size()) || !lock.Close()) {
    Unrecoverable(IoError("write", lock_path, lock.error()).what());
  }
  FinishReplacement(path, bytes, target_existed, /*lock_created=*/true);
}

bool MaybeCreateDir(const std::string& path) {
  if (StatPath(path) != PathKind::kMissing) return true;
  // Collect the missing components from the deepest upward, then create them
  // from the top down, syncing each new directory's parent.
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && current != "/" && current != "." &&
         StatPath(current) == PathKind::kMissing) {
    missing.push_back(current);
    const std::string parent = DirName(current);
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      throw IoError("mkdir", *it, errno);
    }
    int err = 0;
    if (!SyncDir(DirName(*it), &err)) {
      throw IoError("fsync directory", DirName(*it), err);
    }
  }
  return StatPath(path) != PathKind::kMissing;
}

}  // namespace vireo
