#include "src/table/proto_io.h"

#include <errno.h>

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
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

// Ends the process: called when a replacement became visible to readers but
// can neither be made durable nor taken back.
[[noreturn]] void Unrecoverable(const std::string& what) noexcept {
  GOOGLE_LOG(ERROR) << what;
  VIREO_CHECK(false) << "Write routine failed. Cannot recover.";
  std::abort();  // Not reached: the check above throws out of a noexcept.
}

// Writes `bytes` durably under the name `path` by way of "path.tmp".
void WriteByRename(Env* env, const std::string& path,
                   const std::string& bytes) {
  const std::string tmp_path = absl::StrCat(path, ".tmp");
  int err = 0;
  try {
    WriteWholeFile(env, tmp_path, bytes, /*sync=*/true);
    if (!RenameFile(env, tmp_path, path, &err)) {
      throw IoError("rename", tmp_path, err);
    }
  } catch (const IoError&) {
    // Nobody reads the scratch file; leave no litter where we can.
    RemoveFile(env, tmp_path, &err);
    throw;
  }
}

// Creates the lock file of a replacement. On failure the lock is absent
// again, or the process ends.
void CreateLock(Env* env, const std::string& lock_path) {
  File lock = File::Open(env, lock_path, File::Mode::kTruncate);
  if (!lock.is_open()) throw IoError("create", lock_path, lock.error());
  proto::Dummy dummy;
  dummy.set_dummy("lock");
  const std::string lock_bytes = dummy.SerializeAsString();
  if (lock.WriteAt(0, lock_bytes.data(), lock_bytes.size()) && lock.Close()) {
    return;
  }
  const IoError error("write", lock_path, lock.error());
  int err = 0;
  if (!RemoveFile(env, lock_path, &err)) Unrecoverable(error.what());
  throw error;
}

}  // namespace

void WriteProto(Env* env, const std::string& path,
                const google::protobuf::Message& proto, bool sync) {
  WriteWholeFile(env, path, Serialize(path, proto), sync);
}

void WriteNewProto(Env* env, const std::string& path,
                   const google::protobuf::Message& proto) {
  WriteByRename(env, path, Serialize(path, proto));
}

bool ReadProto(Env* env, const std::string& path,
               google::protobuf::Message* proto) {
  std::string content;
  if (!ReadWholeFile(env, path, &content)) return false;
  proto->Clear();
  if (!proto->ParseFromString(content)) {
    // The text earlier versions gave, from a fatal check.
    throw CorruptionError(
        path, absl::StrCat("CHECK failed: proto->ParseFromIstream(&in_meta_"
                           "file): Could not parse table meta at: ",
                           path));
  }
  return true;
}

bool ReadProtoWithRecovery(Env* env, const std::string& path,
                           google::protobuf::Message* proto) {
  const std::string lock_path = absl::StrCat(path, ".lock");
  const std::string back_path = absl::StrCat(path, ".back");
  // A writer in another process may finish a replacement between our looks
  // at the lock and at the file it points to; look again then.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (StatPath(env, lock_path) != PathKind::kMissing) {
      if (ReadProto(env, back_path, proto)) return true;
      if (StatPath(env, lock_path) == PathKind::kMissing) continue;
      throw CorruptionError(
          path, absl::StrFormat("%s is locked (%s exists) but its backup %s "
                                "is missing: the file cannot be trusted",
                                path, lock_path, back_path));
    }
    if (ReadProto(env, path, proto)) return true;
    // Missing, unless a replacement that created it ran meanwhile.
    if (StatPath(env, lock_path) == PathKind::kMissing &&
        StatPath(env, path) == PathKind::kMissing) {
      return false;
    }
  }
  throw IoError("read", path, EAGAIN);
}

Replacement::Replacement(Env* env, std::string path,
                         const google::protobuf::Message& proto)
    : env_(env),
      path_(std::move(path)),
      dir_(DirName(path_)),
      bytes_(Serialize(path_, proto)) {}

void Replacement::Stage() {
  const std::string tmp_path = absl::StrCat(path_, ".back.tmp");
  file_ = File::Open(env_, tmp_path, File::Mode::kTruncate);
  if (!file_.is_open()) throw IoError("open", tmp_path, file_.error());
  if (!file_.WriteAt(0, bytes_.data(), bytes_.size())) {
    const IoError error("write", tmp_path, file_.error());
    Discard();
    throw error;
  }
}

void Replacement::Discard() noexcept {
  file_ = File();
  int err = 0;
  RemoveFile(env_, absl::StrCat(path_, ".back.tmp"), &err);
}

