#include "module/print.h"

namespace kv {

bool print_line(Arg text) {
  // Held while writing: a write() may itself replace sys.stdout.
  Ref out = Ref::borrow(PySys_GetObject("stdout"));
  if (!out || out.get() == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
    return false;
  }
  return PyFile_WriteObject(text.get(), out.get(), Py_PRINT_RAW) == 0 &&
         PyFile_WriteString("\n", out.get()) == 0;
}

} // namespace kv
