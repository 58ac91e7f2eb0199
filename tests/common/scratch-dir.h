// A scratch folder of its own for one test or fixture, removed with
// everything in it when the value goes out of scope.  (The folder one whole
// test program shares is kel_test::scratch(), in fixture-dir.h.)
#ifndef KEL_TESTS_COMMON_SCRATCH_DIR_H
#define KEL_TESTS_COMMON_SCRATCH_DIR_H

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kel_test {

class scratch_dir {
 public:
  // The folder is /tmp/TAG-XXXXXX.
  explicit scratch_dir(const std::string &tag = "kel-test") {
    std::string templ = "/tmp/" + tag + "-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
  }
  ~scratch_dir() {
    if (dir_.empty()) return;
    nftw(
        dir_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
          std::remove(p);  // a file left behind is no failure of the test
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  // Whether the folder could be made.
  bool ok() const { return !dir_.empty(); }
  const std::string &dir() const { return dir_; }
  // The path of NAME in the folder.
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string file(const std::string &name) const { return path(name); }

 private:
  std::string dir_;
};

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_SCRATCH_DIR_H
