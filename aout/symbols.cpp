// a.out symbols: the raw records and string table, the canonical symbols
// made from them, symbol information and printing, and the writer of an
// output's symbol table.
#include "aout/aoutx.h"

namespace kel_aout {

// Loads the raw records and the string table when they are not held yet.
bool get_external_symbols(kel *obj) {
  // Records and strings are cached separately. If the string table fails to load, the records
  // stay, and the next call retries only the strings.
  aout_data *d = adata(obj);
  const aout_exec_header *h = d->exec_header;
  // An object without symbols returns before the string table is looked at, so external_strings
  // stays null and the symbol count is left as it was.
  if (h->symbols_size == 0) return true;
  if (d->external_symbols == nullptr) {
    const uint64_t count = h->symbols_size / AOUT_SYMBOL_SIZE;
    if (count == 0) return true;
    const uint64_t bytes = count * AOUT_SYMBOL_SIZE;
    if (!kel_file_range_exists(obj, static_cast<uint64_t>(d->symbol_file_offset), bytes,
                               kel_error_file_truncated))
      return false;
    // The tables live in the object's pool: an archive member's memory
    // goes with it however it is released.
    auto *block = static_cast<uint8_t *>(kel_alloc(obj, bytes));
    if (block == nullptr) return false;
    if (!kel_read_exact_at(obj, static_cast<uint64_t>(d->symbol_file_offset), block, bytes,
                           kel_error_file_truncated))
      return false;
    d->external_symbols = block;
    d->external_symbol_count = count;
  }
  if (d->external_strings == nullptr) {
    uint8_t word[4];
    if (!kel_read_exact_at(obj, static_cast<uint64_t>(d->string_file_offset), word, 4,
                           kel_error_file_truncated))
      return false;
    // The table opens with its own length, and string offsets are counted from the start of this
    // word.
    const uint64_t size = kel_record_io(obj).get32(word);
    if (size < 4) {
      // The size counts its own four bytes.
      kel_set_error(kel_error_bad_value);
      return false;
    }
    if (!kel_file_range_exists(obj, static_cast<uint64_t>(d->string_file_offset), size,
                               kel_error_file_truncated))
      return false;
    // One byte more than the file's table, for the extra terminator stored below.
    auto *strings = static_cast<char *>(kel_alloc(obj, size + 1));
    if (strings == nullptr) return false;
    // The length word is blanked in memory, so an offset from 0 to 3 yields an empty string
    // instead of the bytes of the length.
    std::memset(strings, 0, 4);
    // Reads on from the current position, which the read of the length word left at the first
    // string. Anything put in between that moves the file position would load the wrong bytes.
    if (size > 4 && !kel_read_exact(obj, strings + 4, size - 4, kel_error_file_truncated))
      return false;
    // Overwriting the last byte guarantees that a string starting at any offset below size ends
    // inside the buffer, even if the file's last string is not terminated.
    strings[size - 1] = 0;
    strings[size] = 0;
    d->external_strings = strings;
    d->external_string_size = size;
  }
  return true;
}

namespace {

// Expects a type already masked to its segment bits. Anything other than text, data or bss falls
// to the absolute section, and the stab branch below relies on that to tell whether a base address
// applies.
kel_section *section_of_type(aout_data *d, unsigned type) {
  switch (type) {
    case AOUT_N_TEXT: return d->text_section;
    case AOUT_N_DATA: return d->data_section;
    case AOUT_N_BSS: return d->bss_section;
    default: return kel_abs_section_ptr;
  }
}

}  // namespace

bool translate_symbol_table(kel *obj, aout_symbol *out, const uint8_t *records, uint64_t count,
                            const char *strings, uint64_t string_size, bool dynamic) {
  // Works record by record and stops at the first bad string offset, leaving the rest of out
  // unfilled, so callers must discard the array on failure. Names point into the strings buffer
  // and are not copied, so that buffer must outlive the symbols.
  aout_data *d = adata(obj);
  const kel_record_io io(obj);
  for (uint64_t i = 0; i < count; ++i) {
    const auto *ext = kel_record_at<aout_external_nlist>(records + i * AOUT_SYMBOL_SIZE);
    aout_symbol *s = out + i;
    kel_symbol *g = &s->symbol;
    g->owner = obj;
    const uint64_t strx = io.get(ext->n_strx);
    // In an ordinary table offset 0 means the symbol has no name. In a dynamic table it is an
    // offset like the others and goes through the range check.
    if (strx == 0 && !dynamic) {
      g->name = "";
    } else if (strx < string_size) {
      g->name = strings + strx;
    } else {
      _kel_report("%B: invalid string offset %lx >= %lx", kel_diag_object(obj),
                  static_cast<unsigned long>(strx), static_cast<unsigned long>(string_size));
      kel_set_error(kel_error_bad_value);
      return false;
    }
    g->value = static_cast<kel_vma>(io.get_signed(ext->n_value));
    s->desc = static_cast<int16_t>(io.get(ext->n_desc));
    s->other = static_cast<uint8_t>(io.get(ext->n_other));
    const unsigned type = static_cast<unsigned>(io.get(ext->n_type));
    s->type = static_cast<uint8_t>(type);
    // write_syms later puts the symbol's output position here.
    g->client_word.i = 0;

    kel_section *sec = kel_abs_section_ptr;
    uint32_t flags = 0;
    bool relative = false;
    // Tested before the exact type values, because a stab uses the whole byte for its own code.
    // Its segment bits still tell which section the value belongs to.
    if ((type & AOUT_N_STAB) != 0) {
      flags = KEL_SYM_DEBUGGING;
      sec = section_of_type(d, type & AOUT_N_TYPE);
      relative = sec != kel_abs_section_ptr;
    } else if (type == AOUT_N_FN) {
      flags = KEL_SYM_DEBUGGING;
    } else {
      const uint32_t visibility = (type & AOUT_N_EXT) != 0 ? KEL_SYM_GLOBAL : KEL_SYM_LOCAL;
      switch (type) {
        case AOUT_N_UNDF | AOUT_N_EXT:
          // An undefined external with a nonzero value is a common symbol, and the value is its
          // size: 0x40 asks for 64 bytes. With value 0 it is a plain undefined reference and gets
          // no visibility flag.
          if (g->value != 0) {
            flags = KEL_SYM_GLOBAL;
            sec = kel_com_section_ptr;
          } else {
            sec = kel_und_section_ptr;
          }
          break;
        case AOUT_N_TEXT: case AOUT_N_TEXT | AOUT_N_EXT:
        case AOUT_N_DATA: case AOUT_N_DATA | AOUT_N_EXT:
        case AOUT_N_SETV: case AOUT_N_SETV | AOUT_N_EXT:
        case AOUT_N_BSS: case AOUT_N_BSS | AOUT_N_EXT:
          flags = visibility;
          // A set vector lives in the data segment, so its type is mapped to data before the
          // lookup; section_of_type would otherwise answer with the absolute section.
          sec = section_of_type(d, (type & AOUT_N_TYPE) == AOUT_N_SETV ? AOUT_N_DATA
                                                                        : type & AOUT_N_TYPE);
          relative = true;
          break;
        case AOUT_N_INDR: case AOUT_N_INDR | AOUT_N_EXT:
          flags = visibility | KEL_SYM_DEBUGGING | KEL_SYM_INDIRECT;
          sec = kel_ind_section_ptr;
          break;
        case AOUT_N_WEAKU:
          flags = KEL_SYM_WEAK;
          sec = kel_und_section_ptr;
          break;
        case AOUT_N_WEAKA:
          flags = KEL_SYM_WEAK;
          break;
        case AOUT_N_WEAKT:
          flags = KEL_SYM_WEAK, sec = d->text_section, relative = true;
          break;
        case AOUT_N_WEAKD:
          flags = KEL_SYM_WEAK, sec = d->data_section, relative = true;
          break;
        case AOUT_N_WEAKB:
          flags = KEL_SYM_WEAK, sec = d->bss_section, relative = true;
          break;
        case AOUT_N_SETA: case AOUT_N_SETA | AOUT_N_EXT:
          flags = KEL_SYM_CONSTRUCTOR;
          break;
        case AOUT_N_SETT: case AOUT_N_SETT | AOUT_N_EXT:
          flags = KEL_SYM_CONSTRUCTOR, sec = d->text_section;
          break;
        case AOUT_N_SETD: case AOUT_N_SETD | AOUT_N_EXT:
          flags = KEL_SYM_CONSTRUCTOR, sec = d->data_section;
          break;
        case AOUT_N_SETB: case AOUT_N_SETB | AOUT_N_EXT:
          flags = KEL_SYM_CONSTRUCTOR, sec = d->bss_section;
          break;
        case AOUT_N_WARNING:
          flags = KEL_SYM_WARNING | KEL_SYM_DEBUGGING;
          break;
        // Remaining types, plain absolute symbols among them, stay in the absolute section and
        // keep their value.
        default:
          flags = visibility;
          break;
      }
    }
    // Where relative was set, the file's address becomes an offset into the section: 0x1020 with
    // text at 0x1000 becomes 0x20. write_syms adds the base back when it computes the value to
    // store.
    if (relative) g->value -= sec->vma;
    if (dynamic) flags |= KEL_SYM_DYNAMIC;
    g->flags = flags;
    g->section = sec;
  }
  return true;
}

// Converts the raw table once; later calls return the kept symbols. d->symbols is set only after
// the whole table has been translated, so a failed attempt does not leave a half-filled table in
// use.
bool slurp_symbol_table(kel *obj) {
  aout_data *d = adata(obj);
  if (d->symbols != nullptr) return true;
  if (!get_external_symbols(obj)) return false;
  if (d->external_symbol_count == 0) {
    obj->symbol_count = 0;
    return true;
  }
  const uint64_t count = d->external_symbol_count;
  auto *symbols = static_cast<aout_symbol *>(kel_zalloc2(obj, count, sizeof(aout_symbol)));
  if (symbols == nullptr) return false;
  if (!translate_symbol_table(obj, symbols, static_cast<const uint8_t *>(d->external_symbols),
                              count, d->external_strings, d->external_string_size, false))
    return false;
  obj->symbol_count = static_cast<uint32_t>(count);
  d->symbols = symbols;
  return true;
}

// Loads and translates the whole table just to learn the count, so a malformed table is reported
// here, before the caller allocates anything. The result is in bytes and includes room for the
// closing null pointer.
long get_symtab_upper_bound(kel *obj) {
  if (obj->format != kel_format_object || adata(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  if (!slurp_symbol_table(obj)) return -1;
  return static_cast<long>((obj->symbol_count + 1) * sizeof(kel_symbol *));
}

// The caller's array needs symbol_count + 1 slots. Its pointers lead into the object's own symbol
// table, so they are valid only as long as the object keeps it.
long canonicalize_symtab(kel *obj, kel_symbol **location) {
  if (obj->format != kel_format_object || adata(obj) == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  if (!slurp_symbol_table(obj)) return -1;
  aout_data *d = adata(obj);
  for (uint32_t i = 0; i < obj->symbol_count; ++i) location[i] = &d->symbols[i].symbol;
  location[obj->symbol_count] = nullptr;
  return obj->symbol_count;
}

// Allocates the full aout_symbol although only the common part is returned. as_aout later casts
// such a pointer back by looking at its owner, so a smaller allocation would be read past its end.
kel_symbol *make_empty_symbol(kel *obj) {
  auto *s = static_cast<aout_symbol *>(kel_zalloc(obj, sizeof(aout_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = obj;
  return &s->symbol;
}

namespace {

// The a.out fields of SYM when it is an a.out symbol, else null.
const aout_symbol *as_aout(const kel_symbol *sym) {
  // The owner's flavour decides whether the a.out fields exist. Synthetic symbols are excluded
  // even with an a.out owner. The cast also requires that the kel_symbol be the first member of
  // aout_symbol.
  if ((sym->flags & KEL_SYM_SYNTHETIC) != 0 || sym->owner == nullptr ||
      sym->owner->target == nullptr || sym->owner->target->flavour != kel_flavour_aout)
    return nullptr;
  return reinterpret_cast<const aout_symbol *>(sym);
}

// One buffer shared by all calls: a stab_name that points here holds its text only until the next
// unnamed type is formatted. The longest text, "(255)", fits with its terminator.
constinit char stab_type_text[10];

}  // namespace

void get_symbol_info(kel *, kel_symbol *sym, kel_symbol_info_record *ret) {
  kel_symbol_info(sym, ret);
  // Only symbols the general code could not classify are treated as stabs; the others keep their
  // class letter and get no stab fields here.
  if (ret->class_letter != '?') return;
  ret->class_letter = '-';
  const aout_symbol *a = as_aout(sym);
  const unsigned type = a != nullptr ? a->type : 0;
  ret->stab_type = static_cast<uint8_t>(type);
  ret->stab_other = static_cast<int8_t>(a != nullptr ? a->other : 0);
  ret->stab_desc = a != nullptr ? a->desc : 0;
  const char *name = kel_get_stab_name(static_cast<int>(type));
  if (name == nullptr) {
    std::snprintf(stab_type_text, sizeof stab_type_text, "(%d)", static_cast<int>(type));
    name = stab_type_text;
  }
  ret->stab_name = name;
}

void print_symbol(kel *obj, void *stream, kel_symbol *sym, kel_print_symbol_type how) {
  auto *file = static_cast<FILE *>(stream);
  const aout_symbol *a = as_aout(sym);
  // Goes through the unsigned 16-bit type so that a negative desc prints as four digits: -1 shows
  // as ffff and not ffffffff.
  const unsigned desc = a != nullptr ? static_cast<uint16_t>(a->desc) : 0;
  const unsigned other = a != nullptr ? a->other : 0;
  const unsigned type = a != nullptr ? a->type : 0;
  switch (how) {
    case kel_print_symbol_name:
      if (sym->name != nullptr) std::fputs(sym->name, file);
      break;
    case kel_print_symbol_more:
      std::fprintf(file, "%4x %2x %2x", desc, other, type);
      break;
    case kel_print_symbol_all:
      kel_print_symbol_vandf(obj, file, sym);
      std::fprintf(file, " %-5s %04x %02x %02x", sym->section->name, desc, other, type);
      if (sym->name != nullptr) std::fprintf(file, " %s", sym->name);
      break;
  }
}

// ---- Writing ----

namespace {

// Frees the string table on each early return of write_syms. It must not be copied, since both
// copies would free the same table.
struct stringtab_owner {
  kel_stringtab *table;
  ~stringtab_owner() {
    if (table != nullptr) _kel_stringtab_free(table);
  }
};

bool cannot_represent_symbol(kel *obj, const kel_symbol *g) {
  _kel_report("%s: can not represent section for symbol `%s' in a.out object file format",
              obj->filename != nullptr ? obj->filename : "", g->name != nullptr ? g->name : "*unknown*");
  kel_set_error(kel_error_nonrepresentable_section);
  return false;
}

}  // namespace

bool write_syms(kel *obj) {
  // Each output symbol passes through the same steps: its name goes to the string table, its
  // section picks the base type, its flags adjust that type, and the record joins the block. The
  // string table is written straight after the last record, where its offsets expect it.
  aout_data *d = adata(obj);
  stringtab_owner strtab{_kel_stringtab_init()};
  if (strtab.table == nullptr) return false;
  const kel_record_io io(obj);
  const bool share = (obj->flags & KEL_FLAG_TRADITIONAL) == 0;
  uint32_t written = 0;

  // Records go out in blocks.
  constexpr unsigned block_count = 512;
  uint8_t block[block_count * AOUT_SYMBOL_SIZE];
  unsigned in_block = 0;
  // The counter is reset before the write so the block can be refilled at once. An empty block
  // counts as success, which covers the last call when the records came out as an exact multiple
  // of 512.
  auto flush = [&]() {
    const kel_size_type n = in_block * AOUT_SYMBOL_SIZE;
    in_block = 0;
    return n == 0 || kel_bwrite(block, n, obj) == static_cast<kel_file_ptr>(n);
  };

  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    kel_symbol *g = obj->output_symbols[i];
    // Section symbols of other formats have no a.out form.
    if ((g->flags & KEL_SYM_SECTION) != 0 && as_aout(g) == nullptr) {
      g->client_word.i = 0;
      continue;
    }
    auto *ext = kel_record_at<aout_external_nlist>(block + in_block * AOUT_SYMBOL_SIZE);
    uint64_t strx = 0;
    if (g->name != nullptr && g->name[0] != 0) {
      const kel_size_type off = _kel_stringtab_add(strtab.table, g->name, share, false);
      if (off == static_cast<kel_size_type>(-1)) return false;
      // Offsets in the file count the length word in front of the strings, so a string at table
      // offset 0 is stored as 4. Offset 0 stays free to mean no name, as translate_symbol_table
      // reads it.
      strx = off + 4;
      if (strx > 0xffffffffu) {
        kel_set_error(kel_error_file_too_big);
        return false;
      }
    }
    const aout_symbol *a = as_aout(g);
    // Keeps the external and stab bits of an a.out symbol but clears the segment bits, which are
    // set anew from the section the symbol ends up in.
    unsigned type = a != nullptr ? a->type & ~AOUT_N_TYPE : 0;
    const unsigned desc = a != nullptr ? static_cast<uint16_t>(a->desc) : 0;
    const unsigned other = a != nullptr ? a->other : 0;

    kel_section *sec = g->section;
    if (sec == nullptr) return cannot_represent_symbol(obj, g);
    kel_vma offset = 0;
    // For a symbol from an input section, the type and address must come from the output section,
    // with the input's place inside it added as offset.
    if (sec->output_section != nullptr) {
      offset = sec->output_offset;
      sec = sec->output_section;
    }
    if (kel_is_abs_section(sec)) {
      type |= AOUT_N_ABS;
    } else if (sec == d->text_section) {
      type |= AOUT_N_TEXT;
    } else if (sec == d->data_section) {
      type |= AOUT_N_DATA;
    } else if (sec == d->bss_section) {
      type |= AOUT_N_BSS;
    } else if (kel_is_und_section(sec)) {
      type = AOUT_N_UNDF | AOUT_N_EXT;
    } else if (kel_is_ind_section(sec)) {
      type = AOUT_N_INDR;
    } else if (kel_is_com_section(sec)) {
      // Common symbols share the type of undefined ones; the nonzero value, their size, tells them
      // apart when the table is read.
      type = AOUT_N_UNDF | AOUT_N_EXT;
    } else if (section_merges_with_text(obj, sec)) {
      type |= AOUT_N_TEXT;
    } else {
      _kel_report("%s: can not represent section `%s' in a.out object file format",
                  obj->filename != nullptr ? obj->filename : "", sec->name);
      kel_set_error(kel_error_nonrepresentable_section);
      return false;
    }
    // With value 0x20, an input placed at 0x100 in its output section, and that section at 0x1000,
    // the file gets 0x1120.
    const kel_vma value = g->value + sec->vma + offset;

    // The order sets precedence: a warning or debugging symbol does not get its external bit
    // changed, even if it is also flagged global or local.
    if ((g->flags & KEL_SYM_WARNING) != 0) {
      type = AOUT_N_WARNING;
    } else if ((g->flags & KEL_SYM_DEBUGGING) != 0) {
      // Only a.out symbols carry a stab type; a file symbol of another
      // format becomes a file name.
      if (a != nullptr)
        type = a->type;
      else if ((g->flags & KEL_SYM_FILE) != 0)
        type = AOUT_N_FN;
    } else if ((g->flags & KEL_SYM_GLOBAL) != 0) {
      type |= AOUT_N_EXT;
    } else if ((g->flags & KEL_SYM_LOCAL) != 0) {
      type &= ~AOUT_N_EXT;
    }
    // Relies on the segment bits chosen from the section above. The assignment replaces the whole
    // type, so an external bit set just before is lost.
    if ((g->flags & KEL_SYM_CONSTRUCTOR) != 0) {
      switch (type & AOUT_N_TYPE) {
        case AOUT_N_ABS: type = AOUT_N_SETA; break;
        case AOUT_N_TEXT: type = AOUT_N_SETT; break;
        case AOUT_N_DATA: type = AOUT_N_SETD; break;
        case AOUT_N_BSS: type = AOUT_N_SETB; break;
        default: break;
      }
    }
    // Comes after the visibility step because weak types are complete codes of their own: a weak
    // text symbol that got the external bit still ends as AOUT_N_WEAKT. Segments without a weak
    // form of their own become AOUT_N_WEAKA.
    if ((g->flags & KEL_SYM_WEAK) != 0) {
      switch (type & AOUT_N_TYPE) {
        case AOUT_N_UNDF: type = AOUT_N_WEAKU; break;
        case AOUT_N_TEXT: type = AOUT_N_WEAKT; break;
        case AOUT_N_DATA: type = AOUT_N_WEAKD; break;
        case AOUT_N_BSS: type = AOUT_N_WEAKB; break;
        default: type = AOUT_N_WEAKA; break;
      }
    }
    io.put(strx, ext->n_strx);
    io.put(type, ext->n_type);
    io.put(other, ext->n_other);
    io.put(desc, ext->n_desc);
    io.put(value, ext->n_value);
    // Counts records, not loop steps, because skipped section symbols take no place in the file.
    // If symbol 0 is skipped, symbol 1 gets position 0. written_index reads this number when
    // relocations are written.
    g->client_word.i = written++;
    if (++in_block == block_count && !flush()) return false;
  }
  if (!flush()) return false;

  uint8_t word[4];
  // The length includes its own four bytes, so a table without strings is stored as 4, the
  // smallest size get_external_symbols accepts.
  const uint64_t size = _kel_stringtab_size(strtab.table) + 4;
  if (size > 0xffffffffu) {
    kel_set_error(kel_error_file_too_big);
    return false;
  }
  io.put32(size, word);
  if (kel_bwrite(word, 4, obj) != 4) return false;
  if (!_kel_stringtab_emit(obj, strtab.table)) return false;
  // Set only when everything is in the file. While it is 0, written_index refuses relocations
  // against symbols, so a failed write cannot lead to records with meaningless symbol numbers.
  d->written_symbol_count = written;
  return true;
}

}  // namespace kel_aout
