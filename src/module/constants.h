// The module's constant objects: made once at initialisation, held for the
// life of the process, and shared by every call. No call makes a constant.
//
// Third in the module frame's chain: it needs only the interpreter.
#pragma once

#include <Python.h>

namespace kv {

// Names used for global, attribute, keyword and parameter lookup. Each is
// interned, so dict lookups and keyword binding can match by identity first.
// clang-format off
#define KV_INTERNED_NAMES(X)                                                  \
  X(__builtins__) X(__import__) X(__test__) X(open) X(range) X(cv2) X(math)   \
  X(np) X(numpy) X(os) X(sys) X(ET) X(shutil) X(rotate_image) X(rotate_xml)   \
  X(rotate_dataset) X(src) X(angle) X(scale) X(xmin) X(ymin) X(xmax) X(ymax)  \
  X(in_dir) X(out_dir) X(interval_angle) X(names) X(shape) X(deg2rad) X(sin)  \
  X(cos) X(getRotationMatrix2D) X(dot) X(array) X(vstack) X(astype) X(int32)  \
  X(boundingRect) X(ceil) X(warpAffine) X(INTER_LANCZOS4) X(flags) X(path)    \
  X(exists) X(makedirs) X(join) X(listdir) X(splitext) X(replace) X(remove)   \
  X(basename)                                                                 \
  X(copy) X(imread) X(imwrite) X(parse) X(getroot) X(iter) X(find) X(text)    \
  X(set) X(write) X(add_note) X(format) X(bndbox) X(updated) X(yes) X(size)   \
  X(width) X(height) X(filename) X(point) X(x) X(y) X(IMREAD_COLOR)          \
  X(IMREAD_IGNORE_ORIENTATION) X(urandom) X(hex) X(close) X(fsync)          \
  X(__name__) X(name) X(image) X(w) X(h) X(tag) X(object) X(part) X(box)     \
  X(written) X(skipped)
// clang-format on

// Interned strings whose text is not a C identifier.
#define KV_INTERNED_TEXTS(X)                                                   \
  X(xml_etree_ElementTree, "xml.etree.ElementTree")                            \
  X(star, "*")                                                                 \
  X(empty, "")                                                                 \
  X(jpeg_images, "JPEGImages")                                                 \
  X(annotations, "Annotations")                                                \
  X(size_width, "size/width")                                                  \
  X(size_height, "size/height")                                                \
  X(size_depth, "size/depth")

// File-name suffixes and format templates: hashed, not interned.
#define KV_TEXTS(X)                                                            \
  X(jpg_suffix, ".jpg")                                                        \
  X(xml_suffix, ".xml")                                                        \
  X(jpg_out_template, "{}_{}.jpg")                                             \
  X(xml_out_template, "{}_{}.xml")                                             \
  X(jpg_tmp_template, ".{}_{}.{}.tmp.jpg")                                     \
  X(xml_tmp_template, ".{}_{}.{}.tmp.xml")                                     \
  X(done_template, "{}/{} {}_{}")                                              \
  X(skip_template, "{}/{} {}_{}: file exist!")

struct Constants {
#define KV_DECLARE(id, ...) PyObject *id = nullptr;
  KV_INTERNED_NAMES(KV_DECLARE)
  KV_INTERNED_TEXTS(KV_DECLARE)
  KV_TEXTS(KV_DECLARE)
#undef KV_DECLARE

  // Numbers.
  PyObject *one_float = nullptr;   // 1.0, the default of `scale`
  PyObject *half = nullptr;        // 0.5
  PyObject *zero = nullptr;        // 0
  PyObject *one = nullptr;         // 1
  PyObject *two = nullptr;         // 2
  PyObject *full_turn = nullptr;   // 360
  PyObject *three = nullptr;       // 3, the last row of a box's point set
  PyObject *token_bytes = nullptr; // 8, random bytes in a temporary name
  // os.open flags and mode of an output's temporary file: exclusive create,
  // never through a symbolic link, not inherited by child processes.
  PyObject *create_flags = nullptr;
  PyObject *file_mode = nullptr;       // 0o666, less the umask
  PyObject *directory_flags = nullptr; // read-only, for fsync of a directory

  // Tuples.
  PyObject *index_0_2 = nullptr;        // (0, 2)
  PyObject *index_1_2 = nullptr;        // (1, 2)
  PyObject *updated_yes = nullptr;      // ("updated", "yes")
  PyObject *defaults_image = nullptr;   // (1.0,)
  PyObject *defaults_xml = nullptr;     // a second (1.0,), same 1.0
  PyObject *defaults_dataset = nullptr; // (None,)
  PyObject *kwnames_flags = nullptr;    // ("flags",), for warpAffine
  // The private extension's rotation_frame: its own defaults.
  PyObject *defaults_frame = nullptr; // (1.0,)
};

extern Constants K;

// Initialisation steps that fill K, in the order they must run.
bool make_strings();
bool make_numbers();
bool make_tuples();

} // namespace kv
