// Finishing an x86-64 or x32 link: each symbol's PLT entry, GOT-PLT and
// GOT slots with their dynamic relocations, the local IFUNC entries, the
// PLT-related ".dynamic" entries, PLT0, the lazy TLS-descriptor entry, the
// reserved GOT-PLT words and the PLT unwind information; and the class of
// each dynamic relocation for their sort.
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-reloc.h"

using namespace kel_elf_link;

namespace {

constexpr const char *source_name = "elf64-x86-64";
// As a PLT or GOT offset, all ones means that no entry was allocated; 0 is a valid offset and
// cannot serve for that.
constexpr uint64_t none = ~uint64_t{0};

// Bookkeeping the sizing left inconsistent: the link cannot go on.
[[noreturn]] void internal_error(int line, const char *function) {
  _kel_abort(source_name, line, function);
}

void check(bool condition, int line) {
  if (!condition) kel_assert(source_name, line);
}

// The section must have an output section; callers that may hold one without it test for that
// first.
kel_vma section_address(const kel_section *s) {
  return s->output_section->vma + s->output_offset;
}

// The address of a defined entry (value, its section's output offset and
// that output section's address); 0 for anything else.
kel_vma symbol_address(const kel_elf_link_hash_entry *h) {
  if (!is_defined(h)) return 0;
  const kel_section *s = h->root.u.def.section;
  if (s == nullptr || s->output_section == nullptr) return h->root.u.def.value;
  return h->root.u.def.value + section_address(s);
}

// Whether the AT..AT+LEN bytes lie in the contents of S.
bool fits(const kel_section *s, uint64_t at, uint64_t len) {
  // Comparing the length with the space left, after checking the start, avoids a sum that could
  // wrap. In 24 bytes, an 8-byte field at 20 fails because only 4 remain.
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

// Sets the error even if the callback returns or is absent, and returns false so that callers can
// return its result directly.
bool report_fatal(kel_link_info *info, const char *format, kel *out_obj,
                  const char *name) {
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(format, out_obj, name);
  kel_set_error(kel_error_bad_value);
  return false;
}

// The BND PLT's pair of entries for one symbol: the ".plt" part, which
// pushes the relocation index and branches to PLT0, and the ".plt.bnd"
// part, which jumps through the GOT slot.  Without a BND-prefixed branch
// to the symbol its entries are the plain forms, whose fields sit one
// byte earlier.
struct bnd_pair {
  const uint8_t *plt_entry;
  const uint8_t *plt_bnd_entry;
  unsigned int plt0_operand, plt0_insn_end, got_operand, got_insn_size;
};

// The offsets follow from the instruction lengths. After the 5-byte push, a BND branch has a
// 2-byte opcode, so its operand is at 7 and it ends at 11; the plain one gives 6 and 10. The
// indirect jump has its operand at 3 of 7 bytes, or at 2 of 6.
bnd_pair bnd_entries(bool bnd_prefix) {
  if (bnd_prefix)
    return {elf_x86_64_bnd_plt_entry_bnd_reloc,
            elf_x86_64_plt_bnd_entry_bnd_reloc, 7, 11, 3, 7};
  return {elf_x86_64_bnd_plt_entry_other, elf_x86_64_plt_bnd_entry_other, 6,
          10, 2, 6};
}

// Stores a row at a fixed position instead of appending it. The division comes first so that a
// wrapped row number cannot overflow the multiplication. With 24-byte rows in 48 bytes, row 2
// passes the division test but is refused by the bounds check.
void write_rela_row(kel *out_obj, kel_section *relsec, uint64_t row,
                    const elf_rela &rela, int line) {
  const kel_elf_size_info *si = size_info_of(out_obj);
  if (row > relsec->size / si->sizeof_rela ||
      !fits(relsec, row * si->sizeof_rela, si->sizeof_rela))
    internal_error(line, "elf_x86_64_finish_dynamic_symbol");
  si->swap_reloca_out(out_obj, &rela, relsec->contents + row * si->sizeof_rela);
}

}  // namespace

// The BND layout applies only when both the main PLT and its second section exist. Otherwise the
// back end's own layout is used, or the lazy one if it has none. The result is also compared by
// address to recognize the BND case, so the BND table must be returned itself, not a copy.
const elf_x86_64_plt_layout *elf_x86_64_output_plt_layout(
    kel *out_obj, elf_x86_64_link_hash_table *htab) {
  if (htab != nullptr && htab->elf.plt_section != nullptr &&
      htab->plt_bnd != nullptr)
    return &elf_x86_64_bnd_plt;
  const void *data = kel_elf_get_backend_data(out_obj)->arch_data;
  return data != nullptr ? static_cast<const elf_x86_64_plt_layout *>(data)
                         : &elf_x86_64_lazy_plt;
}

// Works through the PLT entry, the GOT slot and the copy relocation in that order, each only if
// the symbol has one. SYM is null when called for local IFUNCs or from the PIE walk, so it may be
// used only after a test.
bool elf_x86_64_finish_dynamic_symbol(kel *out_obj, kel_link_info *info,
                                      kel_elf_link_hash_entry *h,
                                      elf_sym *sym) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) return false;
  elf_x86_64_link_hash_entry *eh = x86_64_entry(h);
  // For a symbol resolved to zero, the PLT code is still written, but its GOT-PLT slot is not set
  // here and no dynamic relocation is made for either PLT or GOT.
  const bool zero = elf_x86_64_resolved_to_zero(info, eh);
  const elf_x86_64_plt_layout *layout = elf_x86_64_output_plt_layout(out_obj, htab);
  const bool bnd = layout == &elf_x86_64_bnd_plt;
  auto put32 = out_obj->target->put_32;
  auto put64 = out_obj->target->put_64;
  const uint64_t entry_size = layout->plt_entry_size;
  const bool regular_ifunc = h->elf_type == STT_GNU_IFUNC && h->defined_regular;

  if (h->plt.offset != none) {
    kel_section *plt, *gotplt, *relplt;
    // Without a main PLT, the entry lives in the separate IFUNC sections, which have neither a
    // PLT0 nor reserved GOT words. The offset calculations below depend on this choice.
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
    // A jump-slot relocation needs a dynamic symbol index. Only symbols resolved to zero, and
    // IFUNCs defined here that are forced local or in an executable, can do without one.
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr ||
        (h->dynamic_index == -1 && !zero &&
         !(regular_ifunc && (h->forced_local || executable_output(info)))))
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");

    const uint64_t plt_index = h->plt.offset / entry_size;
    if (main_plt && plt_index == 0)
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
    // The main PLT skips PLT0 and the three reserved words. With 16-byte entries, offset 32 is
    // index 2 and maps to slot 4, byte 32; in the IFUNC PLT the same offset maps to byte 16.
    const uint64_t got_offset = (main_plt ? plt_index - 1 + 3 : plt_index) * 8;
    if (!fits(plt, h->plt.offset, entry_size) || !fits(gotplt, got_offset, 8))
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");

    // The entry that jumps through the GOT slot, and its fields.
    uint8_t *got_entry;
    kel_vma got_entry_address;
    unsigned int got_operand, got_insn_size, plt0_operand, plt0_insn_end;
    uint8_t *entry = plt->contents + h->plt.offset;
    if (bnd) {
      const bnd_pair pair = bnd_entries(eh->has_bnd_reloc);
      kel_section *plt_bnd = htab->plt_bnd;
      if (eh->plt_bnd.offset == none || !fits(plt_bnd, eh->plt_bnd.offset, 8))
        internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
      std::memcpy(entry, pair.plt_entry, 16);
      got_entry = plt_bnd->contents + eh->plt_bnd.offset;
      std::memcpy(got_entry, pair.plt_bnd_entry, 8);
      // The displacement must be measured from the instruction that reads the slot, which in the
      // BND layout sits in the second section rather than in ".plt".
      got_entry_address = section_address(plt_bnd) + eh->plt_bnd.offset;
      got_operand = pair.got_operand;
      got_insn_size = pair.got_insn_size;
      plt0_operand = pair.plt0_operand;
      plt0_insn_end = pair.plt0_insn_end;
    } else {
      std::memcpy(entry, layout->plt_entry_template, entry_size);
      got_entry = entry;
      got_entry_address = section_address(plt) + h->plt.offset;
      got_operand = layout->plt_entry_got_operand;
      got_insn_size = layout->plt_entry_got_insn_size;
      plt0_operand = layout->plt_entry_plt0_operand;
      plt0_insn_end = layout->plt_entry_plt0_insn_end;
    }

    const kel_vma got_slot_address = section_address(gotplt) + got_offset;
    // Relative to the end of the jump: a slot at 0x404018, an entry at 0x401020 and a 6-byte
    // instruction give 0x2ff2.
    const uint64_t got_disp =
        got_slot_address - got_entry_address - got_insn_size;
    // Adding 0x80000000 shifts the signed 32-bit range onto 0 to 0xffffffff. A displacement of -1
    // becomes 0x7fffffff and passes; 0x80000000 becomes 0x100000000 and fails.
    if (got_disp + 0x80000000 > 0xffffffff)
      return report_fatal(
          info, _("%F%B: PC-relative offset overflow in PLT entry for `%s'\n"),
          out_obj, h->root.root.string);
    put32(got_disp, got_entry + got_operand);

    if (!zero) {
      const kel_vma entry_address = section_address(plt) + h->plt.offset;
      // Until the slot is resolved it leads back into this symbol's ".plt" entry, at the part that
      // pushes the relocation index. With the BND layout too, the target is in ".plt", not in the
      // second section.
      put64(entry_address + layout->plt_entry_lazy_offset,
            gotplt->contents + got_offset);

      elf_rela rela{};
      rela.r_offset = got_slot_address;
      uint64_t row;
      // An IFUNC that must resolve within this module gets a relocation without a symbol, whose
      // addend is the address of the resolver function. Other symbols are looked up by name
      // through a jump slot.
      if (h->dynamic_index == -1 ||
          (regular_ifunc && (executable_output(info) ||
                           KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT))) {
        rela.r_info = htab->r_info(0, R_X86_64_IRELATIVE);
        rela.r_addend = static_cast<int64_t>(symbol_address(h));
        // These rows are taken from a counter going down, while jump slots use one going up, so
        // the two kinds fill the same section from opposite ends. Both counters must be set before
        // the first symbol is finished.
        row = htab->next_irelative_index--;
      } else {
        rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynamic_index),
                                   R_X86_64_JUMP_SLOT);
        rela.r_addend = 0;
        row = htab->next_jump_slot_index++;
      }

      // The IFUNC PLT has no PLT0 to branch to, so its entries keep the template's bytes in these
      // two fields.
      if (main_plt) {
        put32(row, entry + layout->plt_entry_reloc_operand);
        // PLT0 is at offset 0, so the branch distance is simply minus the end of the branch. An
        // entry at 32 whose branch ends at byte 16 stores -48. The limit is the largest backward
        // reach of a signed 32-bit operand.
        const uint64_t d = h->plt.offset + plt0_insn_end;
        if (d > 0x80000000)
          return report_fatal(
              info,
              _("%F%B: branch displacement overflow in PLT entry for `%s'\n"),
              out_obj, h->root.root.string);
        put32(-d, entry + plt0_operand);
      }
      // The row number has to be the one placed in the PLT entry, because the lazy path uses it to
      // find this relocation.
      write_rela_row(out_obj, relplt, row, rela, __LINE__);

      // A symbol only called through the PLT is undefined in the output;
      // its value stays the PLT entry when its address is compared.
      if (!h->defined_regular && sym != nullptr) {
        sym->st_shndx = SHN_UNDEF;
        if (!h->pointer_equality) sym->st_value = 0;
      }
    }
  }

  // Slots of the thread-local kinds are excluded because they need other relocations than the ones
  // chosen here.
  if (h->got.offset != none && eh->tls_type != GOT_TLS_GD &&
      eh->tls_type != GOT_TLS_IE && eh->tls_type != GOT_TLS_GDESC &&
      eh->tls_type != GOT_TLS_GD_BOTH && !zero) {
    kel_section *got = htab->elf.got_section;
    kel_section *relgot = htab->elf.got_reloc_section;
    if (got == nullptr || relgot == nullptr)
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
    // The low bit is a flag, free because slots are 8 bytes wide; 0x19 means the slot at 0x18 with
    // the flag set. Both checks further down test that flag, so the unmasked offset must stay in
    // the entry.
    const uint64_t off = h->got.offset & ~uint64_t{1};
    if (!fits(got, off, 8))
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
    elf_rela rela{};
    rela.r_offset = section_address(got) + off;
    bool glob_dat = false, row = true;
    // An IFUNC without a PLT entry needs its resolver run for the GOT slot itself, or a lookup by
    // name if it can be overridden. With a PLT entry, the slot is looked up by name in
    // position-independent output and is a fixed address elsewhere.
    if (regular_ifunc) {
      if (h->plt.offset == none) {
        // With no main PLT the row joins the other IFUNC relocations instead of the ordinary GOT
        // ones.
        if (htab->elf.plt_section == nullptr)
          relgot = htab->elf.ifunc_plt_reloc_section;
        if (relgot == nullptr)
          internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
        if (_kel_elf_symbol_refs_local_p(h, info, false)) {
          rela.r_info = htab->r_info(0, R_X86_64_IRELATIVE);
          rela.r_addend = static_cast<int64_t>(symbol_address(h));
        } else {
          glob_dat = true;
        }
      } else if (pic_output(info)) {
        glob_dat = true;
      } else {
        // Pointer equality: the GOT slot holds the address the symbol
        // has everywhere else, its PLT entry (the ".plt.bnd" one with
        // the BND PLT).
        if (!h->pointer_equality)
          internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
        kel_vma address;
        if (bnd && eh->plt_bnd.offset != none)
          address = section_address(htab->plt_bnd) + eh->plt_bnd.offset;
        else
          address = section_address(htab->elf.plt_section != nullptr
                                        ? htab->elf.plt_section
                                        : htab->elf.ifunc_plt_section) +
                    h->plt.offset;
        // The address is already final in position-dependent output, so no dynamic relocation
        // follows and the function is done.
        put64(address, got->contents + off);
        return true;
      }
    } else if (pic_output(info) && _kel_elf_symbol_refs_local_p(h, info, false)) {
      if (!h->defined_regular) return false;
      check((h->got.offset & 1) != 0, __LINE__);
      // A value does not move with the load address: no row.
      row = !elf_x86_local_absolute(h, info);
      // The row carries the link-time address as its addend, and the loader adds the load base.
      // Nothing is stored in the slot on this path; the flag check above expects it to have been
      // dealt with already.
      rela.r_info = htab->r_info(0, R_X86_64_RELATIVE);
      rela.r_addend = static_cast<int64_t>(symbol_address(h));
    } else {
      check((h->got.offset & 1) == 0, __LINE__);
      glob_dat = true;
    }
    if (glob_dat) {
      // The loader supplies the whole value, so the slot starts as zero and the addend is zero.
      put64(0, got->contents + off);
      rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynamic_index),
                                 R_X86_64_GLOB_DAT);
      rela.r_addend = 0;
    }
    if (row && !elf_append_rela(out_obj, relgot, &rela)) return false;
  }

  // The loader copies the library's initial data to the address reserved here. It finds the source
  // by name, hence the need for a dynamic index.
  if (h->has_copy_reloc) {
    if (h->dynamic_index == -1 || !is_defined(h) ||
        htab->bss_reloc_section == nullptr)
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_symbol");
    elf_rela rela{};
    rela.r_offset = symbol_address(h);
    rela.r_info = htab->r_info(static_cast<uint64_t>(h->dynamic_index),
                               R_X86_64_COPY);
    rela.r_addend = 0;
    if (!elf_append_rela(out_obj, htab->bss_reloc_section, &rela)) return false;
  }
  return true;
}

