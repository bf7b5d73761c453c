// The module's initialisation entry: builds the namespace, the constants and
// the three function objects, in the order the rest of the module relies on.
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

PyObject *const none = Py_None;

// Each: name, traceback entry and the file it names, required and total
// parameter counts, parameter names, the last parameter's default, body.
// clang-format off
const Signature rotate_image_signature = {
    "rotate_image", "kelvorin.rotate_image", "src/geometry/image.cpp", 1,
    2, 3, {&K.src, &K.angle, &K.scale},
    &K.one_float, rotate_image};

const Signature rotate_xml_signature = {
    "rotate_xml", "kelvorin.rotate_xml", "src/geometry/box.cpp", 1,
    6, 7, {&K.src, &K.xmin, &K.ymin, &K.xmax, &K.ymax, &K.angle, &K.scale},
    &K.one_float, rotate_xml};

const Signature rotate_dataset_signature = {
    "rotate_dataset", "kelvorin.rotate_dataset", "src/dataset/traversal.cpp", 1,
    3, 4, {&K.in_dir, &K.out_dir, &K.interval_angle, &K.names},
    &none, rotate_dataset};
// clang-format on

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

// globals()[binding] = __import__(name, globals(), {}, fromlist, 0)
bool import_into(PyObject *binding, PyObject *name, bool submodule) {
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
  Ref module = call(import, name, state.globals, locals, fromlist, K.zero);
  return module && PyDict_SetItem(state.globals, binding, module.get()) == 0;
}

// globals()[name] = a new function object running `signature`'s body.
bool publish(PyObject *name, const Signature &signature, PyObject *defaults) {
  PyObject *module_name = PyDict_GetItemString(state.globals, "__name__");
  if (!module_name) {
    PyErr_SetString(PyExc_SystemError, "kelvorin has no __name__");
    return false;
  }
  Ref function =
      new_function(signature, name, module_name, state.globals, defaults);
  return function && PyDict_SetItem(state.globals, name, function.get()) == 0;
}

// Runs the steps after the module exists; false on the first failure.
bool fill_module() {
  PyObject *builtins = PyImport_AddModule("builtins"); // borrowed
  if (!builtins)
    return false;
  set_ref(state.builtins, new_ref(builtins));
  if (PyDict_SetItemString(state.globals, "__builtins__", state.builtins) < 0)
    return false;
  if (!make_strings() || !make_numbers())
    return false;
  if (!hold_builtin(state.open, K.open) || !hold_builtin(state.range, K.range))
    return false;
  if (!make_tuples())
    return false;
  if (!import_into(K.cv2, K.cv2, false) ||
      !import_into(K.math, K.math, false) ||
      !import_into(K.np, K.numpy, false) || !import_into(K.os, K.os, false) ||
      !import_into(K.sys, K.sys, false) ||
      !import_into(K.ET, K.xml_etree_ElementTree, true) ||
      !import_into(K.shutil, K.shutil, false))
    return false;
  if (!ready_function_type())
    return false;
  if (!publish(K.rotate_image, rotate_image_signature, K.defaults_image) ||
      !publish(K.rotate_xml, rotate_xml_signature, K.defaults_xml) ||
      !publish(K.rotate_dataset, rotate_dataset_signature, K.defaults_dataset))
    return false;
  Ref test = Ref::steal(PyDict_New());
  return test && PyDict_SetItem(state.globals, K.__test__, test.get()) == 0;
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
  set_ref(state.globals, new_ref(PyModule_GetDict(module.get())));
  if (!fill_module()) {
    add_traceback("init kelvorin", "src/module/init.cpp", 1);
    return nullptr;
  }
  return module.release();
}
