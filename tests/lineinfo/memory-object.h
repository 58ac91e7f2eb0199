// Opening an object held in memory, and the text of a nearest-line lookup
// with its inlining chain, printed as an address-to-line tool prints it
// with function names and inlined callers.
#ifndef KEL_TESTS_LINEINFO_MEMORY_OBJECT_H
#define KEL_TESTS_LINEINFO_MEMORY_OBJECT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/memory-input.h"

namespace memory_object {

using input = kel_test::memory_input;

// IN must outlive the object.  Null when the bytes are no object.
inline kel *open(input *in, bool with_size = true) {
  kel *obj = kel_test::open_memory(in, with_size);
  if (obj == nullptr) return nullptr;
  obj->flags |= KEL_FLAG_DECOMPRESS;
  if (!kel_check_format(obj, kel_format_object)) {
    kel_close(obj);
    return nullptr;
  }
  return obj;
}

// The symbol vector of OBJ (heap, null-terminated), or null.
inline kel_symbol **symbols(kel *obj) {
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes <= 0) return nullptr;
  auto **syms = static_cast<kel_symbol **>(std::malloc(static_cast<size_t>(bytes)));
  if (syms == nullptr) return nullptr;
  if (obj->target->canonicalize_symtab(obj, syms) < 0) {
    std::free(syms);
    return nullptr;
  }
  return syms;
}

// "function\nfile:line\n" for the place and each inlined caller; "??\n??:0\n"
// when nothing is known.
inline std::string describe(kel *obj, kel_symbol **syms, kel_section *sec,
                            kel_vma offset) {
  const char *file = nullptr, *func = nullptr;
  unsigned line = 0, disc = 0;
  if (!obj->target->find_nearest_line(obj, syms, sec, offset, &file, &func,
                                       &line, &disc))
    return "??\n??:0\n";
  auto place = [](const char *fn, const char *f, unsigned l, unsigned d) {
    std::string s = fn != nullptr && *fn != '\0' ? fn : "??";
    s += '\n';
    s += f != nullptr && *f != '\0' ? f : "??";
    s += ':' + std::to_string(l);
    if (d != 0) s += " (discriminator " + std::to_string(d) + ")";
    s += '\n';
    return s;
  };
  std::string out = place(func, file, line, disc);
  for (int i = 0; i < 100; ++i) {
    const char *cf = nullptr, *cfn = nullptr;
    unsigned cl = 0;
    if (!obj->target->find_inliner_info(obj, &cf, &cfn, &cl)) break;
    out += place(cfn, cf, cl, 0);
  }
  return out;
}

// What the error handler was given since the last clear, a line a report,
// while record_message is the handler.
inline std::string messages;

inline void record_message(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  messages += buf;
  messages += '\n';
}

// A file opened as an object (compressed sections read expanded) with its
// symbols; at() answers one address.
struct opened {
  kel *obj = nullptr;
  kel_symbol **syms = nullptr;
  explicit opened(const std::string &path) {
    obj = kel_openr(path.c_str(), nullptr);
    if (obj == nullptr) return;
    obj->flags |= KEL_FLAG_DECOMPRESS;
    if (!kel_check_format(obj, kel_format_object)) {
      kel_close(obj);
      obj = nullptr;
      return;
    }
    syms = symbols(obj);
  }
  ~opened() {
    std::free(syms);
    if (obj != nullptr) kel_close(obj);
  }
  opened(const opened &) = delete;
  opened &operator=(const opened &) = delete;

  // The description of ADDRESS, or "" when no allocated section holds it.
  std::string at(uint64_t address) const {
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_ALLOC) != 0 && address >= s->vma &&
          address - s->vma < s->size)
        return describe(obj, syms, s, address - s->vma);
    return "";
  }

  // The lines of at(ADDRESS).
  std::vector<std::string> lines_at(uint64_t address) const {
    std::vector<std::string> out;
    std::istringstream in(at(address));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

}  // namespace memory_object

#endif  // KEL_TESTS_LINEINFO_MEMORY_OBJECT_H
