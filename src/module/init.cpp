// The module's initialisation entry: builds the namespace, the constants and
// the three function objects, in the order the rest of the module relies on.
// The top of the module frame's chain: it publishes the signatures that the
// bodies' files declare.
#include "dataset/dataset.h"
#include "geometry/geometry.h"
#include "module/call.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/function.h"
#include "module/globals.h"
#include "module/version.h"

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

// Holds a built-in object for the life of the process.
bool hold_builtin(PyObject *&slot, PyObject *name) {
  Ref value = builtin(name);
  if (!value)
    return false;
  set_ref(slot, value.release());
  return true;
}

// globals[binding] = __import__(name, globals, {}, fromlist, 0)
bool import_into(PyObject *globals, PyObject *binding, PyObject *name,
                 bool submodule) {
  Ref import = builtin(K.__import__);
  if (!import)
    return false;
  Ref locals = Ref::steal(PyDict_New());
  if (!locals)
    return false;
  // A non-empty fromlist makes __import__ return the submodule itself
  // rather than its top-level package.
  Ref fromlist = submodule ? list(K.star) : Ref::steal(PyList_New(0));
  if (!fromlist)
    return false;
  Ref module = call(import, name, globals, locals, fromlist, K.zero);
  return module && PyDict_SetItem(globals, binding, module.get()) == 0;
}

// globals[signature.name] = a new function object running its body, with
// `globals` as the namespace that body reads.
bool publish(PyObject *globals, const Signature &signature) {
  PyObject *module_name = PyDict_GetItemString(globals, "__name__");
  if (!module_name) {
    PyErr_SetString(PyExc_SystemError, "kelvorin has no __name__");
    return false;
  }
  Ref function = new_function(signature, module_name, globals);
  return function &&
         PyDict_SetItemString(globals, signature.name, function.get()) == 0;
}

// Runs the steps after the module exists, on its namespace `globals`; false
// on the first failure.
bool fill_module(PyObject *globals) {
  PyObject *builtins = PyImport_AddModule("builtins"); // borrowed
  if (!builtins)
    return false;
  set_ref(state.builtins, new_ref(builtins));
  if (PyDict_SetItemString(globals, "__builtins__", state.builtins) < 0)
    return false;
  if (!make_strings() || !make_numbers())
    return false;
  if (!hold_builtin(state.open, K.open) || !hold_builtin(state.range, K.range))
    return false;
  if (!make_tuples())
    return false;
  // `sys` is published for callers and stand-ins to find; the module's own
  // printing asks the interpreter for the current sys.stdout instead
  // (print.cpp), so that a redirected or replaced stdout is used.
  if (!import_into(globals, K.cv2, K.cv2, false) ||
      !import_into(globals, K.math, K.math, false) ||
      !import_into(globals, K.np, K.numpy, false) ||
      !import_into(globals, K.os, K.os, false) ||
      !import_into(globals, K.sys, K.sys, false) ||
      !import_into(globals, K.ET, K.xml_etree_ElementTree, true) ||
      !import_into(globals, K.shutil, K.shutil, false))
    return false;
  if (!ready_function_type())
    return false;
  for (const Signature *signature : published) {
    if (!publish(globals, *signature))
      return false;
  }
  // doctest collects the entries of a module's `__test__` dict as extra
  // tests; an empty one, as compiled modules publish, says there are none.
  Ref test = Ref::steal(PyDict_New());
  return test && PyDict_SetItem(globals, K.__test__, test.get()) == 0;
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
  if (!fill_module(globals)) {
    add_traceback("init kelvorin", "src/module/init.cpp", 1, globals);
    return nullptr;
  }
  return module.release();
}
