// Fuzz target of the DWARF line reader (and of the DWARF 1 and stabs
// readers behind it): the input supplies the contents of .debug_info,
// .debug_abbrev, .debug_line, .debug_str, .debug_ranges, .stab, .stabstr,
// .debug and .line of a small in-memory ELF file (each as a 2-byte
// little-endian length and the bytes), after one byte of choices: bit 0
// makes the file a relocatable object (its sections are then placed at
// temporary addresses), bit 1 also runs enough symbol lookups to switch to
// the by-name tables, bit 2 opens the file without a status operation (so
// that about half of the inputs are read without a known size, where no
// count may be trusted against the size).  The target looks up several
// places of .text with their inlining chains and the declaration of every
// symbol.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "tests/lineinfo/memory-object.h"
#include "tests/lineinfo/mini-elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  if (size < 1) return 0;
  const uint8_t choices = data[0];
  size_t at = 1;
  static const char *const names[] = {".debug_info", ".debug_abbrev",
                                      ".debug_line", ".debug_str",
                                      ".debug_ranges", ".stab", ".stabstr",
                                      ".debug", ".line"};
  std::vector<mini_elf::debug_section> debug;
  for (const char *name : names) {
    size_t n = 0;
    if (at + 2 <= size) {
      n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
      at += 2;
    }
    if (n > size - at) n = size - at;
    debug.push_back({name, std::vector<uint8_t>(data + at, data + at + n)});
    at += n;
  }
  const std::vector<uint8_t> file = mini_elf::build(debug, (choices & 1) != 0);
  memory_object::input in{file.data(), file.size()};
  kel *obj = memory_object::open(&in, (choices & 4) == 0);
  if (obj == nullptr) return 0;
  kel_symbol **syms = memory_object::symbols(obj);
  kel_section *text = kel_get_section_by_name(obj, ".text");
  if (text != nullptr) {
    for (kel_vma offset : {0x0, 0x8, 0x10, 0x21, 0x3f, 0x80, 0xff})
      (void)memory_object::describe(obj, syms, text, offset);
    if (syms != nullptr) {
      const int rounds = (choices & 2) != 0 ? 105 : 2;
      for (kel_symbol **s = syms; *s != nullptr; ++s)
        for (int i = 0; i < rounds; ++i) {
          const char *file_name = nullptr;
          unsigned line = 0;
          (void)obj->target->find_line(obj, syms, *s, &file_name, &line);
        }
    }
  }
  std::free(syms);
  kel_close(obj);
  return 0;
}
