// Unpacking a result into a fixed number of values, with the module's two
// ValueError messages.
//
// Beside call.h in the module frame's chain: above ref.h only, so that the
// bodies unpack without reaching the error helpers.
#pragma once

#include "module/ref.h"

#include <cstddef>

namespace kv {

// Unpacks `value` into exactly `count` new references, with Python's rule:
// an exact tuple or list is judged by its length, anything else is iterated
// and asked for one item beyond `count`. ValueError on a wrong count.
bool unpack_into(PyObject *value, Ref *const *out, std::size_t count);

// unpack(value, a, b, c): a, b, c = value
template <class... Refs> bool unpack(Arg value, Refs &...out) {
  Ref *targets[] = {&out...};
  return unpack_into(value.get(), targets, sizeof...(Refs));
}

} // namespace kv
