// The two builds of the ELF class template: the exported conversions of
// each class, the relocation-info helpers and the two class records.

#include "elf/elfcode.h"

#include "kel/elf-backend.h"
#include "kel/error.h"

namespace kel_elf {

// Builds both ELF classes from the one conversion template and gives the results plain function
// names. The r_info helpers forward to the class traits, and a macro stamps out ten conversions
// per class that forward to elf32 or elf64. Eight of the ten then go into a constant size record
// for the class, next to its record sizes and its table-level readers and writers; the two program
// header conversions are reachable by name only. Code holding a size record can so handle either
// class without naming it. The abort helper lives here too and must not return, since the compiler
// is told that nothing follows the call.
void abort_missing_shndx(const char *function) {
  _kel_abort("elfcode", __LINE__, function);
  __builtin_unreachable();
}

}  // namespace kel_elf

using kel_elf::elf32;
using kel_elf::elf64;

// ---- Relocation info ----

uint64_t elf64_r_info(uint64_t sym, uint64_t type) {
  // Symbol 5 with type 2 packs to 0x500000002; type bits above the low 32 are dropped.
  return kel_elf::Elf64::r_info(sym, type);
}
// Undoes the packing by a 32-bit shift: 0x500000002 gives 5.
uint64_t elf64_r_sym(uint64_t info) { return kel_elf::Elf64::r_sym(info); }
uint64_t elf32_r_info(uint64_t sym, uint64_t type) {
  // Only the low 8 type bits survive: symbol 5 with type 0x102 gives 0x502. The result is a 64-bit
  // value and is not cut to 32 bits here.
  return kel_elf::Elf32::r_info(sym, type);
}
// A shift by 8 without a mask, so 0x502 gives 5 and bits above 31 of the argument would show up in
// the symbol number.
uint64_t elf32_r_sym(uint64_t info) { return kel_elf::Elf32::r_sym(info); }

// ---- Exported conversions, one set per class ----

#define KEL_ELF_CLASS_SWAPS(prefix, code)                                     \
  bool prefix##_swap_symbol_in(kel *obj, const void *ext,                    \
                               const void *ext_shndx, elf_sym *dst) {         \
    return code::swap_symbol_in(obj, ext, ext_shndx, dst);                   \
  }                                                                           \
  void prefix##_swap_symbol_out(kel *obj, const elf_sym *src, void *ext,     \
                                void *ext_shndx) {                            \
    code::swap_symbol_out(obj, src, ext, ext_shndx);                         \
  }                                                                           \
  void prefix##_swap_reloc_in(kel *obj, const void *ext, elf_rela *dst) {    \
    code::swap_reloc_in(obj, ext, dst);                                      \
  }                                                                           \
  void prefix##_swap_reloc_out(kel *obj, const elf_rela *src, void *ext) {   \
    code::swap_reloc_out(obj, src, ext);                                     \
  }                                                                           \
  void prefix##_swap_reloca_in(kel *obj, const void *ext, elf_rela *dst) {   \
    code::swap_reloca_in(obj, ext, dst);                                     \
  }                                                                           \
  void prefix##_swap_reloca_out(kel *obj, const elf_rela *src, void *ext) {  \
    code::swap_reloca_out(obj, src, ext);                                    \
  }                                                                           \
  void prefix##_swap_dyn_in(kel *obj, const void *ext, elf_dyn *dst) {       \
    code::swap_dyn_in(obj, ext, dst);                                        \
  }                                                                           \
  void prefix##_swap_dyn_out(kel *obj, const elf_dyn *src, void *ext) {      \
    code::swap_dyn_out(obj, src, ext);                                       \
  }                                                                           \
  void prefix##_swap_phdr_in(kel *obj, const void *ext, elf_phdr *dst) {     \
    code::swap_phdr_in(obj, static_cast<const code::Phdr *>(ext), dst);      \
  }                                                                           \
  void prefix##_swap_phdr_out(kel *obj, const elf_phdr *src, void *ext) {    \
    code::swap_phdr_out(obj, src, static_cast<code::Phdr *>(ext));           \
  }

// The void pointers in these signatures hide the class layout, so one slot type in the size record
// fits both classes. The program header pair needs a cast because the template takes typed
// pointers there.
KEL_ELF_CLASS_SWAPS(kel_elf64, elf64)
KEL_ELF_CLASS_SWAPS(kel_elf32, elf32)
#undef KEL_ELF_CLASS_SWAPS

// ---- Class records ----
//
// The reading and writing operations that loop over external records are
// filled in by the parts of the ELF code that provide them.

