// Writing what the exception-frame editing decided: the edited input
// ".eh_frame" sections, the compact ".eh_frame_entry" sections with their
// terminators, and the output ".eh_frame_hdr" with its sorted search
// table; whether the header exists, its size, and where an input offset of
// an edited section lands in the output.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "elf-link/eh-frame.h"
#include "kel/support-htab.h"

using namespace kel_elf_link;
using namespace kel_elf_link::eh;

namespace {

// Applies an edit plan that is already recorded per section as an array of entries with old and
// new offsets, removal marks and encoding changes. For the classic format,
// _kel_elf_maybe_strip_eh_frame_hdr keeps or drops the header,
// _kel_elf_discard_section_eh_frame_hdr sizes it, _kel_elf_write_section_eh_frame collects one
// table row per FDE, and _kel_elf_write_section_eh_frame_hdr sorts and writes the rows, so it must
// run after the sections. For the compact format, _kel_elf_fixup_eh_frame_hdr lays out the entry
// sections behind the header before they are written. The shared state is eh_info in the hash
// table, where is_compact tells which half of its data applies.
constexpr unsigned int hdr_size = 8;

// A section without an output section counts as based at 0.
kel_vma output_address(const kel_section *sec) {
  return (sec->output_section != nullptr ? sec->output_section->vma : 0) +
         sec->output_offset;
}

bool write_out(kel *out_obj, kel_section *sec, const uint8_t *contents,
               kel_size_type size) {
  if (sec->output_section == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  return kel_set_section_contents(out_obj, sec->output_section, contents,
                                  static_cast<kel_file_ptr>(sec->output_offset),
                                  size);
}

void einfo(kel_link_info *info, const char *format) {
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(format);
}

// The ".eh_frame" of the output.
kel_section *output_eh_frame(kel *out_obj) {
  return out_obj != nullptr ? kel_get_section_by_name(out_obj, ".eh_frame")
                            : nullptr;
}

// Rewrites the CIE at BUF (ENT's output copy, END its old end).
void edit_cie(kel *obj, kel_section *sec, uint8_t *contents,
              kel_elf_eh_cie_fde *ent, unsigned int ptr_size) {
  uint8_t *buf = contents + ent->new_offset;
  uint8_t *end = buf + ent->size;
  // One bit for each pending rewrite: 1 for the FDE pointer encoding, 2 for the LSDA encoding, 4
  // for the personality pointer. Finished work clears its bit, and the walk over the letters stops
  // when none remain.
  unsigned int action = (ent->make_relative ? 1u : 0u) |
                        (ent->u.cie.make_lsda_relative ? 2u : 0u) |
                        (ent->u.cie.per_encoding_relative ? 4u : 0u);
  const unsigned int extra_string = extra_string_bytes(ent);
  const unsigned int extra_data = extra_data_bytes(ent);
  buf += 9;  // length, id, version
  char *aug = reinterpret_cast<char *>(buf);
  buf += std::strlen(aug) + 1;
  const uint8_t *p = buf;
  auto skip = [&](const uint8_t *&q) {
    while (q < end)
      if ((*q++ & 0x80) == 0) break;
  };
  // Steps over three variable-length numbers: code alignment, data alignment and return-address
  // register. The lambda stops at a byte with its top bit clear, or at the end of the entry.
  skip(p);
  skip(p);
  skip(p);
  buf = const_cast<uint8_t *>(p);
  if (*aug == 'z') {
    // The augmentation size of the strings handled here is one byte.
    *buf++ += static_cast<uint8_t>(extra_data);
    ++aug;
  }
  // Opens two gaps, one in the augmentation string and one in its data. The tail moves first and
  // by the sum of both; moving the string and the numbers behind it first would overwrite data not
  // yet moved.
  std::memmove(buf + extra_string + extra_data, buf,
               static_cast<size_t>(end - buf));
  std::memmove(aug + extra_string, aug,
               static_cast<size_t>(buf - reinterpret_cast<uint8_t *>(aug)));
  buf += extra_string;
  end += extra_string + extra_data;
  // The new size byte does not count itself. When 'z' and 'R' are both added, two data bytes are
  // inserted and the size byte holds 2 - 1 = 1.
  if (ent->add_augmentation_size) {
    *aug++ = 'z';
    *buf++ = static_cast<uint8_t>(extra_data - 1);
  }
  if (ent->u.cie.add_fde_encoding) {
    // An FDE encoding is added only to make pointers relative. With no 'R' in the input the
    // pointers were absolute, so the new byte is the relative form of that encoding.
    KEL_ASSERT((action & 1) != 0);
    *aug++ = 'R';
    *buf++ = make_pc_relative(pe_absptr, ptr_size);
    action &= ~1u;
  }
  // Letters and data advance in step, so each handled letter must consume exactly its own data,
  // even when nothing is rewritten for it.
  while (action != 0 && buf < end && *aug != '\0') {
    switch (*aug++) {
      case 'L':
        if ((action & 2) != 0) {
          KEL_ASSERT(*buf == ent->lsda_encoding);
          *buf = make_pc_relative(*buf, ptr_size);
          action &= ~2u;
        }
        ++buf;
        break;
      case 'P': {
        if (ent->u.cie.make_per_encoding_relative)
          *buf = make_pc_relative(*buf, ptr_size);
        const uint8_t per_encoding = *buf++;
        const unsigned int per_width = encoding_width(per_encoding, ptr_size);
        KEL_ASSERT(per_width != 0);
        if (per_width == 0) return;
        // An aligned pointer is padded to a multiple of its width, counted from the start of the
        // section contents: position 0x1d with width 4 becomes 0x20.
        if ((per_encoding & 0x70) == pe_aligned)
          buf = contents + ((static_cast<uint64_t>(buf - contents) + per_width - 1) &
                            ~uint64_t{per_width - 1});
        if ((action & 4) != 0 && buf + per_width <= end) {
          uint64_t val =
              read_value(obj, buf, per_width, encoding_signed(per_encoding));
          // An absolute pointer becomes relative by subtracting the field's output address. One
          // already relative is corrected for the field's own move: an entry going from 0x40 to
          // 0x30 with 2 bytes inserted moves the field down by 0xe, so the value grows by 0xe.
          if (ent->u.cie.make_per_encoding_relative) {
            val -= output_address(sec) + static_cast<uint64_t>(buf - contents);
          } else {
            val += uint64_t{ent->offset} - ent->new_offset;
            val -= extra_string + extra_data;
          }
          write_value(obj, buf, val, per_width);
          action &= ~4u;
        }
        buf += per_width;
        break;
      }
      case 'R':
        if ((action & 1) != 0) {
          KEL_ASSERT(*buf == ent->fde_encoding);
          *buf = make_pc_relative(*buf, ptr_size);
          action &= ~1u;
        }
        ++buf;
        break;
      // 'S' marks a signal frame and has no data byte to step over.
      case 'S':
        break;
      // The data length of an unknown letter cannot be told, so the walk must stop here.
      default:
        KEL_ASSERT(false);
        return;
    }
  }
}

}  // namespace

extern "C" {

// Stores the distance from the encoded field to the target and returns the encoding byte that
// describes it. A target at 0x2000 and a field at offset 4 of a header at 0x1000 give 0xffc. OSEC
// is an output section, whereas LOC_SEC is placed through its own output section and offset.
KEL_API uint8_t _kel_elf_encode_eh_address(kel *, kel_link_info *,
                                           kel_section *osec, kel_vma offset,
                                           kel_section *loc_sec,
                                           kel_vma loc_offset,
                                           kel_vma *encoded) {
  *encoded = osec->vma + offset -
             (loc_sec->output_section->vma + loc_sec->output_offset +
              loc_offset);
  return pe_pcrel | pe_sdata4;
}

KEL_API bool _kel_elf_discard_section_eh_frame_hdr(kel *out_obj,
                                                   kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  // The table of CIEs serves only the editing phase, which is over once the header is sized.
  // Clearing the pointer keeps a second call from freeing it again.
  if (!hdr_info->is_compact && hdr_info->u.dwarf.cie_table != nullptr) {
    htab_delete(hdr_info->u.dwarf.cie_table);
    hdr_info->u.dwarf.cie_table = nullptr;
  }
  kel_section *sec = hdr_info->hdr_section;
  if (sec == nullptr) return false;
  sec->size = hdr_size;
  // The table adds a 4-byte count and 8 bytes per FDE: 10 FDEs make 8 + 4 + 80 = 92 bytes.
  // fde_count must be final by now, as the writers compare this size with it.
  if (info->eh_frame_hdr_kind != 2 && hdr_info->u.dwarf.search_table)
    sec->size += 4 + uint64_t{hdr_info->u.dwarf.fde_count} * 8;
  if (kel_elf_object_data *t = kel_elf_tdata(out_obj);
      t != nullptr && t->output_data != nullptr)
    t->output_data->eh_frame_hdr = sec;
  return true;
}

KEL_API bool _kel_elf_eh_frame_present(kel_link_info *info) {
  kel_section *eh = output_eh_frame(info->output);
  if (eh == nullptr) return false;
  // Only an input piece of more than 8 bytes counts, so a lone 4-byte terminator does not justify
  // a header.
  for (kel_link_order *lo = eh->link_orders_first; lo != nullptr;
       lo = lo->next)
    if (lo->type == kel_link_order_indirect &&
        lo->u.indirect.section != nullptr && lo->u.indirect.section->size > 8)
      return true;
  return false;
}

KEL_API bool _kel_elf_eh_frame_entry_present(kel_link_info *info) {
  // Sections sent to the absolute output section count as discarded. One without an output section
  // still counts as present.
  for (kel *obj = info->inputs; obj != nullptr; obj = obj->link.next_input)
    for (kel_section *sec = kel_get_section_by_name(obj, ".eh_frame_entry");
         sec != nullptr; sec = kel_get_next_section_by_name(nullptr, sec))
      if (!(sec->output_section != nullptr &&
            kel_is_abs_section(sec->output_section)))
        return true;
  return false;
}

KEL_API bool _kel_elf_maybe_strip_eh_frame_hdr(kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return true;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  kel_section *sec = hdr_info->hdr_section;
  if (sec == nullptr) return true;
  const unsigned int kind = info->eh_frame_hdr_kind;
  // The header goes when it was discarded, when none was asked for, or when the frame data of the
  // requested kind is absent. Clearing hdr_section as well lets the later steps see that there is
  // no header.
  if ((sec->output_section != nullptr &&
       kel_is_abs_section(sec->output_section)) ||
      kind == 0 || (kind == 1 && !_kel_elf_eh_frame_present(info)) ||
      (kind == 2 && !_kel_elf_eh_frame_entry_present(info))) {
    sec->flags |= KEL_SEC_EXCLUDE;
    hdr_info->hdr_section = nullptr;
    return true;
  }
  kel_link_hash_entry *bh = nullptr;
  if (!_kel_generic_link_add_one_symbol(info, sec->owner, "__GNU_EH_FRAME_HDR",
                                        KEL_SYM_LOCAL, sec, 0, nullptr, false,
                                        false, &bh) ||
      bh == nullptr)
    return false;
  kel_elf_link_hash_entry *h = elf_entry(bh);
  h->defined_regular = 1;
  h->st_other = static_cast<uint8_t>((h->st_other & ~3u) | STV_HIDDEN);
  hide_symbol(kel_elf_get_backend_data(info->output), info, h, true);
  // Only a request: the table is still omitted at write time if the collected rows do not match
  // the expected number.
  if (!hdr_info->is_compact) hdr_info->u.dwarf.search_table = true;
  return true;
}

// Maps an input offset to its output offset. It returns -1 if the entry was removed, and -2 if the
// field was made relative to its own place and so needs no run-time relocation.
KEL_API kel_vma _kel_elf_eh_frame_section_offset(kel *, kel_link_info *,
                                                 kel_section *sec,
                                                 kel_vma offset) {
  kel_elf_eh_frame_sec_info *sec_info = sec_info_of(sec);
  if (sec_info == nullptr) return offset;
  const uint64_t raw = sec->raw_size != 0 ? sec->raw_size : sec->size;
  // Offsets at or past the old end keep their distance from the end: with an old size of 0x100 and
  // a new one of 0xe0, offset 0x100 maps to 0xe0.
  if (offset >= raw) return offset - raw + sec->size;
  uint32_t lo = 0, hi = sec_info->entry_count, mid = 0;
  // Binary search over the entries, which must be sorted by offset and leave no gap around a
  // queried offset. After a hit lo is still below hi, which is how the test below tells it from a
  // miss.
  while (lo < hi) {
    mid = lo + (hi - lo) / 2;
    const kel_elf_eh_cie_fde &e = sec_info->entry[mid];
    if (offset < e.offset)
      hi = mid;
    else if (offset >= uint64_t{e.offset} + e.size)
      lo = mid + 1;
    else
      break;
  }
  if (lo >= hi) {
    KEL_ASSERT(false);
    return static_cast<kel_vma>(-1);
  }
  const kel_elf_eh_cie_fde *ent = &sec_info->entry[mid];
  if (ent->removed) return static_cast<kel_vma>(-1);
  // Field offsets in the entries count from behind the length and the id or CIE pointer, 4 bytes
  // each.
  const uint64_t base = uint64_t{ent->offset} + 8;
  if (ent->is_cie && ent->u.cie.make_per_encoding_relative &&
      offset == base + ent->u.cie.personality_offset)
    return static_cast<kel_vma>(-2);
  if (!ent->is_cie && ent->make_relative && offset == base)
    return static_cast<kel_vma>(-2);
  if (!ent->is_cie && ent->u.fde.cie_entry != nullptr &&
      ent->u.fde.cie_entry->u.cie.make_lsda_relative &&
      offset == base + ent->lsda_offset)
    return static_cast<kel_vma>(-2);
  // Element 0 holds the number of operand offsets, and the offsets themselves start at 1.
  if (ent->set_loc != nullptr && ent->make_relative)
    for (uint32_t cnt = 1; cnt <= ent->set_loc[0]; ++cnt)
      if (offset == base + ent->set_loc[cnt]) return static_cast<kel_vma>(-2);
  // A surviving field moves with its entry: offset 0x58 in an entry going from 0x40 to 0x30
  // becomes 0x48, plus any bytes inserted.
  return offset + ent->new_offset - ent->offset + extra_string_bytes(ent) +
         extra_data_bytes(ent);
}

KEL_API bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *info,
                                             kel_section *sec,
                                             uint8_t *contents) {
  kel_elf_eh_frame_sec_info *sec_info = sec_info_of(sec);
  // A section without an edit plan is written as it stands.
  if (sec_info == nullptr) return write_out(out_obj, sec, contents, sec->size);
  kel *obj = sec->owner;
  const unsigned int ptr_size = address_size(obj, sec);
  KEL_ASSERT(ptr_size != 0);
  if (ptr_size == 0) return write_out(out_obj, sec, contents, sec->size);
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  // The table is made only when the header was sized to hold it.
  const kel_section *hdr = hdr_info->hdr_section;
  // The first edited section to arrive allocates the rows for the whole link; later ones find the
  // pointer set. If the allocation fails, the sections are still written and the header goes out
  // without a table.
  if (hdr_info->u.dwarf.search_table &&
      hdr_info->u.dwarf.table_entries == nullptr && hdr != nullptr &&
      hdr->size >= hdr_size + 4 + uint64_t{hdr_info->u.dwarf.fde_count} * 8) {
    hdr_info->is_compact = false;
    hdr_info->u.dwarf.table_entries =
        static_cast<kel_elf_eh_frame_array_entry *>(kel_malloc2(
            hdr_info->u.dwarf.fde_count ? hdr_info->u.dwarf.fde_count : 1,
            sizeof(kel_elf_eh_frame_array_entry)));
  }
  const bool with_table = hdr_info->u.dwarf.table_entries != nullptr;

  // The entries move within one buffer that holds both layouts.
  const uint64_t raw = sec->raw_size != 0 ? sec->raw_size : sec->size;
  // The larger of the old and new sizes, with some slack, so entries can be moved and grown in
  // place. CONTENTS itself is only read.
  const uint64_t room = std::max(raw, sec->size) + 16;
  kel_heap_ptr<uint8_t> work(static_cast<uint8_t *>(kel_zmalloc(room)));
  if (work == nullptr) return false;
  std::memcpy(work.get(), contents, raw);
  uint8_t *buf0 = work.get();

  // Entries that move up go last to first. With 0x20-byte entries at 0x20 and 0x40 both moving up
  // by 8, starting with the lower one would overwrite the start of the higher one.
  for (uint32_t i = sec_info->entry_count; i-- > 0;) {
    const kel_elf_eh_cie_fde &e = sec_info->entry[i];
    if (!e.removed && e.new_offset > e.offset)
      std::memmove(buf0 + e.new_offset, buf0 + e.offset, e.size);
  }
  // Entries that move down go first to last, for the mirrored reason.
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    const kel_elf_eh_cie_fde &e = sec_info->entry[i];
    if (!e.removed && e.new_offset < e.offset)
      std::memmove(buf0 + e.new_offset, buf0 + e.offset, e.size);
  }

