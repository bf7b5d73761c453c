/*
 * Turns an image on an enlarged canvas and also reports that canvas without warping anything. Both
 * paths take their matrix and sides from rotation_frame and round through canvas_size, so the
 * reported frame matches the one used for the warp. Each step that fails returns an empty Ref at
 * once.
 */
#include "geometry/geometry.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"
#include "module/unpack.h"

namespace kv {

namespace {

// int(math.ceil(side)): the smallest whole number of pixels holding `side`.
Ref pixels_holding(Arg side) {
  // Rounding up keeps a partly covered edge pixel: 640.2 gives 641, while an exact 640.0 stays
  // 640.
  Ref rounded = call_global_attr(K.math, K.ceil, side);
  if (!rounded)
    return {};
  return to_int(rounded);
}

// The canvas in whole pixels, (width, height), as warpAffine takes it.
Ref canvas_size(const ExactFrame &frame) {
  Ref width = pixels_holding(frame.nw);
  if (!width)
    return {};
  Ref height = pixels_holding(frame.nh);
  if (!height)
    return {};
  return tuple(width, height);
}

} // namespace

Ref turn_image(Arg src, Arg angle, Arg scale, PyObject *warp_choice,
               PyObject *interpolation) {
  // h, w, _ = np.shape(src)
  Ref shape = call_global_attr(K.np, K.shape, src);
  if (!shape)
    return {};
  Ref h, w, channels;
  // The shape lists height before width, and needs exactly three entries, so a two-dimensional
  // greyscale array fails here.
  if (!unpack(shape, h, w, channels))
    return {};

  ExactFrame frame;
  if (!rotation_frame(w, h, angle, scale, frame))
    return {};

  // cv2.warpAffine(src, rot_mat, (width, height), flags=cv2.INTER_LANCZOS4)
  Ref warp =
      warp_choice ? Ref::borrow(warp_choice) : global_attr(K.cv2, K.warpAffine);
  if (!warp)
    return {};
  // Computed after the warp is fetched and before the flags, the order in which Python evaluates
  // the call above.
  Ref size = canvas_size(frame);
  if (!size)
    return {};
  Ref flags = interpolation ? Ref::borrow(interpolation)
                            : global_attr(K.cv2, K.INTER_LANCZOS4);
  if (!flags)
    return {};
  // The flags go by keyword and so must stay the last argument.
  Ref rotated = call_kw(warp, K.kwnames_flags, src, frame.rot_mat, size, flags);
  if (!rotated)
    return {};
  // The sides go back unrounded: an image 641 pixels wide may come with nw 640.2.
  return tuple(rotated, frame.nw, frame.nh);
}

namespace {

Ref rotate_image(PyObject *const *args) {
  // Reads args[2] unconditionally, so an omitted scale must already be filled from the defaults.
  return turn_image(args[0], args[1], args[2], nullptr, nullptr);
}

Ref frame_body(PyObject *const *args) {
  PyObject *w = args[0], *h = args[1], *angle = args[2], *scale = args[3];
  ExactFrame frame;
  if (!rotation_frame(w, h, angle, scale, frame))
    return {};
  Ref size = canvas_size(frame);
  if (!size)
    return {};
  // These items are borrowed from `size`, which must outlive the building of the new tuple.
  return tuple(frame.rot_mat, PyTuple_GET_ITEM(size.get(), 0),
               PyTuple_GET_ITEM(size.get(), 1));
}

} // namespace

const Signature rotate_image_signature = {"rotate_image",
                                          "src/geometry/image.cpp",
                                          __LINE__,
                                          2,
                                          3,
                                          {&K.src, &K.angle, &K.scale},
                                          &K.defaults_image,
                                          rotate_image};

const Signature rotation_frame_signature = {"rotation_frame",
                                            "src/geometry/image.cpp",
                                            __LINE__,
                                            3,
                                            4,
                                            {&K.w, &K.h, &K.angle, &K.scale},
                                            &K.defaults_frame,
                                            frame_body};

} // namespace kv
