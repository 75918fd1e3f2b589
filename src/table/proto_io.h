// Reading and writing the metadata files of a table directory: one protobuf
// message per file, replaced through the backup-and-lock protocol so that an
// interrupted process never leaves a reader without a complete version.
//
// For a metadata file F, "F.lock" existing means a replacement began and has
// not finished: F may be incomplete and "F.back" holds the authoritative
// copy. In the normal state neither companion exists. The durability order
// of a replacement is described in file.h.
#ifndef VIREO_TABLE_PROTO_IO_H_
#define VIREO_TABLE_PROTO_IO_H_

#include <string>

#include "google/protobuf/message.h"

namespace vireo {

// Writes one message to `path`, replacing its content; fdatasync's it when
// `sync` is true. Throws IoError on failure.
void WriteProto(const std::string& path, const google::protobuf::Message& proto,
                bool sync = false);

// Fills *proto (cleared first) from the file at `path`. Returns false when
// the file cannot be opened for reading. A file that does not parse fails a
// fatal check ("Could not parse table meta at: ").
bool ReadProto(const std::string& path, google::protobuf::Message* proto);

// Like ReadProto, but reads "path.back" instead when "path.lock" exists.
bool ReadProtoWithRecovery(const std::string& path,
                           google::protobuf::Message* proto);

// Replaces the metadata file at `path` with `proto`, durably.
//
// Throws IoError when the replacement fails before it became visible to
// readers (the backup could not be written, the lock could not be created,
// or, when an earlier replacement left its lock, `path` could not be
// rewritten): readers still get the previous version and the caller may
// carry on. Once the lock exists, a failure cannot be undone: the process
// ends with "Write routine failed. Cannot recover." logged.
// On return the new content is durable and neither companion exists.
void AtomicWriteProto(const std::string& path,
                      const google::protobuf::Message& proto);

// Makes `path` a directory, with all missing parents, unless something
// already exists there. Returns true when something exists at the end (of
// any kind, a regular file included). New directories are made durable.
// Throws IoError for other failures (permission denied, a parent that is a
// file).
bool MaybeCreateDir(const std::string& path);

}  // namespace vireo

#endif  // VIREO_TABLE_PROTO_IO_H_
