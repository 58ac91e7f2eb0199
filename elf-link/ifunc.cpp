// Indirect functions: the sections that hold their PLT entries and
// relocations when the regular dynamic sections do not serve, the PLT, GOT
// and dynamic-relocation space of one STT_GNU_IFUNC symbol, and the "@plt"
// symbols tools show for PLT entries.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

// A null object simply yields false, so callers need no null test of their own; an ELF object
// whose format data is not attached yet is turned down as well.
bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

// Returns null when the section cannot be made. The alignment is a power of two, so an align_power
// of 3 means 8 bytes.
kel_section *make_section(kel *obj, const char *name, uint32_t flags,
                          uint32_t align_power) {
  kel_section *s = kel_make_section_with_flags(obj, name, flags);
  if (s != nullptr) s->alignment_power = align_power;
  return s;
}

void report_missing(const char *what) {
  _kel_report("the linker-made section %s of an indirect function is missing",
              what);
  kel_set_error(kel_error_invalid_operation);
}

}  // namespace

extern "C" {

// Makes one of two sets, depending on the output. Position-independent output gets a single
// relocation section; fixed-position output gets a PLT, its relocation section and its GOT.
// _kel_elf_allocate_ifunc_dyn_relocs later grows the sections recorded in the hash table, so this
// has to run before it wherever the regular PLT is absent.
KEL_API bool _kel_elf_create_ifunc_sections(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || !is_elf(obj)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  // Each of the two sets records one of these fields first, so a repeated call, perhaps for
  // another input, makes no second set.
  if (htab->ifunc_reloc_section != nullptr ||
      htab->ifunc_plt_section != nullptr)
    return true;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const uint32_t flags = bed->dynamic_section_flags;
  const uint32_t file_align = bed->size_info->log_file_align;
  const bool rela = bed->rela_for_plt_and_copy;

  if (pic_output(info)) {
    kel_section *s = make_section(obj, rela ? ".rela.ifunc" : ".rel.ifunc",
                                  flags | KEL_SEC_READONLY, file_align);
    if (s == nullptr) return false;
    htab->ifunc_reloc_section = s;
    return true;
  }

  // A PLT that is not loaded loses its load, code and contents flags even if the back end's
  // dynamic flags include them; otherwise the allocation, load and code flags are added.
  uint32_t pltflags = flags;
  if (bed->plt_not_loaded)
    pltflags &= ~(KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS);
  else
    pltflags |= KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE;
  if (bed->plt_readonly) pltflags |= KEL_SEC_READONLY;
  kel_section *iplt = make_section(obj, ".iplt", pltflags, bed->plt_alignment);
  if (iplt == nullptr) return false;
  htab->ifunc_plt_section = iplt;
  kel_section *irel = make_section(obj, rela ? ".rela.iplt" : ".rel.iplt",
                                   flags | KEL_SEC_READONLY, file_align);
  if (irel == nullptr) return false;
  htab->ifunc_plt_reloc_section = irel;
  // Unlike the two relocation sections, this one is not given the read-only flag here.
  kel_section *igot = make_section(
      obj, bed->create_got_plt ? ".igot.plt" : ".igot", flags, file_align);
  if (igot == nullptr) return false;
  htab->ifunc_got_section = igot;
  return true;
}

// Only sizes and offsets are settled here; no contents are written. The steps are: choose between
// PLT and dynamic relocations, drop an unreferenced symbol, reserve the PLT entry with its GOT
// slot and relocation, reserve the relocations for other references, and decide whether the symbol
// needs a GOT slot of its own. An offset of all ones means that the symbol has no such entry.
KEL_API bool _kel_elf_allocate_ifunc_dyn_relocs(
    kel_link_info *info, kel_elf_link_hash_entry *h, kel_elf_dyn_relocs **head,
    bool *readonly_dynrelocs, uint32_t plt_entry_size,
    uint32_t plt_header_size, uint32_t got_entry_size, bool avoid_plt) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || !is_elf(info->output)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const bool pic = pic_output(info);
  // A caller that prefers to avoid the PLT still gets an entry when something counted a PLT
  // reference. With avoid_plt set and a count of 0, use_plt is false and need_dynreloc is true,
  // even for fixed-position output.
  bool use_plt = !avoid_plt || h->plt.refcount > 0;
  bool need_dynreloc = !use_plt || pic;

  // This test comes before any section grows, so a refused symbol leaves all sizes as they were.
  // The error is set even when there is no callback to print the message.
  if (!pic && use_plt &&
      (h->dynamic_index != -1 || info->export_all_dynamic) &&
      h->pointer_equality) {
    if (info->callbacks != nullptr && info->callbacks->einfo != nullptr) {
      kel *owner = is_defined(h) && h->root.u.def.section != nullptr
                       ? h->root.u.def.section->owner
                       : nullptr;
      info->callbacks->einfo(
          _("%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality "
            "in `%B' can not be used when making an executable; recompile "
            "with -fPIE and relink with -pie\n"),
          h->root.root.string, owner);
    }
    kel_set_error(kel_error_bad_value);
    return false;
  }

  bool counted = false;
  // A record with a nonzero count proves a reference outside the GOT, and it also makes the
  // reference count test below unnecessary.
  if (need_dynreloc && h->referenced_regular) {
    for (kel_elf_dyn_relocs *p = *head; p != nullptr; p = p->next) {
      if (p->count == 0) continue;
      h->non_got_reference = 1;
      counted = true;
      // A PC-relative reference needs a fixed target, so it forces a PLT entry. In fixed-position
      // output with avoid_plt set, this turns use_plt from false to true and need_dynreloc from
      // true to false, and the record list is then dropped below.
      if (p->pc_count != 0) {
        use_plt = true;
        need_dynreloc = pic;
        break;
      }
    }
  }

  if (!counted) {
    // Nothing uses the symbol any more: both offsets go back to the table's initial values, and
    // its relocation records are forgotten.
    if (h->plt.refcount <= 0 && h->got.refcount <= 0) {
      h->got = htab->init_got_offset;
      h->plt = htab->init_plt_offset;
      *head = nullptr;
      return true;
    }
    // Only a symbol referenced by a regular object gets PLT or GOT space
    // here; anything else is a back end's mistake.
    if (!h->referenced_regular) {
      _kel_report("indirect function `%s' is not referenced by a regular "
                  "object",
                  h->root.root.string);
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
  }

  const kel_elf_backend_data *bed = kel_elf_get_backend_data(info->output);
  const uint64_t relsize = bed->rela_for_plt_and_copy
                               ? bed->size_info->sizeof_rela
                               : bed->size_info->sizeof_rel;
  kel_section *plt, *gotplt, *relplt;
  // The regular PLT is preferred when it exists; the sections made for indirect functions serve
  // only in its absence.
  if (htab->plt_section != nullptr) {
    plt = htab->plt_section;
    gotplt = htab->got_plt_section;
    relplt = htab->plt_reloc_section;
    // The first entry in the regular PLT also pays for the header. With a 16-byte header and
    // 16-byte entries, the first symbol gets offset 16 and the second 32. The substitute PLT has
    // no header, so its first entry is at 0.
    if (plt->size == 0 && use_plt) plt->size = plt_header_size;
  } else {
    plt = htab->ifunc_plt_section;
    gotplt = htab->ifunc_got_section;
    relplt = htab->ifunc_plt_reloc_section;
  }
  if (use_plt && (plt == nullptr || gotplt == nullptr || relplt == nullptr)) {
    report_missing(htab->plt_section != nullptr ? ".got.plt" : ".iplt");
    return false;
  }

  if (use_plt) {
    // The offset is the size before growth. The entry, its GOT slot and its relocation are
    // reserved together, so the three sections stay in step.
    h->plt.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    relplt->size += relsize;
    ++relplt->reloc_count;
  }

  if (!need_dynreloc || !h->non_got_reference) {
    *head = nullptr;
  } else {
    // All records are summed, including those after the point where the scan above stopped. Counts
    // of 3 and 2 with 24-byte relocations add 120 bytes.
    uint64_t count = 0;
    bool readonly = false;
    for (kel_elf_dyn_relocs *p = *head; p != nullptr; p = p->next) {
      const kel_section *osec =
          p->sec != nullptr ? p->sec->output_section : nullptr;
      if (osec != nullptr && (osec->flags & KEL_SEC_READONLY) != 0)
        readonly = true;
      count += p->count;
    }
    // Position-independent output uses its own indirect-function section; otherwise the
    // relocations join those of the GOT, or those of the substitute PLT when there is no regular
    // one.
    kel_section *dest = pic                         ? htab->ifunc_reloc_section
                        : htab->plt_section != nullptr ? htab->got_reloc_section
                                                       : relplt;
    if (dest == nullptr) {
      report_missing(pic ? ".rela.ifunc" : ".rela.iplt");
      return false;
    }
    dest->size += count * relsize;
    if (dest == relplt) dest->reloc_count += static_cast<uint32_t>(count);
    // The flag gathers every symbol's answer: one symbol without such a
    // relocation does not clear what another one set.
    if (readonly && readonly_dynrelocs != nullptr) *readonly_dynrelocs = true;
  }

  if (use_plt &&
      (h->got.refcount <= 0 ||
       (pic && (h->dynamic_index == -1 || h->forced_local)) ||
       (!pic && !h->pointer_equality) ||
       info->output_kind == KEL_LINK_OUTPUT_PIE ||
       htab->got_section == nullptr)) {
    // The GOT-PLT slot serves for the symbol's value.
    h->got.offset = ~uint64_t{0};
  } else {
    // Without a PLT entry the offset is marked absent, so that a leftover value is not taken for a
    // real position.
    if (!use_plt) h->plt.offset = ~uint64_t{0};
    if (h->got.refcount <= 0) {
      h->got.offset = ~uint64_t{0};
    } else {
      // A null GOT gets this far only without a PLT entry, since the condition above already
      // covers a PLT symbol with no GOT.
      kel_section *got = htab->got_section;
      if (got == nullptr) {
        report_missing(".got");
        return false;
      }
      h->got.offset = got->size;
      got->size += got_entry_size;
      // In fixed-position output with a PLT entry need_dynreloc is false, so the slot takes space
      // but no relocation.
      if (need_dynreloc) {
        kel_section *rel = htab->plt_section != nullptr
                               ? htab->got_reloc_section
                               : relplt;
        if (rel == nullptr) {
          report_missing(".rela.got");
          return false;
        }
        rel->size += relsize;
        ++rel->reloc_count;
      }
    }
  }
  return true;
}

// Returns the number of symbols made, 0 when there is nothing to show and -1 on failure. On
// success *ret receives one heap block that holds both the symbols and their names, so the names
// live exactly as long as the symbols.
KEL_API long _kel_elf_ifunc_get_synthetic_symtab(
    kel *obj, long, kel_symbol **, long dynsymcount, kel_symbol **dynsyms,
    kel_symbol **ret, kel_section *plt,
    kel_vma *(*get_plt_sym_val)(kel *obj, kel_symbol **dynsyms,
                                kel_section *plt, kel_section *relplt)) {
  *ret = nullptr;
  if (plt == nullptr || !is_elf(obj) ||
      (obj->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_EXECUTABLE)) == 0 ||
      dynsymcount <= 0)
    return 0;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const kel_elf_size_info *si = bed->size_info;
  const char *relplt_name = bed->plt_reloc_section_name;
  if (relplt_name == nullptr)
    relplt_name = bed->rela_for_plt_and_copy ? ".rela.plt" : ".rel.plt";
  kel_section *relplt = kel_get_section_by_name(obj, relplt_name);
  if (relplt == nullptr || kel_elf_section_data_of(relplt) == nullptr)
    return 0;
  const elf_shdr &hdr = kel_elf_section_data_of(relplt)->this_hdr;
  // The relocations must refer to the dynamic symbol table, because their symbol slots are
  // resolved through dynsyms.
  if (hdr.sh_link != kel_elf_tdata(obj)->dynsymtab_index ||
      (hdr.sh_type != SHT_RELA && hdr.sh_type != SHT_REL))
    return 0;
  // A record size other than the class's REL or RELA size leaves nothing
  // to count the records by.
  if (hdr.sh_entsize !=
      (hdr.sh_type == SHT_RELA ? si->sizeof_rela : si->sizeof_rel))
    return 0;

  if (!si->slurp_reloc_table(obj, relplt, dynsyms, true)) return -1;
  const uint64_t count = relplt->size / hdr.sh_entsize;
  // One record in the file may become several internal relocations. With 3 per record, the entries
  // used are 0, 3, 6 and so on.
  const uint64_t step = si->int_rels_per_ext_rel != 0 ? si->int_rels_per_ext_rel
                                                      : 1;
  const kel_reloc_entry *relocs = relplt->input_relocs;
  if (relocs == nullptr || count == 0) return 0;

  // The symbols, then their names, in one block.
  const uint64_t addend_room = 3 + 8 + (si->arch_size == 64 ? 8 : 0);
  uint64_t size = count * sizeof(kel_symbol);
  for (uint64_t i = 0; i < count; ++i) {
    const kel_reloc_entry *p = &relocs[i * step];
    // The size of "@plt" includes the closing zero, so "foo" takes 3 + 5 = 8 bytes. A nonzero
    // addend reserves room for "+0x" and all its digits: 19 more bytes on a 64-bit target.
    size += strlen((*p->symbol_slot)->name) + sizeof("@plt");
    if (p->addend != 0) size += addend_room;
  }

  // The callback's array must hold one address per relocation record, with all ones for a record
  // that has no PLT entry.
  kel_heap_ptr<kel_vma[]> plt_sym_val(get_plt_sym_val(obj, dynsyms, plt, relplt));
  if (plt_sym_val == nullptr) return -1;
  auto *s = static_cast<kel_symbol *>(kel_malloc(size));
  if (s == nullptr) return -1;
  char *names = reinterpret_cast<char *>(s + count);

  long n = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const kel_vma addr = plt_sym_val[i];
    // Skipped records do not advance n, so the symbols stay contiguous and the result can be
    // smaller than count.
    if (addr == ~kel_vma{0}) continue;
    const kel_reloc_entry *p = &relocs[i * step];
    const kel_symbol *target = *p->symbol_slot;
    kel_symbol *sym = &s[n];
    *sym = *target;
    // The copied symbol may be undefined in this object; it now stands for a place in the PLT, so
    // any symbol not marked local becomes global.
    if ((sym->flags & KEL_SYM_LOCAL) == 0) sym->flags |= KEL_SYM_GLOBAL;
    sym->flags |= KEL_SYM_SYNTHETIC;
    sym->section = plt;
    // Symbol values are relative to their section: address 0x1030 in a PLT at 0x1020 gives 0x10.
    sym->value = addr - plt->vma;
    sym->client_word.p = nullptr;
    sym->name = names;
    const size_t len = strlen(target->name);
    memcpy(names, target->name, len);
    names += len;
    if (p->addend != 0) {
      char buf[32];
      kel_sprintf_vma(obj, buf, p->addend);
      // Leading zeros are dropped but the last digit stays, so an addend of 0x10 on "foo" gives
      // "foo+0x10@plt".
      const char *digits = buf;
      while (digits[0] == '0' && digits[1] != '\0') ++digits;
      memcpy(names, "+0x", 3);
      names += 3;
      const size_t dlen = strlen(digits);
      memcpy(names, digits, dlen);
      names += dlen;
    }
    memcpy(names, "@plt", sizeof("@plt"));
    names += sizeof("@plt");
    ++n;
  }
  *ret = s;
  return n;
}

}  // extern "C"
