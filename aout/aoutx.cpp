// a.out objects: the per-object data, the three sections, recognition
// and the placement of an input file's sections, the machine types.
#include "aout/aoutx.h"

namespace kel_aout {

// Creates the per-object a.out record and turns an exec header into section addresses, sizes and
// file offsets. Recognition runs through some_aout_object_p: it installs a fresh record, derives
// file flags from the header, calls make_sections, then hands over to the place callback, which
// for targets built from aout_ops leads to place_sections. The section slots in the record are
// shared state, filled by make_sections or by new_section_hook, whichever sees a section first.
// header_positions repeats the text-offset rules of place_sections for the writing side, so a
// change to one must be made in the other.
bool mkobject(kel *obj) {
  auto *d = static_cast<aout_data *>(kel_zalloc(obj, sizeof(aout_data)));
  if (d == nullptr) return false;
  // The header lives inside the record itself, so code that goes through exec_header needs no
  // separate allocation.
  d->exec_header = &d->header;
  // A starting value: set_arch_mach in aoutx.h replaces it with 12 for architectures 6 and 8 and
  // with 8 otherwise.
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  d->symbol_entry_size = AOUT_SYMBOL_SIZE;
  obj->format_data = d;
  return true;
}

// Fills whichever slots are still empty, walking a table of pointers to members. Slots already set
// are left alone, so a second call is harmless, and final_link relies on that for an output whose
// sections may exist already. On failure the sections made so far stay.
bool make_sections(kel *obj) {
  aout_data *d = adata(obj);
  struct {
    kel_section *aout_data::*slot;
    const char *name;
    int32_t type;
  } const three[] = {{&aout_data::text_section, ".text", AOUT_N_TEXT},
                     {&aout_data::data_section, ".data", AOUT_N_DATA},
                     {&aout_data::bss_section, ".bss", AOUT_N_BSS}};
  for (const auto &s : three) {
    if (d->*s.slot != nullptr) continue;
    kel_section *sec = kel_make_section(obj, s.name);
    if (sec == nullptr) return false;
    d->*s.slot = sec;
    // The section carries its own a.out type, which reloc_link_order later writes as the index of
    // a section relocation.
    sec->output_index = s.type;
  }
  return true;
}

// The first section with one of the three names claims its slot; a later section of the same name
// is treated like any other and gets no a.out type here.
bool new_section_hook(kel *obj, kel_section *sec) {
  sec->alignment_power = obj->architecture != nullptr ? obj->architecture->default_align_power : 0;
  aout_data *d = adata(obj);
  if (d != nullptr && obj->format == kel_format_object) {
    if (d->text_section == nullptr && std::strcmp(sec->name, ".text") == 0) {
      d->text_section = sec;
      sec->output_index = AOUT_N_TEXT;
    } else if (d->data_section == nullptr && std::strcmp(sec->name, ".data") == 0) {
      d->data_section = sec;
      sec->output_index = AOUT_N_DATA;
    } else if (d->bss_section == nullptr && std::strcmp(sec->name, ".bss") == 0) {
      d->bss_section = sec;
      sec->output_index = AOUT_N_BSS;
    }
  }
  return _kel_generic_new_section_hook(obj, sec);
}

// The file flags recognition derives from a header; the caller's other
// flags stay.
constexpr uint32_t derived_file_flags =
    KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE | KEL_FLAG_LINE_NUMBERS | KEL_FLAG_DEBUG |
    KEL_FLAG_SYMBOLS | KEL_FLAG_LOCALS | KEL_FLAG_DYNAMIC | KEL_FLAG_WRITE_PROTECTED_TEXT |
    KEL_FLAG_DEMAND_PAGED;

// Swaps in a new record before anything is known to fit, because make_sections and PLACE both work
// through obj->format_data. The previous pointer is kept so that a refusal can restore it.
const kel_target *some_aout_object_p(kel *obj, const aout_exec_header *hdr,
                                     const kel_target *(*place)(kel *obj)) {
  void *previous = obj->format_data;
  auto *d = static_cast<aout_data *>(kel_zalloc(obj, sizeof(aout_data)));
  if (d == nullptr) return nullptr;
  d->exec_header = &d->header;
  d->header = *hdr;
  d->text_section = d->data_section = d->bss_section = nullptr;
  d->line_buffer = nullptr;
  obj->format_data = d;

  const unsigned magic = header_magic(hdr);
  // Flags from an earlier recognition attempt must not survive into this one, as the code below
  // only sets bits.
  obj->flags &= ~derived_file_flags;
  if (hdr->text_relocs_size != 0 || hdr->data_relocs_size != 0) obj->flags |= KEL_FLAG_RELOCS;
  if (hdr->symbols_size != 0)
    obj->flags |= KEL_FLAG_LINE_NUMBERS | KEL_FLAG_DEBUG | KEL_FLAG_SYMBOLS | KEL_FLAG_LOCALS;
  if ((hdr->info & 0x80000000u) != 0) obj->flags |= KEL_FLAG_DYNAMIC;

  switch (magic) {
    case AOUT_ZMAGIC:
      obj->flags |= KEL_FLAG_WRITE_PROTECTED_TEXT | KEL_FLAG_DEMAND_PAGED;
      d->magic_kind = aout_zmagic;
      break;
    case AOUT_QMAGIC:
      obj->flags |= KEL_FLAG_WRITE_PROTECTED_TEXT | KEL_FLAG_DEMAND_PAGED;
      d->magic_kind = aout_zmagic;
      d->subformat = aout_qmagic_format;
      break;
    case AOUT_NMAGIC:
      obj->flags |= KEL_FLAG_WRITE_PROTECTED_TEXT;
      d->magic_kind = aout_nmagic;
      break;
    default:
      d->magic_kind = aout_omagic;
      break;
  }

  obj->start_address = hdr->entry;
  d->symbols = nullptr;
  obj->symbol_count = static_cast<uint32_t>(hdr->symbols_size / AOUT_SYMBOL_SIZE);
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  d->symbol_entry_size = AOUT_SYMBOL_SIZE;
  d->external_symbols = nullptr;
  d->external_symbol_count = 0;
  d->external_strings = nullptr;
  d->external_string_size = 0;
  d->symbol_link_entries = nullptr;

  const kel_target *result = nullptr;
  if (make_sections(obj)) {
    d->data_section->size = hdr->data_size;
    d->bss_section->size = hdr->bss_size;
    d->text_section->flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE | KEL_SEC_HAS_CONTENTS;
    if (hdr->text_relocs_size != 0) d->text_section->flags |= KEL_SEC_RELOC;
    d->data_section->flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS;
    if (hdr->data_relocs_size != 0) d->data_section->flags |= KEL_SEC_RELOC;
    d->bss_section->flags = KEL_SEC_ALLOC;
    result = place(obj);
  }
  // Reached when a section could not be made or PLACE refused the layout; the object gets its
  // former data back.
  if (result == nullptr) {
    kel_release(obj, d);
    obj->format_data = previous;
    return nullptr;
  }
  const kel_section *text = d->text_section;
  // The second alternative matters only for an entry of 0: it then needs text that starts at 0, is
  // not empty, and has no relocations in either section.
  if (hdr->entry != 0 ||
      (hdr->entry >= text->vma && hdr->entry < text->vma + text->size &&
       hdr->text_relocs_size == 0 && hdr->data_relocs_size == 0))
    obj->flags |= KEL_FLAG_EXECUTABLE;
  return result;
}

// Assigns addresses first, file offsets second and counts last, since each group is computed from
// the one before. A null return makes some_aout_object_p discard the record.
const kel_target *place_sections(kel *obj, uint64_t page_size, uint64_t zmagic_block,
                                 uint32_t header_size) {
  aout_data *d = adata(obj);
  const aout_exec_header *h = d->exec_header;
  kel_section *text = d->text_section;
  kel_section *data = d->data_section;
  kel_section *bss = d->bss_section;
  const unsigned magic = header_magic(h);
  // With 4096-byte pages and a 32-byte header, an entry of 4128 leaves 32 and so means the header
  // is part of the text; an entry of 4096 leaves 0 and means it is not.
  const bool header_in_text =
      magic == AOUT_QMAGIC || (magic == AOUT_ZMAGIC && h->entry % page_size >= header_size);

  // Guards the two subtractions of header_size below, which would otherwise wrap to a huge text
  // size.
  if (header_in_text && h->text_size < header_size) {
    // The text would have to hold the header it lies after.
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  // For a text_size of 8192, pages of 4096 and a header of 32, the text gets address 4128, size
  // 8160 and file offset 32.
  if (magic == AOUT_QMAGIC) {
    text->vma = page_size + header_size;
    text->size = h->text_size - header_size;
    text->file_offset = header_size;
  } else if (magic == AOUT_ZMAGIC && header_in_text) {
    text->vma = header_size;
    text->size = h->text_size - header_size;
    text->file_offset = header_size;
  } else if (magic == AOUT_ZMAGIC) {
    text->vma = 0;
    text->size = h->text_size;
    text->file_offset = static_cast<kel_file_ptr>(zmagic_block);
  } else {
    text->vma = 0;
    text->size = h->text_size;
    text->file_offset = header_size;
  }

  // OMAGIC data follows the text directly; otherwise it starts on the next page boundary. Text of
  // 0x1234 bytes at 0 puts data at 0x2000, while exactly 0x1000 bytes puts it at 0x1000, because
  // the 1 is taken off before rounding.
  if (magic == AOUT_OMAGIC)
    data->vma = text->vma + text->size;
  else
    data->vma = page_size + ((text->vma + text->size - 1) & ~(page_size - 1));
  bss->vma = data->vma + h->data_size;

  const aout_backend_data *be = backend(obj);
  if (be != nullptr && be->entry_is_text_address && h->entry > text->vma) {
    // The shift is a whole number of pages, applied to all three sections so their distances hold.
    // An entry of 0x400020 with text at 0x20 moves everything by 0x400000.
    const uint64_t adjust = (h->entry - text->vma) & ~(page_size - 1);
    text->vma += adjust;
    data->vma += adjust;
    bss->vma += adjust;
  }
  text->lma = text->vma;
  data->lma = data->vma;
  bss->lma = bss->vma;

  // The file areas follow one another without gaps: text, data, text relocations, data
  // relocations, symbols, strings.
  data->file_offset = text->file_offset + static_cast<kel_file_ptr>(text->size);
  text->reloc_file_offset = data->file_offset + static_cast<kel_file_ptr>(h->data_size);
  data->reloc_file_offset = text->reloc_file_offset + static_cast<kel_file_ptr>(h->text_relocs_size);
  d->symbol_file_offset = data->reloc_file_offset + static_cast<kel_file_ptr>(h->data_relocs_size);
  d->string_file_offset = d->symbol_file_offset + static_cast<kel_file_ptr>(h->symbols_size);

  if (!kel_default_set_arch_mach(obj, kel_arch_i386, 0)) return nullptr;

  // The division drops an incomplete trailing record: 20 bytes of 8-byte records count as 2.
  text->reloc_count = static_cast<uint32_t>(h->text_relocs_size / d->reloc_entry_size);
  data->reloc_count = static_cast<uint32_t>(h->data_relocs_size / d->reloc_entry_size);

  const unsigned p = obj->architecture != nullptr ? obj->architecture->default_align_power : 0;
  const uint64_t mask = (uint64_t{1} << p) - 1;
  // The architecture's alignment is claimed only if all three sizes are multiples of it; otherwise
  // each section keeps the alignment it had.
  if ((text->size & mask) == 0 && (data->size & mask) == 0 && (bss->size & mask) == 0)
    text->alignment_power = data->alignment_power = bss->alignment_power = p;
  return obj->target;
}

file_positions header_positions(const aout_exec_header *h, uint64_t page_size,
                                uint64_t zmagic_block, uint32_t header_size) {
  const unsigned magic = header_magic(h);
  const bool header_in_text =
      magic == AOUT_QMAGIC || (magic == AOUT_ZMAGIC && h->entry % page_size >= header_size);
  const uint64_t text_offset = magic == AOUT_ZMAGIC && !header_in_text ? zmagic_block : header_size;
  const uint64_t text_size = header_in_text ? h->text_size - header_size : h->text_size;
  file_positions p;
  p.text_relocs = static_cast<kel_file_ptr>(text_offset + text_size + h->data_size);
  p.data_relocs = p.text_relocs + static_cast<kel_file_ptr>(h->text_relocs_size);
  p.symbols = p.data_relocs + static_cast<kel_file_ptr>(h->data_relocs_size);
  return p;
}

// Returns 0 both for an unknown pair and for a known one that has no number, so callers must look
// at UNKNOWN. Arch 9 with machine 4 gives AOUT_M_386 and clears it; arch 3 gives 0 and clears it
// too; arch 9 with machine 7 gives 0 and leaves it true.
unsigned machine_type(kel_architecture arch, unsigned long machine, bool *unknown) {
  *unknown = true;
  unsigned result = 0;
  switch (arch) {
    case 2:
      if (machine == 0 || machine == 3)
        result = 1;
      else if (machine == 4)
        result = 2;
      else if (machine == 1)
        *unknown = false;
      break;
    case 3:
    case 19:
      *unknown = false;
      break;
    case 6:
      if (machine == 2)
        result = 131;
      else if (machine <= 20)
        result = 3;
      break;
    case 8:
      switch (machine) {
        case 0: case 3000: case 3900: result = 151; break;
        case 5: case 16: case 32: case 33: case 34: case 36: case 37: case 64: case 65:
        case 66: case 68: case 69: case 4000: case 4010: case 4100: case 4300: case 4400:
        case 4600: case 4650: case 6000: case 8000: case 9000: case 10000: case 12000:
        case 14000: case 16000: case 887682: case 12310201:
          result = 152;
          break;
        default: break;
      }
      break;
    case 9:
      if (machine == 0 || machine == 4 || machine == 5) result = AOUT_M_386;
      break;
    case 39:
      if (machine == 0) result = 103;
      break;
    case 41:
      if (machine == 0 || machine == 32532)
        result = 69;
      else if (machine == 32032)
        result = 64;
      break;
    case 73:
      if (machine == 0 || machine == 255) result = 255;
      break;
    default:
      break;
  }
  if (result != 0) *unknown = false;
  return result;
}

// The tables live in the object's pool; dropping them lets the next read
// start afresh.
bool free_cached_info(kel *obj) {
  // Without an a.out record there is nothing cached, which counts as success.
  if (obj->format != kel_format_object || obj->format_data == nullptr) return true;
  aout_data *d = adata(obj);
  d->symbols = nullptr;
  d->external_symbols = nullptr;
  d->external_symbol_count = 0;
  d->external_strings = nullptr;
  d->external_string_size = 0;
  d->line_buffer = nullptr;
  d->line_buffer_size = 0;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) s->input_relocs = nullptr;
  return true;
}

}  // namespace kel_aout
