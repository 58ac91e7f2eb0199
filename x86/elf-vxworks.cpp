// VxWorks dynamic linking: the GOT table symbols "__GOTT_BASE__" and
// "__GOTT_INDEX__", the kernel loader's second set of PLT relocations
// (".rel.plt.unloaded" or ".rela.plt.unloaded"), emitted relocations
// against other shared libraries' symbols made section-relative, and the
// dynamic tags of ".tls_data" and ".tls_vars".  Written for any VxWorks
// ELF back end: the record kind comes from the back end's RELA default.
#include <cstring>

#include "elf-link/elf-link.h"
#include "kel/elf-common.h"
#include "kel/section.h"
#include "kel/symbol.h"
#include "x86/elf-i386-link.h"

using namespace kel_elf_link;

namespace {

constexpr const char *gott_base = "__GOTT_BASE__";
constexpr const char *gott_index = "__GOTT_INDEX__";

// The target dynamic tags of the TLS sections.
constexpr uint64_t dt_vx_wrs_tls_data_start = 0x60000010;
constexpr uint64_t dt_vx_wrs_tls_data_size = 0x60000011;
constexpr uint64_t dt_vx_wrs_tls_vars_start = 0x60000012;
constexpr uint64_t dt_vx_wrs_tls_vars_size = 0x60000013;
constexpr uint64_t dt_vx_wrs_tls_data_align = 0x60000015;

// The section name must match the record kind the back end writes, so creation picks it from the
// RELA default.
const char *unloaded_name(const kel *obj) {
  return kel_elf_get_backend_data(obj)->default_use_rela
             ? ".rela.plt.unloaded"
             : ".rel.plt.unloaded";
}

// Tries both names rather than asking the back end, so it finds the section whichever name it was
// created under. Null means the output has none.
kel_section *find_unloaded(kel *obj) {
  kel_section *s = kel_get_section_by_name(obj, ".rel.plt.unloaded");
  return s != nullptr ? s : kel_get_section_by_name(obj, ".rela.plt.unloaded");
}

kel_elf_link_hash_entry *lookup(kel_link_info *info, const char *name) {
  if (info->link_hash == nullptr) return nullptr;
  return elf_entry(
      kel_link_hash_lookup(info->link_hash, name, false, false, false));
}

}  // namespace

// Strips the target's leading character before comparing, and a name without it never matches.
// With '_' as that character, "___GOTT_BASE__" matches, while "__GOTT_BASE__" loses one underscore
// and fails.
bool elf_vxworks_gott_symbol_p(kel *obj, const char *name) {
  if (name == nullptr) return false;
  const char leading = kel_get_symbol_leading_char(obj);
  if (leading != 0) {
    if (*name != leading) return false;
    ++name;
  }
  return std::strcmp(name, gott_base) == 0 ||
         std::strcmp(name, gott_index) == 0;
}

// Weakens a reference or definition of either GOT table symbol when the output is
// position-independent or the input is a shared library. The binding has to change both in the ELF
// symbol and in the generic flags, since each is passed back to the caller separately.
bool elf_vxworks_add_symbol_hook(kel *in_obj, kel_link_info *info,
                                 elf_sym *sym, const char **name,
                                 uint32_t *flags, kel_section **, kel_vma *) {
  if ((pic_output(info) || (in_obj->flags & KEL_FLAG_DYNAMIC) != 0) &&
      name != nullptr && elf_vxworks_gott_symbol_p(in_obj, *name)) {
    // Only the binding half of st_info changes. A global object symbol, 0x11, becomes 0x21.
    sym->st_info =
        static_cast<uint8_t>(ELF_ST_INFO(STB_WEAK, ELF_ST_TYPE(sym->st_info)));
    *flags |= KEL_SYM_WEAK;
  }
  return true;
}

// Counterpart of the weakening on input: a GOT table symbol still undefined weak at output is
// written as global again. The leading character is taken from the first object that referenced
// it, so entries without one are left alone, as are symbols with no hash entry.
int elf_vxworks_link_output_symbol_hook(kel_link_info *, const char *name,
                                        elf_sym *sym, kel_section *,
                                        kel_elf_link_hash_entry *h) {
  if (h != nullptr && h->root.type == kel_link_hash_undefweak &&
      h->root.u.undef.first_ref != nullptr &&
      elf_vxworks_gott_symbol_p(h->root.u.undef.first_ref, name))
    sym->st_info = static_cast<uint8_t>(
        ELF_ST_INFO(STB_GLOBAL, ELF_ST_TYPE(sym->st_info)));
  return 1;
}

