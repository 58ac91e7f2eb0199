// The class template of the ELF code: everything that differs between the
// 32-bit and the 64-bit class (external record layouts, field widths, the
// r_info packing) is a trait of the class; the conversions between external
// and internal records are written once here and built for both classes.
// Fields are read and written through the record accessor of core
// (core/record.h), in the header byte order of the object's target.
#ifndef KEL_ELF_ELFCODE_H
#define KEL_ELF_ELFCODE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/record.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-external.h"
#include "kel/elf-internal.h"
#include "kel/target.h"
#include "kel/types.h"

namespace kel_elf {

// ---- Class traits ----

struct Elf32 {
  // Selects class-dependent code at compile time, as in make_size_info and elf_vector.
  static constexpr unsigned bits = 32;
  static constexpr uint8_t elfclass = ELFCLASS32;
  // Must stay equal to the literal 8 used in r_info and r_sym below.
  static constexpr unsigned r_sym_shift = 8;
  using Ehdr = Elf32_External_Ehdr;
  using Phdr = Elf32_External_Phdr;
  using Shdr = Elf32_External_Shdr;
  using Sym = Elf32_External_Sym;
  using Rel = Elf32_External_Rel;
  using Rela = Elf32_External_Rela;
  using Dyn = Elf32_External_Dyn;

  // The low 8 bits of the shifted symbol are zero, so the addition cannot carry: symbol 3 with
  // type 0x1ff gives 0x300 + 0xff = 0x3ff.
  static constexpr uint64_t r_info(uint64_t sym, uint64_t type) {
    return (sym << 8) + (type & 0xff);
  }
  static constexpr uint64_t r_sym(uint64_t info) { return info >> 8; }
  static constexpr uint64_t r_type(uint64_t info) { return info & 0xff; }
};

// Offers the same member names as Elf32, which is what lets elfcode take either one; a trait added
// to one class and used by the template is needed in the other.
struct Elf64 {
  static constexpr unsigned bits = 64;
  static constexpr uint8_t elfclass = ELFCLASS64;
  static constexpr unsigned r_sym_shift = 32;
  using Ehdr = Elf64_External_Ehdr;
  using Phdr = Elf64_External_Phdr;
  using Shdr = Elf64_External_Shdr;
  using Sym = Elf64_External_Sym;
  using Rel = Elf64_External_Rel;
  using Rela = Elf64_External_Rela;
  using Dyn = Elf64_External_Dyn;

