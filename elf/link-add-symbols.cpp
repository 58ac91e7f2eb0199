// Adding the symbols of an ELF input to a link whose hash table is not an
// ELF link hash table (the generic linker's); archives go to the member
// selection of the ELF linker.
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/file-range.h"
#include "elf-link/archive-members.h"
#include "elf-link/elf-link.h"
#include "elf/elfcode.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// Whether a section was discarded from the link.
bool discarded_section(const kel_section *sec) {
  // An absolute output section marks the discard. Sections with info_kind 2 or 4 are exempt, so
  // their symbols stay defined even when they map there.
  return sec->output_section != nullptr &&
         kel_is_abs_section(sec->output_section) && sec->info_kind != 2 &&
         sec->info_kind != 4;
}

// A back end with its own hook decides alone which symbols are common; SHN_COMMON is the test only
// without one.
bool common_definition(const kel_elf_backend_data *bed, elf_sym *sym) {
  if (bed->common_definition != nullptr) return bed->common_definition(sym);
  return sym->st_shndx == SHN_COMMON;
}

// The ".gnu.warning." sections of an input become warning symbols.
bool add_warning_sections(kel *obj, kel_link_info *info, bool collect) {
  static const char prefix[] = ".gnu.warning.";
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if (strncmp(s->name, prefix, sizeof prefix - 1) != 0) continue;
    // The prefix is 13 characters, and sizeof counts its terminator too, hence the - 1. A section
    // ".gnu.warning.foo" gives a warning on the symbol "foo".
    const char *name = s->name + sizeof prefix - 1;
    // The message's bytes must be in the file before they size a buffer.
    if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 &&
        !kel_file_range_exists(obj, static_cast<uint64_t>(s->file_offset),
                               s->size, kel_error_file_truncated))
      return false;
    // One byte more than the section, since its text need not end in a NUL.
    auto *msg = static_cast<char *>(kel_alloc(obj, s->size + 1));
    if (msg == nullptr) return false;
    if (s->size != 0 && !kel_get_section_contents(obj, s, msg, 0, s->size))
      return false;
    msg[s->size] = '\0';
    kel_link_hash_entry *h = nullptr;
    if (!_kel_generic_link_add_one_symbol(info, obj, name, KEL_SYM_WARNING, s,
                                          0, msg, false, collect, &h))
      return false;
    // The message is already in MSG, so for an executable the section can be emptied and excluded
    // from the output. Other output kinds keep it.
    if (info->output_kind == KEL_LINK_OUTPUT_PDE ||
        info->output_kind == KEL_LINK_OUTPUT_PIE) {
      s->size = 0;
      s->flags |= KEL_SEC_EXCLUDE;
    }
  }
  return true;
}

