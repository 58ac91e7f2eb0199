// Fixtures of the core-file tests: core files and executables made at
// test time by yaml2obj from YAML written here, note descriptors built
// byte by byte in the x86 layouts, and the output of llvm-readelf.
#ifndef KEL_TESTS_ELF_CORE_SUPPORT_H
#define KEL_TESTS_ELF_CORE_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "tests/common/reports.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace elf_core_test {

using kel_test::path;
using kel_test::read_bytes;
using kel_test::scratch;
using kel_test::write_bytes;

// Shell commands run in the scratch directory: sh_ok(COMMAND) is true on
// exit status 0, sh_output_here(COMMAND) its standard output.
using kel_test::sh_ok;
using kel_test::sh_output_here;

// Writes YAML to NAME.yaml and builds NAME with yaml2obj.
inline bool yaml2obj(const std::string &name, const std::string &yaml) {
  {
    std::ofstream f(path(name + ".yaml"));
    f << yaml;
  }
  return sh_ok("yaml2obj " + name + ".yaml -o " + name);
}

// A note descriptor built field by field (little-endian).
struct desc {
  std::vector<uint8_t> b;
  explicit desc(size_t size) : b(size, 0) {}
  desc &u16(size_t off, uint16_t v) {
    std::memcpy(&b.at(off + 1) - 1, &v, 2);
    return *this;
  }
  desc &u32(size_t off, uint32_t v) {
    std::memcpy(&b.at(off + 3) - 3, &v, 4);
    return *this;
  }
  desc &u64(size_t off, uint64_t v) {
    std::memcpy(&b.at(off + 7) - 7, &v, 8);
    return *this;
  }
  desc &str(size_t off, const std::string &s) {
    if (!s.empty()) std::memcpy(&b.at(off + s.size() - 1) - (s.size() - 1),
                                s.data(), s.size());
    return *this;
  }
  desc &fill(size_t off, size_t n, uint8_t first) {
    for (size_t i = 0; i < n; ++i) b.at(off + i) = static_cast<uint8_t>(first + i);
    return *this;
  }
  std::string hex() const {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
      s += d[c >> 4];
      s += d[c & 15];
    }
    return s;
  }
};

struct note {
  std::string owner;
  uint32_t type;
  desc data;
};

// Linux x86-64 status and process records.
inline desc prstatus64(uint16_t sig, uint32_t lwp, uint8_t reg_first) {
  return desc(336).u16(12, sig).u32(32, lwp).fill(112, 216, reg_first);
}
inline desc prstatus_x32(uint16_t sig, uint32_t lwp) {
  return desc(296).u16(12, sig).u32(24, lwp).fill(72, 216, 1);
}
inline desc prstatus_i386(uint16_t sig, uint32_t lwp) {
  return desc(144).u16(12, sig).u32(24, lwp).fill(72, 68, 1);
}
inline desc psinfo64(uint32_t pid, const std::string &prog,
                     const std::string &cmd) {
  return desc(136).u32(24, pid).str(40, prog).str(56, cmd);
}
inline desc psinfo32(uint32_t pid, const std::string &prog,
                     const std::string &cmd) {
  return desc(124).u32(12, pid).str(28, prog).str(44, cmd);
}

// The YAML of a core file: one PT_NOTE segment with NOTES, then a PT_LOAD
// at 0x400000 whose file part has FILESZ bytes of a MEMSZ segment, and a
// PT_GNU_STACK.
inline std::string core_yaml(bool is64, const char *machine,
                             const std::vector<note> &notes,
                             unsigned filesz = 0x1000,
                             unsigned memsz = 0x3000,
                             const char *type = "ET_CORE") {
  std::string y = "--- !ELF\nFileHeader:\n  Class: ";
  y += is64 ? "ELFCLASS64" : "ELFCLASS32";
  y += "\n  Data: ELFDATA2LSB\n  Type: ";
  y += type;
  y += "\n  Machine: ";
  y += machine;
  y += "\nSections:\n  - Name: .note\n    Type: SHT_NOTE\n    AddressAlign: 4\n"
       "    Notes:\n";
  for (const note &n : notes) {
    y += "      - Name: \"" + n.owner + "\"\n        Type: " +
         std::to_string(n.type) + "\n        Desc: \"" + n.data.hex() + "\"\n";
  }
  y += "  - Name: .load\n    Type: SHT_PROGBITS\n    Flags: [SHF_ALLOC]\n"
       "    Address: 0x400000\n    AddressAlign: 0x1000\n    Size: " +
       std::to_string(filesz) +
       "\n  - Type: SectionHeaderTable\n    NoHeaders: true\n"
       "ProgramHeaders:\n"
       "  - Type: PT_NOTE\n    FirstSec: .note\n    LastSec: .note\n"
       "  - Type: PT_LOAD\n    Flags: [PF_R, PF_X]\n    VAddr: 0x400000\n"
       "    Align: 0x1000\n    MemSize: " +
       std::to_string(memsz) +
       "\n    FirstSec: .load\n    LastSec: .load\n"
       "  - Type: PT_GNU_STACK\n    Flags: [PF_R, PF_W]\n";
  return y;
}

using object = kel_test::object_ptr;

// Opens NAME with TARGET (null: by recognition) and checks it as FORMAT.
inline object open_as(const std::string &name, kel_format format,
                      const char *target = nullptr) {
  return kel_test::open_object(path(name), target, format);
}

// Error reports collected while a test runs.
using kel_test::captured_reports;

}  // namespace elf_core_test

#endif  // KEL_TESTS_ELF_CORE_SUPPORT_H
