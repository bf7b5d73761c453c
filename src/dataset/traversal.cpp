#include "dataset/dataset.h"

#include "geometry/geometry.h"
#include "module/call.h"
#include "module/constants.h"
#include "module/errors.h"
#include "module/globals.h"
#include "module/print.h"
#include "module/unpack.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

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

// The symbolic name of an errno value ("ENOSPC"), where the C library tells it.
const char *errno_name(int error) {
#if defined(__GLIBC__) &&                                                      \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  return strerrorname_np(error);
#else
  (void)error;
  return nullptr;
#endif
}

// OSError "could not write image '…'" for a false result of cv2.imwrite, with
// the reason its failed write left in errno (a full disk: "No space left on
// device (ENOSPC)") as text and as the exception's errno.
void image_write_failed(Arg final_path, int error) {
  if (error == 0) {
    PyErr_Format(PyExc_OSError, "could not write image %R", final_path.get());
    return;
  }
  const char *name = errno_name(error);
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "could not write image %R: %s (%s)", final_path.get(),
      std::strerror(error), name ? name : "errno"));
  if (!message)
    return;
  Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_OSError, message.get()));
  Ref number = Ref::steal(PyLong_FromLong(error));
  // errno alone: with strerror set too, str() would drop the message.
  if (!exc || !number ||
      PyObject_SetAttrString(exc.get(), "errno", number.get()) < 0)
    return;
  PyErr_SetObject(PyExc_OSError, exc.get());
}

// bool(os.path.exists(path)), or -1 on error; with `choices`, their exists.
int exists(Arg path, const Choices *choices = nullptr) {
  Ref result =
      choices ? call(Arg(choices->exists), path) : os_path(K.exists, path);
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// Creates `dir` with its missing parents unless it exists.
bool ensure_directory(Arg dir) {
  int found = exists(dir);
  if (found != 0)
    return found > 0;
  if (call_global_attr(K.os, K.makedirs, dir))
    return true;
  // Another writer made it since the test: what was asked for is there.
  if (!PyErr_ExceptionMatches(PyExc_FileExistsError))
    return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const int made = exists(dir);
  if (made == 0) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  decref(type);
  decref(value);
  decref(traceback);
  return made > 0;
}

// os.path.join(dir, template.format(values...))
template <class... Args>
Ref join_formatted(Arg dir, PyObject *templ, const Args &...values) {
  Ref file_name = format(templ, values...);
  if (!file_name)
    return {};
  return os_path(K.join, dir, file_name);
}

// The output image's file name of the entry `name` at `angle`, "{}_{}.jpg".
// ValueError unless it is a plain file name (no directory, not absolute, no
// NUL): os.path.join would take an entry such as "/x/e" or "../e" out of the
// output directory. The annotation's and the temporaries' names share its
// "{}_{}" part, so this one test stands for all of them.
Ref output_image_name(Arg name, Arg angle) {
  Ref file_name = format(K.jpg_out_template, name, angle);
  if (!file_name)
    return {};
  Ref base = os_path(K.basename, file_name);
  if (!base)
    return {};
  int plain = PyObject_RichCompareBool(base.get(), file_name.get(), Py_EQ);
  if (plain < 0)
    return {};
  if (plain) {
    const Py_ssize_t nul =
        PyUnicode_FindChar(file_name.get(), 0, 0, PY_SSIZE_T_MAX, 1);
    if (nul == -2)
      return {};
    plain = nul == -1;
  }
  if (!plain) {
    PyErr_Format(PyExc_ValueError,
                 "entry %R is not a plain file name: its outputs would be "
                 "written outside the output directory",
                 name.get());
    return {};
  }
  return file_name;
}

// OpenCV takes a path as UTF-8 and crashes on a str that has none (a file
// name that os.listdir gave with surrogate escapes); encoding it first
// raises the UnicodeEncodeError instead, before OpenCV sees the path.
bool opencv_can_take(Arg path) {
  return !PyUnicode_Check(path.get()) ||
         PyUnicode_AsUTF8AndSize(path.get(), nullptr) != nullptr;
}

// os.close(fd). After a failure (`ok` false) the close still happens, and the
// failure's error stays the news.
bool close_file(Arg fd, bool ok) {
  if (ok)
    return bool(call_global_attr(K.os, K.close, fd));
  SavedError pending;
  call_global_attr(K.os, K.close, fd);
  return false;
}

// Marks the open temporary file `fd` as its writer's while it is open: an
// exclusive flock, which a sweep of stale temporary files (the command's, at
// start-up) tests before it removes one, so a writer at work is never robbed
// of its file. Advisory and best effort: a file system without flock leaves
// the file unmarked, as it was.
void hold(Arg fd) {
  const long number = PyLong_AsLong(fd.get());
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  flock(static_cast<int>(number), LOCK_EX | LOCK_NB);
}

// A new, empty file of this writer's own in `dir`, named by `templ` with the
// name, the angle and a random token, ".{name}_{angle}.{token}.tmp.jpg".
// Exclusive create: a name that exists (another writer's, or a symbolic link
// planted there, which O_NOFOLLOW refuses to follow) is never opened; an
// existing name draws a new token. Leaves the open descriptor in `fd`.
Ref create_temporary(Arg dir, PyObject *templ, Arg name, Arg angle, Ref &fd) {
  for (;;) {
    Ref random = call_global_attr(K.os, K.urandom, K.token_bytes);
    if (!random)
      return {};
    Ref token = call_method(random, K.hex);
    if (!token)
      return {};
    Ref temporary = join_formatted(dir, templ, name, angle, token);
    if (!temporary)
      return {};
    fd = call_global_attr(K.os, K.open, temporary, K.create_flags, K.file_mode);
    if (fd) {
      hold(fd);
      return temporary;
    }
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError))
      return {};
    PyErr_Clear();
  }
}

