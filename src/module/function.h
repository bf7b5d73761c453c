// The module's function type.
//
// A Python-level function object for a C++ body: it binds a call's
// positional and keyword arguments to named parameters with CPython's own
// rules and messages, runs the body with the function's own globals, binds
// as a method when stored on a class (`__get__`), and carries `__name__`,
// `__qualname__`, `__module__`, `__doc__`, `__defaults__`, `__globals__` and
// `__signature__` for introspection.
//
// Sixth in the module frame's chain, above ref, call, constants, globals and
// errors; below only init.cpp, which publishes the bodies' signatures.
#pragma once

#include "module/ref.h"

namespace kv {

constexpr Py_ssize_t max_parameters = 7;

// The body receives one borrowed value per parameter, in parameter order.
using Body = Ref (*)(PyObject *const *args);

// What a body's file declares about it; init publishes one function object
// per entry. Every function has exactly one optional parameter, the last.
struct Signature {
  // The plain name: the published global, __name__, the name in binding
  // messages, and after the module's name its traceback entry.
  const char *name;
  const char *file; // where the body lives, shown by that entry
  int line;
  Py_ssize_t required; // parameters without a default
  Py_ssize_t count;    // all parameters (at most max_parameters)
  PyObject *const *parameters[max_parameters]; // interned names, in order
  // The defaults tuple constant: reported as __defaults__, and its one item
  // is what binding supplies for the last parameter.
  PyObject *const *defaults;
  Body body;
};

// Readies the type; part of the module's initialisation.
bool ready_function_type();

// A new function object running `signature.body`, with `globals` as the
// namespace of its body and `module_name` as its __module__.
Ref new_function(const Signature &signature, PyObject *module_name,
                 PyObject *globals);

} // namespace kv
