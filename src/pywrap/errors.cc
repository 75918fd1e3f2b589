/*
 * Turns engine exceptions into Python ones at the module boundary. Registration creates the Python
 * types first, then installs a translator that rethrows the pending exception and chooses the type
 * by its C++ class. An exception it does not catch leaves the translator again, and pybind11
 * offers it to the translators registered earlier.
 */
#include "src/pywrap/errors.h"

#include <exception>

#include "src/table/io_error.h"

namespace py = pybind11;

namespace vireo {
namespace {

// A new exception type of the module vireo_cc.
py::object MakeType(const char* name, const py::tuple& bases, const char* doc) {
  // Calling type with a name, bases and a dict does what a class statement does; __module__ is set
  // by hand because no class body supplies it.
  py::dict namespace_dict;
  namespace_dict["__module__"] = "vireo_cc";
  namespace_dict["__doc__"] = doc;
  return py::module_::import("builtins")
      .attr("type")(name, bases, namespace_dict);
}

// The Python type of IoError, made once per interpreter.
py::handle IoErrorType() {
  // The store never destroys the object, so nothing touches Python after the interpreter has shut
  // down.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
  return type
      .call_once_and_store_result([]() {
        return MakeType("IoError",
                        py::make_tuple(py::handle(PyExc_OSError),
                                       py::handle(PyExc_RuntimeError)),
                        "A failure of the file system while using a table.");
      })
      .get_stored();
}

// The Python type of SchemaChangedError, made once per interpreter.
py::handle SchemaChangedErrorType() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
  return type
      .call_once_and_store_result([]() {
        return MakeType(
            "SchemaChangedError",
            py::make_tuple(py::handle(PyExc_RuntimeError)),
            "The table's value columns changed since this object read them "
            "(a Table reopens itself and retries the call once).");
      })
      .get_stored();
}

}  // namespace

void RegisterErrorTranslators(py::module_& m) {
  IoErrorType();
  py::register_exception<ViewChangedError>(m, "ViewChangedError",
                                           PyExc_RuntimeError);
  m.attr("SchemaChangedError") = SchemaChangedErrorType();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const IoError& e) {
      // OSError reads three arguments as errno, strerror and filename. With surrogateescape, a
      // path byte that is not valid UTF-8 still decodes: 0xff becomes U+DCFF.
      py::tuple args = py::make_tuple(
          e.error_number(), e.operation() + " failed: " + e.reason(),
          py::bytes(e.path()).attr("decode")("utf-8", "surrogateescape"));
      PyErr_SetObject(IoErrorType().ptr(), args.ptr());
    } catch (const SchemaChangedError& e) {
      PyErr_SetString(SchemaChangedErrorType().ptr(), e.what());
    }
  });
}

}  // namespace vireo
