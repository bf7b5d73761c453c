#include "module/globals.h"

#include "module/call.h"
#include "module/errors.h"

namespace kv {

ModuleState state;

Ref builtin(PyObject *name) {
  Ref value = getattr(state.builtins, name);
  if (!value)
    set_name_error(name);
  return value;
}

Ref global(PyObject *name) {
  PyObject *value = PyDict_GetItemWithError(state.globals, name);
  if (value)
    return Ref::borrow(value);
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
