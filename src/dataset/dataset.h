// Dataset rotation: the walk over a Pascal VOC dataset and the rewrite of
// its annotations.
#pragma once

#include "module/function.h"
#include "module/ref.h"

namespace kv {

// rotate_dataset(in_dir, out_dir, interval_angle, names=None) -> None
extern const Signature rotate_dataset_signature;

// The command's choices for its outputs, as the private extension's
// `Outputs` object holds them (every reference borrowed from it). The
// module's walk has none: it looks each dependency up in its globals at
// each use.
struct Choices {
  PyObject *imread;        // imread(path, flags) -> image, or None
  PyObject *imwrite;       // imwrite(path, image) -> whether it wrote
  PyObject *warp;          // warp(src, matrix, size, flags=interpolation)
  PyObject *interpolation; // the warp's flags
  PyObject *parse;         // parse(path) -> ElementTree
  PyObject *copy;          // copy(source, target)
  PyObject *exists;        // exists(path), asked only at output names
  // Turns the boxes instead of the module's `rotate_xml`:
  // box_rule(img, xmin, ymin, xmax, ymax, float(angle), kind, index), where
  // `kind` says what the box belongs to ("object", "part", "point" for a
  // point turned as the box (x, y, x, y), "box" outside every object) and
  // `index` is its object's position among the document's objects, from 0
  // (-1 outside). nullptr: rotate_xml.
  PyObject *box_rule;
  // start_annotation(img, float(angle)), called as each annotation's boxes
  // are about to be turned, before the first. nullptr: none.
  PyObject *start_annotation;
  // edit(root, img, angle), called on the rewritten document last, before
  // it is written, may change it further; with one, the annotation at 0
  // degrees is rewritten too, to describe its copy. nullptr: none.
  PyObject *edit;
  // publish(fd, temporary, final_path, note), called with each filled
  // temporary file (the image before the annotation) instead of the
  // output's own fsync, close and rename; `note` names the entry, the angle
  // and the source file, for a failure. nullptr: done in line.
  PyObject *publish;
  // false: the syncs of both output directories are the caller's.
  bool sync_directories;
};

// One output of the command: the image and the annotation of `name` at
// `angle`, as rotate_dataset makes them for that entry and angle, into the
// existing output directories of `out_dir`, from the source image `image`
// (nullptr: the stem's .jpg in in_dir/JPEGImages), with the command's
// `choices`. Prints nothing; returns K.written, or K.skipped when both files
// exist. A failure carries the note of `failure_note`.
Ref make_output(Arg in_dir, Arg out_dir, Arg name, Arg angle, PyObject *image,
                const Choices &choices);

// "entry 'a', angle 30, file '...'" (without the file where `source` is
// nullptr): what a failure of one output notes, so one failure among
// thousands of images can be found.
Ref failure_note(Arg name, Arg angle, PyObject *source);

// Writes the annotation `xml_in_file` with every box and point carried
// through the rotation of `img` by `angle` to `xml_out_file` (with `turn`
// false they are left as they are: the annotation of an unturned copy);
// `width`, `height` and `depth` are the rotated image's size and
// `image_name` its file name. Without `choices`, the module's own.
bool rewrite_annotation(Arg xml_in_file, Arg xml_out_file, Arg img, Arg angle,
                        Arg width, Arg height, Arg depth, Arg image_name,
                        const Choices *choices = nullptr, bool turn = true);

// What rewrite_annotation makes of the document, done on `root`, a parsed
// annotation in memory: nothing is read or written. `file` names the
// document in messages; with `image_name` nullptr the file name is left as
// it is.
bool rewrite_document(Arg root, Arg file, Arg img, Arg angle, Arg width,
                      Arg height, Arg depth, PyObject *image_name,
                      const Choices *choices, bool turn = true);

// The width, height and depth (channels, 1 for a two-dimensional array) of
// the image `img`, from its shape.
bool image_size(Arg img, Ref &width, Ref &height, Ref &depth);

} // namespace kv
