// Fixtures of the simple-format tests: a scratch directory, files written
// and read back, objects opened by target name or created for writing, and
// the reports made through the error handler.
#ifndef KEL_TESTS_SIMPLE_SUPPORT_H
#define KEL_TESTS_SIMPLE_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/simple.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"

namespace simple_test {

// A scratch directory, removed with its files when the test program ends.
using kel_test::scratch;

inline std::string path(const std::string &name) {
  return name[0] == '/' ? name : scratch() + "/" + name;
}

inline bool run(const std::string &cmd) {
  const std::string full = "cd '" + scratch() + "' && " + cmd;
  return std::system(full.c_str()) == 0;
}

inline bool write_file(const std::string &name, const std::string &text) {
  std::ofstream f(path(name), std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

inline std::string read_file(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The lines of TEXT, written with the CR-LF ends the formats use.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return v;
}

using object = kel_test::object_ptr;

// Opens NAME with TARGET (null: the default choice) and recognises it as
// an object; null when either fails (the error stays recorded).
inline object open_object(const std::string &name, const char *target) {
  return kel_test::open_object(path(name), target);
}

// Opens TEXT, written to a file, as an object of TARGET.
inline object open_text(const std::string &text, const char *target,
                        const std::string &name = "input.txt") {
  if (!write_file(name, text)) return nullptr;
  return open_object(name, target);
}

// The whole contents of SEC.
inline std::vector<uint8_t> contents(kel *obj, kel_section *sec) {
  std::vector<uint8_t> v(sec->size);
  if (!kel_get_section_contents(obj, sec, v.data(), 0, sec->size)) return {};
  return v;
}

inline std::vector<kel_section *> sections(kel *obj) {
  std::vector<kel_section *> v;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) v.push_back(s);
  return v;
}

// One section to write.
struct out_section {
  const char *name;
  kel_vma lma;
  std::vector<uint8_t> bytes;
  uint32_t flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
};

// Writes SECS into a new file NAME of TARGET; false when any step fails.
inline bool write_object(const std::string &name, const char *target,
                         const std::vector<out_section> &secs,
                         kel_vma start = 0) {
  kel *obj = kel_openw(path(name).c_str(), target);
  if (obj == nullptr || !kel_set_format(obj, kel_format_object)) {
    if (obj != nullptr) kel_close_all_done(obj);
    return false;
  }
  std::vector<kel_section *> made;
  for (const out_section &s : secs) {
    kel_section *sec = kel_make_section_anyway_with_flags(obj, s.name, s.flags);
    if (sec == nullptr || !kel_set_section_size(obj, sec, s.bytes.size())) {
      if (!kel_close(obj)) kel_close_all_done(obj);
      return false;
    }
    sec->vma = sec->lma = s.lma;
    made.push_back(sec);
  }
  kel_set_start_address(obj, start);
  bool ok = true;
  for (size_t i = 0; i < secs.size(); ++i)
    if (!secs[i].bytes.empty())
      ok = ok && kel_set_section_contents(obj, made[i], secs[i].bytes.data(), 0,
                                          secs[i].bytes.size());
  // A failed close keeps the object; it is released here.
  if (!kel_close(obj)) {
    kel_close_all_done(obj);
    return false;
  }
  return ok;
}

inline std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Reports made through the error handler while the record lives: the
// format texts and the formatted messages ("%B" shown as the object's
// name, "%A" as the section's).
struct captured_reports {
  static std::vector<std::string> &formats() {
    static std::vector<std::string> v;
    return v;
  }
  static void handler(const char *fmt, ...) { formats().push_back(fmt); }
  static void assert_handler(const char *fmt, const char *, const char *file,
                             int line) {
    formats().push_back(std::string("assert ") + file + ":" + std::to_string(line));
    (void)fmt;
  }
  captured_reports() {
    formats().clear();
    old_ = kel_set_error_handler(handler);
    old_assert_ = kel_set_assert_handler(assert_handler);
  }
  ~captured_reports() {
    kel_set_error_handler(old_);
    kel_set_assert_handler(old_assert_);
  }
  bool saw(const std::string &fmt) const {
    for (const std::string &f : formats())
      if (f == fmt) return true;
    return false;
  }
  kel_error_handler_type old_;
  kel_assert_handler_type old_assert_;
};

}  // namespace simple_test

#endif  // KEL_TESTS_SIMPLE_SUPPORT_H
