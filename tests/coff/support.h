// Fixtures of the PE tests: PE images built at test time by clang and
// lld-link in a scratch directory, the reference tables llvm-readobj
// prints for them, and byte patching of image copies.
#ifndef KEL_TESTS_COFF_SUPPORT_H
#define KEL_TESTS_COFF_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/coff.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"

namespace pe_test {

using kel_test::scratch;

// For calls that open files themselves; commands given to run() and output_of() already start in
// the scratch directory and use bare names.
inline std::string path(const std::string &name) { return scratch() + "/" + name; }

// The && keeps the command from running in the wrong place when the cd fails. True means exit
// status 0.
inline bool run(const std::string &cmd) {
  const std::string full = "cd '" + scratch() + "' && " + cmd;
  return std::system(full.c_str()) == 0;
}

// Collects standard output only and drops the exit status; a command that needs either standard
// error or the status has to put it into its output. The result is empty when the shell cannot be
// started.
inline std::string output_of(const std::string &cmd) {
  const std::string full = "cd '" + scratch() + "' && " + cmd;
  std::string out;
  if (FILE *p = popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A file that cannot be opened gives an empty vector, so callers check the size before indexing.
inline std::vector<uint8_t> read_bytes(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline bool write_bytes(const std::string &name, const std::vector<uint8_t> &b) {
  std::ofstream f(path(name), std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()),
          static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// Stores V low byte first whatever the host's byte order: 0x300 as a uint32_t becomes 00 03 00 00.
// at() throws when the field runs past the end of the buffer.
template <class T>
void put(std::vector<uint8_t> &b, size_t off, T v) {
  for (size_t i = 0; i < sizeof(T); ++i)
    b.at(off + i) = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

// The reverse of put(). Each byte is widened to 64 bits before the shift, so high bytes are not
// lost or sign-extended.
template <class T>
T get(const std::vector<uint8_t> &b, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{b.at(off + i)} << (8 * i);
  return static_cast<T>(v);
}

// One kind of image the tests build.
struct image_kind {
  // Also the stem of the source and object file names and the key of build()'s cache, so images
  // with different options need different names.
  const char *file;     // image name in the scratch directory
  const char *triple;   // clang target
  // Pasted unquoted into the command line, so it may hold several options.
  const char *extra;    // lld-link options
  const char *target;   // expected target name
  bool dll;
};

// Builds (once per test program) the image of KIND; true when it exists.
inline bool build(const image_kind &k) {
  // Keyed by file name alone. A failure is remembered too, so later tests fail at once instead of
  // running the tools again.
  static std::map<std::string, bool> done;
  auto it = done.find(k.file);
  if (it != done.end()) return it->second;
  const std::string src = std::string(k.file) + ".c";
  {
    // The inner block closes the stream, which puts the source on disk before clang reads it.
    std::ofstream f(path(src));
    // The source gives the image initialized, zero-filled and read-only data, code and an export,
    // so that the tests have varied sections and tables to compare.
    f << "int counter = 3;\n"
         "int zeros[100];\n"
         "const char text[] = \"hello, image\";\n"
         "__declspec(dllexport) int api(int x) { return x + counter; }\n"
         "int main(void) { return zeros[2] + text[1] + api(1); }\n";
  }
  const std::string obj_path = std::string(k.file) + ".obj";
  // main is the entry point itself and no default library is linked, so no C runtime is needed. A
  // failed compile skips the link.
  const bool ok =
      run(std::string("clang --target=") + k.triple + " -g -gdwarf -c " + src +
          " -o " + obj_path) &&
      run(std::string("lld-link /nologo /entry:main /subsystem:console ") +
          "/nodefaultlib " + k.extra + (k.dll ? " /dll" : "") + " " + obj_path +
          " /out:" + k.file + " >/dev/null");
  done[k.file] = ok;
  return ok;
}

// A section as llvm-readobj prints it.
struct ref_section {
  std::string name;
  uint64_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_pointer = 0;
  uint32_t characteristics = 0;
};

// Base 0 takes "0x200" as hexadecimal and "512" as decimal. Parsing stops at the first character
// that does not fit, and text without a number gives 0.
inline uint64_t number(const std::string &text) {
  return std::strtoull(text.c_str(), nullptr, 0);
}

// "Key: value" lines of llvm-readobj, in order.
inline std::vector<std::pair<std::string, std::string>> fields(const std::string &out) {
  std::vector<std::pair<std::string, std::string>> r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    // Flag lists have no "key: value" form. From "Characteristics [ (0x60000020)" the text between
    // the parentheses is taken; the part before it is 19 characters long.
    if (line.rfind("Characteristics [ (", 0) == 0) {
      r.emplace_back("Characteristics", line.substr(19, line.find(')') - 19));
      continue;
    }
    // Splits at the first ": ", so later ones stay in the value. Lines without one, such as the
    // braces around a block, are dropped.
    const size_t c = line.find(": ");
    if (c == std::string::npos) continue;
    r.emplace_back(line.substr(0, c), line.substr(c + 2));
  }
  return r;
}

inline std::vector<ref_section> reference_sections(const std::string &file) {
  std::vector<ref_section> secs;
  for (const auto &[k, v] : fields(output_of("llvm-readobj --sections " + file))) {
    // A Name line starts a new section and the fields after it fill that one; fields before the
    // first Name are ignored.
    if (k == "Name") {
      secs.emplace_back();
      // The name is followed by its bytes in hex, as in ".text (2E 74 ...)", so it is cut at the
      // first space.
      secs.back().name = v.substr(0, v.find(' '));
    } else if (secs.empty()) {
      continue;
    } else if (k == "VirtualSize") {
      secs.back().virtual_size = number(v);
    } else if (k == "VirtualAddress") {
      secs.back().virtual_address = number(v);
    } else if (k == "RawDataSize") {
      secs.back().raw_size = number(v);
    } else if (k == "PointerToRawData") {
      secs.back().raw_pointer = number(v);
    } else if (k == "Characteristics") {
      secs.back().characteristics = static_cast<uint32_t>(number(v));
    }
  }
  return secs;
}

// The optional-header fields llvm-readobj prints, by name.
inline std::map<std::string, uint64_t> reference_headers(const std::string &file) {
  std::map<std::string, uint64_t> h;
  for (const auto &[k, v] : fields(output_of("llvm-readobj --file-headers " + file)))
    if (!h.count(k)) {
      // "NAME (0x3)" values give the number in parentheses.
      const size_t paren = v.find(" (0x");
      // "IMAGE_SUBSYSTEM_WINDOWS_CUI (0x3)" gives 3. The first value of a repeated key is the one
      // kept.
      h[k] = paren != std::string::npos ? number(v.substr(paren + 2))
                                        : number(v.substr(0, v.find(' ')));
    }
  return h;
}

using object = kel_test::object_ptr;

inline object open(const std::string &file, const char *target = nullptr) {
  return object(kel_openr(path(file).c_str(), target));
}

inline void quiet_handler(const char *, ...) {}

}  // namespace pe_test

#endif  // KEL_TESTS_COFF_SUPPORT_H
