// The generic ELF targets: ELF files of any machine, in both classes and
// byte orders.  They know no relocation types: every relocation reads with
// the "UNKNOWN" howto of its class.

#include "elf/elf-vector.h"
#include "kel/targets.h"

namespace {

// Builds four ELF target vectors at compile time, one for each pairing of class and byte order. A
// vector starts from elf_vector, fed with the back-end record of its class, and then has its link
// slots set. The two vectors of a class share one record, so a page-size change made through
// either is seen by both, and they name each other as twin. The howto hooks ignore the raw
// relocation and point the cache entry at a static howto, so nothing is allocated or freed for it.
constexpr kel_reloc_howto unknown_howto(uint32_t) {
  kel_reloc_howto h{};
  h.type = 0;
  h.overflow_check = kel_overflow_none;
  h.special_handler = nullptr;
  h.name = "UNKNOWN";
  return h;
}

// One description per class.
constexpr kel_reloc_howto elf64_generic_howto = unknown_howto(64);
// The argument of unknown_howto is unnamed and unread, so the two objects hold equal contents and
// differ only in address.
constexpr kel_reloc_howto elf32_generic_howto = unknown_howto(32);

void elf64_generic_info_to_howto(kel *, kel_reloc_entry *cache, elf_rela *) {
  cache->howto = &elf64_generic_howto;
}
void elf32_generic_info_to_howto(kel *, kel_reloc_entry *cache, elf_rela *) {
  cache->howto = &elf32_generic_howto;
}

}  // namespace

// Picks the howto at run time from the class in the object's back end; a class value other than
// ELFCLASS64 gets the 32-bit howto.
void elf_generic_info_to_howto(kel *obj, kel_reloc_entry *cache,
                               elf_rela *) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  cache->howto = bed->size_info->elfclass == ELFCLASS64 ? &elf64_generic_howto
                                                        : &elf32_generic_howto;
}

// The raw entry is not read, so the REL form can share the path above.
void elf_generic_info_to_howto_rel(kel *obj, kel_reloc_entry *cache,
                                   elf_rela *dst) {
  elf_generic_info_to_howto(obj, cache, dst);
}

// The two generic back-end records: writable, since the page-size setters
// change them for the rest of the process.
constinit kel_elf_backend_data elf64_generic_bed = kel_elf::generic_backend(
    &_kel_elf64_size_info, elf64_generic_info_to_howto,
    elf64_generic_info_to_howto);
constinit kel_elf_backend_data elf32_generic_bed = kel_elf::generic_backend(
    &_kel_elf32_size_info, elf32_generic_info_to_howto,
    elf32_generic_info_to_howto);

namespace {

template <class C>
constexpr kel_target generic_vector(const char *name, kel_endian order,
                                    const kel_elf_backend_data *bed,
                                    const kel_target *twin) {
  // Generic targets lose against the machine-specific ones.
  constexpr uint8_t generic_priority = 2;
  kel_target t = kel_elf::elf_vector<C>(kel_elf::elf_constants(name, order, generic_priority),
                                        bed, twin);
  // Both entry points refuse an input that has a section with relocations, before they hand it to
  // the ELF symbol reader.
  t.link_add_symbols = C::bits == 64 ? elf64_generic_link_add_symbols
                                     : elf32_generic_link_add_symbols;
  t.link_check_relocs = _kel_elf_link_check_relocs;
  t.merge_sections = _kel_elf_merge_sections;
  t.section_already_linked = _kel_elf_section_already_linked;
  t.gc_sections = kel_elf_gc_sections;
  return t;
}

static_assert(kel_target_slots_filled(generic_vector<kel_elf::Elf64>(
    "x", kel_endian_little, nullptr, nullptr)));

}  // namespace

extern "C" {

// The vectors of a class point at each other, so one address is taken before its definition. An
// address is a constant, which lets constinit hold for both.
KEL_API constinit const kel_target elf64_le_vec =
    generic_vector<kel_elf::Elf64>("elf64-little", kel_endian_little,
                                   &elf64_generic_bed, &elf64_be_vec);
KEL_API constinit const kel_target elf64_be_vec =
    generic_vector<kel_elf::Elf64>("elf64-big", kel_endian_big,
                                   &elf64_generic_bed, &elf64_le_vec);
KEL_API constinit const kel_target elf32_le_vec =
    generic_vector<kel_elf::Elf32>("elf32-little", kel_endian_little,
                                   &elf32_generic_bed, &elf32_be_vec);
KEL_API constinit const kel_target elf32_be_vec =
    generic_vector<kel_elf::Elf32>("elf32-big", kel_endian_big,
                                   &elf32_generic_bed, &elf32_le_vec);

}  // extern "C"
