#include "dataset/dataset.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"
#include "module/unpack.h"

namespace kv {

namespace {

// float(element.find(tag).text), which must be a finite number that fits a
// 32-bit pixel coordinate once truncated (NumPy would make anything else
// -2147483648 or the like, without a word): ValueError naming the coordinate
// and `file` otherwise.
Ref read_coordinate(Arg element, PyObject *tag, Arg file) {
  Ref child = call_method(element, K.find, tag);
  if (!child)
    return {};
  Ref text = getattr(child, K.text);
  if (!text)
    return {};
  Ref value = to_float(text);
  if (!value)
    return {};
  const double v = PyFloat_AsDouble(value.get());
  if (v > -2147483649.0 && v < 2147483648.0) // false for NaN
    return value;
  PyErr_Format(PyExc_ValueError,
               "annotation %R: coordinate %U = %R is not a finite 32-bit pixel "
               "coordinate",
               file.get(), tag, value.get());
  return {};
}

// element.find(path).text = str(value); the text is made before the lookup.
// An `optional` element that the document lacks is left out.
bool write_text(Arg element, PyObject *path, Arg value, bool optional = false) {
  Ref text = Ref::steal(PyObject_Str(value.get()));
  if (!text)
    return false;
  Ref child = call_method(element, K.find, path);
  if (!child)
    return false;
  if (optional && child.get() == Py_None)
    return true;
  return PyObject_SetAttr(child.get(), K.text, text.get()) == 0;
}

// x, y, w, h = rotate_xml(img, xmin, ymin, xmax, ymax, float(angle))
bool turn_box(Arg img, Arg xmin, Arg ymin, Arg xmax, Arg ymax, Arg angle,
              Ref &x, Ref &y, Ref &w, Ref &h) {
  Ref rotate = global(K.rotate_xml);
  if (!rotate)
    return false;
  Ref float_angle = to_float(angle);
  if (!float_angle)
    return false;
  Ref rect = call(rotate, img, xmin, ymin, xmax, ymax, float_angle);
  return rect && unpack(rect, x, y, w, h);
}

// Replaces the box's coordinates by the upright rectangle that encloses it
// once turned, and marks it updated="yes".
bool rewrite_box(Arg box, Arg img, Arg angle, Arg file) {
  Ref xmin = read_coordinate(box, K.xmin, file);
  if (!xmin)
    return false;
  Ref ymin = read_coordinate(box, K.ymin, file);
  if (!ymin)
    return false;
  Ref xmax = read_coordinate(box, K.xmax, file);
  if (!xmax)
    return false;
  Ref ymax = read_coordinate(box, K.ymax, file);
  if (!ymax)
    return false;
  Ref x, y, w, h;
  if (!turn_box(img, xmin, ymin, xmax, ymax, angle, x, y, w, h))
    return false;

  if (!write_text(box, K.xmin, x) || !write_text(box, K.ymin, y))
    return false;
  Ref right = add(x, w);
  if (!right || !write_text(box, K.xmax, right))
    return false;
  Ref bottom = add(y, h);
  if (!bottom || !write_text(box, K.ymax, bottom))
    return false;
  return bool(call_method(box, K.set, K.updated, K.yes));
}

// Carries the point (x, y) through the same turn as the degenerate box
// (x, y, x, y): the midpoints of its four edges are the point itself, so the
// rectangle's left and top are the turned point truncated toward zero, made
// exactly as a box's coordinates are.
bool rewrite_point(Arg point, Arg img, Arg angle, Arg file) {
  Ref px = read_coordinate(point, K.x, file);
  if (!px)
    return false;
  Ref py = read_coordinate(point, K.y, file);
  if (!py)
    return false;
  Ref x, y, w, h;
  if (!turn_box(img, px, py, px, py, angle, x, y, w, h))
    return false;
  return write_text(point, K.x, x) && write_text(point, K.y, y);
}

// rewrite(element, img, angle, file) for every element `tag` of `root`, in
// document order.
bool rewrite_each(Arg root, PyObject *tag, Arg img, Arg angle, Arg file,
                  bool (*rewrite)(Arg, Arg, Arg, Arg)) {
  Ref elements = call_method(root, K.iter, tag);
  if (!elements || !(elements = Ref::steal(PyObject_GetIter(elements.get()))))
    return false;
  while (Ref element = Ref::steal(PyIter_Next(elements.get()))) {
    if (!rewrite(element, img, angle, file))
      return false;
  }
  return !PyErr_Occurred();
}

} // namespace

bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg depth, Arg image_name) {
  Ref tree = call_global_attr(K.ET, K.parse, xml_in_file);
  if (!tree)
    return false;
  Ref root = call_method(tree, K.getroot);
  if (!root)
    return false;

  // Boxes, then points (a VOC action annotation's `point`), each carried
  // through the turn of the image.
  if (!rewrite_each(root, K.bndbox, img, angle, xml_in_file, rewrite_box) ||
      !rewrite_each(root, K.point, img, angle, xml_in_file, rewrite_point))
    return false;

  // The document describes the rotated image it now belongs to.
  if (!write_text(root, K.size_width, width, true) ||
      !write_text(root, K.size_height, height, true) ||
      !write_text(root, K.size_depth, depth, true) ||
      !write_text(root, K.filename, image_name, true))
    return false;

  // Written last: a failure above leaves no output annotation.
  return bool(call_method(tree, K.write, xml_out_file));
}

} // namespace kv