  // Symbol 3 with type 7 gives 0x300000007. Symbol bits above the low 32 are shifted out.
  static constexpr uint64_t r_info(uint64_t sym, uint64_t type) {
    return (sym << 32) + (type & 0xffffffffu);
  }
  static constexpr uint64_t r_sym(uint64_t info) { return info >> 32; }
  static constexpr uint64_t r_type(uint64_t info) {
    return info & 0xffffffffu;
  }
};

// These sizes go into the size records and set the step between records in a file table, so
// padding in a layout would misplace every record after the first.
static_assert(sizeof(Elf32::Ehdr) == 52 && sizeof(Elf64::Ehdr) == 64);
static_assert(sizeof(Elf32::Phdr) == 32 && sizeof(Elf64::Phdr) == 56);
static_assert(sizeof(Elf32::Shdr) == 40 && sizeof(Elf64::Shdr) == 64);
static_assert(sizeof(Elf32::Sym) == 16 && sizeof(Elf64::Sym) == 24);
static_assert(sizeof(Elf32::Rel) == 8 && sizeof(Elf64::Rel) == 16);
static_assert(sizeof(Elf32::Rela) == 12 && sizeof(Elf64::Rela) == 24);
static_assert(sizeof(Elf32::Dyn) == 8 && sizeof(Elf64::Dyn) == 16);
static_assert(sizeof(Elf_External_Note) == 13);
// The field places of the external records.
static_assert(offsetof(Elf64_External_Ehdr, e_entry) == 24);
static_assert(offsetof(Elf64_External_Ehdr, e_flags) == 48);
static_assert(offsetof(Elf64_External_Ehdr, e_shstrndx) == 62);
static_assert(offsetof(Elf32_External_Ehdr, e_flags) == 36);
static_assert(offsetof(Elf32_External_Ehdr, e_shstrndx) == 50);
// The classes order this record differently: p_flags follows p_type in the 64-bit form but comes
// near the end, at 24, in the 32-bit form. Conversions therefore go field by field by name.
static_assert(offsetof(Elf64_External_Phdr, p_flags) == 4);
static_assert(offsetof(Elf64_External_Phdr, p_offset) == 8);
static_assert(offsetof(Elf32_External_Phdr, p_flags) == 24);
static_assert(offsetof(Elf64_External_Shdr, sh_link) == 40);
static_assert(offsetof(Elf32_External_Shdr, sh_link) == 24);
// Symbols are reordered as well: st_info is at 4 in the 64-bit form and at 12, after the value and
// size, in the 32-bit form.
static_assert(offsetof(Elf64_External_Sym, st_info) == 4);
static_assert(offsetof(Elf64_External_Sym, st_value) == 8);
static_assert(offsetof(Elf32_External_Sym, st_info) == 12);
static_assert(offsetof(Elf32_External_Sym, st_shndx) == 14);
// The addend follows two address-sized fields: 2 * 8 = 16 here, 2 * 4 = 8 in the 32-bit class.
static_assert(offsetof(Elf64_External_Rela, r_addend) == 16);
static_assert(offsetof(Elf32_External_Rela, r_addend) == 8);
static_assert(sizeof(Elf_External_Verdef) == 20);
static_assert(sizeof(Elf_External_Vernaux) == 16);

// Whether addresses of the object's target are sign-extended when read.
inline bool sign_extend_vma(const kel *obj) {
  // A target without a back-end record counts as not sign-extending. The untyped pointer is cast
  // without a check, so the object's target must be an ELF one.
  const void *bd = obj->target->backend_data;
  return bd != nullptr &&
         static_cast<const kel_elf_backend_data *>(bd)->sign_extend_vma;
}

// Whether program headers of the object's target are written with a zero
// physical address.
inline bool zero_p_paddr(const kel *obj) {
  // Without a back-end record the physical address is kept. The same ELF-only precondition as in
  // sign_extend_vma applies.
  const void *bd = obj->target->backend_data;
  return bd != nullptr &&
         static_cast<const kel_elf_backend_data *>(bd)->zero_p_paddr;
}

// The widened internal form of a 16-bit section index read from a file:
// the reserved range 0xff00-0xffff goes to 0xffffff00-0xffffffff.
constexpr uint32_t widen_shndx(uint32_t raw16) {
  // The subtraction wraps on purpose: 0xfff1 - 0x10000 becomes 0xfffffff1, while 0xfeff stays as
  // it is. This frees 0xff00 and up for real section numbers. The argument must not exceed 0xffff.
  return raw16 >= SHN_FILE_LORESERVE ? raw16 - 0x10000u : raw16;
}

// Reports the internal error of a symbol whose section index needs an
// extended-index entry that the caller did not give.
[[noreturn]] void abort_missing_shndx(const char *function);

// ---- The conversions of one class ----

template <class C>
struct elfcode {
  using Ehdr = typename C::Ehdr;
  using Phdr = typename C::Phdr;
  using Shdr = typename C::Shdr;
  using Sym = typename C::Sym;
  using Rel = typename C::Rel;
  using Rela = typename C::Rela;
  using Dyn = typename C::Dyn;

