#include "dataset/dataset.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"
#include "module/unpack.h"

namespace kv {

namespace {

// float(box.find(tag).text)
Ref read_coordinate(Arg box, PyObject *tag) {
  Ref child = call_method(box, K.find, tag);
  if (!child)
    return {};
  Ref text = getattr(child, K.text);
  if (!text)
    return {};
  return to_float(text);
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

// Replaces the box's coordinates by the upright rectangle that encloses it
// once turned, and marks it updated="yes".
bool rewrite_box(Arg box, Arg img, Arg angle) {
  Ref xmin = read_coordinate(box, K.xmin);
  if (!xmin)
    return false;
  Ref ymin = read_coordinate(box, K.ymin);
  if (!ymin)
    return false;
  Ref xmax = read_coordinate(box, K.xmax);
  if (!xmax)
    return false;
  Ref ymax = read_coordinate(box, K.ymax);
  if (!ymax)
    return false;

  Ref rotate = global(K.rotate_xml);
  if (!rotate)
    return false;
  Ref float_angle = to_float(angle);
  if (!float_angle)
    return false;
  Ref rect = call(rotate, img, xmin, ymin, xmax, ymax, float_angle);
  if (!rect)
    return false;
  Ref x, y, w, h;
  if (!unpack(rect, x, y, w, h))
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

} // namespace

bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg image_name) {
  Ref tree = call_global_attr(K.ET, K.parse, xml_in_file);
  if (!tree)
    return false;
  Ref root = call_method(tree, K.getroot);
  if (!root)
    return false;

  Ref boxes = call_method(root, K.iter, K.bndbox);
  if (!boxes || !(boxes = Ref::steal(PyObject_GetIter(boxes.get()))))
    return false;
  while (Ref box = Ref::steal(PyIter_Next(boxes.get()))) {
    if (!rewrite_box(box, img, angle))
      return false;
  }
  if (PyErr_Occurred())
    return false;

  // The document describes the rotated image it now belongs to.
  if (!write_text(root, K.size_width, width, true) ||
      !write_text(root, K.size_height, height, true) ||
      !write_text(root, K.filename, image_name, true))
    return false;

  // Written last: a failure above leaves no output annotation.
  return bool(call_method(tree, K.write, xml_out_file));
}

} // namespace kv
