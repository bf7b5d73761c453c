// Printing a line to the interpreter's current standard output.
//
// A leaf beside the module frame's chain, above ref.h only; the walk uses it.
#pragma once

#include "module/ref.h"

namespace kv {

// Writes str(text) and then "\n" to the current sys.stdout; RuntimeError
// "lost sys.stdout" when there is none (missing or None).
bool print_line(Arg text);

} // namespace kv
