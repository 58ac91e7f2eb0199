// Fuzz target of the a.out reader: opens the input in memory as an i386
// Linux a.out object, recognises it, reads every section's contents, the
// symbols, the relocations of every section and answers line lookups
// across the text.  Half of the inputs are opened with a status operation
// (the reader knows the size), half without.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"

namespace {

using kel_fuzz::memory_input;

void quiet(const char *, ...) {}
void quiet_assert(const char *, const char *, const char *, int) {}

uint64_t read_everything(kel *obj, size_t size) {
  uint64_t total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if (sec->size == 0 || sec->size > size) continue;
    uint8_t *contents = nullptr;
    if (kel_malloc_and_get_section(obj, sec, &contents)) {
      for (uint64_t i = 0; i < sec->size; i += 64) total += contents[i];
      std::free(contents);
    }
  }
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes <= 0 || bytes > (long{64} << 20)) return total;
  auto **syms = static_cast<kel_symbol **>(std::malloc(bytes));
  if (syms == nullptr) return total;
  const long n = obj->target->canonicalize_symtab(obj, syms);
  for (long i = 0; i < n; ++i) {
    kel_symbol_info_record info;
    obj->target->get_symbol_info(obj, syms[i], &info);
    total += info.value + static_cast<unsigned char>(info.class_letter);
  }
  for (kel_section *sec = obj->first_section; n >= 0 && sec != nullptr; sec = sec->next) {
    const long rb = kel_get_reloc_upper_bound(obj, sec);
    if (rb > 0 && rb <= (long{64} << 20)) {
      auto **rel = static_cast<kel_reloc_entry **>(std::malloc(rb));
      if (rel != nullptr) {
        const long rn = kel_canonicalize_reloc(obj, sec, rel, syms);
        for (long i = 0; i < rn; ++i) total += rel[i]->address + rel[i]->addend;
        std::free(rel);
      }
    }
    for (kel_vma off = 0; off < sec->size && off < 4096; off += 37) {
      const char *file = nullptr, *func = nullptr;
      unsigned line = 0;
      if (obj->target->find_nearest_line(obj, n >= 0 ? syms : nullptr, sec, off, &file, &func,
                                         &line, nullptr))
        total += line + (file != nullptr ? std::strlen(file) : 0) +
                 (func != nullptr ? std::strlen(func) : 0);
    }
  }
  std::free(syms);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    kel_set_error_handler(quiet);
    kel_set_assert_handler(quiet_assert);
    return true;
  }();
  (void)once;
  uint64_t total = 0;
  memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.aout", "a.out-i386-linux");
  if (obj != nullptr) {
    if (kel_check_format(obj, kel_format_object) && obj->target->flavour == kel_flavour_aout)
      total += read_everything(obj, size);
    kel_close(obj);
  }
  if (total == 0xdeadbeef) std::abort();
  return 0;
}
