// Error reporting: the process-wide error code and its texts, the default
// error handler with its "%A" (section) and "%B" (object) directives, the
// assertion handler and the internal-error report.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/diag.h"
#include "kel/coff.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/support-xmalloc.h"
#include "kel/target.h"

namespace {

// The state of the last error.  The input of a reading-input error is kept
// by name (a heap copy made when the error is recorded), so the object may
// be closed before the text is asked for.
struct error_state {
  kel_error code;
  kel_error input_code;
  int input_errno;  // errno when the inner code is a system-call error
  char *input_name;
  char *input_message;  // the formatted text, made on first request
  const char *program_name;
};

constinit error_state g_state = {kel_error_none, kel_error_none, 0, nullptr,
                                 nullptr, nullptr};

constexpr const char *kVersion = KEL_VERSION_STRING;

// A growable text buffer for rewriting a handler format.  Starts in place;
// moves to the heap when the text outgrows it.
class format_buffer {
 public:
  format_buffer() = default;
  format_buffer(const format_buffer &) = delete;
  format_buffer &operator=(const format_buffer &) = delete;
  ~format_buffer() {
    if (data_ != inline_) std::free(data_);
  }

  bool ok() const { return ok_; }
  const char *c_str() const { return data_; }

  void append(const char *text, size_t n) {
    if (!reserve(n)) return;
    std::memcpy(data_ + size_, text, n);
    size_ += n;
    data_[size_] = '\0';
  }
  void append(const char *text) { append(text, std::strlen(text)); }

  // Appends TEXT with every '%' doubled, so that the final formatting
  // prints it as it is.
  void append_literal(const char *text) {
    if (text == nullptr) text = "(null)";
    for (;;) {
      const char *pct = std::strchr(text, '%');
      if (pct == nullptr) {
        append(text);
        return;
      }
      append(text, static_cast<size_t>(pct - text) + 1);
      append("%", 1);
      text = pct + 1;
    }
  }

 private:
  bool reserve(size_t n) {
    if (!ok_) return false;
    if (n < capacity_ - size_) return true;
    size_t want = capacity_ * 2;
    while (want - size_ <= n) {
      if (want > SIZE_MAX / 2) {
        ok_ = false;
        return false;
      }
      want *= 2;
    }
    char *grown;
    if (data_ == inline_) {
      grown = static_cast<char *>(std::malloc(want));
      if (grown != nullptr) std::memcpy(grown, data_, size_ + 1);
    } else {
      grown = static_cast<char *>(std::realloc(data_, want));
    }
    if (grown == nullptr) {
      ok_ = false;
      return false;
    }
    data_ = grown;
    capacity_ = want;
    return true;
  }

