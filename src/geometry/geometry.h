// Rotation geometry: the enlarged-canvas frame that images and boxes share,
// and the bodies of `rotate_image` and `rotate_xml`.
#pragma once

#include "module/function.h"
#include "module/ref.h"

namespace kv {

// The canvas that holds a w by h picture turned by `angle` degrees and scaled
// by `scale`, exactly as computed (not rounded to whole pixels), and the 2x3
// matrix carrying source points onto it.
struct ExactFrame {
  Ref nw;      // canvas width, not rounded (NumPy float64)
  Ref nh;      // canvas height, not rounded
  Ref rot_mat; // 2x3 float64 array
};

bool rotation_frame(Arg w, Arg h, Arg angle, Arg scale, ExactFrame &frame);

// The body of rotate_image with the warp and its flags given: nullptr for
// either takes cv2.warpAffine or cv2.INTER_LANCZOS4 from the running globals
// at its use, as the module's rotate_image does.
Ref turn_image(Arg src, Arg angle, Arg scale, PyObject *warp,
               PyObject *interpolation);

// rotate_image(src, angle, scale=1.0) -> (rotated image, nw, nh)
extern const Signature rotate_image_signature;

// rotate_xml(src, xmin, ymin, xmax, ymax, angle, scale=1.0) -> (x, y, w, h)
extern const Signature rotate_xml_signature;

// rotation_frame(w, h, angle, scale=1.0) -> (rot_mat, width, height): the
// matrix and the whole-pixel canvas that rotate_image hands to warpAffine, for
// the command (not published by the module).
extern const Signature rotation_frame_signature;

} // namespace kv
