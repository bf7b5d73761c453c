// Rotation geometry: the enlarged-canvas frame that images and boxes share,
// and the bodies of `rotate_image` and `rotate_xml`.
#pragma once

#include "module/function.h"
#include "module/ref.h"

namespace kv {

// The canvas that holds a w by h picture turned by `angle` degrees and scaled
// by `scale`, and the 2x3 matrix carrying source points onto it.
struct Frame {
  Ref nw;      // canvas width, not rounded (NumPy float64)
  Ref nh;      // canvas height, not rounded
  Ref rot_mat; // 2x3 float64 array
};

bool rotation_frame(Arg w, Arg h, Arg angle, Arg scale, Frame &frame);

// rotate_image(src, angle, scale=1.0) -> (rotated image, nw, nh)
extern const Signature rotate_image_signature;

// rotate_xml(src, xmin, ymin, xmax, ymax, angle, scale=1.0) -> (x, y, w, h)
extern const Signature rotate_xml_signature;

// rotation_frame(w, h, angle, scale=1.0) -> (rot_mat, width, height): the
// matrix and the whole-pixel canvas that rotate_image hands to warpAffine, for
// the command (not published by the module).
extern const Signature rotation_frame_signature;

} // namespace kv
