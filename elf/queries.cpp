// The ELF fillers of the format-neutral query slots: symbol and relocation
// arrays (static and dynamic), empty symbols, symbol information and
// printing, architecture setting, source-line lookup, synthetic PLT
// symbols, the program-header queries and the small back-end fillers.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/read-util.h"
#include "kel/arch.h"
#include "kel/archive.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/lineinfo.h"
#include "kel/object.h"
#include "kel/query.h"
#include "kel/reloc-codes.h"
#include "kel/reloc.h"
#include "kel/section.h"
#include "kel/symbol.h"

namespace {

// The class operations, through the class record when it has them.
long slurp_symbols(kel *obj, kel_symbol **symptrs, bool dynamic) {
  // A reader in the size record takes precedence. Otherwise the ELF class picks the 64-bit or the
  // 32-bit one, and any class other than ELFCLASS64 is read as 32-bit.
  const kel_elf_size_info *si = kel_elf::size_info(obj);
  if (si->slurp_symbol_table != nullptr)
    return si->slurp_symbol_table(obj, symptrs, dynamic);
  return si->elfclass == ELFCLASS64
             ? kel_elf64_slurp_symbol_table(obj, symptrs, dynamic)
             : kel_elf32_slurp_symbol_table(obj, symptrs, dynamic);
}

bool slurp_relocs(kel *obj, kel_section *sec, kel_symbol **symbols,
                  bool dynamic) {
  // Same choice as in slurp_symbols. The callers here find the result in the section's
  // input_relocs, not in a returned array.
  const kel_elf_size_info *si = kel_elf::size_info(obj);
  if (si->slurp_reloc_table != nullptr)
    return si->slurp_reloc_table(obj, sec, symbols, dynamic);
  return si->elfclass == ELFCLASS64
             ? kel_elf64_slurp_reloc_table(obj, sec, symbols, dynamic)
             : kel_elf32_slurp_reloc_table(obj, sec, symbols, dynamic);
}

// Pointer-array bytes for the symbols of HDR: one per entry after the
// null symbol, plus the terminator.
long symtab_bytes(kel *obj, const elf_shdr &hdr) {
  // The count includes the null symbol, which is not handed out, and its place pays for the
  // terminator. A 64-bit table of 120 bytes has 120 / 24 = 5 entries: 4 symbols and a null
  // pointer, so 5 pointers.
  const uint64_t count = hdr.sh_size / kel_elf::size_info(obj)->sizeof_sym;
  // With eight-byte pointers this limit keeps the product within a signed 64-bit long; a larger
  // count could come out negative and look like a failure.
  if (count >= 0x0fffffffffffffffull) {
    kel_set_error(kel_error_file_too_big);
    return -1;
  }
  // The caller sizes its array by this answer: a table that does not lie
  // in the file must not make it allocate.
  if (count != 0 && !kel_elf::file_range_ok(obj, hdr.sh_offset, hdr.sh_size))
    return -1;
  // An empty table still needs one pointer, for the terminator.
  return static_cast<long>(count == 0 ? sizeof(kel_symbol *)
                                      : count * sizeof(kel_symbol *));
}

// Whether SEC is a dynamic relocation section: REL or RELA linked to the
// dynamic symbol table.
bool is_dynamic_reloc_section(const kel_elf_object_data *t,
                              const kel_section *sec) {
  const kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr || sec->owner == nullptr) return false;
  const elf_shdr &h = d->this_hdr;
  // A zero dynsymtab_index would match every relocation section with no link. Both functions that
  // walk the sections with this test therefore refuse an object without a dynamic symbol table
  // first.
  return h.sh_link == t->dynsymtab_index &&
         (h.sh_type == SHT_REL || h.sh_type == SHT_RELA);
}

uint64_t dynamic_reloc_entries(const kel_section *sec) {
  // The section must have ELF data, which is_dynamic_reloc_section has established for its
  // callers. A zero entry size counts as no entries instead of dividing by zero.
  const elf_shdr &h = kel_elf_section_data_of(sec)->this_hdr;
  return h.sh_entsize != 0 ? sec->size / h.sh_entsize : 0;
}

}  // namespace

// ---- Symbol tables ----

long _kel_elf_get_symtab_upper_bound(kel *obj) {
  return symtab_bytes(obj, kel_elf_tdata(obj)->symtab_header);
}

long _kel_elf_get_dynamic_symtab_upper_bound(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // Index 0 means the object has no dynamic symbol table. Asking for its size is then an invalid
  // operation, not an empty answer.
  if (t->dynsymtab_index == 0) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  return symtab_bytes(obj, t->dynsymtab_header);
}

