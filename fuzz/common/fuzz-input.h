// The fuzz targets' input: the fuzzer's bytes opened over caller read
// operations (tests/common/memory-input.h), half of the inputs with a
// status operation (the reader knows the size) and half without (the
// reader must not trust counts it cannot check against a size).
#ifndef KEL_FUZZ_COMMON_FUZZ_INPUT_H
#define KEL_FUZZ_COMMON_FUZZ_INPUT_H

#include "tests/common/memory-input.h"

namespace kel_fuzz {

using kel_test::memory_input;

// The reports of fuzzed inputs are many and expected: handlers that drop
// them.
inline void quiet(const char *, ...) {}
inline void quiet_assert(const char *, const char *, const char *, int) {}

// Drops the error reports, and with ASSERTS_TOO the failed internal
// checks, from the first input on.
inline void silence_reports(bool asserts_too = false) {
  static const bool once = [asserts_too] {
    kel_set_error_handler(quiet);
    if (asserts_too) kel_set_assert_handler(quiet_assert);
    return true;
  }();
  (void)once;
}

// Whether the input of SIZE bytes is opened with a status operation.
inline bool with_status(size_t size) { return (size & 1) != 0; }

// Opens IN as NAME with TARGET, with or without a status operation by the
// input's size.
inline kel *open_input(memory_input *in, const char *name, const char *target = nullptr) {
  return kel_test::open_memory(in, with_status(in->size), name, target);
}

}  // namespace kel_fuzz

#endif  // KEL_FUZZ_COMMON_FUZZ_INPUT_H
