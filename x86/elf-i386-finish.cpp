// Finishing an i386 link: each symbol's PLT entry, ".plt.got" entry,
// GOT-PLT and GOT slots with their dynamic relocations, copy relocations,
// the local IFUNC entries, the PLT-related ".dynamic" entries, PLT0, the
// reserved GOT-PLT words, the PLT unwind information and, for VxWorks
// executables, the records of ".rel.plt.unloaded".
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"

using namespace kel_elf_link;

namespace {

constexpr const char *source_name = "elf32-i386";
// Marks an entry that was given no place. Offset 0 is a real place, so tests must compare with
// this value rather than with zero, and must come before any arithmetic on an offset.
constexpr uint64_t none = elf_x86_no_offset;
// An i386 REL row is two 32-bit words, the offset and the info. It has no addend field, so addends
// live in the bytes being relocated.
constexpr uint64_t rel_size = 8;

// Bookkeeping the sizing left inconsistent in a way no input can cause:
// the link cannot go on.
[[noreturn]] void internal_error(int line, const char *function) {
  _kel_abort(source_name, line, function);
}

void check(bool condition, int line) {
  if (!condition) kel_assert(source_name, line);
}

// A write that would leave its section: reported through the assertion
// handler; nothing is written and the step fails.
bool outside(int line) {
  kel_assert(source_name, line);
  kel_set_error(kel_error_bad_value);
  return false;
}

kel_vma section_address(const kel_section *s) {
  return s->output_section->vma + s->output_offset;
}

// The address of a defined entry; 0 for anything else.
kel_vma symbol_address(const kel_elf_link_hash_entry *h) {
  if (!is_defined(h)) return 0;
  const kel_section *s = h->root.u.def.section;
  // A definition without a section, or whose section has no output section, counts by its bare
  // value.
  if (s == nullptr || s->output_section == nullptr) return h->root.u.def.value;
  return h->root.u.def.value + section_address(s);
}

// Whether the AT..AT+LEN bytes lie in the contents of S.
bool fits(const kel_section *s, uint64_t at, uint64_t len) {
  // Testing AT against the size first keeps the subtraction from wrapping, and no AT + LEN is
  // formed that could overflow. In a section of 16 bytes, 4 bytes at 12 fit, but at 13 only 3 are
  // left and the test fails.
  return s != nullptr && s->contents != nullptr && at <= s->size &&
         len <= s->size - at;
}

void set_output_entsize(kel_section *s, uint64_t entsize) {
  if (s == nullptr || s->output_section == nullptr) return;
  kel_elf_section_data *d = kel_elf_section_data_of(s->output_section);
  if (d != nullptr) d->this_hdr.sh_entsize = entsize;
}

const kel_elf_size_info *size_info_of(const kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info;
}

// The output ".symtab" index of a linker-defined entry (0 while it has
// none yet: finishing the dynamic sections sets it again).
uint64_t output_index(const kel_elf_link_hash_entry *h) {
  return h != nullptr && h->output_symbol_index > 0
             ? static_cast<uint64_t>(h->output_symbol_index)
             : 0;
}

// Writes REL at ROW of RELSEC; a row outside the section writes nothing
// and fails.
bool write_rel_row(kel *out_obj, kel_section *relsec, uint64_t row,
                   const elf_rela &rel, int line) {
  // The division bounds ROW before it is multiplied, so a counter that has wrapped below zero
  // cannot turn into a valid offset. ROW equal to the number of rows passes the first test and is
  // refused by fits. RELSEC must not be null, because its size is read first.
  if (row > relsec->size / rel_size || !fits(relsec, row * rel_size, rel_size))
    return outside(line);
  size_info_of(out_obj)->swap_reloc_out(out_obj, &rel,
                                        relsec->contents + row * rel_size);
  return true;
}

elf_rela r_386_32(kel_vma at, uint64_t symndx) {
  elf_rela r{};
  r.r_offset = at;
  r.r_info = ELF32_R_INFO(symndx, uint64_t{R_386_32});
  return r;
}

}  // namespace

