// The two error types of the file system: IoError for failures of the
// operating system (open, write, fsync, rename, remove, mkdir), carrying the
// path and errno, which the binding maps once to an exception that is both
// OSError and RuntimeError; and CorruptionError for stored files whose
// content, or whose combination, the engine refuses to use (Python sees a
// RuntimeError naming the file).
#ifndef VIREO_TABLE_IO_ERROR_H_
#define VIREO_TABLE_IO_ERROR_H_

#include <stdexcept>
#include <string>

namespace vireo {

class IoError : public std::runtime_error {
 public:
  // `operation` names what failed ("open", "write", ...); `error_number` is
  // the errno it failed with.
  IoError(const std::string& operation, const std::string& path,
          int error_number);

  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  int error_number() const { return error_number_; }
  // strerror of error_number().
  std::string reason() const;

 private:
  std::string operation_;
  std::string path_;
  int error_number_;
};

class CorruptionError : public std::runtime_error {
 public:
  // `message` says what is wrong and names the file.
  CorruptionError(const std::string& path, const std::string& message)
      : std::runtime_error(message), path_(path) {}

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A query of a pinned view whose rows were cut since the pin.
class ViewChangedError : public std::runtime_error {
 public:
  explicit ViewChangedError(const std::string& message)
      : std::runtime_error(message) {}
};

// The table's value columns were changed (by this object or another
// writer) since this object read them: the object can no longer be used,
// and the table must be opened again.
class SchemaChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vireo

#endif  // VIREO_TABLE_IO_ERROR_H_
