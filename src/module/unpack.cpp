/*
 * Sets a Python exception and returns false on failure; exact tuples and lists are checked before
 * any target is written, while other iterables fill targets as they go, so a failure can leave the
 * earlier ones assigned.
 */
#include "module/unpack.h"

namespace kv {

namespace {

bool too_many(std::size_t expected) {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
               Py_ssize_t(expected));
  return false;
}

bool too_few(Py_ssize_t received) {
  // One gives "more than 1 value", zero gives "more than 0 values".
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
               received, received == 1 ? "" : "s");
  return false;
}

} // namespace

bool unpack_into(PyObject *value, Ref *const *out, std::size_t count) {
  const auto n = Py_ssize_t(count);
  if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
    if (size > n)
      return too_many(count);
    if (size < n)
      return too_few(size);
    PyObject **items = PySequence_Fast_ITEMS(value);
    for (Py_ssize_t i = 0; i < n; ++i)
      *out[i] = Ref::borrow(items[i]);
    return true;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator)
    return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    // Null means either exhaustion or a raised exception; when exhausted, i equals the items
    // received.
    if (!item)
      return PyErr_Occurred() ? false : too_few(i);
    *out[i] = std::move(item);
  }
  Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (extra)
    return too_many(count);
  // Null here is success only if the iterator ended without raising.
  return !PyErr_Occurred();
}

} // namespace kv