  char inline_[1024] = {0};
  char *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof(inline_);
  bool ok_ = true;
};

// The name printed in brackets after a section: the group of an ELF
// section that is a member of a named group, the comdat name of a COFF
// section.
const char *section_group_name(const kel_section *sec) {
  const kel *owner = sec->owner;
  if (owner == nullptr || owner->target == nullptr ||
      sec->format_data == nullptr)
    return nullptr;
  if (owner->target->flavour == kel_flavour_coff)
    return _kel_coff_section_comdat_name(sec);
  if (owner->target->flavour != kel_flavour_elf ||
      (sec->flags & KEL_SEC_GROUP) != 0)
    return nullptr;
  const kel_elf_section_data *data = kel_elf_section_data_of(sec);
  if (data->next_in_group == nullptr) return nullptr;
  return data->group_name;
}

void append_section(format_buffer &out, const kel_section *sec) {
  out.append_literal(sec->name);
  if (const char *group = section_group_name(sec)) {
    out.append("[", 1);
    out.append_literal(group);
    out.append("]", 1);
  }
}

void append_object(format_buffer &out, const kel *obj) {
  if (obj->container != nullptr && !obj->container->thin_archive) {
    out.append_literal(obj->container->filename);
    out.append("(", 1);
    out.append_literal(obj->filename);
    out.append(")", 1);
  } else {
    out.append_literal(obj->filename);
  }
}

void default_handler(const char *format, va_list ap) {
  std::fflush(stdout);
  if (g_state.program_name != nullptr)
    std::fprintf(stderr, "%s: ", g_state.program_name);
  else
    std::fputs("KEL: ", stderr);

  // Take the arguments of the "%A" and "%B" directives, which come first,
  // and rewrite the format with their expansions in place.
  format_buffer buffer;
  bool expanded = false;
  const char *last = format;
  for (const char *p = format; (p = std::strchr(p, '%')) != nullptr;) {
    if (p[1] == '\0') break;
    if (p[1] != 'A' && p[1] != 'B') {
      p += 2;
      continue;
    }
    buffer.append(last, static_cast<size_t>(p - last));
    if (p[1] == 'A') {
      const kel_section *sec = va_arg(ap, kel_section *);
      if (sec == nullptr) KEL_ABORT();
      append_section(buffer, sec);
    } else {
      const kel *obj = va_arg(ap, kel *);
      if (obj == nullptr) KEL_ABORT();
      append_object(buffer, obj);
    }
    p += 2;
    last = p;
    expanded = true;
  }

  if (expanded) {
    buffer.append(last);
    if (buffer.ok()) {
      std::vfprintf(stderr, buffer.c_str(), ap);
    } else {
      // Out of memory for the rewritten text: print the format itself
      // rather than formatting arguments against the wrong directives.
      std::fputs(format, stderr);
    }
  } else {
    std::vfprintf(stderr, format, ap);
  }
  std::putc('\n', stderr);
  std::fflush(stderr);
}

// The number of an error code.  C callers may pass any number, so the
// value is read without assuming it is one of the enumerators.
inline unsigned int code_number(const kel_error &code) {
  unsigned int n;
  static_assert(sizeof n == sizeof code);
  std::memcpy(&n, &code, sizeof n);
  return n;
}

void forget_input_message() {
  std::free(g_state.input_message);
  g_state.input_message = nullptr;
}

}  // namespace

extern "C" {

KEL_API const char *const kel_errmsgs[KEL_ERROR_TEXT_COUNT] = {
    N_("No error"),
    N_("System call error"),
    N_("Invalid kel target"),
    N_("File in wrong format"),
    N_("Archive object file in wrong format"),
    N_("Invalid operation"),
    N_("Memory exhausted"),
    N_("No symbols"),
    N_("Archive has no index; run ranlib to add one"),
    N_("No more archived files"),
    N_("Malformed archive"),
    N_("DSO missing from command line"),
    N_("File format not recognized"),
    N_("File format is ambiguous"),
    N_("Section has no contents"),
    N_("Nonrepresentable section on output"),
    N_("Symbol needs debug section which does not exist"),
    N_("Bad value"),
    N_("File truncated"),
    N_("File too big"),
    N_("Error reading %s: %s"),
    N_("#<Invalid error code>"),
};

KEL_API constinit kel_error_handler_type _kel_error_handler =
    _kel_default_error_handler;
KEL_API constinit kel_assert_handler_type _kel_assert_handler =
    _kel_default_assert_handler;

KEL_API kel_error kel_get_error(void) { return g_state.code; }

}  // extern "C"

void kel_restore_error_code(kel_error code) { g_state.code = code; }

