// The one error type for failures of the operating system (open, write,
// fsync, rename, remove, mkdir). It carries the path and errno; the binding
// maps it once, to an exception that is both OSError and RuntimeError.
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

}  // namespace vireo

#endif  // VIREO_TABLE_IO_ERROR_H_
