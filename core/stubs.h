// Constant stubs of the exact type of a target slot.
//
// The exported stubs (kel_false, kel_void, ...) take one `kel *`; storing
// them in a slot of another type and calling through it is undefined.  A
// target vector instead fills a slot with a stub made for the slot's own
// function type, which ignores its arguments, records the same error and
// returns the same value as the exported one:
//
//   .close_and_cleanup = kel_stub<kel_target_close_and_cleanup_fn>::true_,
//   .canonicalize_reloc = kel_stub<kel_target_canonicalize_reloc_fn>::n1,
//   .print_symbol = kel_stub<kel_target_print_symbol_fn>::void_,
//
//   false_    result 0 / false / null, records kel_error_invalid_operation
//             (any scalar result)
//   true_     true, no error (bool result)
//   nullptr_  null, records kel_error_invalid_operation (pointer result)
//   zero      0, no error (arithmetic result)
//   n1        -1, records kel_error_invalid_operation (signed integer)
//   void_     nothing, no error (void result)
//
// Each member exists only for the result types listed, so a mismatch is a
// compile-time error.  The members are constexpr-addressable and can be
// used in constinit target vectors.
#ifndef KEL_CORE_STUBS_H
#define KEL_CORE_STUBS_H

#include <type_traits>

#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/target.h"
#include "kel/types.h"

template <class Fn>
struct kel_stub;

template <class R, class... A>
struct kel_stub<R (*)(A...)> {
  using fn_type = R (*)(A...);

  static R false_(A...)
    requires(std::is_scalar_v<R>)
  {
    kel_set_error(kel_error_invalid_operation);
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return R{};
  }

  static R true_(A...)
    requires(std::is_same_v<R, bool>)
  {
    return true;
  }

  static R nullptr_(A...)
    requires(std::is_pointer_v<R>)
  {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }

  static R zero(A...)
    requires(std::is_arithmetic_v<R>)
  {
    return R{};
  }

  static R n1(A...)
    requires(std::is_integral_v<R> && std::is_signed_v<R>)
  {
    kel_set_error(kel_error_invalid_operation);
    return R(-1);
  }

  static R void_(A...)
    requires(std::is_void_v<R>)
  {}
};

#endif  // KEL_CORE_STUBS_H
