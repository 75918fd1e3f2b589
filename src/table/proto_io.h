// Reading and writing the metadata files of a table directory: one protobuf
// message per file, replaced through the backup-and-lock protocol so that an
// interrupted process never leaves a reader without a complete version.
//
// For a metadata file F, "F.lock" existing means a replacement reached its
// commit point and may not have finished: "F.back" holds the authoritative
// copy. In the normal state neither companion exists. "F.tmp" is a scratch
// name that readers never look at. The durability order of a replacement is
// described in file.h.
#ifndef VIREO_TABLE_PROTO_IO_H_
#define VIREO_TABLE_PROTO_IO_H_

#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/message.h"
#include "src/table/env.h"
#include "src/table/file.h"
#include "src/table/io_error.h"

namespace vireo {

// Writes one message to `path`, replacing its content; fdatasync's it when
// `sync` is true. Throws IoError on failure.
void WriteProto(Env* env, const std::string& path,
                const google::protobuf::Message& proto, bool sync = false);

// Writes one message as a new file: "path.tmp" is written, fdatasync'ed and
// renamed to `path`, so the file appears whole or not at all. Its entry is
// durable once the caller fsyncs the directory. Throws IoError.
void WriteNewProto(Env* env, const std::string& path,
                   const google::protobuf::Message& proto);

// Fills *proto (cleared first) from the file at `path`. Returns false when
// the file is missing; throws IoError when it exists but cannot be read, and
// CorruptionError ("Could not parse table meta at: ") when it does not
// parse.
bool ReadProto(Env* env, const std::string& path,
               google::protobuf::Message* proto);

// Like ReadProto, but reads "path.back" instead when "path.lock" exists.
// Throws CorruptionError when the lock exists without its backup (a state
// no replacement leaves), rather than reading the file as missing. Safe
// against a writer in another process replacing the file meanwhile.
bool ReadProtoWithRecovery(Env* env, const std::string& path,
                           google::protobuf::Message* proto);

// Replaces the metadata file at `path` with `proto`, durably.
//
// Throws IoError when the replacement fails before its commit point (the
// backup could not be written or renamed, the lock not created, or the
// directory not synced and the lock could be taken back): readers still get
// the previous version and the caller may carry on. A failure that leaves
// the new backup visible but not durable ends the process with "Write
// routine failed. Cannot recover." logged. Failures after the commit point
// leave the lock and the backup (which read as the new content) for the next
// replacement to clear; they are not errors.
// On return the new content is durable.
void AtomicWriteProto(Env* env, const std::string& path,
                      const google::protobuf::Message& proto);

// One replacement of a metadata file, in steps between which several
// replacements can share their syncs (see file.h for the protocol):
//   Stage();   then the caller makes file() durable (fdatasync);
//   Prepare(); then the caller makes dir() durable: the commit point. If
//              that fails, Abandon(error);
//   Finish().
// AtomicWriteProto is these steps with a sync of its own each. Not
// thread-safe; the caller serializes replacements of one file.
class Replacement {
 public:
  // Throws IoError when the message does not serialize.
  Replacement(Env* env, std::string path,
              const google::protobuf::Message& proto);

  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  Replacement(Replacement&&) = default;

  const std::string& dir() const { return dir_; }
  // The staged file, open until Prepare.
  File& file() { return file_; }

  // Writes the new content to "path.back.tmp", not synced. Throws IoError,
  // leaving nothing behind.
  void Stage();
  // Removes what Stage wrote; for a caller giving up before Prepare.
  void Discard() noexcept;
  // Renames the staged file to "path.back" and creates "path.lock" unless
  // it exists. REQUIRES: file() was made durable. Throws IoError when
  // nothing visible changed.
  void Prepare();
  // After the directory could not be made durable: takes back the lock this
  // replacement created. Returns false when it cannot: the lock was there
  // before (readers already switched to the new backup) or cannot be
  // removed.
  bool TakeBack() noexcept;
  // TakeBack, then throws `error`; ends the process when TakeBack fails.
  [[noreturn]] void Abandon(const IoError& error);
  // REQUIRES: the commit point passed. Puts the content in place and
  // removes the companions; a failure leaves them, which is no error.
  void Finish() noexcept;

 private:
  Env* const env_;
  const std::string path_;
  const std::string dir_;
  const std::string bytes_;
  File file_;
  bool locked_ = false;
};

// Ends the process after logging `what` and "Write routine failed. Cannot
// recover.": for a change that readers can see but that can neither be made
// durable nor taken back.
[[noreturn]] void EndProcess(const std::string& what) noexcept;

// Makes `path` a directory, with all missing parents, unless something
// already exists there. Returns true when something exists at the end (of
// any kind, a regular file included). New directories are made durable;
// with `parents`, the directories whose entries must be synced for that are
// appended there instead, for the caller to sync together. Throws IoError
// for other failures (permission denied, a parent that is a file).
bool MaybeCreateDir(Env* env, const std::string& path,
                    std::vector<std::string>* parents = nullptr);

}  // namespace vireo

#endif  // VIREO_TABLE_PROTO_IO_H_
