// _kelvorin_bodies: the module's own bodies for the `kelvorin` command.
//
//   Outputs(*, imread=, imwrite=, warp=, interpolation=, parse=, copy=,
//           exists=, box_rule=, start_annotation=, edit=, publish=,
//           sync_directories=)
//       the command's choices for its outputs, each a named parameter whose
//       default is the module's own behaviour (cv2.imread, ..., no box rule,
//       the syncs in line); an unknown name is a TypeError. Its
//       make_output(in_dir, out_dir, name, angle, image=None) makes one
//       output of the walk with them (see dataset.h), and its
//       rotate_image(src, angle, scale=1.0) turns an image with its warp and
//       interpolation, and its rewrite_annotation(root, src, angle, turned,
//       file=None) rewrites a parsed annotation in memory as make_output
//       rewrites the file (for a turn that is not stored).
//   rotate_image, rotate_xml, rotate_dataset, rotation_frame
//       function objects of the bodies on this extension's own namespace, as
//       the module's are on its own; rotation_frame(w, h, angle, scale=1.0)
//       is the matrix and the whole-pixel canvas that rotate_image warps
//       with.
//   failure_note(name, angle, file=None)
//       the note that a failed output carries.
//
// The choices are passed to the bodies as arguments, never put into a
// namespace; the module `kelvorin` and its namespace are never touched.
// Built from the module's sources beside init.cpp, so the bodies are the
// module's; the top of the module frame's chain, like init.cpp.
#include "dataset/dataset.h"
#include "geometry/geometry.h"
#include "module/call.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/setup.h"

#include <structmember.h>

#include <cstddef>
#include <iterator>

namespace kv {

namespace {

const Signature *const bodies[] = {
    &rotate_image_signature,
    &rotate_xml_signature,
    &rotate_dataset_signature,
    &rotation_frame_signature,
};

// The extension's own namespace, which its bodies read: its imports, never
// rebound by the command.
PyObject *own_globals = nullptr;

struct OutputsObject {
  PyObject_HEAD
      // Callables, never None.
      PyObject *imread;
  PyObject *imwrite;
  PyObject *warp;
  PyObject *interpolation; // an int
  PyObject *parse;
  PyObject *copy;
  PyObject *exists;
  // Callables or None.
  PyObject *box_rule;
  PyObject *start_annotation;
  PyObject *edit;
  PyObject *publish;
  char sync_directories;
};

// The slots in the order of the keywords, each with its default: a
// dependency's attribute from the extension's namespace, or None.
struct Field {
  const char *name;
  PyObject *OutputsObject::*slot;
  PyObject *const *global; // nullptr: the default is None
  PyObject *const *path;   // an attribute of the global on the way, or nullptr
  PyObject *const *attribute;
};

const Field fields[] = {
    {"imread", &OutputsObject::imread, &K.cv2, nullptr, &K.imread},
    {"imwrite", &OutputsObject::imwrite, &K.cv2, nullptr, &K.imwrite},
    {"warp", &OutputsObject::warp, &K.cv2, nullptr, &K.warpAffine},
    {"interpolation", &OutputsObject::interpolation, &K.cv2, nullptr,
     &K.INTER_LANCZOS4},
    {"parse", &OutputsObject::parse, &K.ET, nullptr, &K.parse},
    {"copy", &OutputsObject::copy, &K.shutil, nullptr, &K.copy},
    {"exists", &OutputsObject::exists, &K.os, &K.path, &K.exists},
    {"box_rule", &OutputsObject::box_rule, nullptr, nullptr, nullptr},
    {"start_annotation", &OutputsObject::start_annotation, nullptr, nullptr,
     nullptr},
    {"edit", &OutputsObject::edit, nullptr, nullptr, nullptr},
    {"publish", &OutputsObject::publish, nullptr, nullptr, nullptr},
};
constexpr std::size_t field_count = std::size(fields);

// The default of `field`, a new reference.
Ref field_default(const Field &field) {
  if (!field.global)
    return Ref::borrow(Py_None);
  PyObject *module = PyDict_GetItemWithError(own_globals, *field.global);
  if (!module) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_SystemError, "_kelvorin_bodies lost %R",
                   *field.global);
    return {};
  }
  Ref owner = Ref::borrow(module);
  if (field.path && !(owner = getattr(owner, *field.path)))
    return {};
  return getattr(owner, *field.attribute);
}

