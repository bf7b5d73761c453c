#include "geometry/geometry.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"

namespace kv {

namespace {

// abs(np.<trig>(rangle) * side)
Ref abs_trig_times(PyObject *trig, Arg rangle, Arg side) {
  Ref value = call_global_attr(K.np, trig, rangle);
  if (!value)
    return {};
  value = mul(value, side);
  if (!value)
    return {};
  return abs(value);
}

// (abs(np.<first>(rangle) * h) + abs(np.<second>(rangle) * w)) * scale
Ref canvas_side(PyObject *first, PyObject *second, Arg rangle, Arg w, Arg h,
                Arg scale) {
  Ref a = abs_trig_times(first, rangle, h);
  if (!a)
    return {};
  Ref b = abs_trig_times(second, rangle, w);
  if (!b)
    return {};
  Ref sum = add(a, b);
  if (!sum)
    return {};
  return mul(sum, scale);
}

// matrix[index] += vector[position], in place on the array.
bool add_to_item(Arg matrix, PyObject *index, Arg vector, PyObject *position) {
  Ref item = getitem(matrix, index);
  if (!item)
    return false;
  Ref shift = getitem(vector, position);
  if (!shift)
    return false;
  Ref sum = inplace_add(item, shift);
  return sum && PyObject_SetItem(matrix.get(), index, sum.get()) == 0;
}

} // namespace

bool rotation_frame(Arg w, Arg h, Arg angle, Arg scale, ExactFrame &frame) {
  Ref rangle = call_global_attr(K.np, K.deg2rad, angle);
  if (!rangle)
    return false;

  // The sine pairs with the height in the width and with the width in the
  // height; each term is its own call, and the scale applies to the sum.
  Ref nw = canvas_side(K.sin, K.cos, rangle, w, h, scale);
  if (!nw)
    return false;
  Ref nh = canvas_side(K.cos, K.sin, rangle, w, h, scale);
  if (!nh)
    return false;

  // OpenCV's matrix turns about the canvas centre ...
  Ref get_rotation_matrix = global_attr(K.cv2, K.getRotationMatrix2D);
  if (!get_rotation_matrix)
    return false;
  Ref cx = mul(nw, K.half);
  if (!cx)
    return false;
  Ref cy = mul(nh, K.half);
  if (!cy)
    return false;
  Ref centre = tuple(cx, cy);
  if (!centre)
    return false;
  Ref rot_mat = call(get_rotation_matrix, centre, angle, scale);
  if (!rot_mat)
    return false;

  // ... so the source centre, half a size difference away, is moved onto it.
  Ref dot = global_attr(K.np, K.dot);
  if (!dot)
    return false;
  Ref array = global_attr(K.np, K.array);
  if (!array)
    return false;
  Ref dx = sub(nw, w);
  if (!dx || !(dx = mul(dx, K.half)))
    return false;
  Ref dy = sub(nh, h);
  if (!dy || !(dy = mul(dy, K.half)))
    return false;
  Ref offset = list(dx, dy, K.zero);
  if (!offset || !(offset = call(array, offset)))
    return false;
  Ref rot_move = call(dot, rot_mat, offset);
  if (!rot_move)
    return false;
  if (!add_to_item(rot_mat, K.index_0_2, rot_move, K.zero) ||
      !add_to_item(rot_mat, K.index_1_2, rot_move, K.one))
    return false;

  frame.nw = std::move(nw);
  frame.nh = std::move(nh);
  frame.rot_mat = std::move(rot_mat);
  return true;
}

} // namespace kv
