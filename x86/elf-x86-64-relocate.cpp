// The x86-64 and x32 section relocator: resolves each relocation of an
// input section, routes indirect functions through their PLT and GOT
// entries, fills the GOT words the dynamic linker does not, writes the
// dynamic relocations that carry a relocation into the output and applies
// the rest.

#include <cstdint>
#include <cstring>

#include "core/diag.h"
#include "elf-link/elf-link.h"
#include "kel/bytes.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/link.h"
#include "kel/reloc.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-apply.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

using kel_elf_link::discarded_section;
using kel_elf_link::executable_output;
using kel_elf_link::follow_links;
using kel_elf_link::is_undefined;
using kel_elf_link::pic_output;
using kel_elf_link::relocatable_output;

namespace {

// A consistency check of the back end: reported under its source name,
// and the link goes on.
void consistency(bool ok, int line = __builtin_LINE()) {
  // LINE defaults to the line of the caller, because __builtin_LINE() as a default argument is
  // evaluated at the call, so the report points at the failed check and not at this helper.
  if (!ok) kel_assert("elf64-x86-64", line);
}

// The howto table is indexed by type number, so one() refuses any type above this one before it
// indexes the table.
constexpr unsigned int last_x86_64_type = R_X86_64_REX_GOTPCRELX;
// Row of the howto table for R_X86_64_32 when the output is 32-bit. It lies above
// last_x86_64_type, so no type number read from an input can select it by itself.
constexpr unsigned int x32_r_32_row = 45;

// The final address of the start of SEC. A section without an output section counts as based at 0,
// so callers that must tell that case apart, as one() does for global symbols, test output_section
// first.
kel_vma output_address(const kel_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) +
         sec->output_offset;
}

// Whether N bytes at ROFF lie within LIMIT, written without adding ROFF and N because that sum can
// wrap. With limit 24, offset 16 and 8 bytes pass (8 <= 8) while offset 20 fails (8 > 4); an
// offset near 2^64 already fails the first test.
bool fits(uint64_t roff, uint64_t n, uint64_t limit) {
  return roff <= limit && n <= limit - roff;
}

// The noun phrase that the R_X86_64_GOTOFF64 error in one() puts after "undefined".
const char *visibility_text(unsigned int vis) {
  switch (vis) {
    case STV_HIDDEN:
      return "hidden symbol";
    case STV_INTERNAL:
      return "internal symbol";
    case STV_PROTECTED:
      return "protected symbol";
    default:
      return "symbol";
  }
}

// The need-PIC message of a relocation that a shared object cannot use.
void need_pic(const elf_x86_64_reloc_site *site) {
  const char *undefined = "";
  const char *kind = "";
  const char *pic = "; recompile with -fPIC";
  // A local symbol has no entry, so it keeps the two blank texts and the -fPIC hint.
  if (site->h != nullptr) {
    const kel_elf_link_hash_entry *h = &site->h->elf;
    // Undefined here means that neither a regular object nor a shared object defines the symbol.
    // With default visibility the message then reads "relocation R_X86_64_PC32 against undefined
    // symbol `foo' can not be used when making a shared object; recompile with -fPIC".
    if (!h->defined_regular && !h->defined_dynamic) undefined = "undefined ";
    switch (KEL_ELF_VISIBILITY(h->st_other)) {
      case STV_HIDDEN:
        kind = "hidden symbol ";
        // The recompile hint is given up for the three non-default visibilities.
        pic = "";
        break;
      case STV_INTERNAL:
        kind = "internal symbol ";
        pic = "";
        break;
      case STV_PROTECTED:
        kind = "protected symbol ";
        pic = "";
        break;
      default:
        kind = "symbol ";
        break;
    }
  }
  _kel_report(
      "%B: relocation %s against %s%s`%s' can not be used when making a "
      "shared object%s",
      kel_diag_object(site->in_obj), site->howto->name, undefined, kind,
      elf_x86_64_site_symbol_name(site), pic);
  kel_set_error(kel_error_bad_value);
}

// The types whose field holds a distance from its own place. R_X86_64_PLT32 is also PC-relative
// but is absent, because one() resolves it to a PLT entry or the symbol and never hands it to
// dynamic().
bool is_pc_type(unsigned int type) {
  return type == R_X86_64_PC8 || type == R_X86_64_PC16 ||
         type == R_X86_64_PC32 || type == R_X86_64_PC32_BND ||
         type == R_X86_64_PC64;
}

// Whether the symbol of H binds within the output through the link's
// symbolic options.
bool binds_symbolically(const kel_link_info *info,
                        const kel_elf_link_hash_entry *h) {
  // unique_global overrides both options. Under a dynamic list, only the symbols without
  // forced_dynamic are bound to the output's own definition.
  return !h->unique_global &&
         (info->bind_symbolic ||
          (info->dynamic_list_given && !h->forced_dynamic));
}

// A PC-relative field of SITE that is the operand of a call, a jump or a
// conditional jump.
bool is_branch(const elf_x86_64_reloc_site *site) {
  if (site->r_type != R_X86_64_PC32 && site->r_type != R_X86_64_PC32_BND)
    return false;
  const uint64_t roff = site->rel->r_offset;
  // The opcode byte is read just before the field, so an offset equal to the section size is still
  // within bounds here, while offset 0 has no byte in front of it.
  if (roff < 1 || roff > site->contents_size) return false;
  const uint8_t op = site->contents[roff - 1];
  // 0xe8 is a call and 0xe9 a jump, each with a 32-bit displacement. Conditional jumps have the
  // two opcode bytes 0x0f 0x80 to 0x0f 0x8f, so 0x0f 0x84 (je) matches through 0x84 & 0xf0 ==
  // 0x80.
  if (op == 0xe8 || op == 0xe9) return true;
  return roff >= 2 && site->contents[roff - 2] == 0x0f && (op & 0xf0) == 0x80;
}

// The shared-object check of the PC-relative types: false when reported.
bool pc_relative_ok(const elf_x86_64_reloc_site *site) {
  kel_link_info *info = site->info;
  const kel_section *sec = site->sec;
  // Only loaded, read-only sections are checked, and only for symbols with an entry. For the rest,
  // dynamic() decides whether a dynamic relocation is written.
  if ((sec->flags & (KEL_SEC_ALLOC | KEL_SEC_READONLY)) !=
          (KEL_SEC_ALLOC | KEL_SEC_READONLY) ||
      site->h == nullptr)
    return true;
  kel_elf_link_hash_entry *h = &site->h->elf;
  const bool pie = info->output_kind == KEL_LINK_OUTPUT_PIE;
  const bool z = elf_x86_64_resolved_to_zero(info, site->h);
  // The check goes on for an undefined weak symbol of an executable that is not resolved to zero,
  // and for position-independent output, except for a PIE's reference to an undefined symbol.
  if (!((executable_output(info) && h->root.type == kel_link_hash_undefweak &&
         !z) ||
        (pic_output(info) && !(pie && is_undefined(h)))))
    return true;
  const bool branch = is_branch(site);
  bool fail;
  // A symbol bound within the output must be defined by a regular object, unless the field belongs
  // to a branch. One that may bind elsewhere passes when a PIE holds a copy of it, or when a
  // branch targets a symbol of non-default visibility.
  if (_kel_elf_symbol_refs_local_p(h, info, false))
    fail = !h->defined_regular && !branch;
  else
    fail = !(pie && (h->has_copy_reloc || site->h->needs_copy)) &&
           (!branch || KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT);
  if (fail) need_pic(site);
  return !fail;
}

