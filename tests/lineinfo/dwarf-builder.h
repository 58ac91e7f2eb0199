// Hand-made DWARF sections for the tests: one compilation unit holding
// one function "f" at 0x1000..0x1040, and a line program for it, with
// knobs for the header fields the tests vary.
#ifndef KEL_TESTS_LINEINFO_DWARF_BUILDER_H
#define KEL_TESTS_LINEINFO_DWARF_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/lineinfo/mini-elf.h"

namespace dwarf_builder {

using bytes = std::vector<uint8_t>;

inline void uleb(bytes &b, uint64_t v) {
  do {
    uint8_t c = v & 0x7f;
    v >>= 7;
    if (v != 0) c |= 0x80;
    b.push_back(c);
  } while (v != 0);
}

inline void sleb(bytes &b, int64_t v) {
  bool more = true;
  while (more) {
    uint8_t c = v & 0x7f;
    v >>= 7;
    more = !((v == 0 && (c & 0x40) == 0) || (v == -1 && (c & 0x40) != 0));
    if (more) c |= 0x80;
    b.push_back(c);
  }
}

inline void str(bytes &b, const std::string &s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

struct unit_options {
  unsigned version = 4;
  unsigned address_size = 8;
  uint64_t base = mini_elf::text_address;  // address of f
  std::string comp_dir = "/src";
  uint16_t language = 0x0c;  // C99
  uint32_t unit_size = 0x40;  // DW_AT_high_pc of the unit, from its start
};

inline bytes abbrevs() {
  bytes b;
  // 1: compile unit with children.
  uleb(b, 1); uleb(b, 0x11); b.push_back(1);
  uleb(b, 0x03); uleb(b, 0x08);  // name, string
  uleb(b, 0x1b); uleb(b, 0x08);  // comp_dir, string
  uleb(b, 0x10); uleb(b, 0x06);  // stmt_list, data4
  uleb(b, 0x11); uleb(b, 0x01);  // low_pc, addr
  uleb(b, 0x12); uleb(b, 0x06);  // high_pc, data4 (length)
  uleb(b, 0x13); uleb(b, 0x05);  // language, data2
  uleb(b, 0); uleb(b, 0);
  // 2: subprogram without children.
  uleb(b, 2); uleb(b, 0x2e); b.push_back(0);
  uleb(b, 0x03); uleb(b, 0x08);
  uleb(b, 0x11); uleb(b, 0x01);
  uleb(b, 0x12); uleb(b, 0x06);
  uleb(b, 0x3a); uleb(b, 0x0b);  // decl_file, data1
  uleb(b, 0x3b); uleb(b, 0x0b);  // decl_line, data1
  uleb(b, 0); uleb(b, 0);
  uleb(b, 0);
  return b;
}

// One unit; LINE_OFFSET is its DW_AT_stmt_list.
inline bytes unit(const unit_options &o, uint32_t line_offset = 0) {
  bytes body;
  mini_elf::put(body, o.version, 2);
  mini_elf::put(body, 0, 4);  // abbreviation offset
  body.push_back(static_cast<uint8_t>(o.address_size));
  uleb(body, 1);
  str(body, "file.c");
  str(body, o.comp_dir);
  mini_elf::put(body, line_offset, 4);
  mini_elf::put(body, o.base, o.address_size);
  mini_elf::put(body, o.unit_size, 4);
  mini_elf::put(body, o.language, 2);
  uleb(body, 2);
  str(body, "f");
  mini_elf::put(body, o.base, o.address_size);
  mini_elf::put(body, 0x40, 4);
  body.push_back(1);
  body.push_back(3);
  body.push_back(0);  // end of children
  bytes b;
  mini_elf::put(b, body.size(), 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct line_options {
  unsigned version = 4;
  unsigned address_size = 8;
  uint8_t min_insn = 1;
  int8_t line_base = -5;
  uint8_t line_range = 14;
  uint8_t opcode_base = 13;
  uint64_t base = mini_elf::text_address;
};

// A line program whose rows are: base -> line 10, base+4 -> 11 (special
// opcode 0x4b), base+0x15 -> 12 (DW_LNS_const_add_pc, then a special
// opcode advancing the line by 1), ending at base+0x40.  The program
// bytes may be replaced with PROGRAM.
inline bytes line_program(const line_options &o, const bytes *program = nullptr) {
  bytes after_header_length;
  after_header_length.push_back(o.min_insn);
  if (o.version >= 4) after_header_length.push_back(1);
  after_header_length.push_back(1);  // default_is_stmt
  after_header_length.push_back(static_cast<uint8_t>(o.line_base));
  after_header_length.push_back(o.line_range);
  after_header_length.push_back(o.opcode_base);
  static const uint8_t lengths[12] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  for (unsigned i = 1; i < o.opcode_base && i <= 12; ++i)
    after_header_length.push_back(lengths[i - 1]);
  str(after_header_length, "dir");
  after_header_length.push_back(0);
  str(after_header_length, "file.c");
  uleb(after_header_length, 1);
  uleb(after_header_length, 0);
  uleb(after_header_length, 0);
  after_header_length.push_back(0);
  bytes prog;
  if (program != nullptr) {
    prog = *program;
  } else {
    prog.push_back(0);
    uleb(prog, 1 + o.address_size);
    prog.push_back(2);
    mini_elf::put(prog, o.base, o.address_size);
    prog.push_back(3);
    sleb(prog, 9);  // line 10
    prog.push_back(1);
    prog.push_back(0x4b);  // address +4, line +1
    prog.push_back(8);     // const_add_pc: address +17
    prog.push_back(static_cast<uint8_t>(o.opcode_base + 6));  // line +1
    prog.push_back(2);
    uleb(prog, 0x40 - 0x15);
    prog.push_back(0);
    uleb(prog, 1);
    prog.push_back(1);
  }
  bytes rest;
  mini_elf::put(rest, o.version, 2);
  mini_elf::put(rest, after_header_length.size(), 4);
  rest.insert(rest.end(), after_header_length.begin(), after_header_length.end());
  rest.insert(rest.end(), prog.begin(), prog.end());
  bytes b;
  mini_elf::put(b, rest.size(), 4);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

}  // namespace dwarf_builder

#endif  // KEL_TESTS_LINEINFO_DWARF_BUILDER_H
