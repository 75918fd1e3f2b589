/*
 * Composes the exception text once, such as "open failed for /x: " plus the system's wording for
 * the errno, and keeps the parts for handlers to read separately.
 */
#include "src/table/io_error.h"

#include <cstring>

#include "absl/strings/str_format.h"

namespace vireo {

IoError::IoError(const std::string& operation, const std::string& path,
                 int error_number)
    : std::runtime_error(absl::StrFormat("%s failed for %s: %s", operation,
                                         path, std::strerror(error_number))),
      operation_(operation),
      path_(path),
      error_number_(error_number) {}

std::string IoError::reason() const { return std::strerror(error_number_); }

}  // namespace vireo
