// Module initialisation of vireo_cc: wiring only. Every call keeps the
// interpreter lock for its whole duration; the module starts no thread.
#include <pybind11/pybind11.h>

#include <string>

#include "src/proto/table.pb.h"
#include "src/pywrap/array_utils.h"
#include "src/pywrap/convert.h"
#include "src/pywrap/errors.h"
#include "src/pywrap/table_wrap.h"
#include "src/pywrap/version_check.h"
#include "src/table/types.h"

namespace py = pybind11;

#define VIREO_STRINGIFY_(x) #x
#define VIREO_STRINGIFY(x) VIREO_STRINGIFY_(x)

PYBIND11_MODULE(vireo_cc, m) {
  if (auto mismatch = vireo::InterpreterVersionMismatch(
          VIREO_STRINGIFY(PY_MAJOR_VERSION) "." VIREO_STRINGIFY(
              PY_MINOR_VERSION),
          Py_GetVersion())) {
    throw py::import_error(*mismatch);
  }
  vireo::RegisterErrorTranslators(m);

  m.def("show", []() {
    vireo::proto::Table table;
    table.set_name("chuj");
    return table.DebugString();
  });
  vireo::RegisterArrayUtils(m);
  vireo::RegisterResultMemory(m);

  py::enum_<vireo::AppendDataMode>(m, "AppendDataMode")
      .value("Append", vireo::AppendDataMode::kAppend)
      .value("TruncateExisting", vireo::AppendDataMode::kTruncateExisting)
      .value("TruncateExistingOverlap",
             vireo::AppendDataMode::kTruncateExistingOverlap)
      .value("SkipOverlap", vireo::AppendDataMode::kSkipOverlap)
      .value("Update", vireo::AppendDataMode::kUpdate)
      .export_values()
      // Members pickle as their value under every protocol (the default
      // state-based pickling crashes under protocols 0 and 1).
      .def("__reduce__", [](const py::object& self) {
        return py::make_tuple(py::type::of(self),
                              py::make_tuple(py::int_(self)));
      });

  vireo::RegisterTable(m);
}