  bool ok = true;
  kel_elf_link_hash_entry *got = htab->got_symbol;
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    kel_elf_eh_cie_fde *ent = &sec_info->entry[i];
    if (ent->removed) continue;
    // Four bytes hold just a length word, the terminator. It may only come last, since readers
    // stop there.
    if (ent->size == 4) {
      KEL_ASSERT(i == sec_info->entry_count - 1);
      continue;
    }
    uint8_t *buf = buf0 + ent->new_offset;
    uint8_t *end = buf + ent->size;
    const unsigned int new_size = output_size(ent, ptr_size);
    // The length word does not count itself, so a 0x1c-byte entry stores 0x18. Bytes gained by
    // growth are zeroed, which call-frame instructions read as no-ops.
    obj->target->put_32(new_size - 4, buf);
    if (new_size > ent->size) std::memset(end, 0, new_size - ent->size);

    if (ent->is_cie) {
      if (ent->make_relative || ent->u.cie.make_lsda_relative ||
          ent->u.cie.per_encoding_relative)
        edit_cie(obj, sec, buf0, ent, ptr_size);
      continue;
    }

    kel_elf_eh_cie_fde *cie = ent->u.fde.cie_entry;
    buf += 4;
    const kel_section *cie_sec = cie != nullptr ? cie->u.cie.u.sec : nullptr;
    // The CIE pointer is the distance from this field back to the CIE, measured in output offsets
    // because a shared CIE may lie in another input section. An FDE at 0x40 and a CIE at 0, both
    // in a section at output offset 0x100, give 0x144 - 0x100 = 0x44.
    const uint64_t cie_pointer =
        (uint64_t{ent->new_offset} + sec->output_offset + 4) -
        (cie != nullptr ? cie->new_offset + (cie_sec ? cie_sec->output_offset : 0)
                        : 0);
    obj->target->put_32(cie_pointer, buf);
    // In relocatable output the addresses are left for the final link to settle.
    if (relocatable_output(info)) continue;
    buf += 4;
    const unsigned int width = encoding_width(ent->fde_encoding, ptr_size);
    if (width == 0) continue;
    uint64_t value =
        read_value(obj, buf, width, encoding_signed(ent->fde_encoding));
    // Two results come from one field: value is what goes back into the section, address is the
    // absolute start for the search table. A stored 0 is left untouched.
    uint64_t address = value;
    if (value != 0) {
      switch (ent->fde_encoding & 0x70) {
        case pe_textrel:
          KEL_ASSERT(!with_table);
          break;
        // A data-relative start needs a base before it can go into the table. One architecture
        // takes the object's gp_value, the others take the GOT symbol; an architecture not
        // expected here draws a warning but still uses the GOT.
        case pe_datarel: {
          const kel_architecture arch =
              obj->architecture != nullptr ? obj->architecture->arch : 0;
          if (arch == 62) {
            KEL_ASSERT(kel_elf_tdata(obj)->gp_value != 0);
            address += kel_elf_tdata(obj)->gp_value;
            break;
          }
          if (arch != 56 && arch != kel_arch_i386)
            einfo(info,
                  _("%P: DW_EH_PE_datarel unspecified for this architecture.\n"));
          if (got == nullptr || !is_defined(got) ||
              got->root.u.def.section == nullptr ||
              got->root.u.def.section->output_section == nullptr) {
            // Without the GOT symbol there is no base to add.
            if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
              info->callbacks->einfo(
                  _("%P%X: %B(%A): data-relative FDE address without a GOT "
                    "symbol\n"),
                  obj, sec);
            kel_set_error(kel_error_bad_value);
            // The loop goes on so that further problems are reported too; the failure is returned
            // before anything is written.
            ok = false;
            break;
          }
          address += got->root.u.def.value +
                     got->root.u.def.section->output_offset +
                     got->root.u.def.section->output_section->vma;
          break;
        }
        case pe_pcrel:
          // The stored distance was made for the old place. With the section at 0x5000, an entry
          // going from 0x40 to 0x30 and value 0x100, the address is 0x5048 + 0x100 = 0x5148 and
          // the new value 0x110, which from 0x5038 reaches the same address.
          value += uint64_t{ent->offset} - ent->new_offset;
          address += output_address(sec) + ent->offset + 8;
          break;
        default:
          break;
      }
      if (ent->make_relative)
        value -= output_address(sec) + ent->new_offset + 8;
      write_value(obj, buf, value, width);
    }
    // The LSDA and set_loc offsets below are measured from this point, the start-address field.
    uint8_t *start = buf;
    // The bound keeps the rows within the allocation. The header writer later requires array_count
    // to equal fde_count before it emits a table.
    if (with_table && hdr_info->array_count < hdr_info->u.dwarf.fde_count) {
      // Sums for 32-bit objects are cut back to 32 bits, so that a wrapped address sorts where it
      // belongs.
      if (ptr_size == 4) address &= 0xffffffffu;
      kel_elf_eh_frame_array_entry &a =
          hdr_info->u.dwarf.table_entries[hdr_info->array_count++];
      a.initial_location = address;
      // The range follows the start address in the same width, and is a length, hence unsigned.
      a.range = read_value(obj, buf + width, width, false);
      a.fde_address = output_address(sec) + ent->new_offset;
    }
    if ((ent->lsda_encoding & 0x70) == pe_pcrel ||
        (cie != nullptr && cie->u.cie.make_lsda_relative)) {
      uint8_t *lbuf = start + ent->lsda_offset;
      const unsigned int lwidth = encoding_width(ent->lsda_encoding, ptr_size);
      if (lwidth != 0 && lbuf + lwidth <= end) {
        uint64_t lval =
            read_value(obj, lbuf, lwidth, encoding_signed(ent->lsda_encoding));
        // Zero means that the function has no LSDA and must stay zero. Otherwise a relative
        // pointer is corrected for the entry's move, and an absolute one is turned into a distance
        // from its field.
        if (lval != 0) {
          if ((ent->lsda_encoding & 0x70) == pe_pcrel)
            lval += uint64_t{ent->offset} - ent->new_offset;
          else
            lval -= output_address(sec) + ent->new_offset + 8 + ent->lsda_offset;
          write_value(obj, lbuf, lval, lwidth);
        }
      }
    } else if (ent->add_augmentation_size) {
      // With 'z' added to the CIE, its FDEs need a size byte as well. It belongs behind the start
      // address and range, so the rest shifts up by one byte and the size is 0.
      uint8_t *abuf = start + 2 * width;
      if (abuf <= end) {
        std::memmove(abuf + 1, abuf, static_cast<size_t>(end - abuf));
        *abuf = 0;
      }
    }
    if (ent->set_loc != nullptr) {
      const uint64_t new_offset = uint64_t{ent->new_offset} + 8 +
                                  extra_string_bytes(ent) + extra_data_bytes(ent);
      // Location-setting instructions carry addresses in the FDE encoding, so they need the same
      // correction as the start address. Zero operands and those that would reach past the buffer
      // are skipped.
      for (uint32_t cnt = 1; cnt <= ent->set_loc[0]; ++cnt) {
        uint8_t *sbuf = start + ent->set_loc[cnt];
        if (sbuf + width > buf0 + room) continue;
        uint64_t sval =
            read_value(obj, sbuf, width, encoding_signed(ent->fde_encoding));
        if (sval == 0) continue;
        if ((ent->fde_encoding & 0x70) == pe_pcrel)
          sval += uint64_t{ent->offset} + 8 - new_offset;
        if (ent->make_relative)
          sval -= output_address(sec) + new_offset + ent->set_loc[cnt];
        write_value(obj, sbuf, sval, width);
      }
    }
  }
  if (!ok) return false;
  return write_out(out_obj, sec, buf0, sec->size);
}

