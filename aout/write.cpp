// Writing a.out: the layout of an output file, its section contents and,
// at close, its header, symbols and relocations.
#include "aout/aoutx.h"

namespace kel_aout {

namespace {

// Rounds up with a mask, so A must be a power of two: 0x1234 with 0x1000 gives 0x2000. A sum that
// would wrap yields the all-ones value instead of a small address.
uint64_t align(uint64_t x, uint64_t a) {
  if (x + a - 1 < x) return ~uint64_t{0};
  return (x + a - 1) & ~(a - 1);
}
// P is an exponent and must be below 64: power 2 rounds 5 up to 8, and power 0 leaves X unchanged.
uint64_t align_power(uint64_t x, unsigned p) {
  const uint64_t a = uint64_t{1} << p;
  return (x + a - 1) & ~(a - 1);
}

// Replaces only the low 16 bits of the info word, which keeps the machine type that
// write_object_contents stores in bits 16 to 23 before the layout runs.
void set_magic(aout_exec_header *h, unsigned magic) { h->info = (h->info & ~uint64_t{0xffff}) | magic; }

// Packs the three sections one after another with no page rounding, in the file and, unless the
// user set addresses, in memory. With a 32-byte header and 0x100 bytes of text at address 0, the
// data gets file offset 0x120 and address 0x100.
void layout_omagic(kel *obj) {
  aout_data *d = adata(obj);
  kel_section *text = d->text_section, *data = d->data_section, *bss = d->bss_section;
  uint64_t pos = d->exec_header_size;
  text->file_offset = static_cast<kel_file_ptr>(pos);
  if (!text->vma_user_set) text->vma = 0;
  uint64_t vma = text->vma + text->size;
  pos += text->size;
  if (!data->vma_user_set) data->vma = vma;
  data->file_offset = static_cast<kel_file_ptr>(pos);
  vma = data->vma + data->size;
  pos += data->size;
  if (!bss->vma_user_set) {
    bss->vma = vma;
  } else {
    // The a.out header has no field for the bss address; the bss is taken to start where the data
    // ends. A gap before a user-set bss is therefore filled by growing the data: data ending at
    // 0x500 with bss at 0x540 adds 0x40 bytes. A negative difference changes nothing.
    const int32_t pad = static_cast<int32_t>(static_cast<uint32_t>(bss->vma - vma));
    if (pad > 0) {
      data->size += static_cast<uint64_t>(pad);
      pos += static_cast<uint64_t>(pad);
    }
  }
  bss->file_offset = static_cast<kel_file_ptr>(pos);
  d->exec_header->text_size = text->size;
  d->exec_header->data_size = data->size;
  d->exec_header->bss_size = bss->size;
  set_magic(d->exec_header, AOUT_OMAGIC);
}

// The data follows the text directly in the file but starts on a fresh segment in memory, so the
// text can be write-protected. With a 32-byte header, 0x1234 bytes of text at address 0 and
// 4096-byte segments, the data has file offset 0x1254 and address 0x2000.
void layout_nmagic(kel *obj) {
  aout_data *d = adata(obj);
  kel_section *text = d->text_section, *data = d->data_section, *bss = d->bss_section;
  text->file_offset = d->exec_header_size;
  if (!text->vma_user_set) text->vma = 0;
  data->file_offset = static_cast<kel_file_ptr>(d->exec_header_size + text->size);
  if (!data->vma_user_set) data->vma = align(text->vma + text->size, d->segment_size);
  const uint64_t end = data->vma + data->size;
  // Grows the data so that a bss placed straight after it is aligned. Data ending at 0x2005 with
  // bss alignment power 2 gets 3 more bytes.
  const int32_t pad =
      static_cast<int32_t>(static_cast<uint32_t>(align_power(end, bss->alignment_power) - end));
  data->size += static_cast<uint64_t>(static_cast<int64_t>(pad));
  if (!bss->vma_user_set) bss->vma = data->vma + data->size;
  d->exec_header->text_size = text->size;
  d->exec_header->data_size = data->size;
  d->exec_header->bss_size = bss->size;
  set_magic(d->exec_header, AOUT_NMAGIC);
}

// Lays out a demand-paged file, in which text and data are padded to whole pages. The steps depend
// on each other: the final text size fixes the data address and offset, and the padded data size
// then fixes the bss. It fails only when the text and data must be contiguous but the data address
// lies inside the text.
bool layout_zmagic(kel *obj) {
  aout_data *d = adata(obj);
  const aout_backend_data *be = backend(obj);
  kel_section *text = d->text_section, *data = d->data_section, *bss = d->bss_section;
  // QMAGIC files count as having the header inside the text whatever the back end says, but only
  // if there is back-end data at all.
  const bool header_in_text =
      be != nullptr && (be->text_includes_header || d->subformat == aout_qmagic_format);
  text->file_offset = static_cast<kel_file_ptr>(header_in_text ? d->exec_header_size
                                                                : d->zmagic_disk_block_size);
  const kel_vma default_vma = be != nullptr ? be->default_text_vma : 0;
  uint64_t pad = 0;
  if (!text->vma_user_set) {
    // Output that keeps relocations is based at 0 and ignores the default address of the back end.
    if ((obj->flags & KEL_FLAG_RELOCS) != 0)
      text->vma = 0;
    else
      text->vma = header_in_text ? default_vma + d->exec_header_size : default_vma;
  } else if (header_in_text) {
    // A user-set address may be out of step with the file offset modulo the page size. This
    // padding, added to the rounding below, makes the text end on a page boundary in memory.
    pad = (static_cast<uint64_t>(text->file_offset) - text->vma) & (d->page_size - 1);
  } else {
    // Same correction when the header is outside the text: an address of 0x1100 with 4096-byte
    // pages gives 0xf00, so the page-rounded text then ends on a page boundary.
    pad = (0 - text->vma) & (d->page_size - 1);
  }
  if (header_in_text) {
    const uint64_t end = static_cast<uint64_t>(text->file_offset) + text->size;
    pad += align(end, d->page_size) - end;
  } else {
    pad += align(text->size, d->page_size) - text->size;
  }
  text->size += pad;
  if (!data->vma_user_set) data->vma = align(text->vma + text->size, d->segment_size);
  if (be != nullptr && be->zmagic_contiguous && data->vma != text->vma + text->size) {
    if (data->vma < text->vma + text->size) {
      // The data would overlap the text it must follow.
      _kel_report("%B: data address %#" PRIx64 " lies below the end of the text",
                  kel_diag_object(obj), static_cast<uint64_t>(data->vma));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    // The text absorbs the gap, in the file as well as in memory. Text at 0 with size 0x1000 and
    // data at 0x3000 becomes 0x3000 bytes of text, and with a 1024-byte disk block the data then
    // starts at file offset 0x3400.
    text->size = data->vma - text->vma;
  }
  data->file_offset = text->file_offset + static_cast<kel_file_ptr>(text->size);
  d->exec_header->text_size = text->size;
  if (header_in_text && (be == nullptr || !be->exec_header_not_counted))
    d->exec_header->text_size += d->exec_header_size;
  set_magic(d->exec_header, d->subformat == aout_qmagic_format ? AOUT_QMAGIC : AOUT_ZMAGIC);
  // The section keeps a size rounded only for bss alignment, while the header announces whole
  // pages. The difference, data_pad, is memory that the loaded data pages already provide.
  data->size = align_power(data->size, bss->alignment_power);
  d->exec_header->data_size = align(data->size, d->page_size);
  const uint64_t data_pad = d->exec_header->data_size - data->size;
  if (!bss->vma_user_set) bss->vma = data->vma + data->size;
  // When the bss directly follows the data, its start lies in that page padding, so the header
  // asks only for the rest. Data of 0x1204 bytes is announced as 0x2000, leaving 0xdfc of padding;
  // a bss of 0x2000 is then written as 0x1204. A bss that fits in the padding is written as 0.
  if (align_power(bss->vma, bss->alignment_power) == data->vma + data->size)
    d->exec_header->bss_size = data_pad > bss->size ? 0 : bss->size - data_pad;
  else
    d->exec_header->bss_size = bss->size;
  return true;
}

}  // namespace

// Fixes the layout once. A decided magic_kind makes later calls return at once, so that both
// set_section_contents and write_object_contents can call it without padding the sections a second
// time.
bool adjust_sizes_and_vmas(kel *obj) {
  if (!make_sections(obj)) return false;
  aout_data *d = adata(obj);
  if (d->magic_kind != aout_magic_undecided) return true;
  // A zero page size means the target's sizes have not been filled in yet, and the layouts below
  // need them.
  if (d->page_size == 0) backend(obj)->set_sizes(obj);
  kel_section *text = d->text_section;
  text->size = align_power(text->size, text->alignment_power);
  // Demand paging takes precedence when both flags are set; with neither, the plain packed layout
  // is used.
  if ((obj->flags & KEL_FLAG_DEMAND_PAGED) != 0)
    d->magic_kind = aout_zmagic;
  else if ((obj->flags & KEL_FLAG_WRITE_PROTECTED_TEXT) != 0)
    d->magic_kind = aout_nmagic;
  else
    d->magic_kind = aout_omagic;
  switch (d->magic_kind) {
    case aout_omagic: layout_omagic(obj); break;
    case aout_nmagic: layout_nmagic(obj); break;
    default:
      if (!layout_zmagic(obj)) {
        // Going back to undecided keeps a later call from taking the failed layout for a finished
        // one.
        d->magic_kind = aout_magic_undecided;
        return false;
      }
      break;
  }
  d->text_section->lma = d->text_section->vma;
  d->data_section->lma = d->data_section->vma;
  d->bss_section->lma = d->bss_section->vma;
  return true;
}

// Accepts a read-only section with contents that lies wholly between the end of the text and the
// start of the data of a demand-paged file. Such a section needs no header entry of its own. The
// answer depends on final addresses, so the layout must have run.
bool section_merges_with_text(kel *obj, const kel_section *sec) {
  const aout_data *d = adata(obj);
  const kel_section *text = d->text_section, *data = d->data_section;
  return (sec->flags & (KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY)) ==
             (KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY) &&
         text != nullptr && data != nullptr && sec->vma >= text->vma + text->size &&
         sec->vma + sec->size <= data->vma && (obj->flags & KEL_FLAG_DEMAND_PAGED) != 0;
}

// The first write triggers the layout, because file offsets are unknown before it. Only a write
// that passes the checks and has a nonzero count marks the output as started.
bool set_section_contents(kel *obj, kel_section *sec, const void *location, kel_file_ptr offset,
                          kel_size_type count) {
  if (!obj->output_started && !adjust_sizes_and_vmas(obj)) return false;
  aout_data *d = adata(obj);
  if (sec == d->bss_section) {
    kel_set_error(kel_error_no_contents);
    return false;
  }
  if (sec != d->text_section && sec != d->data_section) {
    if (!section_merges_with_text(obj, sec)) {
      _kel_report("%s: can not represent section `%s' in a.out object file format",
                  obj->filename != nullptr ? obj->filename : "", sec->name);
      kel_set_error(kel_error_nonrepresentable_section);
      return false;
    }
    // A section in the gap keeps its memory distance from the text in the file: 0x1800 bytes above
    // the text address means 0x1800 bytes past the text's file offset.
    sec->file_offset = d->text_section->file_offset +
                       static_cast<kel_file_ptr>(sec->vma - d->text_section->vma);
  }
  if (count == 0) return true;
  // Subtracting from the size, after the offset is known to be within it, avoids the overflow that
  // offset + count could cause.
  if (offset < 0 || static_cast<uint64_t>(offset) > sec->size ||
      count > sec->size - static_cast<uint64_t>(offset)) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  obj->output_started = true;
  return kel_seek(obj, sec->file_offset + offset, SEEK_SET) == 0 &&
         kel_bwrite(location, count, obj) == static_cast<kel_file_ptr>(count);
}

// Completes the file at close. The header is written last because its symbol size is known only
// once the symbols are out.
bool write_object_contents(kel *obj, unsigned machine, bool big) {
  aout_data *d = adata(obj);
  aout_exec_header *h = d->exec_header;
  // The machine type occupies bits 16 to 23, so machine 100 (0x64) contributes 0x640000. The
  // layout call that follows adds the magic number beneath it.
  h->info = (h->info & ~uint64_t{0xff0000}) | (uint64_t{machine} << 16);
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  if (!adjust_sizes_and_vmas(obj)) return false;
  // Only sections with contents are refused; an extra section without any is passed over silently.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    if (s == d->text_section || s == d->data_section || s == d->bss_section) continue;
    if ((s->flags & KEL_SEC_HAS_CONTENTS) != 0 && !section_merges_with_text(obj, s)) {
      _kel_report("%s: can not represent section `%s' in a.out object file format",
                  obj->filename != nullptr ? obj->filename : "", s->name);
      kel_set_error(kel_error_nonrepresentable_section);
      return false;
    }
  }
  h->entry = obj->start_address;
  h->text_relocs_size = uint64_t{d->text_section->reloc_count} * AOUT_STD_RELOC_SIZE;
  h->data_relocs_size = uint64_t{d->data_section->reloc_count} * AOUT_STD_RELOC_SIZE;
  // Here the count comes from obj->symbol_count, as no symbols are written on this path, and only
  // the header remains to be placed at offset 0.
  if (d->link_written) {
    // A final link wrote everything after the header.
    h->symbols_size = uint64_t{obj->symbol_count} * AOUT_SYMBOL_SIZE;
    aout_external_exec ext;
    swap_exec_header_out(obj, h, &ext);
    if (h->entry > 0xffffffffu) {
      kel_set_error(kel_error_file_too_big);
      return false;
    }
    return kel_seek(obj, 0, SEEK_SET) == 0 &&
           kel_bwrite(&ext, sizeof ext, obj) == static_cast<kel_file_ptr>(sizeof ext);
  }
  // A relocation count without an array to write must not reserve space, so the size is cleared
  // before the file positions are computed from the header.
  if (d->text_section->output_relocs == nullptr) h->text_relocs_size = 0;
  if (d->data_section->output_relocs == nullptr) h->data_relocs_size = 0;
  // The external header fields are 32 bits wide, so larger values are refused before anything is
  // written here.
  if (h->entry > 0xffffffffu || h->text_size > 0xffffffffu || h->data_size > 0xffffffffu ||
      h->bss_size > 0xffffffffu || h->text_relocs_size > 0xffffffffu ||
      h->data_relocs_size > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  // Computed only now, since the positions depend on the text, data and relocation sizes settled
  // above.
  const file_positions pos =
      header_positions(h, d->page_size, d->zmagic_disk_block_size, d->exec_header_size);

  // Symbols first: the relocations need their indexes, and the header
  // their count.
  d->written_symbol_count = 0;
  if (obj->output_symbols != nullptr && obj->symbol_count != 0) {
    if (kel_seek(obj, pos.symbols, SEEK_SET) != 0 || !write_syms(obj)) return false;
  }
  h->symbols_size = uint64_t{d->written_symbol_count} * AOUT_SYMBOL_SIZE;
  if (h->symbols_size > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  if (kel_seek(obj, pos.text_relocs, SEEK_SET) != 0 ||
      !squirt_out_relocs(obj, h->text_relocs_size != 0 ? d->text_section : nullptr, big))
    return false;
  if (kel_seek(obj, pos.data_relocs, SEEK_SET) != 0 ||
      !squirt_out_relocs(obj, h->data_relocs_size != 0 ? d->data_section : nullptr, big))
    return false;

  aout_external_exec ext;
  swap_exec_header_out(obj, h, &ext);
  if (kel_seek(obj, 0, SEEK_SET) != 0 ||
      kel_bwrite(&ext, sizeof ext, obj) != static_cast<kel_file_ptr>(sizeof ext))
    return false;
  return true;
}

}  // namespace kel_aout
