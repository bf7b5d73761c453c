#include "geometry/geometry.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/globals.h"
#include "module/unpack.h"

namespace kv {

namespace {

// int(math.ceil(side)): the smallest whole number of pixels holding `side`.
Ref whole_pixels(Arg side) {
  Ref rounded = call_global_attr(K.math, K.ceil, side);
  if (!rounded)
    return {};
  return to_int(rounded);
}

Ref rotate_image(PyObject *const *args) {
  PyObject *src = args[0], *angle = args[1], *scale = args[2];

  // h, w, _ = np.shape(src)
  Ref shape = call_global_attr(K.np, K.shape, src);
  if (!shape)
    return {};
  Ref h, w, channels;
  if (!unpack(shape, h, w, channels))
    return {};

  Frame frame;
  if (!rotation_frame(w, h, angle, scale, frame))
    return {};

  // cv2.warpAffine(src, rot_mat, (width, height), flags=cv2.INTER_LANCZOS4)
  Ref warp = global_attr(K.cv2, K.warpAffine);
  if (!warp)
    return {};
  Ref width = whole_pixels(frame.nw);
  if (!width)
    return {};
  Ref height = whole_pixels(frame.nh);
  if (!height)
    return {};
  Ref size = tuple(width, height);
  if (!size)
    return {};
  Ref lanczos = global_attr(K.cv2, K.INTER_LANCZOS4);
  if (!lanczos)
    return {};
  Ref rotated =
      call_kw(warp, K.kwnames_flags, src, frame.rot_mat, size, lanczos);
  if (!rotated)
    return {};
  return tuple(rotated, frame.nw, frame.nh);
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

} // namespace kv
