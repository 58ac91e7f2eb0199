// Diagnostics of the library: the message-catalogue wrapper and the typed
// front end of the error handler.
//
// Translatable texts:
//   _("text")      the text translated through the catalogue (domain "kel")
//   N_("text")     marks a text for translation without translating it
//
// Reports through the error handler.  The handler takes the arguments of
// every "%A" (section) and "%B" (object) directive first, in the order of
// the directives, before the arguments of the ordinary printf directives.
// The typed front end makes that order part of the call and checks it, and
// the printf arguments, against the format at compile time:
//
//   _kel_report("%B: unable to get decompressed section %A",
//               kel_diag_object(obj), kel_diag_section(sec));
//   _kel_report("%B(%A+%#" PRIx64 "): unknown type %d",
//               kel_diag_object(obj), kel_diag_section(sec), offset, type);
//
// The format must be a string literal (it is translated by the wrapper).
// A mismatch (an object where a section is expected, a wrapped argument
// after a printf argument, a missing argument, an integer of the wrong size,
// a non-string for "%s") stops the compilation in the format's constructor
// with a call to one of the kel_diag_error_* functions named after the
// problem.
//
//   _kel_report(fmt, args...)                translated, checked
//   _kel_report_untranslated(fmt, args...)   checked, not translated
//   kel_set_input_error(input, inner)        records kel_error_reading_input
#ifndef KEL_CORE_DIAG_H
#define KEL_CORE_DIAG_H

#include <libintl.h>
#include <locale.h>

#include <cstddef>
#include <type_traits>

#include "kel/error.h"
#include "kel/types.h"

// ---- Message catalogue ----

inline const char *kel_gettext(const char *msgid) {
  return dcgettext("kel", msgid, LC_MESSAGES);
}

#define _(msgid) kel_gettext(msgid)
#define N_(msgid) msgid

// ---- Error state ----

// Records that reading INPUT failed with INNER.
inline void kel_set_input_error(const kel *input, kel_error inner) {
  kel_set_error(kel_error_reading_input, const_cast<kel *>(input), inner);
}

// Puts back a code read with kel_get_error, so that an operation which
// clears the code to tell its own failure from an older one leaves the
// state as it found it when it succeeds.  The input of a reading-input
// error stays recorded under other codes, so it comes back with its code.
void kel_restore_error_code(kel_error code);

// ---- The arguments of "%B" and "%A" ----

struct kel_diag_object {
  constexpr explicit kel_diag_object(const kel *object) : obj(object) {}
  const kel *obj;
};

struct kel_diag_section {
  constexpr explicit kel_diag_section(const kel_section *sec) : section(sec) {}
  const kel_section *section;
};

// Compile-time diagnostics of a bad report: calling one of these (they are
// not constexpr) in the format's constructor names the problem.
void kel_diag_error_section_or_object_argument_mismatch();
void kel_diag_error_section_or_object_argument_after_printf_argument();
void kel_diag_error_too_few_arguments();
void kel_diag_error_too_many_arguments();
void kel_diag_error_argument_type_mismatch();
void kel_diag_error_unsupported_directive();

namespace kel_diag_detail {

enum class kind : unsigned char {
  object,   // kel_diag_object
  section,  // kel_diag_section
  integer,  // integral or enumeration
  string,   // pointer to char
  pointer,  // other object pointer
  floating,
  other
};

struct arg_info {
  kind k;
  unsigned char size;  // of an integer after promotion
};

template <class T>
consteval arg_info info() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, kel_diag_object>)
    return {kind::object, 0};
  else if constexpr (std::is_same_v<U, kel_diag_section>)
    return {kind::section, 0};
  else if constexpr (std::is_enum_v<U>)
    return {kind::integer,
            static_cast<unsigned char>(sizeof(std::underlying_type_t<U>) < sizeof(int)
                                           ? sizeof(int)
                                           : sizeof(std::underlying_type_t<U>))};
  else if constexpr (std::is_integral_v<U>)
    return {kind::integer,
            static_cast<unsigned char>(sizeof(U) < sizeof(int) ? sizeof(int) : sizeof(U))};
  else if constexpr (std::is_floating_point_v<U>)
    return {kind::floating, 0};
  else if constexpr (std::is_pointer_v<U> &&
                     std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>)
    return {kind::string, 0};
  else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
    return {kind::pointer, 0};
  else
    return {kind::other, 0};
}

