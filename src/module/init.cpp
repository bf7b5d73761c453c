// The module's initialisation entry: builds the namespace, the constants and
// the three function objects, in the order the rest of the module relies on.
// The top of the module frame's chain: it publishes the signatures that the
// bodies' files declare.
#include "dataset/dataset.h"
#include "geometry/geometry.h"
#include "module/errors.h"
#include "module/setup.h"
#include "module/version.h"

#include <iterator>

namespace kv {

namespace {

// The functions published, in the order they are made; each body's file
// declares its own entry.
const Signature *const published[] = {
    &rotate_image_signature,
    &rotate_xml_signature,
    &rotate_dataset_signature,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvorin", // m_name
    nullptr,    // m_doc: the module's __doc__ is None
    -1,         // m_size: all state is process-wide
    nullptr,    // m_methods: the functions are objects in the namespace
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Warns (RuntimeWarning) when the interpreter is not the one built for.
bool check_version() {
  if (version_matches(PY_MAJOR_VERSION, PY_MINOR_VERSION, Py_GetVersion()))
    return true;
  char message[200];
  version_mismatch_message(message, sizeof message, PY_MAJOR_VERSION,
                           PY_MINOR_VERSION, Py_GetVersion(), "kelvorin");
  return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

} // namespace

} // namespace kv

PyMODINIT_FUNC PyInit_kelvorin() {
  using namespace kv;
  if (!check_version())
    return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ImportError, "init kelvorin");
    return nullptr;
  }
  PyObject *globals = PyModule_GetDict(module.get()); // borrowed
  if (!fill_module(globals, published, std::size(published))) {
    add_traceback("init kelvorin", "src/module/init.cpp", 1, globals);
    return nullptr;
  }
  return module.release();
}
