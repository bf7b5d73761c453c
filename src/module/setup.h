// Filling a module's namespace: the constants, the held built-ins, the
// imported dependencies and the function objects of the bodies.
//
// Seventh in the module frame's chain, above function.h; the two
// initialisation entries (init.cpp for `kelvorin`, bodies.cpp for the
// command's private extension) run it, each with the bodies it publishes.
#pragma once

#include "module/function.h"
#include "module/ref.h"

#include <cstddef>

namespace kv {

// Runs, in this order, on the new module's namespace `globals`: its
// `__builtins__`, the constants, the held `open` and `range`, the imports of
// `cv2`, `math`, `np`, `os`, `sys`, `ET` and `shutil`, one function object per
// entry of `published` (bound to `globals`), and an empty `__test__`. False
// on the first failure.
bool fill_module(PyObject *globals, const Signature *const *published,
                 std::size_t count);

// globals[signature.name] = a new function object running its body, with
// `globals` as the namespace that body reads and globals["__name__"] as its
// module.
bool publish(PyObject *globals, const Signature &signature);

} // namespace kv