// Adapts a slot of the local IFUNC table to the common routine. There is no output symbol to
// adjust, so null is passed.
bool elf_x86_64_finish_local_dynamic_symbol(void **slot, kel_link_info *info) {
  auto *h = static_cast<kel_elf_link_hash_entry *>(*slot);
  return elf_x86_64_finish_dynamic_symbol(info->output, info, h, nullptr);
}

namespace {

// The state of the walks below: a false result of a callback stops the
// walk and fails its caller.
struct finish_walk {
  kel_link_info *info;
  bool failed;
};

}  // namespace

// Finishes the local IFUNCs, which the global symbol table does not hold. A table that was never
// created counts as success.
bool elf_x86_64_output_arch_local_syms(kel *, kel_link_info *info, void *,
                                       kel_elf_output_symbol_fn) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) return false;
  if (htab->local_ifunc_table == nullptr) return true;
  finish_walk walk{info, false};
  htab_traverse(
      htab->local_ifunc_table,
      [](void **slot, void *data) -> int {
        auto *w = static_cast<finish_walk *>(data);
        if (elf_x86_64_finish_local_dynamic_symbol(slot, w->info)) return 1;
        w->failed = true;
        // Zero ends the traversal; the flag is needed because the walk's own result is not
        // examined.
        return 0;
      },
      &walk);
  return !walk.failed;
}