// Writes the output `final_path` through a temporary file of its own in
// `dir`: fill(temporary) writes it completely, it is flushed to disk and then
// renamed over the final name in one step, so a final name only ever holds a
// complete file, whichever of two racing writers renames last. A failure
// removes this writer's temporary file (and no other), keeping its error.
// With `publish` (the command's choice), the filled file is handed to
// publish(fd, temporary, final_path, note) instead, which then owns the
// descriptor and the temporary: it syncs, closes and renames them (or
// removes the temporary), now or later, and notes a failure with `note`,
// which names `source`.
template <class Fill>
bool write_output(Arg dir, PyObject *templ, Arg name, Arg angle, Arg final_path,
                  PyObject *publish, PyObject *source, Fill fill) {
  Ref fd;
  Ref temporary = create_temporary(dir, templ, name, angle, fd);
  if (!temporary)
    return false;
  bool ok = fill(temporary);
  if (ok && publish) {
    Ref note = failure_note(name, angle, source);
    return note && call(Arg(publish), fd, temporary, final_path, note);
  }
  if (ok)
    ok = bool(call_global_attr(K.os, K.fsync, fd));
  ok = close_file(fd, ok);
  if (ok && call_global_attr(K.os, K.replace, temporary, final_path))
    return true;
  SavedError pending; // a missing file or a failed removal is not the news
  call_global_attr(K.os, K.remove, temporary);
  return false;
}

// Makes the renames into `dir` durable: fsync of the directory itself.
bool sync_directory(Arg dir) {
  Ref fd = call_global_attr(K.os, K.open, dir, K.directory_flags);
  if (!fd)
    return false;
  bool synced = bool(call_global_attr(K.os, K.fsync, fd));
  return close_file(fd, synced);
}

} // namespace

bool image_size(Arg img, Ref &width, Ref &height, Ref &depth) {
  Ref shape = getattr(img, K.shape);
  if (!shape)
    return false;
  if (!(width = getitem(shape, K.one)) || !(height = getitem(shape, K.zero)))
    return false;
  Py_ssize_t dimensions = PyObject_Length(shape.get());
  if (dimensions < 0)
    return false;
  depth = dimensions > 2 ? getitem(shape, K.two) : Ref::borrow(K.one);
  return bool(depth);
}

namespace {

// The directories and counts shared by every entry and angle of one call.
struct Walk {
  PyObject *interval_angle;
  Ref jpg_in_dir, xml_in_dir, jpg_out_dir, xml_out_dir;
  Ref num;
  // The last decoded and turned images, held until the next angle replaces
  // them, as a loop's locals are: released at once, their memory would go
  // back to the system only to be faulted in again for the next image.
  Ref img, rotated;

  // The four directories of the layout, joined in this order.
  bool join_directories(Arg in_dir, Arg out_dir) {
    return (jpg_in_dir = os_path(K.join, in_dir, K.jpeg_images)) &&
           (xml_in_dir = os_path(K.join, in_dir, K.annotations)) &&
           (jpg_out_dir = os_path(K.join, out_dir, K.jpeg_images)) &&
           (xml_out_dir = os_path(K.join, out_dir, K.annotations));
  }
};

enum class Outcome { failed, skipped, written };

// One name at one angle; `source` names the file being read, for the note
// that a failure carries.
struct Output {
  Walk &walk;
  PyObject *name; // the entry's stem
  PyObject *angle;
  PyObject *image; // the source image's path; nullptr: the stem's .jpg
  // The command's (see make_output); the module's walk has none: it looks
  // its dependencies up at each use, syncs, closes and renames each file
  // itself and syncs both directories after every angle.
  const Choices *choices;
  Ref source;

