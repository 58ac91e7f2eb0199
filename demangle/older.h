// Demangler of the older C++ schemes (VOR, Lucid, ARM, HP, EDG), reached
// from the general entry point.
#pragma once

#include <cstddef>

namespace kdemangle {

// Demangles MANGLED under the effective option word OPTIONS (style bits
// included) with a fresh working state: a heap string the caller frees, or
// null when the name fits none of the rules.
char *older_demangle(const char *mangled, int options);

// Ceilings that hold even when the option word lifts the limits: they keep
// hostile names from exhausting the stack, the heap or the clock.
constexpr int kOlderMaxDepth = 2100;          // nested type/template/value steps
constexpr int kOlderMaxNestedCalls = 32;      // names demangled inside names
constexpr long kOlderMaxSteps = 1L << 18;     // type and argument steps per name
constexpr size_t kOlderMaxBytes = 64u << 20;  // text written per name

}  // namespace kdemangle