// Handles only undefined weak symbols without a dynamic index. The rest report success so that the
// walk continues.
bool elf_x86_64_pie_finish_undefweak_symbol(kel_elf_link_hash_entry *h,
                                            kel_link_info *info) {
  if (h->root.type != kel_link_hash_undefweak || h->dynamic_index != -1)
    return true;
  return elf_x86_64_finish_dynamic_symbol(info->output, info, h, nullptr);
}

// Removes an undefined weak symbol from the dynamic symbols of an executable when it resolves to
// zero. Its name's reference in the string table is released too, or the unused name would still
// be counted. In a PIE, the symbol then meets the condition of the undefined weak walk.
bool elf_x86_64_fixup_symbol(kel_link_info *info, kel_elf_link_hash_entry *h) {
  if (h->dynamic_index != -1 && h->root.type == kel_link_hash_undefweak &&
      executable_output(info) &&
      elf_x86_64_resolved_to_zero(info, x86_64_entry(h))) {
    h->dynamic_index = -1;
    kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
    if (htab != nullptr && htab->dynstr != nullptr)
      _kel_elf_strtab_delref(htab->dynstr, h->dynstr_index);
  }
  return true;
}

namespace {

// Rewrites the PLT-related entries of ".dynamic".
bool finish_dynamic_entries(kel *out_obj, elf_x86_64_link_hash_table *htab,
                            kel_section *sdyn) {
  const kel_elf_size_info *si = size_info_of(out_obj);
  kel_section *relplt = htab->elf.plt_reloc_section;
  // Each continue in the switch moves on to the next entry without writing, so unrelated tags and
  // tags whose section is absent keep their bytes.
  for (uint64_t off = 0; fits(sdyn, off, si->sizeof_dyn);
       off += si->sizeof_dyn) {
    elf_dyn dyn{};
    si->swap_dyn_in(out_obj, sdyn->contents + off, &dyn);
    kel_section *s = nullptr;
    switch (dyn.d_tag) {
      case DT_PLTGOT:
        s = htab->elf.got_plt_section;
        if (s == nullptr || s->output_section == nullptr) continue;
        dyn.d_val = section_address(s);
        break;
      case DT_JMPREL:
        if (relplt == nullptr || relplt->output_section == nullptr) continue;
        // The start and size of the PLT relocations are both taken from the output section, so the
        // two tags describe the same range.
        dyn.d_val = relplt->output_section->vma;
        break;
      case DT_PLTRELSZ:
        if (relplt == nullptr || relplt->output_section == nullptr) continue;
        dyn.d_val = relplt->output_section->size;
        break;
      case DT_RELASZ:
        if (relplt == nullptr || relplt->output_section == nullptr) continue;
        // DT_PLTRELSZ already covers the PLT relocations, so they are taken out of the general
        // total: 0x120 bytes with 0x60 for the PLT leave 0xc0. As it subtracts from the stored
        // value, this pass must run only once.
        dyn.d_val -= relplt->output_section->size;
        break;
      case DT_TLSDESC_PLT:
        s = htab->elf.plt_section;
        if (s == nullptr || s->output_section == nullptr) continue;
        dyn.d_val = section_address(s) + htab->tlsdesc_plt;
        break;
      case DT_TLSDESC_GOT:
        s = htab->elf.got_section;
        if (s == nullptr || s->output_section == nullptr) continue;
        dyn.d_val = section_address(s) + htab->tlsdesc_got;
        break;
      default:
        continue;
    }
    si->swap_dyn_out(out_obj, &dyn, sdyn->contents + off);
  }
  return true;
}

// Copies PLT0 to AT in ".plt" and points its push at ".got.plt"+8 and its
// jump at JUMP_SLOT (an address).
void write_plt0(kel *out_obj, const elf_x86_64_plt_layout *layout,
                kel_section *plt, uint64_t at, kel_vma gotplt_address,
                kel_vma jump_slot) {
  auto put32 = out_obj->target->put_32;
  uint8_t *p = plt->contents + at;
  const kel_vma start = section_address(plt) + at;
  std::memcpy(p, layout->plt0_template, layout->plt_entry_size);
  // The push is 6 bytes long and its operand counts from its end. With ".got.plt" at 0x404000 and
  // PLT0 at 0x401020, the result is 0x2fe2.
  put32(gotplt_address + 8 - start - 6, p + layout->plt0_got1_operand);
  put32(jump_slot - start - layout->plt0_got2_insn_end,
        p + layout->plt0_got2_operand);
}

bool walk_pie_undefweak(kel_link_info *info) {
  finish_walk walk{info, false};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *e, void *data) {
        auto *w = static_cast<finish_walk *>(data);
        kel_elf_link_hash_entry *h = elf_entry(e);
        // A warning entry only wraps the real symbol, so the link is followed before the type and
        // index are examined.
        if (h->root.type == kel_link_hash_warning)
          h = elf_entry(h->root.u.i.link);
        if (elf_x86_64_pie_finish_undefweak_symbol(h, w->info)) return true;
        w->failed = true;
        return false;
      },
      &walk);
  return !walk.failed;
}

}  // namespace