void report_status(const elf_x86_64_reloc_site *site, const char *name,
                   kel_reloc_status status) {
  // STATUS is printed as its bare number. This also sets bad value, so callers only have to return
  // step::fail.
  _kel_report("%B(%A+0x%lx): reloc against `%s': error %d",
              kel_diag_object(site->in_obj), kel_diag_section(site->sec),
              static_cast<unsigned long>(site->rel->r_offset), name,
              static_cast<int>(status));
  kel_set_error(kel_error_bad_value);
}

// The name of SITE's symbol for a relocation status: the entry's, the
// local symbol's, or its section's; null when the name cannot be read.
const char *status_name(const elf_x86_64_reloc_site *site,
                        const kel_section *sym_sec) {
  // The entry's name comes first because an indirect local function has both an entry and a local
  // symbol.
  if (site->h != nullptr && site->h->elf.root.root.string != nullptr)
    return site->h->elf.root.root.string;
  if (site->local_sym == nullptr) return "";
  const char *name = kel_elf_string_from_elf_section(
      site->in_obj, site->symtab_hdr->sh_link, site->local_sym->st_name);
  if (name == nullptr) return nullptr;
  // Section symbols have an empty name in the symbol table, so the name of their section stands in
  // for it.
  if (*name == '\0' && sym_sec != nullptr) name = sym_sec->name;
  return name;
}

// What happens to a relocation after it was looked at: applied (kept),
// kept, kept with the next one passed over, dropped, or the section fails.
enum class step { apply, keep, keep_pair, drop, fail };

// The state of one call: what every relocation of the section shares.
struct relocator {
  kel *out_obj;
  kel_link_info *info;
  kel *in_obj;
  kel_section *sec;
  uint8_t *contents;
  elf_sym *local_syms;
  kel_section **local_sections;
  elf_x86_64_link_hash_table *htab;
  kel_elf_object_data *tdata;
  // Whether the output is of the 64-bit class. It selects the howto row of R_X86_64_32 and decides
  // which types count as full pointers.
  bool out64;
  // Divides a PLT offset into an entry index in ifunc() and got(). Both reject 0 before dividing.
  unsigned int plt_entry_size;
  uint64_t symbol_count;  // symbols of the object's table
  uint64_t global_count;  // entries of its global symbols
  // The field-writing context, made once per section and used for each relocation that
  // local_only() or apply() writes.
  elf_x86_apply_context field;
  // The types that local_only() settles in this section, one bit each.
  uint64_t local_types;

  step one(elf_x86_64_reloc_site *site);
  bool local_only(elf_x86_64_reloc_site *site, step *s);
  step discarded(elf_x86_64_reloc_site *site, kel_section *sym_sec);
  step status_step(elf_x86_64_reloc_site *site, kel_section *sym_sec,
                   kel_reloc_status status);
  step ifunc(elf_x86_64_reloc_site *site, kel_section *sym_sec);
  step got(elf_x86_64_reloc_site *site);
  step dynamic(elf_x86_64_reloc_site *site, kel_section *sym_sec,
               bool *relocate);
  step apply(elf_x86_64_reloc_site *site, kel_section *sym_sec);

  // The address that code should call for EH. When ".plt.bnd" exists beside ".plt", the entry
  // there is used, with its own offset; otherwise the one in ".plt", or in the PLT for indirect
  // functions when there is no ".plt". EH must have been given an offset in the chosen section,
  // since only the callers test for a missing one.
  kel_vma plt_address(const elf_x86_64_link_hash_entry *eh) const {
    kel_elf_link_hash_table &e = htab->elf;
    if (e.plt_section != nullptr && htab->plt_bnd != nullptr)
      return output_address(htab->plt_bnd) + elf_x86_offset(eh->plt_bnd);
    if (e.plt_section != nullptr)
      return output_address(e.plt_section) + elf_x86_offset(eh->elf.plt);
    if (e.ifunc_plt_section != nullptr)
      return output_address(e.ifunc_plt_section) +
             elf_x86_offset(eh->elf.plt);
    return 0;
  }
};

step fail_unresolvable(const elf_x86_64_reloc_site *site) {
  elf_x86_64_unresolvable(site);
  return step::fail;
}

