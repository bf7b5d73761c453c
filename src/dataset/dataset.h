// Dataset rotation: the walk over a Pascal VOC dataset and the rewrite of
// its annotations.
#pragma once

#include "module/function.h"
#include "module/ref.h"

namespace kv {

// rotate_dataset(in_dir, out_dir, interval_angle, names=None) -> None
extern const Signature rotate_dataset_signature;

// Writes the annotation `xml_in_file` with every box and point carried
// through the rotation of `img` by `angle` to `xml_out_file`; `width`,
// `height` and `depth` are the rotated image's size and `image_name` its
// file name.
bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg depth, Arg image_name);

} // namespace kv