// Runs after sizes and output addresses are settled, since it writes addresses into contents. The
// steps for ".got.plt", unwind data and entry sizes also run when no dynamic sections were
// created.
bool elf_x86_64_finish_dynamic_sections(kel *out_obj, kel_link_info *info) {
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) return false;
  const elf_x86_64_plt_layout *layout = elf_x86_64_output_plt_layout(out_obj, htab);
  kel *dynobj = htab->elf.dynamic_object;
  kel_section *sdyn =
      dynobj != nullptr ? kel_get_linker_section(dynobj, ".dynamic") : nullptr;
  kel_section *plt = htab->elf.plt_section;
  kel_section *got = htab->elf.got_section;
  kel_section *gotplt = htab->elf.got_plt_section;

  if (htab->elf.dynamic_sections_created) {
    if (sdyn == nullptr || got == nullptr)
      internal_error(__LINE__, "elf_x86_64_finish_dynamic_sections");
    if (!finish_dynamic_entries(out_obj, htab, sdyn)) return false;

    if (plt != nullptr && plt->size != 0) {
      const uint64_t e = layout->plt_entry_size;
      if (!fits(plt, 0, e) || gotplt == nullptr ||
          gotplt->output_section == nullptr)
        internal_error(__LINE__, "elf_x86_64_finish_dynamic_sections");
      const kel_vma gotplt_address = section_address(gotplt);
      // PLT0 pushes the second reserved word and jumps through the third, at +16; the dynamic
      // linker fills both at run time.
      write_plt0(out_obj, layout, plt, 0, gotplt_address, gotplt_address + 16);
      set_output_entsize(plt, e);
      // Zero can mean "no such entry" because offset 0 in ".plt" belongs to PLT0.
      if (htab->tlsdesc_plt != 0) {
        if (!fits(got, htab->tlsdesc_got, 8) ||
            !fits(plt, htab->tlsdesc_plt, e))
          internal_error(__LINE__, "elf_x86_64_finish_dynamic_sections");
        out_obj->target->put_64(0, got->contents + htab->tlsdesc_got);
        // The TLS-descriptor entry has the same shape as PLT0 and pushes the same word, but jumps
        // through its own GOT slot, cleared just before for the dynamic linker to fill.
        write_plt0(out_obj, layout, plt, htab->tlsdesc_plt, gotplt_address,
                   section_address(got) + htab->tlsdesc_got);
      }
    }
  }

  if (htab->plt_bnd != nullptr) set_output_entsize(htab->plt_bnd, 8);

  if (gotplt != nullptr) {
    // If the output section was discarded, the GOT-PLT has no address that code could refer to, so
    // the link fails with a message.
    if (gotplt->output_section != nullptr &&
        kel_is_abs_section(gotplt->output_section)) {
      _kel_report("discarded output section: `%A'", kel_diag_section(gotplt));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    if (gotplt->size != 0) {
      if (!fits(gotplt, 0, 24) || gotplt->output_section == nullptr)
        internal_error(__LINE__, "elf_x86_64_finish_dynamic_sections");
      // The first reserved word holds the address of ".dynamic", or 0 in a link without one. The
      // other two start as zero, which makes 24 bytes the least a non-empty section can have.
      const kel_vma dynamic =
          sdyn != nullptr && sdyn->output_section != nullptr
              ? section_address(sdyn)
              : 0;
      out_obj->target->put_64(dynamic, gotplt->contents);
      out_obj->target->put_64(0, gotplt->contents + 8);
      out_obj->target->put_64(0, gotplt->contents + 16);
    }
    set_output_entsize(gotplt, 8);
  }

  kel_section *unwind = htab->plt_unwind_section;
  if (unwind != nullptr && unwind->contents != nullptr) {
    if (plt != nullptr && plt->size != 0 &&
        (plt->flags & KEL_SEC_EXCLUDE) == 0 && plt->output_section != nullptr &&
        unwind->output_section != nullptr && fits(unwind, 32, 4)) {
      // The field stores the PLT's start relative to the field itself. For a PLT at 0x401000 and
      // unwind data at 0x402100, the field is at 0x402120 and receives -0x1120, stored as
      // 0xffffeee0.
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

  if (got != nullptr && got->size != 0) set_output_entsize(got, 8);

  // Undefined weak symbols that lost their dynamic index still need their PLT code filled in for a
  // PIE.
  if (info->output_kind == KEL_LINK_OUTPUT_PIE && !walk_pie_undefweak(info))
    return false;
  return true;
}

// Looks at the symbol before the type: a relocation against an IFUNC symbol is classed as IFUNC
// whatever its type, so the sort can keep it apart from the others.
kel_elf_reloc_type_class elf_x86_64_reloc_type_class(
    const kel_link_info *info, const kel_section *, const elf_rela *rela) {
  kel_elf_link_hash_table *elf = kel_elf_hash_table(info);
  const kel_section *dynsym = elf != nullptr ? elf->dynsym_section : nullptr;
  // The cast below is valid only for this back end's own hash table, which the target id confirms.
  // Without the dynamic symbols' contents, the type alone decides.
  if (dynsym != nullptr && dynsym->contents != nullptr &&
      elf->target_id == KEL_ELF_X86_64_ELF_DATA) {
    auto *htab = reinterpret_cast<const elf_x86_64_link_hash_table *>(elf);
    const uint64_t index = htab->r_sym(rela->r_info);
    kel *out_obj = info->output;
    const kel_elf_size_info *si = size_info_of(out_obj);
    // Index 0 means the relocation has no symbol, as with relative ones, so there is no row to
    // read.
    if (index != 0) {
      // A row of our own ".dynsym"; one outside it is judged by type.
      if (index < dynsym->size / si->sizeof_sym) {
        elf_sym sym{};
        if (!si->swap_symbol_in(out_obj, dynsym->contents + index * si->sizeof_sym,
                                nullptr, &sym))
          internal_error(__LINE__, "elf_x86_64_reloc_type_class");
        if ((sym.st_info & 0xf) == STT_GNU_IFUNC) return reloc_class_ifunc;
      }
    }
  }
  return elf_x86_64_reloc_class_of_type(static_cast<uint32_t>(rela->r_info));
}
