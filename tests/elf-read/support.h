// Fixtures of the ELF reading tests: a scratch directory where the llvm
// toolchain builds input files at test time, file patching, and objects
// opened from files or memory.
#ifndef KEL_TESTS_ELF_READ_SUPPORT_H
#define KEL_TESTS_ELF_READ_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/object.h"
#include "tests/common/reports.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace elf_read_test {

using kel_test::path;
using kel_test::read_bytes;
using kel_test::scratch;
using kel_test::write_bytes;

// Shell commands run in the scratch directory: sh_ok(COMMAND) is true on
// exit status 0, sh_output_here(COMMAND) its standard output.
using kel_test::sh_ok;
using kel_test::sh_output_here;

inline bool write_file(const std::string &name, const std::string &text) {
  return !kel_test::write_text(name, text).empty();
}

// Little-endian field patching.
template <class T>
inline void put(std::vector<uint8_t> &b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}
template <class T>
inline T get(const std::vector<uint8_t> &b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

using object = kel_test::object_ptr;

// Opens NAME (in the scratch directory unless absolute) and recognises it
// as an object; null when either fails.
inline object open_object(const std::string &name, uint32_t flags = 0) {
  return kel_test::open_object(name[0] == '/' ? name : path(name), nullptr, kel_format_object, flags);
}

// Error reports collected while a test runs.
using kel_test::captured_reports;

// The section made for ELF index I, or null.
inline kel_section *by_elf_index(kel *obj, unsigned i) {
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->format_data != nullptr &&
        kel_elf_section_data_of(s)->this_idx == static_cast<int>(i))
      return s;
  return nullptr;
}

}  // namespace elf_read_test

#endif  // KEL_TESTS_ELF_READ_SUPPORT_H
