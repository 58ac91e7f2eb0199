// The i386 section relocator: resolves each REL relocation of an input
// section, routes indirect functions through their PLT and GOT entries,
// fills the GOT words the dynamic linker does not, writes the dynamic
// relocations that carry a relocation into the output and applies the
// rest to the addends kept in the section contents.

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
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-apply.h"
#include "x86/elf-x86-reloc.h"

using kel_elf_link::discarded_section;
using kel_elf_link::executable_output;
using kel_elf_link::follow_links;
using kel_elf_link::pic_output;
using kel_elf_link::relocatable_output;

namespace {

// A section that has no output section yet counts from address 0, so the result is then its
// output_offset alone. With an output section at 0x1000 and an offset of 0x20 the result is
// 0x1020.
kel_vma output_address(const kel_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) +
         sec->output_offset;
}

// Tests that N bytes at OFF lie inside LIMIT without forming OFF + N, which could wrap for a huge
// offset. With a limit of 10, offset 8 leaves 2 bytes, so a 4-byte field is refused; offset 10
// still passes for a length of 0.
bool fits(uint64_t off, uint64_t n, uint64_t limit) {
  return off <= limit && n <= limit - off;
}

// The table row of an i386 relocation type, null for a type without one.
const kel_reloc_howto *howto_of(unsigned int type) {
  // The table is packed, so each run of relocation types is shifted down by the numbers left out
  // before it. R_386_GOTPC (10) is row 10, R_386_TLS_TPOFF (14) follows as row 11, and
  // R_386_TLS_LDO_32 (32) follows R_386_PC8 (23, row 20) as row 21. A row added to or removed from
  // the table changes these constants.
  unsigned int row;
  if (type <= R_386_GOTPC)
    row = type;
  else if (type >= R_386_TLS_TPOFF && type <= R_386_PC8)
    row = type - 3;
  else if (type >= R_386_TLS_LDO_32 && type <= R_386_GOT32X)
    row = type - 11;
  else if (type == R_386_GNU_VTINHERIT || type == R_386_GNU_VTENTRY)
    row = type - 217;
  else
    return nullptr;
  const kel_reloc_howto *howto = &elf_i386_howto_table[row];
  // A row whose own type differs from the one asked for counts as no row, so a number inside a run
  // that the table does not describe is reported as unrecognized instead of being applied with
  // another type's rules.
  return howto->type == type ? howto : nullptr;
}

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

// Whether H binds within the output through the link's symbolic options.
bool binds_symbolically(const kel_link_info *info,
                        const kel_elf_link_hash_entry *h) {
  // A unique global symbol is excluded before the options are looked at. With a dynamic list, the
  // symbols that the list did not force dynamic are the ones that bind locally.
  return !h->unique_global &&
         (info->bind_symbolic ||
          (info->dynamic_list_given && !h->forced_dynamic));
}

// The instruction before a GOT field addresses an absolute 32-bit
// location: no base register.  CONTENTS_SIZE bounds both bytes read.
bool baseless(const uint8_t *contents, uint64_t size, uint64_t off) {
  // The mask drops the register field of the ModRM byte and leaves mod and r/m; mod 00 with r/m
  // 101 is a bare 32-bit displacement. So 0x05, 0x0d and 0x15 match, while 0x83 (a displacement
  // from %ebx) does not. The lower bound of 2 also covers the opcode at off - 2, which callers
  // read after a true result. Null contents come with size 0 and give false.
  return off >= 2 && off <= size && (contents[off - 1] & 0xc7) == 0x05;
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
  elf_i386_link_hash_table *htab;
  kel_elf_object_data *tdata;
  // Size of one PLT entry, used to turn a PLT offset into an entry number. Code that divides by it
  // tests for 0 first.
  unsigned int esize;
  // Set for the ".tls_vars" output section of a VxWorks PIC link; dynamic() then writes no dynamic
  // relocation for the section and the field gets its link-time value.
  bool vxworks_tls;
  uint64_t symbol_count;  // symbols of the object's table
  uint64_t global_count;  // entries of its global symbols
  elf_x86_apply_context field;

  // Of the relocation being looked at.
  kel_section *sym_sec;
  // Size of the symbol, taken from the local symbol or the entry by symbol(); it becomes the value
  // of R_386_SIZE32.
  uint64_t sym_size;

  // Handles one relocation from decoding to the written field. The steps below share one
  // convention: step::apply means "go on", so the caller continues with the next stage, and any
  // other result ends the work on this relocation and is handed up to the loop unchanged.
  step one(elf_i386_reloc_site *site);
  step symbol(elf_i386_reloc_site *site);
  step local_section_addend(elf_i386_reloc_site *site, elf_sym *sym);
  step discarded(elf_i386_reloc_site *site);
  step ifunc(elf_i386_reloc_site *site);
  step ifunc_got(elf_i386_reloc_site *site, kel_section *plt,
                 kel_section *gotplt);
  step ifunc_pointer(elf_i386_reloc_site *site, const kel_vma *plt_address);
  step got_word(elf_i386_reloc_site *site, uint64_t *off);
  step got32(elf_i386_reloc_site *site);
  step got32x(elf_i386_reloc_site *site);
  step gotoff(elf_i386_reloc_site *site);
  step dynamic(elf_i386_reloc_site *site, bool *relocate);
  step apply(elf_i386_reloc_site *site);

  // The name of SITE's symbol for a relocation status: the entry's, the
  // local symbol's, or its section's; null when the name cannot be read.
  const char *status_name(const elf_i386_reloc_site *site) const;
  step report_status(const elf_i386_reloc_site *site, kel_reloc_status status);

  // A state the scan and the sizing never leave: reported through the
  // assertion handler, and the section fails.
  static step internal(int line = __builtin_LINE()) {
    // The default argument is evaluated where internal() is called, so the assertion names the
    // line of the failing check and not this one. Passing a line by hand or wrapping the call in
    // another helper would lose that.
    kel_assert("elf32-i386", line);
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }

  // The GOT base: the address of ".got.plt".
  bool got_base(kel_vma *base) const {
    const kel_section *gotplt = htab->elf.got_plt_section;
    // On failure *BASE is left untouched, so callers test the result before they use the value.
    if (gotplt == nullptr) return false;
    *base = output_address(gotplt);
    return true;
  }
};

