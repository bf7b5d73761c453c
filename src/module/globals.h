// Module-level state and the lookup rule for module-level names.
//
// Bodies reach every dependency (`np`, `cv2`, `os`, ...) and the sibling
// functions through the module's namespace at the moment of use, then through
// the builtins; nothing is cached, so rebinding `kelvorin.np` takes effect on
// the next lookup.
#pragma once

#include "module/call.h"
#include "module/ref.h"

namespace kv {

struct ModuleState {
  PyObject *globals = nullptr;  // the module's namespace dict
  PyObject *builtins = nullptr; // the `builtins` module
  PyObject *open = nullptr;     // held built-ins, fetched once at import
  PyObject *range = nullptr;
};

extern ModuleState state;

// `name` from the module's namespace, else from builtins, else NameError.
Ref global(PyObject *name);

// `name.attribute`: the global is looked up first, then its attribute.
Ref global_attr(PyObject *name, PyObject *attribute);

// name.attribute(args...) with positional arguments: the callable is looked
// up first, then called with arguments computed before.
template <class... Args>
Ref call_global_attr(PyObject *name, PyObject *attribute, const Args &...args) {
  Ref callable = global_attr(name, attribute);
  if (!callable)
    return {};
  return call(callable, args...);
}

// The attribute `name` of the builtins module, NameError if it has none.
Ref builtin(PyObject *name);

} // namespace kv
