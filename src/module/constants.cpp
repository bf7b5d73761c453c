/*
 * Fills the shared object K with the Python objects the module reuses, in three steps: strings,
 * numbers, then tuples, which pack objects made by the first two. Each step stops at its first
 * failure and returns false with the Python exception set, leaving the slots already filled as
 * they are.
 */
#include "module/constants.h"

#include "module/ref.h"

#include <fcntl.h>

namespace kv {

Constants K;

namespace {

// A failed retry of the import makes the constants again; the new objects
// replace the old ones, which functions published earlier may still hold.
bool store(PyObject *&slot, PyObject *value) {
  // Takes over the caller's new reference, and stores a null too, so a failed constructor does not
  // leave an earlier object in the slot.
  set_ref(slot, value);
  return value != nullptr;
}

bool make_interned(PyObject *&slot, const char *text) {
  if (!store(slot, PyUnicode_InternFromString(text)))
    return false;
  // A str caches its hash, so computing it here spares later dict lookups the work; -1 is the
  // error result.
  return PyObject_Hash(slot) != -1;
}

bool make_text(PyObject *&slot, const char *text) {
  if (!store(slot, PyUnicode_FromString(text)))
    return false;
  return PyObject_Hash(slot) != -1;
}

} // namespace

bool make_strings() {
// The field name doubles as the text: `scale` becomes make_interned(K.scale, "scale").
#define KV_MAKE_NAME(id)                                                       \
  if (!make_interned(K.id, #id))                                               \
    return false;
#define KV_MAKE_INTERNED(id, text)                                             \
  if (!make_interned(K.id, text))                                              \
    return false;
#define KV_MAKE_TEXT(id, text)                                                 \
  if (!make_text(K.id, text))                                                  \
    return false;
  KV_INTERNED_NAMES(KV_MAKE_NAME)
  KV_INTERNED_TEXTS(KV_MAKE_INTERNED)
  KV_TEXTS(KV_MAKE_TEXT)
#undef KV_MAKE_NAME
#undef KV_MAKE_INTERNED
#undef KV_MAKE_TEXT
  return true;
}

bool make_numbers() {
  // The && chain makes the objects in order and stops at the first null, before another call runs
  // with an exception set.
  return store(K.one_float, PyFloat_FromDouble(1.0)) &&
         store(K.half, PyFloat_FromDouble(0.5)) &&
         store(K.zero, PyLong_FromLong(0)) &&
         store(K.one, PyLong_FromLong(1)) && store(K.two, PyLong_FromLong(2)) &&
         store(K.full_turn, PyLong_FromLong(360)) &&
         store(K.three, PyLong_FromLong(3)) &&
         store(K.token_bytes, PyLong_FromLong(8)) &&
         store(K.create_flags, PyLong_FromLong(O_WRONLY | O_CREAT | O_EXCL |
                                               O_NOFOLLOW | O_CLOEXEC)) &&
         store(K.file_mode, PyLong_FromLong(0666)) &&
         store(K.directory_flags,
               PyLong_FromLong(O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool make_tuples() {
  // PyTuple_Pack takes its own reference to each item and needs them non-null, so K.zero,
  // K.updated and the others must exist by now.
  return store(K.index_0_2, PyTuple_Pack(2, K.zero, K.two)) &&
         store(K.index_1_2, PyTuple_Pack(2, K.one, K.two)) &&
         store(K.updated_yes, PyTuple_Pack(2, K.updated, K.yes)) &&
         store(K.defaults_image, PyTuple_Pack(1, K.one_float)) &&
         store(K.defaults_xml, PyTuple_Pack(1, K.one_float)) &&
         store(K.defaults_dataset, PyTuple_Pack(1, Py_None)) &&
         store(K.kwnames_flags, PyTuple_Pack(1, K.flags)) &&
         store(K.defaults_frame, PyTuple_Pack(1, K.one_float));
}

} // namespace kv
