// Fixtures of the a.out tests: a.out files built as byte tables, objects
// opened over them, and the reports made through the error handler.
#ifndef KEL_TESTS_AOUT_SUPPORT_H
#define KEL_TESTS_AOUT_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kel.h"
#include "kel/aout.h"
#include "tests/common/fixture-dir.h"
#include "tests/common/malformed.h"
#include "tests/common/object.h"

namespace aout_test {

using bytes = std::vector<uint8_t>;

// Shifts, not a memory copy, so the bytes come out little-endian on any host: 0x1020 becomes 20 10
// 00 00.
inline void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One symbol record.
struct nlist {
  // Counted from the start of the string table with its 4-byte size word, so the first string is
  // at 4.
  uint32_t strx;
  uint8_t type;
  uint8_t other;
  uint16_t desc;
  uint32_t value;
};

// The parts of an a.out file, laid out in the file's order.
struct aout_file {
  // The defaults give a valid file of just a header, so aout_file{}.build() can be opened as it
  // is.
  uint32_t magic = AOUT_OMAGIC;
  uint32_t machine = AOUT_M_386;
  uint32_t flags = 0;
  bytes text;
  bytes data;
  uint32_t bss = 0;
  uint32_t entry = 0;
  bytes text_relocs;
  bytes data_relocs;
  std::vector<nlist> symbols;
  std::string strings;  // the strings after the size word
  // Overrides of header words (when set) and of the string size word.
  int64_t a_text = -1, a_syms = -1, a_trsize = -1, a_drsize = -1, string_size = -1;
  bool cut_strings = false;  // leave out the string table entirely

  // Writes eight header words, 32 bytes, then the parts in the order that the reader works out
  // from the sizes. The overrides change only the words, never the bytes that follow, which is how
  // a header can be made to disagree with its file.
  bytes build() const {
    bytes b;
    // The magic takes the low 16 bits, the machine the next 8 and the flags the top 8.
    put32(b, magic | (machine << 16) | (flags << 24));
    // -1 means that the size is taken from the bytes. The overrides are 64 bits wide and signed,
    // so each 32-bit value, 0 and 0xfffffffc among them, can still be set.
    put32(b, a_text >= 0 ? static_cast<uint32_t>(a_text) : static_cast<uint32_t>(text.size()));
    put32(b, static_cast<uint32_t>(data.size()));
    put32(b, bss);
    put32(b, a_syms >= 0 ? static_cast<uint32_t>(a_syms)
                         : static_cast<uint32_t>(symbols.size() * 12));
    put32(b, entry);
    put32(b, a_trsize >= 0 ? static_cast<uint32_t>(a_trsize)
                           : static_cast<uint32_t>(text_relocs.size()));
    put32(b, a_drsize >= 0 ? static_cast<uint32_t>(a_drsize)
                           : static_cast<uint32_t>(data_relocs.size()));
    // An entry less than 32 bytes into its page would fall inside a header mapped there, so such a
    // ZMAGIC file keeps its header apart and its text at 1024. Entry 0 pads, while 0x1020, with 32
    // left over, does not.
    if (magic == AOUT_ZMAGIC && entry % 4096 < 32) b.resize(1024);
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), text_relocs.begin(), text_relocs.end());
    b.insert(b.end(), data_relocs.begin(), data_relocs.end());
    // Each record takes 4 + 1 + 1 + 2 + 4 = 12 bytes. They are written field by field, so padding
    // in the struct cannot get into the file.
    for (const nlist &s : symbols) {
      put32(b, s.strx);
      b.push_back(s.type);
      b.push_back(s.other);
      b.push_back(static_cast<uint8_t>(s.desc));
      b.push_back(static_cast<uint8_t>(s.desc >> 8));
      put32(b, s.value);
    }
    // A file without symbols gets no string table, not even the size word.
    if (!symbols.empty() && !cut_strings) {
      // The size includes its own word: "x" with its NUL gives 2 + 4 = 6.
      put32(b, string_size >= 0 ? static_cast<uint32_t>(string_size)
                                : static_cast<uint32_t>(strings.size() + 4));
      b.insert(b.end(), strings.begin(), strings.end());
    }
    return b;
  }
};

// A standard little-endian relocation record.
inline void std_reloc(bytes &b, uint32_t address, uint32_t index, uint8_t bits) {
  // Eight bytes in all: the address, a 24-bit index with its low byte first, and the bits. Index
  // bits above 24 are dropped.
  put32(b, address);
  b.push_back(static_cast<uint8_t>(index));
  b.push_back(static_cast<uint8_t>(index >> 8));
  b.push_back(static_cast<uint8_t>(index >> 16));
  b.push_back(bits);
}

inline std::string path(const std::string &name) { return kel_test::scratch() + "/" + name; }

inline bool write_file(const std::string &name, const bytes &b) {
  std::ofstream f(path(name), std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// A file that cannot be opened reads as empty.
inline bytes read_file(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs in the scratch directory, so commands can use bare file names. True only when the shell
// exits with 0.
inline bool run(const std::string &cmd) {
  const std::string full = "cd '" + kel_test::scratch() + "' && " + cmd;
  return std::system(full.c_str()) == 0;
}

// Collects standard output only and ignores the exit status, so a command that fails may give a
// short or empty string.
inline std::string output_of(const std::string &cmd) {
  const std::string full = "cd '" + kel_test::scratch() + "' && " + cmd;
  std::string out;
  FILE *p = popen(full.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Opens B (written as NAME) as an a.out object; null when that fails.
inline kel_test::object_ptr open_aout(const bytes &b, const std::string &name = "in.aout") {
  if (!write_file(name, b)) return nullptr;
  return kel_test::open_object(path(name), "a.out-i386-linux");
}

// The formats of the reports made while it lives.
struct report_capture {
  // The handler is a plain function with no pointer to the object, so the list has to be static.
  // All captures share it, which is why the constructor clears it.
  static std::vector<std::string> &formats() {
    static std::vector<std::string> v;
    return v;
  }
  // Keeps the format as it stands, with its arguments not filled in, so tests compare with text
  // such as "%B: unexpected relocation type".
  static void handler(const char *format, ...) { formats().push_back(format); }
  kel_error_handler_type previous;
  report_capture() : previous(kel_set_error_handler(handler)) { formats().clear(); }
  // Puts the former handler back, so captures must end in the reverse order of their making, as
  // nested scopes do.
  ~report_capture() { kel_set_error_handler(previous); }
  bool saw(const std::string &f) const {
    for (const std::string &s : formats())
      if (s == f) return true;
    return false;
  }
};

// The vector keeps the closing null, so its size is one more than the number of symbols, and a
// table without symbols gives 1. An empty vector means that reading failed.
inline std::vector<kel_symbol *> symbols_of(kel *obj) {
  const long bound = obj->target->get_symtab_upper_bound(obj);
  if (bound < 0) return {};
  std::vector<kel_symbol *> v(static_cast<size_t>(bound) / sizeof(kel_symbol *));
  const long n = obj->target->canonicalize_symtab(obj, v.data());
  if (n < 0) return {};
  v.resize(static_cast<size_t>(n) + 1);
  return v;
}

}  // namespace aout_test

#endif  // KEL_TESTS_AOUT_SUPPORT_H
