#include "module/setup.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"

namespace kv {

namespace {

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

} // namespace

bool publish(PyObject *globals, const Signature &signature) {
  PyObject *module_name = PyDict_GetItemWithError(globals, K.__name__);
  if (!module_name) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "namespace without __name__");
    return false;
  }
  Ref function = new_function(signature, module_name, globals);
  return function &&
         PyDict_SetItemString(globals, signature.name, function.get()) == 0;
}

bool fill_module(PyObject *globals, const Signature *const *published,
                 std::size_t count) {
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
  for (std::size_t i = 0; i < count; ++i) {
    if (!publish(globals, *published[i]))
      return false;
  }
  // doctest collects the entries of a module's `__test__` dict as extra
  // tests; an empty one, as compiled modules publish, says there are none.
  Ref test = Ref::steal(PyDict_New());
  return test && PyDict_SetItem(globals, K.__test__, test.get()) == 0;
}

} // namespace kv
