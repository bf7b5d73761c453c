#include "dataset/dataset.h"

namespace kv {

Ref rotate_dataset(PyObject *const *) {
  PyErr_SetString(PyExc_NotImplementedError, "rotate_dataset");
  return {};
}

}  // namespace kv