extern "C" {

KEL_API void kel_set_error(kel_error code, ...) {
  if (code_number(code) != kel_error_reading_input) {
    g_state.code = code_number(code) > kel_error_invalid_error_code
                       ? kel_error_invalid_error_code
                       : code;
    return;
  }
  const int saved_errno = errno;
  va_list ap;
  // The code is an enumeration passed as its underlying unsigned int; on
  // this platform va_start does not depend on the last named parameter.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
  va_start(ap, code);
#pragma clang diagnostic pop
  const kel *input = va_arg(ap, kel *);
  const unsigned int inner_number = va_arg(ap, unsigned int);
  va_end(ap);

  kel_error inner;
  if (inner_number == kel_error_reading_input) {
    // A reading-input error passed on by an outer reader: the innermost
    // input and code already recorded say most.
    if (g_state.code == kel_error_reading_input) return;
    inner = kel_error_invalid_error_code;
  } else if (inner_number > kel_error_invalid_error_code) {
    inner = kel_error_invalid_error_code;
  } else {
    inner = static_cast<kel_error>(inner_number);
  }

  const char *name =
      input != nullptr && input->filename != nullptr ? input->filename : "";
  const size_t len = std::strlen(name);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy != nullptr) std::memcpy(copy, name, len + 1);

  forget_input_message();
  std::free(g_state.input_name);
  g_state.input_name = copy;
  g_state.input_code = inner;
  g_state.input_errno = saved_errno;
  g_state.code = kel_error_reading_input;
  errno = saved_errno;
}

KEL_API const char *kel_errmsg(kel_error code) {
  const unsigned int number = code_number(code);
  if (number == kel_error_system_call) return xstrerror(errno);
  if (number == kel_error_reading_input) {
    if (g_state.input_message != nullptr) return g_state.input_message;
    const char *inner = g_state.input_code == kel_error_system_call
                            ? xstrerror(g_state.input_errno)
                            : kel_errmsg(g_state.input_code);
    const char *name = g_state.input_name != nullptr ? g_state.input_name : "";
    const char *format = _(kel_errmsgs[kel_error_reading_input]);
    const int n = std::snprintf(nullptr, 0, format, name, inner);
    if (n < 0) return inner;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return inner;
    std::snprintf(text, static_cast<size_t>(n) + 1, format, name, inner);
    g_state.input_message = text;
    return text;
  }
  return _(kel_errmsgs[number > kel_error_invalid_error_code
                          ? kel_error_invalid_error_code
                          : number]);
}

KEL_API void kel_perror(const char *message) {
  std::fflush(stdout);
  const char *text = kel_errmsg(kel_get_error());
  if (message == nullptr || *message == '\0')
    std::fprintf(stderr, "%s\n", text);
  else
    std::fprintf(stderr, "%s: %s\n", message, text);
  std::fflush(stderr);
}

KEL_API void _kel_default_error_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  default_handler(format, ap);
  va_end(ap);
}

KEL_API void _kel_default_assert_handler(const char *format,
                                         const char *version,
                                         const char *source, int line) {
  _kel_error_handler(format, version, source, line);
}

KEL_API kel_error_handler_type
kel_set_error_handler(kel_error_handler_type handler) {
  kel_error_handler_type previous = _kel_error_handler;
  _kel_error_handler = handler;
  return previous;
}

KEL_API kel_error_handler_type kel_get_error_handler(void) {
  return _kel_error_handler;
}

KEL_API void kel_set_error_program_name(const char *name) {
  g_state.program_name = name;
}

KEL_API kel_assert_handler_type
kel_set_assert_handler(kel_assert_handler_type handler) {
  kel_assert_handler_type previous = _kel_assert_handler;
  _kel_assert_handler = handler;
  return previous;
}

KEL_API kel_assert_handler_type kel_get_assert_handler(void) {
  return _kel_assert_handler;
}

KEL_API void kel_assert(const char *source, int line) {
  _kel_assert_handler(_("KEL %s assertion fail %s:%d"), kVersion, source,
                      line);
}

KEL_API void _kel_abort(const char *source, int line, const char *function) {
  if (function != nullptr)
    _kel_error_handler(_("KEL %s internal error, aborting at %s:%d in %s\n"),
                       kVersion, source, line, function);
  else
    _kel_error_handler(_("KEL %s internal error, aborting at %s:%d\n"),
                       kVersion, source, line);
  _kel_error_handler(_("Please report this bug.\n"));
  _exit(1);
}

}  // extern "C"
