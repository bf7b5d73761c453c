// kelvorin_warp: OpenCV's Lanczos-4 affine warp of 8-bit images, exact to the
// byte and several times faster (see kernel.h).
//
//   warp_lanczos4(src, matrix, size, *, isa=None, border_mode=0,
//                 border_value=0)
//       what cv2.warpAffine(src, matrix, size, flags=cv2.INTER_LANCZOS4,
//       borderMode=border_mode, borderValue=border_value) returns, for uint8
//       arrays of 1, 3 or 4 channels and the border modes BORDER_CONSTANT,
//       BORDER_REPLICATE and BORDER_REFLECT_101; raises TypeError or
//       ValueError for any other input.
//   warp_affine(src, M, dsize[, dst[, flags[, borderMode[, borderValue]]]])
//       cv2.warpAffine's stand-in: that case through the kernel (also with
//       cv2.WARP_INVERSE_MAP in flags, and dst None), every other call
//       through cv2.
//   isa()            the instruction set used when isa is not given
//   available_isas() the ones this CPU has
//
// KELVORIN_WARP_ISA=scalar|sse41|avx2|avx512 in the environment at import
// chooses the default; naming one that the CPU lacks makes the import fail.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "module/ref.h"
#include "warp/kernel.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using kv::Ref;

// cv2's constants.
constexpr long kInterLanczos4 = 4;
constexpr long kWarpInverseMap = 16;

kw::Isa default_isa = kw::Isa::scalar; // set once, at import

// Why an input is outside the supported case: the exception to raise from
// warp_lanczos4 (warp_affine hands such calls to cv2 instead).
struct Unsupported {
  PyObject *type = nullptr;
  const char *message = nullptr;
  bool set(PyObject *t, const char *m) {
    type = t;
    message = m;
    return false;
  }
};

// The supported case of cv2.warpAffine's arguments.
struct Request {
  PyArrayObject *src = nullptr; // borrowed
  double matrix[6] = {};
  int width = 0, height = 0;
};

bool parse_source(PyObject *obj, Request &request, Unsupported &why) {
  if (!PyArray_Check(obj))
    return why.set(PyExc_TypeError, "src must be a NumPy array");
  auto *array = reinterpret_cast<PyArrayObject *>(obj);
  if (PyArray_TYPE(array) != NPY_UINT8)
    return why.set(PyExc_TypeError, "src must be of dtype uint8");
  const int ndim = PyArray_NDIM(array);
  const npy_intp *shape = PyArray_DIMS(array);
  if (ndim != 2 &&
      !(ndim == 3 && (shape[2] == 1 || shape[2] == 3 || shape[2] == 4)))
    return why.set(PyExc_ValueError,
                   "src must have the shape (h, w) or (h, w, 1, 3 or 4)");
  if (shape[0] < 1 || shape[1] < 1)
    return why.set(PyExc_ValueError, "src must not be empty");
  // OpenCV's remap keeps source positions in shorts and refuses larger
  // sources.
  if (shape[0] >= SHRT_MAX || shape[1] >= SHRT_MAX)
    return why.set(PyExc_ValueError,
                   "src must be less than 32767 pixels wide and high");
  if (!PyArray_IS_C_CONTIGUOUS(array))
    return why.set(PyExc_ValueError, "src must be C-contiguous");
  request.src = array;
  return true;
}

bool parse_matrix(PyObject *obj, Request &request, Unsupported &why) {
  if (!PyArray_Check(obj))
    return why.set(PyExc_TypeError, "the matrix must be a NumPy array");
  auto *array = reinterpret_cast<PyArrayObject *>(obj);
  const int type = PyArray_TYPE(array);
  if (type != NPY_FLOAT64 && type != NPY_FLOAT32)
    return why.set(PyExc_TypeError,
                   "the matrix must be of dtype float64 or float32");
  if (PyArray_NDIM(array) != 2 || PyArray_DIM(array, 0) != 2 ||
      PyArray_DIM(array, 1) != 3)
    return why.set(PyExc_ValueError, "the matrix must have the shape (2, 3)");
  if (!PyArray_ISNOTSWAPPED(array))
    return why.set(PyExc_ValueError,
                   "the matrix must be in the machine's byte order");
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 3; c++) {
      // Entries may be unaligned (a view of a byte buffer): copied, not
      // dereferenced. cv2 widens float32 to double, exactly.
      const void *entry = PyArray_GETPTR2(array, r, c);
      double value;
      if (type == NPY_FLOAT64) {
        std::memcpy(&value, entry, sizeof value);
      } else {
        float narrow;
        std::memcpy(&narrow, entry, sizeof narrow);
        value = narrow;
      }
      request.matrix[r * 3 + c] = value;
    }
  return true;
}