long _kel_elf_canonicalize_symtab(kel *obj, kel_symbol **alocation) {
  const long count = slurp_symbols(obj, alocation, false);
  // The count is kept because _kel_elf_slurp_secondary_reloc_section checks symbol indexes against
  // it. A failed read leaves the earlier count in place.
  if (count >= 0) obj->symbol_count = static_cast<uint32_t>(count);
  return count;
}

long _kel_elf_canonicalize_dynamic_symtab(kel *obj, kel_symbol **alocation) {
  const long count = slurp_symbols(obj, alocation, true);
  if (count >= 0) obj->dynamic_symbol_count = static_cast<uint32_t>(count);
  return count;
}

// ---- Relocations ----

long _kel_elf_get_reloc_upper_bound(kel *obj, kel_section *asect) {
  // The count comes from the relocation headers; the caller sizes its
  // array by this answer, so the tables must lie in the file.
  if (asect->reloc_count != 0)
    if (const kel_elf_section_data *d = kel_elf_section_data_of(asect))
      for (const elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr})
        if (h != nullptr && !kel_elf::file_range_ok(obj, h->sh_offset, h->sh_size))
          return -1;
  // The extra pointer is for the null that _kel_elf_canonicalize_reloc writes after the last
  // entry. The sum is done in 64 bits so that adding one cannot wrap a 32-bit count.
  return static_cast<long>((static_cast<uint64_t>(asect->reloc_count) + 1) *
                           sizeof(kel_reloc_entry *));
}

long _kel_elf_canonicalize_reloc(kel *obj, kel_section *section,
                                 kel_reloc_entry **relptr,
                                 kel_symbol **symbols) {
  // The entries are read into the section first; relptr then receives pointers into that array, so
  // they stay owned by the section side and not by the caller.
  if (!slurp_relocs(obj, section, symbols, false)) return -1;
  kel_reloc_entry *tblptr = section->input_relocs;
  uint32_t i = 0;
  // A section without an entry array leaves i at 0, so the caller gets only the terminator and a
  // count of 0.
  for (; tblptr != nullptr && i < section->reloc_count; ++i)
    relptr[i] = tblptr++;
  relptr[i] = nullptr;
  return static_cast<long>(i);
}

long _kel_elf_get_dynamic_reloc_upper_bound(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t->dynsymtab_index == 0) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  // Starts at one for the terminator. Two sections of 3 and 5 entries give 9 pointers.
  uint64_t count = 1;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (is_dynamic_reloc_section(t, s)) {
      if (!kel_elf::file_range_ok(obj, kel_elf_section_data_of(s)->this_hdr.sh_offset,
                                  s->size))
        return -1;
      count += dynamic_reloc_entries(s);
      // Checked after each section, so the running total stays small enough for the multiplication
      // by the pointer size below.
      if (count > 0x0fffffffffffffffull) {
        kel_set_error(kel_error_file_too_big);
        return -1;
      }
    }
  return static_cast<long>(count * sizeof(kel_reloc_entry *));
}

long _kel_elf_canonicalize_dynamic_reloc(kel *obj, kel_reloc_entry **storage,
                                         kel_symbol **syms) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t->dynsymtab_index == 0) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  long total = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    // The sections are chosen and counted with the same two helpers as in the upper bound
    // function. The two walks must stay in step, or the caller's array would be too short.
    if (!is_dynamic_reloc_section(t, s)) continue;
    if (!slurp_relocs(obj, s, syms, true)) return -1;
    const uint64_t count = dynamic_reloc_entries(s);
    kel_reloc_entry *p = s->input_relocs;
    if (p == nullptr) continue;
    // storage itself moves forward, so each section's pointers follow those of the one before, and
    // the single terminator goes after the last.
    for (uint64_t i = 0; i < count; ++i) *storage++ = p++;
    total += static_cast<long>(count);
  }
  *storage = nullptr;
  return total;
}

// ---- Symbols ----

