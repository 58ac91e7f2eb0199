// The ELF final link: counts and sizes the output relocation sections,
// lays the file out, writes the symbol table (null symbol, section
// symbols, every input's locals, forced-local globals, globals), links
// every input (relocating and writing its sections), performs the
// relocation link orders, gives the emitted relocations their final
// symbols and sorts them, sorts the dynamic relocations relative first,
// patches ".dynamic", lets the back end finish its dynamic sections and
// writes the linker-made sections, the groups, the merged stab strings,
// the exception-frame header and the object attributes.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/file-range.h"
#include "core/heap.h"
#include "elf-link/final-link.h"

using namespace kel_elf_link;

namespace kel_elf_link {
struct versioned_names;
}

namespace {

// Stands for a file offset the layout has not assigned. A section whose sh_offset equals it keeps
// its contents in a heap block, allocated in step 6, instead of going straight to a place in the
// file.
constexpr uint64_t unplaced = ~uint64_t{0};

kel_elf_section_data *esd(const kel_section *sec) {
  return kel_elf_section_data_of(sec);
}

// Counts the whole records a relocation header describes, so 72 bytes of 24-byte entries give 3. A
// null header or a zero entry size gives 0, which also keeps the division from trapping.
uint64_t entries_of(const elf_shdr *hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize
                                                 : 0;
}

// Has to hold before kel_elf_tdata or elf_class_of is applied to an object, because both need ELF
// data behind it. A null object, a null target, another flavour or absent format data all give
// false.
bool is_elf_obj(const kel *obj) {
  return obj != nullptr && obj->target != nullptr &&
         obj->target->flavour == kel_flavour_elf && obj->format_data != nullptr;
}

uint8_t elf_class_of(const kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info->elfclass;
}

// Rounds v up to a multiple of 2^power by adding one less than the alignment and clearing the low
// bits: 0x1234 with power 4 becomes 0x1240, while 0x1240 stays put. A power of 64 or more would be
// an undefined shift, so v is returned unchanged.
uint64_t align_power(uint64_t v, uint32_t power) {
  if (power >= 64) return v;
  const uint64_t a = uint64_t{1} << power;
  return (v + a - 1) & ~(a - 1);
}

// Releases the scratch memory of one link. It runs both from the releaser after a failure and
// directly at the end of a successful link. Each pointer is cleared after being freed, so a
// repeated call only frees nulls. A new heap buffer in flinfo has to be added to both halves.
void elf_final_link_free(kel *out, kel_elf_final_link_info *flinfo) {
  if (flinfo->symbol_strings != nullptr) {
    _kel_elf_strtab_free(flinfo->symbol_strings);
    flinfo->symbol_strings = nullptr;
  }
  std::free(flinfo->contents);
  std::free(flinfo->external_relocs);
  std::free(flinfo->internal_relocs);
  std::free(flinfo->external_symbols);
  std::free(flinfo->local_shndx);
  std::free(flinfo->internal_symbols);
  std::free(flinfo->indices);
  std::free(flinfo->sections);
  std::free(flinfo->local_attention);
  std::free(flinfo->shndx_buffer);
  flinfo->contents = nullptr;
  flinfo->external_relocs = nullptr;
  flinfo->internal_relocs = nullptr;
  flinfo->external_symbols = nullptr;
  flinfo->local_shndx = nullptr;
  flinfo->internal_symbols = nullptr;
  flinfo->indices = nullptr;
  flinfo->sections = nullptr;
  flinfo->local_attention = nullptr;
  flinfo->shndx_buffer = nullptr;
  // The reloc_hashes arrays hang off the output sections rather than flinfo, hence this walk. It
  // relies on KEL_SEC_RELOC still being set, the same flag under which step 6 allocated them.
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    kel_elf_section_data *d = esd(o);
    if ((o->flags & KEL_SEC_RELOC) == 0 || d == nullptr) continue;
    std::free(d->rel.reloc_hashes);
    std::free(d->rela.reloc_hashes);
    d->rel.reloc_hashes = nullptr;
    d->rela.reloc_hashes = nullptr;
  }
}

// ---- Link-order sections ----

kel_vma elf_get_linked_section_vma(kel_section *sec) {
  kel_elf_section_data *d = esd(sec);
  const elf_shdr *hdr = &d->this_hdr;
  if (hdr->sh_link == 0) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(sec->owner);
    if (bed->link_order_error_handler != nullptr)
      bed->link_order_error_handler(
          _("%B: warning: sh_link not set for section `%A'"), sec->owner, sec);
    return 0;
  }
  // A recorded linked_to pointer takes precedence; only without one is sh_link looked up as a
  // section index in the same input.
  kel_section *linked = d->linked_to != nullptr
                            ? d->linked_to
                            : kel_section_from_elf_index(sec->owner, hdr->sh_link);
  if (linked == nullptr || linked->output_section == nullptr) return 0;
  return linked->output_section->vma + linked->output_offset;
}

// Tells whether a link order takes part in address sorting. The order of the tests matters: the
// union member is read only for an indirect order, and the ELF data only after is_elf_obj. An
// input of the other ELF class, or one whose sh_link is outside its section table, counts as
// unordered.
bool ordered_input(kel *out, const kel_link_order *p) {
  if (p->type != kel_link_order_indirect) return false;
  kel_section *s = p->u.indirect.section;
  kel *sub = s->owner;
  if (!is_elf_obj(sub) || elf_class_of(sub) != elf_class_of(out) ||
      esd(s) == nullptr)
    return false;
  const uint32_t count = kel_elf_tdata(sub)->elf_section_count;
  const elf_shdr *hdr = &esd(s)->this_hdr;
  const int32_t idx = esd(s)->this_idx;
  return idx > 0 && static_cast<uint32_t>(idx) < count &&
         (hdr->sh_flags & SHF_LINK_ORDER) != 0 && hdr->sh_link < count;
}