step fail_unsupported_ifunc(const elf_i386_reloc_site *site) {
  _kel_report("%B: relocation %s against STT_GNU_IFUNC symbol `%s' isn't "
              "supported",
              kel_diag_object(site->in_obj), site->howto->name,
              elf_i386_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
  return step::fail;
}

// Without a base register the instruction needs the absolute address of the GOT slot, which is not
// known at link time when the output can be loaded anywhere. The callers have already found the
// output to be PIC.
step fail_direct_got(const elf_i386_reloc_site *site) {
  _kel_report("%B: direct GOT relocation %s against `%s' without base "
              "register can not be used when making a shared object",
              kel_diag_object(site->in_obj), site->howto->name,
              elf_i386_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
  return step::fail;
}

// An empty string and null mean different things here: "" is a usable name for a symbol that has
// none, while null means the string table could not be read and makes the callers fail without a
// message of their own. An unnamed local symbol, as section symbols usually are, is shown under
// its section's name.
const char *relocator::status_name(const elf_i386_reloc_site *site) const {
  if (site->h != nullptr && site->h->elf.root.root.string != nullptr)
    return site->h->elf.root.root.string;
  if (site->local_sym == nullptr) return "";
  const char *name = kel_elf_string_from_elf_section(
      in_obj, site->symtab_hdr->sh_link, site->local_sym->st_name);
  if (name == nullptr) return nullptr;
  if (*name == '\0' && sym_sec != nullptr) name = sym_sec->name;
  return name;
}

step relocator::report_status(const elf_i386_reloc_site *site,
                              kel_reloc_status status) {
  const char *name = status_name(site);
  if (name == nullptr) return step::fail;
  _kel_report("%B(%A+0x%lx): reloc against `%s': error %d",
              kel_diag_object(in_obj), kel_diag_section(sec),
              static_cast<unsigned long>(site->rel->r_offset), name,
              static_cast<int>(status));
  kel_set_error(kel_error_bad_value);
  return step::fail;
}

// A section symbol of a merged section (or, in a relocatable link, of a
// section moved within its output section): the addend in the field is
// moved to where the section's contents went.
step relocator::local_section_addend(elf_i386_reloc_site *site, elf_sym *sym) {
  // The field is changed in place and is read again when the relocation is applied, so this may
  // run only once for each relocation of a given buffer.
  const kel_reloc_howto *howto = site->howto;
  const unsigned int n = kel_get_reloc_size(howto);
  // Rows without a field have no addend to move.
  if (n == 0 || !howto->addend_in_place) return step::apply;
  const uint64_t off = site->rel->r_offset;
  if (!fits(off, n, site->contents_size))
    return report_status(site, kel_reloc_out_of_range);
  uint8_t *where = contents + off;
  kel_vma addend;
  switch (n) {
    case 1:
      addend = where[0];
      // A PC-relative field counts from its own start but the processor counts from its end, so
      // the stored addend is short by the field size. It is sign-extended and the size added back
      // to get the real offset in the section: 0xff in one byte is -1, and plus 1 gives offset 0.
      // The size is taken off again before the field is stored.
      if (howto->pc_relative) addend = ((addend ^ 0x80) - 0x80) + 1;
      break;
    case 2:
      addend = kel_getl16(where);
      if (howto->pc_relative) addend = ((addend ^ 0x8000) - 0x8000) + 2;
      break;
    case 4:
      addend = kel_getl32(where);
      if (howto->pc_relative)
        addend = ((addend ^ 0x80000000u) - 0x80000000u) + 4;
      break;
    default:
      return internal();
  }
  if (relocatable_output(info)) {
    // A relocatable link keeps the relocation against the section symbol, so the addend only has
    // to grow by the distance the section moved. For a 4-byte PC-relative field holding 0x0c and a
    // section moved by 0x20: 0x0c + 4 + 0x20 - 4 stores 0x2c.
    addend += sym_sec->output_offset;
  } else {
    kel_section *msec = sym_sec;
    // The lookup may replace msec by the section that holds the merged copy. The symbol's old
    // value is subtracted because the final arithmetic adds it back: if that value is 0x2000 and
    // the merged data ended up at 0x2008, the field gets 8, and applying gives 0x2008.
    addend = _kel_elf_rel_local_sym(out_obj, sym, &msec, addend) -
             site->relocation;
    addend += output_address(msec);
  }
  if (howto->pc_relative) addend -= n;
  switch (n) {
    case 1:
      where[0] = static_cast<uint8_t>(addend);
      break;
    case 2:
      kel_putl16(addend, where);
      break;
    default:
      kel_putl32(addend, where);
      break;
  }
  return step::apply;
}

// The symbol of the relocation: its value in SITE's relocation, its
// section in sym_sec.
step relocator::symbol(elf_i386_reloc_site *site) {
  elf_rela *rel = site->rel;
  elf_shdr *symtab_hdr = site->symtab_hdr;
  // The index comes from the input file, so it is checked against the whole symbol table before it
  // selects either the local array or the global entries.
  if (site->r_symndx >= symbol_count) {
    _kel_report("%B: bad symbol index: %d", kel_diag_object(in_obj),
                static_cast<int>(site->r_symndx));
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  // sh_info is the index of the first global symbol, so smaller indexes are local. Index 0, the
  // null symbol, takes this path too.
  if (site->r_symndx < symtab_hdr->sh_info) {
    if (local_syms == nullptr) return internal();
    elf_sym *sym = &local_syms[site->r_symndx];
    site->local_sym = sym;
    sym_sec = local_sections != nullptr ? local_sections[site->r_symndx]
                                        : nullptr;
    site->relocation =
        (sym_sec != nullptr ? output_address(sym_sec) : 0) + sym->st_value;
    sym_size = sym->st_size;
    const unsigned int type = ELF_ST_TYPE(sym->st_info);
    // One section symbol stands for many places that differ by addend, and merging can send each
    // of them somewhere else, so every addend is looked up on its own. This has to follow the
    // computation of site->relocation, which the new addend is made relative to.
    if (type == STT_SECTION && sym_sec != nullptr &&
        ((sym_sec->flags & KEL_SEC_MERGE) != 0 ||
         (relocatable_output(info) && sym_sec->output_offset != 0))) {
      const step s = local_section_addend(site, sym);
      if (s != step::apply) return s;
    } else if (!relocatable_output(info) && type == STT_GNU_IFUNC) {
      // Sections the scan did not see have no local IFUNC entries.
      if ((sec->flags & KEL_SEC_ALLOC) == 0)
        return (sec->flags & KEL_SEC_DEBUGGING) != 0
                   ? step::keep
                   : fail_unsupported_ifunc(site);
      // The lookup does not create an entry: one made this late would have no PLT or GOT space, so
      // a missing entry is an internal error.
      kel_elf_link_hash_entry *lh =
          elf_i386_get_local_sym_hash(htab, in_obj, rel, false);
      if (lh == nullptr) return internal();
      // The entry is given the symbol's value and section because ifunc_pointer() computes the
      // resolver's address from them. Setting site->h then lets a local indirect function share
      // the path of the global ones.
      lh->root.u.def.value = sym->st_value;
      lh->root.u.def.section = sym_sec;
      site->h = i386_entry(lh);
    }
    return step::apply;
  }

  // Global entries are numbered from the first global symbol: with sh_info 5, symbol 7 uses entry
  // 2. The subtraction cannot wrap, since smaller indexes were handled above.
  const uint64_t index = site->r_symndx - symtab_hdr->sh_info;
  if (site->sym_hashes == nullptr || index >= global_count) {
    _kel_report("%B: bad symbol index: %d", kel_diag_object(in_obj),
                static_cast<int>(site->r_symndx));
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  kel_elf_link_hash_entry *h = site->sym_hashes[index];
  // Under symbol wrapping, debugging sections are looked up through the unwrapped name. This comes
  // before follow_links() so that indirect and warning links of the replacement entry are followed
  // as well.
  if (h != nullptr && info->wrap_names != nullptr &&
      (sec->flags & KEL_SEC_DEBUGGING) != 0)
    h = kel_elf_link::elf_entry(unwrap_hash_lookup(info, in_obj, &h->root));
  h = follow_links(h);
  if (h == nullptr) return internal();
  site->h = i386_entry(h);
  sym_size = h->size;
  // A definition whose section is not in the output is only marked unresolved here. A GOT or PLT
  // step may still find a usable address and clear the mark; apply() reports what is left. The
  // value stays 0 until then.
  if (kel_elf_link::is_defined(h)) {
    sym_sec = h->root.u.def.section;
    if (sym_sec != nullptr && sym_sec->output_section != nullptr)
      site->relocation = h->root.u.def.value + output_address(sym_sec);
    else
      site->unresolved = true;
  } else if (h->root.type == kel_link_hash_undefweak) {
    site->relocation = 0;
  } else if (info->unresolved_in_objects == 1 &&
             KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT) {
    site->relocation = 0;
  } else if (!relocatable_output(info) && info->callbacks != nullptr &&
             info->callbacks->undefined_symbol != nullptr) {
    // After the callback the relocation goes on with the value 0, so one link can report several
    // undefined symbols. How serious each one is gets decided by the last argument, not by this
    // function.
    info->callbacks->undefined_symbol(
        info, h->root.root.string, in_obj, sec, rel->r_offset,
        info->unresolved_in_objects != 2 ||
            KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT);
  }
  return step::apply;
}

// Against a discarded section: the field is cleared and the relocation
// made empty.
step relocator::discarded(elf_i386_reloc_site *site) {
  // The range is checked before the field is cleared, because the offset comes from the input. A
  // cleared r_info means R_386_NONE against symbol 0. Only a relocatable link drops the record,
  // and only in debugging sections; elsewhere the empty record keeps its place and the count does
  // not change.
  elf_rela *rel = site->rel;
  const unsigned int n = kel_get_reloc_size(site->howto);
  if (n != 0) {
    if (!fits(rel->r_offset, n, site->contents_size))
      return report_status(site, kel_reloc_out_of_range);
    _kel_clear_contents(site->howto, in_obj, sec, contents + rel->r_offset);
  }
  rel->r_info = 0;
  rel->r_addend = 0;
  if (relocatable_output(info) && (sec->flags & KEL_SEC_DEBUGGING) != 0)
    return step::drop;
  return step::keep;
}

// R_386_GOT32 and R_386_GOT32X against an indirect function: through its
// GOT entry, else through the GOT-PLT slot of its PLT entry.
step relocator::ifunc_got(elf_i386_reloc_site *site, kel_section *plt,
                          kel_section *gotplt) {
  kel_elf_link_hash_table &e = htab->elf;
  kel_elf_link_hash_entry *h = &site->h->elf;
  if (e.got_section == nullptr || gotplt == nullptr) return internal();
  const uint64_t got = elf_x86_offset(h->got);
  // The value wanted is a distance from the GOT base, since the instruction normally adds a
  // register holding that base.
  if (elf_x86_offset_assigned(got)) {
    site->relocation = output_address(e.got_section) +
                       elf_x86_offset_value(got) - output_address(gotplt);
  } else {
    const uint64_t plt_off = elf_x86_offset(h->plt);
    if (plt_off == elf_x86_no_offset || plt == nullptr || esize == 0)
      return internal();
    // In ".plt" entry 0 is PLT0 and ".got.plt" starts with three reserved words, so with 16-byte
    // entries PLT offset 16 is entry 1 and uses slot (1 + 2) * 4 = 12. The ".iplt" of a static
    // link has neither header, so its offset 16 uses slot 4.
    const uint64_t slot = e.plt_section != nullptr
                              ? (plt_off / esize + 2) * 4
                              : (plt_off / esize) * 4;
    if (h->dynamic_index == -1 || h->forced_local || info->bind_symbolic) {
      // Nothing fills this slot at run time: it holds the resolver.
      if (gotplt->contents == nullptr || !fits(slot, 4, gotplt->size))
        return internal();
      // site->relocation still holds the resolver's address at this point. The store must stay
      // ahead of the assignment below, which replaces it by the slot offset.
      kel_putl32(site->relocation, gotplt->contents + slot);
    }
    site->relocation = slot;
  }
  const uint64_t off = site->rel->r_offset;
  // An instruction without a base register needs the slot's absolute address, so the base is added
  // back. Opcode 0x8d (lea) is left out because it takes the operand as a number and does not load
  // from it, so it keeps the relative value.
  if (baseless(contents, site->contents_size, off) &&
      contents[off - 2] != 0x8d) {
    if (pic_output(info)) return fail_direct_got(site);
    site->relocation += output_address(gotplt);
  } else if (e.plt_section == nullptr) {
    // Without a ".plt" the value so far counts from the start of this input part of the GOT.
    // Adding its offset makes it count from the start of the output section.
    site->relocation += gotplt->output_offset;
  }
  return step::apply;
}

// A pointer to an indirect function: a dynamic relocation gives the
// run-time address.  PLT_ADDRESS is its PLT entry's, null without one.
step relocator::ifunc_pointer(elf_i386_reloc_site *site,
                              const kel_vma *plt_address) {
  kel_elf_link_hash_table &e = htab->elf;
  kel_elf_link_hash_entry *h = &site->h->elf;
  const uint64_t off = site->rel->r_offset;
  const kel_vma where = _kel_elf_section_offset(out_obj, info, sec, off);
  // The two highest values are markers and not offsets: they say that the place is no longer in
  // the output. A pointer to an indirect function is not expected there.
  if (where >= ~kel_vma{1}) return internal();
  elf_rela outrel{};
  outrel.r_offset = where + output_address(sec);
  const bool pie = info->output_kind == KEL_LINK_OUTPUT_PIE;
  if (pie && plt_address != nullptr) {
    // A position-independent executable takes the function's address in
    // code (R_386_GOTOFF) as its PLT entry's: stored pointers hold the
    // same address, so that the two compare equal.
    if (!fits(off, 4, site->contents_size))
      return report_status(site, kel_reloc_out_of_range);
    kel_putl32(*plt_address, contents + off);
    outrel.r_info = elf32_r_info(0, R_386_RELATIVE);
  } else if (h->dynamic_index == -1 || h->forced_local ||
             executable_output(info)) {
    if (!fits(off, 4, site->contents_size))
      return report_status(site, kel_reloc_out_of_range);
    const kel_section *def = h->root.u.def.section;
    kel_putl32(h->root.u.def.value + (def != nullptr ? output_address(def) : 0),
               contents + off);
    outrel.r_info = elf32_r_info(0, R_386_IRELATIVE);
  } else {
    // The dynamic linker looks the function up by name. The field is not touched, since whatever
    // it holds is the addend of this record.
    outrel.r_info =
        elf32_r_info(static_cast<uint64_t>(h->dynamic_index), R_386_32);
  }
  kel_section *sreloc = pic_output(info)           ? e.ifunc_reloc_section
                        : e.plt_section != nullptr ? e.got_reloc_section
                                                   : e.ifunc_plt_reloc_section;
  if (!elf_append_rel(out_obj, sreloc, &outrel)) {
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  // Returning keep skips apply(), which would otherwise add a value to the field that was just
  // prepared for the dynamic linker.
  return step::keep;
}

// Relocations against an indirect function defined in a regular object.
step relocator::ifunc(elf_i386_reloc_site *site) {
  kel_elf_link_hash_entry *h = &site->h->elf;
  // The scan passed over sections that are not loaded.
  if ((sec->flags & KEL_SEC_ALLOC) == 0)
    return (sec->flags & KEL_SEC_DEBUGGING) != 0
               ? step::keep
               : fail_unsupported_ifunc(site);
  kel_elf_link_hash_table &e = htab->elf;
  kel_section *plt = e.plt_section;
  kel_section *gotplt = e.got_plt_section;
  // A static link has no ".plt"; its indirect functions use the separate ".iplt" and its GOT part.
  // Both pointers are switched together because slot numbers are computed from the pair.
  if (plt == nullptr) {
    plt = e.ifunc_plt_section;
    gotplt = e.ifunc_got_section;
  }
  const unsigned int type = site->r_type;
  if (type == R_386_GOT32 || type == R_386_GOT32X)
    return ifunc_got(site, plt, gotplt);

  const uint64_t plt_off = elf_x86_offset(h->plt);
  // Without a PLT entry there is no fixed address to use. Only a 32-bit pointer outside code can
  // still be served, by a dynamic relocation; anything else is refused.
  if (plt_off == elf_x86_no_offset) {
    if (type == R_386_32 && (sec->flags & KEL_SEC_CODE) == 0)
      return ifunc_pointer(site, nullptr);
    return fail_unsupported_ifunc(site);
  }
  if (plt == nullptr) return internal();
  const kel_vma plt_address = output_address(plt) + plt_off;
  switch (type) {
    case R_386_PC32:
    case R_386_PLT32:
      site->relocation = plt_address;
      return step::apply;
    case R_386_GOTOFF: {
      // Relative to "_GLOBAL_OFFSET_TABLE_", the start of ".got.plt", also
      // where the ".iplt" slots follow its header in a static link.
      kel_vma base = 0;
      // ".got.plt" is preferred as the base even when the PLT used is ".iplt", so that the result
      // agrees with the register value R_386_GOTPC produces.
      if (got_base(&base))
        site->relocation = plt_address - base;
      else if (gotplt != nullptr)
        site->relocation = plt_address - output_address(gotplt);
      else
        return internal();
      return step::apply;
    }
    case R_386_32:
      // PIC output cannot store the PLT address as a constant, because it moves with the load
      // address. A fixed-address output can, and then needs no dynamic relocation.
      if (pic_output(info) && h->non_got_reference)
        return ifunc_pointer(site, &plt_address);
      site->relocation = plt_address;
      return step::apply;
    default:
      return fail_unsupported_ifunc(site);
  }
}

// Fills the GOT word of SITE's symbol when the dynamic linker will not;
// *OFF gets the word's offset in ".got".
step relocator::got_word(elf_i386_reloc_site *site, uint64_t *off) {
  kel_elf_link_hash_table &e = htab->elf;
  kel_section *got = e.got_section;
  if (got == nullptr) return internal();
  if (site->h != nullptr) {
    kel_elf_link_hash_entry *h = &site->h->elf;
    // The stored offset carries a flag in bit 0, which is free because GOT words are 4-byte
    // aligned: 0x11 means the word at 0x10, already filled. The flag has to be removed before the
    // value is used as an offset.
    const uint64_t word = elf_x86_offset(h->got);
    if (!elf_x86_offset_assigned(word)) return internal();
    *off = elf_x86_offset_value(word);
    const bool pic = pic_output(info);
    // These are the cases in which no symbol lookup at run time will supply the word: no dynamic
    // sections, a symbol local to the output, or an undefined weak symbol with non-default
    // visibility. In the remaining case the dynamic linker fills the word, so a symbol without an
    // address here is no longer an error.
    if (!e.dynamic_sections_created || (!pic && h->forced_local) ||
        (h->dynamic_index == -1 && !h->forced_local) ||
        (pic && _kel_elf_symbol_refs_local_p(h, info, false)) ||
        (KEL_ELF_VISIBILITY(h->st_other) != STV_DEFAULT &&
         h->root.type == kel_link_hash_undefweak)) {
      if (!elf_x86_offset_written(word)) {
        if (got->contents == nullptr || !fits(*off, 4, got->size))
          return internal();
        kel_putl32(site->relocation, got->contents + *off);
        elf_x86_mark_written(h->got);
      }
    } else {
      site->unresolved = false;
    }
    return step::apply;
  }
  const elf_i386_local_arrays locals = elf_i386_locals(in_obj);
  if (locals.got == nullptr || site->r_symndx >= locals.count)
    return internal();
  const uint64_t word = static_cast<uint64_t>(locals.got[site->r_symndx]);
  if (!elf_x86_offset_assigned(word)) return internal();
  *off = elf_x86_offset_value(word);
  if (elf_x86_offset_written(word)) return step::apply;
  if (got->contents == nullptr || !fits(*off, 4, got->size)) return internal();
  kel_putl32(site->relocation, got->contents + *off);
  if (pic_output(info)) {
    // The word holds a link-time address: it moves with the load address.
    if (e.got_reloc_section == nullptr) return internal();
    // Unlike the branch for entries above, a local symbol gets its dynamic relocation right here,
    // at the moment its word is filled.
    elf_rela outrel{};
    outrel.r_offset = output_address(got) + *off;
    outrel.r_info = elf32_r_info(0, R_386_RELATIVE);
    if (!elf_append_rel(out_obj, e.got_reloc_section, &outrel)) {
      kel_set_error(kel_error_bad_value);
      return step::fail;
    }
  }
  // The mark is set after both the word and its relocation were written. Later relocations against
  // the same local symbol return early, so the word gets one R_386_RELATIVE record however often
  // it is used.
  locals.got[site->r_symndx] |= 1;
  return step::apply;
}

// R_386_GOT32: the GOT entry relative to the GOT base, or its absolute
// address for an instruction without base register.
step relocator::got32(elf_i386_reloc_site *site) {
  uint64_t off = 0;
  const step s = got_word(site, &off);
  if (s != step::apply) return s;
  // ".got" usually lies below ".got.plt", so the distance can be negative: an entry at 0x3ff4 with
  // the base at 0x4000 gives -12, stored as 0xfffffff4.
  const kel_vma entry = output_address(htab->elf.got_section) + off;
  const uint64_t roff = site->rel->r_offset;
  if (baseless(contents, site->contents_size, roff) &&
      contents[roff - 2] != 0x8d) {
    if (pic_output(info)) return fail_direct_got(site);
    site->relocation = entry;
    return step::apply;
  }
  kel_vma base = 0;
  if (!got_base(&base)) return internal();
  site->relocation = entry - base;
  return step::apply;
}

// R_386_GOT32X that relaxation left: a load or branch through the GOT.
step relocator::got32x(elf_i386_reloc_site *site) {
  const uint64_t roff = site->rel->r_offset;
  // The opcode, the ModRM byte and the addend are all read.
  if (roff < 2 || !fits(roff, 4, site->contents_size))
    return report_status(site, kel_reloc_out_of_range);
  kel_elf_link_hash_table &e = htab->elf;
  elf_i386_link_hash_entry *eh = site->h;
  // The entry of the dynamic section symbol is handled as a plain GOT load, before the opcode is
  // examined.
  if (eh != nullptr && &eh->elf == e.dynamic_symbol) return got32(site);
  if (pic_output(info)) {
    const uint8_t opcode = contents[roff - 2];
    // In PIC output the short path is for a register load (0x8b) or an indirect call or jump
    // (0xff) with a zero addend. Other forms go through got32(), which also refuses operands
    // without a base register.
    if (kel_getl32(contents + roff) != 0 || (opcode != 0x8b && opcode != 0xff))
      return got32(site);
  }
  // Without an entry, or with neither GOT nor PLT slot, the relocation is
  // an ordinary GOT load.
  if (eh == nullptr || e.got_plt_section == nullptr) return got32(site);
  kel_elf_link_hash_entry *h = &eh->elf;
  const uint64_t got = elf_x86_offset(h->got);
  const uint64_t plt_off = elf_x86_offset(h->plt);
  kel_vma base = output_address(e.got_plt_section);
  if (elf_x86_offset_assigned(got)) {
    uint64_t off = 0;
    const step s = got_word(site, &off);
    if (s != step::apply) return s;
    site->relocation = output_address(e.got_section) + off - base;
  } else if (plt_off != elf_x86_no_offset && esize != 0) {
    // There is no ".got" word, but the function's PLT entry has a slot in ".got.plt" that can be
    // loaded instead. With 16-byte entries, PLT offset 32 is entry 2 and gives (2 + 2) * 4 = 16
    // from the GOT base.
    site->relocation = (plt_off / esize + 2) * 4;
  } else {
    return got32(site);
  }
  // Both branches above produced a distance from the base. An operand without a base register
  // needs the full address, so the base is added back.
  if (!pic_output(info) && baseless(contents, site->contents_size, roff))
    site->relocation += base;
  site->unresolved = false;
  return step::apply;
}

// R_386_GOTOFF: the symbol relative to the GOT base, refused in a shared
// object for a symbol the output does not define or may not bind.
step relocator::gotoff(elf_i386_reloc_site *site) {
  // Executables skip these tests. In a shared object the distance to the GOT is fixed at link
  // time, which holds only if the definition is in this output and cannot be replaced at run time.
  if (!executable_output(info) && site->h != nullptr) {
    kel_elf_link_hash_entry *h = &site->h->elf;
    const unsigned int vis = KEL_ELF_VISIBILITY(h->st_other);
    if (!h->defined_regular) {
      _kel_report("%B: relocation R_386_GOTOFF against undefined %s `%s' can "
                  "not be used when making a shared object",
                  kel_diag_object(in_obj), visibility_text(vis),
                  elf_i386_site_symbol_name(site));
      kel_set_error(kel_error_bad_value);
      return step::fail;
    }
    // A protected function or object may still be known to an executable under another address,
    // through its PLT entry or a copy relocation. A fixed distance would then disagree with the
    // address seen elsewhere.
    if (!_kel_elf_symbol_refs_local_p(h, info, false) &&
        (h->elf_type == STT_FUNC || h->elf_type == STT_OBJECT) &&
        vis == STV_PROTECTED) {
      _kel_report("%B: relocation R_386_GOTOFF against protected %s `%s' can "
                  "not be used when making a shared object",
                  kel_diag_object(in_obj),
                  h->elf_type == STT_FUNC ? "function" : "data",
                  elf_i386_site_symbol_name(site));
      kel_set_error(kel_error_bad_value);
      return step::fail;
    }
  }
  kel_vma base = 0;
  if (!got_base(&base)) return internal();
  site->relocation -= base;
  return step::apply;
}

// Decides and writes the dynamic relocation of R_386_32, R_386_PC32 and
// R_386_SIZE32; *RELOCATE tells whether the field is still written.
step relocator::dynamic(elf_i386_reloc_site *site, bool *relocate) {
  *relocate = true;
  // The dynamic linker sees loaded sections only, so the field of any other section gets its
  // link-time value.
  if ((sec->flags & KEL_SEC_ALLOC) == 0 || vxworks_tls) return step::apply;
  const unsigned int type = site->r_type;
  kel_elf_link_hash_entry *h = site->h != nullptr ? &site->h->elf : nullptr;
  const bool undefweak =
      h != nullptr && h->root.type == kel_link_hash_undefweak;
  const bool zero =
      site->h != nullptr && elf_i386_resolved_to_zero(info, site->h);
  bool wanted = false;
  if (pic_output(info)) {
    // In PIC output an absolute address moves with the load address, so R_386_32 needs a record
    // even for a local symbol, unless that symbol is absolute. The other types need one only when
    // the symbol may be bound elsewhere: the distance between two places of one output is
    // constant. An undefined weak symbol with non-default visibility gets none, and one resolved
    // to zero only for R_386_PC32.
    wanted = (h == nullptr || !undefweak ||
              (KEL_ELF_VISIBILITY(h->st_other) == STV_DEFAULT &&
               (!zero || type == R_386_PC32))) &&
             (type == R_386_32 || !_kel_elf_symbol_refs_local_p(h, info, true)) &&
             !(type == R_386_32 && elf_x86_local_absolute(h, info));
  } else if (h != nullptr) {
    // A fixed-address output knows its own symbols. A record is needed only for a symbol with a
    // dynamic index that is undefined weak or defined solely by a shared object, and only if the
    // first two tests leave it to the dynamic linker.
    wanted = h->dynamic_index != -1 &&
             (!h->non_got_reference || site->h->function_pointer_refs > 0 ||
              (undefweak && !zero)) &&
             ((h->defined_dynamic && !h->defined_regular) || undefweak);
  }
  if (!wanted) return step::apply;

  kel_elf_section_data *esd = kel_elf_section_data_of(sec);
  kel_section *sreloc = esd != nullptr ? esd->dynamic_reloc_section : nullptr;
  if (sreloc == nullptr || sreloc->contents == nullptr)
    return report_status(site, kel_reloc_not_supported);

  elf_rela outrel{};
  const kel_vma where =
      _kel_elf_section_offset(out_obj, info, sec, site->rel->r_offset);
  // The markers differ: for ~1 the field is still written, for ~0 it is not. The zeroed record is
  // appended in both cases, so each relocation that wants a record takes exactly one place in the
  // section.
  if (where >= ~kel_vma{1}) {
    // The place was removed: an empty record; the field is still written
    // where it needs no relocation of its own.
    *relocate = where == ~kel_vma{1};
  } else {
    outrel.r_offset = where + output_address(sec);
    // With R_386_RELATIVE the field must hold the link-time value, to which the dynamic linker
    // adds the load address, so *RELOCATE stays true. With a symbolic record the field is the
    // addend and must stay as it is; writing the symbol's value would count it twice.
    if (h == nullptr || h->dynamic_index == -1 ||
        (type != R_386_PC32 &&
         (executable_output(info) || binds_symbolically(info, h)) &&
         h->defined_regular)) {
      outrel.r_info = elf32_r_info(0, R_386_RELATIVE);
    } else {
      outrel.r_info =
          elf32_r_info(static_cast<uint64_t>(h->dynamic_index), type);
      *relocate = false;
    }
  }
  if (!elf_append_rel(out_obj, sreloc, &outrel)) {
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  return step::apply;
}

// The unresolved test and the field arithmetic.
step relocator::apply(elf_i386_reloc_site *site) {
  const uint64_t roff = site->rel->r_offset;
  // Two unresolved cases are let through: debugging information about a symbol that a shared
  // object defines, and a place that was removed from the output. Both go on with the value at
  // hand.
  if (site->unresolved &&
      !((sec->flags & KEL_SEC_DEBUGGING) != 0 && site->h != nullptr &&
        site->h->elf.defined_dynamic) &&
      _kel_elf_section_offset(out_obj, info, sec, roff) != ~kel_vma{0}) {
    elf_i386_unresolvable(site);
    return step::fail;
  }
  kel_reloc_status status;
  // A missing buffer is an error only for a relocation that has a field; types of size 0 pass
  // without contents.
  if (contents == nullptr && kel_get_reloc_size(site->howto) != 0)
    status = kel_reloc_out_of_range;
  else
    status = elf_x86_final_link_relocate(field, site->howto, contents, roff,
                                         site->relocation, 0);
  // The addend passed is 0 because REL relocations keep theirs in the field. An overflow goes to
  // the callback and the section continues, so that later ones are reported too; any other bad
  // status fails the section.
  if (status == kel_reloc_ok) return step::apply;
  if (status != kel_reloc_overflow) return report_status(site, status);
  const char *name = status_name(site);
  if (name == nullptr) return step::fail;
  if (info->callbacks != nullptr && info->callbacks->reloc_overflow != nullptr)
    info->callbacks->reloc_overflow(
        info, site->h != nullptr ? &site->h->elf.root : nullptr, name,
        site->howto->name, 0, in_obj, sec, roff);
  return step::apply;
}

step relocator::one(elf_i386_reloc_site *site) {
  elf_rela *rel = site->rel;
  // The low byte of r_info is the type and the rest the symbol index: 0x0702 is type 2
  // (R_386_PC32) against symbol 7.
  const unsigned int type = static_cast<unsigned int>(rel->r_info & 0xff);
  site->r_type = type;
  if (type == R_386_GNU_VTINHERIT || type == R_386_GNU_VTENTRY)
    return step::keep;
  site->howto = howto_of(type);
  if (site->howto == nullptr) {
    _kel_report("%B: unrecognized relocation (0x%x) in section `%A'",
                kel_diag_object(in_obj), kel_diag_section(sec), type);
    kel_set_error(kel_error_bad_value);
    return step::fail;
  }
  site->r_symndx = elf32_r_sym(rel->r_info);
  // SITE and the relocator are reused for the whole section, so everything that describes one
  // relocation is reset here. A leftover entry or unresolved mark would otherwise affect the next
  // symbol.
  site->h = nullptr;
  site->local_sym = nullptr;
  site->relocation = 0;
  site->unresolved = false;
  sym_sec = nullptr;
  sym_size = 0;

  step s = symbol(site);
  if (s != step::apply) return s;
  // This test comes before the one for a relocatable link, because references to discarded
  // sections are emptied there too. After it, a relocatable link is done: its records stay, and
  // the only field changes were made by local_section_addend().
  if (sym_sec != nullptr && discarded_section(sym_sec)) return discarded(site);
  if (relocatable_output(info)) return step::keep;

  if (site->h != nullptr && site->h->elf.elf_type == STT_GNU_IFUNC &&
      site->h->elf.defined_regular) {
    s = ifunc(site);
    if (s != step::apply) return s;
    // An indirect function goes straight to the arithmetic and skips the switch below, whose cases
    // would use the resolver's address as if it were the function's.
    return apply(site);
  }

  elf_i386_link_hash_entry *eh = site->h;
  kel_elf_link_hash_table &e = htab->elf;
  bool relocate = true;
  switch (type) {
    case R_386_GOT32X:
      s = got32x(site);
      break;
    case R_386_GOT32:
      s = got32(site);
      break;
    case R_386_GOTOFF:
      s = gotoff(site);
      break;
    case R_386_GOTPC:
      // The symbol's own value is replaced by the GOT base; the PC-relative arithmetic then yields
      // the distance from the instruction to the GOT.
      if (!got_base(&site->relocation)) return internal();
      site->unresolved = false;
      break;
    case R_386_PLT32:
      // A local symbol, or a function that was given no PLT entry, keeps its own address, so the
      // call goes directly to it. The ordinary PLT is tried before ".plt.got".
      if (eh != nullptr) {
        const uint64_t plt_off = elf_x86_offset(eh->elf.plt);
        const uint64_t got_plt_off = elf_x86_offset(eh->plt_got);
        if (plt_off != elf_x86_no_offset && e.plt_section != nullptr) {
          site->relocation = output_address(e.plt_section) + plt_off;
          site->unresolved = false;
        } else if (got_plt_off != elf_x86_no_offset &&
                   htab->plt_got != nullptr) {
          site->relocation = output_address(htab->plt_got) + got_plt_off;
          site->unresolved = false;
        }
      }
      break;
    case R_386_SIZE32:
      // The size replaces the address and the case then shares the dynamic relocation test, since
      // a symbol from elsewhere can have another size at run time.
      site->relocation = sym_size;
      [[fallthrough]];
    case R_386_32:
    case R_386_PC32:
      s = dynamic(site, &relocate);
      break;
    case R_386_TLS_IE:
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTIE:
    case R_386_TLS_LDM:
    case R_386_TLS_LDO_32:
    case R_386_TLS_LE_32:
    case R_386_TLS_LE:
      switch (elf_i386_relocate_tls(htab, site)) {
        case elf_i386_tls_result::apply:
          break;
        case elf_i386_tls_result::rewritten:
          return step::keep;
        case elf_i386_tls_result::skip_next:
          return step::keep_pair;
        case elf_i386_tls_result::failed:
          return step::fail;
      }
      break;
    // The remaining types, such as the 8-bit and 16-bit ones, are applied with the symbol's value
    // and get no dynamic relocation.
    default:
      break;
  }
  if (s != step::apply) return s;
  if (!relocate) return step::keep;
  return apply(site);
}

}  // namespace

const char *elf_i386_site_symbol_name(const elf_i386_reloc_site *site) {
  if (site->h != nullptr && site->h->elf.root.root.string != nullptr)
    return site->h->elf.root.root.string;
  if (site->local_sym != nullptr)
    return kel_elf_sym_name(site->in_obj, site->symtab_hdr, site->local_sym,
                            nullptr);
  return "";
}

void elf_i386_unresolvable(const elf_i386_reloc_site *site) {
  _kel_report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'",
              kel_diag_object(site->in_obj), kel_diag_section(site->sec),
              static_cast<unsigned long>(site->rel->r_offset),
              site->howto != nullptr ? site->howto->name : "",
              elf_i386_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
}

int elf_i386_relocate_section(kel *out_obj, kel_link_info *info, kel *in_obj,
                              kel_section *sec, uint8_t *contents,
                              elf_rela *relocs, elf_sym *local_syms,
                              kel_section **local_sections) {
  // The object's private data is read below as i386 ELF data and its entries are cast to the i386
  // type, so any other input is refused before the first such access.
  const bool is_i386_input =
      in_obj->target->flavour == kel_flavour_elf &&
      kel_elf_tdata(in_obj) != nullptr &&
      kel_elf_tdata(in_obj)->target_id == KEL_ELF_I386_ELF_DATA;
  if (!is_i386_input) {
    kel_assert("elf32-i386", __LINE__);
    kel_set_error(kel_error_wrong_format);
    return 0;
  }
  if (elf_x86_check_relocs_failed(sec)) return 0;
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr) return 0;

  const elf_i386_arch_data *arch = elf_i386_arch(out_obj);
  const bool vxworks_tls = arch != nullptr && arch->is_vxworks &&
                           pic_output(info) && sec->output_section != nullptr &&
                           sec->output_section->name != nullptr &&
                           std::strcmp(sec->output_section->name,
                                       ".tls_vars") == 0;

  // In an executable the TLS module base is placed at the end of the TLS block, the point from
  // which elf_i386_tpoff() measures. The assignment is repeated for each section with the same
  // value.
  if (executable_output(info) && htab->tls_module_base != nullptr)
    htab->tls_module_base->root.u.def.value = htab->elf.tls_size;

  kel_elf_object_data *tdata = kel_elf_tdata(in_obj);
  elf_shdr *symtab_hdr = &tdata->symtab_header;
  // A symbol table header with entry size 0 gives a count of 0, so every symbol index is then
  // rejected as bad and no division by zero occurs. With 160 bytes of 16-byte symbols and sh_info
  // 6 there are 10 symbols, 4 of them global.
  const uint64_t symcount = symtab_hdr->sh_entsize != 0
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
      .esize = arch != nullptr && arch->plt_layout != nullptr
                   ? arch->plt_layout->plt_entry_size
                   : 16,
      .vxworks_tls = vxworks_tls,
      .symbol_count = symcount,
      .global_count =
          symcount > symtab_hdr->sh_info ? symcount - symtab_hdr->sh_info : 0,
      .field = elf_x86_apply_context_of(in_obj, sec),
      .sym_sec = nullptr,
      .sym_size = 0,
  };

  elf_i386_reloc_site site{};
  site.info = info;
  site.out_obj = out_obj;
  site.in_obj = in_obj;
  site.sec = sec;
  site.contents = contents;
  // Relocation offsets are in the input's own coordinates: a section the
  // link edited (exception frames) keeps its size as read in raw_size.
  site.contents_size =
      contents == nullptr ? 0 : sec->raw_size != 0 ? sec->raw_size : sec->size;
  site.symtab_hdr = symtab_hdr;
  site.sym_hashes = tdata->link_sym_hashes;

  elf_rela *rel = relocs;
  // rel reads and wrel writes within one array. wrel falls behind by one record for each one
  // dropped and cannot pass rel, so no unread record is overwritten.
  elf_rela *wrel = relocs;
  elf_rela *const relend = relocs + sec->reloc_count;
  site.relend = relend;
  for (; rel < relend; ++rel) {
    site.rel = rel;
    const step s = r.one(&site);
    if (s == step::fail) return 0;
    if (s == step::keep_pair) {
      // A rewritten call sequence: the call's relocation is passed over,
      // both stay in the array.
      if (wrel != rel) *wrel = *rel;
      ++wrel;
      // The second record is copied without being looked at: its call no longer exists in the
      // rewritten code, and applying it would damage the new instructions. The test covers a pair
      // cut off by the end of the array.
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

  // The two pointers differ only if records were dropped, and the headers and the count then have
  // to shrink by the same number. Two 8-byte records dropped take 16 bytes off each header.
  if (wrel != rel) {
    uint64_t deleted = static_cast<uint64_t>(rel - wrel);
    const auto rel_header = [](kel_section *s) -> elf_shdr * {
      kel_elf_section_data *d =
          s != nullptr ? kel_elf_section_data_of(s) : nullptr;
      if (d == nullptr) return nullptr;
      // The REL header is preferred and the RELA one is the fallback; a section with neither is
      // left alone by the code below.
      return d->rel.header_ptr != nullptr ? d->rel.header_ptr
                                          : d->rela.header_ptr;
    };
    elf_shdr *ohdr = rel_header(sec->output_section);
    if (ohdr != nullptr && ohdr->sh_entsize != 0) {
      const uint64_t bytes = deleted * ohdr->sh_entsize;
      ohdr->sh_size = ohdr->sh_size > bytes ? ohdr->sh_size - bytes : 0;
      if (ohdr->sh_size == 0) {
        // Too late to remove the section: one empty record stays.
        ohdr->sh_size = ohdr->sh_entsize;
        // The kept record counts as not deleted, so the input header and the count below agree
        // with it. If both of the output's two 8-byte records were dropped, its header goes from
        // 16 to 0 and back to 8, the input header from 16 to 8 and the count from 2 to 1. The
        // record left at the front was already emptied by discarded().
        --deleted;
      }
    }
    elf_shdr *ihdr = rel_header(sec);
    if (ihdr != nullptr && ihdr->sh_entsize != 0) {
      const uint64_t bytes = deleted * ihdr->sh_entsize;
      ihdr->sh_size = ihdr->sh_size > bytes ? ihdr->sh_size - bytes : 0;
    }
    // The subtraction is limited to the current count so that the unsigned value cannot wrap.
    sec->reloc_count -= static_cast<uint32_t>(
        deleted < sec->reloc_count ? deleted : sec->reloc_count);
  }
  return 1;
}