// Only a position-dependent link gets the unloaded relocation section. For other links *srelplt2
// is not written, so the caller must have set it beforehand.
bool elf_vxworks_create_dynamic_sections(kel *dynobj, kel_link_info *info,
                                         kel_section **srelplt2) {
  if (!pic_output(info)) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
    kel_section *s = kel_make_section_anyway_with_flags(
        dynobj, unloaded_name(dynobj),
        KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
            KEL_SEC_LINKER_CREATED);
    if (s == nullptr) return false;
    // This is a power of two, not a byte count: 2 means 4-byte alignment and 3 means 8-byte.
    s->alignment_power = bed->size_info->log_file_align;
    if (srelplt2 != nullptr) *srelplt2 = s;
  }

  // The loader's relocations name both symbols.
  if (kel_elf_link_hash_entry *h = lookup(info, "_GLOBAL_OFFSET_TABLE_")) {
    h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
    // The low two bits of st_other hold the visibility; clearing them gives STV_DEFAULT, so hidden
    // (2) becomes 0. This and the forced_local reset come before the symbol is recorded as
    // dynamic, because a hidden or local symbol is not one other modules can see.
    h->st_other = static_cast<uint8_t>(h->st_other & ~3u);
    h->forced_local = 0;
    if (!kel_elf_link_record_dynamic_symbol(info, h)) return false;
  }
  if (kel_elf_link_hash_entry *h = lookup(info, "_PROCEDURE_LINKAGE_TABLE_")) {
    // Unlike the GOT symbol, this one is not recorded as dynamic; it only gets an output symbol
    // request and a function type.
    h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
    h->elf_type = STT_FUNC;
  }
  return true;
}

// Rewrites the affected records in place, then hands the same arrays to the generic writer.
// Relocatable output skips the rewriting, and so does a header with a zero entry size, which would
// otherwise be a divisor below.
bool elf_vxworks_emit_relocs(kel *out_obj, kel_section *input_section,
                             elf_shdr *input_rel_hdr, elf_rela *internal_relocs,
                             kel_elf_link_hash_entry **rel_hash) {
  if ((out_obj->flags & (KEL_FLAG_DYNAMIC | KEL_FLAG_EXECUTABLE)) != 0 &&
      rel_hash != nullptr && internal_relocs != nullptr &&
      input_rel_hdr != nullptr && input_rel_hdr->sh_entsize != 0) {
    const kel_elf_size_info *si = kel_elf_get_backend_data(out_obj)->size_info;
    // One external record may unpack into several internal ones, while rel_hash has one entry per
    // external record. With three per record, rel_hash[2] governs internal records 6 to 8.
    const unsigned int per = si->int_rels_per_ext_rel;
    // ELF64 keeps the symbol index above bit 32 of r_info and ELF32 above bit 8, so the type mask
    // is 0xffffffff or 0xff.
    const unsigned int shift = si->elfclass == ELFCLASS64 ? 32 : 8;
    const uint64_t type_mask = (uint64_t{1} << shift) - 1;
    const uint64_t groups = input_rel_hdr->sh_size / input_rel_hdr->sh_entsize;
    for (uint64_t i = 0; i < groups; ++i) {
      kel_elf_link_hash_entry *h = rel_hash[i];
      // Selects symbols that a shared library defines and no regular object does, yet which have a
      // definition with a section in this output.
      if (h == nullptr || !h->defined_dynamic || h->defined_regular ||
          !is_defined(h))
        continue;
      kel_section *sec = h->root.u.def.section;
      if (sec == nullptr || sec->output_section == nullptr) continue;
      kel_elf_section_data *od = kel_elf_section_data_of(sec->output_section);
      if (od == nullptr) continue;
      // A definition the link made for another shared library's symbol
      // (a PLT entry, a ".dynbss" copy): relative to its output section.
      const uint64_t index = static_cast<uint64_t>(od->this_idx);
      for (unsigned int k = 0; k < per; ++k) {
        elf_rela *r = &internal_relocs[i * per + k];
        // The type survives and only the symbol field is replaced. In ELF32, index 5 turns 0x1202
        // into 0x502.
        r->r_info = (index << shift) | (r->r_info & type_mask);
        // The addend absorbs the symbol's place within the output section: value 0x20 in a section
        // placed at offset 0x100 adds 0x120.
        r->r_addend += static_cast<int64_t>(h->root.u.def.value +
                                            sec->output_offset);
      }
      // The record no longer refers to this symbol, so its hash entry must not reach the generic
      // writer along with it.
      rel_hash[i] = nullptr;
    }
  }
  return _kel_elf_link_output_relocs(out_obj, input_section, input_rel_hdr,
                                     internal_relocs, rel_hash);
}

