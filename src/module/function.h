// The module's function type.
//
// A Python-level function object for a C++ body: it binds a call's
// positional and keyword arguments to named parameters with CPython's own
// rules and messages, binds as a method when stored on a class (`__get__`),
// and carries `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__globals__` and `__signature__` for introspection.
#pragma once

#include "module/ref.h"

namespace kv {

constexpr Py_ssize_t max_parameters = 7;

// The body receives one borrowed value per parameter, in parameter order.
using Body = Ref (*)(PyObject *const *args);

struct Signature {
  const char *name;           // plain name, used in binding messages
  const char *traceback_name; // "kelvorin.<name>", its traceback entry
  const char *file;           // where the body lives, for that entry
  int line;
  Py_ssize_t required; // parameters without a default
  Py_ssize_t count;    // all parameters (at most max_parameters)
  PyObject *const *parameters[max_parameters]; // interned names, in order
  PyObject *const *default_value; // the default of the last parameter
  Body body;
};

// Readies the type; part of the module's initialisation.
bool ready_function_type();

// A new function object named `name` (an interned str) calling
// `signature.body`, with `globals` and `defaults` as reported attributes.
Ref new_function(const Signature &signature, PyObject *name,
                 PyObject *module_name, PyObject *globals, PyObject *defaults);

} // namespace kv