kel_symbol *_kel_elf_make_empty_symbol(kel *obj) {
  // The whole ELF record is allocated, zeroed, although only its generic part is returned. Other
  // functions here cast a kel_symbol pointer back to kel_elf_symbol, which needs the generic part
  // to stay the first member.
  kel_elf_symbol *sym =
      static_cast<kel_elf_symbol *>(kel_zalloc(obj, sizeof(kel_elf_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = obj;
  return &sym->symbol;
}

void _kel_elf_get_symbol_info(kel *, kel_symbol *symbol,
                              kel_symbol_info_record *ret) {
  kel_symbol_info(symbol, ret);
}

void kel_elf_print_symbol(kel *obj, void *filep, kel_symbol *symbol,
                          kel_print_symbol_type how) {
  FILE *file = static_cast<FILE *>(filep);
  switch (how) {
    case kel_print_symbol_name:
      std::fprintf(file, "%s", symbol->name);
      break;
    case kel_print_symbol_more:
      std::fprintf(file, "elf ");
      kel_fprintf_vma(obj, file, symbol->value);
      std::fprintf(file, " %lx", static_cast<unsigned long>(symbol->flags));
      break;
    case kel_print_symbol_all: {
      const char *section_name =
          symbol->section != nullptr ? symbol->section->name : "(*none*)";
      const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
      const char *name = nullptr;
      // A hook that returns a name replaces the generic value and flags output. A null name, or no
      // hook, selects that generic output and the symbol's own name.
      if (bed->print_symbol_hook != nullptr)
        name = bed->print_symbol_hook(obj, filep, symbol);
      if (name == nullptr) {
        name = symbol->name;
        kel_print_symbol_vandf(obj, filep, symbol);
      }
      std::fprintf(file, " %s\t", section_name);
      // Synthetic symbols are bare kel_symbols without an ELF record.
      static constexpr kel_elf_symbol no_elf_record{};
      const kel_elf_symbol *esym =
          (symbol->flags & KEL_SYM_SYNTHETIC) != 0
              ? &no_elf_record
              : reinterpret_cast<const kel_elf_symbol *>(symbol);
      // For a common symbol ELF keeps the alignment in st_value, so that is the useful figure; for
      // others the size is printed. A synthetic symbol prints zero from the empty record.
      kel_fprintf_vma(obj, file,
                      symbol->section != nullptr &&
                              (symbol->section->flags & KEL_SEC_COMMON) != 0
                          ? esym->esym.st_value
                          : esym->esym.st_size);
      bool hidden = false;
      const char *version =
          _kel_elf_get_symbol_version_string(obj, symbol, &hidden);
      if (version != nullptr) {
        // Both forms take 13 columns for short versions. "V1" gives two spaces plus an 11-wide
        // field, or " (V1)", 5 characters, followed by 10 - 2 = 8 spaces. The clamp to 10 keeps
        // the unsigned subtraction from wrapping on long names.
        if (!hidden) {
          std::fprintf(file, "  %-11s", version);
        } else {
          std::fprintf(file, " (%s)", version);
          for (size_t i = 10 - (std::strlen(version) < 10 ? std::strlen(version) : 10);
               i > 0; --i)
            std::putc(' ', file);
        }
      }
      // The whole byte is compared, not just the visibility bits. With any other bit set, as in
      // 0x82, the value is printed in hexadecimal even though its low bits say hidden.
      switch (esym->esym.st_other) {
        case 0: break;
        case STV_INTERNAL: std::fprintf(file, " .internal"); break;
        case STV_HIDDEN: std::fprintf(file, " .hidden"); break;
        case STV_PROTECTED: std::fprintf(file, " .protected"); break;
        default:
          std::fprintf(file, " 0x%02x", static_cast<unsigned>(esym->esym.st_other));
          break;
      }
      std::fprintf(file, " %s", name);
      break;
    }
  }
}

// ELF objects have no line-number records of their own; the slot is also
// reached from writers of other formats, so it answers instead of ending
// the process.
coff_lineno_cache *_kel_elf_get_lineno(kel *, kel_symbol *) { return nullptr; }

void _kel_elf_no_info_to_howto(kel *, kel_reloc_entry *, elf_rela *) {
  // The function returns nothing and so cannot report failure; being called at all ends the
  // process.
  _kel_abort("elf", __LINE__, "_kel_elf_no_info_to_howto");
}

// ---- Close ----

// Everything the ELF reader keeps lives in the object's pool except the
// buffers of the DWARF cache; then comes the cleanup every object gets
// (archive members and caches).
bool _kel_elf_close_and_cleanup(kel *obj) {
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  // The format is tested before the ELF data is looked into, since an archive must not be treated
  // as holding any. Output data exists only for some objects, hence the chain of null tests.
  if (obj->format != kel_format_archive && tdata != nullptr &&
      tdata->output_data != nullptr && tdata->output_data->shstrtab != nullptr) {
    _kel_elf_strtab_free(tdata->output_data->shstrtab);
    // Cleared after the release so that a second pass through here does not free the table again.
    tdata->output_data->shstrtab = nullptr;
  }
  // This must come before the archive cleanup at the end, which is given the object itself; the
  // ELF data has to be intact while its separately allocated buffers are released.
  if (obj->format == kel_format_object && kel_elf_tdata(obj) != nullptr) {
    _kel_dwarf2_cleanup_debug_info(obj, &kel_elf_tdata(obj)->dwarf2_cache);
    // The symbol summary duplicate-group checks made, when no final link
    // released it.
    std::free(kel_elf_tdata(obj)->symbol_buffer);
    kel_elf_tdata(obj)->symbol_buffer = nullptr;
  }
  return _kel_archive_close_and_cleanup(obj);
}

// ---- Architecture ----

bool _kel_elf_set_arch_mach(kel *obj, kel_architecture arch,
                            unsigned long machine) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // A back end tied to one architecture refuses a different one. An unknown architecture on either
  // side passes, and the generic setter has the final word.
  if (arch != kel_arch_unknown && bed != nullptr &&
      bed->arch != kel_arch_unknown && bed->arch != arch)
    return false;
  return kel_default_set_arch_mach(obj, arch, machine);
}

// ---- Foreign relocations ----

bool _kel_elf_validate_reloc(kel *obj, kel_reloc_entry *areloc) {
  // A symbol from an object of the same target means the relocation already uses this target's
  // howto, so nothing is changed. A null symbol, or one without an owner, goes on to the
  // conversion.
  kel_symbol *sym = *areloc->symbol_slot;
  if (sym != nullptr && sym->owner != nullptr &&
      sym->owner->target == obj->target)
    return true;

  const kel_reloc_howto *old = areloc->howto;
  kel_reloc_code code = KEL_RELOC_UNUSED;
  // The foreign howto is reduced to two properties, its width and whether it is PC-relative, and
  // mapped to a generic code. Widths not listed leave the code unused and end in the error below;
  // 14 and 26 bits, for instance, are accepted only for absolute relocations.
  if (old != nullptr && old->pc_relative) {
    switch (old->bit_size) {
      case 8: code = KEL_RELOC_8_PCREL; break;
      case 12: code = KEL_RELOC_12_PCREL; break;
      case 16: code = KEL_RELOC_16_PCREL; break;
      case 24: code = KEL_RELOC_24_PCREL; break;
      case 32: code = KEL_RELOC_32_PCREL; break;
      case 64: code = KEL_RELOC_64_PCREL; break;
      default: break;
    }
  } else if (old != nullptr) {
    switch (old->bit_size) {
      case 8: code = KEL_RELOC_8; break;
      case 14: code = KEL_RELOC_14; break;
      case 16: code = KEL_RELOC_16; break;
      case 26: code = KEL_RELOC_26; break;
      case 32: code = KEL_RELOC_32; break;
      case 64: code = KEL_RELOC_64; break;
      default: break;
    }
  }
  const kel_reloc_howto *howto =
      code != KEL_RELOC_UNUSED ? kel_reloc_type_lookup(obj, code) : nullptr;
  if (howto == nullptr) {
    _kel_report("%B: unsupported relocation type %s", kel_diag_object(obj),
                old != nullptr && old->name != nullptr ? old->name : "(null)");
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // old cannot be null here: without it no code is chosen, and the function has already returned
  // for want of a howto.
  if (old->pc_relative && howto->pc_offset_included != old->pc_offset_included) {
    // The two howtos disagree on whether the place's offset is part of the calculation, so the
    // addend makes up the difference. With address 0x10 and addend 4, moving to a howto that
    // includes the offset gives 0x14.
    if (howto->pc_offset_included)
      areloc->addend += areloc->address;
    else
      areloc->addend -= areloc->address;
  }
  // Replaced only after the addend has been adjusted, so a failed conversion leaves the relocation
  // untouched.
  areloc->howto = howto;
  return true;
}

// ---- Line lookup ----
//
// DWARF 2-4, then DWARF 1, then stabs, then the symbol table.

namespace {

bool dwarf2_nearest_line(kel *obj, kel_symbol **symbols, kel_symbol *symbol,
                         kel_section *section, kel_vma offset,
                         const char **filename_ptr,
                         const char **functionname_ptr, unsigned int *line_ptr,
                         unsigned int *discriminator_ptr, void **cache) {
  // The caller's cache slot is passed by address, so parsed debug information survives between
  // lookups. _kel_elf_close_and_cleanup releases it through the same slot.
  return _kel_dwarf2_find_nearest_line(
      obj, symbols, symbol, section, offset, filename_ptr, functionname_ptr,
      line_ptr, discriminator_ptr, dwarf_debug_sections, 0, cache);
}

bool dwarf1_nearest_line(kel *obj, kel_symbol **symbols, kel_section *section,
                         kel_vma offset, const char **filename_ptr,
                         const char **functionname_ptr, unsigned int *line_ptr) {
  return _kel_dwarf1_find_nearest_line(obj, symbols, section, offset,
                                       filename_ptr, functionname_ptr, line_ptr);
}

bool stabs_nearest_line(kel *obj, kel_symbol **symbols, kel_section *section,
                        kel_vma offset, bool *found, const char **filename_ptr,
                        const char **functionname_ptr, unsigned int *line_ptr,
                        void **cache) {
  return _kel_stab_section_find_nearest_line(obj, symbols, section, offset,
                                             found, filename_ptr,
                                             functionname_ptr, line_ptr, cache);
}

bool dwarf2_inliner_info(kel *obj, const char **filename_ptr,
                         const char **functionname_ptr, unsigned int *line_ptr,
                         void **cache) {
  return _kel_dwarf2_find_inliner_info(obj, filename_ptr, functionname_ptr,
                                       line_ptr, cache);
}

}  // namespace

bool _kel_elf_find_nearest_line(kel *obj, kel_symbol **symbols,
                                kel_section *section, kel_vma offset,
                                const char **filename_ptr,
                                const char **functionname_ptr,
                                unsigned int *line_ptr,
                                unsigned int *discriminator_ptr) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // The DWARF 1 reader runs only when the DWARF 2 reader finds nothing. Only the first of them can
  // supply a discriminator.
  bool dwarf_found =
      dwarf2_nearest_line(obj, symbols, nullptr, section, offset,
                          filename_ptr, functionname_ptr, line_ptr,
                          discriminator_ptr, &t->dwarf2_cache) ||
      dwarf1_nearest_line(obj, symbols, section, offset, filename_ptr,
                          functionname_ptr, line_ptr);
  if (dwarf_found) {
    // Debug information may give a line but no function. The symbol table then fills the gap, and
    // its file name is used only if none was found, so the debug information keeps priority.
    if (functionname_ptr != nullptr && *functionname_ptr == nullptr) {
      const char *file = nullptr;
      (void)_kel_elf_find_function(obj, symbols, section, offset, &file,
                                   functionname_ptr);
      if (filename_ptr != nullptr && *filename_ptr == nullptr)
        *filename_ptr = file;
    }
    return true;
  }

  bool found = false;
  // False here is a failure of the stabs reader and ends the lookup; finding nothing is reported
  // separately through found.
  if (!stabs_nearest_line(obj, symbols, section, offset, &found,
                          filename_ptr, functionname_ptr, line_ptr,
                          &t->stabs_line_cache))
    return false;
  // A stabs hit counts only if it brought a function name or a nonzero line. A file name alone is
  // not enough, and the symbol table is tried next.
  if (found && ((functionname_ptr != nullptr && *functionname_ptr != nullptr) ||
                (line_ptr != nullptr && *line_ptr != 0)))
    return true;
  if (symbols == nullptr) return false;
  if (_kel_elf_find_function(obj, symbols, section, offset, filename_ptr,
                             functionname_ptr) == nullptr)
    return false;
  // The symbol table knows functions and files but no lines, so the line is reported as 0.
  if (line_ptr != nullptr) *line_ptr = 0;
  return true;
}

bool _kel_elf_find_line(kel *obj, kel_symbol **symbols, kel_symbol *symbol,
                        const char **filename_ptr, unsigned int *line_ptr) {
  // Looks up where a symbol is declared, so the symbol takes the place of a section and offset.
  // Only the DWARF 2 reader is asked.
  return dwarf2_nearest_line(obj, symbols, symbol, nullptr, 0, filename_ptr,
                             nullptr, line_ptr, nullptr,
                             &kel_elf_tdata(obj)->dwarf2_cache);
}

bool _kel_elf_find_inliner_info(kel *obj, const char **filename_ptr,
                                const char **functionname_ptr,
                                unsigned int *line_ptr) {
  // Uses the same DWARF cache as _kel_elf_find_nearest_line, on which it depends for the position
  // whose inlining is being unwound.
  return dwarf2_inliner_info(obj, filename_ptr, functionname_ptr, line_ptr,
                             &kel_elf_tdata(obj)->dwarf2_cache);
}

// ---- Synthetic PLT symbols ----

long _kel_elf_get_synthetic_symtab(kel *obj, long, kel_symbol **,
                                   long dynsymcount, kel_symbol **dynsyms,
                                   kel_symbol **ret) {
  *ret = nullptr;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // Returns 0 with *ret null when the object has nothing to offer: it is not linked, has no
  // dynamic symbols, or its back end cannot place PLT entries. Only failures to read or allocate
  // return -1.
  if ((obj->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_EXECUTABLE)) == 0 ||
      dynsymcount <= 0 || bed->plt_sym_val == nullptr)
    return 0;

  const char *relplt_name = bed->plt_reloc_section_name;
  // The back end may name the section itself; otherwise the name follows from whether it uses RELA
  // or REL for the PLT.
  if (relplt_name == nullptr)
    relplt_name = bed->rela_for_plt_and_copy ? ".rela.plt" : ".rel.plt";
  kel_section *relplt = kel_get_section_by_name(obj, relplt_name);
  if (relplt == nullptr || kel_elf_section_data_of(relplt) == nullptr) return 0;
  const elf_shdr &hdr = kel_elf_section_data_of(relplt)->this_hdr;
  // The name alone is not enough. The relocations must refer to the dynamic symbol table, because
  // dynsyms is what they are resolved against.
  if (hdr.sh_link != kel_elf_tdata(obj)->dynsymtab_index ||
      (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return 0;
  kel_section *plt = kel_get_section_by_name(obj, ".plt");
  if (plt == nullptr) return 0;

  if (!slurp_relocs(obj, relplt, dynsyms, true)) return -1;
  const uint64_t count = hdr.sh_entsize != 0 ? relplt->size / hdr.sh_entsize : 0;
  const unsigned step = bed->size_info->int_rels_per_ext_rel != 0
                            ? bed->size_info->int_rels_per_ext_rel
                            : 1;
  kel_reloc_entry *relocs = relplt->input_relocs;
  if (relocs == nullptr) return 0;

  // One block: the symbols, then their names.
  uint64_t size = count * sizeof(kel_symbol);
  for (uint64_t i = 0; i < count; i += step) {
    const kel_reloc_entry *p = &relocs[i];
    // sizeof("@plt") is 5 and includes the terminator, so "puts" takes 4 + 5 = 9 bytes. An addend
    // reserves 19 more, for "+0x" and up to 16 digits, whatever its real length.
    size += std::strlen((*p->symbol_slot)->name) + sizeof("@plt");
    if (p->addend != 0) size += sizeof("+0x") - 1 + 16;
  }
  // At least one byte is requested, so a null result can only mean that the allocation failed.
  kel_symbol *s = static_cast<kel_symbol *>(kel_malloc(size == 0 ? 1 : size));
  if (s == nullptr) return -1;
  // The names start after room for count symbols, not after the last one used; entries skipped
  // below merely leave space unused.
  char *names = reinterpret_cast<char *>(s + count);

  long n = 0;
  for (uint64_t i = 0; i < count; i += step) {
    const kel_reloc_entry *p = &relocs[i];
    const kel_vma addr = bed->plt_sym_val(i, plt, p);
    // All ones is the back end's answer for a relocation without a PLT entry. n advances only for
    // symbols kept, so the returned array has no gaps.
    if (addr == ~kel_vma{0}) continue;
    kel_symbol *sym = &s[n];
    *sym = **p->symbol_slot;
    // The copy is now a defined symbol, so one that is not local is marked global; each copy ends
    // up with one of the two bindings.
    if ((sym->flags & KEL_SYM_LOCAL) == 0) sym->flags |= KEL_SYM_GLOBAL;
    sym->flags |= KEL_SYM_SYNTHETIC;
    sym->section = plt;
    // Symbol values are relative to their section: an entry at 0x1030 in a ".plt" at 0x1020 gets
    // the value 0x10.
    sym->value = addr - plt->vma;
    sym->client_word.p = nullptr;
    sym->name = names;
    const size_t len = std::strlen((*p->symbol_slot)->name);
    std::memcpy(names, (*p->symbol_slot)->name, len);
    names += len;
    if (p->addend != 0) {
      // sprintf returns the length without its terminator, so the copy of "@plt" overwrites that
      // null and the name continues: "puts+0x10@plt".
      names += std::sprintf(names, "+0x%" PRIx64, static_cast<uint64_t>(p->addend));
    }
    std::memcpy(names, "@plt", sizeof("@plt"));
    names += sizeof("@plt");
    ++n;
  }
  *ret = s;
  // The names live in the same block as the symbols, so they last exactly as long as the array the
  // caller receives.
  return n;
}

// ---- Program headers ----

long kel_get_elf_phdr_upper_bound(kel *obj) {
  // The ELF data may be read only once the target is known to be ELF; the flavour test must stay
  // first.
  if (obj->target->flavour != kel_flavour_elf) {
    kel_set_error(kel_error_wrong_format);
    return -1;
  }
  return static_cast<long>(kel_elf_tdata(obj)->ehdr.e_phnum * sizeof(elf_phdr));
}

int kel_get_elf_phdrs(kel *obj, void *phdrs) {
  if (obj->target->flavour != kel_flavour_elf) {
    kel_set_error(kel_error_wrong_format);
    return -1;
  }
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // The caller's array must hold this many headers, the size given by
  // kel_get_elf_phdr_upper_bound.
  const uint32_t num = t->ehdr.e_phnum;
  if (num != 0 && t->program_headers != nullptr)
    std::memcpy(phdrs, t->program_headers, num * sizeof(elf_phdr));
  return static_cast<int>(num);
}

// ---- Small fillers ----

void _kel_elf_post_process_headers(kel *obj, kel_link_info *) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  t->ehdr.e_ident[EI_OSABI] = static_cast<uint8_t>(bed->ei_osabi);
  // GNU-specific symbol kinds need the GNU OSABI value for other tools to read them properly. It
  // is set only when the back end names no OSABI of its own, so a specific choice is never
  // overridden.
  if (bed->ei_osabi == ELFOSABI_NONE && t->special_symbol_kinds != 0)
    t->ehdr.e_ident[EI_OSABI] = ELFOSABI_GNU;
}

kel_elf_reloc_type_class _kel_elf_reloc_type_class(const kel_link_info *,
                                                   const kel_section *,
                                                   const elf_rela *) {
  return reloc_class_normal;
}

bool _kel_elf_is_function_type(unsigned int type) {
  // An indirect function symbol also marks code, its resolver, so it counts as a function.
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

kel_size_type _kel_elf_maybe_function_sym(const kel_symbol *sym,
                                          kel_section *sec,
                                          kel_vma *code_off) {
  // Flags that rule a symbol out as the start of code. The return value is a size: 0 means not a
  // candidate, and *code_off is then left unset.
  constexpr uint32_t not_code = KEL_SYM_SECTION | KEL_SYM_FILE |
                                KEL_SYM_OBJECT | KEL_SYM_THREAD_LOCAL |
                                KEL_SYM_RELC | KEL_SYM_SRELC;
  if ((sym->flags & not_code) != 0 || sym->section != sec) return 0;
  *code_off = sym->value;
  // Must come before the cast below: a synthetic symbol has no ELF record behind it to read a size
  // from.
  if ((sym->flags & KEL_SYM_SYNTHETIC) != 0) return 1;
  const kel_size_type size =
      reinterpret_cast<const kel_elf_symbol *>(sym)->esym.st_size;
  // A candidate whose size is unknown reports 1, because 0 would say it is not a function.
  return size != 0 ? size : 1;
}

unsigned int _kel_elf_symbol_section_index(kel *, kel_elf_symbol *sym) {
  // Reserved indexes pass through unchanged; an ordinary section number, such as 5, is answered
  // with SHN_ABS.
  return sym->esym.st_shndx >= SHN_LORESERVE ? sym->esym.st_shndx : SHN_ABS;
}

// ---- Secondary relocation sections ----

namespace {

// Whether the object has any secondary relocation section: found once per
// object, so that reading the relocations of every section stays linear.
struct secondary_presence {
  const kel *owner;
  // Compared along with the pointer, so that a new object placed at a closed one's address is not
  // taken for it when its id differs.
  uint32_t id;
  bool present;
};
// Holds one object for the whole process, so switching between objects repeats the walk. The null
// owner matches no real object, which makes the first query do the search.
constinit secondary_presence last_secondary_check = {nullptr, 0, false};

// The walk stops at the first secondary section. The answer reflects the section list at the time
// of the first query, so the sections must have been made by then.
bool has_secondary_sections(kel *obj) {
  if (last_secondary_check.owner == obj &&
      last_secondary_check.id == obj->id)
    return last_secondary_check.present;
  bool present = false;
  for (kel_section *r = obj->first_section; r != nullptr && !present;
       r = r->next) {
    const kel_elf_section_data *d = kel_elf_section_data_of(r);
    present = d != nullptr && d->this_hdr.sh_type == KEL_SHT_SECONDARY_RELOC;
  }
  last_secondary_check = {obj, obj->id, present};
  return present;
}

}  // namespace

bool _kel_elf_init_secondary_reloc_section(kel *obj, elf_shdr *hdr,
                                           const char *name,
                                           unsigned int shindex) {
  // Only RELA is accepted, because the reader below decodes each record as RELA.
  if (hdr->sh_type != SHT_RELA) return false;
  // The type is changed before the section is made, so that the section's header carries the mark
  // that has_secondary_sections and the reader look for.
  hdr->sh_type = KEL_SHT_SECONDARY_RELOC;
  return _kel_elf_make_section_from_shdr(obj, hdr, name,
                                         static_cast<int>(shindex));
}

bool _kel_elf_slurp_secondary_reloc_section(kel *obj, kel_section *sec,
                                            kel_symbol **symbols) {
  const kel_elf_section_data *sd = kel_elf_section_data_of(sec);
  if (sd == nullptr || !has_secondary_sections(obj)) return true;
  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);
  const kel_elf_size_info *si = ebd->size_info;
  // The symbol index sits at a different place in r_info for each size: bits 8 and up in 32-bit
  // files, 32 and up in 64-bit ones. Index 5 comes from 0x507 in the first and from 0x500000007 in
  // the second.
  uint64_t (*const r_sym)(uint64_t) =
      si->arch_size == 32 ? elf32_r_sym : elf64_r_sym;
  const bool relative =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0;
  // The count is the one _kel_elf_canonicalize_symtab stored, so the symbols must be read before
  // this is called, and symbols must be that array. Without an array the limit is 0 and every
  // nonzero index is rejected.
  const uint64_t symcount = symbols != nullptr ? obj->symbol_count : 0;

  // Problems clear this flag but do not stop the walk, so one bad section or record does not hide
  // the others.
  bool result = true;
  for (kel_section *r = obj->first_section; r != nullptr; r = r->next) {
    kel_elf_section_data *rd = kel_elf_section_data_of(r);
    if (rd == nullptr) continue;
    const elf_shdr &hdr = rd->this_hdr;
    // sh_info names the section the relocations apply to; several secondary sections may name the
    // same one, and each is handled.
    if (hdr.sh_type != KEL_SHT_SECONDARY_RELOC ||
        hdr.sh_info != static_cast<uint32_t>(sd->this_idx))
      continue;
    // Each record is read as RELA: smaller records cannot be stepped over.
    if (hdr.sh_entsize < si->sizeof_rela) {
      kel_set_error(kel_error_bad_value);
      result = false;
      continue;
    }
    kel_elf::heap_block buf(kel_elf::read_range(obj, hdr.sh_offset, hdr.sh_size));
    if (buf.p == nullptr) {
      result = false;
      continue;
    }
    // The test above also rules out a zero divisor. Records larger than RELA are stepped by their
    // own size, and a partial record at the end is dropped.
    const uint64_t count = hdr.sh_size / hdr.sh_entsize;
    kel_reloc_entry *relocs = static_cast<kel_reloc_entry *>(
        kel_alloc2(obj, count == 0 ? 1 : count, sizeof(kel_reloc_entry)));
    if (relocs == nullptr) {
      result = false;
      continue;
    }
    const uint8_t *native = static_cast<const uint8_t *>(buf.p);
    for (uint64_t i = 0; i < count; ++i, native += hdr.sh_entsize) {
      elf_rela rela;
      si->swap_reloca_in(obj, native, &rela);
      kel_reloc_entry *internal = &relocs[i];
      // Linked files store virtual addresses, while a kel_reloc_entry holds an offset in its
      // section: 0x401010 in a section at 0x401000 becomes 0x10. An address below the section
      // wraps to a huge value and is caught by the next test.
      internal->address = relative ? rela.r_offset - sec->vma : rela.r_offset;
      // A place outside the section cannot be relocated, nor mapped to the
      // output by the users of the relocation.
      if (internal->address >= sec->size) {
        _kel_report("%B(%A): relocation %d has invalid offset %#" PRIx64,
                    kel_diag_object(obj), kel_diag_section(sec),
                    static_cast<int>(i),
                    static_cast<uint64_t>(internal->address));
        kel_set_error(kel_error_bad_value);
        result = false;
      }
      const uint64_t k = r_sym(rela.r_info);
      if (k == 0) {
        // Index 0 means no symbol, so the absolute section's symbol stands in and the slot is
        // never left unset.
        internal->symbol_slot = kel_abs_section_ptr->symbol_slot;
      } else if (k > symcount) {
        _kel_report("%B(%A): relocation %d has invalid symbol index %ld",
                    kel_diag_object(obj), kel_diag_section(sec),
                    static_cast<int>(i), static_cast<long>(k));
        kel_set_error(kel_error_bad_value);
        internal->symbol_slot = kel_abs_section_ptr->symbol_slot;
        result = false;
      } else {
        // The array leaves out the null symbol, so index k is at k - 1; index 1 is symbols[0]. The
        // flag on the next line marks the symbol as one to keep.
        internal->symbol_slot = symbols + (k - 1);
        (*internal->symbol_slot)->flags |= KEL_SYM_KEEP;
      }
      internal->addend = static_cast<kel_vma>(rela.r_addend);
      // Cleared first, so that a hook that does not know the type, or no hook at all, shows up as
      // null in the test below.
      internal->howto = nullptr;
      if (ebd->info_to_howto != nullptr)
        ebd->info_to_howto(obj, internal, &rela);
      if (internal->howto == nullptr) result = false;
    }
    // The entries are attached to the secondary section, not to SEC, and are stored even when some
    // were reported as bad; the result tells the caller about those.
    rd->section_info = relocs;
  }
  return result;
}
