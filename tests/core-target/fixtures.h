// Small helpers of the target tests: bare objects over a test target, and
// a file to open.
#ifndef KEL_TESTS_CORE_TARGET_FIXTURES_H
#define KEL_TESTS_CORE_TARGET_FIXTURES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/target-defaults.h"
#include "kel.h"

// A bare object (pool, section table, default architecture) with TARGET.
inline kel *new_object(const kel_target *target,
                       kel_direction direction = kel_dir_read) {
  kel *obj = _kel_new_kel();
  if (obj != nullptr) {
    obj->target = target;
    obj->direction = direction;
  }
  return obj;
}

struct object_deleter {
  void operator()(kel *obj) const { _kel_delete_kel(obj); }
};

// A temporary file holding a few bytes, removed at the end of the test.
class temp_file {
 public:
  temp_file() {
    char name[] = "/tmp/kel-target-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      static const char bytes[] = "not an object file at all\n";
      (void)!write(fd, bytes, sizeof bytes - 1);
      close(fd);
      path_ = name;
    }
  }
  ~temp_file() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const char *path() const { return path_.c_str(); }

 private:
  std::string path_;
};

#endif
