// The interpreter check made when the module is imported: the module runs
// only under the Python version (major.minor) it was compiled for.
#ifndef VIREO_PYWRAP_VERSION_CHECK_H_
#define VIREO_PYWRAP_VERSION_CHECK_H_

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace vireo {

// The ImportError message when `running` (the interpreter's full version
// string, e.g. "3.11.7 (main, ...)") is not a version `compiled` ("3.11"):
// it must start with `compiled`, not followed by another digit.
inline std::optional<std::string> InterpreterVersionMismatch(
    std::string_view compiled, std::string_view running) {
  const bool prefix = running.substr(0, compiled.size()) == compiled;
  const bool more_digits =
      running.size() > compiled.size() &&
      std::isdigit(static_cast<unsigned char>(running[compiled.size()]));
  if (prefix && !more_digits) return std::nullopt;
  return "Python version mismatch: module was compiled for Python " +
         std::string(compiled) +
         ", but the interpreter version is incompatible: " +
         std::string(running) + ".";
}

}  // namespace vireo

#endif  // VIREO_PYWRAP_VERSION_CHECK_H_