// Reassigns offsets within one output section so that its SHF_LINK_ORDER inputs follow the
// addresses of the sections they link to. The inputs must be all ordered or all unordered; a
// mixture fails with bad_value. The link-order list is not relinked, only the offsets change, so
// this has to run before anything reads output_offset to relocate or write.
bool elf_fixup_link_order(kel *out, kel_section *osec) {
  uint64_t seen_linkorder = 0, seen_other = 0, n = 0;
  kel_section *linkorder_sec = nullptr, *other_sec = nullptr;
  for (kel_link_order *p = osec->link_orders_first; p != nullptr; p = p->next) {
    ++n;
    if (ordered_input(out, p)) {
      ++seen_linkorder;
      linkorder_sec = p->u.indirect.section;
    } else {
      ++seen_other;
      // Only an indirect order has a section to name, so other_sec can remain null; the message
      // without section names covers that case.
      if (p->type == kel_link_order_indirect) other_sec = p->u.indirect.section;
    }
    if (seen_other != 0 && seen_linkorder != 0) {
      if (linkorder_sec != nullptr && other_sec != nullptr)
        _kel_report("%A has both ordered [`%A' in %B] and unordered [`%A' in "
                    "%B] sections",
                    kel_diag_section(osec), kel_diag_section(linkorder_sec),
                    kel_diag_object(linkorder_sec->owner),
                    kel_diag_section(other_sec),
                    kel_diag_object(other_sec->owner));
      else
        _kel_report("%A has both ordered and unordered sections",
                    kel_diag_section(osec));
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  // Without ordered inputs the offsets already assigned to the section stay as they are.
  if (seen_linkorder == 0) return true;
  struct keyed {
    kel_link_order *order;
    kel_vma key;
  };
  std::vector<keyed> orders;
  orders.reserve(n);
  for (kel_link_order *p = osec->link_orders_first; p != nullptr; p = p->next)
    orders.push_back({p, elf_get_linked_section_vma(p->u.indirect.section)});
  // Stability keeps inputs with equal keys in their existing link order, for instance several
  // whose key is 0.
  std::stable_sort(orders.begin(), orders.end(),
                   [](const keyed &a, const keyed &b) { return a.key < b.key; });
  const unsigned int opb = kel_octets_per_byte(out);
  uint64_t offset = 0;
  for (const keyed &k : orders) {
    kel_section *s = k.order->u.indirect.section;
    // Alignment comes before the offset is stored. If the first input is 10 octets and the next
    // has alignment power 3, the second starts at 16 rather than 10. The running offset is in
    // octets, and output_offset holds it divided by the octets per byte.
    offset = align_power(offset, s->alignment_power);
    s->output_offset = offset / opb;
    k.order->offset = offset;
    offset += k.order->size;
  }
  return true;
}

// ---- One relocation link order ----

bool elf_reloc_link_order(kel *out, kel_link_info *info, kel_section *osec,
                          kel_link_order *lo) {
  // Builds a relocation requested by a link order and appends it to the output section's table.
  // reloc_count is the write cursor: step 6 sized the table from it and then reset it to 0, and
  // each relocation written here advances it by one.
  kel_link_order_reloc *lr = lo->u.reloc.p;
  const kel_reloc_howto *howto = kel_reloc_type_lookup(out, lr->code);
  if (howto == nullptr) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_elf_section_data *d = esd(osec);
  kel_elf_section_reloc_data *reldata =
      d->rel.header_ptr != nullptr ? &d->rel : &d->rela;
  elf_shdr *hdr = reldata->header_ptr;
  // The cursor must stay inside the table sized in step 6. With sh_size 48 and sh_entsize 24,
  // counts 0 and 1 have room and 2 is refused. A zero entry size is caught before it is used as a
  // divisor.
  if (hdr == nullptr || hdr->contents == nullptr || hdr->sh_entsize == 0 ||
      reldata->reloc_count >= hdr->sh_size / hdr->sh_entsize) {
    KEL_ASSERT(false);
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The hash array runs parallel to the relocation table. A null slot means that r_info already
  // holds its symbol index; a non-null one names a global whose index is still unknown, which
  // elf_link_adjust_relocs deals with in step 21.
  kel_elf_link_hash_entry **slot =
      reldata->reloc_hashes != nullptr
          ? &reldata->reloc_hashes[reldata->reloc_count]
          : nullptr;
  kel_vma addend = lr->addend;
  uint64_t indx = 0;
  const char *name;
  if (lo->type == kel_link_order_section_reloc) {
    name = lr->u.section->name;
    indx = static_cast<uint64_t>(lr->u.section->output_index);
    // output_index was set to the section symbol's index in step 8. Index 0 belongs to the null
    // symbol, so it can never stand for a section.
    KEL_ASSERT(indx != 0);
    if (slot != nullptr) *slot = nullptr;
  } else {
    name = lr->u.name;
    kel_elf_link_hash_entry *h = elf_entry(
        kel_wrapped_link_hash_lookup(out, info, name, false, false, true));
    if (h != nullptr && is_defined(h)) {
      kel_section *section = h->root.u.def.section;
      // A defined symbol is referred to through the section symbol of its output section. If its
      // section was not placed in the output there is no such symbol, and the link fails.
      if (section->output_section == nullptr) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      indx = static_cast<uint64_t>(section->output_section->output_index);
      if (slot != nullptr) *slot = nullptr;
      addend += section->output_section->vma + section->output_offset;
    } else if (h != nullptr) {
      // This global has no index until the passes over the hash table, so it is marked as needed,
      // indx stays 0 and the slot remembers the entry. That only works because link orders are
      // handled before those passes.
      h->output_symbol_index = KEL_ELF_SYMBOL_INDEX_NEEDED;
      if (slot == nullptr) {
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      *slot = h;
    } else if (info->callbacks != nullptr &&
               info->callbacks->unattached_reloc != nullptr) {
      // A name absent from the hash table is reported but does not stop the link here; the
      // relocation is still written with symbol index 0.
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
    }
  }
  // Some relocation types keep their addend in the section's bytes. The field is then built in a
  // zeroed buffer of the relocation's size and written at its place in the section. A zero addend
  // leaves nothing to store. Overflow is reported through the callback and the bytes are written
  // all the same, while any other bad status fails.
  if (howto->addend_in_place && addend != 0) {
    const unsigned int size = kel_get_reloc_size(howto);
    kel_heap_ptr<uint8_t> buf(
        static_cast<uint8_t *>(kel_zmalloc(size != 0 ? size : 1)));
    if (buf == nullptr) return false;
    const kel_reloc_status rstat =
        _kel_relocate_contents(howto, out, addend, buf.get());
    if (rstat == kel_reloc_overflow) {
      if (info->callbacks != nullptr &&
          info->callbacks->reloc_overflow != nullptr)
        info->callbacks->reloc_overflow(info, nullptr, name, howto->name,
                                        addend, nullptr, nullptr, 0);
    } else if (rstat != kel_reloc_ok) {
      KEL_ASSERT(false);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    if (!kel_set_section_contents(
            out, osec, buf.get(),
            static_cast<kel_file_ptr>(lo->offset * kel_octets_per_byte(out)),
            size))
      return false;
  }
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  // Relocatable output records offsets from the start of the section, other output records
  // addresses. An offset of 0x10 in a section at 0x2000 is written as 0x10 in the first case and
  // 0x2010 in the second.
  const kel_vma offset =
      lo->offset + (relocatable_output(info) ? 0 : osec->vma);
  // One external relocation may correspond to several internal records. They all get the same
  // r_offset, but only the first carries the symbol, type and addend; the others stay zero.
  elf_rela irel[3] = {};
  for (unsigned int i = 0; i < si->int_rels_per_ext_rel && i < 3; ++i)
    irel[i].r_offset = offset;
  // The symbol index sits above the type, which takes 8 bits in 32-bit ELF and 32 bits in 64-bit
  // ELF. Index 5 with type 2 packs to 0x502 or to 0x500000002.
  irel[0].r_info = si->arch_size == 32
                       ? (indx << 8) + (howto->type & 0xff)
                       : (indx << 32) + howto->type;
  // REL records have no addend field, so irel[0].r_addend is filled in only for RELA.
  if (hdr->sh_type == SHT_REL) {
    si->swap_reloc_out(out, irel,
                       hdr->contents + uint64_t{reldata->reloc_count} *
                                           si->sizeof_rel);
  } else {
    irel[0].r_addend = static_cast<int64_t>(addend);
    si->swap_reloca_out(out, irel,
                        hdr->contents + uint64_t{reldata->reloc_count} *
                                            si->sizeof_rela);
  }
  ++reldata->reloc_count;
  return true;
}

// ---- Sorting the dynamic relocations ----

struct sort_entry {
  uint64_t key;
  kel_elf_reloc_type_class cls;
  elf_rela rela[3];
};

}  // namespace

namespace kel_elf_link {

// Returns how many relative relocations stand at the front of the sorted table, for the count tag
// in ".dynamic". Every early exit returns 0 and leaves *psec unset, whether there was nothing to
// sort or an error was reported, so 0 alone does not tell these apart. Records move between the
// input sections' contents, but no section changes size.
uint64_t elf_link_sort_relocs(kel *out, kel_link_info *info,
                              kel_section **psec) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  const kel_elf_size_info *si = bed->size_info;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  kel_section *rela_dyn = kel_get_section_by_name(out, ".rela.dyn");
  kel_section *rel_dyn = kel_get_section_by_name(out, ".rel.dyn");
  bool use_rela = true;
  // With both tables populated, the record format is inferred from the input sizes. For 24-byte
  // RELA and 16-byte REL records, 72 fits only RELA, 32 fits only REL, and 48 fits both and so
  // decides nothing. If every input is ambiguous, RELA is assumed.
  if (rela_dyn != nullptr && rela_dyn->size > 0 && rel_dyn != nullptr &&
      rel_dyn->size > 0) {
    bool decided = false;
    for (kel_section *dyn : {rela_dyn, rel_dyn})
      for (kel_link_order *lo = dyn->link_orders_first; lo != nullptr;
           lo = lo->next) {
        if (lo->type != kel_link_order_indirect) continue;
        const uint64_t size = lo->u.indirect.section->size;
        const bool by_rela = size % si->sizeof_rela == 0;
        const bool by_rel = size % si->sizeof_rel == 0;
        if (by_rela && by_rel) continue;
        if (!by_rela && !by_rel) {
          _kel_report("%B: Unable to sort relocs - they are of an unknown size",
                      kel_diag_object(out));
          kel_set_error(kel_error_invalid_operation);
          return 0;
        }
        // Here exactly one of by_rela and by_rel is true, so comparing by_rela alone is enough to
        // notice inputs that disagree.
        if (decided && use_rela != by_rela) {
          _kel_report(
              "%B: Unable to sort relocs - they are in more than one size",
              kel_diag_object(out));
          kel_set_error(kel_error_invalid_operation);
          return 0;
        }
        use_rela = by_rela;
        decided = true;
      }
  } else if (rela_dyn != nullptr && rela_dyn->size > 0) {
    use_rela = true;
  } else if (rel_dyn != nullptr && rel_dyn->size > 0) {
    use_rela = false;
  } else {
    return 0;
  }
  kel_section *dynamic_relocs = use_rela ? rela_dyn : rel_dyn;
  const uint64_t ext_size = use_rela ? si->sizeof_rela : si->sizeof_rel;
  void (*swap_in)(kel *, const void *, elf_rela *) =
      use_rela ? si->swap_reloca_in : si->swap_reloc_in;
  void (*swap_out)(kel *, const elf_rela *, void *) =
      use_rela ? si->swap_reloca_out : si->swap_reloc_out;

  uint64_t size = 0;
  for (kel_link_order *lo = dynamic_relocs->link_orders_first; lo != nullptr;
       lo = lo->next)
    if (lo->type == kel_link_order_indirect)
      size += lo->u.indirect.section->size;
  // The indirect inputs must account for the whole section. Otherwise some bytes come from another
  // kind of link order and positions in the sort array would not match positions in the section,
  // so sorting is skipped.
  if (size != dynamic_relocs->size) return 0;
  const uint64_t count = size / ext_size;
  if (count == 0) return 0;

  kel_heap_ptr<sort_entry> sort(
      static_cast<sort_entry *>(kel_zmalloc2(count, sizeof(sort_entry))));
  if (sort == nullptr) {
    // Lack of memory is only a warning, because sorting is an optimisation: the unsorted table
    // remains usable and 0 is returned.
    if (info->callbacks != nullptr && info->callbacks->warning != nullptr)
      info->callbacks->warning(info, _("Not enough memory to sort relocations"),
                               nullptr, out, nullptr, 0);
    return 0;
  }
  // Selects the symbol part of r_info: the upper 32 bits in 64-bit ELF, everything above the low 8
  // bits in 32-bit ELF.
  const uint64_t r_sym_mask =
      si->arch_size == 64 ? ~uint64_t{0xffffffff} : ~uint64_t{0xff};
  const unsigned int opb = kel_octets_per_byte(out);
  for (kel_link_order *lo = dynamic_relocs->link_orders_first; lo != nullptr;
       lo = lo->next) {
    if (lo->type != kel_link_order_indirect) continue;
    kel_section *s = lo->u.indirect.section;
    // Leaving at this stage is harmless to the table, since records have only been read so far and
    // nothing is written back until both sorts are done.
    if (s->contents == nullptr && s->size != 0) return 0;
    // Turns the section's place in the output into an array index: offset 48 with 24-byte records
    // starts at entry 2. The range check below subtracts instead of adding, so a huge first or n
    // cannot wrap past it.
    const uint64_t first = (s->output_offset * opb) / ext_size;
    const uint64_t n = s->size / ext_size;
    if (first > count || n > count - first) return 0;
    for (uint64_t i = 0; i < n; ++i) {
      sort_entry *p = &sort.get()[first + i];
      swap_in(out, s->contents + i * ext_size, p->rela);
      p->cls = bed->reloc_type_class != nullptr
                   ? bed->reloc_type_class(info, s, p->rela)
                   : reloc_class_normal;
      p->key = r_sym_mask;
    }
  }
  sort_entry *const b = sort.get();
  // The first sort puts relative relocations in front and makes the remaining ones with the same
  // symbol adjacent, in offset order. The grouping below depends on that adjacency.
  std::stable_sort(b, b + count, [r_sym_mask](const sort_entry &x,
                                              const sort_entry &y) {
    const bool rx = x.cls == reloc_class_relative;
    const bool ry = y.cls == reloc_class_relative;
    if (rx != ry) return rx;
    const uint64_t sx = x.rela[0].r_info & r_sym_mask;
    const uint64_t sy = y.rela[0].r_info & r_sym_mask;
    if (sx != sy) return sx < sy;
    return x.rela[0].r_offset < y.rela[0].r_offset;
  });
  uint64_t ret = 0;
  while (ret < count && b[ret].cls == reloc_class_relative) ++ret;
  const sort_entry *group = nullptr;
  // Each run of one symbol takes the offset of its first, hence lowest, member as key. Say symbol
  // A is used at 0x30 and 0x50, and B at 0x20 and 0x40: A's entries get key 0x30 and B's get 0x20.
  for (uint64_t i = ret; i < count; ++i) {
    if (group == nullptr ||
        (b[i].rela[0].r_info & r_sym_mask) != (group->rela[0].r_info & r_sym_mask))
      group = &b[i];
    b[i].key = group->rela[0].r_offset;
  }
  // The second sort leaves the relative prefix alone and orders the rest by class, then key, then
  // offset. In the example above, with equal classes, the result is B 0x20, B 0x40, A 0x30, A
  // 0x50: still grouped by symbol, so the dynamic linker can reuse its last lookup, yet rising by
  // first offset.
  std::stable_sort(b + ret, b + count,
                   [](const sort_entry &x, const sort_entry &y) {
                     if (x.cls != y.cls) return x.cls < y.cls;
                     if (x.key != y.key) return x.key < y.key;
                     return x.rela[0].r_offset < y.rela[0].r_offset;
                   });

  // The PLT relocations, when they all sorted to the end, keep their own
  // section last.
  kel_section *plt_rel = htab->plt_reloc_section;
  if (plt_rel != nullptr && plt_rel->output_section == dynamic_relocs) {
    uint64_t n = 0;
    while (n < count && b[count - 1 - n].cls == reloc_class_plt) ++n;
    // The PLT section can hold exactly the PLT relocations only if the run of them at the end
    // fills it completely: 3 trailing records of 24 bytes need a size of 72. With any other size
    // the link orders stay as they are.
    if (n != 0 && plt_rel->size == n * ext_size) {
      kel_link_order **pp = &dynamic_relocs->link_orders_first;
      kel_link_order *prev = nullptr;
      // pp addresses the link that points at the current order, so unlinking works the same way
      // for the list head as for a later element.
      while (*pp != nullptr && !((*pp)->type == kel_link_order_indirect &&
                                 (*pp)->u.indirect.section == plt_rel)) {
        prev = *pp;
        pp = &(*pp)->next;
      }
      kel_link_order *lo = *pp;
      // An order that is already last needs no move. Otherwise it goes to the tail, so that the
      // write-back below hands it the last records.
      if (lo != nullptr && lo->next != nullptr) {
        *pp = lo->next;
        lo->next = nullptr;
        dynamic_relocs->link_orders_last->next = lo;
        dynamic_relocs->link_orders_last = lo;
      }
      (void)prev;
    }
  }

  // Deals the sorted records out in link-order sequence and gives each section the offset matching
  // its share. If the first section takes two 24-byte records, the next begins at 48. This fills
  // only the sections' memory; the bytes reach the file when step 24 writes the dynamic object's
  // sections.
  uint64_t next = 0;
  for (kel_link_order *lo = dynamic_relocs->link_orders_first; lo != nullptr;
       lo = lo->next) {
    if (lo->type != kel_link_order_indirect) continue;
    kel_section *s = lo->u.indirect.section;
    s->output_offset = (next * ext_size) / opb;
    const uint64_t n = s->size / ext_size;
    for (uint64_t i = 0; i < n && next < count; ++i, ++next)
      swap_out(out, b[next].rela, s->contents + i * ext_size);
  }
  *psec = dynamic_relocs;
  return ret;
}

}  // namespace kel_elf_link

namespace {

// ---- Patching ".dynamic" ----

bool could_not_find(const char *name) {
  _kel_report("could not find section %s", name);
  kel_set_error(kel_error_invalid_operation);
  return false;
}

}  // namespace

namespace kel_elf_link {

// Rewrites in place those ".dynamic" entries whose values depend on the finished layout. It needs
// the count from the relocation sort, and it has to run before step 24 copies the section to the
// file. A tag whose section cannot be found fails the link, because its value could not be filled
// in.
bool patch_dynamic(kel *out, kel_link_info *info, kel *dynobj,
                   uint64_t relativecount, kel_section *sorted) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  kel_section *o = kel_get_linker_section(dynobj, ".dynamic");
  if (o == nullptr || o->contents == nullptr) return could_not_find(".dynamic");
  const uint64_t dsize = si->sizeof_dyn;
  uint8_t *const end = o->contents + o->size;
  kel_elf_object_data *t = kel_elf_tdata(out);
  // Comparing the bytes left with the entry size stops the walk before a partial entry at the end.
  for (uint8_t *dyncon = o->contents; end - dyncon >= static_cast<ptrdiff_t>(dsize);
       dyncon += dsize) {
    elf_dyn dyn;
    si->swap_dyn_in(out, dyncon, &dyn);
    const char *name = nullptr;
    bool in_dynobj = false;
    // Within this switch, continue goes to the next entry and leaves the current one as it was,
    // while break leads to the write-back at the bottom of the loop.
    switch (dyn.d_tag) {
      case DT_NULL:
        // A spare DT_NULL is turned into the relative count tag. The final entry is never used,
        // since the array needs its terminator: when exactly one entry remains, the size test is
        // false. Clearing relativecount makes sure that at most one entry is converted.
        if (relativecount != 0 && end - dyncon > static_cast<ptrdiff_t>(dsize)) {
          const uint32_t type =
              sorted != nullptr && esd(sorted) != nullptr
                  ? esd(sorted)->this_hdr.sh_type
                  : 0;
          if (type == SHT_RELA)
            dyn.d_tag = DT_RELACOUNT;
          else if (type == SHT_REL)
            dyn.d_tag = DT_RELCOUNT;
          else
            continue;
          dyn.d_val = relativecount;
          relativecount = 0;
          break;
        }
        continue;
      case DT_INIT:
      case DT_FINI: {
        const char *fn = dyn.d_tag == DT_INIT ? info->init_function_name
                                              : info->fini_function_name;
        // An entry is left alone when no function name is set or the symbol is not defined. For a
        // definition whose section has no output section, the value becomes 0.
        if (fn == nullptr) continue;
        kel_elf_link_hash_entry *h = elf_entry(
            kel_link_hash_lookup(info->link_hash, fn, false, false, true));
        if (h == nullptr || !is_defined(h)) continue;
        kel_section *sec = h->root.u.def.section;
        if (sec->output_section == nullptr)
          dyn.d_val = 0;
        else
          dyn.d_val = h->root.u.def.value + sec->output_section->vma +
                      sec->output_offset;
        break;
      }
      // Sections made by the linker are found in dynobj and may sit anywhere inside their output
      // section, so their offset is added to its address. The array sections below are looked up
      // in the output itself, where the address alone is enough.
      case DT_HASH: name = ".hash"; in_dynobj = true; break;
      case DT_STRTAB: name = ".dynstr"; in_dynobj = true; break;
      case DT_SYMTAB: name = ".dynsym"; in_dynobj = true; break;
      case DT_GNU_HASH: name = ".gnu.hash"; in_dynobj = true; break;
      case DT_VERSYM: name = ".gnu.version"; in_dynobj = true; break;
      case DT_VERDEF: name = ".gnu.version_d"; in_dynobj = true; break;
      case DT_VERNEED: name = ".gnu.version_r"; in_dynobj = true; break;
      case DT_INIT_ARRAY: name = ".init_array"; break;
      case DT_FINI_ARRAY: name = ".fini_array"; break;
      case DT_PREINIT_ARRAY: name = ".preinit_array"; break;
      case DT_INIT_ARRAYSZ:
      case DT_FINI_ARRAYSZ:
      case DT_PREINIT_ARRAYSZ: {
        const char *n = dyn.d_tag == DT_INIT_ARRAYSZ   ? ".init_array"
                        : dyn.d_tag == DT_FINI_ARRAYSZ ? ".fini_array"
                                                       : ".preinit_array";
        kel_section *s = kel_get_section_by_name(out, n);
        if (s == nullptr) return could_not_find(n);
        // An empty array section earns just a warning and a size of 0; only a missing one is an
        // error.
        if (s->size == 0)
          _kel_report("warning: %s section has zero size", n);
        dyn.d_val = s->size;
        break;
      }
      case DT_REL:
      case DT_RELSZ:
      case DT_RELA:
      case DT_RELASZ: {
        const uint32_t type =
            dyn.d_tag == DT_REL || dyn.d_tag == DT_RELSZ ? SHT_REL : SHT_RELA;
        const bool size_tag = dyn.d_tag == DT_RELSZ || dyn.d_tag == DT_RELASZ;
        uint64_t v = 0;
        // Covers every allocated relocation section of the wanted type. Sections at 0x400 with
        // 0x30 bytes and at 0x600 with 0x18 bytes give a size of 0x48 and an address of 0x400.
        // While searching for the lowest address, v == 0 means none has been found yet, which is
        // why headers at address 0 are passed over.
        for (uint32_t i = 1; i < t->elf_section_count; ++i) {
          const elf_shdr *hdr = t->section_headers[i];
          if (hdr == nullptr || hdr->sh_type != type ||
              (hdr->sh_flags & SHF_ALLOC) == 0)
            continue;
          if (size_tag)
            v += hdr->sh_size;
          else if (hdr->sh_addr != 0 && (v == 0 || hdr->sh_addr < v))
            v = hdr->sh_addr;
        }
        dyn.d_val = v;
        break;
      }
      default:
        continue;
    }
    if (name != nullptr) {
      kel_section *s = in_dynobj ? kel_get_linker_section(dynobj, name)
                                 : kel_get_section_by_name(out, name);
      if (s == nullptr) return could_not_find(name);
      kel_section *osec = in_dynobj ? s->output_section : s;
      if (osec == nullptr) return could_not_find(name);
      // A section that is to be loaded through a dynamic tag cannot be written as a note, so this
      // stops the link rather than storing its address.
      if (esd(osec) != nullptr && esd(osec)->this_hdr.sh_type == SHT_NOTE) {
        _kel_report("warning: section '%s' is being made into a note", name);
        kel_set_error(kel_error_nonrepresentable_section);
        return false;
      }
      dyn.d_val = osec->vma + (in_dynobj ? s->output_offset : 0);
    }
    si->swap_dyn_out(out, &dyn, dyncon);
  }
  return true;
}

}  // namespace kel_elf_link

namespace {

// Only reports; it has no result of its own. It is called after the back end has finished
// ".dynamic", so that it sees the final tags, and it stops at the first DT_TEXTREL so that one
// message at most is given.
void check_text_relocs(kel *out, kel_link_info *info, kel *dynobj) {
  if (!((info->warn_shared_text_relocs && pic_output(info)) ||
        info->text_relocs_are_errors))
    return;
  kel_section *o = kel_get_linker_section(dynobj, ".dynamic");
  if (o == nullptr || o->contents == nullptr) return;
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  const uint64_t dsize = si->sizeof_dyn;
  for (uint64_t off = 0; off + dsize <= o->size; off += dsize) {
    elf_dyn dyn;
    si->swap_dyn_in(out, o->contents + off, &dyn);
    if (dyn.d_tag != DT_TEXTREL) continue;
    if (info->callbacks != nullptr && info->callbacks->einfo != nullptr) {
      if (info->text_relocs_are_errors)
        info->callbacks->einfo(
            _("%P%X: read-only segment has dynamic relocations.\n"));
      else
        info->callbacks->einfo(
            _("%P: warning: creating a DT_TEXTREL in a shared object.\n"));
    }
    return;
  }
}

}  // namespace

extern "C" {

// Turns the counted relocations into storage: 3 records of 24 bytes get a zeroed 72-byte table and
// an array of 3 hash pointers. reloc_count must hold the total at this point; the caller resets it
// afterwards to use it as a cursor. A null buffer counts as failure only when the size is not
// zero.
KEL_API bool _kel_elf_link_size_reloc_section(
    kel *out_obj, kel_elf_section_reloc_data *reldata) {
  elf_shdr *hdr = reldata->header_ptr;
  hdr->sh_size = hdr->sh_entsize * reldata->reloc_count;
  hdr->contents = static_cast<uint8_t *>(kel_zalloc(out_obj, hdr->sh_size));
  if (hdr->contents == nullptr && hdr->sh_size != 0) return false;
  // The pointers start out null, meaning that no symbol index is pending. An array that already
  // exists is kept.
  if (reldata->reloc_hashes == nullptr && reldata->reloc_count != 0) {
    reldata->reloc_hashes = static_cast<kel_elf_link_hash_entry **>(
        kel_zmalloc2(reldata->reloc_count, sizeof(kel_elf_link_hash_entry *)));
    if (reldata->reloc_hashes == nullptr) return false;
  }
  return true;
}

// The order of the steps carries the dependencies. Counting precedes the layout because it decides
// which sections have relocations, and section symbols precede the inputs because relocations
// refer to them. Locals precede globals because sh_info divides the two, and the emitted
// relocations are adjusted only once every global has its index. The output must not have been
// started before the call.
KEL_API bool kel_elf_final_link(kel *out_obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || !is_elf_obj(out_obj)) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  kel *out = out_obj;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  const kel_elf_size_info *si = bed->size_info;
  kel_elf_object_data *t = kel_elf_tdata(out);
  kel_elf_output_data *odata = t->output_data;
  if (odata == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }

  // 1.
  if (pic_output(info)) out->flags |= KEL_FLAG_DYNAMIC;
  const bool relocatable = relocatable_output(info);
  // Relocations are kept in the output for a relocatable link or on request. They refer to
  // symbols, so emit also forces a symbol table when stripping everything was asked for.
  const bool emit = relocatable || info->emit_relocations;
  const bool dynamic = htab->dynamic_sections_created;
  kel *dynobj = htab->dynamic_object;
  kel_elf_final_link_info flinfo{};
  flinfo.info = info;
  flinfo.output = out;
  flinfo.symbol_strings = _kel_elf_strtab_init();
  if (flinfo.symbol_strings == nullptr) return false;
  if (dynamic && dynobj != nullptr) {
    flinfo.hash_section = kel_get_linker_section(dynobj, ".hash");
    flinfo.version_section = kel_get_linker_section(dynobj, ".gnu.version");
  }
  if (dynamic && htab->dynsym_section == nullptr && dynobj != nullptr)
    htab->dynsym_section = kel_get_linker_section(dynobj, ".dynsym");
  // Cleans up on every failing return between here and the point where it is disarmed. A plain
  // return is therefore enough on error, and no step has to free the scratch buffers itself.
  struct releaser {
    kel *out;
    kel_elf_final_link_info *f;
    bool armed = true;
    ~releaser() {
      if (!armed) return;
      elf_final_link_free(out, f);
      // A failed link leaves nothing to write: the output's one heap
      // record goes too, so that an output given up leaks nothing.
      for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
        kel_elf_section_data *d = esd(o);
        // Only sections that are compressed on output and still unplaced own a heap block, the one
        // step 6 gave them. Both conditions are tested so that contents of other sections are not
        // passed to free.
        if ((o->flags & KEL_SEC_ELF_COMPRESS) != 0 && d != nullptr &&
            d->this_hdr.sh_offset == unplaced) {
          std::free(d->this_hdr.contents);
          d->this_hdr.contents = nullptr;
        }
      }
      kel_elf_output_data *od = kel_elf_tdata(out)->output_data;
      if (out->output_started && od->shstrtab != nullptr) {
        _kel_elf_strtab_free(od->shstrtab);
        od->shstrtab = nullptr;
      }
    }
  } release{out, &flinfo};
  auto fail = [] { return false; };

  // 2. Object attributes.
  kel_section *attr_section = nullptr;
  kel_size_type attr_size = 0;
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    if (!((bed->obj_attrs_section != nullptr &&
           std::strcmp(o->name, bed->obj_attrs_section) == 0) ||
          std::strcmp(o->name, ".gnu.attributes") == 0))
      continue;
    // The output gets a single merged attribute section, so the inputs' copies are stripped of
    // their contents and their link orders dropped; step 13 then has nothing to copy over it. The
    // size has to be settled here, before the layout, although the bytes are produced only in step
    // 28.
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next)
      if (p->type == kel_link_order_indirect)
        p->u.indirect.section->flags &= ~KEL_SEC_HAS_CONTENTS;
    const kel_size_type size = kel_elf_obj_attr_size(out);
    if (size != 0) {
      o->size = size;
      attr_section = o;
      attr_size = size;
      o->link_orders_first = o->link_orders_last = nullptr;
    } else {
      o->flags |= KEL_SEC_EXCLUDE;
    }
  }

  // 3. Counting.
  bool merged = false;
  // These are maxima, not sums: one set of buffers is allocated in step 9 and reused for each
  // input in turn.
  uint64_t max_contents_size = 0, max_external_reloc_size = 0;
  uint64_t max_internal_reloc_count = 0, max_sym_count = 0,
           max_sym_shndx_count = 0;
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    kel_elf_section_data *esdo = esd(o);
    o->reloc_count = 0;
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next) {
      uint64_t reloc_count = 0, additional = 0;
      kel_elf_section_data *esdi = nullptr;
      if (p->type == kel_link_order_section_reloc ||
          p->type == kel_link_order_symbol_reloc) {
        reloc_count = 1;
      } else if (p->type == kel_link_order_indirect) {
        kel_section *sec = p->u.indirect.section;
        sec->link_mark = 1;
        if ((sec->flags & KEL_SEC_MERGE) != 0) merged = true;
        esdi = esd(sec);
        // When the output section is itself a relocation section, its inputs are the relocations,
        // so they contribute none to it here.
        if (esdo != nullptr && (esdo->this_hdr.sh_type == SHT_REL ||
                                esdo->this_hdr.sh_type == SHT_RELA)) {
          reloc_count = 0;
        } else if (emit) {
          reloc_count = sec->reloc_count;
          if (bed->extra_reloc_count != nullptr)
            additional = bed->extra_reloc_count(sec);
        } else if (bed->count_relocs != nullptr) {
          reloc_count = bed->count_relocs(info, sec);
        }
        // The buffer must be big enough for the section both at its raw size and at its current
        // size, whichever is larger.
        const uint64_t csize = sec->raw_size > sec->size ? sec->raw_size : sec->size;
        if (csize > max_contents_size) max_contents_size = csize;
        kel *sub = sec->owner;
        if (is_elf_obj(sub) && (sub->flags & KEL_FLAG_DYNAMIC) == 0) {
          const kel_elf_object_data *st = kel_elf_tdata(sub);
          // sh_info normally gives the number of leading locals. A table flagged bad_symtab does
          // not keep its locals in front, so all of its symbols count: 240 bytes of 24-byte
          // symbols means 10, even if sh_info says 4.
          const uint64_t sym_count =
              st->bad_symtab ? (st->symtab_header.sh_size /
                                kel_elf_get_backend_data(sub)->size_info->sizeof_sym)
                             : st->symtab_header.sh_info;
          if (sym_count > max_sym_count) max_sym_count = sym_count;
          if (st->symtab_shndx_list != nullptr &&
              sym_count > max_sym_shndx_count)
            max_sym_shndx_count = sym_count;
          if ((sec->flags & KEL_SEC_RELOC) != 0 && esdi != nullptr) {
            // The relocations' bytes must be in the file before their
            // header's size sizes the shared buffer.
            for (const elf_shdr *h : {esdi->rel.header_ptr, esdi->rela.header_ptr})
              if (h != nullptr &&
                  !kel_file_range_exists(sub, h->sh_offset, h->sh_size,
                                         kel_error_file_truncated)) {
                _kel_report("%B(%A): relocations lie beyond the end of the file",
                            kel_diag_object(sub), kel_diag_section(sec));
                return fail();
              }
            const uint64_t ext =
                (esdi->rel.header_ptr != nullptr ? esdi->rel.header_ptr->sh_size
                                                 : 0) +
                (esdi->rela.header_ptr != nullptr
                     ? esdi->rela.header_ptr->sh_size
                     : 0);
            if (ext > max_external_reloc_size) max_external_reloc_size = ext;
            if (sec->reloc_count > max_internal_reloc_count)
              max_internal_reloc_count = sec->reloc_count;
          }
        }
      }
      // Extra relocations from the back end are added only to a section that already has some of
      // its own.
      if (reloc_count == 0) continue;
      reloc_count += additional;
      o->reloc_count += static_cast<uint32_t>(reloc_count);
      if (esdo == nullptr) continue;
      // Emitted relocations keep the format of their input, so each of the two tables is counted
      // from its own header. Relocations that the linker or the back end creates have no input
      // table, and the output section's uses_rela chooses for them.
      if (p->type == kel_link_order_indirect && emit && esdi != nullptr) {
        if (esdi->rel.header_ptr != nullptr)
          esdo->rel.reloc_count += static_cast<uint32_t>(
              entries_of(esdi->rel.header_ptr) + additional);
        if (esdi->rela.header_ptr != nullptr)
          esdo->rela.reloc_count += static_cast<uint32_t>(
              entries_of(esdi->rela.header_ptr) + additional);
      } else if (o->uses_rela) {
        esdo->rela.reloc_count += static_cast<uint32_t>(reloc_count);
      } else {
        esdo->rel.reloc_count += static_cast<uint32_t>(reloc_count);
      }
    }
    // The flag is derived afresh from the count. Steps 6 and 21 and the final cleanup all depend
    // on it to find sections with a relocation table.
    if (o->reloc_count > 0)
      o->flags |= KEL_SEC_RELOC;
    else
      o->flags &= ~KEL_SEC_RELOC;
    if ((o->flags & KEL_SEC_ALLOC) == 0 && !o->vma_user_set) o->vma = 0;
  }

  // 4. Symbols in merged sections.
  if (!relocatable && merged)
    kel_link_hash_traverse(
        info->link_hash,
        [](kel_link_hash_entry *h, void *data) {
          return _kel_elf_link_sec_merge_syms(elf_entry(h), data);
        },
        out);

  // 5. The layout.
  const bool write_symbols = info->strip != KEL_LINK_STRIP_ALL || emit;
  // A provisional count that shows the layout whether there will be a symbol table; step 7 sets it
  // back to 0 before real symbols are added.
  out->symbol_count = write_symbols ? 1 : 0;
  KEL_ASSERT(!out->output_started);
  if (!_kel_elf_compute_section_file_positions(out, info)) return fail();

  // 6. Relocation sections and sections compressed on output.
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    kel_elf_section_data *esdo = esd(o);
    if (esdo == nullptr) continue;
    if ((o->flags & KEL_SEC_RELOC) != 0) {
      if (esdo->rel.header_ptr != nullptr &&
          !_kel_elf_link_size_reloc_section(out, &esdo->rel))
        return fail();
      if (esdo->rela.header_ptr != nullptr &&
          !_kel_elf_link_size_reloc_section(out, &esdo->rela))
        return fail();
    }
    // The tables have been sized, so the counts are cleared to serve as write cursors. Clearing
    // them any earlier would give empty tables.
    esdo->rel.reloc_count = 0;
    esdo->rela.reloc_count = 0;
    if (esdo->this_hdr.sh_offset == unplaced) {
      // An unplaced section is valid only if it is to be compressed and has no contents yet.
      // Anything else is an internal inconsistency, and allocating over existing contents would
      // lose them.
      if ((o->flags & KEL_SEC_ELF_COMPRESS) == 0 ||
          esdo->this_hdr.contents != nullptr) {
        KEL_ASSERT(false);
        kel_set_error(kel_error_invalid_operation);
        return fail();
      }
      // A heap block: compressing the section takes it over.
      esdo->this_hdr.contents = static_cast<uint8_t *>(kel_zmalloc(
          esdo->this_hdr.sh_size != 0 ? esdo->this_hdr.sh_size : 1));
      if (esdo->this_hdr.contents == nullptr) return fail();
    }
  }

  // 7. The symbol table's header and the output-symbol buffer.
  out->symbol_count = 0;
  elf_shdr *symtab_hdr = &t->symtab_header;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = si->sizeof_sym;
  symtab_hdr->sh_addralign = uint64_t{1} << si->log_file_align;
  symtab_hdr->sh_size = 0;
  // The lower bound also keeps the per-symbol buffers in step 9 from having zero size when no
  // input has locals.
  if (max_sym_count < 20) max_sym_count = 20;
  std::free(htab->output_symbols);
  htab->output_symbol_count = 0;
  htab->output_symbols = static_cast<kel_elf_output_symbol *>(
      kel_malloc2(max_sym_count, sizeof(kel_elf_output_symbol)));
  if (htab->output_symbols == nullptr) {
    htab->output_symbol_capacity = 0;
    return fail();
  }
  htab->output_symbol_capacity = max_sym_count;
  // Section indexes from 0xff00 upward are reserved in the 16-bit st_shndx field. With more than
  // 0xff00 headers the highest index falls into that range, so real indexes need the extended
  // table.
  flinfo.shndx_wanted = t->elf_section_count > 0xff00;

  // 8. The null symbol and the section symbols.
  if (write_symbols) {
    // The table gets its file offset while its size is still 0, because the number of symbols is
    // not known yet. The tables that follow it are placed in step 20.
    odata->next_file_pos = _kel_elf_assign_file_position_for_section(
        symtab_hdr, odata->next_file_pos, true);
    elf_sym null_sym{};
    // Symbol index 0 is reserved for the null symbol, so this one must go out first. The output
    // function signals success with exactly 1.
    if (elf_link_output_symstrtab(&flinfo, nullptr, &null_sym,
                                  kel_und_section_ptr, nullptr) != 1)
      return fail();
    for (uint32_t i = 1; i < t->elf_section_count; ++i) {
      kel_section *o = kel_section_from_elf_index(out, i);
      if (o == nullptr) continue;
      // The index is taken before the symbol is added, when the count equals the position it will
      // get. It can differ from the header index: if headers 1 and 3 have sections and 2 has none,
      // their symbols are 1 and 2.
      o->output_index = static_cast<int32_t>(out->symbol_count);
      elf_sym sym{};
      sym.st_info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
      sym.st_shndx = i;
      sym.st_value = relocatable ? 0 : o->vma;
      if (elf_link_output_symstrtab(&flinfo, nullptr, &sym, o, nullptr) != 1)
        return fail();
    }
  }

  // 9. The buffers for the largest input.
  flinfo.contents_size = max_contents_size;
  // Zero sizes are raised to 1 here and below, so that a null result can only mean a failed
  // allocation.
  flinfo.contents = static_cast<uint8_t *>(
      kel_malloc(max_contents_size != 0 ? max_contents_size : 1));
  flinfo.external_relocs_size = max_external_reloc_size;
  flinfo.external_relocs = static_cast<uint8_t *>(
      kel_malloc(max_external_reloc_size != 0 ? max_external_reloc_size : 1));
  // Sized in internal records: 100 external relocations on a target with three internal records
  // each need 300.
  flinfo.internal_relocs_count =
      max_internal_reloc_count * si->int_rels_per_ext_rel;
  flinfo.internal_relocs = static_cast<elf_rela *>(kel_malloc2(
      flinfo.internal_relocs_count != 0 ? flinfo.internal_relocs_count : 1,
      sizeof(elf_rela)));
  flinfo.local_symbol_capacity = max_sym_count;
  flinfo.external_symbols =
      static_cast<uint8_t *>(kel_malloc2(max_sym_count, si->sizeof_sym));
  flinfo.internal_symbols =
      static_cast<elf_sym *>(kel_malloc2(max_sym_count, sizeof(elf_sym)));
  flinfo.indices =
      static_cast<int64_t *>(kel_malloc2(max_sym_count, sizeof(int64_t)));
  flinfo.sections = static_cast<kel_section **>(
      kel_malloc2(max_sym_count, sizeof(kel_section *)));
  flinfo.local_attention =
      static_cast<uint8_t *>(kel_malloc(max_sym_count != 0 ? max_sym_count : 1));
  if (max_sym_shndx_count != 0)
    flinfo.local_shndx =
        static_cast<uint8_t *>(kel_malloc2(max_sym_count, 4));
  // One test covers all the allocations; if any failed, the releaser frees those that succeeded.
  if (flinfo.contents == nullptr || flinfo.external_relocs == nullptr ||
      flinfo.internal_relocs == nullptr || flinfo.external_symbols == nullptr ||
      flinfo.internal_symbols == nullptr || flinfo.indices == nullptr ||
      flinfo.sections == nullptr || flinfo.local_attention == nullptr ||
      (max_sym_shndx_count != 0 && flinfo.local_shndx == nullptr))
    return fail();

  // 10. The size of the thread-local block.
  if (kel_section *tls = htab->tls_section; tls != nullptr) {
    // Follows the consecutive thread-local sections and keeps the end of the last one. A section
    // without contents may still have size 0, so its extent comes from its last link order. With
    // data at 0x1000 of size 0x20, then such a section at 0x1020 whose last order is at offset
    // 0x10 with size 8, the end is 0x1038 and the block is 0x38 bytes.
    kel_vma end = tls->vma;
    for (kel_section *s = tls;
         s != nullptr && (s->flags & KEL_SEC_THREAD_LOCAL) != 0; s = s->next) {
      uint64_t size = s->size;
      if (size == 0 && (s->flags & KEL_SEC_HAS_CONTENTS) == 0 &&
          s->link_orders_last != nullptr)
        size = s->link_orders_last->offset + s->link_orders_last->size;
      end = s->vma + size;
    }
    // With a static_tls_alignment of 1 the end is rounded up to the first section's alignment:
    // power 4 turns 0x1038 into 0x1040, making the block 0x40 bytes.
    if (bed->static_tls_alignment == 1)
      end = align_power(end, tls->alignment_power);
    htab->tls_size = end - tls->vma;
  }

  // 11. Sections ordered by the sections they link to.
  for (kel_section *o = out->first_section; o != nullptr; o = o->next)
    if (!elf_fixup_link_order(out, o)) return fail();

  // 12.
  if (!_kel_elf_fixup_eh_frame_hdr(info)) return fail();

  // 13. Every input, and the relocation link orders.
  std::unordered_set<const kel *> linked;
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next) {
      if (p->type == kel_link_order_indirect &&
          is_elf_obj(p->u.indirect.section->owner) &&
          elf_class_of(p->u.indirect.section->owner) == si->elfclass) {
        kel *sub = p->u.indirect.section->owner;
        // An input usually has several sections among the link orders but is linked as a whole.
        // insert().second is true only the first time the object is met, so its later sections
        // pass through without any work.
        if (linked.insert(sub).second && !elf_link_input_kel(&flinfo, sub))
          return fail();
      } else if (p->type == kel_link_order_section_reloc ||
                 p->type == kel_link_order_symbol_reloc) {
        if (!elf_reloc_link_order(out, info, o, p)) return fail();
      } else if (!_kel_default_link_order(out, info, o, p)) {
        // An ELF input of the other class fails the first test above and ends up in the default
        // handler. When that gives up, the error is replaced with wrong_format and a message
        // naming both classes.
        if (p->type == kel_link_order_indirect &&
            is_elf_obj(p->u.indirect.section->owner)) {
          kel *sub = p->u.indirect.section->owner;
          auto class_name = [](uint8_t c) -> const char * {
            switch (c) {
              case ELFCLASS64: return "ELFCLASS64";
              case ELFCLASS32: return "ELFCLASS32";
              case ELFCLASSNONE: return "ELFCLASSNONE";
              default: return "ELFCLASS?";
            }
          };
          kel_set_error(kel_error_wrong_format);
          _kel_report("%B: file class %s incompatible with %s",
                      kel_diag_object(sub), class_name(elf_class_of(sub)),
                      class_name(si->elfclass));
        }
        return fail();
      }
    }
  }

  // 14.
  if (!info->reduce_memory)
    for (kel *sub = info->inputs; sub != nullptr; sub = sub->link.next_input)
      if (is_elf_obj(sub)) {
        std::free(kel_elf_tdata(sub)->symbol_buffer);
        kel_elf_tdata(sub)->symbol_buffer = nullptr;
      }

  // 15. Forced-local globals.
  versioned_names_holder versioned;
  // The same traversal runs twice with one state object. This pass emits the globals that were
  // forced local, because ELF requires all local symbols to come before the first global and
  // sh_info is fixed right after it.
  outext_info eoinfo{false, true, false, &flinfo, versioned.get()};
  kel_link_hash_traverse(info->link_hash, elf_link_output_extsym, &eoinfo);
  if (eoinfo.failed) return fail();
  if (bed->output_arch_local_syms != nullptr && write_symbols &&
      !bed->output_arch_local_syms(out, info, &flinfo,
                                   elf_link_output_symstrtab))
    return fail();
  if (htab->dynamic_relocs_overflowed) return fail();

  // 16.
  symtab_hdr->sh_info = out->symbol_count;

  // 17. Section symbols and locals in ".dynsym".
  kel_section *dynsym = htab->dynsym_section;
  if (dynamic && dynsym != nullptr && dynsym->output_section != nullptr &&
      !kel_is_abs_section(dynsym->output_section)) {
    // sh_info is the index of the first global symbol. The 1 stands for the null symbol, so 3
    // local dynamic symbols give 4.
    if (esd(dynsym->output_section) != nullptr)
      esd(dynsym->output_section)->this_hdr.sh_info =
          static_cast<uint32_t>(htab->local_dynamic_symbol_count + 1);
    // The number of symbol slots ".dynsym" can hold. If the section has no contents this is 0, and
    // every index checked below is then rejected instead of being written through a null pointer.
    const uint64_t room =
        dynsym->contents != nullptr ? dynsym->size / si->sizeof_sym : 0;
    if (pic_output(info) || htab->relocatable_executable) {
      for (kel_section *s = out->first_section; s != nullptr; s = s->next) {
        kel_elf_section_data *d = esd(s);
        if (d == nullptr || d->dynamic_index <= 0) continue;
        if (static_cast<uint64_t>(d->dynamic_index) >= room || d->this_idx <= 0) {
          KEL_ASSERT(false);
          kel_set_error(kel_error_bad_value);
          return fail();
        }
        elf_sym sym{};
        sym.st_info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
        sym.st_shndx = static_cast<uint32_t>(d->this_idx);
        sym.st_value = s->vma;
        if (!check_dynsym(out, &sym)) return fail();
        si->swap_symbol_out(
            out, &sym,
            dynsym->contents + static_cast<uint64_t>(d->dynamic_index) *
                                   si->sizeof_sym,
            nullptr);
      }
    }
    for (kel_elf_local_dynamic_entry *e = htab->local_dynamic_symbols;
         e != nullptr; e = e->next) {
      elf_sym sym = e->isym;
      // The low two bits of st_other are the visibility; clearing them gives default visibility.
      // sym is a copy, so the recorded entry keeps its own.
      sym.st_other &= ~3u;
      kel_section *s = nullptr;
      // Undefined and reserved indexes, such as the absolute one, do not name a section of the
      // input, so those symbols keep their index and value.
      if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE)
        s = kel_section_from_elf_index(e->input, sym.st_shndx);
      if (s != nullptr && s->output_section != nullptr) {
        sym.st_shndx = _kel_elf_section_from_kel_section(out, s->output_section);
        if (!check_dynsym(out, &sym)) return fail();
        // Moves the value from the input section to its final address: 0x10 in a section at offset
        // 0x200 of an output section at 0x4000 becomes 0x4210.
        sym.st_value += s->output_section->vma + s->output_offset;
      }
      if (e->dynindx < 0 || static_cast<uint64_t>(e->dynindx) >= room) {
        KEL_ASSERT(false);
        kel_set_error(kel_error_bad_value);
        return fail();
      }
      si->swap_symbol_out(
          out, &sym,
          dynsym->contents + static_cast<uint64_t>(e->dynindx) * si->sizeof_sym,
          nullptr);
    }
  }

  // 18. Globals.
  eoinfo.failed = false;
  // Second pass over the hash table, now for the symbols that stay global.
  eoinfo.local_pass = false;
  kel_link_hash_traverse(info->link_hash, elf_link_output_extsym, &eoinfo);
  if (eoinfo.failed) return fail();
  if (bed->output_extra_symbols != nullptr && write_symbols &&
      !bed->output_extra_symbols(out, info, &flinfo, elf_link_output_symstrtab))
    return fail();

  // 19. The buffered symbols go out.
  _kel_elf_strtab_finalize(flinfo.symbol_strings);
  // Symbols were buffered until now because their name offsets are settled only when the string
  // table is finalized, so finalizing has to come first.
  if (!elf_link_swap_symbols_out(&flinfo)) return fail();

  // 20. The extended-index table and ".strtab".
  if (out->symbol_count != 0) {
    kel_file_ptr off =
        static_cast<kel_file_ptr>(symtab_hdr->sh_offset + symtab_hdr->sh_size);
    // A non-zero sh_name shows that the header was given a name and belongs in the output. The
    // table has one 4-byte entry for each symbol, so 100 symbols need 400 bytes.
    if (t->symtab_shndx_list != nullptr &&
        t->symtab_shndx_list->hdr.sh_name != 0) {
      elf_shdr *sh = &t->symtab_shndx_list->hdr;
      sh->sh_type = SHT_SYMTAB_SHNDX;
      sh->sh_entsize = 4;
      sh->sh_addralign = 4;
      sh->sh_size = uint64_t{4} * out->symbol_count;
      // If no index buffer was built, a zeroed one is written in its place; a zero entry means
      // that the symbol has no extended index.
      if (flinfo.shndx_buffer == nullptr ||
          flinfo.shndx_buffer_size < sh->sh_size) {
        std::free(flinfo.shndx_buffer);
        flinfo.shndx_buffer = static_cast<uint8_t *>(
            kel_zmalloc(sh->sh_size != 0 ? sh->sh_size : 1));
        flinfo.shndx_buffer_size = sh->sh_size;
        if (flinfo.shndx_buffer == nullptr) return fail();
      }
      off = _kel_elf_assign_file_position_for_section(sh, off, true);
      if (kel_seek(out, static_cast<kel_file_ptr>(sh->sh_offset), SEEK_SET) !=
              0 ||
          kel_bwrite(flinfo.shndx_buffer, sh->sh_size, out) !=
              static_cast<kel_file_ptr>(sh->sh_size))
        return fail();
    }
    elf_shdr *strtab = &t->strtab_header;
    strtab->sh_type = SHT_STRTAB;
    strtab->sh_flags = bed->strtab_flags;
    strtab->sh_addr = 0;
    strtab->sh_size = _kel_elf_strtab_size(flinfo.symbol_strings);
    strtab->sh_entsize = 0;
    strtab->sh_link = 0;
    strtab->sh_info = 0;
    strtab->sh_addralign = 1;
    off = _kel_elf_assign_file_position_for_section(strtab, off, true);
    odata->next_file_pos = off;
    if (kel_seek(out, static_cast<kel_file_ptr>(strtab->sh_offset), SEEK_SET) !=
            0 ||
        !_kel_elf_strtab_emit(out, flinfo.symbol_strings))
      return fail();
  }

  // 21. Final symbol indexes of the emitted relocations, sorted.
  for (kel_section *o = out->first_section; o != nullptr; o = o->next) {
    if ((o->flags & KEL_SEC_RELOC) == 0) continue;
    kel_elf_section_data *esdo = esd(o);
    // Sorting is the default; a back end can decline it section by section.
    const bool sort = bed->sort_emitted_relocs == nullptr ||
                      bed->sort_emitted_relocs(o);
    if (esdo->rel.header_ptr != nullptr &&
        !elf_link_adjust_relocs(out, &esdo->rel, sort))
      return fail();
    if (esdo->rela.header_ptr != nullptr &&
        !elf_link_adjust_relocs(out, &esdo->rela, sort))
      return fail();
    o->reloc_count = 0;
  }

  // 22-23. The dynamic relocations and ".dynamic".
  uint64_t relativecount = 0;
  kel_section *reldyn = nullptr;
  // Without combined relocations the count stays 0 and reldyn stays null, and patch_dynamic then
  // adds no count tag.
  if (dynamic && info->combine_dynamic_relocs && dynobj != nullptr)
    relativecount = elf_link_sort_relocs(out, info, &reldyn);
  if (dynamic && dynobj != nullptr &&
      !patch_dynamic(out, info, dynobj, relativecount, reldyn))
    return fail();

  // 24. The back end's dynamic sections and the linker-made ones.
  if (dynobj != nullptr) {
    // Runs while the dynamic sections are still only in memory, so that whatever the back end
    // changes is included in the writes below. The overflow flag is tested again afterwards
    // because finishing may add dynamic relocations.
    if (bed->finish_dynamic_sections != nullptr &&
        !bed->finish_dynamic_sections(out, info))
      return fail();
    if (htab->dynamic_relocs_overflowed) return fail();
    check_text_relocs(out, info, dynobj);
    const unsigned int opb = kel_octets_per_byte(out);
    for (kel_section *o = dynobj->first_section; o != nullptr; o = o->next) {
      // Skips sections with nothing to write and those whose bytes are written by other steps: the
      // stab strings and the exception-frame header follow in step 26.
      if ((o->flags & KEL_SEC_HAS_CONTENTS) == 0 || o->size == 0 ||
          o->output_section == nullptr ||
          kel_is_abs_section(o->output_section) ||
          (o->flags & KEL_SEC_LINKER_CREATED) == 0 ||
          o == htab->stab_info.stabstr || o == htab->eh_info.hdr_section ||
          o->info_kind == 3)  // exception frames: written by their editor
        continue;
      // The strings live in the hash table's string table and not in the section's contents, so
      // they are emitted directly at the output section's file offset.
      if (std::strcmp(o->name, ".dynstr") == 0) {
        kel_elf_section_data *d = esd(o->output_section);
        if (d == nullptr || htab->dynstr == nullptr ||
            kel_seek(out, static_cast<kel_file_ptr>(d->this_hdr.sh_offset),
                     SEEK_SET) != 0 ||
            !_kel_elf_strtab_emit(out, htab->dynstr))
          return fail();
      } else if (o->contents == nullptr ||
                 !kel_set_section_contents(
                     out, o->output_section, o->contents,
                     static_cast<kel_file_ptr>(o->output_offset * opb),
                     o->size)) {
        // With null contents no write was attempted and no error recorded, so one is set here.
        if (o->contents == nullptr) kel_set_error(kel_error_invalid_operation);
        return fail();
      }
    }
  }

  // 25. Groups of relocatable output.
  if (relocatable) {
    bool failed = false;
    // The mapped function has no result to return, so it reports failure through the flag.
    kel_map_over_sections(out, kel_elf_set_group_contents, &failed);
    if (failed) return fail();
  }

  // 26.
  if (htab->stab_info.stabstr != nullptr &&
      !_kel_write_stab_strings(out, &htab->stab_info))
    return fail();
  if (!_kel_elf_write_section_eh_frame_hdr(out, info)) return fail();

  // 27.
  release.armed = false;
  elf_final_link_free(out, &flinfo);
  odata->made_by_linker = true;

  // 28. The object attributes; a failed write fails the link.
  if (attr_section != nullptr) {
    // The buffer has exactly the size reserved in step 2, since the layout was computed from it.
    // The scratch data is already gone, so these returns need no further cleanup; contents frees
    // itself.
    kel_heap_ptr<uint8_t> contents(
        static_cast<uint8_t *>(kel_zmalloc(attr_size)));
    if (contents == nullptr) return false;
    kel_elf_set_obj_attr_contents(out, contents.get(), attr_size);
    if (!kel_set_section_contents(out, attr_section, contents.get(), 0,
                                  attr_size))
      return false;
  }
  return true;
}

}  // extern "C"