  // Escaped counts are stored just as read, so e_phnum may be PN_XNUM, e_shnum 0 and e_shstrndx
  // SHN_FILE_XINDEX. The caller has to fetch the real values from section header 0 before using
  // them.
  static void swap_ehdr_in(kel *obj, const Ehdr *src, elf_ehdr *dst) {
    const kel_record_io io(obj);
    const bool sx = sign_extend_vma(obj);
    // The identification is a plain byte array, so byte order does not apply to it.
    std::memcpy(dst->e_ident, src->e_ident, EI_NIDENT);
    dst->e_type = static_cast<uint16_t>(io.get(src->e_type));
    dst->e_machine = static_cast<uint16_t>(io.get(src->e_machine));
    dst->e_version = io.get(src->e_version);
    // Addresses alone honour the sign-extension rule; with it, a 32-bit 0x80000000 becomes
    // 0xffffffff80000000. File offsets are read unsigned.
    dst->e_entry = io.get_addr(src->e_entry, sx);
    dst->e_phoff = io.get(src->e_phoff);
    dst->e_shoff = io.get(src->e_shoff);
    dst->e_flags = io.get(src->e_flags);
    dst->e_ehsize = static_cast<uint32_t>(io.get(src->e_ehsize));
    dst->e_phentsize = static_cast<uint32_t>(io.get(src->e_phentsize));
    dst->e_phnum = static_cast<uint32_t>(io.get(src->e_phnum));
    dst->e_shentsize = static_cast<uint32_t>(io.get(src->e_shentsize));
    dst->e_shnum = static_cast<uint32_t>(io.get(src->e_shnum));
    dst->e_shstrndx = static_cast<uint32_t>(io.get(src->e_shstrndx));
  }

  // Counts that do not fit the 16-bit fields go out as their escapes; the
  // writer puts the real values into section header 0.
  static void swap_ehdr_out(kel *obj, const elf_ehdr *src, Ehdr *dst) {
    const kel_record_io io(obj);
    std::memcpy(dst->e_ident, src->e_ident, EI_NIDENT);
    io.put(src->e_type, dst->e_type);
    io.put(src->e_machine, dst->e_machine);
    io.put(src->e_version, dst->e_version);
    io.put(src->e_entry, dst->e_entry);
    io.put(src->e_phoff, dst->e_phoff);
    io.put(src->e_shoff, dst->e_shoff);
    io.put(src->e_flags, dst->e_flags);
    io.put(src->e_ehsize, dst->e_ehsize);
    io.put(src->e_phentsize, dst->e_phentsize);
    // The test includes PN_XNUM itself, since a true count of 0xffff would look like the escape. A
    // count of 70000 is written as 0xffff.
    io.put(src->e_phnum >= PN_XNUM ? PN_XNUM : src->e_phnum, dst->e_phnum);
    io.put(src->e_shentsize, dst->e_shentsize);
    // From 0xff00 sections up the field holds 0; 0xfeff is the largest count stored directly.
    io.put(src->e_shnum >= SHN_FILE_LORESERVE ? 0 : src->e_shnum,
           dst->e_shnum);
    // The index has its own escape: 0xff05 goes out as 0xffff, because 0 would mean that there is
    // no name table.
    io.put(src->e_shstrndx >= SHN_FILE_LORESERVE ? SHN_FILE_XINDEX
                                                  : src->e_shstrndx,
           dst->e_shstrndx);
  }

  static void swap_shdr_in(kel *obj, const Shdr *src, elf_shdr *dst) {
    const kel_record_io io(obj);
    const bool sx = sign_extend_vma(obj);
    dst->sh_name = static_cast<uint32_t>(io.get(src->sh_name));
    dst->sh_type = static_cast<uint32_t>(io.get(src->sh_type));
    dst->sh_flags = io.get(src->sh_flags);
    dst->sh_addr = io.get_addr(src->sh_addr, sx);
    dst->sh_offset = io.get(src->sh_offset);
    dst->sh_size = io.get(src->sh_size);
    dst->sh_link = static_cast<uint32_t>(io.get(src->sh_link));
    dst->sh_info = static_cast<uint32_t>(io.get(src->sh_info));
    dst->sh_addralign = io.get(src->sh_addralign);
    dst->sh_entsize = io.get(src->sh_entsize);
    // These two members have no place in the file record; clearing them keeps stale pointers out
    // of a reused or uninitialised dst.
    dst->section = nullptr;
    dst->contents = nullptr;
  }

