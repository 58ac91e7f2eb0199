// The relocation plumbing of the ELF linker: reading an input section's
// REL and RELA records into internal records, copying them into the output
// section's records, giving the emitted records their final symbol indexes
// and sorting them by offset, appending dynamic relocations and naming the
// dynamic relocation section of a section.
#include <bit>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/file-range.h"
#include "core/heap.h"
#include "elf-link/final-link.h"
#include "elf/elfcode.h"

using namespace kel_elf_link;

namespace {

// Moves relocation records between their file form and internal records, with the back end's size
// information choosing the converters and the number of internal records per external one. Reading
// checks counts, file ranges, symbol indexes and places before it hands out an array. Output
// records are appended at a running reloc_count, which is checked against the room in the section.
// elf_link_adjust_relocs works on the finished output records, so it must follow the appends, and
// it patches symbol indexes before it sorts because reloc_hashes is indexed by record position.
uint64_t entries_of(const elf_shdr *hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize
                                                 : 0;
}

const kel_elf_size_info *size_info(const kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info;
}

// The size a relocation's offset must stay within: the larger of the
// section's size and the size it had before relaxation.
uint64_t section_extent(const kel_section *sec) {
  return sec->size > sec->raw_size ? sec->size : sec->raw_size;
}

}  // namespace

namespace kel_elf_link {

// These four readers take r_offset straight from the external bytes, one for each mix of word size
// and byte order, so the sort can compare records without converting them. The REL layout serves
// RELA too, since both start with r_offset.
uint64_t ext32l_r_offset(const uint8_t *rec) {
  return kel_getl32(reinterpret_cast<const Elf32_External_Rel *>(rec)->r_offset);
}
uint64_t ext32b_r_offset(const uint8_t *rec) {
  return kel_getb32(reinterpret_cast<const Elf32_External_Rel *>(rec)->r_offset);
}
uint64_t ext64l_r_offset(const uint8_t *rec) {
  return kel_getl64(reinterpret_cast<const Elf64_External_Rel *>(rec)->r_offset);
}
uint64_t ext64b_r_offset(const uint8_t *rec) {
  return kel_getb64(reinterpret_cast<const Elf64_External_Rel *>(rec)->r_offset);
}

}  // namespace kel_elf_link

