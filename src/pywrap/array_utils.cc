#include "src/pywrap/array_utils.h"

namespace py = pybind11;

namespace vireo {

void RegisterArrayUtils(py::module_& m) { (void)m; }

}  // namespace vireo
