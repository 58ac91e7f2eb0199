// Fuzz target of the ELF reader: opens the input as an in-memory object
// over caller read operations, recognises it, and walks its sections,
// reading every section's whole contents (decompressed when stored
// compressed).  Half of the inputs are opened with a status operation (the
// reader knows the size), half without (the reader must not trust counts
// it cannot check against a size).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/common/fuzz-input.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"

namespace {

using kel_fuzz::memory_input;

// Symbol tables, relocations and versions (defined at the end).
void read_symbols_relocations_versions(kel *obj);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kel_fuzz::silence_reports();
  memory_input in{data, size};
  kel *obj = kel_fuzz::open_input(&in, "fuzz.o");
  if (obj == nullptr) return 0;
  obj->flags |= KEL_FLAG_DECOMPRESS;
  if (kel_check_format(obj, kel_format_object)) {
    uint64_t total = 0;
    for (kel_section *sec = obj->first_section; sec != nullptr;
         sec = sec->next) {
      total += std::strlen(sec->name) + sec->alignment_power;
      // Sections larger than the input cannot be read whole anyway; the
      // limit keeps the run within the fuzzer's memory.
      const uint64_t limit = size + (uint64_t{1} << 20);
      if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 || sec->size == 0 ||
          sec->size > (uint64_t{16} << 20) || sec->compressed_size > limit ||
          (sec->compressed_size == 0 && sec->size > limit))
        continue;
      uint8_t *contents = nullptr;
      if (kel_get_full_section_contents(obj, sec, &contents)) {
        for (uint64_t i = 0; i < sec->size; i += 4096) total += contents[i];
        std::free(contents);
      }
    }
    if (total == 0xdeadbeef) std::abort();
    read_symbols_relocations_versions(obj);
  }
  kel_close(obj);
  return 0;
}

// ---- Symbol tables, relocations and versions ----
//
// Both symbol tables, the relocations of every section, the dynamic
// relocations, the synthetic PLT symbols, the version tables and the
// version of every dynamic symbol.
// Arrays are sized by the upper-bound answers, which must themselves be
// bounded by the input.

namespace {

kel_symbol **read_table(kel *obj, bool dynamic, long *count) {
  *count = -1;
  const kel_target *t = obj->target;
  const long bytes = dynamic ? t->get_dynamic_symtab_upper_bound(obj)
                             : t->get_symtab_upper_bound(obj);
  if (bytes <= 0 || bytes > (long{64} << 20)) return nullptr;
  auto **syms = static_cast<kel_symbol **>(std::malloc(bytes));
  if (syms == nullptr) return nullptr;
  *count = dynamic ? t->canonicalize_dynamic_symtab(obj, syms)
                   : t->canonicalize_symtab(obj, syms);
  if (*count < 0) {
    std::free(syms);
    return nullptr;
  }
  return syms;
}

void read_symbols_relocations_versions(kel *obj) {
  if (obj->target->flavour != kel_flavour_elf) return;
  const kel_target *t = obj->target;
  long nsyms, ndyns;
  kel_symbol **syms = read_table(obj, false, &nsyms);
  kel_symbol **dyns = read_table(obj, true, &ndyns);
  uint64_t total = 0;
  for (long i = 0; i < nsyms; ++i) {
    kel_symbol_info_record info;
    t->get_symbol_info(obj, syms[i], &info);
    total += static_cast<unsigned char>(info.class_letter);
  }
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    const long bytes = t->get_reloc_upper_bound(obj, sec);
    if (bytes <= 0 || bytes > (long{64} << 20)) continue;
    auto **relocs = static_cast<kel_reloc_entry **>(std::malloc(bytes));
    if (relocs == nullptr) continue;
    const long n = t->canonicalize_reloc(obj, sec, relocs, syms);
    for (long i = 0; i < n; ++i) total += relocs[i]->address;
    std::free(relocs);
  }
  const long dbytes = t->get_dynamic_reloc_upper_bound(obj);
  if (dbytes > 0 && dbytes <= (long{64} << 20)) {
    auto **relocs = static_cast<kel_reloc_entry **>(std::malloc(dbytes));
    if (relocs != nullptr) {
      const long n = t->canonicalize_dynamic_reloc(obj, relocs, dyns);
      for (long i = 0; i < n; ++i) total += relocs[i]->address;
      std::free(relocs);
    }
  }
  // The synthetic "name@plt" symbols read the PLT and its relocations.
  if (ndyns > 0) {
    kel_symbol *synth = nullptr;
    const long n = t->get_synthetic_symtab(obj, nsyms > 0 ? nsyms : 0, syms,
                                           ndyns, dyns, &synth);
    for (long i = 0; i < n; ++i) total += synth[i].value + std::strlen(synth[i].name);
    std::free(synth);
  }
  (void)_kel_elf_slurp_version_tables(obj, false);
  for (long i = 0; i < ndyns; ++i) {
    bool hidden = false;
    const char *v = t->get_symbol_version_string(obj, dyns[i], &hidden);
    if (v != nullptr) total += std::strlen(v) + hidden;
  }
  if (total == 0xdeadbeef) std::abort();
  std::free(syms);
  std::free(dyns);
}

}  // namespace
