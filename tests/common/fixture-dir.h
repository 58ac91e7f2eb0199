// The scratch folder and shell helpers the fixture-building tests share:
// one folder per test program, removed with its files when the program
// ends, and commands run with their output and exit status.
#ifndef KEL_TESTS_COMMON_FIXTURE_DIR_H
#define KEL_TESTS_COMMON_FIXTURE_DIR_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kel_test {

// The standard output of COMMAND; STATUS receives its exit status.
inline std::string sh_output(const std::string &command,
                             int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

inline const std::string &scratch() {
  static const std::string dir = [] {
    char name[] = "/tmp/kel-test-XXXXXX";
    const char *d = mkdtemp(name);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

class scratch_cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (scratch() != "/tmp") sh_output("rm -rf '" + scratch() + "'");
  }
};
inline ::testing::Environment *const scratch_environment =
    ::testing::AddGlobalTestEnvironment(new scratch_cleanup);

inline std::string path(const std::string &name) {
  return scratch() + "/" + name;
}

inline bool exists(const std::string &file) {
  struct stat sb;
  return stat(file.c_str(), &sb) == 0;
}

// Runs COMMAND with its output dropped; true on exit status 0.
inline bool sh_quiet_ok(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs COMMAND in the scratch folder; true on exit status 0.
inline bool sh_ok(const std::string &command) {
  const std::string full = "cd '" + scratch() + "' && " + command;
  return std::system(full.c_str()) == 0;
}

// The standard output of COMMAND run in the scratch folder.
inline std::string sh_output_here(const std::string &command) {
  return sh_output("cd '" + scratch() + "' && " + command);
}

// Writes TEXT to NAME in the scratch folder; the file's path, or empty.
inline std::string write_text(const std::string &name,
                              const std::string &text) {
  std::ofstream f(path(name), std::ios::binary);
  f << text;
  return f ? path(name) : std::string();
}

// The standard output of COMMAND with its diagnostics dropped; STATUS
// receives its exit status.
inline std::string run(const std::string &command, int *status = nullptr) {
  return sh_output(command + " 2>/dev/null", status);
}

// Writes TEXT to NAME in the scratch folder and returns the path.
inline std::string write_file(const std::string &name,
                              const std::string &text) {
  write_text(name, text);
  return path(name);
}

// Builds OUT in the scratch folder with COMMAND; its path, or empty when
// the command fails or does not make it.
inline std::string build(const std::string &out, const std::string &command) {
  int status = 0;
  run("cd '" + scratch() + "' && " + command, &status);
  return status == 0 && exists(path(out)) ? path(out) : std::string();
}

// The whole contents of the file at PATH; empty when it cannot be read.
inline std::string read_file(const std::string &file) {
  std::ifstream f(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

inline std::vector<uint8_t> read_bytes(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline bool write_bytes(const std::string &name,
                        const std::vector<uint8_t> &bytes) {
  std::ofstream f(path(name), std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()),
          static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_FIXTURE_DIR_H
