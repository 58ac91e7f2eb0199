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

// A directory removed with its files at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/kel-object-XXXXXX";
    const char *made = mkdtemp(templ);
    dir_ = made != nullptr ? made : "";
  }
  ~ScratchDir() {
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") unlink((dir_ + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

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
