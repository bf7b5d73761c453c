// _kelvorin_steps: the module's own bodies for the `kelvorin` command, on
// namespaces that the command owns.
//
//   namespace() -> dict
//       a new namespace laid out as the module's (its imports of cv2, math,
//       np, os, sys, ET and shutil, __builtins__), holding new function
//       objects of every body bound to it: rotate_image, rotate_xml,
//       rotate_dataset, and for the command rotate_step and rotation_frame.
//       Each body reads that namespace at each use, as the module's bodies
//       read the module's, so what the caller puts there (its own cv2, a
//       decode cache, a `box_rule`) is what the bodies use. The module
//       `kelvorin` and its namespace are never touched.
//   function(name, globals) -> function
//       a new function object of the body `name` reading `globals`, as
//       types.FunctionType(code, globals) makes one of Python code.
//
// Built from the module's sources beside init.cpp, so the bodies are the
// module's; the top of the module frame's chain, like init.cpp.
#include "dataset/dataset.h"
#include "geometry/geometry.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/setup.h"

#include <cstring>
#include <iterator>

namespace kv {

namespace {

const Signature *const bodies[] = {
    &rotate_image_signature,   &rotate_xml_signature,
    &rotate_dataset_signature, &rotate_step_signature,
    &rotation_frame_signature,
};

// The extension's own namespace: the imports that every new one copies.
PyObject *own_globals = nullptr;

const Signature *find_body(const char *name) {
  for (const Signature *body : bodies) {
    if (std::strcmp(body->name, name) == 0)
      return body;
  }
  return nullptr;
}

PyObject *function(PyObject *, PyObject *args) {
  const char *name;
  PyObject *globals;
  if (!PyArg_ParseTuple(args, "sO!:function", &name, &PyDict_Type, &globals))
    return nullptr;
  const Signature *body = find_body(name);
  if (!body)
    return PyErr_Format(PyExc_ValueError, "no body named %R",
                        PyTuple_GET_ITEM(args, 0));
  PyObject *module_name = PyDict_GetItemWithError(globals, K.__name__);
  if (!module_name && PyErr_Occurred())
    return nullptr;
  return new_function(*body, module_name ? module_name : K.empty, globals)
      .release();
}

PyObject *new_namespace(PyObject *, PyObject *) {
  Ref globals = Ref::steal(PyDict_New());
  if (!globals)
    return nullptr;
  PyObject *copied[] = {K.__builtins__, K.__name__, K.cv2, K.math,  K.np,
                        K.os,           K.sys,      K.ET,  K.shutil};
  for (PyObject *name : copied) {
    PyObject *value = PyDict_GetItemWithError(own_globals, name);
    if (!value) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "_kelvorin_steps lost %R", name);
      return nullptr;
    }
    if (PyDict_SetItem(globals.get(), name, value) < 0)
      return nullptr;
  }
  for (const Signature *body : bodies) {
    if (!publish(globals.get(), *body))
      return nullptr;
  }
  return globals.release();
}

PyMethodDef methods[] = {
    {"namespace", new_namespace, METH_NOARGS,
     "A new namespace laid out as the module's, with every body bound to it."},
    {"function", function, METH_VARARGS,
     "function(name, globals): a new function object of a body, reading "
     "globals."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kelvorin_steps",
    "The module's bodies on namespaces of the command's own.",
    -1, // all state is process-wide
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace kv

PyMODINIT_FUNC PyInit__kelvorin_steps() {
  using namespace kv;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module)
    return nullptr;
  PyObject *globals = PyModule_GetDict(module.get()); // borrowed
  if (!fill_module(globals, bodies, std::size(bodies))) {
    add_traceback("init _kelvorin_steps", "src/module/steps.cpp", 1, globals);
    return nullptr;
  }
  own_globals = new_ref(globals); // held, as the module holds its own
  return module.release();
}
