// Scratch files for the object and I/O tests.
#ifndef KEL_TESTS_CORE_OBJECT_SCRATCH_H
#define KEL_TESTS_CORE_OBJECT_SCRATCH_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/common/memory-input.h"
#include "tests/common/scratch-dir.h"

// A directory removed with its files at the end of the test.
using ScratchDir = kel_test::scratch_dir;

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

inline bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> v;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    int c;
    while ((c = fgetc(f)) != EOF) v.push_back(static_cast<uint8_t>(c));
    fclose(f);
  }
  return v;
}

// Descriptors open in this process.
inline int open_descriptor_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the directory stream's own descriptor
  }
  return n;
}

inline bool descriptor_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

#endif