void Replacement::CloseStaged() {
  if (file_.is_open() && !file_.Close()) {
    const IoError error("close", file_.path(), file_.error());
    Discard();
    throw error;
  }
}

void Replacement::Prepare() {
  const std::string lock_path = absl::StrCat(path_, ".lock");
  const std::string back_path = absl::StrCat(path_, ".back");
  const std::string tmp_path = absl::StrCat(path_, ".back.tmp");
  CloseStaged();
  locked_ = StatPath(env_, lock_path) != PathKind::kMissing;
  int err = 0;
  if (!RenameFile(env_, tmp_path, back_path, &err)) {
    const IoError error("rename", tmp_path, err);
    Discard();
    throw error;
  }
  if (!locked_) CreateLock(env_, lock_path);
}

bool Replacement::TakeBack() noexcept {
  int ignored = 0;
  return !locked_ && RemoveFile(env_, absl::StrCat(path_, ".lock"), &ignored);
}

void Replacement::Abandon(const IoError& error) {
  if (!TakeBack()) Unrecoverable(error.what());
  throw error;
}

void EndProcess(const std::string& what) noexcept { Unrecoverable(what); }

void Replacement::Finish() noexcept {
  // The target takes the backup's bytes, by a rename, so that a reader never
  // sees it partly written. A hard link reuses the bytes already synced;
  // where the file system has none, a synced copy does. Then the companions
  // go. From the commit point on a failure is no error: the lock and the
  // backup read as the new content until the next replacement clears them.
  const std::string lock_path = absl::StrCat(path_, ".lock");
  const std::string back_path = absl::StrCat(path_, ".back");
  const std::string tmp_path = absl::StrCat(path_, ".tmp");
  int err = 0;
  bool linked = LinkFile(env_, back_path, tmp_path, &err);
  if (!linked && err == EEXIST) {
    RemoveFile(env_, tmp_path, &err);  // left by an interrupted replacement
    linked = LinkFile(env_, back_path, tmp_path, &err);
  }
  if (!linked) {
    try {
      WriteWholeFile(env_, tmp_path, bytes_, /*sync=*/true);
    } catch (const IoError&) {
      return;
    }
  }
  if (!RenameFile(env_, tmp_path, path_, &err)) return;
  if (!RemoveFile(env_, lock_path, &err)) return;
  RemoveFile(env_, back_path, &err);
}

void AtomicWriteProto(Env* env, const std::string& path,
                      const google::protobuf::Message& proto) {
  Replacement replacement(env, path, proto);
  // 1. The new backup, whole and synced, replaces any older one at once.
  // Without a lock nobody reads it yet; with the lock of an interrupted
  // replacement readers switch from the older backup to this one.
  replacement.Stage();
  if (!replacement.file().Sync()) {
    const IoError error("fdatasync", path + ".back.tmp",
                        replacement.file().error());
    replacement.Discard();
    throw error;
  }
  replacement.Prepare();
  // 2. The commit point: the lock and the new backup become durable.
  int err = 0;
  if (!SyncDir(env, replacement.dir(), &err)) {
    replacement.Abandon(IoError("fsync directory", replacement.dir(), err));
  }
  // 3. and 4.
  replacement.Finish();
}

bool MaybeCreateDir(Env* env, const std::string& path,
                    std::vector<std::string>* parents) {
  // Most often the parent is there and the directory is not: one call.
  int err = 0;
  if (MakeDir(env, path, &err)) {
    if (parents != nullptr) {
      parents->push_back(DirName(path));
    } else if (!SyncDir(env, DirName(path), &err)) {
      throw IoError("fsync directory", DirName(path), err);
    }
    return true;
  }
  if (err == EEXIST) return true;
  if (err != ENOENT) throw IoError("mkdir", path, err);
  // Collect the missing components from the deepest upward, then create them
  // from the top down, syncing each new directory's parent (or leaving that
  // to the caller).
  std::vector<std::string> missing;
  std::string current = path;
  while (!current.empty() && current != "/" && current != "." &&
         StatPath(env, current) == PathKind::kMissing) {
    missing.push_back(current);
    const std::string parent = DirName(current);
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!MakeDir(env, *it, &err) && err != EEXIST) {
      throw IoError("mkdir", *it, err);
    }
    if (parents != nullptr) {
      parents->push_back(DirName(*it));
    } else if (!SyncDir(env, DirName(*it), &err)) {
      throw IoError("fsync directory", DirName(*it), err);
    }
  }
  return StatPath(env, path) != PathKind::kMissing;
}

}  // namespace vireo