KEL_API bool _kel_elf_write_section_eh_frame_entry(kel *out_obj,
                                                   kel_link_info *info,
                                                   kel_section *sec,
                                                   uint8_t *contents) {
  // Keeps the input size before relying on it: the section may have been enlarged by 8 bytes for a
  // terminator that CONTENTS does not hold.
  if (sec->raw_size == 0) sec->raw_size = sec->size;
  KEL_ASSERT(sec->info_kind == 6);
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  kel_section *text =
      d != nullptr ? static_cast<kel_section *>(d->section_info) : nullptr;
  if (sec->info_kind != 6 || text == nullptr) return false;
  // Nothing needs to be written when either the entries or the code they describe are left out.
  if ((sec->flags & KEL_SEC_EXCLUDE) != 0 ||
      (text->flags & KEL_SEC_EXCLUDE) != 0)
    return true;
  if (!write_out(out_obj, sec, contents, sec->raw_size)) return false;
  kel *obj = sec->owner;
  const kel_vma base = output_address(sec);
  int64_t prev = 0;
  int64_t last_start = 0;
  const uint64_t count = sec->raw_size / 8;
  for (uint64_t i = 0; i < count; ++i) {
    // The first word of each 8-byte entry is relative to its own place; adding i * 8 makes the
    // starts comparable. Words 0x100 and 0x110 in entries 0 and 1 give 0x100 and 0x118. They must
    // rise strictly, so a duplicate start is rejected too.
    const int64_t start =
        obj->target->get_signed_32(contents + i * 8) + static_cast<int64_t>(i * 8);
    if (i != 0 && start <= prev) {
      _kel_report("%B: %s not in order", kel_diag_object(obj), sec->name);
      return false;
    }
    prev = last_start = start;
  }
  const kel_vma text_end = (output_address(text) + text->size) & ~kel_vma{1};
  // The distance from the terminator's place to the end of the code: base 0x1000, input size 0x20
  // and code ending at 0x3000 give 0x1fe0. As the end was made even, an odd result points to an
  // odd entry address.
  const int64_t offset =
      static_cast<int64_t>(text_end - (base + sec->raw_size));
  if ((offset & 1) != 0) {
    _kel_report("%B: %s invalid input section size", kel_diag_object(obj),
                sec->name);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  if (count != 0 &&
      static_cast<int64_t>(base) + last_start >= static_cast<int64_t>(text_end)) {
    _kel_report("%B: %s points past end of text section", kel_diag_object(obj),
                sec->name);
    kel_set_error(kel_error_bad_value);
    return false;
  }
  // Eight spare bytes mean that a terminator was planned. It starts where the code ends and
  // carries the back end's no-unwind opcode, so the last real entry does not appear to cover what
  // follows.
  if (sec->size == sec->raw_size + 8) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
    KEL_ASSERT(bed->no_unwind_opcode != nullptr);
    uint8_t cantunwind[8];
    out_obj->target->put_32(static_cast<uint64_t>(offset), cantunwind);
    out_obj->target->put_32(
        bed->no_unwind_opcode != nullptr ? bed->no_unwind_opcode(info) : 0,
        cantunwind + 4);
    if (!kel_set_section_contents(
            out_obj, sec->output_section, cantunwind,
            static_cast<kel_file_ptr>(sec->output_offset + sec->raw_size), 8))
      return false;
  } else {
    KEL_ASSERT(sec->size == sec->raw_size);
  }
  return true;
}