// The offsets fixed by the sizing decide the work. H gets either a PLT entry with its own slot and
// relocation, or a ".plt.got" entry that jumps through the ordinary GOT slot. The relocation of
// the GOT slot and the copy relocation are then handled on their own conditions. SYM is the output
// symbol to adjust; the two wrappers below pass null because they have none. A false result fails
// the link step.
bool elf_i386_finish_dynamic_symbol(kel *out_obj, kel_link_info *info,
                                    kel_elf_link_hash_entry *h, elf_sym *sym) {
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) return false;
  elf_i386_link_hash_entry *eh = i386_entry(h);
  const elf_i386_arch_data *arch = elf_i386_arch(out_obj);
  const elf_i386_plt_layout *layout = arch->plt_layout;
  // A symbol settled as zero still gets its PLT code, but no PLT or GOT relocation and no change
  // to its output symbol.
  const bool zero = elf_i386_resolved_to_zero(info, eh);
  auto put32 = out_obj->target->put_32;
  const uint64_t esize = layout->plt_entry_size;
  const bool regular_ifunc = h->elf_type == STT_GNU_IFUNC && h->defined_regular;
  const uint64_t plt_got_offset = elf_x86_offset(eh->plt_got);

  if (elf_x86_offset(h->plt) != none) {
    const uint64_t plt_offset = elf_x86_offset(h->plt);
    kel_section *plt, *gotplt, *relplt;
    // Without the main PLT, IFUNC entries go to a PLT, GOT and relocation section of their own.
    // That PLT has no PLT0 and its GOT no reserved words, which is why the index arithmetic below
    // has two forms.
    const bool main_plt = htab->elf.plt_section != nullptr;
    if (main_plt) {
      plt = htab->elf.plt_section;
      gotplt = htab->elf.got_plt_section;
      relplt = htab->elf.plt_reloc_section;
    } else {
      plt = htab->elf.ifunc_plt_section;
      gotplt = htab->elf.ifunc_got_section;
      relplt = htab->elf.ifunc_plt_reloc_section;
    }
    // An entry without a dynamic index is accepted only if it resolves to zero, or if it is an
    // IFUNC defined here that is forced local or linked into an executable. A jump slot relocation
    // would have no symbol to name for others.
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr ||
        (h->dynamic_index == -1 && !zero &&
         !((h->forced_local || executable_output(info)) && regular_ifunc)))
      internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");

    const uint64_t plt_index = plt_offset / esize;
    // PLT0 holds no symbol's entry.
    if (main_plt && plt_index == 0) return outside(__LINE__);
    // Index 0 is PLT0 and the first three GOT-PLT words are reserved. With 16-byte entries, the
    // main entry at offset 32 has index 2 and its slot at (2 - 1 + 3) * 4 = 16. In the IFUNC PLT
    // the same offset gives 2 * 4 = 8.
    const uint64_t got_offset = (main_plt ? plt_index - 1 + 3 : plt_index) * 4;
    // The whole entry and its slot are checked once here; the patches below write without another
    // check and rely on the layout's operand offsets lying inside the entry.
    if (!fits(plt, plt_offset, esize) || !fits(gotplt, got_offset, 4) ||
        plt->output_section == nullptr || gotplt->output_section == nullptr)
      return outside(__LINE__);
    uint8_t *entry = plt->contents + plt_offset;
    const kel_vma entry_address = section_address(plt) + plt_offset;
    const kel_vma slot_address = section_address(gotplt) + got_offset;

    if (!pic_output(info)) {
      std::memcpy(entry, layout->plt_entry_template, esize);
      put32(slot_address, entry + layout->plt_entry_got_operand);
      kel_section *unloaded = htab->unloaded_plt_reloc_section;
      if (arch->is_vxworks && main_plt && unloaded != nullptr) {
        // The kernel loader's copy of this entry's two relocations.
        const uint64_t slot = (plt_offset - esize) / esize;
        // Rows 0 and 1 belong to PLT0, so the pairs of the entries start at row 2. The entry with
        // PLT index 3 has slot 2 and takes rows 6 and 7. The symbol indices may still be 0 at this
        // point; finish_plt0 sets them again.
        if (!write_rel_row(out_obj, unloaded, 2 + 2 * slot,
                           r_386_32(entry_address + 2,
                                    output_index(htab->elf.got_symbol)),
                           __LINE__) ||
            !write_rel_row(out_obj, unloaded, 3 + 2 * slot,
                           r_386_32(slot_address,
                                    output_index(htab->elf.plt_symbol)),
                           __LINE__))
          return false;
      }
    } else {
      std::memcpy(entry, layout->pic_plt_entry_template, esize);
      // Position-independent code cannot hold the slot's absolute address, so the operand is the
      // slot's offset from the start of its GOT section, 12 for the first main entry.
      put32(got_offset, entry + layout->plt_entry_got_operand);
    }

    if (!zero) {
      elf_rela rel{};
      rel.r_offset = slot_address;
      uint64_t row;
      // For lazy binding the slot first leads back into its own entry, to the code that hands the
      // relocation to PLT0.
      uint64_t slot_value = entry_address + layout->plt_entry_lazy_offset;
      // An IFUNC that has no dynamic index, or that cannot be overridden because the output is an
      // executable or its visibility is not the default, needs no lookup by name. The loader calls
      // its resolver instead.
      if (h->dynamic_index == -1 ||
          ((executable_output(info) ||
            KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT) &&
           regular_ifunc)) {
        // IRELATIVE rows fill the section from its end.
        slot_value = symbol_address(h);
        // With no addend field in the row, the resolver's address is left in the slot, where the
        // loader reads it before storing the result.
        rel.r_info = ELF32_R_INFO(uint64_t{0}, uint64_t{R_386_IRELATIVE});
        row = htab->next_irelative_index;
        if (!write_rel_row(out_obj, relplt, row, rel, __LINE__)) return false;
        // The two counters move towards each other. With 5 rows of which 2 are IRELATIVE, the jump
        // slots take rows 0 to 2 and the IRELATIVE ones rows 4 and 3. A counter moves only after
        // its row was written.
        htab->next_irelative_index--;
      } else {
        rel.r_info = ELF32_R_INFO(static_cast<uint64_t>(h->dynamic_index),
                                  uint64_t{R_386_JUMP_SLOT});
        row = htab->next_jump_slot_index;
        if (!write_rel_row(out_obj, relplt, row, rel, __LINE__)) return false;
        htab->next_jump_slot_index++;
      }
      put32(slot_value, gotplt->contents + got_offset);
      if (main_plt) {
        // The operand is the byte offset of the row, not its number: row 3 gives 24. Only the main
        // PLT has a PLT0 to receive it, so entries of the IFUNC PLT keep the template's bytes
        // here.
        put32(row * rel_size, entry + layout->plt_entry_reloc_operand);
        // The jump to PLT0 is relative to the end of its 4-byte operand. For an entry at 32 with
        // the operand 12 bytes into it, the value is -(32 + 12 + 4) = -48, which leads from offset
        // 48 back to 0.
        put32(-(plt_offset + layout->plt_entry_plt0_operand + 4),
              entry + layout->plt_entry_plt0_operand);
      }
    }
  } else if (plt_got_offset != none) {
    kel_section *plt_got = htab->plt_got;
    kel_section *got = htab->elf.got_section;
    kel_section *gotplt = htab->elf.got_plt_section;
    // An entry of this kind has no slot of its own and jumps through the symbol's ordinary GOT
    // slot, so that slot must have been allocated.
    if (elf_x86_offset(h->got) == none || plt_got == nullptr || got == nullptr ||
        gotplt == nullptr)
      internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
    if (!fits(plt_got, plt_got_offset, 8) || got->output_section == nullptr ||
        gotplt->output_section == nullptr)
      return outside(__LINE__);
    // The stored GOT offset also carries a mark that the slot was written, which the checks
    // further down test. The mark has to be stripped before the offset goes into an address.
    const kel_vma got_entry =
        section_address(got) + elf_x86_offset_value(elf_x86_offset(h->got));
    uint8_t *p = plt_got->contents + plt_got_offset;
    if (!pic_output(info)) {
      std::memcpy(p, elf_i386_got_plt_entry, 8);
      put32(got_entry, p + 2);
    } else {
      std::memcpy(p, elf_i386_pic_got_plt_entry, 8);
      // The base is the GOT-PLT section, not the GOT that holds the slot, so the distance can be
      // negative. A slot at 0x3008 with GOT-PLT at 0x3100 gives -0xf8, stored as 0xffffff08.
      put32(got_entry - section_address(gotplt), p + 2);
    }
  }

  // A symbol only called through the PLT is undefined in the output; its
  // value stays the PLT entry when its address is compared.
  if (!zero && !h->defined_regular && sym != nullptr &&
      (elf_x86_offset(h->plt) != none || plt_got_offset != none)) {
    sym->st_shndx = SHN_UNDEF;
    // A nonzero value on an undefined symbol tells the dynamic linker to use this PLT entry as the
    // function's address everywhere, which is wanted only when addresses are compared.
    if (!h->pointer_equality) sym->st_value = 0;
  }

  // Slots for general dynamic and initial exec TLS are passed over: a plain address relocation
  // would be wrong for them.
  if (elf_x86_offset(h->got) != none && !i386_got_tls_gd_any_p(eh->tls_type) &&
      !i386_got_tls_ie_p(eh->tls_type) && !zero) {
    kel_section *got = htab->elf.got_section;
    kel_section *relgot = htab->elf.got_reloc_section;
    if (got == nullptr || relgot == nullptr)
      internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
    const uint64_t off = elf_x86_offset_value(elf_x86_offset(h->got));
    if (!fits(got, off, 4) || got->output_section == nullptr)
      return outside(__LINE__);
    elf_rela rel{};
    rel.r_offset = section_address(got) + off;
    bool glob_dat = false, row = true;
    if (regular_ifunc) {
      if (elf_x86_offset(h->plt) == none) {
        // With no main PLT the row joins the other IFUNC relocations instead of those of the GOT.
        if (htab->elf.plt_section == nullptr)
          relgot = htab->elf.ifunc_plt_reloc_section;
        if (relgot == nullptr)
          internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
        // An IFUNC bound within the output gets an IRELATIVE row with the resolver's address in
        // the slot as its addend. One that another module may override is looked up by name.
        if (_kel_elf_symbol_refs_local_p(h, info, false)) {
          out_obj->target->put_32(symbol_address(h), got->contents + off);
          rel.r_info = ELF32_R_INFO(uint64_t{0}, uint64_t{R_386_IRELATIVE});
        } else {
          glob_dat = true;
        }
      } else if (pic_output(info)) {
        glob_dat = true;
      } else {
        // Pointer equality: the GOT slot holds the address the symbol has
        // everywhere else, its PLT entry.
        if (!h->pointer_equality)
          internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
        kel_section *plt = htab->elf.plt_section != nullptr
                               ? htab->elf.plt_section
                               : htab->elf.ifunc_plt_section;
        if (plt == nullptr || plt->output_section == nullptr)
          internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
        put32(section_address(plt) + elf_x86_offset(h->plt),
              got->contents + off);
        // The address is final at link time, so the slot needs no dynamic relocation and the
        // append below is skipped.
        return true;
      }
    } else if (pic_output(info) &&
               _kel_elf_symbol_refs_local_p(h, info, false)) {
      // The relocation of the section wrote the address as the addend.
      check(elf_x86_offset_written(elf_x86_offset(h->got)), __LINE__);
      // A value does not move with the load address: no row.
      row = !elf_x86_local_absolute(h, info);
      // The loader adds the load address to the link-time address already in the slot, so the row
      // names no symbol.
      rel.r_info = ELF32_R_INFO(uint64_t{0}, uint64_t{R_386_RELATIVE});
    } else {
      check(!elf_x86_offset_written(elf_x86_offset(h->got)), __LINE__);
      glob_dat = true;
    }
    if (glob_dat) {
      // The loader's lookup supplies the whole value, so the slot starts out as zero.
      put32(0, got->contents + off);
      rel.r_info = ELF32_R_INFO(static_cast<uint64_t>(h->dynamic_index),
                                uint64_t{R_386_GLOB_DAT});
    }
    if (row && !elf_append_rel(out_obj, relgot, &rel)) return false;
  }

  // The loader copies the initial value from the shared library into the space reserved in this
  // output. The row therefore holds the symbol's address here and needs a dynamic index to find
  // the source by name.
  if (h->has_copy_reloc) {
    if (h->dynamic_index == -1 || !is_defined(h) ||
        htab->bss_reloc_section == nullptr)
      internal_error(__LINE__, "elf_i386_finish_dynamic_symbol");
    elf_rela rel{};
    rel.r_offset = symbol_address(h);
    rel.r_info = ELF32_R_INFO(static_cast<uint64_t>(h->dynamic_index),
                              uint64_t{R_386_COPY});
    if (!elf_append_rel(out_obj, htab->bss_reloc_section, &rel)) return false;
  }
  return true;
}

