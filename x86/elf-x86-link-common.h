// What the x86-64 and i386 linkers share: the overloaded GOT and PLT
// words of their entries, the keys of their local IFUNC entries and the
// marks the relocation scan leaves on input sections, and the clearing of
// local IFUNCs' words in a link without dynamic sections.
#ifndef KEL_X86_ELF_X86_LINK_COMMON_H
#define KEL_X86_ELF_X86_LINK_COMMON_H

#include <cstdint>

#include "kel/elf-link.h"
#include "kel/section.h"
#include "kel/support-htab.h"

// ---- Overloaded words ----
//
// An entry's GOT and PLT words (and the tables' `plt_got`, `plt_bnd`,
// TLS module words) hold reference counts while relocations are scanned
// and offsets once the dynamic sections are sized.  A GOT offset's bit 0
// marks words already written; -1 means no entry and, for the GOT word,
// -2 a TLS descriptor without GOT words.

constexpr uint64_t elf_x86_no_offset = ~uint64_t{0};
constexpr uint64_t elf_x86_tlsdesc_only = ~uint64_t{0} - 1;

inline int64_t elf_x86_refcount(const kel_elf_got_plt_word &w) {
  return w.refcount;
}
inline void elf_x86_add_ref(kel_elf_got_plt_word &w) {
  if (w.refcount < 0) w.refcount = 0;
  w.refcount += 1;
}
inline void elf_x86_drop_ref(kel_elf_got_plt_word &w) {
  if (w.refcount > 0) w.refcount -= 1;
}
inline void elf_x86_set_offset(kel_elf_got_plt_word &w, uint64_t off) {
  w.offset = off;
}
inline uint64_t elf_x86_offset(const kel_elf_got_plt_word &w) {
  return w.offset;
}
// Whether OFF names an entry (neither -1 nor -2).
inline bool elf_x86_offset_assigned(uint64_t off) {
  return off != elf_x86_no_offset && off != elf_x86_tlsdesc_only;
}
inline bool elf_x86_offset_written(uint64_t off) { return (off & 1) != 0; }
inline uint64_t elf_x86_offset_value(uint64_t off) {
  return off & ~uint64_t{1};
}
inline void elf_x86_mark_written(kel_elf_got_plt_word &w) { w.offset |= 1; }

// ---- Absolute symbols ----
//
// A symbol defined by its value alone (in the absolute section) that
// references resolve to within the output: position-independent output
// uses the value as it is, wherever it is loaded, so the symbol's GOT
// word and the pointers to it get no relative relocation, and a load of
// it from the GOT does not become an address relative to the GOT.
inline bool elf_x86_local_absolute(kel_elf_link_hash_entry *h,
                                   kel_link_info *info) {
  return h != nullptr &&
         (h->root.type == kel_link_hash_defined ||
          h->root.type == kel_link_hash_defweak) &&
         kel_is_abs_section(h->root.u.def.section) &&
         _kel_elf_symbol_refs_local_p(h, info, false);
}

// ---- Local IFUNC entries ----
//
// A local IFUNC entry is keyed by the id of its input's first section,
// kept in its output-symbol-index word, and its symbol index, kept in its
// dynamic-string word.
inline int64_t elf_x86_local_key_section(const kel_elf_link_hash_entry *h) {
  return h->output_symbol_index;
}
inline uint64_t elf_x86_local_key_symndx(const kel_elf_link_hash_entry *h) {
  return h->dynstr_index;
}
inline void elf_x86_set_local_key(kel_elf_link_hash_entry *h,
                                  int64_t section_id, uint64_t symndx) {
  h->output_symbol_index = section_id;
  h->dynstr_index = symndx;
}

// ---- Marks on input sections ----
//
// Left by the relocation scan: the section's GOT loads may be relaxed,
// and its scan failed.
inline bool elf_x86_needs_convert_load(const kel_section *sec) {
  return sec->format_flag_0 != 0;
}
inline void elf_x86_set_needs_convert_load(kel_section *sec) {
  sec->format_flag_0 = 1;
}
inline bool elf_x86_check_relocs_failed(const kel_section *sec) {
  return sec->format_flag_1 != 0;
}
inline void elf_x86_set_check_relocs_failed(kel_section *sec) {
  sec->format_flag_1 = 1;
}

// The local dynamic-relocation list of an input section.
inline kel_elf_dyn_relocs **elf_x86_local_dyn_relocs(kel_section *sec) {
  auto *d = kel_elf_section_data_of(sec);
  return d != nullptr
             ? reinterpret_cast<kel_elf_dyn_relocs **>(&d->local_dynamic_relocs)
             : nullptr;
}

// ---- Local IFUNCs of a link without dynamic sections ----

// Without a dynamic object the sizing of the dynamic sections never runs,
// so a local IFUNC that only relocations needing no GOT or PLT named still
// holds its counts, which its relocation would take for offsets: it has
// no entry in either.  HTAB is either back end's table.
template <class Table>
void elf_x86_no_local_ifunc_slots(Table *htab) {
  if (htab == nullptr || htab->elf.dynamic_object != nullptr ||
      htab->local_ifunc_table == nullptr)
    return;
  htab_traverse(
      htab->local_ifunc_table,
      [](void **slot, void *data) -> int {
        auto *h = static_cast<kel_elf_link_hash_entry *>(*slot);
        auto *e = static_cast<const kel_elf_link_hash_table *>(data);
        h->got = e->init_got_offset;
        h->plt = e->init_plt_offset;
        return 1;
      },
      &htab->elf);
}

#endif  // KEL_X86_ELF_X86_LINK_COMMON_H