KEL_API bool _kel_elf_fixup_eh_frame_hdr(kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return true;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  if (!hdr_info->is_compact || hdr_info->array_count == 0) return true;
  kel_section **list = hdr_info->u.compact.entry_sections;
  // The first section fixes the output section, and the others must share it, since the header and
  // its entries form one contiguous table.
  kel_section *osec = list[0]->output_section;
  if (osec == nullptr) return false;
  // Entry sections follow the header in list order. Sizes 0x10 and 0x18 are placed at 8 and 0x18.
  kel_vma offset = hdr_size;
  for (uint32_t i = 0; i < hdr_info->array_count; ++i) {
    kel_section *e = list[i];
    if (e->output_section != osec) {
      _kel_report("Invalid output section for .eh_frame_entry: %s",
                  e->output_section != nullptr ? e->output_section->name
                                               : "(none)");
      return false;
    }
    e->output_offset = offset;
    offset += e->size;
  }
  uint64_t orders = 0;
  for (kel_link_order *lo = osec->link_orders_first; lo != nullptr;
       lo = lo->next) {
    if (lo->type != kel_link_order_indirect ||
        lo->u.indirect.section == nullptr) {
      _kel_report("Invalid contents in %s section", osec->name);
      return false;
    }
    // The link orders repeat the placement, so they must follow the offsets just assigned.
    lo->offset = lo->u.indirect.section->output_offset;
    ++orders;
  }
  // The extra order is the header itself; any other number means that something foreign is in the
  // section or an entry section is absent.
  if (orders != uint64_t{hdr_info->array_count} + 1) {
    _kel_report("Invalid contents in %s section", osec->name);
    return false;
  }
  return true;
}

