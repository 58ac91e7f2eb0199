// Source lines from version 1 DWARF: debugging entries in ".debug" and
// line tables in ".line".  Compilation units are parsed one at a time,
// only until one covers the address; each unit's lines and functions are
// read once.  Everything lives in the object's pool.

#include <cstdint>
#include <cstring>

#include "core/reader.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/lineinfo.h"
#include "lineinfo/dwarf2.h"

namespace {

// An entry shorter than six bytes has no room for a tag, and parse_die gives it this one.
constexpr uint16_t TAG_padding = 0x0000;
constexpr uint16_t TAG_entry_point = 0x0003;
constexpr uint16_t TAG_global_subroutine = 0x0006;
constexpr uint16_t TAG_compile_unit = 0x0011;
constexpr uint16_t TAG_subroutine = 0x0014;
constexpr uint16_t TAG_inlined_subroutine = 0x001d;

// The low four bits of each code are its form, so the code alone says how its value is stored:
// 0x0038 ends in 8, FORM_STRING, and 0x0012 ends in 2, FORM_REF.
constexpr uint16_t AT_sibling = 0x0012;
constexpr uint16_t AT_name = 0x0038;
constexpr uint16_t AT_stmt_list = 0x0106;
constexpr uint16_t AT_low_pc = 0x0111;
constexpr uint16_t AT_high_pc = 0x0121;

// ADDR, REF and DATA4 values each take four bytes here, which is why parse_die reads them in one
// case.
constexpr unsigned FORM_ADDR = 1, FORM_REF = 2, FORM_BLOCK2 = 3, FORM_BLOCK4 = 4,
                   FORM_DATA2 = 5, FORM_DATA4 = 6, FORM_DATA8 = 7, FORM_STRING = 8;

// One row of a unit's line table, its address already made absolute by adding the table's base.
struct dwarf1_line {
  uint64_t address;
  uint64_t line;
};

// A function's half-open range [low_pc, high_pc), linked through prev to the one read before it.
struct dwarf1_func {
  dwarf1_func *prev;
  const char *name;
  uint64_t low_pc, high_pc;
};

// The range and name are filled in when the unit's entry is parsed; lines and functions wait until
// an address falls inside the unit.
struct dwarf1_unit {
  dwarf1_unit *prev;
  const char *name;
  uint64_t low_pc, high_pc;
  bool has_line_table;
  bool lines_read;
  bool functions_read;
  uint64_t line_table_offset;
  uint64_t first_child;  // offset in .debug; 0 for none
  // This flag, not a nonzero first_child, is what read_functions tests.
  bool has_first_child;
  uint64_t line_count;
  dwarf1_line *lines;
  dwarf1_func *functions;
};

// The state kept between queries, hung on the object's ELF data and zero-filled when allocated.
struct dwarf1_stash {
  kel *object;
  kel_symbol **symbols;
  dwarf1_unit *last_unit;
  uint8_t *debug_contents;
  uint64_t debug_size;
  uint8_t *line_contents;
  uint64_t line_size;
  // Set before .line is looked up, so a missing or unreadable section is tried only once.
  bool line_tried;
  // Offset in .debug where the next query resumes parsing units.
  uint64_t next_entry;
};

struct dwarf1_die {
  uint64_t length;
  uint64_t sibling;
  uint64_t low_pc, high_pc;
  uint64_t line_table_offset;
  const char *name;
  bool has_line_table;
  uint16_t tag;
};

// Any order other than big, an unknown one included, is read as little endian.
kel_endian order_of(const kel *obj) {
  return obj->target->data_byte_order == kel_endian_big ? kel_endian_big
                                                         : kel_endian_little;
}

// Parses the entry at AT of .debug into DIE.
bool parse_die(const dwarf1_stash *stash, uint64_t at, dwarf1_die *die) {
  *die = {};
  kel_reader r(stash->debug_contents, stash->debug_size, order_of(stash->object));
  uint32_t length = 0;
  // A zero length is refused because the unit walk steps by it and would stay on the same entry.
  if (!r.u32_at(at, length) || length == 0) return false;
  if (!kel_range_ok(at, length, stash->debug_size) || at + length >= stash->debug_size)
    return false;
  die->length = length;
  // Four bytes of length and two of tag make six. A shorter entry still reports its length, so the
  // walk can step over it.
  if (length < 6) {
    die->tag = TAG_padding;
    return true;
  }
  uint16_t tag = 0;
  (void)r.u16_at(at + 4, tag);
  die->tag = tag;
  const uint64_t end = at + length;
  uint64_t p = at + 6;
  // The two-byte code comes before each value, and p must move past exactly that value for the
  // next code to be read correctly. Running out of data ends the loop but keeps the attributes
  // found so far.
  while (p < end) {
    uint16_t code = 0;
    if (!r.u16_at(p, code)) break;
    p += 2;
    switch (code & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4: {
        uint32_t v = 0;
        if (r.u32_at(p, v)) {
          if (code == AT_low_pc) die->low_pc = v;
          else if (code == AT_high_pc) die->high_pc = v;
          else if (code == AT_sibling) die->sibling = v;
          else if (code == AT_stmt_list) {
            die->line_table_offset = v;
            die->has_line_table = true;
          }
        }
        p += 4;
        break;
      }
      case FORM_BLOCK2: {
        uint16_t n = 0;
        if (!r.u16_at(p, n)) {
          p += 2;
          break;
        }
        p += 2;
        // The block's length comes from the file, so it is checked against the section before p
        // moves by it.
        if (!kel_range_ok(p, n, stash->debug_size)) return false;
        p += n;
        break;
      }
      case FORM_BLOCK4: {
        uint32_t n = 0;
        if (!r.u32_at(p, n)) {
          p += 4;
          break;
        }
        p += 4;
        if (!kel_range_ok(p, n, stash->debug_size)) return false;
        p += n;
        break;
      }
      case FORM_DATA2:
        p += 2;
        break;
      case FORM_DATA8:
        p += 8;
        break;
      case FORM_STRING: {
        size_t len = 0;
        const char *s = r.cstr_at(p, &len);
        if (s == nullptr) {
          // The string's end is unknown, so nothing after it can be located; moving p to the
          // section's end stops the loop.
          p = stash->debug_size;
          break;
        }
        if (code == AT_name) die->name = s;
        p += len + 1;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool is_function_tag(uint16_t tag) {
  return tag == TAG_global_subroutine || tag == TAG_subroutine ||
         tag == TAG_inlined_subroutine || tag == TAG_entry_point;
}

// Returns false when there is no .line data or memory runs out. A table that is cut short or empty
// returns true with line_count 0, so the unit can still answer with a function name.
bool read_lines(dwarf1_stash *stash, dwarf1_unit *unit) {
  kel *obj = stash->object;
  if (!stash->line_tried) {
    stash->line_tried = true;
    kel_section *sec = kel_get_section_by_name(obj, ".line");
    if (sec != nullptr &&
        !dwarf_load_section(obj, sec, stash->symbols, &stash->line_contents,
                            &stash->line_size))
      stash->line_contents = nullptr;
  }
  if (stash->line_contents == nullptr) return false;
  unit->lines_read = true;
  kel_reader r(stash->line_contents, stash->line_size, order_of(obj));
  const uint64_t at = unit->line_table_offset;
  uint32_t length = 0, base = 0;
  if (!r.u32_at(at, length) || !r.u32_at(at + 4, base)) return true;
  // The length includes the eight-byte header, and each row takes ten bytes: a length of 38 gives
  // (38 - 8) / 10 = 3 rows.
  uint64_t count = length >= 8 ? (length - 8) / 10 : 0;
  // Only entries inside .line are read.
  const uint64_t room = (stash->line_size - (at + 8)) / 10;
  if (count > room) count = room;
  if (count == 0) return true;
  unit->lines = static_cast<dwarf1_line *>(kel_alloc(obj, count * sizeof(dwarf1_line)));
  if (unit->lines == nullptr) return false;
  // A row is a four-byte line number, two bytes that are skipped, and a four-byte offset from the
  // base, hence the + 6.
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t line = 0, offset = 0;
    (void)r.u32_at(at + 8 + i * 10, line);
    (void)r.u32_at(at + 8 + i * 10 + 6, offset);
    unit->lines[i] = {uint64_t{base} + offset, line};
  }
  unit->line_count = count;
  return true;
}

// Steps from sibling to sibling, starting at the unit's first child, so functions nested inside
// another entry are not collected.
bool read_functions(dwarf1_stash *stash, dwarf1_unit *unit) {
  unit->functions_read = true;
  if (!unit->has_first_child) return true;
  uint64_t at = unit->first_child;
  while (at < stash->debug_size) {
    dwarf1_die die;
    if (!parse_die(stash, at, &die)) return false;
    if (is_function_tag(die.tag)) {
      auto *f = static_cast<dwarf1_func *>(kel_alloc(stash->object, sizeof(dwarf1_func)));
      if (f == nullptr) return false;
      *f = {unit->functions, die.name, die.low_pc, die.high_pc};
      // Prepending leaves the last function read at the head, where unit_answers looks first.
      unit->functions = f;
    }
    // Only forward siblings are followed, so the walk ends.
    if (die.sibling == 0 || die.sibling <= at) break;
    at = die.sibling;
  }
  return true;
}

// A unit without a line table gives no answer, not even a function name. Otherwise either a line
// or a function is enough for success, and the output not found keeps the null or zero set by the
// caller.
bool unit_answers(dwarf1_stash *stash, dwarf1_unit *unit, uint64_t address,
                  const char **file, const char **function, unsigned *line) {
  if (!(unit->low_pc <= address && address < unit->high_pc) || !unit->has_line_table)
    return false;
  if (!unit->lines_read && !read_lines(stash, unit)) return false;
  if (!unit->functions_read && !read_functions(stash, unit)) return false;
  bool found_line = false, found_function = false;
  // A row covers addresses up to the next row's, so the last row only closes the one before it.
  // With rows at 0x100, 0x108 and 0x110, address 0x10c takes the second and 0x110 takes none.
  for (uint64_t i = 0; i + 1 < unit->line_count; ++i)
    if (unit->lines[i].address <= address && address < unit->lines[i + 1].address) {
      *file = unit->name;
      *line = static_cast<unsigned>(unit->lines[i].line);
      found_line = true;
      break;
    }
  for (const dwarf1_func *f = unit->functions; f != nullptr; f = f->prev)
    if (f->low_pc <= address && address < f->high_pc) {
      *function = f->name;
      found_function = true;
      break;
    }
  return found_line || found_function;
}

}  // namespace

bool _kel_dwarf1_find_nearest_line(kel *obj, kel_symbol **symbols,
                                   kel_section *section, kel_vma offset,
                                   const char **filename_ptr,
                                   const char **functionname_ptr,
                                   unsigned int *linenumber_ptr) {
  const char *scratch_file = nullptr, *scratch_function = nullptr;
  unsigned scratch_line = 0;
  // Outputs the caller does not want go to locals, so the code below can write through each
  // pointer without testing it.
  if (filename_ptr == nullptr) filename_ptr = &scratch_file;
  if (functionname_ptr == nullptr) functionname_ptr = &scratch_function;
  if (linenumber_ptr == nullptr) linenumber_ptr = &scratch_line;
  *filename_ptr = nullptr;
  *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (obj == nullptr || section == nullptr ||
      obj->target->flavour != kel_flavour_elf || kel_elf_tdata(obj) == nullptr)
    return false;
  const uint64_t address = offset + section->vma;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  auto *stash = static_cast<dwarf1_stash *>(t->dwarf1_cache);
  if (stash == nullptr) {
    stash = static_cast<dwarf1_stash *>(kel_zalloc(obj, sizeof(dwarf1_stash)));
    if (stash == nullptr) return false;
    // Stored before loading, so after a failure later calls find a stash with null contents and
    // return false without trying again.
    t->dwarf1_cache = stash;
    kel_section *debug = kel_get_section_by_name(obj, ".debug");
    if (debug == nullptr) return false;
    if (!dwarf_load_section(obj, debug, symbols, &stash->debug_contents,
                            &stash->debug_size)) {
      stash->debug_contents = nullptr;
      return false;
    }
    stash->object = obj;
    // Kept because .line is loaded later, on the first query that needs it, with the symbols of
    // this first call.
    stash->symbols = symbols;
    stash->next_entry = 0;
  }
  if (stash->debug_contents == nullptr) return false;

  // Units already parsed are tried first. The first one covering the address decides the result,
  // even when its answer is false.
  for (dwarf1_unit *u = stash->last_unit; u != nullptr; u = u->prev)
    if (u->low_pc <= address && address < u->high_pc)
      return unit_answers(stash, u, address, filename_ptr, functionname_ptr,
                          linenumber_ptr);

  while (stash->next_entry < stash->debug_size) {
    const uint64_t at = stash->next_entry;
    dwarf1_die die;
    if (!parse_die(stash, at, &die)) return false;
    dwarf1_unit *unit = nullptr;
    if (die.tag == TAG_compile_unit) {
      unit = static_cast<dwarf1_unit *>(kel_zalloc(obj, sizeof(dwarf1_unit)));
      if (unit == nullptr) return false;
      unit->name = die.name;
      unit->low_pc = die.low_pc;
      unit->high_pc = die.high_pc;
      unit->has_line_table = die.has_line_table;
      unit->line_table_offset = die.line_table_offset;
      const uint64_t child = at + die.length;
      // Children follow their parent directly, so an entry whose sibling starts right at its end
      // has none. A unit at 0 with length 40 and sibling 200 has its first child at 40.
      if (die.sibling != 0 && child < stash->debug_size && child != die.sibling) {
        unit->first_child = child;
        unit->has_first_child = true;
      }
      unit->prev = stash->last_unit;
      stash->last_unit = unit;
    }
    // Siblings that do not lead forward are not followed.
    stash->next_entry = die.sibling > at ? die.sibling : at + die.length;
    // next_entry is already past this unit, so a later query goes on from there and does not add
    // the unit twice.
    if (unit != nullptr && unit->low_pc <= address && address < unit->high_pc)
      return unit_answers(stash, unit, address, filename_ptr, functionname_ptr,
                          linenumber_ptr);
  }
  return false;
}