// Checks FORMAT against the argument list ARGS[0..COUNT).
consteval void check(const char *format, const arg_info *args, std::size_t count) {
  std::size_t wrapped = 0;  // "%A"/"%B" arguments taken so far
  while (wrapped < count &&
         (args[wrapped].k == kind::object || args[wrapped].k == kind::section))
    ++wrapped;
  for (std::size_t i = wrapped; i < count; ++i)
    if (args[i].k == kind::object || args[i].k == kind::section)
      kel_diag_error_section_or_object_argument_after_printf_argument();

  std::size_t next_wrapped = 0;
  std::size_t next_plain = wrapped;
  auto take_plain = [&](kind k, unsigned char size) {
    if (next_plain >= count) kel_diag_error_too_few_arguments();
    const arg_info &a = args[next_plain++];
    if (k == kind::pointer) {
      if (a.k != kind::pointer && a.k != kind::string)
        kel_diag_error_argument_type_mismatch();
    } else if (a.k != k || (k == kind::integer && a.size != size)) {
      kel_diag_error_argument_type_mismatch();
    }
  };

  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '\0') break;
    if (*p == '%') continue;
    if (*p == 'A' || *p == 'B') {
      if (next_wrapped >= wrapped) kel_diag_error_section_or_object_argument_mismatch();
      if (args[next_wrapped].k != (*p == 'A' ? kind::section : kind::object))
        kel_diag_error_section_or_object_argument_mismatch();
      ++next_wrapped;
      continue;
    }
    // An ordinary printf directive.
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
      ++p;
    if (*p == '*') {
      take_plain(kind::integer, sizeof(int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        take_plain(kind::integer, sizeof(int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') ++p;
      }
    }
    unsigned char size = sizeof(int);
    bool wide = false;
    if (*p == 'h') {
      ++p;
      if (*p == 'h') ++p;
    } else if (*p == 'l') {
      ++p;
      size = sizeof(long);
      wide = true;
      if (*p == 'l') {
        ++p;
        size = sizeof(long long);
      }
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      ++p;
      size = sizeof(std::size_t);
      wide = true;
    } else if (*p == 'L') {
      ++p;
      wide = true;
    }
    switch (*p) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        take_plain(kind::integer, size);
        break;
      case 'c':
        if (wide) kel_diag_error_unsupported_directive();
        take_plain(kind::integer, sizeof(int));
        break;
      case 's':
        if (wide) kel_diag_error_unsupported_directive();
        take_plain(kind::string, 0);
        break;
      case 'p':
        take_plain(kind::pointer, 0);
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a':
        if (*(p - 1) == 'L') kel_diag_error_unsupported_directive();
        take_plain(kind::floating, 0);
        break;
      default:
        kel_diag_error_unsupported_directive();
        return;
    }
  }
  if (next_wrapped != wrapped) kel_diag_error_too_many_arguments();
  if (next_plain != count) kel_diag_error_too_many_arguments();
}

}  // namespace kel_diag_detail

// A format checked against the argument types ARGS.
template <class... Args>
class kel_diag_format {
 public:
  template <std::size_t N>
  consteval kel_diag_format(const char (&format)[N]) : text_(format) {
    if constexpr (sizeof...(Args) == 0) {
      kel_diag_detail::check(format, nullptr, 0);
    } else {
      constexpr kel_diag_detail::arg_info infos[] = {
          kel_diag_detail::info<Args>()...};
      kel_diag_detail::check(format, infos, sizeof...(Args));
    }
  }
  constexpr const char *text() const { return text_; }

 private:
  const char *text_;
};

namespace kel_diag_detail {

inline kel *pass(kel_diag_object o) { return const_cast<kel *>(o.obj); }
inline kel_section *pass(kel_diag_section s) {
  return const_cast<kel_section *>(s.section);
}
template <class T>
inline T pass(T value) {
  return value;
}

}  // namespace kel_diag_detail

// Reports through the current error handler with the translated format.
template <class... Args>
inline void _kel_report(kel_diag_format<std::type_identity_t<Args>...> format,
                        Args... args) {
  _kel_error_handler(_(format.text()), kel_diag_detail::pass(args)...);
}

// The same without translation (for texts that are not messages).
template <class... Args>
inline void _kel_report_untranslated(
    kel_diag_format<std::type_identity_t<Args>...> format, Args... args) {
  _kel_error_handler(format.text(), kel_diag_detail::pass(args)...);
}

#endif  // KEL_CORE_DIAG_H