step ifunc_unsupported(const elf_x86_64_reloc_site *site) {
  _kel_report("%B: relocation %s against STT_GNU_IFUNC symbol `%s' isn't "
              "supported",
              kel_diag_object(site->in_obj), site->howto->name,
              elf_x86_64_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
  return step::fail;
}

// Relocations against an indirect function defined in a regular object.
step relocator::ifunc(elf_x86_64_reloc_site *site, kel_section *sym_sec) {
  elf_x86_64_link_hash_entry *eh = site->h;
  kel_elf_link_hash_entry *h = &eh->elf;
  // A section that is not loaded gets no run-time value: debugging sections keep their field as it
  // is, and other sections fail.
  if ((sec->flags & KEL_SEC_ALLOC) == 0) {
    if ((sec->flags & KEL_SEC_DEBUGGING) != 0) return step::keep;
    return fail_unresolvable(site);
  }
  kel_elf_link_hash_table &e = htab->elf;
  const unsigned int type = site->r_type;
  // The GOT-relative loads are settled here and return. Other types leave the switch and are
  // resolved through the PLT or as stored pointers.
  switch (type) {
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOTPCREL64: {
      if (e.got_section == nullptr) return fail_unresolvable(site);
      kel_section *base = e.got_section;
      uint64_t off = elf_x86_offset(h->got);
      const uint64_t plt = elf_x86_offset(h->plt);
      // Without a GOT word of its own, the function shares the word that its PLT entry jumps
      // through.
      if (off == elf_x86_no_offset) {
        if (plt == elf_x86_no_offset || plt_entry_size == 0)
          return fail_unresolvable(site);
        if (e.plt_section != nullptr) {
          // The first PLT entry is PLT0, which has no word of its own, and the first three words
          // of ".got.plt" are reserved. With 16-byte entries, PLT offset 32 is function entry 1,
          // whose word is at (1 + 3) * 8 = 32.
          off = (plt / plt_entry_size - 1 + 3) * 8;
          base = e.got_plt_section;
        } else {
          // This PLT has no PLT0 and its GOT has no reserved words, so PLT offset 32 with 16-byte
          // entries gives the word at 2 * 8 = 16.
          off = (plt / plt_entry_size) * 8;
          base = e.ifunc_got_section;
        }
        if (base == nullptr) return fail_unresolvable(site);
        // The reference binds to the definition in this output, so the word is given the link-time
        // address here.
        if (h->dynamic_index == -1 || h->forced_local || info->bind_symbolic) {
          if (base->contents == nullptr || !fits(off, 8, base->size))
            return fail_unresolvable(site);
          kel_putl64(site->address, base->contents + off);
          elf_x86_mark_written(h->got);
        }
      }
      // The low bit of an offset may be set as the "already written" mark and must be stripped
      // before the offset becomes part of an address.
      site->address = output_address(base) + elf_x86_offset_value(off);
      return step::apply;
    }
    default:
      break;
  }

  bool pointer = false;
  // Without a PLT entry the function has no address that code could use. Only a full pointer
  // stored outside code can be served, because a dynamic relocation can fill it at load time.
  if (elf_x86_offset(h->plt) == elf_x86_no_offset) {
    if (type == htab->pointer_reloc_type && (sec->flags & KEL_SEC_CODE) == 0)
      pointer = true;
    else
      return ifunc_unsupported(site);
  } else {
    // With a PLT entry, the address of that entry stands for the function. Types that store a full
    // pointer go on below, where they may need a dynamic relocation; the others take the PLT
    // address right away.
    const kel_vma plt = plt_address(eh);
    switch (type) {
      case R_X86_64_64:
        pointer = true;
        break;
      case R_X86_64_PC32:
      case R_X86_64_PLT32:
      case R_X86_64_PC64:
      case R_X86_64_PC32_BND:
      case R_X86_64_PLT32_BND:
        break;
      case R_X86_64_32:
        // In 32-bit output this is a full pointer. In 64-bit output it is a truncated address and
        // takes the address of the PLT entry directly.
        pointer = !out64;
        break;
      case R_X86_64_32S:
        // A sign-extended 32-bit absolute address cannot follow position-independent output to
        // wherever it is loaded.
        if (pic_output(info)) return fail_unresolvable(site);
        break;
      case R_X86_64_GOTOFF64:
        // Relative to "_GLOBAL_OFFSET_TABLE_", the start of ".got.plt".
        if (e.got_plt_section == nullptr) return fail_unresolvable(site);
        site->address = plt - output_address(e.got_plt_section);
        return step::apply;
      default:
        return ifunc_unsupported(site);
    }
    if (!pointer) {
      site->address = plt;
      return step::apply;
    }
  }

  // A pointer to the function.
  if (site->rel->r_addend != 0) {
    _kel_report("%B: relocation %s against STT_GNU_IFUNC symbol `%s' has "
                "non-zero addend: %d",
                kel_diag_object(in_obj), site->howto->name,
                elf_x86_64_site_symbol_name(site),
                static_cast<int>(site->rel->r_addend));
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  // A dynamic relocation is needed when the pointer lies in position-independent output with
  // references outside the GOT, or when there is no PLT entry whose address could be stored.
  // Otherwise the PLT address is written into the field at the end.
  if ((pic_output(info) && h->non_got_reference) ||
      elf_x86_offset(h->plt) == elf_x86_no_offset) {
    const kel_vma where =
        _kel_elf_section_offset(out_obj, info, sec, site->rel->r_offset);
    // The two highest values are answers rather than offsets: they say that the place was removed
    // from the output.
    if (where >= ~kel_vma{1}) return fail_unresolvable(site);
    elf_rela outrel{};
    outrel.r_offset = where + output_address(sec);
    if (info->output_kind == KEL_LINK_OUTPUT_PIE &&
        elf_x86_offset(h->plt) != elf_x86_no_offset &&
        h->non_got_reference &&
        type == htab->pointer_reloc_type) {
      // A position-independent executable that takes the function's
      // address in code has made its PLT entry the function's address:
      // stored pointers hold the same address, so that they compare equal.
      outrel.r_info = htab->r_info(0, R_X86_64_RELATIVE);
      outrel.r_addend = static_cast<int64_t>(plt_address(eh));
    } else if (h->dynamic_index == -1 || h->forced_local ||
               executable_output(info)) {
      kel_section *def = h->root.u.def.section;
      // The dynamic linker calls the function at the addend and stores what it returns, so the
      // addend is the address of the indirect function itself and no symbol is named.
      outrel.r_info = htab->r_info(0, R_X86_64_IRELATIVE);
      outrel.r_addend = static_cast<int64_t>(
          h->root.u.def.value + (def != nullptr ? output_address(def) : 0));
    } else {
      // Other modules may supply the function, so the record names the dynamic symbol and leaves
      // the lookup to load time.
      outrel.r_info =
          htab->r_info(static_cast<uint64_t>(h->dynamic_index), type);
      outrel.r_addend = 0;
    }
    // Position-independent output uses the section for indirect functions, a dynamic executable
    // the GOT's relocations, and an output without ".plt" those of the indirect functions' PLT.
    kel_section *sreloc = pic_output(info)          ? e.ifunc_reloc_section
                          : e.plt_section != nullptr ? e.got_reloc_section
                                                     : e.ifunc_plt_reloc_section;
    if (!elf_append_rela(out_obj, sreloc, &outrel)) {
      kel_set_error(kel_error_bad_value);
      return step::fail;
    }
    // The record alone supplies the value, so the field is not written.
    return step::keep;
  }
  site->address = plt_address(eh);
  (void)sym_sec;
  return step::apply;
}

// The GOT types against a symbol that is not an indirect function.
step relocator::got(elf_x86_64_reloc_site *site) {
  // Finds the symbol's GOT word, fills it here when the dynamic linker will not, and turns the
  // site's address from the symbol's value into the address of that word. The word has to be
  // filled first, since it receives the old value.
  kel_elf_link_hash_table &e = htab->elf;
  if ((sec->flags & KEL_SEC_ALLOC) == 0 || e.got_section == nullptr)
    return fail_unresolvable(site);
  kel_section *base = e.got_section;
  uint64_t off;
  if (site->h != nullptr) {
    kel_elf_link_hash_entry *h = &site->h->elf;
    off = elf_x86_offset(h->got);
    const uint64_t plt = elf_x86_offset(h->plt);
    // A symbol with a PLT entry but no GOT word of its own uses the ".got.plt" word of that entry.
    // The index arithmetic is that of ifunc(): PLT offset 16 with 16-byte entries gives (1 - 1 +
    // 3) * 8 = 24.
    if (h->needs_plt && plt != elf_x86_no_offset &&
        off == elf_x86_no_offset) {
      if (e.got_plt_section == nullptr || plt_entry_size == 0)
        return fail_unresolvable(site);
      off = (plt / plt_entry_size - 1 + 3) * 8;
      base = e.got_plt_section;
    }
    if (!elf_x86_offset_assigned(off)) return fail_unresolvable(site);
    const bool pic = pic_output(info);
    // Any one of these means the word is settled at link time: there are no dynamic sections, the
    // symbol is forced local in fixed-position output, it has no dynamic index and is not forced
    // local, it binds locally in position-independent output, or it is an undefined weak symbol of
    // non-default visibility.
    if (!e.dynamic_sections_created || (!pic && h->forced_local) ||
        (h->dynamic_index == -1 && !h->forced_local) ||
        (pic && _kel_elf_symbol_refs_local_p(h, info, false)) ||
        (KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT &&
         h->root.type == kel_link_hash_undefweak)) {
      // The dynamic linker will not fill this word: it is filled here.
      if (elf_x86_offset_written(off)) {
        off = elf_x86_offset_value(off);
      } else {
        if (base->contents == nullptr || !fits(off, 8, base->size))
          return fail_unresolvable(site);
        kel_putl64(site->address, base->contents + off);
        elf_x86_mark_written(h->got);
      }
    } else {
      // The word is left to the dynamic linker, so a symbol without an output address is no error
      // here.
      site->unresolved = false;
    }
  } else {
    // Local symbols have no entry. Their GOT offsets are kept in the input's per-symbol array,
    // indexed by the relocation's symbol index and marked with the same low bit.
    const elf_x86_64_local_arrays locals = elf_x86_64_locals(in_obj);
    if (locals.got == nullptr || site->r_symndx >= locals.count)
      return fail_unresolvable(site);
    off = static_cast<uint64_t>(locals.got[site->r_symndx]);
    if (!elf_x86_offset_assigned(off)) return fail_unresolvable(site);
    if (elf_x86_offset_written(off)) {
      off = elf_x86_offset_value(off);
    } else {
      if (base->contents == nullptr || !fits(off, 8, base->size))
        return fail_unresolvable(site);
      kel_putl64(site->address, base->contents + off);
      // The word holds a link-time address, which is wrong once the output is loaded elsewhere, so
      // a relative relocation adds the load base to it.
      if (pic_output(info)) {
        if (e.got_reloc_section == nullptr) return fail_unresolvable(site);
        elf_rela outrel{};
        outrel.r_offset = output_address(base) + off;
        outrel.r_info = htab->r_info(0, R_X86_64_RELATIVE);
        outrel.r_addend = static_cast<int64_t>(site->address);
        if (!elf_append_rela(out_obj, e.got_reloc_section, &outrel)) {
          kel_set_error(kel_error_bad_value);
          return step::fail;
        }
      }
      // Set only after the word and its relative relocation are both written. Without it, a second
      // reference to the same symbol would append a second relocation for the same word.
      locals.got[site->r_symndx] |= 1;
    }
  }
  site->address = output_address(base) + off;
  const unsigned int type = site->r_type;
  // These types hold an offset from the GOT base, which is the start of ".got.plt", and not an
  // address. A word in ".got" can therefore have a negative offset.
  if (type == R_X86_64_GOT32 || type == R_X86_64_GOT64 ||
      type == R_X86_64_GOTPLT64) {
    if (e.got_plt_section == nullptr) return fail_unresolvable(site);
    site->address -= output_address(e.got_plt_section);
  }
  return step::apply;
}

// Decides and writes the dynamic relocation of a direct, PC-relative or
// size relocation; *RELOCATE tells whether the field is still written.
step relocator::dynamic(elf_x86_64_reloc_site *site, kel_section *sym_sec,
                        bool *relocate) {
  *relocate = true;
  // Sections that are not loaded are never seen by the dynamic linker, so their fields are settled
  // entirely at link time.
  if ((sec->flags & KEL_SEC_ALLOC) == 0) return step::apply;
  const unsigned int type = site->r_type;
  const bool pc = is_pc_type(type);
  const bool size_type = type == R_X86_64_SIZE32 || type == R_X86_64_SIZE64;
  kel_elf_link_hash_entry *h = site->h != nullptr ? &site->h->elf : nullptr;
  const bool z =
      site->h != nullptr && elf_x86_64_resolved_to_zero(info, site->h);
  const bool pie = info->output_kind == KEL_LINK_OUTPUT_PIE;
  bool wanted = false;
  if (pic_output(info)) {
    // In position-independent output a record is wanted except in these cases: a PC-relative
    // reference of a PIE to a copied or undefined symbol; an undefined weak symbol of non-default
    // visibility or one resolved to zero; a PC-relative or size reference that binds locally; and
    // a direct reference to a local absolute value, which does not move with the load address.
    wanted = !(pie && h != nullptr &&
               (h->has_copy_reloc || site->h->needs_copy || is_undefined(h)) &&
               pc) &&
             !(h != nullptr &&
               ((h->root.type == kel_link_hash_undefweak &&
                 KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT) ||
                z)) &&
             ((!pc && !size_type) ||
              !_kel_elf_symbol_refs_local_p(h, info, true)) &&
             !(!pc && !size_type && elf_x86_local_absolute(h, info));
  } else if (h != nullptr) {
    // Fixed-position output needs a record only for a dynamic symbol that comes from a shared
    // object or is still undefined. If the symbol has references outside the GOT, a record is
    // written only for function pointers or for an undefined weak symbol not resolved to zero.
    wanted = h->dynamic_index != -1 &&
             (!h->non_got_reference || site->h->function_pointer_refs > 0 ||
              (h->root.type == kel_link_hash_undefweak && !z)) &&
             ((h->defined_dynamic && !h->defined_regular) ||
              h->root.type == kel_link_hash_undefined);
  }
  if (!wanted) return step::apply;

  // The section that takes the records is attached to the input section. Without it, or without
  // its contents, there is nowhere to write the record, so the input section fails.
  kel_elf_section_data *esd = kel_elf_section_data_of(sec);
  kel_section *sreloc = esd != nullptr ? esd->dynamic_reloc_section : nullptr;
  if (sreloc == nullptr || sreloc->contents == nullptr) {
    const char *name = status_name(site, sym_sec);
    report_status(site, name != nullptr ? name : "",
                  kel_reloc_not_supported);
    return step::fail;
  }

  // Starts as an all-zero record. When the place was removed it is appended in that form.
  elf_rela outrel{};
  const kel_vma where =
      _kel_elf_section_offset(out_obj, info, sec, site->rel->r_offset);
  const kel_vma addend = static_cast<kel_vma>(site->rel->r_addend);
  if (where >= ~kel_vma{1}) {
    // The place was removed: an empty record, and the field is written
    // only for a place whose relocation is no longer needed.
    *relocate = where == ~kel_vma{1};
  } else {
    outrel.r_offset = where + output_address(sec);
    // The dynamic linker looks the symbol up by name when the field is PC-relative, when a shared
    // object's symbol is not bound by the symbolic options, or when no regular object defines it.
    // The record then carries only the addend, and the field stays unwritten.
    if (h != nullptr && h->dynamic_index != -1 &&
        (pc || (!executable_output(info) && !binds_symbolically(info, h)) ||
         !h->defined_regular)) {
      outrel.r_info =
          htab->r_info(static_cast<uint64_t>(h->dynamic_index), type);
      outrel.r_addend = static_cast<int64_t>(addend);
      *relocate = false;
    } else if (type == htab->pointer_reloc_type ||
               (type == R_X86_64_32 && info->no_reloc_overflow_check)) {
      // A full pointer to something within the output needs only the load base added. The record
      // holds the complete link-time address, and since *RELOCATE stays true the field is written
      // as well.
      outrel.r_info = htab->r_info(0, R_X86_64_RELATIVE);
      outrel.r_addend = static_cast<int64_t>(site->address + addend);
    } else if (type == R_X86_64_64 && !out64) {
      // A 64-bit field in 32-bit output. The sum must keep bit 31 equal to that of the addend: an
      // address of 0x7ffffff0 plus 0x20 gives 0x80000010, whose bit 31 is set while that of 0x20
      // is clear, so it is reported.
      const kel_vma sum = site->address + addend;
      outrel.r_info = htab->r_info(0, R_X86_64_RELATIVE64);
      outrel.r_addend = static_cast<int64_t>(sum);
      if (((sum ^ addend) & 0x80000000u) != 0) {
        const int64_t a = site->rel->r_addend;
        const char *name = elf_x86_64_site_symbol_name(site);
        // A negative addend is printed as a minus sign and its magnitude, so -8 appears as -0x8.
        // The section argument precedes the numbers and names although %A comes last in the text.
        if (a < 0)
          _kel_report("%B: addend -0x%x in relocation %s against symbol "
                      "`%s' at 0x%lx in section `%A' is out of range",
                      kel_diag_object(in_obj), kel_diag_section(sec),
                      static_cast<unsigned int>(-static_cast<uint64_t>(a)),
                      site->howto->name, name,
                      static_cast<unsigned long>(site->rel->r_offset));
        else
          _kel_report("%B: addend 0x%x in relocation %s against symbol `%s' "
                      "at 0x%lx in section `%A' is out of range",
                      kel_diag_object(in_obj), kel_diag_section(sec),
                      static_cast<unsigned int>(a), site->howto->name, name,
                      static_cast<unsigned long>(site->rel->r_offset));
        kel_set_error(kel_error_bad_value);
        return step::fail;
      }
    } else {
      // Against the section of a local or locally bound symbol.
      uint64_t sindx = 0;
      // A section without an owner is accepted only when it is the absolute section, which leaves
      // the symbol index at 0.
      if (sym_sec == nullptr || sym_sec->owner == nullptr) {
        if (sym_sec == nullptr || !kel_is_abs_section(sym_sec)) {
          kel_set_error(kel_error_bad_value);
          return step::fail;
        }
      } else if (!kel_is_abs_section(sym_sec)) {
        kel_section *osec = sym_sec->output_section;
        const kel_elf_section_data *od =
            osec != nullptr ? kel_elf_section_data_of(osec) : nullptr;
        sindx = od != nullptr ? static_cast<uint64_t>(od->dynamic_index) : 0;
        // An output section without a dynamic symbol borrows that of the text index section. An
        // index still 0 after that is reported as inconsistent, but the link goes on.
        if (sindx == 0 && htab->elf.text_index_section != nullptr &&
            kel_elf_section_data_of(htab->elf.text_index_section) != nullptr)
          sindx = static_cast<uint64_t>(
              kel_elf_section_data_of(htab->elf.text_index_section)
                  ->dynamic_index);
        consistency(sindx != 0);
      }
      outrel.r_info = htab->r_info(sindx, type);
      // The addend carries the symbol's whole address plus the original addend, not an offset into
      // the section.
      outrel.r_addend = static_cast<int64_t>(site->address + addend);
      *relocate = false;
    }
  }
  if (!elf_append_rela(out_obj, sreloc, &outrel)) {
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  return step::apply;
}

// The unresolved test and the field arithmetic.
step relocator::apply(elf_x86_64_reloc_site *site, kel_section *sym_sec) {
  const uint64_t roff = site->rel->r_offset;
  // An unresolved symbol is tolerated in two cases: debugging sections may refer to one that a
  // shared object defines, and a place that was removed from the output has no field that matters.
  if (site->unresolved &&
      !((sec->flags & KEL_SEC_DEBUGGING) != 0 && site->h != nullptr &&
        site->h->elf.defined_dynamic) &&
      _kel_elf_section_offset(out_obj, info, sec, roff) != ~kel_vma{0})
    return fail_unresolvable(site);
  // The addend comes from the relocation record, and the howto decides the width, the PC-relative
  // adjustment and the overflow check of the field.
  const kel_reloc_status status = elf_x86_final_link_relocate(
      field, site->howto, contents, roff, site->address,
      static_cast<kel_vma>(site->rel->r_addend));
  if (status == kel_reloc_ok) return step::apply;
  return status_step(site, sym_sec, status);
}

// What a relocation whose field could not be written as it is does: an
// overflow is reported through the link's callback and the link goes on,
// anything else fails the section.
step relocator::status_step(elf_x86_64_reloc_site *site, kel_section *sym_sec,
                            kel_reloc_status status) {
  const char *name = status_name(site, sym_sec);
  // A name that cannot be read fails the section without a message from here.
  if (name == nullptr) return step::fail;
  if (status == kel_reloc_overflow) {
    // The callback gets the link entry when there is one and null for a local symbol, with the
    // name given separately so that it can describe both.
    if (info->callbacks != nullptr && info->callbacks->reloc_overflow != nullptr)
      info->callbacks->reloc_overflow(
          info, site->h != nullptr ? &site->h->elf.root : nullptr, name,
          site->howto->name, 0, in_obj, sec, site->rel->r_offset);
    // Counted as done, so an overflow does not stop the remaining relocations of the section from
    // being processed and reported.
    return step::apply;
  }
  report_status(site, name, status);
  return step::fail;
}

// A relocation against a discarded section: the field is cleared and the
// relocation made empty.
step relocator::discarded(elf_x86_64_reloc_site *site, kel_section *sym_sec) {
  elf_rela *rel = site->rel;
  const unsigned int n = kel_get_reloc_size(site->howto);
  // The range is checked before clearing, because the clearing writes straight into the contents
  // at the relocation's offset.
  if (!fits(rel->r_offset, n, site->contents_size)) {
    const char *name = status_name(site, sym_sec);
    report_status(site, name != nullptr ? name : "", kel_reloc_out_of_range);
    return step::fail;
  }
  _kel_clear_contents(site->howto, in_obj, sec, contents + rel->r_offset);
  // A zero r_info is R_X86_64_NONE against symbol 0, so the record no longer refers to the
  // discarded section.
  rel->r_info = 0;
  rel->r_addend = 0;
  // A relocatable link drops such records from debugging sections altogether. The loop in
  // elf_x86_64_relocate_section() then closes the gap and corrects the sizes.
  if (relocatable_output(info) && (sec->flags & KEL_SEC_DEBUGGING) != 0)
    return step::drop;
  return step::keep;
}

// The relocations most sections are made of, settled without the general
// walk: a type of LOCAL_TYPES (one that needs neither a GOT, a PLT nor a
// dynamic relocation when its symbol is local) against a local symbol
// that is not an indirect function, in a final link of 64-bit output.
// False, with nothing changed, for any other relocation: one() takes it.
[[gnu::always_inline]] inline bool relocator::local_only(
    elf_x86_64_reloc_site *site, step *s) {
  elf_rela *rel = site->rel;
  const uint64_t r_info = rel->r_info;
  const unsigned int type = static_cast<unsigned int>(r_info & 0xff);
  // The symbol index is taken from the upper half directly, which is valid only for the 64-bit
  // r_info layout. LOCAL_TYPES stays 0 unless the link uses that layout.
  const uint64_t r_symndx = r_info >> 32;
  // The test against 64 comes first because shifting a 64-bit value by 64 or more is undefined.
  // The symbol must also lie below sh_info, where the global symbols begin.
  if (type >= 64 || ((local_types >> type) & 1) == 0 ||
      r_symndx >= site->symtab_hdr->sh_info || r_symndx >= symbol_count)
    return false;
  elf_sym *sym = &local_syms[r_symndx];
  kel_section *sym_sec = local_sections[r_symndx];
  if (sym_sec == nullptr || ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC)
    return false;
  kel_vma address;
  // Ordinary sections need only an addition. In a mergeable section the symbol's data may have
  // moved, so the general helper works out the address; it may change the section and the
  // relocation, which is why it is called only after the last "return false".
  if ((sym_sec->flags & KEL_SEC_MERGE) == 0)
    address = (sym_sec->output_section != nullptr
                   ? sym_sec->output_section->vma
                   : 0) +
              sym_sec->output_offset + sym->st_value;
  else
    address = _kel_elf_rela_local_sym(out_obj, sym, &sym_sec, rel);
  const kel_reloc_howto *howto = &x86_64_elf_howto_table[type];
  const bool discard = discarded_section(sym_sec);
  kel_reloc_status status = kel_reloc_ok;
  if (!discard) {
    // A discarded section is never written with the computed address; its field is cleared further
    // down instead.
    status = elf_x86_final_link_relocate(
        field, howto, contents, rel->r_offset, address,
        static_cast<kel_vma>(rel->r_addend));
    if (status == kel_reloc_ok) {
      *s = step::apply;
      return true;
    }
  }
  // The site is filled in only here, because the successful path above does not need it.
  // discarded() and status_step() read these members for their sizes and messages, and the values
  // left by the previous relocation would be wrong.
  site->r_type = type;
  site->howto = howto;
  site->r_symndx = r_symndx;
  site->h = nullptr;
  site->local_sym = sym;
  site->address = address;
  site->unresolved = false;
  *s = discard ? discarded(site, sym_sec) : status_step(site, sym_sec, status);
  return true;
}

// The general walk for one relocation: resolve the symbol to an address and section, deal with
// discarded sections and relocatable output, then let the type choose between the GOT, the PLT, a
// dynamic relocation and TLS handling. What remains goes to apply(). Members of the site are set
// afresh because it is reused from one relocation to the next.
step relocator::one(elf_x86_64_reloc_site *site) {
  elf_rela *rel = site->rel;
  const uint64_t roff = rel->r_offset;
  unsigned int type = static_cast<unsigned int>(rel->r_info & 0xff);
  site->r_type = type;
  // These two only describe C++ virtual tables to section garbage collection and have no field to
  // write.
  if (type == R_X86_64_GNU_VTINHERIT || type == R_X86_64_GNU_VTENTRY)
    return step::keep;
  if (type > last_x86_64_type) {
    _kel_report("%B: unrecognized relocation (0x%x) in section `%A'",
                kel_diag_object(in_obj), kel_diag_section(sec), type);
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  site->howto = type == R_X86_64_32 && !out64
                    ? &x86_64_elf_howto_table[x32_r_32_row]
                    : &x86_64_elf_howto_table[type];
  site->r_symndx = htab->r_sym(rel->r_info);
  site->h = nullptr;
  site->local_sym = nullptr;
  site->address = 0;
  site->unresolved = false;
  kel_section *sym_sec = nullptr;
  uint64_t sym_size = 0;
  elf_shdr *symtab_hdr = site->symtab_hdr;

  // Checked before the index is used in any array. The symbol table's sh_info then separates local
  // symbols, below it, from global ones.
  if (site->r_symndx >= symbol_count) {
    _kel_report("%B: bad symbol index: %d", kel_diag_object(in_obj),
                static_cast<int>(site->r_symndx));
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  if (site->r_symndx < symtab_hdr->sh_info) {
    elf_sym *sym = local_syms != nullptr ? &local_syms[site->r_symndx] : nullptr;
    site->local_sym = sym;
    sym_sec = local_sections != nullptr ? local_sections[site->r_symndx]
                                        : nullptr;
    // The section is passed by address because the helper can redirect it, as for merged data. The
    // discarded test below must look at the updated one.
    if (sym != nullptr && sym_sec != nullptr)
      site->address = _kel_elf_rela_local_sym(out_obj, sym, &sym_sec, rel);
    else if (sym != nullptr)
      site->address = sym->st_value;
    sym_size = sym != nullptr ? sym->st_size : 0;
    if (!relocatable_output(info) && sym != nullptr &&
        ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC) {
      // An indirect local function is treated like a global one, through an entry found by object
      // and symbol. It is not created here: an entry that does not exist yet would have no PLT or
      // GOT space.
      kel_elf_link_hash_entry *lh =
          elf_x86_64_get_local_sym_hash(htab, in_obj, rel, false);
      if (lh == nullptr) return fail_unresolvable(site);
      // The entry's definition is filled in from the local symbol, because ifunc() reads the value
      // and section from there when it writes an IRELATIVE record.
      lh->root.u.def.value = sym->st_value;
      lh->root.u.def.section = sym_sec;
      site->h = x86_64_entry(lh);
    }
  } else {
    const uint64_t index = site->r_symndx - symtab_hdr->sh_info;
    if (tdata->link_sym_hashes == nullptr) return step::fail;
    if (index >= global_count) {
      _kel_report("%B: bad symbol index: %d", kel_diag_object(in_obj),
                  static_cast<int>(site->r_symndx));
      kel_set_error(kel_error_bad_value);
      return step::fail;
    }
    kel_elf_link_hash_entry *h = tdata->link_sym_hashes[index];
    // In debugging sections a wrapped symbol is mapped back, so that debug information describes
    // the real function and not its wrapper.
    if (h != nullptr && info->wrap_names != nullptr &&
        (sec->flags & KEL_SEC_DEBUGGING) != 0)
      h = kel_elf_link::elf_entry(unwrap_hash_lookup(info, in_obj, &h->root));
    h = follow_links(h);
    if (h == nullptr) return step::fail;
    site->h = x86_64_entry(h);
    if (kel_elf_link::is_defined(h)) {
      sym_sec = h->root.u.def.section;
      // A definition whose section has no output section, as in a shared object, has no link-time
      // address. The flag makes apply() fail unless a GOT word, a PLT entry or a dynamic
      // relocation takes over.
      if (sym_sec != nullptr && sym_sec->output_section != nullptr)
        site->address = h->root.u.def.value + output_address(sym_sec);
      else
        site->unresolved = true;
    } else if (h->root.type == kel_link_hash_undefweak) {
      site->address = 0;
    } else if (info->unresolved_in_objects == 1 &&
               KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT) {
      site->address = 0;
    } else if (!relocatable_output(info) && info->callbacks != nullptr &&
               info->callbacks->undefined_symbol != nullptr) {
      // The last argument is false only when unresolved_in_objects is 2 and the symbol has default
      // visibility. Processing continues afterwards with address 0.
      info->callbacks->undefined_symbol(
          info, h->root.root.string, in_obj, sec, roff,
          info->unresolved_in_objects != 2 ||
              KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT);
    }
    sym_size = h->size;
  }

  // This comes before the relocatable return, since a reference to a discarded section has to be
  // cleared in that kind of link too.
  if (sym_sec != nullptr && discarded_section(sym_sec))
    return discarded(site, sym_sec);
  if (relocatable_output(info)) return step::keep;

  // Done before the type is dispatched, so that dynamic() sees the 32-bit type. A non-zero addend
  // keeps the 64-bit type and takes the range-checked path there.
  if (!out64 && rel->r_addend == 0 &&
      (type == R_X86_64_64 || type == R_X86_64_SIZE64)) {
    // x32: a 64-bit field of a 32-bit value, its upper half zero.
    type = type == R_X86_64_64 ? R_X86_64_32 : R_X86_64_SIZE32;
    site->r_type = type;
    if (fits(roff, 8, site->contents_size))
      kel_putl32(0, contents + roff + 4);
  }

  // An indirect function defined only in a shared object is not caught here and is treated as an
  // ordinary symbol.
  if (site->h != nullptr && site->h->elf.elf_type == STT_GNU_IFUNC &&
      site->h->elf.defined_regular) {
    step s = ifunc(site, sym_sec);
    if (s != step::apply) return s;
    return apply(site, sym_sec);
  }

  elf_x86_64_link_hash_entry *eh = site->h;
  kel_elf_link_hash_table &e = htab->elf;
  bool relocate = true;
  switch (type) {
    case R_X86_64_GOT32:
    case R_X86_64_GOTPCREL:
    case R_X86_64_GOTPCRELX:
    case R_X86_64_REX_GOTPCRELX:
    case R_X86_64_GOT64:
    case R_X86_64_GOTPCREL64:
    case R_X86_64_GOTPLT64: {
      step s = got(site);
      if (s != step::apply) return s;
      break;
    }
    case R_X86_64_GOTOFF64:
      if (pic_output(info) && eh != nullptr) {
        kel_elf_link_hash_entry *h = &eh->elf;
        // The field holds the distance from the GOT to the symbol, which is a link-time constant
        // only when the symbol is defined inside the output.
        if (!h->defined_regular) {
          _kel_report("%B: relocation R_X86_64_GOTOFF64 against undefined %s "
                      "`%s' can not be used when making a shared object",
                      kel_diag_object(in_obj),
                      visibility_text(KEL_ELF_VISIBILITY(h->st_other)),
                      elf_x86_64_site_symbol_name(site));
          kel_set_error(kel_error_bad_value);
          return step::fail;
        }
        // A protected function or object may still fail the local test, and then its distance from
        // this output's GOT cannot be relied on.
        if (info->output_kind == KEL_LINK_OUTPUT_SHARED &&
            KEL_ELF_VISIBILITY(h->st_other) == STV_PROTECTED &&
            (h->elf_type == STT_FUNC || h->elf_type == STT_OBJECT) &&
            !_kel_elf_symbol_refs_local_p(h, info, false)) {
          _kel_report("%B: relocation R_X86_64_GOTOFF64 against protected %s "
                      "`%s' can not be used when making a shared object",
                      kel_diag_object(in_obj),
                      h->elf_type == STT_FUNC ? "function" : "data",
                      elf_x86_64_site_symbol_name(site));
          kel_set_error(kel_error_bad_value);
          return step::fail;
        }
      }
      if (e.got_plt_section == nullptr) return fail_unresolvable(site);
      site->address -= output_address(e.got_plt_section);
      break;
    case R_X86_64_GOTPC32:
    case R_X86_64_GOTPC64:
      if (e.got_plt_section == nullptr) return fail_unresolvable(site);
      // The field refers to the GOT itself, so whatever was resolved for the named symbol is
      // replaced, including its unresolved state.
      site->address = output_address(e.got_plt_section);
      site->unresolved = false;
      break;
    case R_X86_64_PLTOFF64:
      // With a PLT entry the offset is measured to that entry, otherwise to the symbol itself. The
      // subtraction of the GOT base below applies to both.
      if (eh != nullptr &&
          elf_x86_offset(eh->elf.plt) != elf_x86_no_offset &&
          e.plt_section != nullptr) {
        site->address = plt_address(eh);
        site->unresolved = false;
      }
      if (e.got_plt_section == nullptr) return fail_unresolvable(site);
      site->address -= output_address(e.got_plt_section);
      break;
    case R_X86_64_PLT32:
    case R_X86_64_PLT32_BND:
      // Without a PLT entry the call goes straight to the symbol, which keeps its resolved
      // address. An unresolved symbol then fails in apply().
      if (eh != nullptr &&
          elf_x86_offset(eh->elf.plt) != elf_x86_no_offset &&
          e.plt_section != nullptr) {
        site->address = plt_address(eh);
        site->unresolved = false;
      }
      break;
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
      // The value is the symbol's size instead of its address, so a size of 40 with addend 2
      // stores 42. It then follows the path of the direct types, because a symbol that may bind
      // elsewhere needs a dynamic relocation.
      site->address = sym_size;
      [[fallthrough]];
    case R_X86_64_8:
    case R_X86_64_16:
    case R_X86_64_32:
    case R_X86_64_PC64:
    case R_X86_64_64: {
      step s = dynamic(site, sym_sec, &relocate);
      if (s != step::apply) return s;
      break;
    }
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PC32_BND: {
      // Must come before dynamic(), which would otherwise write a record into a read-only section
      // for a reference that is to be refused.
      if (!pc_relative_ok(site)) return step::fail;
      step s = dynamic(site, sym_sec, &relocate);
      if (s != step::apply) return s;
      break;
    }
    case R_X86_64_TLSGD:
    case R_X86_64_TLSLD:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
    case R_X86_64_DTPOFF32:
    case R_X86_64_DTPOFF64:
    case R_X86_64_TPOFF32:
    case R_X86_64_TPOFF64:
      switch (elf_x86_64_relocate_tls(htab, site)) {
        case elf_x86_64_tls_result::apply:
          break;
        case elf_x86_64_tls_result::rewritten:
          return step::keep;
        // The rewritten sequence covered the following call as well, so its relocation must not be
        // applied to the new bytes.
        case elf_x86_64_tls_result::skip_next:
          return step::keep_pair;
        case elf_x86_64_tls_result::failed:
          return step::fail;
      }
      break;
    default:
      break;
  }
  // The dynamic relocation supplies the whole value, so the field is left alone. This also spares
  // a symbol from a shared object the unresolved error in apply().
  if (!relocate) return step::keep;
  return apply(site, sym_sec);
}

}  // namespace

const char *elf_x86_64_site_symbol_name(const elf_x86_64_reloc_site *site) {
  if (site->h != nullptr && site->h->elf.root.root.string != nullptr)
    return site->h->elf.root.root.string;
  if (site->local_sym != nullptr)
    return kel_elf_sym_name(site->in_obj, site->symtab_hdr, site->local_sym,
                            nullptr);
  return "";
}

void elf_x86_64_unresolvable(const elf_x86_64_reloc_site *site) {
  _kel_report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'",
              kel_diag_object(site->in_obj), kel_diag_section(site->sec),
              static_cast<unsigned long>(site->rel->r_offset),
              site->howto != nullptr ? site->howto->name : "",
              elf_x86_64_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
}

int elf_x86_64_relocate_section(kel *out_obj, kel_link_info *info,
                                kel *in_obj, kel_section *sec,
                                uint8_t *contents, elf_rela *relocs,
                                elf_sym *local_syms,
                                kel_section **local_sections) {
  const bool is_x86_64_input =
      in_obj->target->flavour == kel_flavour_elf &&
      kel_elf_tdata(in_obj) != nullptr &&
      kel_elf_tdata(in_obj)->target_id == KEL_ELF_X86_64_ELF_DATA;
  consistency(is_x86_64_input);
  // The target data read below has the x86-64 layout only for such an input, so after the report
  // the section fails instead of going on.
  if (!is_x86_64_input) return 0;
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr) return 0;
  // When the scan of this section failed, the GOT, PLT and dynamic relocation space it needs may
  // not have been counted, so relocating it would use missing offsets.
  if (elf_x86_check_relocs_failed(sec)) return 0;

  if (executable_output(info) && htab->tls_module_base != nullptr)
    htab->tls_module_base->root.u.def.value = htab->elf.tls_size;

  kel_elf_object_data *tdata = kel_elf_tdata(in_obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  const auto *layout = static_cast<const elf_x86_64_plt_layout *>(
      kel_elf_get_backend_data(out_obj)->arch_data);
  // A zero entry size gives a count of 0 instead of a division by zero. one() then rejects each
  // symbol index as bad.
  uint64_t symcount = symtab_hdr->sh_entsize != 0
                          ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                          : 0;
  relocator r{
      .out_obj = out_obj,
      .info = info,
      .in_obj = in_obj,
      .sec = sec,
      .contents = contents,
      .local_syms = local_syms,
      .local_sections = local_sections,
      .htab = htab,
      .tdata = tdata,
      .out64 = elf_x86_64_is_64(out_obj),
      .plt_entry_size = layout != nullptr ? layout->plt_entry_size : 16,
      .symbol_count = symcount,
      .global_count =
          symcount > symtab_hdr->sh_info ? symcount - symtab_hdr->sh_info : 0,
      .field = elf_x86_apply_context_of(in_obj, sec),
      .local_types = 0,
  };
  // local_only() reads local_syms and local_sections without null checks and decodes r_info in the
  // 64-bit layout, so it is enabled only when all of this holds. With the mask at 0 it turns down
  // each relocation.
  if (r.out64 && !relocatable_output(info) && local_syms != nullptr &&
      local_sections != nullptr && htab->r_sym == elf64_r_sym) {
    // Against a local symbol these need nothing but the field; the direct
    // ones need a dynamic relocation in allocated sections of
    // position-independent output.
    r.local_types = uint64_t{1} << R_X86_64_PC32 |
                    uint64_t{1} << R_X86_64_PLT32 |
                    uint64_t{1} << R_X86_64_32S;
    // The mask is 0x814 for types 2, 4 and 11; adding types 1 and 10 makes it 0xc16. These two
    // store absolute addresses, which need no dynamic relocation when the output has a fixed
    // address or the section is not loaded.
    if ((sec->flags & KEL_SEC_ALLOC) == 0 || !pic_output(info))
      r.local_types |= uint64_t{1} << R_X86_64_64 | uint64_t{1} << R_X86_64_32;
  }

  elf_x86_64_reloc_site site{};
  site.info = info;
  site.out_obj = out_obj;
  site.in_obj = in_obj;
  site.sec = sec;
  site.contents = contents;
  // Relocation offsets are in the input's own coordinates: a section the
  // link edited (exception frames) keeps its size as read in raw_size.
  site.contents_size = sec->raw_size != 0 ? sec->raw_size : sec->size;
  site.symtab_hdr = symtab_hdr;
  site.sym_hashes = tdata->link_sym_hashes;

  elf_rela *rel = relocs;
  // WREL trails REL once a record was dropped, and kept records are copied down over the gap.
  // While nothing has been dropped the two are equal and no copying takes place.
  elf_rela *wrel = relocs;
  elf_rela *const relend = relocs + sec->reloc_count;
  site.relend = relend;
  for (; rel < relend; ++rel) {
    site.rel = rel;
    step s;
    if (!r.local_only(&site, &s)) s = r.one(&site);
    // Returning at once leaves the array and the section sizes as they are at that moment; the
    // totals are corrected only after a complete pass.
    if (s == step::fail) return 0;
    if (s == step::keep_pair) {
      // A rewritten call sequence: the call's relocation is passed over,
      // both stay in the array.
      if (wrel != rel) *wrel = *rel;
      ++wrel;
      // The sequence may end the array, so the second record is passed over only when there is
      // one.
      if (rel + 1 < relend) {
        ++rel;
        if (wrel != rel) *wrel = *rel;
        ++wrel;
      }
      continue;
    }
    if (s == step::drop) continue;
    if (wrel != rel) *wrel = *rel;
    ++wrel;
  }

  // After the loop the distance between the two pointers is the number of dropped records. With 10
  // records of 24 bytes and 2 dropped, the header sizes shrink by 48 bytes and the count falls to
  // 8.
  if (wrel != rel) {
    uint64_t deleted = static_cast<uint64_t>(rel - wrel);
    kel_section *osec = sec->output_section;
    kel_elf_section_data *osd =
        osec != nullptr ? kel_elf_section_data_of(osec) : nullptr;
    elf_shdr *ohdr = osd != nullptr ? osd->rela.header_ptr : nullptr;
    if (ohdr != nullptr && ohdr->sh_entsize != 0) {
      const uint64_t bytes = deleted * ohdr->sh_entsize;
      ohdr->sh_size = ohdr->sh_size > bytes ? ohdr->sh_size - bytes : 0;
      if (ohdr->sh_size == 0) {
        // Too late to remove the section: one empty record stays.
        ohdr->sh_size = ohdr->sh_entsize;
        // The record that stays must be counted too, so this comes before the input header and
        // reloc_count are reduced. If all 3 records were dropped, only 2 are subtracted and the
        // count remains 1.
        --deleted;
      }
    }
    kel_elf_section_data *isd = kel_elf_section_data_of(sec);
    elf_shdr *ihdr = isd != nullptr ? isd->rela.header_ptr : nullptr;
    if (ihdr != nullptr && ihdr->sh_entsize != 0) {
      const uint64_t bytes = deleted * ihdr->sh_entsize;
      ihdr->sh_size = ihdr->sh_size > bytes ? ihdr->sh_size - bytes : 0;
    }
    // The subtraction is capped at the current count, because the unsigned counter would wrap
    // below zero.
    sec->reloc_count -= static_cast<uint32_t>(
        deleted < sec->reloc_count ? deleted : sec->reloc_count);
  }
  return 1;
}