KEL_API bool _kel_elf_write_section_eh_frame_hdr(kel *out_obj,
                                                 kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return true;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  kel_section *sec = hdr_info->hdr_section;
  if (info->eh_frame_hdr_kind == 0 || sec == nullptr) return true;
  if (sec->output_section == nullptr) return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);

  if (info->eh_frame_hdr_kind == 2 || hdr_info->is_compact) {
    if (sec->size != hdr_size) KEL_ABORT();
    KEL_ASSERT(bed->compact_eh_encoding != nullptr);
    uint8_t contents[hdr_size] = {};
    contents[0] = 2;
    contents[1] =
        bed->compact_eh_encoding != nullptr ? bed->compact_eh_encoding(info) : 0;
    const uint64_t osize = sec->output_section->size;
    // The count comes from the size of the whole output section: 0x30 bytes give (0x30 - 8) / 8 =
    // 5 entries, terminators included.
    out_obj->target->put_32(osize >= hdr_size ? (osize - hdr_size) / 8 : 0,
                            contents + 4);
    return write_out(out_obj, sec, contents, hdr_size);
  }

  kel_elf_eh_frame_array_entry *table = hdr_info->u.dwarf.table_entries;
  const uint32_t fde_count = hdr_info->u.dwarf.fde_count;
  // A table with missing rows would mislead lookups, so it is written only if the collected count
  // is exact and the section has room. Otherwise the header goes out with both table encodings
  // marked as omitted.
  const bool with_table = table != nullptr && hdr_info->array_count == fde_count &&
                          sec->size >= hdr_size + 4 + uint64_t{fde_count} * 8;
  const uint64_t size = with_table ? hdr_size + 4 + uint64_t{fde_count} * 8
                                   : hdr_size;
  kel_heap_ptr<uint8_t> contents(static_cast<uint8_t *>(kel_zmalloc(size)));
  // Takes over the rows, so every return below frees them; the shared pointer is cleared to keep
  // others from using freed memory.
  kel_heap_ptr<kel_elf_eh_frame_array_entry> table_owner(table);
  hdr_info->u.dwarf.table_entries = nullptr;
  if (contents == nullptr) return false;
  kel_section *eh_frame = output_eh_frame(out_obj);
  if (eh_frame == nullptr) return false;
  uint8_t *c = contents.get();
  c[0] = 1;
  kel_vma encoded = 0;
  auto encode = bed->encode_eh_address != nullptr ? bed->encode_eh_address
                                                  : _kel_elf_encode_eh_address;
  // The pointer to ".eh_frame" sits at offset 4 of the header, and its distance is measured from
  // there.
  c[1] = encode(out_obj, info, eh_frame, 0, sec, 4, &encoded);
  out_obj->target->put_32(encoded, c + 4);
  bool ok = true;
  if (with_table) {
    c[2] = pe_udata4;
    c[3] = pe_datarel | pe_sdata4;
    out_obj->target->put_32(fde_count, c + hdr_size);
    // Unwinders search the table by bisection, so rows must rise by start address. The range
    // breaks ties, which puts identical rows side by side for the overlap test.
    std::stable_sort(table, table + fde_count,
                     [](const kel_elf_eh_frame_array_entry &a,
                        const kel_elf_eh_frame_array_entry &b) {
                       if (a.initial_location != b.initial_location)
                         return a.initial_location < b.initial_location;
                       return a.range < b.range;
                     });
    // Table values are relative to the start of the output section that holds the header.
    const kel_vma base = sec->output_section->vma;
    const bool is64 =
        kel_elf_tdata(out_obj)->ehdr.e_ident[EI_CLASS] == ELFCLASS64 ||
        kel_elf_get_backend_data(out_obj)->size_info->elfclass == ELFCLASS64;
    bool overflow = false;
    bool overlap = false;
    for (uint32_t i = 0; i < fde_count; ++i) {
      for (int k = 0; k < 2; ++k) {
        const uint64_t target =
            k == 0 ? table[i].initial_location : table[i].fde_address;
        const uint64_t val = target - base;
        // Readers sign-extend the 32-bit value, so for 64-bit output it must give back the same
        // target. A distance of 0x80000000 becomes negative and counts as overflow; 32-bit
        // addresses may simply wrap.
        const int64_t sval = static_cast<int32_t>(static_cast<uint32_t>(val));
        if (is64 && target != base + static_cast<uint64_t>(sval))
          overflow = true;
        out_obj->target->put_32(val, c + hdr_size + 4 + uint64_t{i} * 8 + 4 * k);
      }
      // A row overlaps if it starts before the previous one ends: 0x1010 after a start of 0x1000
      // with range 0x20. Exact duplicates are tolerated, since either row gives the same coverage.
      if (i != 0 &&
          table[i].initial_location <
              table[i - 1].initial_location + table[i - 1].range &&
          !(table[i].initial_location == table[i - 1].initial_location &&
            table[i].range == table[i - 1].range))
        overlap = true;
    }
    if (overflow) einfo(info, _("%P: .eh_frame_hdr entry overflow.\n"));
    if (overlap)
      einfo(info, _("%P: .eh_frame_hdr refers to overlapping FDEs.\n"));
    // The header is still written below, but the call returns failure.
    if (overflow || overlap) {
      kel_set_error(kel_error_bad_value);
      ok = false;
    }
  } else {
    c[2] = pe_omit;
    c[3] = pe_omit;
  }
  if (!write_out(out_obj, sec, c, size)) return false;
  return ok;
}

}  // extern "C"
