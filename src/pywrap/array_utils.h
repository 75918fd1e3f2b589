// Array utilities that work beside the store on numpy arrays alone:
// fast_unique, bundle_table, and the conversions of string columns.
#ifndef VIREO_PYWRAP_ARRAY_UTILS_H_
#define VIREO_PYWRAP_ARRAY_UTILS_H_

#include <pybind11/pybind11.h>

namespace vireo {

// Registers fast_unique, bundle_table and the string conversions on the
// module.
void RegisterArrayUtils(pybind11::module_& m);

}  // namespace vireo

#endif  // VIREO_PYWRAP_ARRAY_UTILS_H_
