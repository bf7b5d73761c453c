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

// What one rewrite turns its boxes and points with: the module's
// `rotate_xml`, or the caller's box rule, which is told what each box belongs
// to (`owners`: element -> (kind, object index)).
struct Turn {
  Arg img;
  Arg angle;
  Arg file;           // the source annotation, for messages
  PyObject *box_rule; // nullptr: rotate_xml
  PyObject *owners;   // with a box rule: what element_owners made
};

// x, y, w, h = rotate_xml(img, xmin, ymin, xmax, ymax, float(angle)), or with
// a box rule rule(img, xmin, ymin, xmax, ymax, float(angle), kind, index).
// `loose` is the kind of an element outside every object.
bool turn_box(const Turn &turn, Arg element, PyObject *loose, Arg xmin,
              Arg ymin, Arg xmax, Arg ymax, Ref &x, Ref &y, Ref &w, Ref &h) {
  Ref rotate =
      turn.box_rule ? Ref::borrow(turn.box_rule) : global(K.rotate_xml);
  if (!rotate)
    return false;
  Ref float_angle = to_float(turn.angle);
  if (!float_angle)
    return false;
  Ref rect;
  if (turn.box_rule) {
    PyObject *owner = PyDict_GetItemWithError(turn.owners, element.get());
    if (!owner && PyErr_Occurred())
      return false;
    Ref kind = Ref::borrow(owner ? PyTuple_GET_ITEM(owner, 0) : loose);
    Ref index = owner ? Ref::borrow(PyTuple_GET_ITEM(owner, 1))
                      : Ref::steal(PyLong_FromLong(-1));
    if (!index)
      return false;
    rect = call(rotate, turn.img, xmin, ymin, xmax, ymax, float_angle, kind,
                index);
  } else {
    rect = call(rotate, turn.img, xmin, ymin, xmax, ymax, float_angle);
  }
  return rect && unpack(rect, x, y, w, h);
}

// Replaces the box's coordinates by the upright rectangle that encloses it
// once turned, and marks it updated="yes".
bool rewrite_box(const Turn &turn, Arg box) {
  Ref xmin = read_coordinate(box, K.xmin, turn.file);
  if (!xmin)
    return false;
  Ref ymin = read_coordinate(box, K.ymin, turn.file);
  if (!ymin)
    return false;
  Ref xmax = read_coordinate(box, K.xmax, turn.file);
  if (!xmax)
    return false;
  Ref ymax = read_coordinate(box, K.ymax, turn.file);
  if (!ymax)
    return false;
  Ref x, y, w, h;
  if (!turn_box(turn, box, K.box, xmin, ymin, xmax, ymax, x, y, w, h))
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
bool rewrite_point(const Turn &turn, Arg point) {
  Ref px = read_coordinate(point, K.x, turn.file);
  if (!px)
    return false;
  Ref py = read_coordinate(point, K.y, turn.file);
  if (!py)
    return false;
  Ref x, y, w, h;
  if (!turn_box(turn, point, K.point, px, py, px, py, x, y, w, h))
    return false;
  return write_text(point, K.x, x) && write_text(point, K.y, y);
}

// visit(element) for every element that element.iter(tag) yields, in
// document order; false on the first failure.
template <class Visit> bool each(Arg element, PyObject *tag, Visit visit) {
  Ref elements = call_method(element, K.iter, tag);
  if (!elements || !(elements = Ref::steal(PyObject_GetIter(elements.get()))))
    return false;
  while (Ref found = Ref::steal(PyIter_Next(elements.get()))) {
    if (!visit(found))
      return false;
  }
  return !PyErr_Occurred();
}

// What each box and point of the document belongs to, for a box rule:
// {element: (kind, index)} with `index` the object's position among the
// document's objects, counted from 0 in document order as VOC numbers its
// instances. A bndbox that is a direct child of an object is the object's
// ("object"), one further down is a part's ("part"), a point is "point". An
// element outside every object is in no entry; of nested objects the inner
// one wins, since it comes later in document order.
Ref element_owners(Arg root) {
  Ref owners = Ref::steal(PyDict_New());
  if (!owners)
    return {};
  long position = 0;
  bool ok = each(root, K.object, [&](Arg object) {
    Ref index = Ref::steal(PyLong_FromLong(position++));
    if (!index)
      return false;
    auto mark = [&](PyObject *kind) {
      Ref owner = tuple(kind, index);
      return [&, owner = std::move(owner)](Arg element) {
        return owner &&
               PyDict_SetItem(owners.get(), element.get(), owner.get()) == 0;
      };
    };
    if (!each(object, K.bndbox, mark(K.part)) ||
        !each(object, K.point, mark(K.point)))
      return false;
    // The object's own box: a direct child.
    Ref children = Ref::steal(PyObject_GetIter(object.get()));
    if (!children)
      return false;
    auto own = mark(K.object);
    while (Ref child = Ref::steal(PyIter_Next(children.get()))) {
      Ref tag = getattr(child, K.tag);
      if (!tag)
        return false;
      int is_box = PyObject_RichCompareBool(tag.get(), K.bndbox, Py_EQ);
      if (is_box < 0 || (is_box && !own(child)))
        return false;
    }
    return !PyErr_Occurred();
  });
  return ok ? std::move(owners) : Ref();
}

} // namespace

bool rewrite_document(Arg root, Arg file, Arg img, Arg angle, Arg width,
                      Arg height, Arg depth, PyObject *image_name,
                      const Choices *choices, bool turn) {
  // Boxes, then points (a VOC action annotation's `point`), each carried
  // through the turn of the image.
  PyObject *box_rule = choices ? choices->box_rule : nullptr;
  if (turn) {
    Ref owners;
    if (box_rule && !(owners = element_owners(root)))
      return false;
    if (choices && choices->start_annotation) {
      Ref float_angle = to_float(angle);
      if (!float_angle ||
          !call(Arg(choices->start_annotation), img, float_angle))
        return false;
    }
    const Turn turning{img, angle, file, box_rule, owners.get()};
    if (!each(root, K.bndbox,
              [&](Arg box) { return rewrite_box(turning, box); }) ||
        !each(root, K.point,
              [&](Arg point) { return rewrite_point(turning, point); }))
      return false;
  }

  // The document describes the rotated image it now belongs to.
  if (!write_text(root, K.size_width, width, true) ||
      !write_text(root, K.size_height, height, true) ||
      !write_text(root, K.size_depth, depth, true) ||
      (image_name && !write_text(root, K.filename, image_name, true)))
    return false;
  if (choices && choices->edit && !call(Arg(choices->edit), root, img, angle))
    return false;
  return true;
}

bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg depth, Arg image_name,
                        const Choices *choices, bool turn) {
  Ref tree = choices ? call(Arg(choices->parse), xml_in_file)
                     : call_global_attr(K.ET, K.parse, xml_in_file);
  if (!tree)
    return false;
  Ref root = call_method(tree, K.getroot);
  if (!root || !rewrite_document(root, xml_in_file, img, angle, width, height,
                                 depth, image_name.get(), choices, turn))
    return false;
  // Written last: a failure above leaves no output annotation.
  return bool(call_method(tree, K.write, xml_out_file));
}

} // namespace kv
