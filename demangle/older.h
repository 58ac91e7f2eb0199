// Demangler of the older C++ schemes (VOR, Lucid, ARM, HP, EDG), reached
// from the general entry point.
#pragma once

#include <cstddef>

namespace kel_demangler {

// Demangles MANGLED under the effective option word OPTIONS (style bits
// included) with a fresh working state: a heap string the caller frees, or
// null when the name fits none of the rules.
char *older_demangle(const char *mangled, int options);

// Ceilings that hold even when the option word lifts the limits: they keep
// hostile names from exhausting the stack, the heap or the clock.
constexpr int older_max_depth = 2100;         // nested type/template/value steps
constexpr int older_max_nested_calls = 32;    // names demangled inside names
constexpr long older_max_steps = 1L << 18;    // type and argument steps per name
constexpr size_t older_max_bytes = 64u << 20; // text written per name

}  // namespace kel_demangler
