#include "module/function.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/globals.h"

#include <structmember.h>

#include <algorithm>

namespace kv {

namespace {

struct FunctionObject {
  PyObject_HEAD;
  const Signature *signature;
  PyObject *name;      // str
  PyObject *qualname;  // str
  PyObject *module;    // any object, normally "kelvorin"
  PyObject *doc;       // any object, None by default
  PyObject *defaults;  // tuple or nullptr (reported as None); never read
  PyObject *globals;   // the namespace its body reads, normally the module's
  PyObject *dict;      // __dict__, made on first use
  PyObject *traceback; // code object of the traceback entry
  PyObject *weakrefs;
};

FunctionObject *as_function(PyObject *self) {
  return reinterpret_cast<FunctionObject *>(self);
}

// --- Binding ------------------------------------------------------------

PyObject *parameter(const Signature &sig, Py_ssize_t i) {
  return *sig.parameters[i];
}

// The value binding gives the optional last parameter when it is not passed:
// the signature's own constant, never the reassignable __defaults__.
PyObject *default_value(const Signature &sig) {
  return PyTuple_GET_ITEM(*sig.defaults, 0);
}

bool count_error(const Signature &sig, bool too_few, Py_ssize_t given) {
  const Py_ssize_t expected = too_few ? sig.required : sig.count;
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.name, too_few ? "at least" : "at most", expected,
               expected == 1 ? "" : "s", given);
  return false;
}

// Index of the parameter in [first, last) whose name is `key` itself, or
// whose text equals `key`'s (`by_text`); -1 if none.
Py_ssize_t find_parameter(const Signature &sig, PyObject *key, Py_ssize_t first,
                          Py_ssize_t last, bool by_text) {
  for (Py_ssize_t i = first; i < last; ++i) {
    PyObject *name = parameter(sig, i);
    if (by_text ? PyUnicode_Compare(key, name) == 0 : key == name)
      return i;
  }
  return -1;
}

// Scans every keyword: binds those naming a parameter not filled by
// position, and rejects the first that is not a string, duplicates a
// positional argument, or names no parameter.
bool bind_keyword_scan(const Signature &sig, Py_ssize_t nargs, PyObject *kwargs,
                       Ref *bound) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_ssize_t i = find_parameter(sig, key, nargs, sig.count, false);
    if (i < 0) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                     sig.name);
        return false;
      }
      i = find_parameter(sig, key, nargs, sig.count, true);
    }
    if (i >= 0) {
      bound[i] = Ref::borrow(value);
      continue;
    }
    if (find_parameter(sig, key, 0, nargs, true) >= 0)
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for keyword argument '%U'",
                   sig.name, key);
    else
      PyErr_Format(PyExc_TypeError,
                   "%.200s() got an unexpected keyword argument '%.200U'",
                   sig.name, key);
    return false;
  }
  return true;
}

// Binds a call's arguments to the parameters of `sig`, into `bound`.
bool bind(const Signature &sig, PyObject *args, PyObject *kwargs, Ref *bound) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.count)
    return count_error(sig, false, nargs);
  if (!kwargs && nargs < sig.required)
    return count_error(sig, true, nargs);

  for (Py_ssize_t i = 0; i < nargs; ++i)
    bound[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
  for (Py_ssize_t i = std::max(nargs, sig.required); i < sig.count; ++i)
    bound[i] = Ref::borrow(default_value(sig));
  if (!kwargs)
    return true;

  // Required parameters first, by one lookup each: a missing one is
  // reported before any other fault of the keywords, counting the
  // parameters before it as given.
  const Py_ssize_t nkwargs = PyDict_GET_SIZE(kwargs);
  Py_ssize_t used = 0;
  for (Py_ssize_t i = nargs; i < sig.required; ++i) {
    PyObject *value = PyDict_GetItemWithError(kwargs, parameter(sig, i));
    if (!value)
      return PyErr_Occurred() ? false : count_error(sig, true, i);
    bound[i] = Ref::borrow(value);
    ++used;
  }
  for (Py_ssize_t i = std::max(nargs, sig.required);
       i < sig.count && used < nkwargs; ++i) {
    PyObject *value = PyDict_GetItemWithError(kwargs, parameter(sig, i));
    if (value) {
      bound[i] = Ref::borrow(value);
      ++used;
    } else if (PyErr_Occurred()) {
      return false;
    }
  }
  // Only keywords left over need the full scan.
  return used == nkwargs || bind_keyword_scan(sig, nargs, kwargs, bound);
}

// tp_call, deliberately without a vectorcall entry: a vectorcall receives
// keyword names as a tuple that the interpreter has already checked to be
// strings, so `f(**{1: 2})` would fail with the interpreter's message before
// binding could give the module's own "keywords must be strings".
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
  FunctionObject *f = as_function(self);
  if (!f->globals) { // see function_clear
    PyErr_SetString(PyExc_SystemError,
                    "kelvorin function cleared by the garbage collector");
    return nullptr;
  }
  const Signature &sig = *f->signature;
  Ref bound[max_parameters];
  Ref result;
  if (bind(sig, args, kwargs, bound)) {
    PyObject *values[max_parameters];
    for (Py_ssize_t i = 0; i < sig.count; ++i)
      values[i] = bound[i].get();
    RunningGlobals running(f->globals);
    result = sig.body(values);
  }
  if (!result)
    add_traceback(f->traceback, f->globals);
  return result.release();
}