bool parse_size(PyObject *obj, Request &request, Unsupported &why) {
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2 ||
      !PyLong_Check(PyTuple_GET_ITEM(obj, 0)) ||
      !PyLong_Check(PyTuple_GET_ITEM(obj, 1)))
    return why.set(PyExc_TypeError, "the size must be a tuple of two ints");
  int overflow = 0;
  const long width =
      PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(obj, 0), &overflow);
  const long height =
      overflow ? 0
               : PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(obj, 1), &overflow);
  if (overflow || width < 1 || height < 1 || width > INT_MAX ||
      height > INT_MAX)
    return why.set(PyExc_ValueError,
                   "the size (width, height) must be positive ints");
  request.width = static_cast<int>(width);
  request.height = static_cast<int>(height);
  return true;
}

// A border mode that the kernel serves (an int, as cv2's constants are).
bool parse_border_mode(PyObject *obj, kw::Border &border, Unsupported &why) {
  if (!PyLong_Check(obj))
    return why.set(PyExc_TypeError, "the border mode must be an int");
  const long mode = PyLong_AsLong(obj);
  if (mode == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return why.set(PyExc_ValueError, "unknown border mode");
  }
  switch (mode) {
  case long(kw::BorderMode::constant):
  case long(kw::BorderMode::replicate):
  case long(kw::BorderMode::reflect101):
    border.mode = static_cast<kw::BorderMode>(mode);
    return true;
  }
  return why.set(PyExc_ValueError,
                 "the border mode must be BORDER_CONSTANT, BORDER_REPLICATE "
                 "or BORDER_REFLECT_101");
}

// One entry of cv2's Scalar as OpenCV's saturate_cast<uchar> makes it a
// byte: rounded half to even, NaN as 0, then clamped.
bool border_byte(PyObject *obj, uint8_t &byte) {
  if (!PyLong_Check(obj) && !PyFloat_Check(obj))
    return false;
  const double value = PyFloat_AsDouble(obj);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false; // an int beyond a double's range
  }
  const double rounded = std::nearbyint(value);
  byte = !(rounded > 0) ? 0 : rounded > 255 ? 255 : uint8_t(rounded);
  return true;
}

// The border value as cv2 takes it: a number (the first channel's, the
// others 0) or a tuple or list of up to four numbers.
bool parse_border_value(PyObject *obj, kw::Border &border, Unsupported &why) {
  static const char *message =
      "the border value must be a number or a tuple or list of up to 4 "
      "numbers";
  if (PyTuple_Check(obj) || PyList_Check(obj)) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(obj);
    if (count > 4)
      return why.set(PyExc_ValueError, message);
    for (Py_ssize_t i = 0; i < count; i++)
      if (!border_byte(PySequence_Fast_GET_ITEM(obj, i), border.value[i]))
        return why.set(PyExc_TypeError, message);
    return true;
  }
  if (!border_byte(obj, border.value[0]))
    return why.set(PyExc_TypeError, message);
  return true;
}

bool parse(PyObject *src, PyObject *matrix, PyObject *size, Request &request,
           Unsupported &why) {
  return parse_source(src, request, why) &&
         parse_matrix(matrix, request, why) && parse_size(size, request, why);
}