// TypeError unless `value` suits `field`.
bool check_field(const Field &field, PyObject *value) {
  if (field.slot == &OutputsObject::interpolation) {
    if (PyLong_Check(value))
      return true;
    PyErr_Format(PyExc_TypeError,
                 "Outputs() argument '%s' must be int, not %.200s", field.name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  if (PyCallable_Check(value) || (!field.global && value == Py_None))
    return true;
  PyErr_Format(
      PyExc_TypeError, "Outputs() argument '%s' must be callable%s, not %.200s",
      field.name, field.global ? "" : " or None", Py_TYPE(value)->tp_name);
  return false;
}

int outputs_clear(PyObject *self) {
  auto *outputs = reinterpret_cast<OutputsObject *>(self);
  for (const Field &field : fields)
    clear_ref(outputs->*field.slot);
  return 0;
}

int outputs_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *outputs = reinterpret_cast<OutputsObject *>(self);
  for (const Field &field : fields)
    Py_VISIT(outputs->*field.slot);
  Py_VISIT(Py_TYPE(self)); // a heap type: each instance holds it
  return 0;
}

void outputs_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  outputs_clear(self);
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  decref(reinterpret_cast<PyObject *>(type));
}

PyObject *outputs_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {
      "imread",  "imwrite",          "warp",     "interpolation",    "parse",
      "copy",    "exists",           "box_rule", "start_annotation", "edit",
      "publish", "sync_directories", nullptr};
  static_assert(std::size(keywords) == field_count + 2,
                "one keyword per field, then sync_directories");
  PyObject *given[field_count] = {};
  int sync_directories = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOOOOp:Outputs",
                                   const_cast<char **>(keywords), &given[0],
                                   &given[1], &given[2], &given[3], &given[4],
                                   &given[5], &given[6], &given[7], &given[8],
                                   &given[9], &given[10], &sync_directories))
    return nullptr;
  Ref self = Ref::steal(type->tp_alloc(type, 0));
  if (!self)
    return nullptr;
  auto *outputs = reinterpret_cast<OutputsObject *>(self.get());
  for (std::size_t i = 0; i < field_count; ++i) {
    const Field &field = fields[i];
    Ref value = given[i] ? Ref::borrow(given[i]) : field_default(field);
    if (!value || !check_field(field, value.get()))
      return nullptr;
    set_ref(outputs->*field.slot, value.release());
  }
  outputs->sync_directories = char(sync_directories);
  return self.release();
}

// nullptr for None.
PyObject *optional(PyObject *value) {
  return value == Py_None ? nullptr : value;
}

Choices choices_of(const OutputsObject &outputs) {
  return Choices{outputs.imread,
                 outputs.imwrite,
                 outputs.warp,
                 outputs.interpolation,
                 outputs.parse,
                 outputs.copy,
                 outputs.exists,
                 optional(outputs.box_rule),
                 optional(outputs.start_annotation),
                 optional(outputs.edit),
                 optional(outputs.publish),
                 outputs.sync_directories != 0};
}

PyObject *outputs_make_output(PyObject *self, PyObject *args,
                              PyObject *kwargs) {
  static const char *keywords[] = {"in_dir", "out_dir", "name",
                                   "angle",  "image",   nullptr};
  PyObject *in_dir, *out_dir, *name, *angle, *image = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:make_output",
                                   const_cast<char **>(keywords), &in_dir,
                                   &out_dir, &name, &angle, &image))
    return nullptr;
  // Holds the choices while they are used: a callable may drop every other
  // reference to this object.
  Ref hold = Ref::borrow(self);
  RunningGlobals running(own_globals);
  const Choices choices = choices_of(*reinterpret_cast<OutputsObject *>(self));
  return make_output(in_dir, out_dir, name, angle, optional(image), choices)
      .release();
}

PyObject *outputs_rotate_image(PyObject *self, PyObject *args,
                               PyObject *kwargs) {
  static const char *keywords[] = {"src", "angle", "scale", nullptr};
  PyObject *src, *angle, *scale = K.one_float;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:rotate_image",
                                   const_cast<char **>(keywords), &src, &angle,
                                   &scale))
    return nullptr;
  Ref hold = Ref::borrow(self);
  RunningGlobals running(own_globals);
  auto *outputs = reinterpret_cast<OutputsObject *>(self);
  return turn_image(src, angle, scale, outputs->warp, outputs->interpolation)
      .release();
}