namespace {

// The conversions come in as arguments because their names cannot be formed from C. The rel and
// rela conversions have identical signatures, so swapping them in a call would compile and go
// unnoticed.
template <class C>
constexpr kel_elf_size_info make_size_info(
    decltype(kel_elf_size_info::swap_symbol_in) sym_in,
    decltype(kel_elf_size_info::swap_symbol_out) sym_out,
    decltype(kel_elf_size_info::swap_dyn_in) dyn_in,
    decltype(kel_elf_size_info::swap_dyn_out) dyn_out,
    decltype(kel_elf_size_info::swap_reloc_in) rel_in,
    decltype(kel_elf_size_info::swap_reloc_out) rel_out,
    decltype(kel_elf_size_info::swap_reloca_in) rela_in,
    decltype(kel_elf_size_info::swap_reloca_out) rela_out) {
  // Value initialisation leaves each slot that is not set below as zero or null.
  kel_elf_size_info s{};
  s.sizeof_ehdr = sizeof(typename C::Ehdr);
  s.sizeof_phdr = sizeof(typename C::Phdr);
  s.sizeof_shdr = sizeof(typename C::Shdr);
  s.sizeof_rel = sizeof(typename C::Rel);
  s.sizeof_rela = sizeof(typename C::Rela);
  s.sizeof_sym = sizeof(typename C::Sym);
  s.sizeof_dyn = sizeof(typename C::Dyn);
  // The note layout is shared by both classes and is 13 bytes, one more than the three 4-byte
  // words of an ELF note header.
  s.sizeof_note = sizeof(Elf_External_Note);
  s.sizeof_hash_entry = 4;
  // One external relocation yields one internal elf_rela, matching the swap functions, which fill
  // a single record per call.
  s.int_rels_per_ext_rel = 1;
  s.arch_size = C::bits;
  // A power of two: 3 means 8-byte file alignment, 2 means 4-byte.
  s.log_file_align = C::bits == 64 ? 3 : 2;
  s.elfclass = C::elfclass;
  s.ev_current = EV_CURRENT;
  s.swap_symbol_in = sym_in;
  s.swap_symbol_out = sym_out;
  s.swap_dyn_in = dyn_in;
  s.swap_dyn_out = dyn_out;
  s.swap_reloc_in = rel_in;
  s.swap_reloc_out = rel_out;
  s.swap_reloca_in = rela_in;
  s.swap_reloca_out = rela_out;
  // The condition depends on C, so one branch is kept per class, but the names in both branches
  // must still be declared.
  if constexpr (C::bits == 64) {
    s.write_out_phdrs = kel_elf64_write_out_phdrs;
    s.write_shdrs_and_ehdr = kel_elf64_write_shdrs_and_ehdr;
    s.write_relocs = kel_elf64_write_relocs;
    s.slurp_symbol_table = kel_elf64_slurp_symbol_table;
    s.slurp_reloc_table = kel_elf64_slurp_reloc_table;
    s.checksum_contents = kel_elf64_checksum_contents;
  } else {
    s.write_out_phdrs = kel_elf32_write_out_phdrs;
    s.write_shdrs_and_ehdr = kel_elf32_write_shdrs_and_ehdr;
    s.write_relocs = kel_elf32_write_relocs;
    s.slurp_symbol_table = kel_elf32_slurp_symbol_table;
    s.slurp_reloc_table = kel_elf32_slurp_reloc_table;
    s.checksum_contents = kel_elf32_checksum_contents;
  }
  return s;
}

}  // namespace

// constinit makes the build fail if the record ever stops being a compile-time constant, so its
// slots are filled before any dynamic initialiser runs. Its address also matters: generic_backend
// compares against it to tell the classes apart.
constinit const kel_elf_size_info _kel_elf64_size_info =
    make_size_info<kel_elf::Elf64>(
        kel_elf64_swap_symbol_in, kel_elf64_swap_symbol_out,
        kel_elf64_swap_dyn_in, kel_elf64_swap_dyn_out, kel_elf64_swap_reloc_in,
        kel_elf64_swap_reloc_out, kel_elf64_swap_reloca_in,
        kel_elf64_swap_reloca_out);

// The template argument and all eight functions must belong to the same class. A 64-bit conversion
// here would compile, yet it would read 24-byte symbols from a table stepped in 16-byte records.
constinit const kel_elf_size_info _kel_elf32_size_info =
    make_size_info<kel_elf::Elf32>(
        kel_elf32_swap_symbol_in, kel_elf32_swap_symbol_out,
        kel_elf32_swap_dyn_in, kel_elf32_swap_dyn_out, kel_elf32_swap_reloc_in,
        kel_elf32_swap_reloc_out, kel_elf32_swap_reloca_in,
        kel_elf32_swap_reloca_out);
