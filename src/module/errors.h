// Error helpers shared by the bodies and the function type: traceback
// entries, exception notes, and setting the pending exception aside.
//
// Fifth in the module frame's chain, above ref, call and constants; it needs
// no global lookup (the NameError belongs to globals.h, unpacking to
// unpack.h).
#pragma once

#include "module/ref.h"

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

// The code object of a traceback entry named `function`. Made once and
// kept, since making one per error would intern its names every time.
Ref traceback_code(const char *function, const char *file, int line);

// Adds a frame running `code` with `globals` to the traceback of the pending
// exception, the way an extension module shows where an error passed
// through it.
void add_traceback(PyObject *code, PyObject *globals);

// The same with a code object made for this one entry (for errors that
// happen once, such as a failed initialisation).
void add_traceback(const char *function, const char *file, int line,
                   PyObject *globals);

// Adds `note` (BaseException.add_note) to the pending exception, keeping its
// type, value and traceback. A failure to add it leaves the original pending.
void add_note(PyObject *note);

} // namespace kv
