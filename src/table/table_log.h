// TableLog: the table's commit log, COMMITS.log in the table directory. Every
// writing call appends one record (a proto::LogRecord) and makes it durable
// with one fdatasync: that is the call's commit point, whatever the number
// of sub-tables it changes. A checkpoint folds the records into the other
// files of the table and then empties the log.
//
// Layout: a header of 16 bytes, "VIREOLOG" and the base LSN (little-endian
// uint64: the last record folded by the checkpoint that emptied the log),
// then records one after the other. The log of a table whose value columns
// changed starts with "VIREOLGC" instead: code that knows only the first
// header refuses it rather than replay records whose columns it would
// misread. A record is
//   uint32 length of the payload, uint32 crc32 of those 4 bytes,
//   uint32 crc32 of the payload, then the payload (the serialized record);
// all little-endian. Under the "VIREOLGC" header the payload's crc32 is
// that of the header's 8 bytes followed by the payload. Records carry
// consecutive LSNs after the base.
//
// A record that does not check out is torn when nothing valid follows it:
// the call that wrote it died before its sync, and the record is dropped
// (a writer cuts it off before it appends). One with a valid record after
// it is damage: CorruptionError, naming the file and the offset.
//
// Not thread-safe: the owning Table serializes its use.
#ifndef VIREO_TABLE_TABLE_LOG_H_
#define VIREO_TABLE_TABLE_LOG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/arena.h"
#include "src/proto/table.pb.h"
#include "src/table/env.h"

namespace vireo {

class TableLog {
 public:
  static constexpr uint64_t kHeaderSize = 16;

  TableLog(Env* env, std::string path);

  const std::string& path() const { return path_; }

  // What a read found.
  struct Contents {
    bool exists = false;
    uint64_t base = 0;  // the header's base LSN
    // The offset after the last valid record read (kHeaderSize at least
    // when the log exists).
    uint64_t end = 0;
    // Whether bytes follow `end` that are no record (yet): a torn record,
    // or one that a writer is appending right now.
    bool tail = false;
    // Whether the header is that of a table whose columns changed.
    bool columns_changed = false;
    // The records, on `arena` (thousands of small changes parse at a
    // fraction of the cost of heap messages); they live as long as it.
    std::shared_ptr<google::protobuf::Arena> arena;
    std::vector<proto::LogRecord*> records;
  };

  // Reads the records from offset `from` (0: the whole log, header
  // included; otherwise an `end` of an earlier read, whose header said
  // `base`). Records whose LSN is not above the base are skipped. When the
  // header no longer says `base`, or the log is shorter than `from`, the
  // log was emptied since: the result has `exists` and the new base, but
  // `end` 0 and no records (the caller reads it again from 0).
  // Throws CorruptionError for damage, for a record whose LSN does not
  // follow the one before, and for a header that is not one; IoError when
  // the file cannot be read.
  Contents Read(uint64_t from, uint64_t base) const;

  // Appends one record at `end` (the end of the last read, which covers
  // every record; a torn record after it is cut off) and makes it durable.
  // `columns_changed` says which header the log has; with `mark`, the
  // record gives a plain log the header of a table whose columns changed,
  // durable with the record. Returns the new end. Throws IoError; the log
  // then holds what it held (a record that may be torn after `end`, and
  // with `mark` perhaps the new header).
  uint64_t Append(uint64_t end, const proto::LogRecord& record,
                  bool columns_changed, bool mark = false);

  // Makes the log empty with base `base`, durably, creating it when
  // missing (its directory entry is then made durable too); its header is
  // that of a table whose columns changed when `columns_changed`.
  void Reset(uint64_t base, bool columns_changed);

 private:
  Env* const env_;
  const std::string path_;
};

}  // namespace vireo

#endif  // VIREO_TABLE_TABLE_LOG_H_