  // The in-memory section and contents pointers are not written. Section header 0 gets no special
  // handling, so real counts must already be in its fields when it arrives here.
  static void swap_shdr_out(kel *obj, const elf_shdr *src, Shdr *dst) {
    const kel_record_io io(obj);
    io.put(src->sh_name, dst->sh_name);
    io.put(src->sh_type, dst->sh_type);
    io.put(src->sh_flags, dst->sh_flags);
    io.put(src->sh_addr, dst->sh_addr);
    io.put(src->sh_offset, dst->sh_offset);
    io.put(src->sh_size, dst->sh_size);
    io.put(src->sh_link, dst->sh_link);
    io.put(src->sh_info, dst->sh_info);
    io.put(src->sh_addralign, dst->sh_addralign);
    io.put(src->sh_entsize, dst->sh_entsize);
  }

  // Both addresses follow the target's sign-extension rule, while offset, sizes and alignment are
  // read unsigned.
  static void swap_phdr_in(kel *obj, const Phdr *src, elf_phdr *dst) {
    const kel_record_io io(obj);
    const bool sx = sign_extend_vma(obj);
    dst->p_type = io.get(src->p_type);
    dst->p_flags = io.get(src->p_flags);
    dst->p_offset = io.get(src->p_offset);
    dst->p_vaddr = io.get_addr(src->p_vaddr, sx);
    dst->p_paddr = io.get_addr(src->p_paddr, sx);
    dst->p_filesz = io.get(src->p_filesz);
    dst->p_memsz = io.get(src->p_memsz);
    dst->p_align = io.get(src->p_align);
  }

  static void swap_phdr_out(kel *obj, const elf_phdr *src, Phdr *dst) {
    const kel_record_io io(obj);
    io.put(src->p_type, dst->p_type);
    io.put(src->p_flags, dst->p_flags);
    io.put(src->p_offset, dst->p_offset);
    io.put(src->p_vaddr, dst->p_vaddr);
    // Only the file record gets the zero; the internal header keeps its physical address.
    io.put(zero_p_paddr(obj) ? 0 : src->p_paddr, dst->p_paddr);
    io.put(src->p_filesz, dst->p_filesz);
    io.put(src->p_memsz, dst->p_memsz);
    io.put(src->p_align, dst->p_align);
  }

  // One symbol.  SHN_XINDEX takes the entry of the SHT_SYMTAB_SHNDX table;
  // without one the symbol is unusable and false is returned.
  static bool swap_symbol_in(const kel_record_io &io, bool sx, const Sym *src,
                             const void *shndx, elf_sym *dst) {
    // The accessor and the sign flag are passed in, so a loop over a symbol table can set them up
    // once.
    dst->st_name = static_cast<uint32_t>(io.get(src->st_name));
    dst->st_value = io.get_addr(src->st_value, sx);
    dst->st_size = io.get(src->st_size);
    // Single-byte fields need no byte order and are copied directly.
    dst->st_info = src->st_info[0];
    dst->st_other = src->st_other[0];
    dst->target_byte = 0;
    const uint32_t raw = static_cast<uint32_t>(io.get(src->st_shndx));
    // Tested on the raw value, before widening, because 0xffff is a marker here and not a section
    // number.
    if (raw == SHN_FILE_XINDEX) {
      if (shndx == nullptr) {
        // The other fields are already filled at this point, so dst is complete except for a
        // usable section index.
        dst->st_shndx = SHN_XINDEX;
        return false;
      }
      // The table entry is a full 32-bit index and is not widened: 0xff05 from the table stays
      // 0xff05, a real section, and swap_symbol_out sends it back through the table.
      dst->st_shndx = static_cast<uint32_t>(io.get32(shndx));
      return true;
    }
    dst->st_shndx = widen_shndx(raw);
    return true;
  }

  // Adapter for the class-independent slot: it derives the accessor and sign flag from the object
  // on each call and passes the result on, which callers must check.
  static bool swap_symbol_in(kel *obj, const void *src, const void *shndx,
                             elf_sym *dst) {
    return swap_symbol_in(kel_record_io(obj), sign_extend_vma(obj),
                          static_cast<const Sym *>(src), shndx, dst);
  }

