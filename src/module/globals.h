// The lookup rule for module-level names, and the module's process-wide
// state.
//
// Fourth in the module frame's chain, above ref, call and constants. Bodies
// reach every dependency (`np`, `cv2`, `os`, ...) and the sibling functions
// through the globals of the function that runs them at the moment of use,
// then through the builtins; nothing is cached, so rebinding `kelvorin.np`
// takes effect on the next lookup.
#pragma once

#include "module/call.h"
#include "module/ref.h"

namespace kv {

struct ModuleState {
  PyObject *builtins = nullptr; // the `builtins` module
  // Fetched once at import and held. `open` is held for no caller: the
  // import has always fetched it, so an interpreter whose builtins lack it
  // fails the import at once. `range` is the walk's: rebinding
  // builtins.range later does not reach it.
  PyObject *open = nullptr;
  PyObject *range = nullptr;
};

extern ModuleState state;

// The namespace that global lookups read while a body runs: the globals of
// the function being called, as a Python frame carries its function's
// f_globals. The function type sets it around each body; the previous value
// comes back when the body returns or fails, so that a body calling a
// sibling resumes with its own. Per thread, since a body's calls into Python
// may let another thread run a body of its own.
class RunningGlobals {
public:
  explicit RunningGlobals(PyObject *globals) noexcept : previous_(current_) {
    current_ = globals;
  }
  ~RunningGlobals() { current_ = previous_; }
  RunningGlobals(const RunningGlobals &) = delete;
  RunningGlobals &operator=(const RunningGlobals &) = delete;

  static PyObject *get() noexcept { return current_; }

private:
  static thread_local PyObject *current_;
  PyObject *previous_;
};

// `name` from the running body's globals, else from builtins, else
// NameError.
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
