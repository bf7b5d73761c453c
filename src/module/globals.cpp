/*
 * Looks a name up in the running body's namespace, then in builtins; an empty Ref passes the
 * pending exception up.
 */
#include "module/globals.h"

namespace kv {

ModuleState state;

thread_local PyObject *RunningGlobals::current_ = nullptr;

namespace {

// NameError "name '...' is not defined".
void set_name_error(PyObject *name) {
  PyErr_Format(PyExc_NameError, "name '%.200U' is not defined", name);
}

} // namespace

Ref builtin(PyObject *name) {
  Ref value = getattr(state.builtins, name);
  // PyErr_Format replaces whatever exception the attribute lookup raised.
  if (!value)
    set_name_error(name);
  return value;
}

Ref global(PyObject *name) {
  PyObject *value = PyDict_GetItemWithError(RunningGlobals::get(), name);
  if (value)
    return Ref::borrow(value);
  // Null without an exception means absent; only then may builtins be tried.
  if (PyErr_Occurred())
    return {};
  return builtin(name);
}

Ref global_attr(PyObject *name, PyObject *attribute) {
  Ref object = global(name);
  if (!object)
    return {};
  return getattr(object, attribute);
}

} // namespace kv