  // Makes `source` the entry's file in `in_dir`: its stem + `suffix`.
  bool read_from(Arg in_dir, PyObject *suffix) {
    Ref file_name = add(name, suffix);
    if (!file_name)
      return false;
    source = os_path(K.join, in_dir, file_name);
    return bool(source);
  }

  bool read_image() {
    if (!image)
      return read_from(walk.jpg_in_dir, K.jpg_suffix);
    source = Ref::borrow(image);
    return true;
  }

  // Writes `final_path` in `out_dir` (temporary names from `templ`) with
  // fill(temporary).
  template <class Fill>
  bool write(Arg out_dir, PyObject *templ, Arg final_path, Fill fill) const {
    return write_output(out_dir, templ, name, angle, final_path,
                        choices ? choices->publish : nullptr, source.get(),
                        fill);
  }

  // Copies `source` to `final_path` in `out_dir`.
  bool copy(Arg out_dir, PyObject *templ, Arg final_path) const {
    return write(out_dir, templ, final_path, [&](Arg temporary) {
      return bool(choices
                      ? call(Arg(choices->copy), source, temporary)
                      : call_global_attr(K.shutil, K.copy, source, temporary));
    });
  }

  // Decodes `source` into `walk.img` (anew for every angle) in its stored
  // pixel order, ignoring an EXIF orientation as annotation tools do, so that
  // pixels and boxes share one frame.
  bool decode() const {
    Ref imread =
        choices ? Ref::borrow(choices->imread) : global_attr(K.cv2, K.imread);
    if (!imread || !opencv_can_take(source))
      return false;
    Ref ignore_orientation = global_attr(K.cv2, K.IMREAD_IGNORE_ORIENTATION);
    if (!ignore_orientation)
      return false;
    Ref colour = global_attr(K.cv2, K.IMREAD_COLOR);
    if (!colour)
      return false;
    Ref flags = Ref::steal(PyNumber_Or(ignore_orientation.get(), colour.get()));
    if (!flags)
      return false;
    walk.img = call(imread, source, flags);
    return bool(walk.img);
  }