bool elf_i386_finish_local_dynamic_symbol(void **slot, kel_link_info *info) {
  auto *h = static_cast<kel_elf_link_hash_entry *>(*slot);
  return elf_i386_finish_dynamic_symbol(info->output, info, h, nullptr);
}

bool elf_i386_pie_finish_undefweak_symbol(kel_elf_link_hash_entry *h,
                                          kel_link_info *info) {
  // Entries that elf_i386_fixup_symbol took out of the dynamic symbol table have index -1 and are
  // caught here, so that their PLT and GOT bytes still get written.
  if (h->root.type != kel_link_hash_undefweak || h->dynamic_index != -1)
    return true;
  return elf_i386_finish_dynamic_symbol(info->output, info, h, nullptr);
}

namespace {

// Rewrites the PLT-related entries of ".dynamic", and the VxWorks ones.
void finish_dynamic_entries(kel *out_obj, elf_i386_link_hash_table *htab,
                            kel_section *sdyn, bool vxworks) {
  const kel_elf_size_info *si = size_info_of(out_obj);
  kel_section *relplt = htab->elf.plt_reloc_section;
  const kel_section *relplt_out =
      relplt != nullptr ? relplt->output_section : nullptr;
  // Each entry is read, changed and written back in place. Inside the switch, "continue" goes to
  // the next entry and leaves this one as it was, while "break" leads to the write at the end of
  // the loop. A remainder shorter than one entry ends the loop.
  for (uint64_t off = 0; fits(sdyn, off, si->sizeof_dyn);
       off += si->sizeof_dyn) {
    elf_dyn dyn{};
    si->swap_dyn_in(out_obj, sdyn->contents + off, &dyn);
    switch (dyn.d_tag) {
      case DT_PLTGOT: {
        kel_section *s = htab->elf.got_plt_section;
        if (s == nullptr || s->output_section == nullptr) continue;
        dyn.d_val = section_address(s);
        break;
      }
      case DT_JMPREL:
        if (relplt_out == nullptr) continue;
        dyn.d_val = section_address(relplt);
        break;
      case DT_PLTRELSZ:
        if (relplt_out == nullptr) continue;
        // The size is that of the output section, so it covers all the input pieces gathered
        // there.
        dyn.d_val = relplt_out->size;
        break;
      case DT_RELSZ:
        // DT_RELSZ does not count the PLT relocations.
        if (relplt_out == nullptr) continue;
        // A total of 0x60 bytes with 0x20 bytes of PLT relocations becomes 0x40.
        dyn.d_val -= relplt_out->size;
        break;
      case DT_REL:
        // Nor does DT_REL start at them.
        if (relplt_out == nullptr || dyn.d_val != section_address(relplt))
          continue;
        dyn.d_val += relplt_out->size;
        break;
      default:
        if (!vxworks || !elf_vxworks_finish_dynamic_entry(out_obj, &dyn))
          continue;
        break;
    }
    si->swap_dyn_out(out_obj, &dyn, sdyn->contents + off);
  }
}

// PLT0 and, for VxWorks executables, the loader's relocations of every
// PLT entry against the symbols' final output indices.
bool finish_plt0(kel *out_obj, kel_link_info *info,
                 elf_i386_link_hash_table *htab,
                 const elf_i386_arch_data *arch) {
  const elf_i386_plt_layout *layout = arch->plt_layout;
  kel_section *plt = htab->elf.plt_section;
  kel_section *gotplt = htab->elf.got_plt_section;
  const uint64_t esize = layout->plt_entry_size;
  // The test of the template size also keeps the length of the padding below from wrapping.
  if (!fits(plt, 0, esize) || layout->plt0_template_size > esize ||
      plt->output_section == nullptr)
    return outside(__LINE__);
  uint8_t *p = plt->contents;
  const bool pic = pic_output(info);
  if (pic) {
    // This template is used as it stands; no absolute address is patched into it.
    std::memcpy(p, layout->pic_plt0_template, layout->plt0_template_size);
  } else {
    if (gotplt == nullptr || gotplt->output_section == nullptr)
      internal_error(__LINE__, "elf_i386_finish_dynamic_sections");
    const kel_vma got_address = section_address(gotplt);
    std::memcpy(p, layout->plt0_template, layout->plt0_template_size);
    // PLT0 uses the second and third GOT-PLT words, which the loader fills at run time. With the
    // section at 0x3000 the operands are 0x3004 and 0x3008.
    out_obj->target->put_32(got_address + 4, p + layout->plt0_got1_operand);
    out_obj->target->put_32(got_address + 8, p + layout->plt0_got2_operand);
  }
  std::memset(p + layout->plt0_template_size, arch->plt0_pad_byte,
              esize - layout->plt0_template_size);
  set_output_entsize(plt, 4);

  kel_section *unloaded = htab->unloaded_plt_reloc_section;
  if (pic || !arch->is_vxworks || unloaded == nullptr) return true;
  const kel_vma plt_address = section_address(plt);
  const uint64_t got_index = output_index(htab->elf.got_symbol);
  const uint64_t plt_index = output_index(htab->elf.plt_symbol);
  // The first two rows cover PLT0's own GOT operands. Their addends are the operand bytes written
  // above.
  if (!write_rel_row(out_obj, unloaded, 0,
                     r_386_32(plt_address + layout->plt0_got1_operand, got_index),
                     __LINE__) ||
      !write_rel_row(out_obj, unloaded, 1,
                     r_386_32(plt_address + layout->plt0_got2_operand, got_index),
                     __LINE__))
    return false;
  // Output indices are only final now: the entries' records get them.
  const kel_elf_size_info *si = size_info_of(out_obj);
  // PLT0 is not counted: a PLT of 64 bytes with 16-byte entries has 3 others, which own rows 2 to
  // 7. The check at the top ensures room for at least one entry, so the subtraction cannot wrap.
  const uint64_t entries = plt->size / esize - 1;
  for (uint64_t s = 0; s < entries; ++s) {
    for (uint64_t k = 0; k < 2; ++k) {
      const uint64_t row = 2 + 2 * s + k;
      if (!fits(unloaded, row * rel_size, rel_size)) return outside(__LINE__);
      uint8_t *at = unloaded->contents + row * rel_size;
      elf_rela rel{};
      // The row's offset, written by elf_i386_finish_dynamic_symbol, is kept and only the symbol
      // is replaced. That function must therefore have run for the entries before this loop.
      si->swap_reloc_in(out_obj, at, &rel);
      rel.r_info = ELF32_R_INFO(k == 0 ? got_index : plt_index,
                                uint64_t{R_386_32});
      si->swap_reloc_out(out_obj, &rel, at);
    }
  }
  return true;
}

// The state of the walks below: a false result of a callback stops the
// walk and fails its caller.
struct finish_walk {
  kel_link_info *info;
  bool failed;
};

bool walk_pie_undefweak(kel_link_info *info) {
  finish_walk walk{info, false};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *e, void *data) {
        auto *w = static_cast<finish_walk *>(data);
        kel_elf_link_hash_entry *h = elf_entry(e);
        // A warning entry only stands in front of the real symbol, so its link is followed before
        // the type is tested.
        if (h->root.type == kel_link_hash_warning)
          h = elf_entry(h->root.u.i.link);
        if (elf_i386_pie_finish_undefweak_symbol(h, w->info)) return true;
        w->failed = true;
        return false;
      },
      &walk);
  return !walk.failed;
}

}  // namespace