// The warped image, or an empty Ref with an exception set (MemoryError when
// the output or the kernel's scratch memory does not fit).
Ref warp(const Request &request, bool inverse, const kw::Border &border,
         kw::Isa isa) {
  PyArrayObject *src = request.src;
  const int channels = PyArray_NDIM(src) == 3 ? int(PyArray_DIM(src, 2)) : 1;
  // cv2 returns a single channel as a 2-D array.
  npy_intp dims[3] = {request.height, request.width, channels};
  Ref out =
      Ref::steal(PyArray_EMPTY(channels == 1 ? 2 : 3, dims, NPY_UINT8, 0));
  if (!out)
    return {};

  const kw::Image image{static_cast<const uint8_t *>(PyArray_DATA(src)),
                        PyArray_STRIDE(src, 0), int(PyArray_DIM(src, 1)),
                        int(PyArray_DIM(src, 0)), channels};
  auto *dst = static_cast<uint8_t *>(
      PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())));
  bool fits = true;
  Py_BEGIN_ALLOW_THREADS;
  try {
    const kw::FixedPointMap map =
        kw::fixed_point_map(request.matrix, inverse, request.width,
                            request.height, image.width, image.height);
    kw::warp_lanczos4(image, map, border, dst, request.width, request.height,
                      isa);
  } catch (const std::bad_alloc &) {
    fits = false;
  }
  Py_END_ALLOW_THREADS;
  if (!fits)
    return Ref::steal(PyErr_NoMemory());
  return out;
}

// The instruction set called `name` if the CPU has it, or false with an
// exception set whose message starts with `origin`.
bool usable_isa(const char *name, kw::Isa &isa, const char *origin = "") {
  for (kw::Isa candidate : kw::kAllIsas) {
    if (std::strcmp(name, kw::isa_name(candidate)) != 0)
      continue;
    if (!kw::cpu_has(candidate)) {
      PyErr_Format(PyExc_RuntimeError,
                   "%sthis CPU lacks the instruction set %s", origin, name);
      return false;
    }
    isa = candidate;
    return true;
  }
  PyErr_Format(PyExc_ValueError,
               "%sunknown instruction set '%.100s' (scalar, sse41, avx2 or "
               "avx512)",
               origin, name);
  return false;
}

PyObject *warp_lanczos4(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"src",         "matrix",       "size", "isa",
                                   "border_mode", "border_value", nullptr};
  PyObject *src, *matrix, *size, *mode = nullptr, *value = nullptr;
  const char *isa_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$zOO:warp_lanczos4",
                                   const_cast<char **>(keywords), &src, &matrix,
                                   &size, &isa_arg, &mode, &value))
    return nullptr;
  kw::Isa isa = default_isa;
  if (isa_arg && !usable_isa(isa_arg, isa))
    return nullptr;
  Request request;
  kw::Border border;
  Unsupported why;
  if (!parse(src, matrix, size, request, why) ||
      (mode && !parse_border_mode(mode, border, why)) ||
      (value && !parse_border_value(value, border, why))) {
    PyErr_SetString(why.type, why.message);
    return nullptr;
  }
  return warp(request, false, border, isa).release();
}

// cv2.warpAffine's arguments after dsize, by position or by keyword.
const char *const kOptional[] = {"dst", "flags", "borderMode", "borderValue"};
constexpr Py_ssize_t kRequired = 3;

// The arguments of a call that the kernel serves: src, M and dsize by
// position, then dst (None), flags (INTER_LANCZOS4, alone or with
// WARP_INVERSE_MAP), and the border mode and value that it serves, each
// given at most once, and no other keyword. Sets `inverse` and `border`.
bool kernel_call(PyObject *args, PyObject *kwargs, bool &inverse,
                 kw::Border &border) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  if (count < kRequired || count > kRequired + 4)
    return false;
  PyObject *given[4] = {};
  for (Py_ssize_t i = kRequired; i < count; i++)
    given[i - kRequired] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t named = 0;
    for (int i = 0; i < 4; i++) {
      PyObject *value = PyDict_GetItemString(kwargs, kOptional[i]);
      if (!value)
        continue;
      if (given[i])
        return false; // cv2 refuses an argument given twice
      given[i] = value;
      named++;
    }
    if (named != PyDict_GET_SIZE(kwargs))
      return false;
  }
  PyObject *dst = given[0], *flags = given[1];
  if ((dst && dst != Py_None) || !flags || !PyLong_CheckExact(flags))
    return false;
  const long value = PyLong_AsLong(flags);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  inverse = value == (kInterLanczos4 | kWarpInverseMap);
  if (value != kInterLanczos4 && !inverse)
    return false;
  Unsupported why;
  return (!given[2] || (PyLong_CheckExact(given[2]) &&
                        parse_border_mode(given[2], border, why))) &&
         (!given[3] || parse_border_value(given[3], border, why));
}

