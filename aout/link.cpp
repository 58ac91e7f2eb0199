// The a.out linker: the link hash table, adding an object's symbols and
// choosing archive members from the raw symbol records, and the final link
// that copies and relocates every input's text and data, writes the output
// symbol table input by input (dropping repeated include-file stabs), the
// remaining globals, the relocations of link orders and the strings.
//
// The raw symbol records and relocation areas are read in one piece each;
// output symbols collect in a block that is written when full.
#include <algorithm>

#include "aout/aoutx.h"

namespace kel_aout {

namespace {

// Links in two phases that meet in symbol_link_entries. Adding an object stores there, per raw
// symbol record, the hash entry it stands for; the final link reads it back to resolve names and
// relocations. For each input, write_input_symbols must run before its sections are relocated,
// because it fills the symbol map that relocate_std and relocate_ext use to renumber records. The
// written and output_index fields of a hash entry keep a global from getting two records, and
// write_other_symbol covers those that no input wrote or that a relocation forces out. final_link
// fixes sizes and file positions before any output starts.
aout_link_hash_entry *aentry(kel_link_hash_entry *h) {
  return reinterpret_cast<aout_link_hash_entry *>(h);
}

bool is_defined(const kel_link_hash_entry *h) {
  return h != nullptr && (h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak);
}

bool is_big(const kel *obj) { return obj->target->header_byte_order == kel_endian_big; }

// The entry a chain of indirect and warning links ends at; the walk is
// bounded by the table's size, so a loop ends at some entry of it.
kel_link_hash_entry *follow_links(kel_link_hash_table *table, kel_link_hash_entry *h) {
  const uint64_t bound = uint64_t{table->table.entry_count} + 2;
  for (uint64_t n = 0; h != nullptr && n < bound &&
                       (h->type == kel_link_hash_indirect || h->type == kel_link_hash_warning);
       ++n)
    h = h->u.i.link;
  return h;
}

// The result is false in every case, so a caller can report and fail in one return statement.
bool bad_string_offset(kel *obj, uint64_t strx, uint64_t size) {
  _kel_report("%B: invalid string offset %lx >= %lx", kel_diag_object(obj),
              static_cast<unsigned long>(strx), static_cast<unsigned long>(size));
  kel_set_error(kel_error_bad_value);
  return false;
}

// Makes no range check: the index must be below external_symbol_count.
const aout_external_nlist *record_at(const aout_data *d, uint64_t i) {
  return kel_record_at<aout_external_nlist>(static_cast<const uint8_t *>(d->external_symbols) +
                                            i * AOUT_SYMBOL_SIZE);
}

// The byte orders must agree because a relocatable link edits the input's raw relocation records
// in place and copies them to the output unconverted.
bool is_aout_object(const kel *obj, const kel *out_obj) {
  return obj->format == kel_format_object && obj->target->flavour == kel_flavour_aout &&
         obj->format_data != nullptr &&
         obj->target->header_byte_order == out_obj->target->header_byte_order;
}

// Without a keep list no name counts as kept, so stripping "some" then strips everything.
bool kept_name(const kel_link_info *info, const char *name) {
  return info->keep_names != nullptr &&
         kel_hash_lookup(info->keep_names, name, false, false) != nullptr;
}

}  // namespace

// ---- The link hash table ----

kel_hash_entry *link_hash_newfunc(kel_hash_entry *entry, kel_hash_table *table, const char *name) {
  // Allocates only when the caller passed no entry, which lets a table with a larger entry type
  // allocate its own and still use this initialiser.
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(kel_hash_allocate(table, sizeof(aout_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_link_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *h = reinterpret_cast<aout_link_hash_entry *>(entry);
    h->written = 0;
    // -1 means no output record yet. The relocation code sets -2 to demand a record even under
    // stripping; values from 0 up are real indices.
    h->output_index = -1;
  }
  return entry;
}

bool link_hash_table_init(kel_link_hash_table *table, kel *out_obj, kel_hash_newfunc_type newfunc,
                          unsigned entry_size) {
  return _kel_link_hash_table_init(table, out_obj, newfunc, entry_size);
}

kel_link_hash_table *link_hash_table_create(kel *out_obj) {
  auto *table = static_cast<aout_link_hash_table *>(std::calloc(1, sizeof(aout_link_hash_table)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  if (!link_hash_table_init(&table->root, out_obj, link_hash_newfunc,
                            sizeof(aout_link_hash_entry))) {
    // After a failed initialisation this function still owns the table, so it is freed here.
    std::free(table);
    return nullptr;
  }
  return &table->root;
}

namespace {

kel_hash_entry *includes_newfunc(kel_hash_entry *entry, kel_hash_table *table, const char *name) {
  if (entry == nullptr) {
    entry =
        static_cast<kel_hash_entry *>(kel_hash_allocate(table, sizeof(aout_link_includes_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, name);
  // The list of totals starts empty; write_input_symbols adds one for each distinct content seen
  // under the include file's name.
  if (entry != nullptr) reinterpret_cast<aout_link_includes_entry *>(entry)->totals = nullptr;
  return entry;
}

}  // namespace

// ---- Adding symbols ----

// The raw tables live in the object's pool until it is closed: a second
// load would read the same bytes again, so they are kept.
bool link_free_symbols(kel *) { return true; }

// Walks the records once, turns each global into a name, section, value and flags, and hands it to
// the add routine. Stabs and locals are passed over and keep a null slot, which the final link
// reads as "no hash entry".
bool link_add_object_symbols(kel *obj, kel_link_info *info) {
  aout_data *d = adata(obj);
  const aout_backend_data *be = backend(obj);
  void *records = d->external_symbols;
  uint64_t count = d->external_symbol_count;
  char *strings = d->external_strings;
  uint64_t string_size = d->external_string_size;
  // The hook may replace or extend the records and strings, so everything below uses the local
  // variables and not the fields of the object's record.
  if (be != nullptr && be->add_dynamic_symbols != nullptr &&
      !be->add_dynamic_symbols(obj, info, &records, &count, &strings, &string_size))
    return false;
  if (count == 0) return true;
  auto **entries =
      static_cast<aout_link_hash_entry **>(kel_zalloc2(obj, count, sizeof(aout_link_hash_entry *)));
  if (entries == nullptr) return false;
  // Sized by the count after the hook ran and zeroed, so every record has a slot.
  d->symbol_link_entries = entries;

  auto *add = be != nullptr && be->add_one_symbol != nullptr ? be->add_one_symbol
                                                             : _kel_generic_link_add_one_symbol;
  // If the raw tables might not be kept, the add routine is asked to copy the names.
  const bool copy = !info->keep_memory;
  const kel_record_io io(obj);
  const auto *base = static_cast<const uint8_t *>(records);
  const unsigned max_power =
      obj->architecture != nullptr ? obj->architecture->default_align_power : 0;
  kel_section *text = d->text_section, *data = d->data_section, *bss = d->bss_section;

  // Checks the string offset before forming a pointer; records that take two names go through it
  // twice.
  auto name_at = [&](uint64_t i, const char **name) {
    const auto *r = kel_record_at<aout_external_nlist>(base + i * AOUT_SYMBOL_SIZE);
    const uint64_t strx = io.get(r->n_strx);
    if (strx >= string_size) return bad_string_offset(obj, strx, string_size);
    *name = strings + strx;
    return true;
  };

  for (uint64_t i = 0; i < count; ++i) {
    const auto *r = kel_record_at<aout_external_nlist>(base + i * AOUT_SYMBOL_SIZE);
    const unsigned type = r->n_type[0];
    if ((type & AOUT_N_STAB) != 0) continue;
    const char *name;
    if (!name_at(i, &name)) return false;
    kel_vma value = io.get(r->n_value);
    const char *string = nullptr;
    uint32_t flags = KEL_SYM_GLOBAL;
    kel_section *sec;
    // Taken before the index moves on, so an indirection or warning stores its entry in the slot
    // of its first record and the partner's slot stays null.
    const uint64_t slot = i;
    switch (type) {
      case AOUT_N_INDR:
        // A local indirection and its target record are passed over.
        ++i;
        continue;
      case AOUT_N_UNDF | AOUT_N_EXT:
        // An undefined external with value 0 is a plain reference; with any other value it is a
        // common whose size is that value.
        if (value == 0) {
          flags = 0;
          sec = kel_und_section_ptr;
        } else {
          sec = kel_com_section_ptr;
        }
        break;
      case AOUT_N_ABS | AOUT_N_EXT:
        sec = kel_abs_section_ptr;
        break;
      case AOUT_N_TEXT | AOUT_N_EXT:
        // Values in the file are addresses, while the hash table holds offsets into the section:
        // 0x1010 in a section at 0x1000 becomes 0x10. entry_address adds the output address back
        // later.
        sec = text, value -= text->vma;
        break;
      case AOUT_N_DATA | AOUT_N_EXT:
      case AOUT_N_SETV | AOUT_N_EXT:
        sec = data, value -= data->vma;
        break;
      case AOUT_N_BSS | AOUT_N_EXT:
        sec = bss, value -= bss->vma;
        break;
      case AOUT_N_COMM | AOUT_N_EXT:
        sec = kel_com_section_ptr;
        break;
      case AOUT_N_INDR | AOUT_N_EXT:
        if (i + 1 >= count) {
          // The record naming the target is missing.
          _kel_report("%B: indirect symbol `%s' has no target record", kel_diag_object(obj), name);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        ++i;
        // The first record gives the symbol's own name and the second the name it stands for.
        if (!name_at(i, &string)) return false;
        flags = KEL_SYM_GLOBAL | KEL_SYM_INDIRECT;
        sec = kel_ind_section_ptr;
        break;
      case AOUT_N_WARNING:
        if (i + 1 >= count) return true;
        ++i;
        // A warning is the other way round from an indirection: the first record's string is the
        // message and the second names the symbol it is about.
        string = name;
        if (!name_at(i, &name)) return false;
        flags = KEL_SYM_GLOBAL | KEL_SYM_WARNING;
        sec = kel_und_section_ptr;
        break;
      case AOUT_N_WEAKU:
        flags = KEL_SYM_WEAK, sec = kel_und_section_ptr;
        break;
      case AOUT_N_WEAKA:
        flags = KEL_SYM_WEAK, sec = kel_abs_section_ptr;
        break;
      case AOUT_N_WEAKT:
        flags = KEL_SYM_WEAK, sec = text, value -= text->vma;
        break;
      case AOUT_N_WEAKD:
        flags = KEL_SYM_WEAK, sec = data, value -= data->vma;
        break;
      case AOUT_N_WEAKB:
        flags = KEL_SYM_WEAK, sec = bss, value -= bss->vma;
        break;
      case AOUT_N_SETA:
      case AOUT_N_SETA | AOUT_N_EXT:
        flags = KEL_SYM_GLOBAL | KEL_SYM_CONSTRUCTOR, sec = kel_abs_section_ptr;
        break;
      case AOUT_N_SETT:
      case AOUT_N_SETT | AOUT_N_EXT:
        flags = KEL_SYM_GLOBAL | KEL_SYM_CONSTRUCTOR, sec = text, value -= text->vma;
        break;
      case AOUT_N_SETD:
      case AOUT_N_SETD | AOUT_N_EXT:
        flags = KEL_SYM_GLOBAL | KEL_SYM_CONSTRUCTOR, sec = data, value -= data->vma;
        break;
      case AOUT_N_SETB:
      case AOUT_N_SETB | AOUT_N_EXT:
        flags = KEL_SYM_GLOBAL | KEL_SYM_CONSTRUCTOR, sec = bss, value -= bss->vma;
        break;
      default:
        // Local symbols, N_FN and the other records no link sees.
        continue;
    }
    auto **hp = reinterpret_cast<kel_link_hash_entry **>(&entries[slot]);
    if (!add(info, obj, name, flags, sec, value, string, copy, false, hp)) return false;
    kel_link_hash_entry *h = *hp;
    if (h == nullptr) continue;
    // Limits the alignment to the architecture's default power: a common with power 5 where the
    // default is 2 ends with 2.
    if (h->type == kel_link_hash_common && h->u.c.common_info != nullptr &&
        h->u.c.common_info->alignment_power > max_power)
      // a.out cannot record a common's alignment.
      h->u.c.common_info->alignment_power = max_power;
    if (h->type == kel_link_hash_new) {
      // A set element while sets are not built.
      if ((flags & KEL_SYM_CONSTRUCTOR) == 0) KEL_ASSERT(false);
      // The slot is cleared so the final link does not treat an entry nobody defined as this
      // record's symbol.
      entries[slot] = nullptr;
    }
  }
  return true;
}

namespace {

// Whether the (possibly substituted) member OBJ is an a.out object of the
// output's kind whose raw symbols are loaded.
bool load_member(kel *obj, kel_link_info *info) {
  // Checked here because the archive callback can put a different object in the member's place.
  if (!is_aout_object(obj, info->output)) {
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  return get_external_symbols(obj);
}

}  // namespace

// Scans the member's globals for the first one that settles an open symbol, then adds the whole
// member and stops. A common in the member may instead be merged into the hash table without
// pulling the member in.
bool link_check_archive_element(kel *member, kel_link_info *info, kel_link_hash_entry *,
                                const char *, bool *needed) {
  *needed = false;
  if (!load_member(member, info)) return false;
  aout_data *d = adata(member);
  const kel_record_io io(member);
  const uint64_t count = d->external_symbol_count;
  kel_link_hash_table *table = info->link_hash;
  for (uint64_t i = 0; i < count; ++i) {
    const aout_external_nlist *r = record_at(d, i);
    const unsigned type = r->n_type[0];
    const bool weak_def = type == AOUT_N_WEAKA || type == AOUT_N_WEAKT || type == AOUT_N_WEAKD ||
                          type == AOUT_N_WEAKB;
    // The mask keeps the stab bits and the external bit, so this passes external records that are
    // not stabs; the weak definitions are listed separately because some of their type values lack
    // the external bit.
    if (!(((type & 0xe1) == AOUT_N_EXT && type != AOUT_N_FN) || weak_def)) {
      // Warnings and local indirections occupy two records, and the partner must not be examined
      // as a symbol of its own.
      if (type == AOUT_N_WARNING || type == AOUT_N_INDR) ++i;
      continue;
    }
    const uint64_t strx = io.get(r->n_strx);
    if (strx >= d->external_string_size)
      return bad_string_offset(member, strx, d->external_string_size);
    const char *name = d->external_strings + strx;
    // Looks up without creating: a name the link has never mentioned is no reason to load a
    // member.
    kel_link_hash_entry *h = kel_link_hash_lookup(table, name, false, false, true);
    if (h == nullptr || (h->type != kel_link_hash_undefined && h->type != kel_link_hash_common)) {
      if (type == (AOUT_N_INDR | AOUT_N_EXT)) ++i;
      continue;
    }
    bool pull = false;
    if (type == (AOUT_N_TEXT | AOUT_N_EXT) || type == (AOUT_N_DATA | AOUT_N_EXT) ||
        type == (AOUT_N_BSS | AOUT_N_EXT) || type == (AOUT_N_ABS | AOUT_N_EXT) ||
        type == (AOUT_N_INDR | AOUT_N_EXT)) {
      pull = true;
      // For an open common, a setting of 1 lets every definition except text pull the member, 2
      // every one except data, and any other value lets none do so.
      if (h->type == kel_link_hash_common) {
        switch (info->archive_common_skip) {
          case 1:
            pull = type != (AOUT_N_TEXT | AOUT_N_EXT);
            break;
          case 2:
            pull = type != (AOUT_N_DATA | AOUT_N_EXT);
            break;
          default:
            pull = false;
            break;
        }
      }
      if (!pull && type == (AOUT_N_INDR | AOUT_N_EXT)) ++i;
    } else if (type == (AOUT_N_UNDF | AOUT_N_EXT)) {
      const kel_vma value = io.get(r->n_value);
      // A mere reference in the member satisfies nothing.
      if (value == 0) continue;
      if (h->type == kel_link_hash_undefined && h->u.undef.first_ref == nullptr) {
        // Asked for by the client: the member that has it comes in.
        pull = true;
      } else if (h->type == kel_link_hash_undefined) {
        kel *ref_obj = h->u.undef.first_ref;
        auto *ci = static_cast<kel_link_hash_common_info *>(
            kel_hash_allocate(&table->table, sizeof(kel_link_hash_common_info)));
        if (ci == nullptr) return false;
        // The exponent comes from the size and is then held to the architecture's default power,
        // as in link_add_object_symbols.
        unsigned power = kel_log2(value);
        const unsigned max_power =
            member->architecture != nullptr ? member->architecture->default_align_power : 0;
        if (power > max_power) power = max_power;
        ci->alignment_power = power;
        // The common is attached to the object that first referred to the symbol, since this
        // member stays out of the link.
        ci->section = kel_make_section_old_way(ref_obj, "COMMON");
        if (ci->section == nullptr) return false;
        ci->section->flags |= KEL_SEC_ALLOC;
        h->type = kel_link_hash_common;
        h->u.c.common_info = ci;
        h->u.c.size = value;
      } else if (value > h->u.c.size) {
        // Among commons of one name the largest size wins; a smaller one changes nothing.
        h->u.c.size = value;
      }
    } else if (weak_def) {
      // A weak definition satisfies an undefined symbol but does not displace a common.
      pull = h->type == kel_link_hash_undefined;
    }
    if (!pull) continue;

    kel *obj = member;
    // The callback can refuse, which fails the link, or substitute another object, whose symbols
    // must then be loaded before they are added.
    if (!info->callbacks->add_archive_member(info, member, name, &obj)) return false;
    *needed = true;
    if (obj != member && !load_member(obj, info)) return false;
    // One match is enough, as this adds all the member's symbols; continuing the scan would add
    // them again.
    return link_add_object_symbols(obj, info);
  }
  return link_free_symbols(member);
}

bool link_add_symbols(kel *obj, kel_link_info *info) {
  switch (obj->format) {
    case kel_format_object:
      if (adata(obj) == nullptr) {
        kel_set_error(kel_error_wrong_format);
        return false;
      }
      if (!get_external_symbols(obj) || !link_add_object_symbols(obj, info)) return false;
      if (!info->keep_memory) link_free_symbols(obj);
      return true;
    case kel_format_archive:
      // Archives are searched by the generic code, which calls back for members that may be
      // needed.
      return _kel_generic_link_add_archive_symbols(obj, info, link_check_archive_element);
    default:
      kel_set_error(kel_error_wrong_format);
      return false;
  }
}

// ---- The final link ----

namespace {

// N_BINCL and N_EINCL bracket the stabs of an include file; N_EXCL replaces such a group when the
// same content has already been written.
constexpr unsigned N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2;
// Counted in records, not bytes.
constexpr uint32_t symbol_block = 2048;

// The working state of one final link, passed to every helper. It owns its buffers, the string
// table and the include table, so any early return from final_link releases them.
struct final_link_info {
  kel_link_info *info;
  kel *out;
  // The next write position of each area; they move forward as records are written, while the
  // output's own record keeps the starting positions.
  kel_file_ptr treloff, dreloff, symoff;
  kel_stringtab *strtab;
  kel_hash_table includes;
  bool includes_made;
  kel_heap_ptr<uint8_t> contents;
  kel_heap_ptr<uint8_t> relocs;
  // Maps an input symbol index to its output index, with -1 for a record not written. It is
  // refilled for each input, so it is valid only while that input is being linked.
  kel_heap_ptr<int32_t> symbol_map;
  kel_heap_ptr<uint8_t> output_syms;
  uint32_t in_block;
  // Set when a traversal step failed; the walk stops and the link fails.
  bool failed;

  // The tests matter because final_link can fail before either table exists.
  ~final_link_info() {
    if (strtab != nullptr) _kel_stringtab_free(strtab);
    if (includes_made) kel_hash_table_free(&includes);
  }
};

bool flush_symbols(final_link_info *fl) {
  const kel_size_type n = kel_size_type{fl->in_block} * AOUT_SYMBOL_SIZE;
  if (n == 0) return true;
  fl->in_block = 0;
  // Seeks every time because section contents and relocations are written elsewhere in the same
  // file between two flushes.
  if (kel_seek(fl->out, fl->symoff, SEEK_SET) != 0 ||
      kel_bwrite(fl->output_syms.get(), n, fl->out) != static_cast<kel_file_ptr>(n))
    return false;
  fl->symoff += static_cast<kel_file_ptr>(n);
  return true;
}

// Appends one record to the output symbol table; its index is the count of
// records before it.
bool put_symbol(final_link_info *fl, unsigned type, unsigned other, unsigned desc, const char *name,
                kel_vma value, int32_t *index) {
  aout_data *d = adata(fl->out);
  // Indices are held in signed 32-bit fields whose negative values have meanings of their own, so
  // the count must stay below that range.
  if (d->external_symbol_count >= 0x7fffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  // A null or empty name keeps offset 0 and takes no room in the string table.
  uint64_t strx = 0;
  if (name != nullptr && name[0] != 0) {
    // Equal names share one string unless the output asks for the traditional format.
    const bool share = (fl->out->flags & KEL_FLAG_TRADITIONAL) == 0;
    const kel_size_type off = _kel_stringtab_add(fl->strtab, name, share, false);
    if (off == static_cast<kel_size_type>(-1)) return false;
    // The file's string table begins with its 4-byte size, which the offsets include: a string at
    // 10 in the table is recorded as 14.
    strx = off + 4;
    if (strx > 0xffffffffu) {
      kel_set_error(kel_error_file_too_big);
      return false;
    }
  }
  const kel_record_io io(fl->out);
  auto *ext =
      kel_record_at<aout_external_nlist>(fl->output_syms.get() + fl->in_block * AOUT_SYMBOL_SIZE);
  io.put(strx, ext->n_strx);
  io.put(type & 0xff, ext->n_type);
  io.put(other & 0xff, ext->n_other);
  io.put(desc & 0xffff, ext->n_desc);
  io.put(value & 0xffffffffu, ext->n_value);
  *index = static_cast<int32_t>(d->external_symbol_count++);
  // Flushing on the last free slot keeps in_block below the block size whenever a record is
  // stored.
  if (++fl->in_block == symbol_block) return flush_symbols(fl);
  return true;
}

// The address in the output of offset 0 of input section SEC.
kel_vma output_address(const kel_section *sec) {
  // Absolute symbols do not move, and a section with no place in the output counts as address 0.
  if (sec == nullptr || kel_is_abs_section(sec) || sec->output_section == nullptr) return 0;
  return sec->output_section->vma + sec->output_offset;
}

// The a.out type of the output section a defined entry lies in.
unsigned output_type(final_link_info *fl, const kel_link_hash_entry *h) {
  const kel_section *sec = h->u.def.section;
  const kel_section *os = sec != nullptr ? sec->output_section : nullptr;
  // A definition in a section that was left out of the output is written as absolute.
  if (os == nullptr || kel_is_abs_section(sec)) return AOUT_N_ABS;
  KEL_ASSERT(kel_is_abs_section(os) || os->owner == fl->out);
  const aout_data *d = adata(fl->out);
  if (os == d->text_section) return AOUT_N_TEXT;
  if (os == d->data_section) return AOUT_N_DATA;
  if (os == d->bss_section) return AOUT_N_BSS;
  return AOUT_N_ABS;
}

// The hash table's value is relative to its input section: offset 0x10 in a section put at 0x300
// of an output section at 0x1000 gives 0x1310.
kel_vma entry_address(const kel_link_hash_entry *h) {
  return h->u.def.value + output_address(h->u.def.section);
}

unsigned weak_type(unsigned section_type) {
  switch (section_type) {
    case AOUT_N_TEXT:
      return AOUT_N_WEAKT;
    case AOUT_N_DATA:
      return AOUT_N_WEAKD;
    case AOUT_N_BSS:
      return AOUT_N_WEAKB;
    default:
      return AOUT_N_WEAKA;
  }
}

// Writes one global unless it already has a record. Used as the closing traversal's callback and
// also directly when a relocation needs an index. A false result comes with fl->failed set, which
// is how callers tell failure apart after the traversal.
bool write_other_symbol(kel_link_hash_entry *entry, void *data) {
  auto *fl = static_cast<final_link_info *>(data);
  if (fl->failed) return false;
  kel_link_hash_entry *h = entry;
  if (h->type == kel_link_hash_warning) {
    h = h->u.i.link;
    // A warning that leads to no entry, or to one never filled in, has nothing to write.
    if (h == nullptr || h->type == kel_link_hash_new) return true;
  }
  kel *out = fl->out;
  // The hook runs before the written test, so it also sees symbols that an input has already put
  // in the table.
  const aout_backend_data *be = backend(out);
  if (be != nullptr && be->write_dynamic_symbol != nullptr &&
      !be->write_dynamic_symbol(out, fl->info, aentry(h))) {
    fl->failed = true;
    return false;
  }
  aout_link_hash_entry *ah = aentry(h);
  if (ah->written) return true;
  // Set even when stripping then suppresses the record, so the question is not raised again.
  ah->written = 1;
  const unsigned strip = fl->info->strip;
  // An output_index of -2 overrides stripping, since a relocation cannot refer to a symbol without
  // a record.
  if (ah->output_index != -2 &&
      (strip == KEL_LINK_STRIP_ALL ||
       (strip == KEL_LINK_STRIP_SOME && !kept_name(fl->info, h->root.string))))
    return true;
  unsigned type;
  kel_vma value = 0;
  switch (h->type) {
    case kel_link_hash_undefined:
      type = AOUT_N_UNDF | AOUT_N_EXT;
      break;
    case kel_link_hash_undefweak:
      type = AOUT_N_WEAKU;
      break;
    case kel_link_hash_defined:
      type = output_type(fl, h) | AOUT_N_EXT;
      value = entry_address(h);
      break;
    case kel_link_hash_defweak:
      type = weak_type(output_type(fl, h));
      value = entry_address(h);
      break;
    case kel_link_hash_common:
      type = AOUT_N_UNDF | AOUT_N_EXT;
      // A symbol still common in the output keeps its size as value, the same form
      // link_add_object_symbols reads.
      value = h->u.c.size;
      break;
    default:
      // New and indirect entries have no record.
      return true;
  }
  int32_t index;
  if (!put_symbol(fl, type, 0, 0, h->root.string, value, &index)) {
    fl->failed = true;
    return false;
  }
  // Replaces -1 or -2 with the real index, which extern_index and reloc_link_order pick up on
  // return.
  ah->output_index = index;
  return true;
}

// The include-file total of the records after the N_BINCL at FIRST: the
// name bytes (signed) of the records at its own level, leaving out the
// digits after each '('.
bool include_total(kel *in_obj, const aout_data *d, uint64_t first, uint64_t *out_total) {
  const kel_record_io io(in_obj);
  uint64_t total = 0;
  // Counts open nested include files; their records are left to the totals of their own N_BINCL.
  unsigned nest = 0;
  for (uint64_t j = first + 1; j < d->external_symbol_count; ++j) {
    const aout_external_nlist *r = record_at(d, j);
    const unsigned t = r->n_type[0];
    if (t == N_BINCL) {
      ++nest;
    } else if (t == N_EINCL) {
      if (nest == 0) break;
      --nest;
    } else if (nest == 0) {
      const uint64_t strx = io.get(r->n_strx);
      if (strx >= d->external_string_size)
        return bad_string_offset(in_obj, strx, d->external_string_size);
      for (const char *s = d->external_strings + strx; *s != 0; ++s) {
        total += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s)));
        // File numbers differ between compilations of the same header, so they are skipped:
        // "(3,4)" and "(17,4)" both add 40 + 44 + 52 + 41 = 177.
        if (*s == '(')
          while (s[1] >= '0' && s[1] <= '9') ++s;
      }
    }
  }
  *out_total = total;
  return true;
}

// Marks the records of an excluded include file, up to and including its
// N_EINCL, as not to be written.
void exclude_include(const aout_data *d, int32_t *map, uint64_t first) {
  // Records inside a nested include file, its N_BINCL and N_EINCL among them, are left unmarked,
  // so the nested file is judged separately when the main loop reaches it.
  unsigned nest = 0;
  for (uint64_t j = first + 1; j < d->external_symbol_count; ++j) {
    const unsigned t = record_at(d, j)->n_type[0];
    if (t == N_BINCL) {
      ++nest;
    } else if (t == N_EINCL) {
      if (nest == 0) {
        map[j] = -1;
        break;
      }
      --nest;
    } else if (nest == 0) {
      map[j] = -1;
    }
  }
}

// Writes this input's share of the symbol table and fills the map. Each record is resolved through
// its hash entry, tested against the strip and discard settings, given its output value and then
// appended. A record dropped on the way keeps -1 in the map.
bool write_input_symbols(final_link_info *fl, kel *in_obj) {
  kel_link_info *info = fl->info;
  const unsigned strip = info->strip, discard = info->discard;
  aout_data *d = adata(in_obj);
  const kel_record_io io(in_obj);
  int32_t index;

  // A text symbol with the input's file name comes ahead of its own symbols, unless stripping or
  // discarding rules it out.
  if (!(strip == KEL_LINK_STRIP_ALL ||
        (strip == KEL_LINK_STRIP_SOME && !kept_name(info, in_obj->filename)) ||
        discard == KEL_LINK_DISCARD_ALL) &&
      !put_symbol(fl, AOUT_N_TEXT, 0, 0, in_obj->filename, output_address(d->text_section), &index))
    return false;

  const uint64_t count = d->external_symbol_count;
  int32_t *map = fl->symbol_map.get();
  // The buffer still holds the previous input's indices. Zero stands for "not visited yet" and
  // must differ from -1, which exclude_include uses to mark records ahead of the loop.
  for (uint64_t i = 0; i < count; ++i) map[i] = 0;
  aout_link_hash_entry **entries = d->symbol_link_entries;
  bool pass = false, skip_next = false;
  kel_section *text = d->text_section, *data = d->data_section, *bss = d->bss_section;

  for (uint64_t i = 0; i < count; ++i) {
    if (map[i] == -1) continue;
    // Assumes the record will be dropped, so each continue below leaves the right answer.
    map[i] = -1;
    const aout_external_nlist *r = record_at(d, i);
    unsigned type = r->n_type[0];
    const uint64_t strx = io.get(r->n_strx);
    if (strx >= d->external_string_size)
      return bad_string_offset(in_obj, strx, d->external_string_size);
    const char *name = d->external_strings + strx;
    const kel_vma raw = io.get(r->n_value);
    kel_vma value = raw;
    kel_link_hash_entry *h = nullptr;

    if (pass) {
      // The target of an indirection or a warning, written as it is.
      pass = false;
    } else if (skip_next) {
      // Drops the target record of an indirection that was itself resolved or already written.
      skip_next = false;
      continue;
    } else {
      h = entries != nullptr && entries[i] != nullptr ? &entries[i]->root : nullptr;
      kel_link_hash_entry *hresolved = h;
      if (h != nullptr) {
        // For a warning the record's own string is the message, so the entry's name must not
        // replace it.
        if (h->type != kel_link_hash_warning) name = h->root.string;
        if (h->type == kel_link_hash_indirect || h->type == kel_link_hash_warning) {
          hresolved = follow_links(info->link_hash, h);
          // Stores the end of the chain, so relocations against this record meet the final entry
          // directly.
          entries[i] = aentry(hresolved);
        }
        // Another input, or a forced write, has already produced the record; relocations here
        // share its index. The partner of an indirection or warning is skipped along with it.
        if (aentry(h)->written) {
          if ((type & ~AOUT_N_EXT) == AOUT_N_INDR || type == AOUT_N_WARNING) skip_next = true;
          map[i] = aentry(h)->output_index;
          continue;
        }
      }
      bool drop = false;
      switch (strip) {
        case KEL_LINK_STRIP_DEBUGGER:
          drop = (type & AOUT_N_STAB) != 0;
          break;
        case KEL_LINK_STRIP_SOME:
          drop = !kept_name(info, name);
          break;
        case KEL_LINK_STRIP_ALL:
          drop = true;
          break;
        default:
          break;
      }
      if (drop) {
        // Keeps the closing traversal from writing the stripped symbol after all. A relocation
        // that needs it can still clear the flag through extern_index.
        if (h != nullptr) aentry(h)->written = 1;
        continue;
      }

      kel_section *symsec = nullptr;
      // The mask removes the stab and external bits, so a stab whose section bits say text is
      // moved along with the text like an ordinary symbol.
      const unsigned t = type & AOUT_N_TYPE;
      const bool set_element = t >= AOUT_N_SETA && t <= AOUT_N_SETB && (type & AOUT_N_STAB) == 0;
      if (t == AOUT_N_TEXT || type == AOUT_N_WEAKT) {
        symsec = text;
      } else if (t == AOUT_N_DATA || type == AOUT_N_WEAKD) {
        symsec = data;
      } else if (t == AOUT_N_BSS || type == AOUT_N_WEAKB) {
        symsec = bss;
      } else if (t == AOUT_N_ABS || type == AOUT_N_WEAKA) {
        symsec = kel_abs_section_ptr;
      } else if ((t == AOUT_N_INDR &&
                  (hresolved == nullptr ||
                   !(is_defined(hresolved) || hresolved->type == kel_link_hash_common))) ||
                 type == AOUT_N_WARNING) {
        // An indirection that did not resolve to a definition or a common, or a warning, is
        // written as it stands, and so is the record after it.
        pass = true;
      } else if ((type & AOUT_N_STAB) != 0) {
        // Other stabs keep their value.
      } else {
        // A resolved indirection becomes an ordinary symbol, so the record naming its target is no
        // longer wanted.
        if (t == AOUT_N_INDR) skip_next = true;
        if (hresolved == nullptr) {
          switch (t) {
            case AOUT_N_SETT:
              symsec = text;
              break;
            case AOUT_N_SETD:
              symsec = data;
              break;
            case AOUT_N_SETB:
              symsec = bss;
              break;
            case AOUT_N_SETA:
              symsec = kel_abs_section_ptr;
              break;
            default:
              value = 0;
              break;
          }
        } else if (is_defined(hresolved)) {
          const unsigned ot = output_type(fl, hresolved);
          // The address comes from the hash entry and not from this record, whose own value is 0
          // for a plain reference.
          value = entry_address(hresolved);
          if (set_element) type |= AOUT_N_EXT;
          if (hresolved->type == kel_link_hash_defined)
            type = (type & (AOUT_N_EXT | AOUT_N_STAB)) | ot;
          else
            type = weak_type(ot);
        } else if (hresolved->type == kel_link_hash_common) {
          // An indirection resolved to a common is written as the common.
          type = AOUT_N_UNDF | AOUT_N_EXT;
          // The merged size, which may be larger than the one this input asked for.
          value = hresolved->u.c.size;
        } else if (hresolved->type == kel_link_hash_undefweak) {
          type = AOUT_N_WEAKU;
          value = 0;
        } else {
          value = 0;
        }
      }
      // Takes off the input section's address and adds the output one: 0x1010 in a section at
      // 0x1000 that now lies at 0x8000 becomes 0x8010.
      if (symsec != nullptr)
        value = kel_is_abs_section(symsec) ? raw : output_address(symsec) + (raw - symsec->vma);

      if (h != nullptr) {
        aentry(h)->written = 1;
        // This is the index put_symbol will give the record below, so nothing may be appended to
        // the table between here and that call.
        aentry(h)->output_index = static_cast<int32_t>(adata(fl->out)->external_symbol_count);
      } else if (!set_element) {
        // Discarding concerns symbols without a hash entry; stabs survive the local-label rule but
        // not the rule that discards everything.
        if (discard == KEL_LINK_DISCARD_ALL) continue;
        if (discard == KEL_LINK_DISCARD_L && (type & AOUT_N_STAB) == 0 &&
            in_obj->target->is_local_label_name(in_obj, name))
          continue;
      }

      if (type == N_BINCL) {
        uint64_t total;
        if (!include_total(in_obj, d, i, &total)) return false;
        // Include files are matched by name and then by total, so two versions of a header under
        // one name each keep their full stabs.
        auto *inc = reinterpret_cast<aout_link_includes_entry *>(
            kel_hash_lookup(&fl->includes, name, true, !info->keep_memory));
        if (inc == nullptr) return false;
        aout_link_includes_totals *tt = inc->totals;
        while (tt != nullptr && tt->total != total) tt = tt->next;
        if (tt != nullptr) {
          // The N_BINCL record itself turns into the N_EXCL, and the records at its own level are
          // marked in the map before the loop gets to them.
          type = N_EXCL;
          exclude_include(d, map, i);
        } else {
          tt = static_cast<aout_link_includes_totals *>(
              kel_hash_allocate(&fl->includes, sizeof(aout_link_includes_totals)));
          if (tt == nullptr) return false;
          tt->total = total;
          tt->next = inc->totals;
          inc->totals = tt;
        }
        // Both the first copy and later exclusions carry the total, which ties an N_EXCL to the
        // N_BINCL it stands for.
        value = total;
      }
    }
    if (!put_symbol(fl, type, r->n_other[0], static_cast<unsigned>(io.get(r->n_desc)), name, value,
                    &index))
      return false;
    // For a global this equals the output_index stored above.
    map[i] = index;
  }
  return true;
}

bool unexpected_reloc(final_link_info *fl, kel *in_obj) {
  fl->info->callbacks->einfo("%P: %B: unexpected relocation type\n", in_obj);
  kel_set_error(kel_error_bad_value);
  return false;
}

bool bad_reloc(kel *in_obj, kel_section *sec, const char *what, uint64_t value) {
  _kel_report("%B(%A): relocation %s %#" PRIx64 " is out of range", kel_diag_object(in_obj),
              kel_diag_section(sec), what, value);
  kel_set_error(kel_error_bad_value);
  return false;
}

// The input section a record that is not extern names by its index, or
// null for an index no section has.
kel_section *index_section(kel *in_obj, uint32_t index) {
  aout_data *d = adata(in_obj);
  // The mask drops the external bit, so a section type counts the same with or without it.
  switch (index & 0x1e) {
    case 0:
    case AOUT_N_ABS:
      return kel_abs_section_ptr;
    case AOUT_N_TEXT:
      return d->text_section;
    case AOUT_N_DATA:
      return d->data_section;
    case AOUT_N_BSS:
      return d->bss_section;
    default:
      return nullptr;
  }
}

// How far a section moved: input address 0x1000 placed at 0x1300 gives 0x300. The result may be
// negative, hence the signed type.
int64_t section_delta(const kel_section *sec) {
  if (kel_is_abs_section(sec)) return 0;
  return static_cast<int64_t>(output_address(sec) - sec->vma);
}

uint32_t output_section_index(final_link_info *fl, const kel_link_hash_entry *h) {
  return output_type(fl, h);
}

// The output index a relocatable link's record against an extern symbol
// that stays extern gets.
bool extern_index(final_link_info *fl, kel *in_obj, kel_section *sec, uint32_t old_index,
                  kel_link_hash_entry *h, kel_vma place, uint32_t *out_index) {
  // The map answers directly if the input's record was written; the rest handles symbols that were
  // stripped, discarded or written for another input.
  int32_t m = fl->symbol_map.get()[old_index];
  if (m == -1) {
    if (h != nullptr) {
      aout_link_hash_entry *ah = aentry(h);
      if (ah->output_index < 0) {
        // Clearing the flag together with -2 makes write_other_symbol produce a record even where
        // stripping had suppressed it.
        ah->output_index = -2;
        ah->written = 0;
        if (!write_other_symbol(h, fl) && fl->failed) return false;
      }
      m = ah->output_index;
    } else {
      aout_data *d = adata(in_obj);
      const uint64_t strx = kel_record_io(in_obj).get(record_at(d, old_index)->n_strx);
      const char *name = strx < d->external_string_size ? d->external_strings + strx : "";
      // A local that was dropped has no entry to write from, so the caller is told and the record
      // falls back to index 0.
      fl->info->callbacks->unattached_reloc(fl->info, name, in_obj, sec, place);
      m = 0;
    }
  }
  if (m < 0) m = 0;
  // The index must fit the three bytes that put_index stores.
  if (static_cast<uint32_t>(m) >= (1u << 24)) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  *out_index = static_cast<uint32_t>(m);
  return true;
}

// Gives an empty string and never null, so it can be used directly in diagnostics.
const char *raw_name(kel *in_obj, uint32_t index) {
  aout_data *d = adata(in_obj);
  if (index >= d->external_symbol_count) return "";
  const uint64_t strx = kel_record_io(in_obj).get(record_at(d, index)->n_strx);
  return strx < d->external_string_size ? d->external_strings + strx : "";
}

bool check_result(final_link_info *fl, kel_reloc_status st, const kel_reloc_howto *howto,
                  kel_link_hash_entry *h, bool is_extern, kel *in_obj, uint32_t index,
                  kel_section *sec, kel_vma place, kel_vma addend) {
  if (st == kel_reloc_ok) return true;
  // An overflow is passed to the client and the link goes on; any other bad status fails it. A
  // name is supplied only when there is no hash entry to take it from.
  if (st == kel_reloc_overflow) {
    const char *name = nullptr;
    if (h == nullptr) {
      if (is_extern) {
        name = raw_name(in_obj, index);
      } else {
        const kel_section *s = index_section(in_obj, index);
        name = s != nullptr ? s->name : "*ABS*";
      }
    }
    fl->info->callbacks->reloc_overflow(fl->info, h, name, howto->name, addend, in_obj, sec, place);
    return true;
  }
  return bad_reloc(in_obj, sec, "place", place);
}

// The howto's size is a code and not a byte count: 0, 1 and 2 stand for 1, 2 and 4 bytes, and
// other values are taken as 8.
uint64_t field_bytes(const kel_reloc_howto *howto) {
  switch (howto->size) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
      return 4;
    default:
      return 8;
  }
}

// Handles records whose addend lies in the section contents. In a relocatable link it edits both
// the contents and the records, which link_input_section then writes out; otherwise it applies the
// relocations to the contents and the records are done with.
bool relocate_std(final_link_info *fl, kel *in_obj, kel_section *sec, uint8_t *relocs,
                  uint64_t rel_size, uint8_t *contents) {
  kel_link_info *info = fl->info;
  const bool relocatable = info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  const bool pic =
      info->output_kind == KEL_LINK_OUTPUT_PIE || info->output_kind == KEL_LINK_OUTPUT_SHARED;
  const bool big = is_big(in_obj);
  const std_bits &b = big ? std_bits_big : std_bits_little;
  const kel_record_io io(in_obj);
  aout_data *d = adata(in_obj);
  aout_link_hash_entry **entries = d->symbol_link_entries;
  const uint64_t symbol_count = d->external_symbol_count;
  const aout_backend_data *be = backend(fl->out);
  const int64_t own_delta = section_delta(sec);
  const uint64_t n = rel_size / AOUT_STD_RELOC_SIZE;

  for (uint64_t k = 0; k < n; ++k) {
    auto *r = kel_record_at<aout_external_std_reloc>(relocs + k * AOUT_STD_RELOC_SIZE);
    const int64_t place_signed = io.get_signed(r->r_address);
    uint32_t index = get_index(r->r_index, big);
    const uint8_t bits = r->r_bits[0];
    const bool pcrel = (bits & b.pcrel) != 0;
    const bool is_extern = (bits & b.ext) != 0;
    const bool baserel = (bits & b.baserel) != 0;
    // The flag bits form the table row. A big-endian byte of 0xc0 has the pc-relative bit and
    // length 2, so row 2 + 4 = 6; the little-endian byte 0x05 means the same.
    const unsigned row = ((bits & b.length_mask) >> b.length_shift) + 4 * pcrel + 8 * baserel +
                         16 * ((bits & b.jmptable) != 0) + 32 * ((bits & b.relative) != 0);
    // Rejects rows past the table, rows without a name, and the two with length code 3 and either
    // no flag or just the pc-relative one.
    if (row >= std_howto_count || std_howto_table[row].name == nullptr || row == 3 || row == 7)
      return unexpected_reloc(fl, in_obj);
    const kel_reloc_howto *howto = &std_howto_table[row];
    const kel_vma place = static_cast<kel_vma>(place_signed);
    // Comparing with sec->size - place avoids an overflowing sum: in a section of 10 bytes a
    // 4-byte field at 7 fails, since only 3 bytes remain. The test on place must come first to
    // keep the subtraction from wrapping.
    if (place_signed < 0 || place > sec->size || field_bytes(howto) > sec->size - place)
      return bad_reloc(in_obj, sec, "address", place);
    if (is_extern && index >= symbol_count) return bad_reloc(in_obj, sec, "symbol index", index);
    // A null entry here means a local symbol or one that the add phase passed over.
    kel_link_hash_entry *h = is_extern && entries != nullptr && entries[index] != nullptr
                                 ? &entries[index]->root
                                 : nullptr;
    kel_section *target = nullptr;
    if (!is_extern) {
      target = index_section(in_obj, index);
      if (target == nullptr) return bad_reloc(in_obj, sec, "section index", index);
    }

    if (relocatable) {
      int64_t relocation = 0;
      if (is_extern && is_defined(h)) {
        // A defined symbol needs no name any more: the record becomes one against the output
        // section, and the symbol's address goes into the field.
        r->r_bits[0] = static_cast<uint8_t>(bits & ~b.ext);
        put_index(output_section_index(fl, h), r->r_index, big);
        relocation = static_cast<int64_t>(entry_address(h));
      } else if (is_extern) {
        uint32_t m;
        if (!extern_index(fl, in_obj, sec, index, h, place, &m)) return false;
        put_index(m, r->r_index, big);
      } else {
        // The index can stay as it is, since it names a section type and not a symbol; just the
        // section's movement is added.
        relocation = section_delta(target);
      }
      const kel_vma new_address = place + sec->output_offset;
      // The record's address field has 32 bits.
      if (new_address > 0xffffffffu) return bad_reloc(in_obj, sec, "address", new_address);
      io.put(new_address, r->r_address);
      // If both ends move, a pc-relative distance changes by the difference: a target moved by
      // 0x200 and a place moved by 0x80 leave 0x180 to add.
      if (pcrel) relocation -= own_delta;
      if (relocation != 0) {
        const kel_reloc_status st = _kel_relocate_contents(
            howto, in_obj, static_cast<kel_vma>(relocation), contents + place);
        if (!check_result(fl, st, howto, h, is_extern, in_obj, index, sec, place, 0)) return false;
      }
      continue;
    }

    kel_vma relocation = 0;
    bool undefined = false;
    if (is_extern) {
      if (is_defined(h))
        relocation = entry_address(h);
      else if (h != nullptr && h->type == kel_link_hash_undefweak)
        relocation = 0;
      else
        undefined = true;
    } else {
      relocation = static_cast<kel_vma>(section_delta(target));
      // The stored field was computed against the section's input address, which is added back
      // because the final relocation works from the place's output address.
      if (pcrel) relocation += sec->vma;
    }
    if (be != nullptr && be->check_dynamic_reloc != nullptr) {
      bool skip = false;
      // The hook may change the value or take the relocation over entirely. It runs before the
      // undefined-symbol report, so a relocation it takes over is not reported.
      if (!be->check_dynamic_reloc(info, in_obj, sec, h != nullptr ? aentry(h) : nullptr, r,
                                   contents, &skip, &relocation))
        return false;
      if (skip) continue;
    }
    // Base-relative records and position-independent outputs are not reported. After a report the
    // relocation is still applied, with whatever value the hook left, so one run can show several
    // undefined symbols.
    if (undefined && !baserel && !pic)
      info->callbacks->undefined_symbol(
          info, h != nullptr ? h->root.string : raw_name(in_obj, index), in_obj, sec, place, true);
    const kel_reloc_status st =
        _kel_final_link_relocate(howto, in_obj, sec, contents, place, relocation, 0);
    if (!check_result(fl, st, howto, h, is_extern, in_obj, index, sec, place, 0)) return false;
  }
  return true;
}

// The counterpart of relocate_std for records that carry their own addend. A relocatable link
// therefore changes the record alone and leaves the section contents as they were read.
bool relocate_ext(final_link_info *fl, kel *in_obj, kel_section *sec, uint8_t *relocs,
                  uint64_t rel_size, uint8_t *contents) {
  kel_link_info *info = fl->info;
  const bool relocatable = info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  const bool pic =
      info->output_kind == KEL_LINK_OUTPUT_PIE || info->output_kind == KEL_LINK_OUTPUT_SHARED;
  const bool big = is_big(in_obj);
  const kel_record_io io(in_obj);
  aout_data *d = adata(in_obj);
  aout_link_hash_entry **entries = d->symbol_link_entries;
  const uint64_t symbol_count = d->external_symbol_count;
  const aout_backend_data *be = backend(fl->out);
  const int64_t own_delta = section_delta(sec);
  const uint64_t n = rel_size / AOUT_EXT_RELOC_SIZE;

  for (uint64_t k = 0; k < n; ++k) {
    auto *r = kel_record_at<aout_external_ext_reloc>(relocs + k * AOUT_EXT_RELOC_SIZE);
    const int64_t place_signed = io.get_signed(r->r_address);
    const uint32_t index = get_index(r->r_index, big);
    const uint8_t tb = r->r_type[0];
    // The extern bit and the type share a byte, laid out by byte order: an extern record of type 9
    // is 0x89 in big-endian form and 0x49 in little-endian form.
    const bool is_extern = big ? (tb & 0x80) != 0 : (tb & 0x01) != 0;
    const unsigned type = big ? tb & 0x1f : tb >> 3;
    const int64_t addend = io.get_signed(r->r_addend);
    if (type >= ext_howto_count) return unexpected_reloc(fl, in_obj);
    const kel_reloc_howto *howto = &ext_howto_table[type];
    const kel_vma place = static_cast<kel_vma>(place_signed);
    if (place_signed < 0 || place > sec->size || field_bytes(howto) > sec->size - place)
      return bad_reloc(in_obj, sec, "address", place);
    const bool base_type = type == 14 || type == 15 || type == 16;
    // The base-relative types always name a symbol record.
    if ((is_extern || base_type) && index >= symbol_count)
      return bad_reloc(in_obj, sec, "symbol index", index);
    kel_link_hash_entry *h = is_extern && entries != nullptr && entries[index] != nullptr
                                 ? &entries[index]->root
                                 : nullptr;
    kel_section *target = nullptr;
    if (!is_extern && !base_type) {
      target = index_section(in_obj, index);
      if (target == nullptr) return bad_reloc(in_obj, sec, "section index", index);
    }

    if (relocatable) {
      int64_t relocation = 0;
      if (base_type) {
        // These types refer to a symbol record whether or not the extern bit is set, so they are
        // renumbered through the map and never turned into section records.
        int32_t m = fl->symbol_map.get()[index];
        if (m == -1) {
          info->callbacks->unattached_reloc(info, raw_name(in_obj, index), in_obj, sec, place);
          m = 0;
        }
        if (m < 0 || static_cast<uint32_t>(m) >= (1u << 24)) {
          kel_set_error(kel_error_file_too_big);
          return false;
        }
        put_index(static_cast<uint32_t>(m), r->r_index, big);
      } else if (is_extern && is_defined(h)) {
        r->r_type[0] = static_cast<uint8_t>(tb & ~(big ? 0x80 : 0x01));
        put_index(output_section_index(fl, h), r->r_index, big);
        relocation = static_cast<int64_t>(entry_address(h));
      } else if (is_extern) {
        uint32_t m;
        if (!extern_index(fl, in_obj, sec, index, h, place, &m)) return false;
        put_index(m, r->r_index, big);
      } else {
        relocation = section_delta(target);
      }
      // A howto that already counts the place's offset in its value needs no correction for the
      // section's own movement.
      if (howto->pc_relative && !howto->pc_offset_included) relocation -= own_delta;
      // An addend of 4 against a section that moved by 0x200 becomes 0x204; the sum is cut to the
      // 32 bits of the field.
      if (relocation != 0)
        io.put(static_cast<uint64_t>(addend + relocation) & 0xffffffffu, r->r_addend);
      const kel_vma new_address = place + sec->output_offset;
      if (new_address > 0xffffffffu) return bad_reloc(in_obj, sec, "address", new_address);
      io.put(new_address, r->r_address);
      continue;
    }

    kel_vma relocation = 0;
    bool undefined = false;
    if (is_extern) {
      if (is_defined(h))
        relocation = entry_address(h);
      else if (h != nullptr && h->type == kel_link_hash_undefweak)
        relocation = 0;
      else
        undefined = true;
    } else if (base_type) {
      // A base-relative record without the extern bit has no hash entry to consult, so the address
      // comes from the raw symbol: its value plus the movement of the section its type names.
      const aout_external_nlist *sym = record_at(d, index);
      const unsigned st = sym->n_type[0];
      kel_section *ss;
      switch (st) {
        case AOUT_N_TEXT:
        case AOUT_N_TEXT | AOUT_N_EXT:
        case AOUT_N_WEAKT:
          ss = d->text_section;
          break;
        case AOUT_N_DATA:
        case AOUT_N_DATA | AOUT_N_EXT:
        case AOUT_N_WEAKD:
          ss = d->data_section;
          break;
        case AOUT_N_BSS:
        case AOUT_N_BSS | AOUT_N_EXT:
        case AOUT_N_WEAKB:
          ss = d->bss_section;
          break;
        case AOUT_N_ABS:
        case AOUT_N_ABS | AOUT_N_EXT:
        case AOUT_N_WEAKA:
          ss = kel_abs_section_ptr;
          break;
        default:
          return bad_reloc(in_obj, sec, "symbol type", st);
      }
      relocation = static_cast<kel_vma>(section_delta(ss)) + io.get(sym->n_value);
    } else {
      relocation = static_cast<kel_vma>(section_delta(target));
      // Restores the input section's address for pc-relative records against a section, as
      // relocate_std does.
      if (howto->pc_relative) relocation += sec->vma;
    }
    if (be != nullptr && be->check_dynamic_reloc != nullptr) {
      bool skip = false;
      if (!be->check_dynamic_reloc(info, in_obj, sec, h != nullptr ? aentry(h) : nullptr, r,
                                   contents, &skip, &relocation))
        return false;
      if (skip) continue;
    }
    if (undefined && !base_type && !pic)
      info->callbacks->undefined_symbol(
          info, h != nullptr ? h->root.string : raw_name(in_obj, index), in_obj, sec, place, true);
    // This type reads the word through the input target and stores the sum in little-endian order,
    // so it cannot go through the common routine. No overflow is reported for it.
    if (type == 26) {
      const uint64_t word = in_obj->target->get_32(contents + place);
      kel_putl32(word + relocation + static_cast<kel_vma>(addend), contents + place);
      continue;
    }
    const kel_reloc_status st = _kel_final_link_relocate(howto, in_obj, sec, contents, place,
                                                         relocation, static_cast<kel_vma>(addend));
    if (!check_result(fl, st, howto, h, is_extern, in_obj, index, sec, place,
                      static_cast<kel_vma>(addend)))
      return false;
  }
  return true;
}

// Compares the moving write positions with the start of the next area: text relocations must end
// before the data relocations, and both before the symbols. Crossing a limit means the sizes
// counted at the start of final_link were too small.
bool check_positions(final_link_info *fl) {
  const aout_data *od = adata(fl->out);
  if (fl->treloff > od->data_section->reloc_file_offset || fl->treloff > od->symbol_file_offset ||
      fl->dreloff > od->symbol_file_offset) {
    _kel_report("%B: relocations overrun their area", kel_diag_object(fl->out));
    kel_set_error(kel_error_bad_value);
    return false;
  }
  return true;
}

// Reads contents and relocations into the shared buffers, relocates, and writes the results. The
// buffers were sized for the largest input before the link began, so no check is made here.
bool link_input_section(final_link_info *fl, kel *in_obj, kel_section *sec, kel_file_ptr *reloff,
                        uint64_t rel_size) {
  const uint64_t size = sec->size;
  uint8_t *contents = fl->contents.get();
  if (size != 0 && !kel_get_section_contents(in_obj, sec, contents, 0, size)) return false;
  const uint64_t entry_size = adata(in_obj)->reloc_entry_size;
  // Ignores an incomplete last record, matching the rounded sizes final_link adds up: 20 bytes of
  // 8-byte records become 16.
  rel_size -= rel_size % entry_size;
  uint8_t *relocs = fl->relocs.get();
  if (rel_size != 0 && !kel_read_exact_at(in_obj, static_cast<uint64_t>(sec->reloc_file_offset),
                                          relocs, rel_size, kel_error_file_truncated))
    return false;
  const bool ok = entry_size == AOUT_STD_RELOC_SIZE
                      ? relocate_std(fl, in_obj, sec, relocs, rel_size, contents)
                      : relocate_ext(fl, in_obj, sec, relocs, rel_size, contents);
  if (!ok) return false;
  if (size != 0 && !kel_set_section_contents(fl->out, sec->output_section, contents,
                                             static_cast<kel_file_ptr>(sec->output_offset), size))
    return false;
  // The records are written after relocation because that step has rewritten their addresses and
  // indices in place.
  if (fl->info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE && rel_size != 0) {
    if (kel_seek(fl->out, *reloff, SEEK_SET) != 0 ||
        kel_bwrite(relocs, rel_size, fl->out) != static_cast<kel_file_ptr>(rel_size))
      return false;
    *reloff += static_cast<kel_file_ptr>(rel_size);
    return check_positions(fl);
  }
  return true;
}

// Links a whole input at once, both its text and its data, whichever of its sections was met
// first. final_link therefore calls it once per input.
bool link_input(final_link_info *fl, kel *in_obj) {
  KEL_ASSERT(in_obj->format == kel_format_object);
  const aout_backend_data *be = backend(in_obj);
  // A dynamic object is handed to the back end if it has a hook for it, and nothing is copied from
  // it here.
  if ((in_obj->flags & KEL_FLAG_DYNAMIC) != 0 && be != nullptr &&
      be->link_dynamic_object != nullptr)
    return be->link_dynamic_object(fl->info, in_obj);
  if (!get_external_symbols(in_obj)) return false;
  // Must precede the sections: relocation looks up output indices in the map this fills.
  if (!write_input_symbols(fl, in_obj)) return false;
  aout_data *d = adata(in_obj);
  // Sections no link order refers to are unmarked and stay out of the output.
  if (d->text_section->link_mark && !link_input_section(fl, in_obj, d->text_section, &fl->treloff,
                                                        d->exec_header->text_relocs_size))
    return false;
  if (d->data_section->link_mark && !link_input_section(fl, in_obj, d->data_section, &fl->dreloff,
                                                        d->exec_header->data_relocs_size))
    return false;
  if (!fl->info->keep_memory) link_free_symbols(in_obj);
  return true;
}

// Emits one relocation requested by the link itself and not found in an input. It chooses the
// index, builds the record in the output's format and appends it to the area of OSEC, which must
// be the text or data section.
bool reloc_link_order(final_link_info *fl, kel_section *osec, kel_link_order *p) {
  kel *out = fl->out;
  kel_link_info *info = fl->info;
  aout_data *od = adata(out);
  const kel_link_order_reloc *rl = p->u.reloc.p;
  const bool big = is_big(out);
  uint32_t index;
  bool is_extern;
  if (p->type == kel_link_order_section_reloc) {
    kel_section *s = rl->u.section;
    if (kel_is_abs_section(s)) {
      index = AOUT_N_ABS | AOUT_N_EXT;
    } else {
      KEL_ASSERT(s->owner == out);
      // The a.out type that make_sections or new_section_hook stored in the section.
      index = static_cast<uint32_t>(s->output_index);
    }
    is_extern = false;
  } else {
    kel_link_hash_entry *h =
        kel_wrapped_link_hash_lookup(out, info, rl->u.name, false, false, true);
    if (h != nullptr) {
      aout_link_hash_entry *ah = aentry(h);
      if (ah->output_index < 0) {
        // Forces the symbol into the table as extern_index does. This can still append symbols,
        // which is why final_link flushes the last block after these orders.
        ah->output_index = -2;
        ah->written = 0;
        if (!write_other_symbol(h, fl) && fl->failed) return false;
      }
      index = ah->output_index < 0 ? 0 : static_cast<uint32_t>(ah->output_index);
    } else {
      info->callbacks->unattached_reloc(info, rl->u.name, nullptr, nullptr, 0);
      index = 0;
    }
    if (index >= (1u << 24)) {
      kel_set_error(kel_error_file_too_big);
      return false;
    }
    is_extern = true;
  }
  const kel_reloc_howto *howto = kel_reloc_type_lookup(out, rl->code);
  if (howto == nullptr) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_file_ptr *reloff;
  if (osec == od->text_section)
    reloff = &fl->treloff;
  else if (osec == od->data_section)
    reloff = &fl->dreloff;
  else {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_record_io io(out);
  uint8_t record[AOUT_EXT_RELOC_SIZE] = {};
  uint64_t rsize;
  if (od->reloc_entry_size == AOUT_STD_RELOC_SIZE) {
    // The standard record has two bits for the length and describes everything else by flags, so a
    // howto from the other table, or one with a larger size code, cannot be expressed.
    if (!is_std_howto(howto) || howto->size > 2) return unexpected_reloc(fl, out);
    const std_bits &b = big ? std_bits_big : std_bits_little;
    auto *r = kel_record_at<aout_external_std_reloc>(record);
    io.put(p->offset & 0xffffffffu, r->r_address);
    put_index(index, r->r_index, big);
    uint8_t bits = static_cast<uint8_t>(static_cast<unsigned>(howto->size) << b.length_shift);
    if (howto->pc_relative) bits |= b.pcrel;
    if (is_extern) bits |= b.ext;
    // The type is the row number of the standard table, so its bits 8, 16 and 32 are the flags
    // relocate_std adds up when it reads a record.
    if ((howto->type & 8) != 0) bits |= b.baserel;
    if ((howto->type & 16) != 0) bits |= b.jmptable;
    if ((howto->type & 32) != 0) bits |= b.relative;
    r->r_bits[0] = bits;
    rsize = AOUT_STD_RELOC_SIZE;
    if (rl->addend != 0) {
      // A standard record has no addend field, so the addend is encoded into a zeroed buffer and
      // written at the place in the section. The 8 bytes cover the largest result of field_bytes.
      uint8_t buf[8] = {};
      const uint64_t n = field_bytes(howto);
      const kel_reloc_status st = _kel_relocate_contents(howto, out, rl->addend, buf);
      if (st == kel_reloc_overflow) {
        const char *name =
            p->type == kel_link_order_section_reloc ? rl->u.section->name : rl->u.name;
        info->callbacks->reloc_overflow(info, nullptr, name, howto->name, rl->addend, nullptr,
                                        nullptr, 0);
      } else if (st != kel_reloc_ok) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      if (!kel_set_section_contents(out, osec, buf, static_cast<kel_file_ptr>(p->offset), n))
        return false;
    }
  } else {
    auto *r = kel_record_at<aout_external_ext_reloc>(record);
    io.put(p->offset & 0xffffffffu, r->r_address);
    put_index(index, r->r_index, big);
    const unsigned type = howto->type & 0x1f;
    // Mirrors the decoding in relocate_ext: type 9 with the extern bit gives 0x89 or 0x49.
    r->r_type[0] = static_cast<uint8_t>(big ? (is_extern ? 0x80 : 0) | type
                                            : (is_extern ? 0x01 : 0) | (type << 3));
    io.put(rl->addend & 0xffffffffu, r->r_addend);
    rsize = AOUT_EXT_RELOC_SIZE;
  }
  if (kel_seek(out, *reloff, SEEK_SET) != 0 ||
      kel_bwrite(record, rsize, out) != static_cast<kel_file_ptr>(rsize))
    return false;
  *reloff += static_cast<kel_file_ptr>(rsize);
  return check_positions(fl);
}

}  // namespace

// Checks and measures all inputs first, so the file layout is settled before anything is written.
// Then come the inputs in link-order sequence, the remaining globals, the link's own relocations
// and the strings, each step depending on symbol indices or counts the earlier ones produced.
bool final_link(kel *out_obj, kel_link_info *info, position_op positions) {
  aout_data *od = adata(out_obj);
  const bool relocatable = info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
  if (info->output_kind == KEL_LINK_OUTPUT_PIE || info->output_kind == KEL_LINK_OUTPUT_SHARED)
    out_obj->flags |= KEL_FLAG_DYNAMIC;
  if (relocatable) out_obj->flags |= KEL_FLAG_RELOCS;

  final_link_info fl{};
  fl.info = info;
  fl.out = out_obj;
  if (!kel_hash_table_init_n(&fl.includes, includes_newfunc, sizeof(aout_link_includes_entry), 251))
    return false;
  fl.includes_made = true;

  uint64_t trsize = 0, drsize = 0, max_contents = 0, max_relocs = 0, max_syms = 0;
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) {
    const bool is_aout = is_aout_object(in, out_obj);
    // A relocatable link copies relocation records, which is possible only between a.out objects
    // of the same byte order and, as checked below, the same record size.
    if (relocatable && !is_aout) {
      _kel_report("%s: relocatable link from %s to %s not supported",
                  out_obj->filename != nullptr ? out_obj->filename : "", in->target->name,
                  out_obj->target->name);
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    // In other links a foreign input is left to the default handling of link orders further down.
    if (!is_aout) continue;
    const aout_data *d = adata(in);
    const aout_exec_header *h = d->exec_header;
    if (relocatable && d->reloc_entry_size != od->reloc_entry_size) {
      _kel_report("%s: relocatable link from %s to %s not supported",
                  out_obj->filename != nullptr ? out_obj->filename : "", in->target->name,
                  out_obj->target->name);
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    // Only whole records are copied.
    if (relocatable) {
      trsize += h->text_relocs_size - h->text_relocs_size % d->reloc_entry_size;
      drsize += h->data_relocs_size - h->data_relocs_size % d->reloc_entry_size;
    }
    // The maxima let one set of buffers serve every input in turn.
    max_contents = std::max({max_contents, d->text_section->size, d->data_section->size});
    max_relocs = std::max({max_relocs, h->text_relocs_size, h->data_relocs_size});
    max_syms = std::max(max_syms, h->symbols_size / AOUT_SYMBOL_SIZE);
    // Areas the file cannot hold would only size allocations.
    if (!kel_file_range_exists(in, static_cast<uint64_t>(d->text_section->reloc_file_offset),
                               h->text_relocs_size, kel_error_file_truncated) ||
        !kel_file_range_exists(in, static_cast<uint64_t>(d->data_section->reloc_file_offset),
                               h->data_relocs_size, kel_error_file_truncated) ||
        !kel_file_range_exists(in, static_cast<uint64_t>(d->symbol_file_offset), h->symbols_size,
                               kel_error_file_truncated))
      return false;
    if (d->text_section->size > 0 &&
        !kel_file_range_exists(in, static_cast<uint64_t>(d->text_section->file_offset),
                               d->text_section->size, kel_error_file_truncated))
      return false;
    if (d->data_section->size > 0 &&
        !kel_file_range_exists(in, static_cast<uint64_t>(d->data_section->file_offset),
                               d->data_section->size, kel_error_file_truncated))
      return false;
  }
  // The output may lack some of the three sections, and the code below uses all of them without
  // testing.
  if (!make_sections(out_obj)) return false;
  if (relocatable) {
    // Relocations requested by link orders share the areas with the copied ones, so they must be
    // counted before positions are fixed.
    trsize += uint64_t{_kel_count_link_order_relocs(od->text_section->link_orders_first)} *
              od->reloc_entry_size;
    drsize += uint64_t{_kel_count_link_order_relocs(od->data_section->link_orders_first)} *
              od->reloc_entry_size;
  }
  aout_exec_header *hdr = od->exec_header;
  // Set ahead of the positions call, which derives the areas from the header. When the link is not
  // relocatable both sizes are 0 and the relocation and symbol positions coincide.
  hdr->text_relocs_size = trsize;
  hdr->data_relocs_size = drsize;
  hdr->entry = out_obj->start_address;
  // The header stores these sizes in 32 bits.
  if (trsize > 0xffffffffu || drsize > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  if (!adjust_sizes_and_vmas(out_obj)) return false;

  kel_file_ptr treloff, dreloff, symoff;
  positions(out_obj, &treloff, &dreloff, &symoff);
  // The output record keeps the start of each area as the limits for check_positions, while the
  // copies in fl advance.
  od->text_section->reloc_file_offset = fl.treloff = treloff;
  od->data_section->reloc_file_offset = fl.dreloff = dreloff;
  od->symbol_file_offset = fl.symoff = symoff;
  // put_symbol takes its indices from this count, so numbering starts here.
  od->external_symbol_count = 0;
  fl.strtab = _kel_stringtab_init();
  if (fl.strtab == nullptr) return false;

  // A minimum of one element keeps a null result meaning lack of memory and not an empty request.
  auto *contents = static_cast<uint8_t *>(std::malloc(max_contents != 0 ? max_contents : 1));
  auto *relocs = static_cast<uint8_t *>(std::malloc(max_relocs != 0 ? max_relocs : 1));
  auto *map = static_cast<int32_t *>(std::malloc((max_syms != 0 ? max_syms : 1) * sizeof(int32_t)));
  auto *syms = static_cast<uint8_t *>(std::malloc(symbol_block * AOUT_SYMBOL_SIZE));
  // Ownership passes to fl before the check, so a partial failure frees the buffers that were
  // obtained.
  fl.contents.reset(contents);
  fl.relocs.reset(relocs);
  fl.symbol_map.reset(map);
  fl.output_syms.reset(syms);
  if (contents == nullptr || relocs == nullptr || map == nullptr || syms == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }

  // Written ahead of all inputs, so if it gets a record, that record has index 0.
  if (kel_link_hash_entry *h =
          kel_link_hash_lookup(info->link_hash, "__DYNAMIC", false, false, false);
      h != nullptr) {
    if (!write_other_symbol(h, &fl) && fl.failed) return false;
  }

  // Clears leftovers, because this flag decides below whether an input is still to be linked.
  for (kel *in = info->inputs; in != nullptr; in = in->link.next_input) in->output_started = 0;
  // Marking is a pass of its own because link_input handles text and data together and must know
  // about both sections when it meets the first.
  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next)
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next)
      if (p->type == kel_link_order_indirect && p->u.indirect.section != nullptr)
        p->u.indirect.section->link_mark = 1;

  bool have_reloc_orders = false;
  for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next)
    for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next) {
      if (p->type == kel_link_order_indirect && p->u.indirect.section != nullptr &&
          is_aout_object(p->u.indirect.section->owner, out_obj)) {
        kel *in = p->u.indirect.section->owner;
        // A second section of the same input finds the work already done.
        if (!in->output_started) {
          if (!link_input(&fl, in)) return false;
          in->output_started = 1;
        }
      } else if (p->type == kel_link_order_section_reloc ||
                 p->type == kel_link_order_symbol_reloc) {
        // Put off until all symbols have had their turn, since a symbol relocation needs the
        // symbol's final index.
        have_reloc_orders = true;
      } else if (!_kel_default_link_order(out_obj, info, o, p)) {
        return false;
      }
    }

  // Writes the globals no input has put in the table, such as those defined by the link itself.
  kel_link_hash_traverse(info->link_hash, write_other_symbol, &fl);
  if (fl.failed) return false;

  if (have_reloc_orders)
    for (kel_section *o = out_obj->first_section; o != nullptr; o = o->next)
      for (kel_link_order *p = o->link_orders_first; p != nullptr; p = p->next)
        if ((p->type == kel_link_order_section_reloc || p->type == kel_link_order_symbol_reloc) &&
            !reloc_link_order(&fl, o, p))
          return false;
  // The last block is usually partly filled, and the symbol count below is right for the file only
  // once it is written.
  if (!flush_symbols(&fl)) return false;

  const aout_backend_data *be = backend(out_obj);
  if (be != nullptr && be->finish_dynamic_link != nullptr &&
      !be->finish_dynamic_link(out_obj, info))
    return false;

  // Read after the last step that can add a symbol, as the header size and the string position
  // both follow from it.
  const uint64_t symbol_count = od->external_symbol_count;
  out_obj->symbol_count = static_cast<uint32_t>(symbol_count);
  hdr->symbols_size = symbol_count * AOUT_SYMBOL_SIZE;
  if (hdr->symbols_size > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  // The strings start directly after the symbols, so this could not be known when the other
  // positions were set.
  od->string_file_offset = od->symbol_file_offset + static_cast<kel_file_ptr>(hdr->symbols_size);
  od->text_section->reloc_count =
      static_cast<uint32_t>(hdr->text_relocs_size / od->reloc_entry_size);
  od->data_section->reloc_count =
      static_cast<uint32_t>(hdr->data_relocs_size / od->reloc_entry_size);

  if (kel_seek(out_obj, od->string_file_offset, SEEK_SET) != 0) return false;
  const kel_record_io io(out_obj);
  uint8_t word[4];
  if (symbol_count != 0) {
    // The size word counts its own 4 bytes, consistent with the 4 that put_symbol adds to each
    // string offset.
    const uint64_t size = _kel_stringtab_size(fl.strtab) + 4;
    if (size > 0xffffffffu) {
      kel_set_error(kel_error_file_too_big);
      return false;
    }
    io.put32(size, word);
    if (kel_bwrite(word, 4, out_obj) != 4 || !_kel_stringtab_emit(out_obj, fl.strtab)) return false;
  } else {
    // Without symbols the table is a single word of 0 and no strings follow.
    io.put32(0, word);
    if (kel_bwrite(word, 4, out_obj) != 4) return false;
  }
  // Set once everything has been written; a failure earlier in this function returns without
  // setting it.
  od->link_written = 1;
  return true;
}

}  // namespace kel_aout
