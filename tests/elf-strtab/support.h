// Helpers of the string-table and attribute tests: a scratch folder,
// running the llvm toolchain, capturing diagnostics and assertions.
#ifndef KEL_TESTS_ELF_STRTAB_SUPPORT_H
#define KEL_TESTS_ELF_STRTAB_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace strtabtest {

using kel_test::exists;
using kel_test::scratch;

using kel_test::build;
using kel_test::read_file;
using kel_test::run;
using kel_test::write_file;

using object_ptr = kel_test::object_ptr;

using kel_test::open_object;

// Collects what the error handler and the assertion handler receive while
// it lives.
class capture {
 public:
  capture() {
    messages().clear();
    asserts().clear();
    old_error_ = kel_set_error_handler(on_error);
    old_assert_ = kel_set_assert_handler(on_assert);
  }
  ~capture() {
    kel_set_error_handler(old_error_);
    kel_set_assert_handler(old_assert_);
  }
  capture(const capture &) = delete;
  capture &operator=(const capture &) = delete;

  static std::vector<std::string> &messages() {
    static std::vector<std::string> m;
    return m;
  }
  // "source:line" of every failed internal check.
  static std::vector<std::string> &asserts() {
    static std::vector<std::string> a;
    return a;
  }

 private:
  static void on_error(const char *format, ...) {
    // Keep the format and the printf arguments that follow the object.
    std::string f = format;
    va_list ap;
    va_start(ap, format);
    std::string text;
    // The tests' messages start with at most one object argument.
    const size_t b = f.find("%B");
    if (b != std::string::npos) {
      kel *obj = va_arg(ap, kel *);
      (void)obj;
      f.replace(b, 2, "OBJ");
    }
    const size_t a = f.find("%A");
    if (a != std::string::npos) {
      kel_section *sec = va_arg(ap, kel_section *);
      f.replace(a, 2, sec != nullptr && sec->name != nullptr ? sec->name : "?");
    }
    char buf[1024];
    vsnprintf(buf, sizeof buf, f.c_str(), ap);
    va_end(ap);
    messages().push_back(buf);
  }
  static void on_assert(const char *, const char *, const char *source,
                        int line) {
    asserts().push_back(std::string(source) + ":" + std::to_string(line));
  }

  kel_error_handler_type old_error_;
  kel_assert_handler_type old_assert_;
};

}  // namespace strtabtest

#endif  // KEL_TESTS_ELF_STRTAB_SUPPORT_H
