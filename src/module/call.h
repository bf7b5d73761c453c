// Thin owning wrappers over the C API's object protocol: attribute and item
// access, calls with positional arguments, and the generic number protocol.
// Each returns an empty Ref when the operation raised.
//
// Second in the module frame's chain, above ref.h only.
//
// The bodies call these one statement per call, each result checked before
// the next: C++ leaves the order in which a call's arguments are evaluated
// unspecified, and the calls into Python must happen in a fixed order (a
// rebound `kelvorin.np` sees them, and the first failure must stop the rest).
#pragma once

#include "module/ref.h"

namespace kv {

inline Ref getattr(Arg object, PyObject *name) {
  return Ref::steal(PyObject_GetAttr(object.get(), name));
}

inline Ref getitem(Arg object, Arg key) {
  return Ref::steal(PyObject_GetItem(object.get(), key.get()));
}

// fn(args...) with positional arguments only.
template <class... Args> Ref call(Arg fn, const Args &...args) {
  // Slot 0 is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET allows the
  // callee to use, which saves bound methods a copy of the arguments.
  PyObject *argv[] = {nullptr, Arg(args).get()...};
  constexpr size_t nargs = sizeof...(Args);
  return Ref::steal(PyObject_Vectorcall(
      fn.get(), argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// fn(positional..., **{kwnames[i]: last values}): the last
// PyTuple_GET_SIZE(kwnames) arguments are passed by keyword.
template <class... Args>
Ref call_kw(Arg fn, PyObject *kwnames, const Args &...args) {
  PyObject *argv[] = {nullptr, Arg(args).get()...};
  const size_t nargs = sizeof...(Args) - size_t(PyTuple_GET_SIZE(kwnames));
  return Ref::steal(PyObject_Vectorcall(
      fn.get(), argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// object.name(args...): the attribute is fetched, then called.
template <class... Args>
Ref call_method(Arg object, PyObject *name, const Args &...args) {
  Ref method = getattr(object, name);
  if (!method)
    return {};
  return call(method, args...);
}

inline Ref add(Arg a, Arg b) {
  return Ref::steal(PyNumber_Add(a.get(), b.get()));
}
inline Ref sub(Arg a, Arg b) {
  return Ref::steal(PyNumber_Subtract(a.get(), b.get()));
}
inline Ref mul(Arg a, Arg b) {
  return Ref::steal(PyNumber_Multiply(a.get(), b.get()));
}
inline Ref abs(Arg a) {
  return Ref::steal(PyNumber_Absolute(a.get()));
}
inline Ref inplace_add(Arg a, Arg b) {
  return Ref::steal(PyNumber_InPlaceAdd(a.get(), b.get()));
}
// int(x), as the built-in int does it.
inline Ref to_int(Arg a) {
  return Ref::steal(PyNumber_Long(a.get()));
}
// float(x), as the built-in float does it.
inline Ref to_float(Arg a) {
  return Ref::steal(PyNumber_Float(a.get()));
}

template <class... Items> Ref tuple(const Items &...items) {
  return Ref::steal(PyTuple_Pack(sizeof...(Items), Arg(items).get()...));
}

// A new list of the given items; each one gains a reference.
template <class... Items> Ref list(const Items &...items) {
  PyObject *values[] = {Arg(items).get()...};
  Ref result = Ref::steal(PyList_New(sizeof...(Items)));
  if (!result)
    return {};
  for (size_t i = 0; i < sizeof...(Items); ++i) {
    new_ref(values[i]);
    PyList_SET_ITEM(result.get(), Py_ssize_t(i), values[i]);
  }
  return result;
}

} // namespace kv
