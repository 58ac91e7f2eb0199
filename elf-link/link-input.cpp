// The final-link work for one ELF input, done at once so that its local
// symbols are read only once: its surviving local symbols go to the output
// symbol table (after a file symbol), and each of its sections in the link
// is read, has the relocations against complex symbols and discarded
// sections settled, is relocated by the back end, has its emitted
// relocations rewritten for the output and is written to its output
// section.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "elf-link/complex-relocs.h"
#include "elf-link/final-link.h"

using namespace kel_elf_link;

namespace {

// What the generic rule does with relocations against discarded sections:
// 1 complain, 2 use the kept copy.
unsigned int default_action_discarded(const kel_section *sec) {
  // Debugging data often describes duplicates that were dropped, so it is moved to the kept copy
  // without a message.
  if ((sec->flags & KEL_SEC_DEBUGGING) != 0) return 2;
  // Neither bit is set for these two, so there is no message and no replacement. The names must
  // match exactly; a longer name such as ".gcc_except_table.f" falls through to 3.
  if (std::strcmp(sec->name, ".eh_frame") == 0 ||
      std::strcmp(sec->name, ".gcc_except_table") == 0)
    return 0;
  return 3;
}

// Whether the output section OSEC is still in OUT's section list.
bool in_section_list(const kel *out, const kel_section *osec) {
  if (osec->owner != out || kel_is_std_section(osec)) return false;
  // A section taken out of the list may still point at its old neighbour, so the neighbour's back
  // link is what decides. The last section has no neighbour and is compared with the list's tail.
  if (osec->next != nullptr) return osec->next->prev == osec;
  return out->last_section == osec;
}

// A missing header or a zero entry size counts as no entries, which also avoids dividing by zero.
uint64_t entries_of(const elf_shdr *hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize
                                                 : 0;
}

// Gives a local symbol its output form and writes it.  OUT_INDEX receives
// its index.  False on failure (error set).
bool write_local_now(kel_elf_final_link_info *flinfo, kel *input,
                     const elf_sym *isym, kel_section *sec,
                     const char *name, kel_vma extra_offset, bool adjust_vma,
                     int64_t *out_index) {
  kel *out = flinfo->output;
  kel_link_info *info = flinfo->info;
  if (sec == nullptr || sec->output_section == nullptr) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // Work is done on a copy, since the input form in the symbol buffer is still needed by later
  // relocations.
  elf_sym osym = *isym;
  osym.st_shndx = _kel_elf_section_from_kel_section(out, sec->output_section);
  if (osym.st_shndx == SHN_UNREPRESENTABLE) return false;
  osym.st_value += extra_offset;
  // Relocatable output keeps values relative to the section; otherwise they become addresses. A
  // value of 0x10 with offset 0x200 in a section at 0x401000 becomes 0x401210.
  if (adjust_vma && !relocatable_output(info)) {
    osym.st_value += sec->output_section->vma;
    if (ELF_ST_TYPE(osym.st_info) == STT_TLS) {
      kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
      if (htab->tls_section == nullptr) {
        _kel_report("%B: thread-local symbol `%s' without a thread-local "
                    "section in the output",
                    kel_diag_object(input), name);
        kel_set_error(kel_error_bad_value);
        return false;
      }
      // Thread-local values count from the start of the thread-local section: address 0x404018
      // with that section at 0x404000 gives 0x18.
      osym.st_value -= htab->tls_section->vma;
    }
  }
  // The index is read before the call, while the count still names the place that the new symbol
  // will take.
  const int64_t index = out->symbol_count;
  const int ret = elf_link_output_symstrtab(flinfo, name, &osym, sec, nullptr);
  if (ret == 0) return false;
  if (ret != 1) {
    // A symbol a relocation needs cannot be left out.
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  *out_index = index;
  return true;
}

}  // namespace

namespace kel_elf_link {

// The work arrays in flinfo (symbols, sections, indices, marks, contents, relocations) are shared
// by all inputs and overwritten for each one. Order matters: step 3 fills sections and indices,
// 4.4 may correct symbols and sections, 4.5 reads the corrected ones, and only then may 4.6 change
// the relocations from input to output numbering. Dynamic objects contribute nothing here and
// succeed at once. A false result abandons the input partway, with some of its output possibly
// written already.
bool elf_link_input_kel(kel_elf_final_link_info *flinfo, kel *input) {
  if ((input->flags & KEL_FLAG_DYNAMIC) != 0) return true;
  kel *out = flinfo->output;
  kel_link_info *info = flinfo->info;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  const kel_elf_backend_data *ibed = kel_elf_get_backend_data(input);
  const kel_elf_size_info *si = bed->size_info;
  kel_elf_object_data *t = kel_elf_tdata(input);
  elf_shdr *symtab_hdr = &t->symtab_header;
  const bool relocatable = relocatable_output(info);
  const unsigned int per = si->int_rels_per_ext_rel;
  // The symbol index lies above the type in r_info, at bit 8 for 32-bit files and bit 32 for
  // 64-bit ones. In the 64-bit form 0x500000002 is symbol 5 with type 2; in the 32-bit form 0x502
  // is the same pair.
  const unsigned int shift = si->arch_size == 32 ? 8 : 32;
  const uint64_t type_mask = si->arch_size == 32 ? 0xff : 0xffffffffu;
  const uint64_t address_size = si->arch_size / 8;

  const uint64_t total_syms = symtab_hdr->sh_entsize != 0
                                  ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                                  : 0;
  uint64_t locsymcount, extsymoff;
  // In a bad symbol table locals and globals are mixed, so every symbol is scanned as a possible
  // local and the hash array is indexed from 0. Otherwise sh_info is the first global: with 10
  // symbols and an sh_info of 4, locals are 0 to 3 and symbol 6 is hash entry 2.
  if (t->bad_symtab) {
    locsymcount = total_syms;
    extsymoff = 0;
  } else {
    locsymcount = symtab_hdr->sh_info;
    extsymoff = symtab_hdr->sh_info;
  }
  // This bounds every later index into the per-symbol arrays, and it keeps the subtraction that
  // gives global_count from wrapping.
  if (locsymcount > total_syms || locsymcount > flinfo->local_symbol_capacity) {
    _kel_report("%B: bad local symbol count %" PRIu64, kel_diag_object(input),
                locsymcount);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  const uint64_t global_count = total_syms - extsymoff;

  // 2. The local symbols.
  elf_sym *isymbuf = nullptr;
  // Symbols already in memory are used in place, so the changes made below to isymbuf land in that
  // stored table. Otherwise they are read into the shared buffer.
  if (symtab_hdr->contents != nullptr) {
    isymbuf = reinterpret_cast<elf_sym *>(symtab_hdr->contents);
  } else if (locsymcount != 0) {
    isymbuf = kel_elf_get_elf_syms(input, symtab_hdr, locsymcount, 0,
                                   flinfo->internal_symbols,
                                   flinfo->external_symbols,
                                   flinfo->local_shndx);
    if (isymbuf == nullptr) return false;
  }

  // 3. Each local symbol.
  bool have_file_sym = false;
  for (uint64_t i = 0; i < locsymcount; ++i) {
    elf_sym *isym = &isymbuf[i];
    // Minus one means not in the output symbol table, and a null section means that no section is
    // known; both hold for every symbol passed over below.
    flinfo->indices[i] = -1;
    flinfo->sections[i] = nullptr;
    // Leaving the section null is what tells the later steps that this entry of a bad table is a
    // global.
    if (t->bad_symtab && ELF_ST_BIND(isym->st_info) != STB_LOCAL) continue;
    kel_section *isec;
    if (isym->st_shndx == SHN_UNDEF)
      isec = kel_und_section_ptr;
    else if (isym->st_shndx == SHN_ABS)
      isec = kel_abs_section_ptr;
    else if (isym->st_shndx == SHN_COMMON)
      isec = kel_com_section_ptr;
    else {
      isec = kel_section_from_elf_index(input, isym->st_shndx);
      if (isec == nullptr) continue;
      // Merging moves strings and constants, so the value becomes an offset in the merged data.
      // The call receives the address of isec and may change it, so it must come before the
      // section is recorded.
      if (isec->info_kind == 2 && ELF_ST_TYPE(isym->st_info) != STT_SECTION &&
          kel_elf_section_data_of(isec) != nullptr)
        isym->st_value = _kel_merged_section_offset(
            input, &isec, kel_elf_section_data_of(isec)->section_info,
            isym->st_value);
    }
    // Recorded ahead of the filters below: a symbol left out of the output table can still be the
    // target of relocations.
    flinfo->sections[i] = isec;

    if (kel_is_und_section(isec) || ELF_ST_TYPE(isym->st_info) == STT_SECTION ||
        info->strip == KEL_LINK_STRIP_ALL ||
        info->discard == KEL_LINK_DISCARD_ALL)
      continue;
    // A symbol in an ordinary section goes when that section has no place in the output. Reserved
    // indices such as absolute and common pass, as they name no section of the file.
    if (isym->st_shndx != SHN_UNDEF && isym->st_shndx < SHN_LORESERVE &&
        (isec->output_section == nullptr ||
         !in_section_list(out, isec->output_section)))
      continue;
    const char *name =
        kel_elf_string_from_elf_section(input, symtab_hdr->sh_link,
                                        isym->st_name);
    if (name == nullptr) return false;
    // With no table of names to keep, every remaining local is dropped.
    if (info->strip == KEL_LINK_STRIP_SOME &&
        (info->keep_names == nullptr ||
         kel_hash_lookup(info->keep_names, name, false, false) == nullptr))
      continue;
    const bool local_label =
        input->target->is_local_label_name != nullptr &&
        input->target->is_local_label_name(input, name);
    // Local labels go entirely under one setting; under the other they go only if they lie in a
    // mergeable section and the output is not relocatable.
    if (local_label &&
        (info->discard == KEL_LINK_DISCARD_L ||
         (info->discard == KEL_LINK_DISCARD_SEC_MERGE &&
          (isec->flags & KEL_SEC_MERGE) != 0 && !relocatable)))
      continue;
    // A file symbol from an LTO object is skipped without setting have_file_sym, so a later
    // surviving local gets the file symbol made below.
    if (ELF_ST_TYPE(isym->st_info) == STT_FILE) {
      if (input->lto_object) continue;
      have_file_sym = true;
      ++flinfo->file_symbol_count;
    }
    // Locals in an ELF symbol table belong to the file symbol before them. When the first survivor
    // is not a file symbol, one is made from the input's name, so that the locals are not credited
    // to the preceding input. Coming after the filters, it is not written for an input with no
    // surviving locals.
    if (!have_file_sym) {
      have_file_sym = true;
      ++flinfo->file_symbol_count;
      elf_sym fsym{};
      fsym.st_info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
      fsym.st_shndx = SHN_ABS;
      if (elf_link_output_symstrtab(flinfo,
                                    input->lto_object ? nullptr
                                                      : input->filename,
                                    &fsym, kel_abs_section_ptr, nullptr) != 1)
        return false;
    }
    elf_sym osym = *isym;
    kel_section *osec = isec->output_section;
    // The absolute and common sections may have no output section; they then stand for themselves.
    if (osec == nullptr) osec = isec;
    osym.st_shndx = _kel_elf_section_from_kel_section(out, osec);
    if (osym.st_shndx == SHN_UNREPRESENTABLE) return false;
    osym.st_value += isec->output_offset;
    if (!relocatable) {
      osym.st_value += osec->vma;
      if (ELF_ST_TYPE(osym.st_info) == STT_TLS) {
        if (htab->tls_section == nullptr) {
          _kel_report("%B: thread-local symbol `%s' without a thread-local "
                      "section in the output",
                      kel_diag_object(input), name);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        osym.st_value -= htab->tls_section->vma;
      }
    }
    const int64_t index = out->symbol_count;
    const int ret = elf_link_output_symstrtab(flinfo, name, &osym, isec, nullptr);
    if (ret == 0) return false;
    // A symbol that the output routine left out keeps -1 and is not treated as written.
    if (ret == 1) flinfo->indices[i] = index;
  }

  // The local symbols whose relocations the walk of 4.4 must look at:
  // complex ones and those of discarded sections.  (A section the walk
  // replaces by its kept copy is no longer discarded, so the marks only
  // ever mark too much.)
  uint8_t *const attention = flinfo->local_attention;
  // This needs the finished sections array, hence a second pass. One byte per symbol lets 4.4 pass
  // over ordinary local relocations without examining the symbol.
  for (uint64_t i = 0; i < locsymcount; ++i) {
    const unsigned int type = ELF_ST_TYPE(isymbuf[i].st_info);
    const kel_section *s = flinfo->sections[i];
    attention[i] =
        ((type == STT_RELC || type == STT_SRELC) && !relocatable) ||
        (s != nullptr && discarded_section(s));
  }

  // 4. The sections in the link.
  for (kel_section *o = input->first_section; o != nullptr; o = o->next) {
    if (!o->link_mark) continue;
    kel_elf_section_data *od = kel_elf_section_data_of(o);
    kel_section *osec = o->output_section;

    // 4.1 The signature symbol of a group kept in relocatable output.
    if (relocatable && (o->flags & KEL_SEC_GROUP) != 0 &&
        (o->flags & KEL_SEC_LINKER_CREATED) == 0 && od != nullptr &&
        osec != nullptr && kel_elf_section_data_of(osec) != nullptr) {
      // The group header's sh_info holds the input index of the signature symbol, which means
      // nothing in the output and must be replaced.
      const uint64_t symndx = od->this_hdr.sh_info;
      elf_shdr *ohdr = &kel_elf_section_data_of(osec)->this_hdr;
      if (symndx < locsymcount &&
          (!t->bad_symtab || flinfo->sections[symndx] != nullptr)) {
        elf_sym *sym = &isymbuf[symndx];
        kel_section *ssec = flinfo->sections[symndx];
        if (ssec == nullptr || ssec->output_section == nullptr) {
          kel_set_error(kel_error_bad_value);
          return false;
        }
        // The index of an output section also serves as the index of its section symbol, as in
        // 4.6.
        if (ELF_ST_TYPE(sym->st_info) == STT_SECTION) {
          ohdr->sh_info =
              static_cast<uint32_t>(ssec->output_section->output_index);
        } else {
          // The filters of step 3 may have dropped the signature, so it is written now. The stored
          // index keeps a later use from writing it twice.
          if (flinfo->indices[symndx] == -1) {
            const char *name = kel_elf_string_from_elf_section(
                input, symtab_hdr->sh_link, sym->st_name);
            if (name == nullptr ||
                !write_local_now(flinfo, input, sym, ssec, name,
                                 o->output_offset, false,
                                 &flinfo->indices[symndx]))
              return false;
          }
          ohdr->sh_info = static_cast<uint32_t>(flinfo->indices[symndx]);
        }
      } else if (symndx >= extsymoff && symndx - extsymoff < global_count &&
                 t->link_sym_hashes != nullptr &&
                 t->link_sym_hashes[symndx - extsymoff] != nullptr) {
        kel_elf_link_hash_entry *h =
            follow_links(t->link_sym_hashes[symndx - extsymoff]);
        // A global has no output index at this point, so the marker asks for one and also goes
        // into sh_info as a placeholder.
        h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
        ohdr->sh_info = static_cast<uint32_t>(KEL_ELF_SYMBOL_INDEX_NEEDED);
      }
    }

    // 4.2 Sections with nothing to write.
    if ((o->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
        (o->size == 0 && (o->flags & KEL_SEC_RELOC) == 0) ||
        (o->flags & KEL_SEC_LINKER_CREATED) != 0)
      continue;
    if (osec == nullptr) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }

    // 4.3 The contents.
    uint8_t *contents;
    if (od != nullptr && od->this_hdr.contents != nullptr) {
      contents = od->this_hdr.contents;
      // The stored copy may hold only raw_size bytes while the section has since grown. It is
      // moved to the shared buffer, which gives relocation room to work beyond the old end: with
      // sizes 0x40 and 0x60, 0x40 bytes are copied.
      if (bed->caches_raw_size && o->raw_size != 0 && o->raw_size < o->size) {
        if (o->raw_size > flinfo->contents_size) {
          kel_set_error(kel_error_bad_value);
          return false;
        }
        std::memcpy(flinfo->contents, contents, o->raw_size);
        contents = flinfo->contents;
      }
    } else {
      // Either size can be the larger, for instance after a section shrinks, and the buffer has to
      // hold both forms.
      if ((o->size > o->raw_size ? o->size : o->raw_size) >
          flinfo->contents_size) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      contents = flinfo->contents;
      // A merged section without relocations is written from its merge
      // records, which hold its bytes already: it is not read again.
      const bool merged_only = o->info_kind == 2 && od != nullptr &&
                               od->section_info != nullptr &&
                               (o->flags & KEL_SEC_RELOC) == 0 &&
                               bed->write_section == nullptr;
      if (!merged_only &&
          !kel_get_full_section_contents(input, o, &contents))
        return false;
    }

    // 4.4 Relocations.
    int ret = 1;
    elf_rela *internal_relocs = nullptr;
    if ((o->flags & KEL_SEC_RELOC) != 0 && od != nullptr) {
      internal_relocs = _kel_elf_link_read_relocs(
          input, o, flinfo->external_relocs, flinfo->internal_relocs, false);
      // Null is acceptable only for a section that has no relocations to read.
      if (internal_relocs == nullptr && o->reloc_count != 0) return false;

      // Entries of .ctors run from last to first but those of .init_array from first to last, and
      // .dtors and .fini_array differ likewise, so the entries must be turned round. A single
      // entry needs no turning. The seventh character must be a dot or the end, so ".ctors.5"
      // matches and ".ctorsx" does not.
      if (o->size > address_size &&
          ((std::strncmp(o->name, ".ctors", 6) == 0 &&
            std::strcmp(osec->name, ".init_array") == 0) ||
           (std::strncmp(o->name, ".dtors", 6) == 0 &&
            std::strcmp(osec->name, ".fini_array") == 0)) &&
          (o->name[6] == '.' || o->name[6] == '\0')) {
        // Exactly one relocation per address is required: on a 64-bit target, 24 bytes need 3.
        if (o->size != uint64_t{o->reloc_count} * address_size) {
          _kel_report("error: %B: size of section %A is not multiple of "
                      "address size",
                      kel_diag_object(input), kel_diag_section(o));
          kel_set_input_error(input, kel_error_bad_value);
          return false;
        }
        // The flag takes effect in 4.7; until then contents and relocations keep their input
        // order.
        o->flags |= KEL_SEC_ELF_REVERSE_COPY;
      }

      int action;
      // These kinds are written by their own routines in 4.7, apart from merged sections, and
      // their references to discarded code are left alone. Minus one needs its own test below,
      // because as a bit mask it would select both actions.
      if (o->info_kind == 1 || o->info_kind == 3 || o->info_kind == 6 ||
          (ibed->discarded_relocs_removed != nullptr &&
           ibed->discarded_relocs_removed(o)))
        action = -1;
      else
        action = static_cast<int>(bed->action_discarded != nullptr
                                      ? bed->action_discarded(o)
                                      : default_action_discarded(o));

      const uint64_t nrelocs = uint64_t{o->reloc_count} * per;
      for (uint64_t k = 0; k < nrelocs; ++k) {
        elf_rela *rel = &internal_relocs[k];
        const uint64_t r_symndx = rel->r_info >> shift;
        if (r_symndx == 0) continue;
        unsigned int sym_type;
        kel_section **ps = nullptr;
        const char *sym_name;
        kel_elf_link_hash_entry *h = nullptr;
        elf_sym *sym = nullptr;
        if (r_symndx >= locsymcount ||
            (t->bad_symtab && flinfo->sections[r_symndx] == nullptr)) {
          // The bound on gi keeps a symbol index beyond the table from reading outside the hash
          // array.
          const uint64_t gi = r_symndx - extsymoff;
          if (r_symndx >= extsymoff && gi < global_count &&
              t->link_sym_hashes != nullptr)
            h = t->link_sym_hashes[gi];
          if (h == nullptr) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%016" PRIx64, rel->r_info);
            _kel_report("error: %B contains a reloc (0x%s) for section %A that "
                        "references a non-existent global symbol",
                        kel_diag_object(input), kel_diag_section(o), buffer);
            kel_set_error(kel_error_bad_value);
            return false;
          }
          h = follow_links(h);
          // A definition owned by a plugin object stands in for code still to be generated. If a
          // regular object refers to it, it becomes undefined here, so the second is_defined test
          // below fails and ps stays null.
          if (is_defined(h)) {
            kel_section *dsec = h->root.u.def.section;
            if ((dsec->flags & KEL_SEC_LINKER_CREATED) == 0 &&
                dsec->owner != nullptr &&
                (dsec->owner->flags & KEL_FLAG_PLUGIN) != 0 &&
                h->root.regular_ref) {
              kel *owner = dsec->owner;
              h->root.type = kel_link_hash_undefined;
              h->root.u.undef.first_ref = owner;
            }
          }
          sym_type = h->elf_type;
          if (is_defined(h)) ps = &h->root.u.def.section;
          sym_name = h->root.root.string;
        } else {
          if (attention[r_symndx] == 0) continue;
          sym = &isymbuf[r_symndx];
          sym_type = ELF_ST_TYPE(sym->st_info);
          // This points at the array entry rather than a copy, so a replacement made below also
          // reaches the back end and later sections.
          ps = &flinfo->sections[r_symndx];
          // Named only where a message or an expression needs the name.
          sym_name = nullptr;
        }

        if ((sym_type == STT_RELC || sym_type == STT_SRELC) && !relocatable) {
          kel_vma val;
          // The address of the place being relocated, for expressions that refer to the current
          // position.
          const kel_vma dot = osec->vma + o->output_offset + rel->r_offset;
          // A complex symbol's name is its expression, so the evaluator reads the name itself
          // through the cursor.
          const char *cursor =
              sym_name != nullptr
                  ? sym_name
                  : kel_elf_sym_name(input, symtab_hdr, sym, *ps);
          const complex_context ctx{info, flinfo->sections};
          if (!eval_symbol(&val, &cursor, input, &ctx, dot, isymbuf,
                           locsymcount, sym_type == STT_SRELC))
            return false;
          // The result is stored where the back end will look for it: in the symbol buffer as an
          // absolute value for a local, in the hash table for a global.
          if (sym != nullptr && ELF_ST_BIND(sym->st_info) == STB_LOCAL) {
            sym->st_shndx = SHN_ABS;
            sym->st_value = val;
          } else {
            // The hash entry is still null only if an entry in the local range has a non-local
            // binding.
            if (h == nullptr) {
              const uint64_t gi = r_symndx - extsymoff;
              if (r_symndx >= extsymoff && gi < global_count &&
                  t->link_sym_hashes != nullptr)
                h = t->link_sym_hashes[gi];
              if (h == nullptr) {
                kel_set_error(kel_error_bad_value);
                return false;
              }
              h = follow_links(h);
            }
            // The hash table is shared by the whole link, so inputs handled after this one see the
            // absolute definition too.
            h->root.type = kel_link_hash_defined;
            h->root.u.def.value = val;
            h->root.u.def.section = kel_abs_section_ptr;
          }
          continue;
        }

        if (action != -1 && ps != nullptr && *ps != nullptr &&
            discarded_section(*ps)) {
          kel_section *dsec = *ps;
          // The message depends on a callback being set, but the choice of the kept copy below
          // does not.
          if ((action & 1) != 0 && info->callbacks != nullptr &&
              info->callbacks->einfo != nullptr)
            info->callbacks->einfo(
                _("%X`%s' referenced in section `%A' of %B: defined in "
                  "discarded section `%A' of %B\n"),
                sym_name != nullptr
                    ? sym_name
                    : kel_elf_sym_name(input, symtab_hdr, sym, dsec),
                o, input, dsec, dsec->owner);
          // If no kept section is found, the discarded one stays in place. Once replaced, the
          // target no longer counts as discarded, so further relocations against it bring no more
          // messages unless the kept copy is itself discarded.
          if ((action & 2) != 0) {
            kel_section *kept = _kel_elf_check_kept_section(dsec, info);
            if (kept != nullptr) *ps = kept;
          }
        }
      }
    }

    // 4.5 The back end relocates the contents.
    if (bed->relocate_section != nullptr) {
      // Relocations still carry input offsets and symbol indices here, which is why this precedes
      // 4.6. A result of 0 is failure, and 2 asks for the relocations to be emitted even in a
      // final link.
      ret = bed->relocate_section(out, info, input, o, contents,
                                  internal_relocs, isymbuf, flinfo->sections);
      if (ret == 0) return false;
      if (htab->dynamic_relocs_overflowed) return false;
    }

    // 4.6 Relocations emitted into the output.
    if ((o->flags & KEL_SEC_RELOC) != 0 && od != nullptr &&
        internal_relocs != nullptr &&
        (ret == 2 || relocatable || info->emit_relocations)) {
      kel_elf_section_data *osd = kel_elf_section_data_of(osec);
      if (osd == nullptr) {
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      // The internal array holds the REL records first and the RELA records after them. With a REL
      // header of 48 bytes in 16-byte entries and per equal to 1, the RELA part starts at element
      // 3; without REL records it starts at 0.
      const uint64_t rel_entries = entries_of(od->rel.header_ptr);
      const uint64_t nrelocs = uint64_t{o->reloc_count} * per;
      elf_rela *const irelamid = internal_relocs + rel_entries * per;
      // Output relocation sections gather many inputs, so this section's hash slots begin after
      // the relocations already counted there.
      kel_elf_link_hash_entry **rel_hash_list =
          osd->rel.reloc_hashes != nullptr
              ? osd->rel.reloc_hashes + osd->rel.reloc_count
              : nullptr;
      kel_elf_link_hash_entry **rela_hash_list =
          osd->rela.reloc_hashes != nullptr
              ? osd->rela.reloc_hashes + osd->rela.reloc_count
              : nullptr;
      kel_elf_link_hash_entry **rel_hash = rel_hash_list;
      bool rela_normal = false;
      kel_vma last_offset =
          o->output_offset + (relocatable ? 0 : osec->vma);
      for (uint64_t k = 0; k < nrelocs; ++k) {
        elf_rela *irela = &internal_relocs[k];
        // From here on slots come from the RELA list, and the back end says whether addends need
        // the usual adjustment.
        if (irela == irelamid) {
          rel_hash = rela_hash_list;
          rela_normal = bed->rela_normal;
        }
        kel_elf_link_hash_entry **slot = rel_hash;
        // Each record in the file has one slot, shared by its internal relocations. With 3 per
        // record, k of 0, 1 and 2 use the same slot, and the move to the next follows 2.
        if (rel_hash != nullptr && (k + 1) % per == 0) ++rel_hash;

        const kel_vma offset =
            _kel_elf_section_offset(out, info, o, irela->r_offset);
        // The two highest values are not offsets but signs that the place no longer exists. The
        // record is cleared rather than removed, so the positions of those after it do not shift,
        // and it repeats the previous offset so that the offsets do not jump backwards.
        if (offset >= ~kel_vma{0} - 1) {
          irela->r_info = 0;
          irela->r_addend = 0;
          irela->r_offset = last_offset;
          continue;
        }
        // Relocatable output wants an offset within the output section, a final link wants an
        // address.
        irela->r_offset = offset + o->output_offset +
                          (relocatable ? 0 : osec->vma);
        last_offset = irela->r_offset;
        uint64_t r_symndx = irela->r_info >> shift;
        if (r_symndx == 0) continue;

        if (r_symndx >= locsymcount ||
            (t->bad_symtab && flinfo->sections[r_symndx] == nullptr)) {
          const uint64_t gi = r_symndx - extsymoff;
          kel_elf_link_hash_entry *h =
              r_symndx >= extsymoff && gi < global_count &&
                      t->link_sym_hashes != nullptr
                  ? t->link_sym_hashes[gi]
                  : nullptr;
          if (h == nullptr) {
            kel_set_error(kel_error_bad_value);
            return false;
          }
          h = follow_links(h);
          // No global may have its final index yet. The symbol is marked as needed and its entry
          // put in the slot; r_info keeps the input index for now.
          KEL_ASSERT(h->output_symbol_index < 0);
          h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
          if (slot == nullptr) {
            kel_set_error(kel_error_invalid_operation);
            return false;
          }
          *slot = h;
          continue;
        }
        // A null slot shows that this record refers to no global symbol.
        if (slot != nullptr) *slot = nullptr;
        elf_sym *sym = &isymbuf[r_symndx];
        kel_section *sec = flinfo->sections[r_symndx];
        if (ELF_ST_TYPE(sym->st_info) == STT_SECTION) {
          if (sec != nullptr && kel_is_abs_section(sec)) {
            r_symndx = 0;
          } else if (sec == nullptr || sec->owner == nullptr) {
            kel_set_error(kel_error_bad_value);
            return false;
          } else {
            kel_section *rsec = sec->output_section;
            if (rsec == nullptr) {
              kel_set_error(kel_error_bad_value);
              return false;
            }
            // The section was discarded but has a kept copy, so the relocation moves to the copy's
            // output section, with the addend reduced by that section's address.
            if (kel_is_abs_section(rsec) && sec->kept_copy != nullptr &&
                sec->kept_copy->output_section != nullptr) {
              rsec = sec->kept_copy->output_section;
              irela->r_addend -= static_cast<int64_t>(rsec->vma);
            }
            if (!kel_is_abs_section(rsec)) {
              r_symndx = static_cast<uint64_t>(rsec->output_index);
              // Index 0 would mean no symbol, so a neighbouring section stands in and the addend
              // makes up the difference. An addend of 0x10 against a section at 0x5000, moved to
              // one at 0x4000, becomes 0x1010.
              if (r_symndx == 0) {
                irela->r_addend += static_cast<int64_t>(rsec->vma);
                rsec = _kel_nearby_section(out, rsec, rsec->vma);
                irela->r_addend -= static_cast<int64_t>(rsec->vma);
                r_symndx = static_cast<uint64_t>(rsec->output_index);
              }
            } else {
              r_symndx = 0;
            }
          }
          // The symbol now marks the start of the output section, so the addend must include where
          // the input section was placed: 8 becomes 0x48 for an input at 0x40. REL records skip
          // this, since rela_normal is still false for them.
          if (rela_normal)
            irela->r_addend += static_cast<int64_t>(sec->output_offset);
        } else {
          // Step 3 may have dropped this symbol, for example as a local label, but an emitted
          // relocation needs it. It is written on first use and its index reused afterwards; when
          // all symbols are stripped this is an error.
          if (flinfo->indices[r_symndx] == -1) {
            if (info->strip == KEL_LINK_STRIP_ALL) {
              kel_set_error(kel_error_invalid_operation);
              return false;
            }
            const char *name = kel_elf_string_from_elf_section(
                input, symtab_hdr->sh_link, sym->st_name);
            if (name == nullptr ||
                !write_local_now(flinfo, input, sym, sec, name,
                                 sec != nullptr ? sec->output_offset : 0, true,
                                 &flinfo->indices[r_symndx]))
              return false;
          }
          r_symndx = static_cast<uint64_t>(flinfo->indices[r_symndx]);
        }
        // Only the symbol part changes. In the 64-bit form, output index 7 with type 2 gives
        // 0x700000002.
        irela->r_info = (r_symndx << shift) | (irela->r_info & type_mask);
      }

      bool (*emit)(kel *, kel_section *, elf_shdr *, elf_rela *,
                   kel_elf_link_hash_entry **) =
          bed->emit_relocs != nullptr ? bed->emit_relocs
                                      : _kel_elf_link_output_relocs;
      // Each kind is emitted from its own part of the array with its matching list of slots; empty
      // or absent headers are passed over.
      if (od->rel.header_ptr != nullptr && od->rel.header_ptr->sh_size != 0 &&
          !emit(out, o, od->rel.header_ptr, internal_relocs, rel_hash_list))
        return false;
      if (od->rela.header_ptr != nullptr &&
          od->rela.header_ptr->sh_size != 0 &&
          !emit(out, o, od->rela.header_ptr, irelamid, rela_hash_list))
        return false;
    }

    // 4.7 Writing.
    if (bed->write_section != nullptr &&
        bed->write_section(out, info, o, contents))
      continue;
    // Reaching this point means that the back end has no writing hook or that its hook returned
    // false and left the writing to the cases below.
    bool ok = true;
    switch (o->info_kind) {
      case 1:
        ok = _kel_write_section_stabs(out, &htab->stab_info, o,
                                      &od->section_info, contents);
        break;
      case 2:
        // The bytes come from the merge records and contents is not used, which is why 4.3 may
        // leave it unread.
        ok = _kel_write_merged_section(out, o, od->section_info);
        break;
      case 3:
        ok = _kel_elf_write_section_eh_frame(out, info, o, contents);
        break;
      case 6:
        ok = _kel_elf_write_section_eh_frame_entry(out, info, o, contents);
        break;
      default: {
        if ((o->flags & KEL_SEC_EXCLUDE) != 0) break;
        const unsigned int opb = kel_octets_per_byte(out);
        // File positions count octets while output_offset counts target bytes: with 2 octets per
        // byte, 0x100 becomes 0x200.
        const uint64_t offset = o->output_offset * opb;
        const uint64_t todo = o->size;
        if ((o->flags & KEL_SEC_ELF_REVERSE_COPY) != 0 &&
            todo % address_size == 0) {
          // Whole addresses are copied from the end of the input to the front of the output. For
          // 24 bytes in 8-byte addresses, input bytes 16 to 23 go first, then 8 to 15, then 0 to
          // 7. A failed write ends the loop.
          for (uint64_t done = 0; ok && done < todo; done += address_size)
            ok = kel_set_section_contents(
                out, osec, contents + todo - done - address_size,
                static_cast<kel_file_ptr>(offset + done), address_size);
        } else {
          ok = kel_set_section_contents(out, osec, contents,
                                        static_cast<kel_file_ptr>(offset),
                                        todo);
        }
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace kel_elf_link
