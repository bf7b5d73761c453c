#include "geometry/geometry.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"
#include "module/unpack.h"

#include <cstring>

namespace kv {

namespace {

// src.shape[index], fetching `shape` anew.
Ref shape_entry(Arg src, PyObject *index) {
  Ref shape = getattr(src, K.shape);
  if (!shape)
    return {};
  return getitem(shape, index);
}

// One coordinate of an edge midpoint: an edge value as given, or the middle
// (from + to) / 2 of two edges.
struct Coordinate {
  PyObject *from;
  PyObject *to = nullptr;

  Ref value() const {
    if (!to)
      return Ref::borrow(from);
    Ref sum = add(from, to);
    if (!sum)
      return {};
    // Classic division, as the program this module reproduces had it:
    // integer edges (a caller passing ints) give the floored middle, so
    // (-3 + 0) / 2 is -2 and an odd integer sum differs from the same box
    // given as floats by half a pixel; float edges, which the annotation
    // rewrite always passes, give the exact half.
    return Ref::steal(PyIndex_Check(sum.get())
                          ? PyNumber_FloorDivide(sum.get(), K.two)
                          : PyNumber_TrueDivide(sum.get(), K.two));
  }
};

// np.dot(rot_mat, np.array([x, y, 1])): the point (x, y) on the canvas, with
// the functions fetched before the coordinates are computed.
Ref turn(Arg rot_mat, Coordinate x, Coordinate y) {
  Ref dot = global_attr(K.np, K.dot);
  if (!dot)
    return {};
  Ref array = global_attr(K.np, K.array);
  if (!array)
    return {};
  Ref px = x.value();
  if (!px)
    return {};
  Ref py = y.value();
  if (!py)
    return {};
  Ref point = list(px, py, K.one);
  if (!point)
    return {};
  point = call(array, point);
  if (!point)
    return {};
  return call(dot, rot_mat, point);
}

// [[points[0]], [points[1]], [points[2]], [points[3]]]: the rows of `points`
// in OpenCV's point-set layout.
Ref point_set(Arg points) {
  PyObject *const positions[] = {K.zero, K.one, K.two, K.three};
  Ref rows[4];
  for (int i = 0; i < 4; ++i) {
    Ref row = getitem(points, positions[i]);
    if (!row)
      return {};
    rows[i] = list(row);
    if (!rows[i])
      return {};
  }
  return list(rows[0], rows[1], rows[2], rows[3]);
}

// A buffer view of an object, released on every path.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held)
      PyBuffer_Release(&view);
  }
};

// The turned points must fit the int32 they are truncated to: NumPy's cast
// makes NaN, an infinity and anything beyond the range -2147483648, with a
// RuntimeWarning at most, and that would be written as a box. Checked where
// the points are doubles (or floats) in memory, as NumPy's vstack gives them;
// any other object converts by its own rules. ValueError naming the first
// coordinate that does not fit, x or y of a point.
bool check_turned(Arg points) {
  if (!PyObject_CheckBuffer(points.get()))
    return true;
  BufferView buffer;
  if (PyObject_GetBuffer(points.get(), &buffer.view, PyBUF_RECORDS_RO) != 0)
    return false;
  buffer.held = true;
  const Py_buffer &view = buffer.view;
  const char *format = view.format ? view.format : "B";
  const bool doubles = std::strcmp(format, "d") == 0;
  if (!(doubles || std::strcmp(format, "f") == 0) ||
      !PyBuffer_IsContiguous(&view, 'C'))
    return true;
  const Py_ssize_t count = view.len / view.itemsize;
  for (Py_ssize_t k = 0; k < count; ++k) {
    const char *item = static_cast<const char *>(view.buf) + k * view.itemsize;
    double v;
    if (doubles) {
      std::memcpy(&v, item, sizeof v);
    } else {
      float f;
      std::memcpy(&f, item, sizeof f);
      v = f;
    }
    if (v > -2147483649.0 && v < 2147483648.0) // false for NaN
      continue;
    Ref value = Ref::steal(PyFloat_FromDouble(v));
    if (!value)
      return false;
    PyErr_Format(PyExc_ValueError,
                 "turned box: coordinate %s = %R is not a finite 32-bit "
                 "pixel coordinate",
                 k % 2 ? "y" : "x", value.get());
    return false;
  }
  return true;
}

Ref rotate_xml(PyObject *const *args) {
  PyObject *src = args[0], *xmin = args[1], *ymin = args[2], *xmax = args[3],
           *ymax = args[4], *angle = args[5], *scale = args[6];

  Ref w = shape_entry(src, K.one);
  if (!w)
    return {};
  Ref h = shape_entry(src, K.zero);
  if (!h)
    return {};

  ExactFrame frame;
  if (!rotation_frame(w, h, angle, scale, frame))
    return {};

  // The turned midpoints of the top, right, bottom and left edges.
  Ref top = turn(frame.rot_mat, {xmin, xmax}, {ymin});
  if (!top)
    return {};
  Ref right = turn(frame.rot_mat, {xmax}, {ymin, ymax});
  if (!right)
    return {};
  Ref bottom = turn(frame.rot_mat, {xmin, xmax}, {ymax});
  if (!bottom)
    return {};
  Ref left = turn(frame.rot_mat, {xmin}, {ymin, ymax});
  if (!left)
    return {};

  // concat = np.vstack((top, right, bottom, left)).astype(np.int32): whole
  // pixels, truncated toward zero.
  Ref vstack = global_attr(K.np, K.vstack);
  if (!vstack)
    return {};
  Ref points = tuple(top, right, bottom, left);
  if (!points)
    return {};
  Ref concat = call(vstack, points);
  if (!concat || !check_turned(concat))
    return {};
  Ref astype = getattr(concat, K.astype);
  if (!astype)
    return {};
  Ref int32 = global_attr(K.np, K.int32);
  if (!int32)
    return {};
  concat = call(astype, int32);
  if (!concat)
    return {};

  // x, y, w, h = cv2.boundingRect(np.array(<point set>))
  Ref array = global_attr(K.np, K.array);
  if (!array)
    return {};
  Ref c = point_set(concat);
  if (!c)
    return {};
  c = call(array, c);
  if (!c)
    return {};
  Ref rect = call_global_attr(K.cv2, K.boundingRect, c);
  if (!rect)
    return {};
  Ref rx, ry, rw, rh;
  if (!unpack(rect, rx, ry, rw, rh))
    return {};
  return tuple(rx, ry, rw, rh);
}

} // namespace

const Signature rotate_xml_signature = {
    "rotate_xml",
    "src/geometry/box.cpp",
    __LINE__,
    6,
    7,
    {&K.src, &K.xmin, &K.ymin, &K.xmax, &K.ymax, &K.angle, &K.scale},
    &K.defaults_xml,
    rotate_xml};

} // namespace kv