// --- Object protocol ----------------------------------------------------

PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) {
  if (!instance || instance == Py_None)
    return new_ref(self);
  return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %U at %p>",
                              as_function(self)->qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
  FunctionObject *f = as_function(self);
  Py_VISIT(Py_TYPE(self)); // instances of a heap type keep it alive
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  Py_VISIT(f->traceback);
  return 0;
}

// Breaks the reference cycles the function may be part of (its globals
// hold it; its __dict__, module or doc may hold it). As CPython's func_clear
// does, the name and qualified name are not left NULL, since a getter or
// repr reached afterwards (from code that runs while the collector frees the
// rest of the cycle) would return NULL without an exception or crash: they
// become the empty string, which holds nothing. The traceback entry's code
// object is no container and stays.
int function_clear(PyObject *self) {
  FunctionObject *f = as_function(self);
  set_ref(f->name, new_ref(K.empty));
  set_ref(f->qualname, new_ref(K.empty));
  clear_ref(f->module);
  clear_ref(f->doc);
  clear_ref(f->defaults);
  clear_ref(f->globals);
  clear_ref(f->dict);
  return 0;
}

void function_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  FunctionObject *f = as_function(self);
  if (f->weakrefs)
    PyObject_ClearWeakRefs(self);
  function_clear(self);
  clear_ref(f->name);
  clear_ref(f->qualname);
  clear_ref(f->traceback);
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_Del(self);
  decref(reinterpret_cast<PyObject *>(type));
}

// Pickled by reference: the unpickler finds the function by its qualified
// name in its module, as for any module-level function.
PyObject *function_reduce(PyObject *self, PyObject *) {
  return new_ref(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY,
     nullptr},
    // Read by PyType_FromSpec to place __dict__ and weak references.
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __name__ and __qualname__ accept only strings, as on Python functions.
int set_string(PyObject *&slot, PyObject *value, const char *message) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  set_ref(slot, new_ref(value));
  return 0;
}

PyObject *get_name(PyObject *self, void *) {
  return new_ref(as_function(self)->name);
}

int set_name(PyObject *self, PyObject *value, void *) {
  return set_string(as_function(self)->name, value,
                    "__name__ must be set to a string object");
}

PyObject *get_qualname(PyObject *self, void *) {
  return new_ref(as_function(self)->qualname);
}

int set_qualname(PyObject *self, PyObject *value, void *) {
  return set_string(as_function(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}

PyObject *get_defaults(PyObject *self, void *) {
  PyObject *defaults = as_function(self)->defaults;
  return new_ref(defaults ? defaults : Py_None);
}

// Reported only: binding supplies the defaults itself, so assigning here
// changes what introspection shows, not what a call receives.
int set_defaults(PyObject *self, PyObject *value, void *) {
  if (value == Py_None)
    value = nullptr;
  if (value && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "__defaults__ must be set to a tuple object");
    return -1;
  }
  set_ref(as_function(self)->defaults, new_ref(value));
  return 0;
}

// inspect.Signature of the parameters with the defaults that calls use.
PyObject *get_signature(PyObject *self, void *) {
  const Signature &sig = *as_function(self)->signature;
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect)
    return nullptr;
  Ref parameter_type =
      Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter_type)
    return nullptr;
  Ref kind = Ref::steal(
      PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
  Ref parameters = Ref::steal(PyList_New(0));
  if (!kind || !parameters)
    return nullptr;
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    Ref args = tuple(parameter(sig, i), kind);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!args || !kwargs)
      return nullptr;
    if (i >= sig.required &&
        PyDict_SetItemString(kwargs.get(), "default", default_value(sig)) < 0)
      return nullptr;
    Ref item = Ref::steal(
        PyObject_Call(parameter_type.get(), args.get(), kwargs.get()));
    if (!item || PyList_Append(parameters.get(), item.get()) < 0)
      return nullptr;
  }
  Ref signature_type =
      Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature_type)
    return nullptr;
  return call(signature_type, parameters).release();
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    // No vectorcall: see function_call.
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "kelvorin.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Made once per process, like every other object of the module.
PyTypeObject *function_type = nullptr;

} // namespace

bool ready_function_type() {
  if (function_type)
    return true;
  function_type =
      reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&function_spec));
  return function_type != nullptr;
}

Ref new_function(const Signature &signature, PyObject *module_name,
                 PyObject *globals) {
  Ref name = Ref::steal(PyUnicode_InternFromString(signature.name));
  if (!name)
    return {};
  // The traceback entry carries the qualified name, "kelvorin.rotate_xml".
  Ref entry =
      Ref::steal(PyUnicode_FromFormat("%S.%s", module_name, signature.name));
  if (!entry)
    return {};
  const char *entry_text = PyUnicode_AsUTF8(entry.get());
  if (!entry_text)
    return {};
  Ref traceback = traceback_code(entry_text, signature.file, signature.line);
  if (!traceback)
    return {};
  FunctionObject *f = PyObject_GC_New(FunctionObject, function_type);
  if (!f)
    return {};
  f->signature = &signature;
  f->name = new_ref(name.get());
  f->qualname = name.release();
  f->module = new_ref(module_name);
  f->doc = new_ref(Py_None);
  f->defaults = new_ref(*signature.defaults);
  f->globals = new_ref(globals);
  f->dict = nullptr;
  f->traceback = traceback.release();
  f->weakrefs = nullptr;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject *>(f));
}

} // namespace kv
