// Fuzz target of the PE image reader: opens the input as an in-memory
// object over caller read operations with each PE target in turn (and with
// the default scan), recognises it as an object and as a core file, and
// reads every section's whole contents, the symbols, every section's
// relocations and a line lookup in each section, and prints the symbols,
// the private-data report and the compressed function table into a null
// stream.  Half of the inputs are
// opened with a status operation (the reader knows the size), half
// without.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/coff.h"

namespace {

using kel_fuzz::memory_input;

// The symbols, relocations, line lookups and printed reports of OBJ.
uint64_t read_tables(kel *obj, uint64_t size) {
  uint64_t total = 0;
  static FILE *null_stream = std::fopen("/dev/null", "w");
  std::vector<kel_symbol *> syms;
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes > 0 && static_cast<uint64_t>(bytes) <= (size + 1) * 64) {
    syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
    const long n = obj->target->canonicalize_symtab(obj, syms.data());
    for (long i = 0; i < n; ++i) {
      total += syms[static_cast<size_t>(i)]->value;
      if (null_stream != nullptr)
        obj->target->print_symbol(obj, null_stream, syms[static_cast<size_t>(i)],
                                  kel_print_symbol_all);
    }
  }
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    const long rbytes = kel_get_reloc_upper_bound(obj, sec);
    if (rbytes > 0 && !syms.empty()) {
      std::vector<kel_reloc_entry *> relocs(static_cast<size_t>(rbytes) / sizeof(void *) + 1);
      const long n = kel_canonicalize_reloc(obj, sec, relocs.data(), syms.data());
      for (long i = 0; i < n; ++i) total += relocs[static_cast<size_t>(i)]->addend;
    }
    const char *file = nullptr;
    const char *func = nullptr;
    unsigned line = 0;
    if (obj->target->find_nearest_line(obj, syms.empty() ? nullptr : syms.data(), sec,
                                       sec->size / 2, &file, &func, &line, nullptr))
      total += line;
  }
  if (null_stream != nullptr) {
    obj->target->print_private_kel_data(obj, null_stream);
    _kel_pe_print_ce_compressed_pdata(obj, null_stream);
  }
  return total;
}

void read_one(const uint8_t *data, size_t size, const char *target,
              kel_format format) {
  memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.exe", target);
  if (obj == nullptr) return;
  if (kel_check_format(obj, format)) {
    uint64_t total = obj->start_address;
    for (kel_section *sec = obj->first_section; sec != nullptr;
         sec = sec->next) {
      total += std::strlen(sec->name) + sec->alignment_power + sec->vma;
      const uint64_t limit = size + (uint64_t{1} << 20);
      if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 || sec->size == 0 ||
          sec->size > limit)
        continue;
      uint8_t *contents = nullptr;
      if (kel_get_full_section_contents(obj, sec, &contents)) {
        for (uint64_t i = 0; i < sec->size; i += 4096) total += contents[i];
        std::free(contents);
      }
    }
    if (obj->build_id != nullptr) total += obj->build_id->size;
    if (format == kel_format_object) total += read_tables(obj, size);
    if (total == 0xdeadbeef) std::abort();
  }
  kel_close(obj);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  read_one(data, size, "pei-x86-64", kel_format_object);
  read_one(data, size, "pei-i386", kel_format_object);
  read_one(data, size, "pei-x86-64", kel_format_core);
  read_one(data, size, nullptr, kel_format_object);
  return 0;
}
