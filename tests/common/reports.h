// The format texts of the error reports made while a test runs.
#ifndef KEL_TESTS_COMMON_REPORTS_H
#define KEL_TESTS_COMMON_REPORTS_H

#include <string>
#include <vector>

#include "kel.h"

namespace kel_test {

// While it lives, the error handler keeps the format text of each report
// in lines(), emptied when it starts.
struct captured_reports {
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void handler(const char *fmt, ...) { lines().push_back(fmt); }
  captured_reports() {
    lines().clear();
    old_ = kel_set_error_handler(handler);
  }
  ~captured_reports() { kel_set_error_handler(old_); }
  captured_reports(const captured_reports &) = delete;
  captured_reports &operator=(const captured_reports &) = delete;
  kel_error_handler_type old_;
};

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_REPORTS_H