namespace {

// Converts the COUNT records at EXTERNAL (ENTSIZE bytes apart) into
// INTERNAL by SWAP_IN and checks their symbol indexes and places.
template <class Swap>
bool check_relocs_read(kel *obj, kel_section *sec, elf_rela *internal,
                       uint64_t count, unsigned int per, unsigned int shift,
                       uint64_t nsyms, uint64_t base, uint64_t extent,
                       Swap swap_in, const uint8_t *external,
                       uint64_t entsize) {
  const uint8_t *erel = external;
  elf_rela *irela = internal;
  for (uint64_t i = 0; i < count; ++i, erel += entsize, irela += per) {
    swap_in(erel, irela);
    // The index sits above the type bits: with a shift of 8, r_info 0x0503 gives symbol 5 and type
    // 3. When a record expands to several internal ones, only the first of them is checked.
    const uint64_t r_symndx = irela->r_info >> shift;
    // A count of zero means no symbol table, where index 0 is the sole valid one. Otherwise an
    // index equal to nsyms is already out of range.
    if (nsyms != 0) {
      if (r_symndx >= nsyms) {
        _kel_report(
            "%B: bad reloc symbol index (%#" PRIx64 " >= %#" PRIx64
            ") for offset %#" PRIx64 " in section `%A'",
            kel_diag_object(obj), kel_diag_section(sec), r_symndx, nsyms,
            irela->r_offset);
        kel_set_error(kel_error_bad_value);
        return false;
      }
    } else if (r_symndx != 0) {
      _kel_report(
          "%B: non-zero symbol index (%#" PRIx64 ") for offset %#" PRIx64
          " in section `%A' when the object file has no symbol table",
          kel_diag_object(obj), kel_diag_section(sec), r_symndx,
          irela->r_offset);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    // The place must lie in the section: its users index the contents by
    // it.
    if (irela->r_offset < base || irela->r_offset - base > extent) {
      // An offset equal to the end still passes: with base 0x1000 and extent 0x20, 0x1020 is
      // accepted and 0x1021 comes here. Testing against base first keeps the subtraction from
      // wrapping.
      _kel_report(
          "%B: relocation offset %#" PRIx64 " lies beyond the end of section "
          "`%A'",
          kel_diag_object(obj), kel_diag_section(sec), irela->r_offset);
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  return true;
}

// Reads the records of HDR (the object is positioned at its offset) into
// EXTERNAL and INTERNAL.
bool elf_link_read_relocs_from_section(kel *obj, kel_section *sec,
                                       elf_shdr *hdr, uint8_t *external,
                                       elf_rela *internal) {
  if (!kel_read_exact(obj, external, hdr->sh_size, kel_error_file_truncated))
    return false;
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  const elf_shdr *symtab = &t->symtab_header;
  const uint64_t nsyms =
      symtab->sh_entsize != 0 ? symtab->sh_size / symtab->sh_entsize : 0;
  const kel_elf_size_info *si = size_info(obj);
  void (*swap_in)(kel *, const void *, elf_rela *);
  if (hdr->sh_entsize == si->sizeof_rel)
    swap_in = si->swap_reloc_in;
  else if (hdr->sh_entsize == si->sizeof_rela)
    swap_in = si->swap_reloca_in;
  else {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  const unsigned int per = si->int_rels_per_ext_rel;
  const unsigned int shift = si->arch_size == 32 ? 8 : 32;
  // Records read into the internal ones themselves are already internal
  // records when they are 64-bit RELA records in this host's byte order.
  const bool as_stored =
      external == reinterpret_cast<uint8_t *>(internal) && per == 1 &&
      swap_in == si->swap_reloca_in && si->arch_size == 64 &&
      hdr->sh_entsize == sizeof(elf_rela) &&
      std::endian::native == std::endian::little &&
      obj->target->header_byte_order == kel_endian_little;
  // Executables and shared objects store virtual addresses in r_offset, relocatable files store
  // offsets into the section, so the range starts at the vma or at 0.
  const uint64_t base =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0 ? sec->vma
                                                                   : 0;
  const uint64_t extent = section_extent(sec);
  const uint64_t count = entries_of(hdr);
  // The generic conversions are made inline, others through the size
  // information.
  if (as_stored)
    return check_relocs_read(obj, sec, internal, count, per, shift, nsyms,
                             base, extent, [](const uint8_t *, elf_rela *) {},
                             external, hdr->sh_entsize);
  if (swap_in == kel_elf32_swap_reloc_in)
    return check_relocs_read(
        obj, sec, internal, count, per, shift, nsyms, base, extent,
        [obj](const uint8_t *e, elf_rela *i) {
          kel_elf::elf32::swap_reloc_in(obj, e, i);
        },
        external, hdr->sh_entsize);
  if (swap_in == kel_elf64_swap_reloca_in)
    return check_relocs_read(
        obj, sec, internal, count, per, shift, nsyms, base, extent,
        [obj](const uint8_t *e, elf_rela *i) {
          kel_elf::elf64::swap_reloca_in(obj, e, i);
        },
        external, hdr->sh_entsize);
  return check_relocs_read(
      obj, sec, internal, count, per, shift, nsyms, base, extent,
      [obj, swap_in](const uint8_t *e, elf_rela *i) { swap_in(obj, e, i); },
      external, hdr->sh_entsize);
}

}  // namespace

extern "C" {

// Returns the internal records of SEC, or null; null without an error means reloc_count is zero. A
// cached array wins over a buffer passed in, so a caller must compare the result with its own
// buffer before it frees anything. Without a buffer, KEEP takes the array from the object's pool
// and caches it; otherwise a heap array passes to the caller. A given external_relocs needs room
// for the bytes of both headers that are not read in place.
KEL_API elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                            void *external_relocs,
                                            elf_rela *internal_relocs,
                                            bool keep) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  if (d->cached_relocs != nullptr) return d->cached_relocs;
  if (sec->reloc_count == 0) return nullptr;
  const kel_elf_size_info *si = size_info(obj);
  const unsigned int per = si->int_rels_per_ext_rel;
  elf_shdr *rel_hdr = d->rel.header_ptr;
  elf_shdr *rela_hdr = d->rela.header_ptr;
  const uint64_t entries = entries_of(rel_hdr) + entries_of(rela_hdr);
  // The records of both headers go into room for the section's count.
  if (entries > sec->reloc_count) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  for (elf_shdr *h : {rel_hdr, rela_hdr})
    if (h != nullptr &&
        !kel_file_range_exists(obj, h->sh_offset, h->sh_size,
                               kel_error_file_truncated))
      return nullptr;

  elf_rela *internal = internal_relocs;
  bool internal_from_pool = false;
  kel_heap_ptr<elf_rela> internal_heap;
  if (internal == nullptr) {
    if (keep) {
      // Each record read is filled whole when a record is one internal
      // record; only the room past them needs zeros.
      internal = static_cast<elf_rela *>(
          per == 1 ? kel_alloc2(obj, sec->reloc_count, sizeof(elf_rela))
                   : kel_zalloc2(obj, sec->reloc_count,
                                 uint64_t{per} * sizeof(elf_rela)));
      // Only an array taken from the pool here is given back on failure; a caller's buffer is left
      // alone and the heap pointer frees itself.
      internal_from_pool = internal != nullptr;
      if (internal != nullptr && per == 1 && entries < sec->reloc_count)
        std::memset(internal + entries, 0,
                    (sec->reloc_count - entries) * sizeof(elf_rela));
    } else {
      internal_heap.reset(static_cast<elf_rela *>(
          kel_malloc2(sec->reloc_count, uint64_t{per} * sizeof(elf_rela))));
      internal = internal_heap.get();
    }
    if (internal == nullptr) return nullptr;
  }
  // True when a header's bytes fill exactly the internal records made from them. A trailing part
  // record rules it out: if sizeof(elf_rela) is 24, an sh_size of 50 counts 2 entries, 48 bytes,
  // and reading it in place would write 2 bytes past them.
  const auto same_size = [&](const elf_shdr *h) {
    return per == 1 && h->sh_entsize == sizeof(elf_rela) &&
           h->sh_size == entries_of(h) * sizeof(elf_rela);
  };
  uint8_t *external = static_cast<uint8_t *>(external_relocs);
  kel_heap_ptr<uint8_t> external_heap;
  if (external == nullptr &&
      ((rel_hdr != nullptr && !same_size(rel_hdr)) ||
       (rela_hdr != nullptr && !same_size(rela_hdr)))) {
    // One buffer takes both headers' bytes back to back, and it is made only when some header
    // cannot be read in place.
    const uint64_t size = (rel_hdr != nullptr ? rel_hdr->sh_size : 0) +
                          (rela_hdr != nullptr ? rela_hdr->sh_size : 0);
    external_heap.reset(static_cast<uint8_t *>(kel_malloc(size != 0 ? size : 1)));
    if (external_heap == nullptr) {
      if (internal_from_pool) kel_release(obj, internal);
      return nullptr;
    }
    external = external_heap.get();
  }

  uint8_t *ext = external;
  elf_rela *in = internal;
  bool ok = true;
  for (elf_shdr *h : {rel_hdr, rela_hdr}) {
    if (h == nullptr || !ok) continue;
    // Records as long as internal ones are read in place (each is turned
    // into its internal form where it lies).
    uint8_t *stored = same_size(h) ? reinterpret_cast<uint8_t *>(in) : ext;
    if (kel_seek(obj, static_cast<kel_file_ptr>(h->sh_offset), SEEK_SET) != 0 ||
        !elf_link_read_relocs_from_section(obj, sec, h, stored, in)) {
      ok = false;
      continue;
    }
    if (stored == ext) ext += h->sh_size;
    in += entries_of(h) * per;
  }
  if (!ok) {
    if (internal_from_pool) kel_release(obj, internal);
    return nullptr;
  }
  // Later calls return this array without reading the file. A caller's buffer is cached too when
  // KEEP is set, so it must live as long as the section data.
  if (keep) d->cached_relocs = internal;
  internal_heap.release();
  return internal;
}

// Converts one input header's records and appends them to the output section's REL or RELA
// records, whichever has the same entry size. RELOCS must hold the internal records for every
// entry of INPUT_REL_HDR. Nothing is written when a check fails.
KEL_API bool _kel_elf_link_output_relocs(kel *out_obj,
                                         kel_section *input_section,
                                         elf_shdr *input_rel_hdr,
                                         elf_rela *relocs,
                                         kel_elf_link_hash_entry **) {
  kel_section *osec = input_section->output_section;
  kel_elf_section_data *od = osec != nullptr && osec->owner == out_obj
                                 ? kel_elf_section_data_of(osec)
                                 : nullptr;
  const kel_elf_size_info *si = size_info(out_obj);
  kel_elf_section_reloc_data *out = nullptr;
  void (*swap_out)(kel *, const elf_rela *, void *) = nullptr;
  if (od != nullptr && od->rel.header_ptr != nullptr &&
      od->rel.header_ptr->sh_entsize == input_rel_hdr->sh_entsize) {
    out = &od->rel;
    swap_out = si->swap_reloc_out;
  } else if (od != nullptr && od->rela.header_ptr != nullptr &&
             od->rela.header_ptr->sh_entsize == input_rel_hdr->sh_entsize) {
    out = &od->rela;
    swap_out = si->swap_reloca_out;
  }
  // A zero entry size would divide by zero below, and one the converters do not know could make
  // them write a record of another length.
  if (out == nullptr || input_rel_hdr->sh_entsize == 0 ||
      (input_rel_hdr->sh_entsize != si->sizeof_rel &&
       input_rel_hdr->sh_entsize != si->sizeof_rela)) {
    _kel_report("%B: relocation size mismatch in %B section %A",
                kel_diag_object(out_obj),
                kel_diag_object(input_section->owner),
                kel_diag_section(input_section));
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  elf_shdr *hdr = out->header_ptr;
  const uint64_t entsize = input_rel_hdr->sh_entsize;
  const uint64_t count = entries_of(input_rel_hdr);
  const uint64_t room = hdr->sh_size / entsize;
  // Subtracting the used part first avoids a wrapping sum. With room for 10 and 8 written, 3 more
  // fail because 3 > 2, and the contents stay unchanged.
  if (hdr->contents == nullptr || out->reloc_count > room ||
      count > room - out->reloc_count) {
    // More records than the output section was sized for.
    KEL_ASSERT(false);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  uint8_t *erel = hdr->contents + uint64_t{out->reloc_count} * entsize;
  const unsigned int per = si->int_rels_per_ext_rel;
  for (uint64_t i = 0; i < count; ++i, erel += entsize, relocs += per)
    swap_out(out_obj, relocs, erel);
  out->reloc_count += static_cast<uint32_t>(count);
  return true;
}

}  // extern "C"

namespace {

// Writes REL in the next free slot of SEC, with SEC's reloc_count as the cursor. A section of 48
// bytes with 24-byte records takes two; a third call fails, writes nothing and leaves the count
// alone.
bool append_reloc(kel *out_obj, kel_section *sec, const elf_rela *rel,
                  bool rela) {
  const kel_elf_size_info *si = size_info(out_obj);
  const uint64_t size = rela ? si->sizeof_rela : si->sizeof_rel;
  if (sec == nullptr || sec->contents == nullptr ||
      uint64_t{sec->reloc_count} >= sec->size / size) {
    // The section was sized for fewer relocations: nothing is written.
    KEL_ASSERT(false);
    kel_set_error(kel_error_bad_value);
    // The flag on the hash table keeps the overflow visible after this call returns. The table's
    // type is tested first since the cast is valid only for an ELF table.
    if (kel_elf_link_hash_table *htab =
            out_obj->link.hash != nullptr &&
                    out_obj->link.hash->type == kel_link_hash_table_elf
                ? reinterpret_cast<kel_elf_link_hash_table *>(out_obj->link.hash)
                : nullptr)
      htab->dynamic_relocs_overflowed = true;
    return false;
  }
  uint8_t *loc = sec->contents + uint64_t{sec->reloc_count++} * size;
  if (rela)
    si->swap_reloca_out(out_obj, rel, loc);
  else
    si->swap_reloc_out(out_obj, rel, loc);
  return true;
}

}  // namespace

extern "C" {

KEL_API bool elf_append_rela(kel *out_obj, kel_section *sec,
                             const elf_rela *rel) {
  return append_reloc(out_obj, sec, rel, true);
}

KEL_API bool elf_append_rel(kel *out_obj, kel_section *sec,
                            const elf_rela *rel) {
  return append_reloc(out_obj, sec, rel, false);
}

// Joins the prefix and the name, so ".text" gives ".rela.text" or ".rel.text". The string comes
// from OBJ's pool, so the caller does not free it. Null comes back for a null name or a failed
// allocation.
KEL_API const char *get_dynamic_reloc_section_name(kel *obj,
                                                   const char *section_name,
                                                   bool rela) {
  if (section_name == nullptr) return nullptr;
  const char *prefix = rela ? ".rela" : ".rel";
  const size_t plen = std::strlen(prefix);
  const size_t len = std::strlen(section_name);
  auto *name = static_cast<char *>(kel_alloc(obj, plen + len + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, prefix, plen);
  std::memcpy(name + plen, section_name, len + 1);
  return name;
}

}  // extern "C"

namespace kel_elf_link {

// Finishes the output records in place: first the symbol indexes, then, if SORT is set, the order
// by offset. The header's entry size must be one of the two known sizes, or the program aborts.
// False means the sort could not get its buffer.
bool elf_link_adjust_relocs(kel *out_obj, kel_elf_section_reloc_data *reldata,
                            bool sort) {
  elf_shdr *hdr = reldata->header_ptr;
  const kel_elf_size_info *si = size_info(out_obj);
  void (*swap_in)(kel *, const void *, elf_rela *);
  void (*swap_out)(kel *, const elf_rela *, void *);
  if (hdr->sh_entsize == si->sizeof_rel) {
    swap_in = si->swap_reloc_in;
    swap_out = si->swap_reloc_out;
  } else if (hdr->sh_entsize == si->sizeof_rela) {
    swap_in = si->swap_reloca_in;
    swap_out = si->swap_reloca_out;
  } else {
    KEL_ABORT();
  }
  const unsigned int per = si->int_rels_per_ext_rel;
  // The irela array below has room for three internal records.
  if (per > 3) KEL_ABORT();
  const uint64_t elt = hdr->sh_entsize;
  const unsigned int shift = si->arch_size == 32 ? 8 : 32;
  const uint64_t type_mask = si->arch_size == 32 ? 0xff : 0xffffffffu;
  uint8_t *base = hdr->contents;
  const uint64_t count = reldata->reloc_count;

  if (reldata->reloc_hashes != nullptr) {
    uint8_t *erela = base;
    for (uint64_t i = 0; i < count; ++i, erela += elt) {
      kel_elf_link_hash_entry *h = reldata->reloc_hashes[i];
      if (h == nullptr) continue;
      if (h->output_symbol_index < 0) {
        KEL_ASSERT(h->output_symbol_index >= 0);
        continue;
      }
      elf_rela irela[3];
      swap_in(out_obj, erela, irela);
      // Each part of the record takes the new index and keeps its own type. For a 64-bit file,
      // index 7 over type 2 gives 0x700000002.
      for (unsigned int j = 0; j < per; ++j)
        irela[j].r_info =
            (static_cast<uint64_t>(h->output_symbol_index) << shift) |
            (irela[j].r_info & type_mask);
      swap_out(out_obj, irela, erela);
    }
  }

  if (sort && count > 0) {
    uint64_t (*r_off)(const uint8_t *);
    const bool big = out_obj->target->header_byte_order == kel_endian_big;
    if (out_obj->target->header_byte_order == kel_endian_unknown) KEL_ABORT();
    if (si->arch_size == 32)
      r_off = big ? ext32b_r_offset : ext32l_r_offset;
    else
      r_off = big ? ext64b_r_offset : ext64l_r_offset;
    if (elt > 24) KEL_ABORT();
    // Bounds the scratch buffer, not the table: 0x18000 bytes hold 4096 records of 24 bytes.
    constexpr uint64_t buf_size = 0x18000;
    uint8_t *const end = base + count * elt;

    // The first record with the smallest offset goes to the front.
    uint8_t *min = base;
    // A strict comparison picks the first of several equal offsets, and the shift below, instead
    // of a swap, keeps the remaining records in their order. Records with equal offsets therefore
    // stay in input order.
    for (uint8_t *p = base + elt; p < end; p += elt)
      if (r_off(p) < r_off(min)) min = p;
    if (min != base) {
      uint8_t tmp[24];
      std::memcpy(tmp, min, elt);
      std::memmove(base + elt, base, static_cast<size_t>(min - base));
      std::memcpy(base, tmp, elt);
    }

    kel_heap_ptr<uint8_t> buf;
    // An insertion sort over a sorted prefix that starts as the first two records: with the
    // smallest in front, any second record is in order.
    for (uint8_t *p = base + 2 * elt; p < end;) {
      const uint64_t off = r_off(p);
      uint8_t *loc = p - elt;
      // The front record has the smallest offset: the search stops there.
      while (r_off(loc) > off) loc -= elt;
      // LOC is now the first sorted record with a larger offset. Stopping at equal offsets puts P
      // after them, which keeps their order.
      loc += elt;
      if (loc == p) {
        p += elt;
        continue;
      }
      // Move a whole run of records that belong before LOC at once; the
      // run is taken only while it is itself in order.
      const uint64_t sortlen = static_cast<uint64_t>(p - loc);
      const uint64_t off2 = r_off(loc);
      uint64_t runlen = elt;
      uint64_t run_end_off = off;
      // Offsets 1 5 8 3 4 9 show a step: P is at 3, LOC at 5, and 4 joins the run because it is
      // below 5 and not below 3, while 9 ends it. The blocks 5 8 and 3 4 trade places, giving 1 3
      // 4 5 8 9. The size test guarantees that the smaller block fits the buffer.
      while (p + runlen < end &&
             (sortlen <= buf_size || runlen + elt <= buf_size)) {
        const uint64_t next = r_off(p + runlen);
        if (!(next < off2 && next >= run_end_off)) break;
        run_end_off = next;
        runlen += elt;
      }
      if (buf == nullptr) {
        buf.reset(static_cast<uint8_t *>(kel_malloc(buf_size)));
        if (buf == nullptr) return false;
      }
      if (runlen < sortlen) {
        std::memcpy(buf.get(), p, runlen);
        std::memmove(loc + runlen, loc, sortlen);
        std::memcpy(loc, buf.get(), runlen);
      } else {
        std::memcpy(buf.get(), loc, sortlen);
        std::memmove(loc, p, runlen);
        std::memcpy(loc + runlen, buf.get(), sortlen);
      }
      p += runlen;
    }
    // The slots no longer match the records.
    std::free(reldata->reloc_hashes);
    // Cleared so that a second call does not put indexes on reordered records or free the array
    // twice. Without a sort the array stays in place.
    reldata->reloc_hashes = nullptr;
  }
  return true;
}

}  // namespace kel_elf_link
