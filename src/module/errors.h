// Error helpers shared by every body: the module's own messages, traceback
// entries, exception notes and unpacking into a fixed number of values.
#pragma once

#include "module/ref.h"

#include <cstddef>

namespace kv {

// Sets the pending exception aside while this object lives, so that C API
// calls which must not run with an exception set can be made, and puts it
// back afterwards; whatever those calls raised is dropped.
class SavedError {
public:
  SavedError() noexcept {
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
  }
  ~SavedError() { PyErr_Restore(type_, value_, traceback_); }
  SavedError(const SavedError &) = delete;
  SavedError &operator=(const SavedError &) = delete;

  // The exception instance (nullptr if none was pending).
  PyObject *value() const noexcept { return value_; }

private:
  PyObject *type_, *value_, *traceback_;
};

// NameError "name '...' is not defined".
void set_name_error(PyObject *name);

// The code object of a traceback entry named `function`. Made once and
// kept, since making one per error would intern its names every time.
Ref traceback_code(const char *function, const char *file, int line);

// Adds a frame running `code` to the traceback of the pending exception, the
// way an extension module shows where an error passed through it.
void add_traceback(PyObject *code);

// The same with a code object made for this one entry (for errors that
// happen once, such as a failed initialisation).
void add_traceback(const char *function, const char *file, int line);

// Adds `note` (BaseException.add_note) to the pending exception, keeping its
// type, value and traceback. A failure to add it leaves the original pending.
void add_note(PyObject *note);

// Unpacks `value` into exactly `count` new references, with Python's rule:
// an exact tuple or list is judged by its length, anything else is iterated
// and asked for one item beyond `count`. ValueError on a wrong count.
bool unpack_into(PyObject *value, Ref *const *out, std::size_t count);

// unpack(value, a, b, c): a, b, c = value
template <class... Refs> bool unpack(Arg value, Refs &...out) {
  Ref *targets[] = {&out...};
  return unpack_into(value.get(), targets, sizeof...(Refs));
}

} // namespace kv
