#include "dataset/dataset.h"

#include "module/call.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/print.h"
#include "module/unpack.h"

namespace kv {

namespace {

// str.format(template, values...)
template <class... Args> Ref format(PyObject *templ, const Args &...args) {
  return call_method(templ, K.format, args...);
}

// os.path.<function>(args...)
template <class... Args> Ref os_path(PyObject *function, const Args &...args) {
  Ref path = global_attr(K.os, K.path);
  if (!path)
    return {};
  return call_method(path, function, args...);
}

// bool(os.path.exists(path)), or -1 on error.
int exists(Arg path) {
  Ref result = os_path(K.exists, path);
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// Creates `dir` with its missing parents unless it exists.
bool ensure_directory(Arg dir) {
  int found = exists(dir);
  if (found != 0)
    return found > 0;
  return bool(call_global_attr(K.os, K.makedirs, dir));
}

// os.path.join(dir, template.format(name, angle))
Ref join_formatted(Arg dir, PyObject *templ, Arg name, Arg angle) {
  Ref file_name = format(templ, name, angle);
  if (!file_name)
    return {};
  return os_path(K.join, dir, file_name);
}

// Ends a write to `temporary`: when it succeeded, moves the file onto its
// final name in one atomic step, so a final name never holds a partial file;
// when it (or the move) failed, removes whatever it left, keeping its error.
bool finish_write(Arg temporary, Arg final_path, bool written) {
  if (written && call_global_attr(K.os, K.replace, temporary, final_path))
    return true;
  SavedError pending; // a missing file or a failed removal is not the news
  call_global_attr(K.os, K.remove, temporary);
  return false;
}

// The directories and counts shared by every entry and angle of one call.
struct Walk {
  PyObject *interval_angle;
  Ref jpg_in_dir, xml_in_dir, jpg_out_dir, xml_out_dir;
  Ref num;
  // The last decoded and turned images, held until the next angle replaces
  // them, as a loop's locals are: released at once, their memory would go
  // back to the system only to be faulted in again for the next image.
  Ref img, rotated;
};

// One name at one angle; `source` names the file being read, for the note
// that a failure carries.
struct Output {
  Walk &walk;
  PyObject *position; // 1-based position of the entry
  PyObject *name;     // the entry's stem
  PyObject *angle;
  Ref source;

  bool print(PyObject *templ) const {
    Ref line = format(templ, position, walk.num, name, angle);
    return line && print_line(line);
  }

  // Makes `source` the entry's file in `in_dir` (stem + `suffix`) and
  // returns the temporary path that its output is written to first.
  Ref start(Arg in_dir, PyObject *suffix, Arg out_dir,
            PyObject *temp_template) {
    Ref file_name = add(name, suffix);
    if (!file_name)
      return {};
    source = os_path(K.join, in_dir, file_name);
    if (!source)
      return {};
    return join_formatted(out_dir, temp_template, name, angle);
  }

  // Copies `source` to `final_path` through the temporary file `temporary`.
  bool copy(Arg temporary, Arg final_path) const {
    Ref copied = call_global_attr(K.shutil, K.copy, source, temporary);
    return finish_write(temporary, final_path, bool(copied));
  }

  // Decodes `source` (anew for every angle), turns it and writes it to
  // `final_path` through `temporary`. Leaves the decoded image in
  // `walk.img` and the size written in `width` and `height`.
  bool rotate_image(Arg temporary, Arg final_path, Ref &width,
                    Ref &height) const {
    Ref &img = walk.img;
    img = call_global_attr(K.cv2, K.imread, source);
    if (!img)
      return false;
    Ref rotate = global(K.rotate_image);
    if (!rotate)
      return false;
    Ref float_angle = to_float(angle);
    if (!float_angle)
      return false;
    Ref result = call(rotate, img, float_angle);
    if (!result)
      return false;
    Ref &rotated = walk.rotated;
    Ref nw, nh;
    if (!unpack(result, rotated, nw, nh))
      return false;
    Ref written = call_global_attr(K.cv2, K.imwrite, temporary, rotated);
    int ok = written ? PyObject_IsTrue(written.get()) : -1;
    if (ok == 0) // OpenCV reports a failed write by its result alone
      PyErr_Format(PyExc_OSError, "could not write image %R", final_path.get());
    if (!finish_write(temporary, final_path, ok > 0))
      return false;
    Ref shape = getattr(rotated, K.shape);
    if (!shape)
      return false;
    width = getitem(shape, K.one);
    if (!width)
      return false;
    height = getitem(shape, K.zero);
    return bool(height);
  }
};

// Produces the image and the annotation of `out.name` at `out.angle`, or
// reports that an earlier run did.
bool rotate_one(Output &out) {
  Walk &walk = out.walk;
  Ref jpg_out_name = format(K.jpg_out_template, out.name, out.angle);
  if (!jpg_out_name)
    return false;
  Ref jpg_out_file = os_path(K.join, walk.jpg_out_dir, jpg_out_name);
  if (!jpg_out_file)
    return false;
  Ref xml_out_file =
      join_formatted(walk.xml_out_dir, K.xml_out_template, out.name, out.angle);
  if (!xml_out_file)
    return false;

  // Done by an earlier run only when both files are there: an image whose
  // annotation is missing is made again.
  int done = exists(jpg_out_file);
  if (done > 0)
    done = exists(xml_out_file);
  if (done < 0)
    return false;
  if (done > 0)
    return out.print(K.skip_template);

  int unrotated = PyObject_RichCompareBool(out.angle, K.zero, Py_EQ);
  if (unrotated < 0)
    return false;

  // The image: a copy at 0 degrees, else turned.
  Ref jpg_temp = out.start(walk.jpg_in_dir, K.jpg_suffix, walk.jpg_out_dir,
                           K.jpg_tmp_template);
  if (!jpg_temp)
    return false;
  Ref width, height;
  bool written = unrotated
                     ? out.copy(jpg_temp, jpg_out_file)
                     : out.rotate_image(jpg_temp, jpg_out_file, width, height);
  if (!written)
    return false;

  // The annotation, only once its image is complete; rewritten for the
  // turned image it now describes.
  Ref xml_temp = out.start(walk.xml_in_dir, K.xml_suffix, walk.xml_out_dir,
                           K.xml_tmp_template);
  if (!xml_temp)
    return false;
  written = unrotated
                ? out.copy(xml_temp, xml_out_file)
                : finish_write(xml_temp, xml_out_file,
                               rewrite_annotation(out.source, xml_temp,
                                                  walk.img, out.angle, width,
                                                  height, jpg_out_name));
  if (!written)
    return false;
  return out.print(K.done_template);
}

// Adds a note naming the entry, the angle and the file being read (if any)
// to the pending exception, so one failure among thousands of images can be
// found. Returns false, for the caller to pass on.
bool note_failure(Arg name, Arg angle, PyObject *source) {
  Ref note;
  {
    SavedError pending;
    note = Ref::steal(
        source ? PyUnicode_FromFormat("entry %R, angle %S, file %R", name.get(),
                                      angle.get(), source)
               : PyUnicode_FromFormat("entry %R, angle %S", name.get(),
                                      angle.get()));
  }
  if (note)
    add_note(note.get());
  return false;
}

// Every angle 0, step, 2 * step, ... below 360 of one entry.
bool rotate_entry(Walk &walk, PyObject *position, PyObject *entry) {
  Ref parts = os_path(K.splitext, entry);
  if (!parts)
    return false;
  Ref name, ext;
  if (!unpack(parts, name, ext))
    return false;

  Ref angle = Ref::borrow(K.zero);
  for (;;) {
    int below = PyObject_RichCompareBool(angle.get(), K.full_turn, Py_LT);
    if (below < 0)
      return note_failure(name, angle, nullptr);
    if (!below)
      return true;
    Output out{walk, position, name.get(), angle.get(), {}};
    if (!rotate_one(out))
      return note_failure(name, angle, out.source.get());
    Ref next = add(angle, walk.interval_angle);
    if (!next)
      return note_failure(name, angle, nullptr);
    angle = std::move(next);
  }
}

Ref rotate_dataset(PyObject *const *args) {
  PyObject *in_dir = args[0], *out_dir = args[1], *interval_angle = args[2];
  PyObject *names = args[3];

  // A numeric step of zero or less would never reach 360. Anything else is
  // left to the addition, which raises once the first angle is done.
  if (PyNumber_Check(interval_angle)) {
    int positive = PyObject_RichCompareBool(interval_angle, K.zero, Py_GT);
    if (positive < 0)
      return {};
    if (!positive) {
      PyErr_SetString(PyExc_ValueError,
                      "interval_angle must be greater than 0");
      return {};
    }
  }

  if (!ensure_directory(out_dir))
    return {};
  Walk walk{interval_angle, {}, {}, {}, {}, {}, {}, {}};
  if (!(walk.jpg_in_dir = os_path(K.join, in_dir, K.jpeg_images)) ||
      !(walk.xml_in_dir = os_path(K.join, in_dir, K.annotations)) ||
      !(walk.jpg_out_dir = os_path(K.join, out_dir, K.jpeg_images)) ||
      !(walk.xml_out_dir = os_path(K.join, out_dir, K.annotations)))
    return {};
  if (!ensure_directory(walk.jpg_out_dir) ||
      !ensure_directory(walk.xml_out_dir))
    return {};

  Ref entries = names == Py_None
                    ? call_global_attr(K.os, K.listdir, walk.xml_in_dir)
                    : Ref::borrow(names);
  if (!entries)
    return {};
  Py_ssize_t count = PyObject_Length(entries.get());
  if (count < 0 || !(walk.num = Ref::steal(PyLong_FromSsize_t(count))))
    return {};

  // The range built-in held since import: rebinding builtins.range later
  // does not reach the walk.
  Ref indices = call(state.range, walk.num);
  if (!indices || !(indices = Ref::steal(PyObject_GetIter(indices.get()))))
    return {};
  while (Ref i = Ref::steal(PyIter_Next(indices.get()))) {
    Ref entry = getitem(entries, i);
    if (!entry)
      return {};
    Ref position = add(i, K.one);
    if (!position || !rotate_entry(walk, position.get(), entry.get()))
      return {};
  }
  if (PyErr_Occurred())
    return {};
  return Ref::borrow(Py_None);
}

} // namespace

const Signature rotate_dataset_signature = {
    "rotate_dataset",
    "src/dataset/traversal.cpp",
    __LINE__,
    3,
    4,
    {&K.in_dir, &K.out_dir, &K.interval_angle, &K.names},
    &K.defaults_dataset,
    rotate_dataset};

} // namespace kv
