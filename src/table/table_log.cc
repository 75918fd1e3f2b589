#include "src/table/table_log.h"

#include <errno.h>
#include <libdeflate.h>

#include <cstring>
#include <utility>

#include "absl/strings/str_format.h"
#include "src/table/file.h"
#include "src/table/io_error.h"

namespace vireo {
namespace {

constexpr char kMagic[8] = {'V', 'I', 'R', 'E', 'O', 'L', 'O', 'G'};
constexpr char kColumnsChangedMagic[8] = {'V', 'I', 'R', 'E',
                                          'O', 'L', 'G', 'C'};
constexpr uint64_t kRecordHeader = 12;
// Far above any record a call writes; a larger length is damage.
constexpr uint32_t kMaxPayload = uint32_t{1} << 31;

uint32_t Crc(const char* data, size_t size, uint32_t crc = 0) {
  return libdeflate_crc32(crc, data, size);
}

// What a record's payload checksum starts from: nothing in a plain log; in
// the log of a table whose columns changed, its header's magic, so that
// such a record checks out under that header only.
uint32_t PayloadSeed(bool columns_changed) {
  return columns_changed
             ? Crc(kColumnsChangedMagic, sizeof(kColumnsChangedMagic))
             : 0;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void Store32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }

// The length of the record at `p` (with `left` bytes from there to the end
// of what was read) when its frame and payload check out, the payload's
// checksum starting from `seed`; 0 otherwise.
uint64_t ValidRecord(const char* p, uint64_t left, uint32_t seed) {
  if (left < kRecordHeader) return 0;
  const uint32_t length = Load32(p);
  if (Load32(p + 4) != Crc(p, 4) || length > kMaxPayload) return 0;
  if (left - kRecordHeader < length) return 0;
  if (Load32(p + 8) != Crc(p + kRecordHeader, length, seed)) return 0;
  return kRecordHeader + length;
}

}  // namespace

TableLog::TableLog(Env* env, std::string path)
    : env_(env), path_(std::move(path)) {}

TableLog::Contents TableLog::Read(uint64_t from, uint64_t base) const {
  Contents contents;
  File f = File::Open(env_, path_, File::Mode::kRead);
  if (!f.is_open()) {
    if (f.error() == ENOENT) return contents;
    throw IoError("open", path_, f.error());
  }
  contents.exists = true;
  uint64_t size = 0;
  if (!f.Size(&size)) throw IoError("fstat", path_, f.error());
  if (size < kHeaderSize) {
    // A log is created whole with its header, durably, before any record.
    throw CorruptionError(
        path_, absl::StrFormat("%s holds %d bytes, too few for its header",
                               path_, size));
  }
  char header[kHeaderSize];
  if (!f.ReadAt(0, header, kHeaderSize)) {
    throw IoError("read", path_, f.error());
  }
  contents.columns_changed =
      std::memcmp(header, kColumnsChangedMagic, sizeof(kMagic)) == 0;
  if (!contents.columns_changed &&
      std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
    throw CorruptionError(
        path_, absl::StrFormat("%s does not start with a log header", path_));
  }
  std::memcpy(&contents.base, header + sizeof(kMagic), sizeof(uint64_t));
  if (from != 0 && (contents.base != base || size < from)) return contents;
  const uint64_t start = from == 0 ? kHeaderSize : from;
  std::string bytes(size - start, '\0');
  if (!bytes.empty() && !f.ReadAt(start, bytes.data(), bytes.size())) {
    throw IoError("read", path_, f.error());
  }
  const uint32_t seed = PayloadSeed(contents.columns_changed);
  uint64_t at = 0;
  uint64_t last_lsn = 0;
  contents.arena = std::make_shared<google::protobuf::Arena>();
  while (at < bytes.size()) {
    const uint64_t length =
        ValidRecord(bytes.data() + at, bytes.size() - at, seed);
    if (length == 0) {
      // Torn, unless a valid record follows somewhere: then this one is
      // damaged.
      for (uint64_t next = at + 1; next + kRecordHeader <= bytes.size();
           ++next) {
        if (ValidRecord(bytes.data() + next, bytes.size() - next, seed) != 0) {
          throw CorruptionError(
              path_, absl::StrFormat("%s is damaged: the record at offset %d "
                                     "does not check out, but records follow",
                                     path_, start + at));
        }
      }
      contents.tail = true;
      break;
    }
    proto::LogRecord& record =
        *google::protobuf::Arena::CreateMessage<proto::LogRecord>(
            contents.arena.get());
    if (!record.ParseFromArray(bytes.data() + at + kRecordHeader,
                               static_cast<int>(length - kRecordHeader))) {
      throw CorruptionError(
          path_, absl::StrFormat("%s is damaged: the record at offset %d does "
                                 "not parse",
                                 path_, start + at));
    }
    if (last_lsn != 0 && record.lsn() != last_lsn + 1) {
      throw CorruptionError(
          path_, absl::StrFormat("%s is damaged: the record at offset %d has "
                                 "number %d after %d",
                                 path_, start + at, record.lsn(), last_lsn));
    }
    last_lsn = record.lsn();
    at += length;
    if (record.lsn() > contents.base) contents.records.push_back(&record);
  }
  contents.end = start + at;
  return contents;
}

uint64_t TableLog::Append(uint64_t end, const proto::LogRecord& record,
                          bool columns_changed, bool mark) {
  std::string bytes(kRecordHeader, '\0');
  if (!record.AppendToString(&bytes)) {
    throw IoError("serialize a record of", path_, EINVAL);
  }
  const uint64_t length = bytes.size() - kRecordHeader;
  if (length > kMaxPayload) {
    throw IoError("append a record to", path_, EFBIG);
  }
  Store32(bytes.data(), static_cast<uint32_t>(length));
  Store32(bytes.data() + 4, Crc(bytes.data(), 4));
  Store32(bytes.data() + 8, Crc(bytes.data() + kRecordHeader, length,
                                PayloadSeed(columns_changed || mark)));
  File f = File::Open(env_, path_, File::Mode::kWrite);
  if (!f.is_open()) throw IoError("open", path_, f.error());
  uint64_t size = 0;
  if (!f.Size(&size)) throw IoError("fstat", path_, f.error());
  // A torn record after `end` goes first; a crash before the sync may
  // leave it or part of the new one, both torn.
  if (size > end && !f.Truncate(end)) {
    throw IoError("truncate", path_, f.error());
  }
  // The new header and the record become durable by one sync. After a
  // crash the header may be the old one while the record survives: the
  // record does not check out under it, so it is torn, and the call, which
  // had not returned, absent.
  if (mark && !f.WriteAt(0, kColumnsChangedMagic, sizeof(kMagic))) {
    throw IoError("write the header of", path_, f.error());
  }
  if (!f.WriteAt(end, bytes.data(), bytes.size()) || !f.Sync()) {
    const IoError error("append", path_, f.error());
    // The call failed: what it wrote goes, as far as it can. What stays is
    // a torn record, cut by the next writer.
    f.Truncate(end);
    throw error;
  }
  if (!f.Close()) throw IoError("close", path_, f.error());
  return end + bytes.size();
}

void TableLog::Reset(uint64_t base, bool columns_changed) {
  char header[kHeaderSize];
  std::memcpy(header, columns_changed ? kColumnsChangedMagic : kMagic,
              sizeof(kMagic));
  std::memcpy(header + sizeof(kMagic), &base, sizeof(base));
  if (StatPath(env_, path_) == PathKind::kMissing) {
    // A new log appears whole, header included, or not at all.
    const std::string tmp = path_ + ".tmp";
    File f = File::Open(env_, tmp, File::Mode::kTruncate);
    if (!f.is_open()) throw IoError("open", tmp, f.error());
    if (!f.WriteAt(0, header, kHeaderSize)) {
      throw IoError("write", tmp, f.error());
    }
    if (!f.Sync()) throw IoError("fdatasync", tmp, f.error());
    if (!f.Close()) throw IoError("close", tmp, f.error());
    int err = 0;
    if (!RenameFile(env_, tmp, path_, &err)) throw IoError("rename", tmp, err);
    if (!SyncDir(env_, DirName(path_), &err)) {
      throw IoError("fsync directory", DirName(path_), err);
    }
    return;
  }
  File f = File::Open(env_, path_, File::Mode::kWrite);
  if (!f.is_open()) throw IoError("open", path_, f.error());
  // The header first: every record is folded already, and a reader that
  // sees the new base reads the table's files again.
  if (!f.WriteAt(0, header, kHeaderSize)) {
    throw IoError("write", path_, f.error());
  }
  if (!f.Truncate(kHeaderSize)) throw IoError("truncate", path_, f.error());
  if (!f.Sync()) throw IoError("fdatasync", path_, f.error());
  if (!f.Close()) throw IoError("close", path_, f.error());
}

}  // namespace vireo
