#include "module/errors.h"

#include "module/call.h"
#include "module/constants.h"

#include <frameobject.h>

namespace kv {

Ref traceback_code(const char *function, const char *file, int line) {
  return Ref::steal(
      reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, function, line)));
}

void add_traceback(PyObject *code, PyObject *globals) {
  Ref frame;
  {
    SavedError pending; // making the frame must not see (or lose) it
    frame = Ref::steal(reinterpret_cast<PyObject *>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                    globals, nullptr)));
  }
  // Out of memory: the original exception stays, without the entry.
  if (frame)
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

void add_traceback(const char *function, const char *file, int line,
                   PyObject *globals) {
  Ref code;
  {
    SavedError pending;
    code = traceback_code(function, file, line);
  }
  if (code)
    add_traceback(code.get(), globals);
}

void add_note(PyObject *note) {
  SavedError pending;
  if (pending.value())
    call_method(pending.value(), K.add_note, note);
}

} // namespace kv