// The rewrite that make_output gives an annotation, on a document in
// memory: what the command writes for a turn it does not store.
PyObject *outputs_rewrite_annotation(PyObject *self, PyObject *args,
                                     PyObject *kwargs) {
  static const char *keywords[] = {"root",   "src",  "angle",
                                   "turned", "file", nullptr};
  PyObject *root, *src, *angle, *turned, *file = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|O:rewrite_annotation",
                                   const_cast<char **>(keywords), &root, &src,
                                   &angle, &turned, &file))
    return nullptr;
  Ref hold = Ref::borrow(self);
  RunningGlobals running(own_globals);
  // At 0 degrees make_output copies the image: its boxes are not turned.
  int unrotated = PyObject_RichCompareBool(angle, K.zero, Py_EQ);
  if (unrotated < 0)
    return nullptr;
  Ref width, height, depth;
  if (!image_size(turned, width, height, depth))
    return nullptr;
  const Choices choices = choices_of(*reinterpret_cast<OutputsObject *>(self));
  if (!rewrite_document(root, file, src, angle, width, height, depth, nullptr,
                        &choices, !unrotated))
    return nullptr;
  return new_ref(Py_None);
}

// A method taking keywords, as the method table stores it.
template <class Method> PyCFunction with_keywords(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef outputs_methods[] = {
    {"make_output", with_keywords(outputs_make_output),
     METH_VARARGS | METH_KEYWORDS,
     "make_output(in_dir, out_dir, name, angle, image=None): the image and "
     "the annotation of `name` at `angle`; \"written\", or \"skipped\" when "
     "both exist."},
    {"rotate_image", with_keywords(outputs_rotate_image),
     METH_VARARGS | METH_KEYWORDS,
     "rotate_image(src, angle, scale=1.0): the module's rotate_image with "
     "this warp and interpolation."},
    {"rewrite_annotation", with_keywords(outputs_rewrite_annotation),
     METH_VARARGS | METH_KEYWORDS,
     "rewrite_annotation(root, src, angle, turned, file=None): the "
     "annotation rewrite of make_output on the parsed document `root`, in "
     "place: its boxes and points turned for the source image `src` at "
     "`angle` (not at 0), its size that of `turned`, then this edit; its "
     "file name left as it is, `file` naming it in messages."},
    {nullptr, nullptr, 0, nullptr},
};

#define KV_MEMBER(field, kind)                                                 \
  { #field, kind, offsetof(OutputsObject, field), READONLY, nullptr }
PyMemberDef outputs_members[] = {
    KV_MEMBER(imread, T_OBJECT),
    KV_MEMBER(imwrite, T_OBJECT),
    KV_MEMBER(warp, T_OBJECT),
    KV_MEMBER(interpolation, T_OBJECT),
    KV_MEMBER(parse, T_OBJECT),
    KV_MEMBER(copy, T_OBJECT),
    KV_MEMBER(exists, T_OBJECT),
    KV_MEMBER(box_rule, T_OBJECT),
    KV_MEMBER(start_annotation, T_OBJECT),
    KV_MEMBER(edit, T_OBJECT),
    KV_MEMBER(publish, T_OBJECT),
    KV_MEMBER(sync_directories, T_BOOL),
    {nullptr, 0, 0, 0, nullptr},
};
#undef KV_MEMBER

PyType_Slot outputs_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("The command's choices for its outputs; each keyword "
                        "defaults to the module's own behaviour.")},
    {Py_tp_new, reinterpret_cast<void *>(outputs_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(outputs_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(outputs_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(outputs_clear)},
    {Py_tp_methods, outputs_methods},
    {Py_tp_members, outputs_members},
    {0, nullptr},
};

PyType_Spec outputs_spec = {
    "_kelvorin_bodies.Outputs",
    sizeof(OutputsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    outputs_slots,
};

PyObject *note(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"name", "angle", "file", nullptr};
  PyObject *name, *angle, *file = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:failure_note",
                                   const_cast<char **>(keywords), &name, &angle,
                                   &file))
    return nullptr;
  return failure_note(name, angle, optional(file)).release();
}

PyMethodDef methods[] = {
    {"failure_note", with_keywords(note), METH_VARARGS | METH_KEYWORDS,
     "failure_note(name, angle, file=None): the note a failed output "
     "carries."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_kelvorin_bodies",
    "The module's bodies for the kelvorin command.",
    -1, // all state is process-wide
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

} // namespace kv

PyMODINIT_FUNC PyInit__kelvorin_bodies() {
  using namespace kv;
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module)
    return nullptr;
  PyObject *globals = PyModule_GetDict(module.get()); // borrowed
  if (!fill_module(globals, bodies, std::size(bodies))) {
    add_traceback("init _kelvorin_bodies", "src/module/bodies.cpp", 1, globals);
    return nullptr;
  }
  Ref type = Ref::steal(PyType_FromSpec(&outputs_spec));
  if (!type || PyModule_AddObjectRef(module.get(), "Outputs", type.get()) < 0)
    return nullptr;
  own_globals = new_ref(globals); // held, as the module holds its own
  return module.release();
}
