// Dataset rotation: the walk over a Pascal VOC dataset and the rewrite of
// its annotations.
#pragma once

#include "module/function.h"
#include "module/ref.h"

namespace kv {

// rotate_dataset(in_dir, out_dir, interval_angle, names=None) -> None
extern const Signature rotate_dataset_signature;

// rotate_step(in_dir, out_dir, name, angle, image=None) -> "written" or
// "skipped": one output of the walk, for the command (not published by the
// module).
extern const Signature rotate_step_signature;

// The command's choices for one rewrite; the module's walk uses none.
struct Rewrite {
  // Turns the boxes instead of the module's `rotate_xml`:
  // box_rule(img, xmin, ymin, xmax, ymax, float(angle), kind, index), where
  // `kind` says what the box belongs to ("object", "part", "point" for a
  // point turned as the box (x, y, x, y), "box" outside every object) and
  // `index` is its object's position among the document's objects, from 0
  // (-1 outside). nullptr: rotate_xml.
  PyObject *box_rule = nullptr;
  // edit(root, img, angle), called on the rewritten document last, before
  // it is written, may change it further. nullptr: none.
  PyObject *edit = nullptr;
  // false: the boxes and points are left as they are (the annotation of an
  // unturned copy).
  bool turn = true;
};

// Writes the annotation `xml_in_file` with every box and point carried
// through the rotation of `img` by `angle` to `xml_out_file`; `width`,
// `height` and `depth` are the rotated image's size and `image_name` its
// file name.
bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg depth, Arg image_name,
                        const Rewrite &rewrite = Rewrite());

} // namespace kv
