// Owning reference to a Python object.
//
// The bottom of the module frame's chain (ref -> call -> constants -> globals
// -> errors -> function -> init): it includes nothing of the module.
//
// Every function of the module returns new references inside a Ref; an empty
// Ref means "an exception is set". Because the destructor releases what the
// Ref holds, an early `return {}` on any failure path leaks nothing.
#pragma once

#include <Python.h>

#include <utility>

namespace kv {

// Reference counts change only through these two, never through the macros
// directly. They call the interpreter's exported functions, so that a debug
// interpreter loading this release build accounts for every change the
// module makes and its sys.gettotalrefcount() stays exact; the cost is a
// call per change. Under AddressSanitizer they stay inline instead, where the
// instrumented access catches a reference dropped once too often.
#if defined(__SANITIZE_ADDRESS__)
#define KV_INLINE_REFCOUNTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_INLINE_REFCOUNTS 1
#endif
#endif

inline void incref(PyObject *obj) noexcept {
#ifdef KV_INLINE_REFCOUNTS
  Py_XINCREF(obj);
#else
  Py_IncRef(obj);
#endif
}

inline void decref(PyObject *obj) noexcept {
#ifdef KV_INLINE_REFCOUNTS
  Py_XDECREF(obj);
#else
  Py_DecRef(obj);
#endif
}

// Adds a reference (none for nullptr) and returns `obj`.
inline PyObject *new_ref(PyObject *obj) noexcept {
  incref(obj);
  return obj;
}

// Stores the new reference `value` in `slot`, releasing the old one after.
inline void set_ref(PyObject *&slot, PyObject *value) noexcept {
  PyObject *old = slot;
  slot = value;
  decref(old);
}

inline void clear_ref(PyObject *&slot) noexcept {
  set_ref(slot, nullptr);
}

class Ref {
public:
  Ref() = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : obj_(other.release()) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { decref(obj_); }

  // Takes over a new reference (or nullptr, from a failed C API call).
  static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject *obj) noexcept { return Ref(new_ref(obj)); }

  PyObject *get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (typically as a C API return value).
  PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
  void swap(Ref &other) noexcept { std::swap(obj_, other.obj_); }

private:
  explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
  PyObject *obj_ = nullptr;
};

// A borrowed argument: lets helpers take a Ref or a raw pointer alike.
class Arg {
public:
  Arg(PyObject *obj) noexcept : obj_(obj) {} // NOLINT: implicit by design
  Arg(const Ref &ref) noexcept : obj_(ref.get()) {} // NOLINT
  PyObject *get() const noexcept { return obj_; }

private:
  PyObject *obj_;
};

} // namespace kv
