// The bounded reads of the DWARF 2-4 line reader: fixed-size numbers,
// LEB128 numbers, addresses and strings; a unit's abbreviation table; the
// value of one attribute by its form; and the address ranges of units and
// functions.

#include "lineinfo/dwarf2-internal.h"

#include <span>

#include "core/diag.h"
#include "kel/elf-backend.h"

namespace kel_lineinfo {

// ---- Fixed-size reads ----

// Reads a WIDTH-byte number; past the end it reads 0 and the position goes
// to the end.
uint64_t read_fixed(kel_reader &rd, unsigned width) {
  uint64_t v = 0;
  // A failed read leaves the position unchanged, so the jump to the end is what lets a loop over a
  // cut-off section stop instead of meeting the same bytes again.
  if (!rd.uint(width, v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

// Unsigned LEB128; an unterminated number reads 0 and moves to the end.
uint64_t read_uleb(kel_reader &rd) {
  // Most numbers (abbreviation codes, forms, small operands) take one byte.
  const std::span<const uint8_t> rest = rd.rest();
  // A byte with its top bit clear is a whole LEB128 number and its own value: 0x7f is 127, while
  // 0x80 and above continue into the next byte and go to the general decoder.
  if (!rest.empty() && rest[0] < 0x80) {
    (void)rd.skip(1);
    return rest[0];
  }
  uint64_t v = 0;
  if (!rd.uleb(v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

// Signed LEB128 with the same end rule as read_uleb. The sign comes from bit 6 of the last byte,
// so the single byte 0x7f decodes to -1.
int64_t read_sleb(kel_reader &rd) {
  int64_t v = 0;
  if (!rd.sleb(v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  return v;
}

static bool sign_extends(const kel *obj) {
  // The backend record belongs to ELF targets, so the flavour is tested before it is fetched;
  // other objects keep zero-extended addresses.
  if (obj->target->flavour != kel_flavour_elf) return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  return bed != nullptr && bed->sign_extend_vma;
}

uint64_t read_address(const dwarf2_comp_unit *unit, kel_reader &rd) {
  const unsigned width = unit->address_size;
  uint64_t v = 0;
  if (!rd.uint(width, v)) {
    (void)rd.seek(rd.size());
    return 0;
  }
  // On a sign-extending target a 4-byte 0x80000000 becomes 0xffffffff80000000. Code that tests for
  // an all-ones address must therefore mask to the address width first, as read_rangelist does.
  if (sign_extends(unit->object))
    v = static_cast<uint64_t>(kel_reader::sign_extend(v, width));
  return v;
}

// A string at the cursor by the DW_FORM_string rules.
const char *read_string(kel_reader &rd) {
  // Null stands for the end of input, a missing terminator and an empty string alike. The position
  // tells them apart: an empty string still consumes its terminating 0.
  if (rd.at_end()) return nullptr;
  size_t len = 0;
  const char *s = rd.cstr_at(rd.offset(), &len);
  if (s == nullptr) {
    (void)rd.seek(rd.size());
    return nullptr;
  }
  (void)rd.skip(len + 1);
  return len == 0 ? nullptr : s;
}

// ---- Abbreviations ----

dwarf2_abbrev *lookup_abbrev(dwarf2_abbrev **table, uint64_t number) {
  if (table == nullptr) return nullptr;
  // Numbers that are equal modulo the table size share a bucket, so the full number is compared
  // along the chain.
  for (dwarf2_abbrev *a = table[number % dwarf2_abbrev_hash_size]; a != nullptr;
       a = a->next)
    if (a->number == number) return a;
  return nullptr;
}

// The abbreviation table at OFFSET of OBJ's .debug_abbrev, loaded into
// BUFFER and SIZE (the stash's fields for that object).
dwarf2_abbrev **read_abbrevs(kel *obj, uint64_t offset, dwarf2_stash *stash,
                             uint8_t **buffer, uint64_t *size,
                             kel_symbol **symbols) {
  // The offset must lie strictly inside the section, since a table starting at its very end has no
  // first code to read.
  if (!read_section(stash, obj, &stash->section_names[debug_abbrev], symbols, offset,
                    buffer, size) ||
      offset >= *size)
    return nullptr;
  // The zero fill makes each unused bucket a null chain, which lookup_abbrev relies on.
  auto **table = static_cast<dwarf2_abbrev **>(
      kel_zalloc(obj, dwarf2_abbrev_hash_size * sizeof(dwarf2_abbrev *)));
  if (table == nullptr) return nullptr;
  kel_reader rd(*buffer, *size, object_order(obj));
  (void)rd.seek(offset);
  uint64_t number = read_uleb(rd);
  // Code 0 ends the table. read_uleb also gives 0 on cut-off input, so a truncated table ends here
  // too and the entries read so far are returned.
  while (number != 0) {
    auto *a = static_cast<dwarf2_abbrev *>(kel_zalloc(obj, sizeof(dwarf2_abbrev)));
    if (a == nullptr) return nullptr;
    a->number = static_cast<uint32_t>(number);
    a->tag = static_cast<uint32_t>(read_uleb(rd));
    uint8_t children = 0;
    (void)rd.u8(children);
    a->has_children = children;
    // Count the (name, form) pairs first, then read them into one
    // pool array.
    const size_t pairs_at = rd.offset();
    uint64_t count = 0;
    // The form is read before the name is tested, so both halves of the closing pair are consumed.
    // At the end of the section read_uleb yields 0, which bounds this loop as well.
    for (;;) {
      const uint64_t name = read_uleb(rd);
      (void)read_uleb(rd);
      if (name == 0) break;
      ++count;
    }
    // attr_count holds 32 bits, so a larger count is refused rather than cut down.
    if (count > UINT32_MAX) return nullptr;
    // An entry without attributes keeps the null attrs pointer and zero count from the zero-filled
    // allocation.
    if (count != 0) {
      a->attrs = static_cast<dwarf2_attr_spec *>(
          kel_alloc(obj, count * sizeof(dwarf2_attr_spec)));
      if (a->attrs == nullptr) return nullptr;
    }
    (void)rd.seek(pairs_at);
    for (uint64_t i = 0; i < count; ++i) {
      a->attrs[i].name = static_cast<uint32_t>(read_uleb(rd));
      a->attrs[i].form = static_cast<uint32_t>(read_uleb(rd));
    }
    a->attr_count = static_cast<uint32_t>(count);
    (void)read_uleb(rd);  // the terminating pair
    (void)read_uleb(rd);
    dwarf2_abbrev **bucket = &table[a->number % dwarf2_abbrev_hash_size];
    a->next = *bucket;
    *bucket = a;
    if (static_cast<uint32_t>(rd.offset()) >= *size) break;
    number = read_uleb(rd);
    // Codes are unique within one table, so a repeated code is taken as the start of the next
    // table where the closing 0 is absent.
    if (lookup_abbrev(table, number) != nullptr) break;
  }
  return table;
}

// ---- Attribute values ----

bool read_attribute_value(dwarf2_attribute *attr, uint32_t form,
                          dwarf2_comp_unit *unit, kel_reader &rd,
                          int depth) {
  dwarf2_stash *stash = unit->stash;
  kel *obj = unit->object;
  // The value is cleared first because string_at can return early, and the attribute then holds a
  // null text.
  attr->u.val = 0;
  // DW_FORM_flag_present occupies no bytes, so it is valid at the very end. Any other form is
  // reported there, yet the result is true with a zero value; false is kept for forms that cannot
  // be decoded.
  if (rd.at_end() && form != DW_FORM_flag_present) {
    _kel_report("Dwarf Error: Info pointer extends beyond end of attributes");
    kel_set_error(kel_error_bad_value);
    attr->form = form;
    return true;
  }
  attr->form = form;
  // The value points at the block member inside attr itself, so a plain copy of the attribute
  // would still refer to the original's block. A bad length gives an empty block, moves the reader
  // to the end and still counts as success.
  auto block = [&](uint64_t length, bool length_ok) {
    dwarf2_block *blk = &attr->block;
    std::span<const uint8_t> bytes;
    if (!length_ok || length > UINT32_MAX || !rd.bytes(length, bytes)) {
      blk->size = 0;
      blk->data = nullptr;
      (void)rd.seek(rd.size());
    } else {
      blk->size = static_cast<uint32_t>(length);
      blk->data = bytes.data();
    }
    attr->u.blk = blk;
    return true;
  };
  // The length comes first in WIDTH bytes: a DW_FORM_block2 holding 3 takes 2 + 3 = 5 bytes in
  // all.
  auto fixed_length = [&](unsigned width) {
    uint64_t length = 0;
    if (!rd.uint(width, length)) return block(0, false);
    return block(length, true);
  };
  auto leb_length = [&]() {
    uint64_t length = 0;
    if (!rd.uleb(length)) return block(0, false);
    return block(length, true);
  };
  auto string_at = [&](uint8_t **buffer, uint64_t *size, kel *from,
                       const kel_debug_section_names *row,
                       kel_symbol **symbols) {
    uint64_t offset = 0;
    if (!rd.uint(unit->offset_size, offset)) return;  // position unchanged
    if (from == nullptr ||
        !read_section(stash, from, row, symbols, offset, buffer, size) ||
        offset >= *size)
      return;
    // A string section that ends in a terminator holds a terminated text
    // at every offset; otherwise the text must be checked to end in it.
    if ((*buffer)[*size - 1] == 0) {
      // The offset was checked to be below the size, so the size is at least 1 and the last-byte
      // test cannot wrap. An offset of size - 1 gives an empty text, stored as null as read_string
      // does.
      const char *s = reinterpret_cast<const char *>(*buffer + offset);
      attr->u.str = *s != 0 ? s : nullptr;
      return;
    }
    kel_reader strings(*buffer, *size);
    size_t len = 0;
    const char *s = strings.cstr_at(offset, &len);
    attr->u.str = s != nullptr && len != 0 ? s : nullptr;
  };

  switch (form) {
    case DW_FORM_addr:
      attr->u.val = read_address(unit, rd);
      return true;
    case DW_FORM_ref_addr:
      // DWARF 2 gives this form the width of an address, later versions that of a section offset.
      // With 8-byte addresses and 4-byte offsets it takes 8 bytes in version 2 and 4 in version 3.
      if (unit->version == 2)
        attr->u.val = read_address(unit, rd);
      else
        attr->u.val = read_fixed(rd, unit->offset_size);
      return true;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      attr->u.val = read_fixed(rd, unit->offset_size);
      return true;
    case DW_FORM_block2: return fixed_length(2);
    case DW_FORM_block4: return fixed_length(4);
    case DW_FORM_block1: return fixed_length(1);
    case DW_FORM_block:
    case DW_FORM_exprloc:
      return leb_length();
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u.val = read_fixed(rd, 2);
      return true;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u.val = read_fixed(rd, 4);
      return true;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u.val = read_fixed(rd, 8);
      return true;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
      attr->u.val = read_fixed(rd, 1);
      return true;
    case DW_FORM_flag_present:
      attr->u.val = 1;
      return true;
    case DW_FORM_string:
      attr->u.str = read_string(rd);
      return true;
    case DW_FORM_strp:
      if (!unit->in_alt) {
        string_at(&stash->str_buffer, &stash->str_size, obj,
                  &stash->section_names[debug_str], stash->symbols);
        return true;
      }
      // A unit of the alternate file names the strings of that file.
      [[fallthrough]];
    case DW_FORM_GNU_strp_alt:
      // The alternate file holds these strings; without one the value is
      // no text.
      (void)open_alt_object(stash, obj);
      string_at(&stash->alt_str_buffer, &stash->alt_str_size, stash->alt_object,
                &stash->section_names[debug_str + 1], nullptr);
      return true;
    case DW_FORM_sdata:
      attr->u.sval = read_sleb(rd);
      return true;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      attr->u.val = read_uleb(rd);
      return true;
    case DW_FORM_indirect: {
      const uint64_t real = read_uleb(rd);
      // Starting from depth 0, five nested indirections are followed and a sixth is refused, which
      // bounds the recursion. The width test keeps the cast below from turning a huge number into
      // a valid form.
      if (depth > 4 || real > UINT32_MAX) break;  // a chain of indirections
      return read_attribute_value(attr, static_cast<uint32_t>(real), unit, rd,
                                  depth + 1);
    }
    default:
      break;
  }
  // The size of an unknown form is not known, so the position of the next attribute is lost and
  // the caller gets false.
  _kel_report("Dwarf Error: Invalid or unhandled FORM value: %#x.", form);
  kel_set_error(kel_error_bad_value);
  return false;
}

// Moves past a value of FORM exactly as read_attribute_value does, with
// the same reports, without decoding it.
bool skip_attribute_value(uint32_t form, const dwarf2_comp_unit *unit,
                          kel_reader &rd, int depth) {
  if (rd.at_end() && form != DW_FORM_flag_present) {
    _kel_report("Dwarf Error: Info pointer extends beyond end of attributes");
    kel_set_error(kel_error_bad_value);
    return true;
  }
  // Overrunning the section moves to the end, matching read_fixed and read_address.
  auto fixed = [&](uint64_t width) {
    if (!rd.skip(width)) (void)rd.seek(rd.size());
    return true;
  };
  auto block_of = [&](bool length_ok, uint64_t length) {
    if (!length_ok || length > UINT32_MAX || !rd.skip(length))
      (void)rd.seek(rd.size());
    return true;
  };
  uint64_t v = 0;
  switch (form) {
    case DW_FORM_addr:
      return fixed(unit->address_size);
    case DW_FORM_ref_addr:
      return fixed(unit->version == 2 ? unit->address_size : unit->offset_size);
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      return fixed(unit->offset_size);
    // The length is read in its own statement because C++ does not fix the order in which
    // arguments are evaluated; a nested call could pass v before it is filled.
    case DW_FORM_block2: { const bool ok = rd.uint(2, v); return block_of(ok, v); }
    case DW_FORM_block4: { const bool ok = rd.uint(4, v); return block_of(ok, v); }
    case DW_FORM_block1: { const bool ok = rd.uint(1, v); return block_of(ok, v); }
    case DW_FORM_block:
    case DW_FORM_exprloc: { const bool ok = rd.uleb(v); return block_of(ok, v); }
    case DW_FORM_data2:
    case DW_FORM_ref2:
      return fixed(2);
    case DW_FORM_data4:
    case DW_FORM_ref4:
      return fixed(4);
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      return fixed(8);
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
      return fixed(1);
    case DW_FORM_flag_present:
      return true;
    case DW_FORM_string:
      (void)read_string(rd);
      return true;
    // Both string forms take one offset, so no string section and no alternate file need be opened
    // to pass them.
    case DW_FORM_strp:
    case DW_FORM_GNU_strp_alt:
      (void)rd.skip(unit->offset_size);  // a short field leaves the position
      return true;
    case DW_FORM_sdata:
      (void)read_sleb(rd);
      return true;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
      (void)read_uleb(rd);
      return true;
    case DW_FORM_indirect: {
      const uint64_t real = read_uleb(rd);
      if (depth > 4 || real > UINT32_MAX) break;
      return skip_attribute_value(static_cast<uint32_t>(real), unit, rd, depth + 1);
    }
    default:
      break;
  }
  _kel_report("Dwarf Error: Invalid or unhandled FORM value: %#x.", form);
  kel_set_error(kel_error_bad_value);
  return false;
}

}  // namespace kel_lineinfo

using namespace kel_lineinfo;

// ---- Address ranges ----

bool dwarf2_arange_add(kel *obj, dwarf2_arange *first, uint64_t low,
                       uint64_t high) {
  if (low == high) return true;
  // The first node is part of its owner's record, and a high of 0 marks it as unused.
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  // Only ranges that touch are joined: [0x100, 0x200) and [0x200, 0x300) become [0x100, 0x300).
  // Overlapping ranges get separate nodes, so the list is neither sorted nor disjoint and readers
  // must walk it.
  for (dwarf2_arange *a = first; a != nullptr; a = a->next) {
    if (a->high == low) {
      a->high = high;
      return true;
    }
    if (a->low == high) {
      a->low = low;
      return true;
    }
  }
  auto *node = static_cast<dwarf2_arange *>(kel_alloc(obj, sizeof(dwarf2_arange)));
  if (node == nullptr) return false;
  node->low = low;
  node->high = high;
  // The new node goes second because the first one cannot be replaced.
  node->next = first->next;
  first->next = node;
  return true;
}


namespace kel_lineinfo {

bool read_rangelist(dwarf2_comp_unit *unit, dwarf2_arange *first,
                    uint64_t offset) {
  dwarf2_stash *stash = unit->stash;
  // The section is loaded from offset 0 and kept in the stash for later lists; the seek below
  // checks this list's own offset. On failure, ranges already added to FIRST stay there.
  if (stash->ranges_buffer == nullptr &&
      !read_section(stash, unit->object, &stash->section_names[debug_ranges],
                    stash->symbols, 0, &stash->ranges_buffer,
                    &stash->ranges_size))
    return false;
  kel_reader rd(stash->ranges_buffer, stash->ranges_size,
                object_order(unit->object));
  if (!rd.seek(offset)) return false;
  uint64_t base = unit->base_address;
  const unsigned width = unit->address_size;
  // A width of 4 gives 0xffffffff. Width 8 is handled apart because shifting a 64-bit value by 64
  // is undefined.
  const uint64_t all_ones = width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (width * 8)) - 1;
  for (;;) {
    // Both halves must be present: read_address gives 0 past the end, so a cut-off list would
    // otherwise look like the closing pair of zeros.
    if (rd.remaining() < 2u * width) return false;
    uint64_t start = read_address(unit, rd);
    uint64_t end = read_address(unit, rd);
    if (start == 0 && end == 0) return true;
    // An all-ones start selects a new base instead of a range. With 4-byte addresses, (0xffffffff,
    // 0x401000) followed by (0x10, 0x40) adds [0x401010, 0x401040).
    if ((start & all_ones) == all_ones && (end & all_ones) != all_ones) {
      base = end;
      continue;
    }
    if (!dwarf2_arange_add(unit->object, first, base + start, base + end))
      return false;
  }
}

// Ranges are half-open: [0x100, 0x200) holds 0x1ff but not 0x200. An unused first node, 0 to 0,
// holds nothing.
bool arange_contains(const dwarf2_arange *first, uint64_t address) {
  for (const dwarf2_arange *a = first; a != nullptr; a = a->next)
    if (a->low <= address && address < a->high) return true;
  return false;
}


}  // namespace kel_lineinfo