PyObject *warp_affine(PyObject *, PyObject *args, PyObject *kwargs) {
  bool inverse = false;
  kw::Border border;
  Request request;
  Unsupported why;
  if (kernel_call(args, kwargs, inverse, border) &&
      parse(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1),
            PyTuple_GET_ITEM(args, 2), request, why)) {
    Ref out = warp(request, inverse, border, default_isa);
    if (out || !PyErr_ExceptionMatches(PyExc_MemoryError))
      return out.release();
    PyErr_Clear(); // cv2 may manage, or raises its own error
  }
  Ref cv2 = Ref::steal(PyImport_ImportModule("cv2"));
  if (!cv2)
    return nullptr;
  Ref fallback = Ref::steal(PyObject_GetAttrString(cv2.get(), "warpAffine"));
  if (!fallback)
    return nullptr;
  return PyObject_Call(fallback.get(), args, kwargs);
}

PyObject *isa(PyObject *, PyObject *) {
  return PyUnicode_FromString(kw::isa_name(default_isa));
}

PyObject *available_isas(PyObject *, PyObject *) {
  Ref names = Ref::steal(PyList_New(0));
  if (!names)
    return nullptr;
  for (kw::Isa candidate : kw::kAllIsas) {
    if (!kw::cpu_has(candidate))
      continue;
    Ref name = Ref::steal(PyUnicode_FromString(kw::isa_name(candidate)));
    if (!name || PyList_Append(names.get(), name.get()) < 0)
      return nullptr;
  }
  return PyList_AsTuple(names.get());
}

PyMethodDef methods[] = {
    {"warp_lanczos4",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(warp_lanczos4)),
     METH_VARARGS | METH_KEYWORDS,
     "warp_lanczos4(src, matrix, size, *, isa=None, border_mode=0, "
     "border_value=0)\n--\n\n"
     "cv2.warpAffine(src, matrix, size, flags=cv2.INTER_LANCZOS4,\n"
     "borderMode=border_mode, borderValue=border_value), exactly, for uint8\n"
     "images of 1, 3 or 4 channels and BORDER_CONSTANT, BORDER_REPLICATE or\n"
     "BORDER_REFLECT_101."},
    {"warp_affine",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(warp_affine)),
     METH_VARARGS | METH_KEYWORDS,
     "warp_affine(src, M, dsize, *args, **kwargs)\n--\n\n"
     "cv2.warpAffine: the Lanczos-4 case of uint8 images with the border\n"
     "modes of warp_lanczos4 through the kernel, every other call through\n"
     "cv2."},
    {"isa", isa, METH_NOARGS,
     "isa()\n--\n\nThe instruction set used when none is asked for."},
    {"available_isas", available_isas, METH_NOARGS,
     "available_isas()\n--\n\nThe instruction sets this CPU has."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvorin_warp",
    "OpenCV's Lanczos-4 affine warp of 8-bit images, exact and faster.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The best instruction set, or the one KELVORIN_WARP_ISA names.
bool choose_default_isa() {
  const char *forced = std::getenv("KELVORIN_WARP_ISA");
  if (forced && *forced)
    return usable_isa(forced, default_isa, "KELVORIN_WARP_ISA: ");
  for (kw::Isa candidate : kw::kAllIsas)
    if (kw::cpu_has(candidate))
      default_isa = candidate;
  return true;
}

} // namespace

PyMODINIT_FUNC PyInit_kelvorin_warp() {
  import_array();
  kw::build_coefficient_table();
  if (!choose_default_isa())
    return nullptr;
  return PyModule_Create(&module_def);
}
