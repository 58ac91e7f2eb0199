// Reading ELF relocation sections into canonical relocations, for the
// sections they apply to and for the dynamic relocation sections of
// executables and shared objects, and the checksum of the layout-
// independent parts of a file.

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/read-util.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/object.h"
#include "kel/section.h"

using kel_elf::file_range_ok;
using kel_elf::heap_block;

namespace {

// Yields 0 for a missing header or a zero entry size, so callers can add counts without testing
// either. A trailing partial record is dropped: 80 bytes of 24-byte entries count as 3.
uint64_t entries_of(const elf_shdr *hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize
                                                 : 0;
}

// Fills COUNT canonical relocations from REL_HDR.  SYMBOLS is the vector of
// the symbol table the relocations refer to (entry k - 1 is symbol k).
template <class C>
bool slurp_reloc_table_from_section(kel *obj, kel_section *asect,
                                    elf_shdr *rel_hdr, uint64_t reloc_count,
                                    kel_reloc_entry *relents,
                                    kel_symbol **symbols, bool dynamic) {
  using code = kel_elf::elfcode<C>;
  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);

  // The entry size, not sh_type, decides the form: 24 bytes is Rela and 16 is Rel for the 64-bit
  // class, 12 and 8 for the 32-bit one. The decision holds for the whole table and also selects
  // the howto hook.
  const uint64_t entsize = rel_hdr->sh_entsize;
  const bool rela = entsize == sizeof(typename C::Rela);
  if (!rela && entsize != sizeof(typename C::Rel)) {
    // A record of another size cannot be read as either form.
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // The loop below steps through the buffer by RELOC_COUNT alone, so the count has to fit in the
  // bytes that are read.
  if (reloc_count > rel_hdr->sh_size / entsize) {
    kel_set_error(kel_error_bad_value);
    return false;
  }

  heap_block buf(kel_elf::read_range(obj, rel_hdr->sh_offset, rel_hdr->sh_size));
  if (buf.p == nullptr) return false;

  // Without a symbol vector the count is 0, so a relocation that names any symbol takes the
  // invalid-index path instead of indexing a null vector.
  const uint64_t symcount =
      symbols == nullptr ? 0
      : dynamic          ? obj->dynamic_symbol_count
                         : obj->symbol_count;
  // In executables and shared objects r_offset is an address, while canonical relocations of a
  // section hold an offset into it: r_offset 0x401010 in a section at 0x401000 becomes 0x10.
  // Dynamic relocations keep the address, since ASECT is then the table itself and not the section
  // being relocated.
  const bool section_relative =
      !dynamic && (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0;

  // A back end may supply just one of the two hooks; it then serves both forms.
  void (*const rela_hook)(kel *, kel_reloc_entry *, elf_rela *) =
      ebd->info_to_howto != nullptr ? ebd->info_to_howto
                                    : ebd->info_to_howto_rel;
  void (*const rel_hook)(kel *, kel_reloc_entry *, elf_rela *) =
      ebd->info_to_howto_rel != nullptr ? ebd->info_to_howto_rel
                                        : ebd->info_to_howto;
  void (*const hook)(kel *, kel_reloc_entry *, elf_rela *) =
      rela ? rela_hook : rel_hook;

  const uint8_t *native = static_cast<const uint8_t *>(buf.p);
  for (uint64_t i = 0; i < reloc_count; ++i, native += entsize) {
    kel_reloc_entry *relent = &relents[i];
    elf_rela rel;
    if (rela)
      code::swap_reloca_in(obj, native, &rel);
    else
      code::swap_reloc_in(obj, native, &rel);

    relent->address =
        section_relative ? rel.r_offset - asect->vma : rel.r_offset;

    const uint64_t s = C::r_sym(rel.r_info);
    // Symbol index 0 means no symbol; such a relocation is tied to the absolute section's symbol
    // so that symbol_slot is filled in either way.
    if (s == 0) {
      relent->symbol_slot = kel_abs_section_ptr->symbol_slot;
    } else if (s > symcount) {
      // A bad index is reported but does not fail the read: the entry falls back to the absolute
      // symbol and the remaining relocations are still converted.
      _kel_report("%s(%s): relocation %d has invalid symbol index %ld",
                  static_cast<const char *>(obj->filename), asect->name,
                  static_cast<int>(i), static_cast<long>(s));
      relent->symbol_slot = kel_abs_section_ptr->symbol_slot;
    } else {
      // This stores the address of a slot in the caller's vector, not the symbol itself, so the
      // vector must stay in place as long as the relocations are used. Index 1 maps to slot 0
      // because the vector leaves out the null symbol.
      relent->symbol_slot = symbols + (s - 1);
    }
    relent->addend = static_cast<kel_vma>(rel.r_addend);
    // Cleared before the hook runs so that the test after it can tell an unknown relocation type,
    // or an absent hook, from a howto that was filled in.
    relent->howto = nullptr;
    if (hook != nullptr) hook(obj, relent, &rel);
    if (relent->howto == nullptr) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  return true;
}

template <class C>
bool slurp_reloc_table(kel *obj, kel_section *asect, kel_symbol **symbols,
                       bool dynamic) {
  // A table that was read before is kept, and SYMBOLS is then ignored.
  if (asect->input_relocs != nullptr) return true;
  kel_elf_section_data *d = kel_elf_section_data_of(asect);
  // With no ELF data there are no headers to read from, which is a success only when no
  // relocations were expected.
  if (d == nullptr) return !dynamic && asect->reloc_count == 0;

  elf_shdr *rel_hdr;
  elf_shdr *rel_hdr2;
  uint64_t reloc_count, reloc_count2;
  if (!dynamic) {
    if ((asect->flags & KEL_SEC_RELOC) == 0 || asect->reloc_count == 0)
      return true;
    rel_hdr = d->rel.header_ptr;
    reloc_count = entries_of(rel_hdr);
    rel_hdr2 = d->rela.header_ptr;
    reloc_count2 = entries_of(rel_hdr2);
    // reloc_section in elf/sections.cpp added up reloc_count from these same headers. The sum must
    // still agree, because consumers walk the array by reloc_count.
    if (asect->reloc_count != reloc_count + reloc_count2) return false;
    // With both a REL and a RELA table the section holds the offset of the one attached last, so a
    // match with either header will do.
    KEL_ASSERT((rel_hdr != nullptr &&
                static_cast<uint64_t>(asect->reloc_file_offset) ==
                    rel_hdr->sh_offset) ||
               (rel_hdr2 != nullptr &&
                static_cast<uint64_t>(asect->reloc_file_offset) ==
                    rel_hdr2->sh_offset));
  } else {
    // For dynamic relocations the section is itself the table, so its own header describes the
    // records and there is no second table.
    if (asect->size == 0) return true;
    rel_hdr = &d->this_hdr;
    reloc_count = entries_of(rel_hdr);
    rel_hdr2 = nullptr;
    reloc_count2 = 0;
  }

  // The counts come from the headers: both tables must lie in the file
  // before they size the array.
  if ((rel_hdr != nullptr && reloc_count != 0 &&
       !file_range_ok(obj, rel_hdr->sh_offset, rel_hdr->sh_size)) ||
      (rel_hdr2 != nullptr && reloc_count2 != 0 &&
       !file_range_ok(obj, rel_hdr2->sh_offset, rel_hdr2->sh_size)))
    return false;

  const uint64_t total = reloc_count + reloc_count2;
  kel_reloc_entry *relents = static_cast<kel_reloc_entry *>(
      kel_alloc2(obj, total == 0 ? 1 : total, sizeof(kel_reloc_entry)));
  if (relents == nullptr) return false;

  // REL records fill the front of the array and RELA records follow: with 2 and 3 entries the
  // second call starts at relents + 2.
  if (rel_hdr != nullptr && reloc_count != 0 &&
      !slurp_reloc_table_from_section<C>(obj, asect, rel_hdr, reloc_count,
                                         relents, symbols, dynamic))
    return false;
  if (rel_hdr2 != nullptr && reloc_count2 != 0 &&
      !slurp_reloc_table_from_section<C>(obj, asect, rel_hdr2, reloc_count2,
                                         relents + reloc_count, symbols,
                                         dynamic))
    return false;

  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);
  if (ebd->slurp_secondary_reloc_section != nullptr &&
      !ebd->slurp_secondary_reloc_section(obj, asect, symbols))
    return false;

  // Set only after every step has succeeded, so a failed read leaves the section without
  // relocations and a later call starts over.
  asect->input_relocs = relents;
  return true;
}

// ---- Checksum ----

template <class C>
bool checksum_contents(kel *obj,
                       void (*process)(const void *, size_t, void *),
                       void *arg) {
  using code = kel_elf::elfcode<C>;
  kel_elf_object_data *t = kel_elf_tdata(obj);

  // The file offsets of the header tables are zeroed in a copy, so that moving those tables does
  // not change the checksum and the object's own header stays intact.
  elf_ehdr ehdr = t->ehdr;
  ehdr.e_phoff = 0;
  ehdr.e_shoff = 0;
  typename C::Ehdr xehdr;
  code::swap_ehdr_out(obj, &ehdr, &xehdr);
  process(&xehdr, sizeof xehdr, arg);

  if (t->program_headers != nullptr)
    for (uint32_t i = 0; i < t->ehdr.e_phnum; ++i) {
      typename C::Phdr xphdr;
      code::swap_phdr_out(obj, &t->program_headers[i], &xphdr);
      process(&xphdr, sizeof xphdr, arg);
    }

  // A section that cannot be read does not stop the walk; PROCESS still sees the rest, and the
  // result tells the caller that the sum is incomplete.
  bool ok = true;
  for (uint32_t i = 0; i < t->elf_section_count; ++i) {
    const elf_shdr *src = t->section_headers[i];
    if (src == nullptr) continue;
    // Work on a copy here too: sh_offset is cleared for the checksum, but the real header still
    // needs it for reading the contents.
    elf_shdr hdr = *src;
    hdr.sh_offset = 0;
    typename C::Shdr xshdr;
    code::swap_shdr_out(obj, &hdr, &xshdr);
    process(&xshdr, sizeof xshdr, arg);

    // Such a section has a size but no bytes in the file, so its header alone is fed in.
    if (hdr.sh_type == SHT_NOBITS) continue;
    if (src->contents != nullptr) {
      process(src->contents, static_cast<size_t>(hdr.sh_size), arg);
      continue;
    }
    kel_section *sec = src->section;
    if (sec == nullptr) continue;
    if (sec->contents != nullptr) {
      // The header's size and the section's size can differ, so the smaller one bounds what is
      // read from the buffer.
      const uint64_t n = hdr.sh_size < sec->size ? hdr.sh_size : sec->size;
      process(sec->contents, static_cast<size_t>(n), arg);
      continue;
    }
    // Re-read from the file; a section whose contents cannot be read makes
    // the checksum incomplete, which is reported, not hidden.
    sec->flags &= ~KEL_SEC_IN_MEMORY;
    uint8_t *contents = nullptr;
    if (!kel_malloc_and_get_section(obj, sec, &contents)) {
      std::free(contents);
      ok = false;
      continue;
    }
    const uint64_t n = hdr.sh_size < sec->size ? hdr.sh_size : sec->size;
    if (contents != nullptr) process(contents, static_cast<size_t>(n), arg);
    std::free(contents);
  }
  return ok;
}

}  // namespace

bool kel_elf64_slurp_reloc_table(kel *obj, kel_section *sec,
                                 kel_symbol **symbols, bool dynamic) {
  return slurp_reloc_table<kel_elf::Elf64>(obj, sec, symbols, dynamic);
}

bool kel_elf32_slurp_reloc_table(kel *obj, kel_section *sec,
                                 kel_symbol **symbols, bool dynamic) {
  return slurp_reloc_table<kel_elf::Elf32>(obj, sec, symbols, dynamic);
}

bool kel_elf64_checksum_contents(kel *obj,
                                 void (*process)(const void *, size_t, void *),
                                 void *arg) {
  return checksum_contents<kel_elf::Elf64>(obj, process, arg);
}

bool kel_elf32_checksum_contents(kel *obj,
                                 void (*process)(const void *, size_t, void *),
                                 void *arg) {
  return checksum_contents<kel_elf::Elf32>(obj, process, arg);
}