// Must run after the symbols' PLT entries are finished, because finish_plt0 reads back the rows
// they wrote for VxWorks. A link without dynamic sections skips ".dynamic" and PLT0 but still gets
// its reserved GOT-PLT words. For a PIE the last step finishes the undefined weak symbols that
// have no dynamic index.
bool elf_i386_finish_dynamic_sections(kel *out_obj, kel_link_info *info) {
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) return false;
  const elf_i386_arch_data *arch = elf_i386_arch(out_obj);
  kel *dynobj = htab->elf.dynamic_object;
  kel_section *sdyn =
      dynobj != nullptr ? kel_get_linker_section(dynobj, ".dynamic") : nullptr;
  kel_section *plt = htab->elf.plt_section;
  kel_section *got = htab->elf.got_section;
  kel_section *gotplt = htab->elf.got_plt_section;

  if (htab->elf.dynamic_sections_created) {
    if (sdyn == nullptr || got == nullptr)
      internal_error(__LINE__, "elf_i386_finish_dynamic_sections");
    finish_dynamic_entries(out_obj, htab, sdyn, arch->is_vxworks);
    if (plt != nullptr && plt->size != 0 &&
        !finish_plt0(out_obj, info, htab, arch))
      return false;
  }

  if (gotplt != nullptr) {
    // A linker script can discard the section, which then maps to the absolute section. PLT code
    // would refer to slots that are not in the output, so the link fails with a message.
    if (gotplt->output_section != nullptr &&
        kel_is_abs_section(gotplt->output_section)) {
      _kel_report("discarded output section: `%A'", kel_diag_section(gotplt));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    if (gotplt->size != 0) {
      if (!fits(gotplt, 0, 12)) return outside(__LINE__);
      const kel_vma dynamic =
          sdyn != nullptr && sdyn->output_section != nullptr
              ? section_address(sdyn)
              : 0;
      // The first word gives the loader the address of ".dynamic", or 0 if there is none. The
      // other two are cleared for the loader to fill.
      out_obj->target->put_32(dynamic, gotplt->contents);
      out_obj->target->put_32(0, gotplt->contents + 4);
      out_obj->target->put_32(0, gotplt->contents + 8);
    }
    set_output_entsize(gotplt, 4);
  }

  kel_section *unwind = htab->plt_unwind_section;
  if (unwind != nullptr && unwind->contents != nullptr) {
    if (plt != nullptr && plt->size != 0 &&
        (plt->flags & KEL_SEC_EXCLUDE) == 0 && plt->output_section != nullptr &&
        unwind->output_section != nullptr && fits(unwind, 32, 4)) {
      // The word is relative to its own address. With the PLT's output section at 0x1000 and the
      // unwind section at 0x2000, the field is at 0x2020 and receives -0x1020, stored as
      // 0xffffefe0.
      const kel_vma field = section_address(unwind) + 32;
      out_obj->target->put_32(plt->output_section->vma - field,
                              unwind->contents + 32);
    }
    // An unwind section the linker parsed as exception frames is written
    // through its editor.
    if (unwind->info_kind == 3 &&
        !_kel_elf_write_section_eh_frame(out_obj, info, unwind,
                                         unwind->contents))
      return false;
  }

  if (got != nullptr && got->size != 0) set_output_entsize(got, 4);

  if (info->output_kind == KEL_LINK_OUTPUT_PIE && !walk_pie_undefweak(info))
    return false;
  return true;
}