// A relocation section's sh_link names its symbol table and its sh_info the section it applies to.
// Both indices must already be assigned when this runs. Output without the unloaded section is
// left untouched.
void elf_vxworks_final_write_processing(kel *obj, bool) {
  kel_section *unloaded = find_unloaded(obj);
  if (unloaded == nullptr) return;
  kel_elf_section_data *d = kel_elf_section_data_of(unloaded);
  if (d == nullptr) return;
  d->this_hdr.sh_link = kel_elf_tdata(obj)->symtab_index;
  if (kel_section *plt = kel_get_section_by_name(obj, ".plt")) {
    kel_elf_section_data *pd = kel_elf_section_data_of(plt);
    if (pd != nullptr) d->this_hdr.sh_info = static_cast<uint32_t>(pd->this_idx);
  }
}

// Reserves the entries with zero values, because addresses and sizes come later through
// elf_vxworks_finish_dynamic_entry. The two functions must agree on the tags belonging to each
// section.
bool elf_vxworks_add_dynamic_entries(kel *out_obj, kel_link_info *info) {
  if (kel_get_section_by_name(out_obj, ".tls_data") != nullptr) {
    if (!_kel_elf_add_dynamic_entry(info, dt_vx_wrs_tls_data_start, 0) ||
        !_kel_elf_add_dynamic_entry(info, dt_vx_wrs_tls_data_size, 0) ||
        !_kel_elf_add_dynamic_entry(info, dt_vx_wrs_tls_data_align, 0))
      return false;
  }
  if (kel_get_section_by_name(out_obj, ".tls_vars") != nullptr) {
    if (!_kel_elf_add_dynamic_entry(info, dt_vx_wrs_tls_vars_start, 0) ||
        !_kel_elf_add_dynamic_entry(info, dt_vx_wrs_tls_vars_size, 0))
      return false;
  }
  return true;
}

// True means d_val was filled in and the entry should be kept. False means the tag is not one of
// these or its section is absent, and the entry is unchanged.
bool elf_vxworks_finish_dynamic_entry(kel *out_obj, elf_dyn *dyn) {
  const char *name;
  switch (dyn->d_tag) {
    case dt_vx_wrs_tls_data_start:
    case dt_vx_wrs_tls_data_size:
    case dt_vx_wrs_tls_data_align:
      name = ".tls_data";
      break;
    case dt_vx_wrs_tls_vars_start:
    case dt_vx_wrs_tls_vars_size:
      name = ".tls_vars";
      break;
    default:
      return false;
  }
  const kel_section *s = kel_get_section_by_name(out_obj, name);
  if (s == nullptr) return false;
  switch (dyn->d_tag) {
    case dt_vx_wrs_tls_data_start:
    case dt_vx_wrs_tls_vars_start:
      dyn->d_val = s->vma;
      break;
    case dt_vx_wrs_tls_data_size:
    case dt_vx_wrs_tls_vars_size:
      dyn->d_val = s->size;
      break;
    default:
      // Only the alignment tag gets here, since the first switch turned away unknown tags. A power
      // of 4 gives 16; powers of 64 and up give 0 because shifting a 64-bit value that far is
      // undefined.
      dyn->d_val = s->alignment_power < 64 ? uint64_t{1} << s->alignment_power
                                           : 0;
      break;
  }
  return true;
}
