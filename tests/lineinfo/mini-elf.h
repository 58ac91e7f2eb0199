// A small in-memory 64-bit little-endian x86-64 ELF file with a .text
// section, one function symbol and caller-supplied DWARF sections, for the
// tests and the fuzzer of the line reader.  The object is an executable
// (sections at their addresses, nothing to relocate) or, with
// `relocatable`, a relocatable object whose sections start at 0.
#ifndef KEL_TESTS_LINEINFO_MINI_ELF_H
#define KEL_TESTS_LINEINFO_MINI_ELF_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mini_elf {

struct debug_section {
  std::string name;
  std::vector<uint8_t> data;
};

constexpr uint64_t text_address = 0x1000;
constexpr uint64_t text_size = 0x100;

inline void put(std::vector<uint8_t> &out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void put_at(std::vector<uint8_t> &out, size_t at, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void align(std::vector<uint8_t> &out, size_t a) {
  while (out.size() % a != 0) out.push_back(0);
}

// The bytes of the file.  The function symbol "f" covers the first 0x40
// bytes of .text.
inline std::vector<uint8_t> build(const std::vector<debug_section> &debug,
                                  bool relocatable) {
  struct shdr {
    uint32_t name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
  };
  std::vector<uint8_t> out(64, 0);
  std::string shstr(1, '\0');
  auto add_name = [&](const std::string &n) {
    const uint32_t at = static_cast<uint32_t>(shstr.size());
    shstr += n;
    shstr += '\0';
    return at;
  };
  std::vector<shdr> sh;
  sh.push_back({});
  const uint64_t base = relocatable ? 0 : text_address;
  // .text: 0x100 bytes of "ret".
  align(out, 16);
  sh.push_back({add_name(".text"), 1, 0x6, base, out.size(), text_size, 0, 0, 16, 0});
  out.insert(out.end(), text_size, 0xc3);
  for (const debug_section &d : debug) {
    sh.push_back({add_name(d.name), 1, 0, 0, out.size(), d.data.size(), 0, 0, 1, 0});
    out.insert(out.end(), d.data.begin(), d.data.end());
  }
  // .strtab and .symtab: a null symbol, then global function "f".
  const std::string strtab = std::string("\0f\0", 3);
  const uint32_t strtab_index = static_cast<uint32_t>(sh.size());
  sh.push_back({add_name(".strtab"), 3, 0, 0, out.size(), strtab.size(), 0, 0, 1, 0});
  out.insert(out.end(), strtab.begin(), strtab.end());
  align(out, 8);
  const uint64_t symtab_at = out.size();
  out.insert(out.end(), 24, 0);
  put(out, 1, 4);          // st_name "f"
  out.push_back(0x12);     // STB_GLOBAL, STT_FUNC
  out.push_back(0);        // st_other
  put(out, 1, 2);          // st_shndx .text
  put(out, base, 8);       // st_value
  put(out, 0x40, 8);       // st_size
  sh.push_back({add_name(".symtab"), 2, 0, 0, symtab_at, 48, strtab_index, 1, 8, 24});
  const uint32_t shstr_index = static_cast<uint32_t>(sh.size());
  const uint32_t shstr_name = add_name(".shstrtab");
  sh.push_back({shstr_name, 3, 0, 0, out.size(), shstr.size(), 0, 0, 1, 0});
  out.insert(out.end(), shstr.begin(), shstr.end());
  align(out, 8);
  const uint64_t shoff = out.size();
  for (const shdr &s : sh) {
    put(out, s.name, 4);
    put(out, s.type, 4);
    put(out, s.flags, 8);
    put(out, s.addr, 8);
    put(out, s.offset, 8);
    put(out, s.size, 8);
    put(out, s.link, 4);
    put(out, s.info, 4);
    put(out, s.addralign, 8);
    put(out, s.entsize, 8);
  }
  static const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  std::memcpy(out.data(), ident, 16);
  put_at(out, 16, relocatable ? 1 : 2, 2);  // e_type
  put_at(out, 18, 62, 2);                   // EM_X86_64
  put_at(out, 20, 1, 4);
  put_at(out, 24, relocatable ? 0 : text_address, 8);
  put_at(out, 40, shoff, 8);
  put_at(out, 52, 64, 2);
  put_at(out, 58, 64, 2);
  put_at(out, 60, sh.size(), 2);
  put_at(out, 62, shstr_index, 2);
  return out;
}

}  // namespace mini_elf

#endif  // KEL_TESTS_LINEINFO_MINI_ELF_H
