// How the engine's errors become Python exceptions. pybind11 already maps
// the standard exceptions (invalid_argument -> ValueError, out_of_range ->
// IndexError, overflow_error -> OverflowError, bad_alloc -> MemoryError, any
// other std::exception, failed fatal checks included -> RuntimeError). This
// adds IoError, raised as an exception type that is both OSError (with
// errno and filename) and RuntimeError.
#ifndef VIREO_PYWRAP_ERRORS_H_
#define VIREO_PYWRAP_ERRORS_H_

#include <pybind11/pybind11.h>

namespace vireo {

void RegisterErrorTranslators(pybind11::module_& m);

}  // namespace vireo

#endif  // VIREO_PYWRAP_ERRORS_H_