// Enters the non-local symbols of one object into the generic hash table, after its warning
// sections. A shared object is refused, and an object without a symbol table succeeds with nothing
// added.
bool add_object_symbols(kel *obj, kel_link_info *info) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  const bool elf_table = info->link_hash != nullptr &&
                         info->link_hash->type == kel_link_hash_table_elf;
  if ((obj->flags & KEL_FLAG_DYNAMIC) != 0) {
    if (info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  (void)elf_table;
  const bool collect = bed->collect_constructors;

  // This only reports: the link goes on with the alternative machine code.
  if (info->warn_alternate_machine && info->callbacks->einfo != nullptr) {
    const int machine = static_cast<int>(tdata->ehdr.e_machine);
    if (machine != bed->em_machine &&
        ((bed->alt_mach_code[0] != 0 && machine == bed->alt_mach_code[0]) ||
         (bed->alt_mach_code[1] != 0 && machine == bed->alt_mach_code[1])))
      info->callbacks->einfo(
          _("%P: alternate ELF machine code found (%d) in %B, expecting %d\n"),
          machine, obj, static_cast<int>(bed->em_machine));
  }

  if (!add_warning_sections(obj, info, collect)) return false;

  // The first section alone decides this for the whole input.
  const bool just_syms =
      obj->first_section != nullptr && obj->first_section->info_kind == 4;

  elf_shdr *hdr = &tdata->symtab_header;
  const unsigned int symsize = bed->size_info->sizeof_sym;
  if (hdr->sh_size == 0 || symsize == 0) return true;
  const uint64_t symcount = hdr->sh_size / symsize;
  // sh_info is the index of the first non-local symbol, so reading can start there. With 24-byte
  // symbols, sh_size 240 and sh_info 4, six symbols are read from index 4. A bad symbol table is
  // read from index 0, and the STB_LOCAL test below drops its locals.
  const uint64_t extsymoff = tdata->bad_symtab ? 0 : hdr->sh_info;
  if (extsymoff >= symcount) return true;
  const uint64_t extsymcount = symcount - extsymoff;
  elf_sym *isymbuf = kel_elf_get_elf_syms(obj, hdr, extsymcount, extsymoff,
                                          nullptr, nullptr, nullptr);
  if (isymbuf == nullptr) return false;

  bool ok = true;
  for (uint64_t i = 0; i < extsymcount && ok; ++i) {
    elf_sym *isym = &isymbuf[i];
    const unsigned int bind = ELF_ST_BIND(isym->st_info);
    // Undefined and common globals keep flags 0; their section tells the linker what they are.
    uint32_t flags = 0;
    if (bind == STB_LOCAL) continue;
    if (bind == STB_GLOBAL) {
      if (isym->st_shndx != SHN_UNDEF && !common_definition(bed, isym))
        flags = KEL_SYM_GLOBAL;
    } else if (bind == STB_WEAK)
      flags = KEL_SYM_WEAK;
    else if (bind == STB_GNU_UNIQUE)
      flags = KEL_SYM_UNIQUE;

    kel_section *sec;
    kel_vma value = isym->st_value;
    if (isym->st_shndx == SHN_UNDEF)
      sec = kel_und_section_ptr;
    else if (isym->st_shndx == SHN_ABS)
      sec = kel_abs_section_ptr;
    else if (isym->st_shndx == SHN_COMMON) {
      sec = kel_com_section_ptr;
      // For a common symbol st_value holds the alignment, so the size is passed as the value, and
      // the alignment is applied after the symbol is added.
      value = isym->st_size;
    } else {
      // An index without a section falls back to absolute. A symbol of a discarded section becomes
      // undefined, so that a definition elsewhere can satisfy it. In an executable st_value is an
      // address and must become a section offset: 0x401020 in a section at 0x401000 gives 0x20.
      sec = kel_section_from_elf_index(obj, isym->st_shndx);
      if (sec == nullptr)
        sec = kel_abs_section_ptr;
      else if (discarded_section(sec))
        sec = kel_und_section_ptr;
      else if ((obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0)
        value -= sec->vma;
    }

    const char *name =
        kel_elf_string_from_elf_section(obj, hdr->sh_link, isym->st_name);
    if (name == nullptr) {
      ok = false;
      break;
    }

    if (kel_is_com_section(sec) && (obj->flags & KEL_FLAG_PLUGIN) != 0) {
      // The section is looked up first, so the commons of one object share it.
      kel_section *c = kel_get_section_by_name(obj, "COMMON");
      if (c == nullptr)
        c = kel_make_section_with_flags(
            obj, "COMMON",
            KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_EXCLUDE | KEL_SEC_KEEP);
      if (c == nullptr) {
        ok = false;
        break;
      }
      sec = c;
    } else if (kel_is_com_section(sec) &&
               ELF_ST_TYPE(isym->st_info) == STT_TLS &&
               info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE) {
      // A final link keeps thread-local commons apart from ordinary ones, in a section flagged
      // thread-local.
      kel_section *c = kel_get_section_by_name(obj, ".tcommon");
      if (c == nullptr)
        c = kel_make_section_with_flags(obj, ".tcommon",
                                        KEL_SEC_ALLOC | KEL_SEC_THREAD_LOCAL |
                                            KEL_SEC_COMMON |
                                            KEL_SEC_LINKER_CREATED);
      if (c == nullptr) {
        ok = false;
        break;
      }
      sec = c;
    } else if (bed->add_symbol_hook != nullptr) {
      // The hook may replace the name, flags, section and value. A null name afterwards means the
      // symbol is to be left out, which is not an error.
      if (!bed->add_symbol_hook(obj, info, isym, &name, &flags, &sec,
                                &value)) {
        ok = false;
        break;
      }
      if (name == nullptr) continue;
    }

    if (sec == nullptr) {
      kel_set_error(kel_error_bad_value);
      ok = false;
      break;
    }
    if (just_syms && ELF_ST_TYPE(isym->st_info) == STT_TLS &&
        sec->info_kind == 4)
      continue;

    kel_link_hash_entry *h = nullptr;
    if (!_kel_generic_link_add_one_symbol(info, obj, name, flags, sec, value,
                                          nullptr, false, collect, &h)) {
      ok = false;
      break;
    }
    // Walks to the real entry behind indirect and warning entries. The bound of 1 << 20 steps ends
    // the walk even if the links form a cycle.
    for (int n = 0; h != nullptr && n < 1 << 20 &&
                    (h->type == kel_link_hash_indirect ||
                     h->type == kel_link_hash_warning);
         ++n)
      h = h->u.i.link;
    if (h != nullptr && h->type == kel_link_hash_common &&
        (common_definition(bed, isym) || kel_is_com_section(sec)) &&
        h->u.c.common_info != nullptr) {
      // A common symbol's st_value is an alignment in bytes and is stored as a power of two, so 16
      // becomes 4. The power is only raised, so the strictest request among the inputs wins.
      const unsigned int align = common_definition(bed, isym)
                                     ? kel_log2(isym->st_value)
                                     : sec->alignment_power;
      if (align > h->u.c.common_info->alignment_power)
        h->u.c.common_info->alignment_power = align;
    }
  }
  // Failures inside the loop break out rather than return, so the buffer is freed here on those
  // paths too.
  free(isymbuf);
  return ok;
}

bool generic_add_symbols(kel *obj, kel_link_info *info) {
  // The loop does not stop at the first hit, so each section with relocations is reported before
  // the input is refused.
  bool failed = false;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_RELOC) != 0) {
      _kel_report("%B: Relocations in generic ELF (EM: %d)",
                  kel_diag_object(obj),
                  static_cast<int>(kel_elf_tdata(obj)->ehdr.e_machine));
      kel_set_error(kel_error_wrong_format);
      failed = true;
    }
  if (failed) return false;
  return kel_elf_link_add_symbols(obj, info);
}

}  // namespace

extern "C" {

// Archives go to member selection whichever hash table the link uses; the table type matters only
// for a single object.
KEL_API bool kel_elf_link_add_symbols(kel *obj, kel_link_info *info) {
  switch (obj->format) {
    case kel_format_object:
      // An ELF link hash table takes the ELF linker's own steps.
      if (kel_elf_hash_table(info) != nullptr)
        return kel_elf_link::add_object_symbols(obj, info);
      return add_object_symbols(obj, info);
    case kel_format_archive:
      return kel_elf_link::add_archive_members(obj, info);
    default:
      kel_set_error(kel_error_wrong_format);
      return false;
  }
}

// Both classes can share one body, because the symbol size comes from the back-end record of the
// object.
KEL_API bool elf64_generic_link_add_symbols(kel *obj, kel_link_info *info) {
  return generic_add_symbols(obj, info);
}

KEL_API bool elf32_generic_link_add_symbols(kel *obj, kel_link_info *info) {
  return generic_add_symbols(obj, info);
}

}  // extern "C"