  // Decodes `source`, turns it and writes it to `final_path`. Leaves the
  // decoded image in `walk.img` and the turned one in `walk.rotated`.
  bool rotate_image(Arg final_path) const {
    if (!decode())
      return false;
    Ref &img = walk.img;
    Ref rotate = choices ? Ref() : global(K.rotate_image);
    if (!choices && !rotate)
      return false;
    Ref float_angle = to_float(angle);
    if (!float_angle)
      return false;
    Ref result = choices ? turn_image(img, float_angle, K.one_float,
                                      choices->warp, choices->interpolation)
                         : call(rotate, img, float_angle);
    if (!result)
      return false;
    Ref &rotated = walk.rotated;
    Ref nw, nh;
    if (!unpack(result, rotated, nw, nh))
      return false;
    return write(walk.jpg_out_dir, K.jpg_tmp_template, final_path,
                 [&](Arg temporary) {
                   Ref imwrite = choices ? Ref::borrow(choices->imwrite)
                                         : global_attr(K.cv2, K.imwrite);
                   if (!imwrite || !opencv_can_take(temporary))
                     return false;
                   errno = 0; // what a failed write leaves says why
                   Ref written = call(imwrite, temporary, rotated);
                   int ok = written ? PyObject_IsTrue(written.get()) : -1;
                   if (ok == 0) // OpenCV reports a failed write by its result
                     image_write_failed(final_path, errno);
                   return ok > 0;
                 });
  }
};

// Produces the image and the annotation of `out.name` at `out.angle`, or
// finds that an earlier run did.
Outcome rotate_one(Output &out) {
  constexpr Outcome failed = Outcome::failed;
  Walk &walk = out.walk;
  Ref jpg_out_name = output_image_name(out.name, out.angle);
  if (!jpg_out_name)
    return failed;
  Ref jpg_out_file = os_path(K.join, walk.jpg_out_dir, jpg_out_name);
  if (!jpg_out_file)
    return failed;
  Ref xml_out_file =
      join_formatted(walk.xml_out_dir, K.xml_out_template, out.name, out.angle);
  if (!xml_out_file)
    return failed;

  // Done by an earlier run only when both files are there: an image whose
  // annotation is missing is made again.
  int done = exists(jpg_out_file, out.choices);
  if (done > 0)
    done = exists(xml_out_file, out.choices);
  if (done < 0)
    return failed;
  if (done > 0)
    return Outcome::skipped;

  int unrotated = PyObject_RichCompareBool(out.angle, K.zero, Py_EQ);
  if (unrotated < 0)
    return failed;

  // The image: a copy at 0 degrees, else turned.
  if (!out.read_image())
    return failed;
  bool written =
      unrotated ? out.copy(walk.jpg_out_dir, K.jpg_tmp_template, jpg_out_file)
                : out.rotate_image(jpg_out_file);
  if (!written)
    return failed;
  // A copy that its annotation describes: the annotation needs its size.
  const bool describe_copy = unrotated && out.choices && out.choices->edit;
  if (describe_copy) {
    if (!out.decode())
      return failed;
    walk.rotated = Ref::borrow(walk.img.get());
  }

  // The annotation, only once its image is complete; rewritten for the
  // turned image it now describes.
  if (!out.read_from(walk.xml_in_dir, K.xml_suffix))
    return failed;
  if (unrotated && !describe_copy) {
    written = out.copy(walk.xml_out_dir, K.xml_tmp_template, xml_out_file);
  } else {
    Ref width, height, depth;
    if (!image_size(walk.rotated, width, height, depth))
      return failed;
    written = out.write(
        walk.xml_out_dir, K.xml_tmp_template, xml_out_file, [&](Arg temporary) {
          return rewrite_annotation(out.source, temporary, walk.img, out.angle,
                                    width, height, depth, jpg_out_name,
                                    out.choices, !unrotated);
        });
  }
  if (!written)
    return failed;

  // Both renames of this angle made durable before it is reported done
  // (unless the caller syncs the directories itself, later).
  if ((!out.choices || out.choices->sync_directories) &&
      (!sync_directory(walk.jpg_out_dir) || !sync_directory(walk.xml_out_dir)))
    return failed;
  return Outcome::written;
}

// Adds the failure note of the entry, the angle and the file being read (if
// any) to the pending exception. Returns false, for the caller to pass on.
bool note_failure(Arg name, Arg angle, PyObject *source) {
  Ref note;
  {
    SavedError pending;
    note = failure_note(name, angle, source);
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
    Output out{walk, name.get(), angle.get(), nullptr, nullptr, {}};
    const Outcome outcome = rotate_one(out);
    if (outcome == Outcome::failed)
      return note_failure(name, angle, out.source.get());
    Ref line =
        format(outcome == Outcome::written ? K.done_template : K.skip_template,
               position, walk.num, name, angle);
    if (!line || !print_line(line))
      return note_failure(name, angle, out.source.get());
    Ref next = add(angle, walk.interval_angle);
    if (!next)
      return note_failure(name, angle, nullptr);
    angle = std::move(next);
  }
}

// Every given entry's outputs stay in the output directories, tested before
// anything is made, so that one bad name among good ones writes nothing.
// Names without a length are left to the walk, whose len raises once the
// output directories are made.
bool check_names(PyObject *names) {
  const PyTypeObject *type = Py_TYPE(names);
  const bool sized =
      (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
      (type->tp_as_mapping && type->tp_as_mapping->mp_length);
  if (!sized)
    return true;
  const Py_ssize_t count = PyObject_Length(names);
  if (count < 0)
    return false;
  for (Py_ssize_t k = 0; k < count; ++k) {
    Ref i = Ref::steal(PyLong_FromSsize_t(k));
    if (!i)
      return false;
    Ref entry = getitem(Arg(names), i);
    if (!entry)
      return false;
    Ref parts = os_path(K.splitext, entry);
    if (!parts)
      return false;
    Ref name, ext;
    if (!unpack(parts, name, ext) || !output_image_name(name, K.zero))
      return false;
  }
  return true;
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

  if (names != Py_None && !check_names(names))
    return {};
  if (!ensure_directory(out_dir))
    return {};
  Walk walk{interval_angle, {}, {}, {}, {}, {}, {}, {}};
  if (!walk.join_directories(in_dir, out_dir))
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

Ref failure_note(Arg name, Arg angle, PyObject *source) {
  return Ref::steal(source
                        ? PyUnicode_FromFormat("entry %R, angle %S, file %R",
                                               name.get(), angle.get(), source)
                        : PyUnicode_FromFormat("entry %R, angle %S", name.get(),
                                               angle.get()));
}

Ref make_output(Arg in_dir, Arg out_dir, Arg name, Arg angle, PyObject *image,
                const Choices &choices) {
  Walk walk{nullptr, {}, {}, {}, {}, {}, {}, {}};
  if (!walk.join_directories(in_dir, out_dir))
    return {};
  Output out{walk, name.get(), angle.get(), image, &choices, {}};
  const Outcome outcome = rotate_one(out);
  if (outcome == Outcome::failed) {
    note_failure(name, angle, out.source.get());
    return {};
  }
  return Ref::borrow(outcome == Outcome::written ? K.written : K.skipped);
}

} // namespace kv