  // A real section number from 0xff00 up that does not fit goes to the
  // extended-index entry with SHN_XINDEX in the symbol; the widened
  // reserved values go out as their 16-bit forms.
  static void swap_symbol_out(kel *obj, const elf_sym *src, void *ext,
                              void *shndx) {
    const kel_record_io io(obj);
    Sym *dst = static_cast<Sym *>(ext);
    io.put(src->st_name, dst->st_name);
    io.put(src->st_value, dst->st_value);
    io.put(src->st_size, dst->st_size);
    dst->st_info[0] = src->st_info;
    dst->st_other[0] = src->st_other;
    uint32_t idx = src->st_shndx;
    // Three cases: 0xfeff is stored directly; 0xff05 lies in the gap and takes the escape; a
    // widened 0xfffffff1 skips this branch and is masked to 0xfff1 below.
    if (idx >= SHN_FILE_LORESERVE && idx < SHN_LORESERVE) {
      // A null shndx is accepted as long as no symbol needs the escape. Writing the 16-bit field
      // anyway would turn a real section into a reserved index.
      if (shndx == nullptr) abort_missing_shndx("swap_symbol_out");
      // The table entry is written in this case only, so the caller must have set it beforehand
      // for symbols that do not use it.
      io.put32(idx, shndx);
      idx = SHN_FILE_XINDEX;
    }
    io.put(idx & 0xffffu, dst->st_shndx);
  }

  static void swap_reloc_in(kel *obj, const void *ext, elf_rela *dst) {
    const kel_record_io io(obj);
    const Rel *src = static_cast<const Rel *>(ext);
    dst->r_offset = io.get(src->r_offset);
    // The info word stays packed in its class form; take it apart with the r_sym and r_type of the
    // same class.
    dst->r_info = io.get(src->r_info);
    // A Rel record has no addend field, so the shared internal form gets a zero instead of
    // leftover memory.
    dst->r_addend = 0;
  }

  // The internal addend is not looked at. A nonzero one is lost unless the caller has stored it
  // elsewhere, as REL formats do in the section contents.
  static void swap_reloc_out(kel *obj, const elf_rela *src, void *ext) {
    const kel_record_io io(obj);
    Rel *dst = static_cast<Rel *>(ext);
    io.put(src->r_offset, dst->r_offset);
    io.put(src->r_info, dst->r_info);
  }

  static void swap_reloca_in(kel *obj, const void *ext, elf_rela *dst) {
    const kel_record_io io(obj);
    const Rela *src = static_cast<const Rela *>(ext);
    dst->r_offset = io.get(src->r_offset);
    dst->r_info = io.get(src->r_info);
    // Read as signed so that negative addends survive widening: 0xfffffffc in a 32-bit record
    // becomes -4.
    dst->r_addend = io.get_signed(src->r_addend);
  }

  static void swap_reloca_out(kel *obj, const elf_rela *src, void *ext) {
    const kel_record_io io(obj);
    Rela *dst = static_cast<Rela *>(ext);
    io.put(src->r_offset, dst->r_offset);
    io.put(src->r_info, dst->r_info);
    // The cast keeps the two's complement bits: -4 becomes 0xfffffffffffffffc, whose low 32 bits,
    // 0xfffffffc, read back as -4 in the 32-bit class.
    io.put(static_cast<uint64_t>(src->r_addend), dst->r_addend);
  }

  // Converts a single entry and does not interpret the tag, so finding the DT_NULL end is the
  // caller's job. Values are not sign-extended, even when the tag makes them addresses.
  static void swap_dyn_in(kel *obj, const void *ext, elf_dyn *dst) {
    const kel_record_io io(obj);
    const Dyn *src = static_cast<const Dyn *>(ext);
    dst->d_tag = io.get(src->d_tag);
    dst->d_val = io.get(src->d_val);
  }

  static void swap_dyn_out(kel *obj, const elf_dyn *src, void *ext) {
    const kel_record_io io(obj);
    Dyn *dst = static_cast<Dyn *>(ext);
    io.put(src->d_tag, dst->d_tag);
    io.put(src->d_val, dst->d_val);
  }
};

using elf32 = elfcode<Elf32>;
using elf64 = elfcode<Elf64>;

}  // namespace kel_elf

#endif  // KEL_ELF_ELFCODE_H
