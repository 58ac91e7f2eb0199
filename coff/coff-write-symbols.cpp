// Writing the COFF symbol table outside a link: the output symbols put in
// COFF order and numbered, their slot references turned back into entry
// indices, the records and the string table written, and the line-number
// records of each section written from the symbols' line tables.  Symbols
// of other formats are written as plain COFF records.

#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/heap.h"
#include "kel.h"
#include "kel/coff.h"

using kel_coff::backend;

namespace {

// Diagnostics of the symbol classifier are not wanted while writing.
void null_error_handler(const char *, ...) {}

// An object without COFF data counts as not PE. The answer decides two things here: whether symbol
// values stay relative to their section, and which weak storage class is written.
bool is_pe(const kel *obj) {
  const kel_coff_object_data *c = kel_coff_data(obj);
  return c != nullptr && c->is_pe != 0;
}

// The native slot of SYMBOL when it is a COFF symbol that has one.
kel_coff_combined_entry *native_of(kel_symbol *symbol) {
  kel_coff_symbol *cs = kel_coff::coff_symbol_of(symbol);
  return cs != nullptr ? cs->native : nullptr;
}

// A section that has not been mapped to an output section stands for itself, so symbols placed
// directly in the output's own sections work too.
kel_section *output_of(kel_section *sec) {
  return sec->output_section != nullptr ? sec->output_section : sec;
}

// The referenced slot NUMBER of the table SYMBOL's native slot lives in,
// or null when it is outside that table.
kel_coff_combined_entry *referenced_slot(kel_symbol *symbol, uint64_t number) {
  // The bound and the table both come from the file that owns the symbol, not from the file being
  // written, because slot numbers were assigned in the owner's table.
  const kel_coff_object_data *c = kel_coff_data(symbol->owner);
  if (c == nullptr || c->normalized_table == nullptr || number >= c->raw_symbol_count)
    return nullptr;
  return c->normalized_table + number;
}

// A short write counts as failure, not just an error return.
bool write_all(kel *obj, const void *data, uint64_t size) {
  return kel_bwrite(data, size, obj) == static_cast<kel_file_ptr>(size);
}

// Whether OBJ's discarded symbols (their section kept, its output section
// the absolute one) are dropped rather than written.
bool drops_discarded(const kel *obj, const kel_section *sec) {
  // Without link information, as in a plain copy, dropping is the default; a link can turn it off
  // through strip_discarded_symbols.
  const kel_coff_object_data *c = kel_coff_data(obj);
  const kel_link_info *info = c != nullptr ? c->link_info : nullptr;
  return (info == nullptr || info->strip_discarded_symbols) && !kel_is_abs_section(sec) &&
         sec->output_section != nullptr && kel_is_abs_section(sec->output_section);
}

// The length up to which a symbol's name is kept in its record rather
// than in the string table; SIZE_MAX when it never goes there.
size_t inline_limit(kel *obj, kel_symbol *symbol) {
  // This has to agree with the placement write_symbol chose. coff_write_symbols uses it in its
  // second walk to decide which names to emit, and a disagreement would shift the offsets of the
  // strings that follow.
  const kel_coff_backend_data *bd = backend(obj);
  const size_t limit = bd->force_symnames_in_strings ? 0 : 8;
  kel_coff_combined_entry *native = native_of(symbol);
  if (native == nullptr) return limit;
  const coff_syment &s = native->u.syment;
  if (bd->symname_in_debug != nullptr && bd->symname_in_debug(obj, &s)) return SIZE_MAX;
  if (s.storage_class == C_FILE && s.aux_count > 0) return bd->filnmlen;
  return limit;
}

// Running totals carried from symbol to symbol. Offsets stored in records add 4 to size, because
// the string table begins with its own length word.
struct string_state {
  uint64_t size = 0;  // bytes of strings so far, without the length word
  kel_section *debug = nullptr;
  uint64_t debug_size = 0;
};

// Stores NAME in the ".debug" section with its length prefix; the name
// field refers to it.
bool put_debug_name(kel *obj, const char *name, coff_syment &s, string_state &st) {
  // The length word counts the terminating NUL, and the stored offset points at the name, past the
  // prefix. With a 2-byte prefix and an empty section, a 10-character name stores 11 at offset 0,
  // the text at offset 2, and leaves debug_size at 13.
  const kel_coff_backend_data *bd = backend(obj);
  if (st.debug == nullptr) st.debug = kel_get_section_by_name(obj, ".debug");
  const size_t len = std::strlen(name);
  const uint32_t prefix = bd->debug_string_prefix_length == 4 ? 4 : 2;
  uint8_t word[4];
  if (prefix == 4)
    obj->target->put_32(len + 1, word);
  else
    obj->target->put_16(len + 1, word);
  // Writing section contents can move the file position, so it is saved here and restored
  // afterwards; the symbol record is written next and must land in the symbol table.
  const kel_file_ptr here = kel_tell(obj);
  if (st.debug == nullptr ||
      !kel_set_section_contents(obj, st.debug, word, st.debug_size, prefix) ||
      !kel_set_section_contents(obj, st.debug, name, st.debug_size + prefix, len + 1) ||
      kel_seek(obj, here, SEEK_SET) != 0) {
    _kel_report("%B: cannot write the name of `%s' into .debug", kel_diag_object(obj), name);
    kel_set_error(kel_error_system_call);
    return false;
  }
  s.n.l.name_zeroes = 0;
  s.n.l.name_offset = static_cast<uint32_t>(st.debug_size + prefix);
  st.debug_size += len + 1 + prefix;
  return true;
}

// Reserves space without writing bytes; coff_write_symbols emits the strings later in the same
// order. Starting from an empty table, a 9-character name gets offset 4 and raises size to 10, so
// the next string gets offset 14.
void put_string_ref(coff_syment &s, string_state &st, size_t len) {
  s.n.l.name_zeroes = 0;
  s.n.l.name_offset = static_cast<uint32_t>(st.size + 4);
  st.size += len + 1;
}

// Writes one symbol with its aux slots (NATIVE[0] is the symbol slot).
bool write_symbol(kel *obj, kel_symbol *symbol, kel_coff_combined_entry *native,
                  uint64_t *written, string_state &st) {
  const kel_coff_backend_data *bd = backend(obj);
  coff_syment &s = native->u.syment;
  const unsigned naux = s.aux_count;

  // Set before the section number is chosen, so that a file symbol without a real section gets
  // N_DEBUG rather than N_ABS.
  if (s.storage_class == C_FILE) symbol->flags |= KEL_SYM_DEBUGGING;
  kel_section *sec = symbol->section;
  if (sec == nullptr || kel_is_abs_section(sec))
    s.section_number = (symbol->flags & KEL_SYM_DEBUGGING) != 0 ? N_DEBUG : N_ABS;
  else if (kel_is_und_section(sec))
    s.section_number = N_UNDEF;
  else
    s.section_number = output_of(sec)->output_index;

  // The substitute is stored in the symbol itself, since the later string pass measures and writes
  // symbol->name again.
  if (symbol->name == nullptr) symbol->name = "strange";
  const char *name = symbol->name;
  const size_t len = std::strlen(name);
  // Clearing the whole name field pads short names with NULs. A name of exactly 8 characters fills
  // the field and has no terminator.
  std::memset(&s.n, 0, sizeof s.n);
  // A file symbol with an aux slot carries the fixed name ".file" in its record, while the real
  // file name goes into the first aux record.
  if (s.storage_class == C_FILE && naux > 0) {
    if (bd->force_symnames_in_strings) {
      s.n.l.name_zeroes = 0;
      s.n.l.name_offset = static_cast<uint32_t>(st.size + 4);
      // Six bytes are ".file" and its NUL. They are reserved ahead of a long file name, and the
      // string pass writes the two in that order.
      st.size += 6;
    } else {
      std::memcpy(s.n.short_name, ".file", 5);
    }
    coff_auxent &a = native[1].u.auxent;
    std::memset(&a.file.n, 0, sizeof a.file.n);
    if (bd->long_filenames) {
      if (len <= bd->filnmlen) {
        std::memcpy(a.file.n.file_name, name, len);
      } else {
        a.file.n.l.name_zeroes = 0;
        a.file.n.l.name_offset = static_cast<uint32_t>(st.size + 4);
        st.size += len + 1;
      }
    } else {
      std::memcpy(a.file.n.file_name, name, len < bd->filnmlen ? len : bd->filnmlen);
      if (len > bd->filnmlen) {
        // The shortened copy replaces the symbol's name so that its length no longer exceeds
        // filnmlen; otherwise the string pass would emit a name that no record refers to. The copy
        // comes from the output object's memory because it must outlive this call.
        auto *cut = static_cast<char *>(kel_alloc(obj, bd->filnmlen + 1));
        if (cut == nullptr) return false;
        std::memcpy(cut, name, bd->filnmlen);
        cut[bd->filnmlen] = '\0';
        symbol->name = cut;
      }
    }
  } else if (len <= 8 && !bd->force_symnames_in_strings) {
    std::memcpy(s.n.short_name, name, len);
  } else if (bd->symname_in_debug != nullptr && bd->symname_in_debug(obj, &s)) {
    if (!put_debug_name(obj, name, s, st)) return false;
  } else {
    put_string_ref(s, st, len);
  }

  // One record at a time, in a buffer of the largest record size.
  uint8_t record[sizeof(coff_external_syment) > sizeof(coff_external_auxent)
                     ? sizeof(coff_external_syment)
                     : sizeof(coff_external_auxent)];
  // The record sizes come from the backend, so they are checked before its swap routines write
  // into the fixed stack buffer.
  if (bd->symesz > sizeof record || bd->auxesz > sizeof record) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  uint8_t *buf = record;
  std::memset(buf, 0, sizeof record);
  bd->swap_sym_out(obj, &s, buf);
  if (!write_all(obj, buf, bd->symesz)) return false;
  for (unsigned j = 0; j < naux; ++j) {
    const kel_coff_combined_entry &aux = native[1 + j];
    // aux_count says how many slots follow, but a slot marked as a symbol means the count and the
    // table disagree. By then the symbol record has been written, so the caller must treat the
    // output as failed.
    if (aux.is_symbol) {
      _kel_report("%B: symbol `%s' has a symbol where an aux record belongs",
                  kel_diag_object(obj), name);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    std::memset(buf, 0, bd->auxesz);
    bd->swap_aux_out(obj, &aux.u.auxent, s.type, s.storage_class, static_cast<int>(j),
                     static_cast<int>(naux), buf);
    if (!write_all(obj, buf, bd->auxesz)) return false;
  }
  // The client word now holds the index of the symbol's first record in the written table,
  // replacing the array position set by coff_renumber_symbols. Aux records use up indices too: a
  // symbol at 7 with two aux records puts the next one at 10.
  symbol->client_word.i = *written;
  *written += 1 + naux;
  return true;
}

// The standard sections of a line table's owner get no line-number run.
bool is_std_output(const kel_section *sec) { return kel_is_std_section(sec); }

// The elements of a line table after its function entry, up to the
// terminating zero line.
uint64_t line_elements(const coff_lineno_cache *lines) {
  uint64_t n = 1;
  while (lines[n].line_number != 0) ++n;
  return n;
}

}  // namespace

// Reorders the symbols into three groups: locals and defined functions, then other defined globals
// and commons, then undefined symbols. Order within a group is kept. Afterwards each native slot
// receives its raw table index, which coff_mangle_symbols relies on, so this has to run first.
KEL_API bool coff_renumber_symbols(kel *obj, int *first_undef) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const uint32_t count = obj->symbol_count;
  kel_symbol **old_syms = obj->output_symbols;
  // One extra element holds the null that ends the array.
  auto **syms = static_cast<kel_symbol **>(
      kel_alloc(obj, (uint64_t{count} + 1) * sizeof(kel_symbol *)));
  if (syms == nullptr) return false;

  uint32_t n = 0;
  auto undefined = [](const kel_symbol *s) { return kel_is_und_section(s->section); };
  auto common = [](const kel_symbol *s) {
    return s->section != nullptr && kel_is_com_section(s->section);
  };
  for (uint32_t i = 0; i < count; ++i) {
    kel_symbol *s = old_syms[i];
    // The tests of the three passes are complementary, so a symbol lands in exactly one group.
    // KEL_SYM_AMONG_LOCALS overrides the rest and forces the first group, even for an undefined
    // symbol.
    if ((s->flags & KEL_SYM_AMONG_LOCALS) != 0 ||
        (!undefined(s) && !common(s) &&
         ((s->flags & KEL_SYM_FUNCTION) != 0 ||
          (s->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK)) == 0)))
      syms[n++] = s;
  }
  for (uint32_t i = 0; i < count; ++i) {
    kel_symbol *s = old_syms[i];
    if ((s->flags & KEL_SYM_AMONG_LOCALS) == 0 && !undefined(s) &&
        (common(s) || ((s->flags & KEL_SYM_FUNCTION) == 0 &&
                       (s->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK)) != 0)))
      syms[n++] = s;
  }
  // This is a position in the reordered symbol array, not a raw index that counts aux records.
  if (first_undef != nullptr) *first_undef = static_cast<int>(n);
  for (uint32_t i = 0; i < count; ++i) {
    kel_symbol *s = old_syms[i];
    if ((s->flags & KEL_SYM_AMONG_LOCALS) == 0 && undefined(s)) syms[n++] = s;
  }
  syms[n] = nullptr;
  obj->output_symbols = syms;
  obj->symbol_count = n;

  const bool pe = is_pe(obj);
  // Counts raw entries, aux slots included. Native symbols with 1, 0 and 2 aux slots start at 0, 2
  // and 3, and the final count is 6.
  uint64_t index = 0;
  kel_coff_combined_entry *last_file = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    kel_symbol *symbol = syms[i];
    symbol->client_word.i = i;
    kel_coff_combined_entry *native = native_of(symbol);
    if (native == nullptr || !native->is_symbol) {
      index += 1;
      continue;
    }
    coff_syment &s = native->u.syment;
    kel_section *sec = symbol->section;
    if (s.storage_class == C_FILE) {
      // File symbols form a chain in which the value of one is the raw index of the next. The link
      // can be filled in only when the next one is reached, so the last keeps the value it had.
      if (last_file != nullptr) last_file->u.syment.value = index;
      last_file = native;
    } else if (sec == nullptr) {
      s.section_number = N_ABS;
      s.value = symbol->value;
    } else if (kel_is_com_section(sec)) {
      s.section_number = N_UNDEF;
      s.value = symbol->value;
    } else if ((symbol->flags & KEL_SYM_DEBUGGING) != 0 &&
               (symbol->flags & KEL_SYM_DEBUGGING_RELOC) == 0) {
      s.value = symbol->value;
    } else if (kel_is_und_section(sec)) {
      s.section_number = N_UNDEF;
      s.value = 0;
    } else {
      kel_section *out = output_of(sec);
      s.section_number = out->output_index;
      // Value 0x10 in a section placed at offset 0x200 of an output section at 0x1000 becomes
      // 0x1210, or 0x210 for PE, which leaves out the section address.
      s.value = symbol->value + sec->output_offset;
      if (!pe) s.value += s.storage_class == C_STATLAB ? out->lma : out->vma;
    }
    // Aux slots get indices as well, because a reference may name any slot of the table.
    for (unsigned j = 0; j <= s.aux_count; ++j) native[j].entry_index = static_cast<uint32_t>(index++);
  }
  c->raw_index_count = static_cast<int>(index);
  return true;
}

// Expects entry_index to be filled in by coff_renumber_symbols. Each fix bit is cleared once its
// field is converted, so a second call does not translate an index as if it were still a slot
// number.
KEL_API void coff_mangle_symbols(kel *obj) {
  const kel_coff_backend_data *bd = backend(obj);
  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    kel_symbol *symbol = obj->output_symbols[i];
    kel_coff_combined_entry *native = native_of(symbol);
    if (native == nullptr || !native->is_symbol) continue;
    coff_syment &s = native->u.syment;
    if ((native->fix & KEL_COFF_FIX_VALUE) != 0) {
      // Until now the value is a slot number in the owner's table. A reference outside that table
      // becomes 0.
      const kel_coff_combined_entry *to = referenced_slot(symbol, s.value);
      s.value = to != nullptr ? to->entry_index : 0;
      native->fix &= ~KEL_COFF_FIX_VALUE;
    }
    if ((native->fix & KEL_COFF_FIX_LINE) != 0) {
      // The output section must be fetched before the symbol is moved to the absolute section
      // below. The value turns from a line-entry count into a file position: with linesz 6 and a
      // run at 1000, entry 3 becomes 1018.
      kel_section *out = symbol->section != nullptr ? output_of(symbol->section) : nullptr;
      s.value = (out != nullptr ? static_cast<uint64_t>(out->line_file_offset) : 0) +
                s.value * bd->linesz;
      symbol->section = kel_abs_section_ptr;
      if ((symbol->flags & KEL_SYM_DEBUGGING) == 0) kel_assert(KEL_SOURCE_NAME, __LINE__);
      native->fix &= ~KEL_COFF_FIX_LINE;
    }
    for (unsigned j = 1; j <= s.aux_count; ++j) {
      kel_coff_combined_entry &aux = native[j];
      // The walk stops quietly here; write_symbol reports the misplaced symbol when the record is
      // written.
      if (aux.is_symbol) break;
      coff_auxent &a = aux.u.auxent;
      // Aux fields share storage, so the fix bits, not the storage class, tell which words hold
      // slot numbers and need converting.
      auto fix = [&](uint32_t bit, uint32_t &word) {
        if ((aux.fix & bit) == 0) return;
        const kel_coff_combined_entry *to = referenced_slot(symbol, word);
        word = to != nullptr ? to->entry_index : 0;
        aux.fix &= ~bit;
      };
      fix(KEL_COFF_FIX_TAG, a.sym.tag_index);
      fix(KEL_COFF_FIX_END, a.sym.fcnary.fcn.end_index);
      fix(KEL_COFF_FIX_SCNLEN, a.scn.scn_length);
    }
  }
}

KEL_API bool coff_write_alien_symbol(kel *obj, kel_symbol *symbol, coff_syment *isym,
                                     coff_auxent *iaux, uint64_t *written,
                                     uint64_t *string_size, kel_section **debug_section,
                                     uint64_t *debug_size) {
  kel_section *sec = symbol->section;
  static const char empty[] = "";
  // A dropped symbol is a success that writes no record and leaves the counters alone. Its name is
  // emptied so that the later string pass emits nothing for it.
  auto drop = [&] {
    symbol->name = empty;
    if (isym != nullptr) std::memset(isym, 0, sizeof *isym);
    return true;
  };
  if (sec != nullptr && drops_discarded(obj, sec)) return drop();

  // A temporary symbol slot with room for one aux record, which a file symbol needs.
  kel_coff_combined_entry native[2]{};
  native[0].is_symbol = true;
  coff_syment &s = native[0].u.syment;
  s.type = T_NULL;
  if (sec == nullptr || kel_is_und_section(sec) || kel_is_com_section(sec)) {
    s.section_number = N_UNDEF;
    // COFF expresses a common symbol as an undefined one with a nonzero value, so the value is
    // kept here.
    s.value = symbol->value;
  } else if ((symbol->flags & KEL_SYM_FILE) != 0) {
    s.section_number = N_DEBUG;
    s.aux_count = 1;
  } else if ((symbol->flags & KEL_SYM_DEBUGGING) != 0) {
    // File symbols are tested before this, so one that also carries the debugging flag is still
    // written.
    return drop();
  } else {
    kel_section *out = output_of(sec);
    s.section_number = out->output_index;
    s.value = symbol->value + sec->output_offset;
    if (!is_pe(obj)) s.value += out->vma;
    if (kel_coff::coff_symbol_of(symbol) != nullptr)
      s.header_flags = static_cast<uint16_t>(kel_coff_data(symbol->owner)->file_flags);
  }
  if ((symbol->flags & KEL_SYM_FILE) != 0)
    s.storage_class = C_FILE;
  else if ((symbol->flags & KEL_SYM_LOCAL) != 0)
    s.storage_class = C_STAT;
  else if ((symbol->flags & KEL_SYM_WEAK) != 0)
    s.storage_class = is_pe(obj) ? C_NT_WEAK : C_WEAKEXT;
  else
    s.storage_class = C_EXT;

  // The caller's totals are copied in and copied back after the write, even when it fails.
  string_state st{*string_size, *debug_section, *debug_size};
  const bool ok = write_symbol(obj, symbol, native, written, st);
  *string_size = st.size;
  *debug_section = st.debug;
  *debug_size = st.debug_size;
  // Copied after write_symbol, so the caller sees the final name field and section number.
  if (isym != nullptr) *isym = s;
  if (iaux != nullptr && s.aux_count > 0) *iaux = native[1].u.auxent;
  return ok;
}

// Makes two walks over the symbols: the first writes records and reserves string offsets, the
// second writes the strings those offsets refer to. Both must visit the strings in the same order.
// It also prepares the line tables that coff_write_linenumbers writes out.
KEL_API bool coff_write_symbols(kel *obj) {
  const kel_coff_backend_data *bd = backend(obj);
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  string_state st;
  // Long section names sit at the front of the string table, so their bytes are counted before a
  // symbol receives an offset.
  if (bd->long_section_names)
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
      if (kel_coff::long_name_in_strings(sec)) st.size += std::strlen(sec->name) + 1;

  if (kel_seek(obj, c->symbol_table_offset, SEEK_SET) != 0) return false;
  uint64_t written = 0;
  const bool pe = is_pe(obj);
  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    kel_symbol *symbol = obj->output_symbols[i];
    kel_coff_combined_entry *native = native_of(symbol);
    if (native == nullptr || !native->is_symbol) {
      if (!coff_write_alien_symbol(obj, symbol, nullptr, nullptr, &written, &st.size,
                                   &st.debug, &st.debug_size))
        return false;
      continue;
    }
    coff_syment &s = native->u.syment;
    if (bd->classify_symbol != nullptr) {
      const kel_error_handler_type previous = kel_set_error_handler(null_error_handler);
      // The classifier gets a copy, so changes it makes to the record do not reach the output. The
      // silenced error handler is restored straight after the call.
      coff_syment probe = s;
      const int kind = bd->classify_symbol(obj, &probe);
      kel_set_error_handler(previous);
      // Brings the storage class into line with the symbol's flags, which may differ from the
      // class in its record. Weak takes precedence, and a global symbol still marked C_WEAKEXT
      // becomes C_EXT.
      if ((symbol->flags & KEL_SYM_WEAK) != 0)
        s.storage_class = pe ? C_NT_WEAK : C_WEAKEXT;
      else if ((symbol->flags & KEL_SYM_LOCAL) != 0 && kind != coff_symbol_kind_local)
        s.storage_class = C_STAT;
      else if ((symbol->flags & KEL_SYM_GLOBAL) != 0 &&
               (kind != coff_symbol_kind_global || s.storage_class == C_WEAKEXT))
        s.storage_class = C_EXT;
    }
    kel_section *sec = symbol->section;
    if (sec != nullptr && drops_discarded(obj, sec)) {
      static const char empty[] = "";
      symbol->name = empty;
      continue;
    }
    kel_coff_symbol *cs = kel_coff::coff_symbol_of(symbol);
    // The line offsets are adjusted in place, so lines_done keeps a table from being relocated
    // twice.
    if (cs->lines != nullptr && !cs->lines_done && sec != nullptr && sec->owner != nullptr) {
      kel_section *out = output_of(sec);
      coff_lineno_cache *lines = cs->lines;
      // The function entry stores the index of the function's symbol record, which is why it is
      // taken before write_symbol advances the count.
      lines[0].u.offset = written;
      // The aux record points at the place in the section's line run where this function's entries
      // will go.
      if (s.aux_count > 0)
        native[1].u.auxent.sym.fcnary.fcn.line_ptr =
            static_cast<int32_t>(out->line_write_offset);
      const uint64_t n = line_elements(lines);
      for (uint64_t k = 1; k < n; ++k) lines[k].u.offset += out->vma + sec->output_offset;
      cs->lines_done = true;
      // Moves past this function's entries, the function entry included: 3 elements of 6 bytes
      // advance the offset by 18.
      if (!is_std_output(out)) out->line_write_offset += n * bd->linesz;
    }
    if (!write_symbol(obj, symbol, native, &written, st)) return false;
  }
  c->raw_symbol_count = written;

  if (st.size != 0) {
    uint8_t word[4];
    // The length word counts itself, so 20 bytes of strings are stored as 24.
    obj->target->put_32(st.size + 4, word);
    if (!write_all(obj, word, 4)) return false;
    if (bd->long_section_names)
      for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
        if (kel_coff::long_name_in_strings(sec) &&
            !write_all(obj, sec->name, std::strlen(sec->name) + 1))
          return false;
    // Repeats the choices of the first walk using the final names. Dropped symbols have empty
    // names by now, and names placed in .debug are skipped.
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      kel_symbol *symbol = obj->output_symbols[i];
      const size_t limit = inline_limit(obj, symbol);
      if (limit == SIZE_MAX) continue;
      const size_t len = std::strlen(symbol->name);
      kel_coff_combined_entry *native = native_of(symbol);
      if (native != nullptr && native->is_symbol && native->u.syment.storage_class == C_FILE &&
          native->u.syment.aux_count > 0 && bd->force_symnames_in_strings &&
          !write_all(obj, ".file", 6))
        return false;
      if (len > limit && !write_all(obj, symbol->name, len + 1)) return false;
    }
  } else {
    // With no strings, the table still consists of its length word, holding 4.
    uint8_t word[4];
    obj->target->put_32(4, word);
    if (!write_all(obj, word, 4)) return false;
  }
  c->strings_written = true;

  if (st.debug != nullptr && st.debug_size != 0) {
    // The section should have been sized beforehand to the names rounded up to its alignment: 13
    // bytes with alignment_power 2 need a size of 16.
    const uint64_t align = uint64_t{1} << st.debug->alignment_power;
    if (st.debug->size != ((st.debug_size + align - 1) & ~(align - 1)))
      kel_assert(KEL_SOURCE_NAME, __LINE__);
  }
  return true;
}

// Without output symbols the counts already stored in the sections are summed. Otherwise they are
// rebuilt from the symbols' line tables, which changes line_count in the output sections.
KEL_API uint64_t coff_count_linenumbers(kel *obj) {
  if (obj->output_symbols == nullptr) {
    uint64_t total = 0;
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
      total += sec->line_count;
    return total;
  }
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if (sec->line_count != 0) {
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      // The loop below adds to these counts, so a leftover value would be counted twice.
      sec->line_count = 0;
    }
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < obj->symbol_count; ++i) {
    kel_coff_symbol *cs = kel_coff::coff_symbol_of(obj->output_symbols[i]);
    if (cs == nullptr || cs->lines == nullptr) continue;
    kel_section *sec = cs->symbol.section;
    if (sec == nullptr || sec->owner == nullptr) continue;
    const uint64_t n = line_elements(cs->lines);
    // The total includes entries whose output section is a standard one, although no count is
    // stored in such a section.
    total += n;
    kel_section *out = output_of(sec);
    if (!is_std_output(out)) out->line_count += static_cast<uint32_t>(n);
  }
  return total;
}

// Run after coff_write_symbols, which puts symbol indices and final addresses into the line
// tables. For each section with a line count, the symbols are walked in output order, matching the
// order in which the line pointers were handed out.
KEL_API bool coff_write_linenumbers(kel *obj) {
  const kel_coff_backend_data *bd = backend(obj);
  kel_heap_ptr<uint8_t[]> buf(static_cast<uint8_t *>(kel_zmalloc(bd->linesz)));
  if (buf == nullptr) return false;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if (sec->line_count == 0) continue;
    if (kel_seek(obj, sec->line_file_offset, SEEK_SET) != 0) return false;
    for (uint32_t i = 0; i < obj->symbol_count; ++i) {
      kel_symbol *symbol = obj->output_symbols[i];
      if (symbol->section == nullptr || symbol->section->output_section != sec) continue;
      // The table is requested through the owner's target, since the symbol may come from a file
      // of another format.
      const coff_lineno_cache *lines =
          symbol->owner->target->get_lineno(symbol->owner, symbol);
      if (lines == nullptr) continue;
      // Line number 0 marks the start of a function, and its address field holds the symbol index
      // instead of an address.
      coff_lineno out{static_cast<uint32_t>(lines[0].u.offset), 0};
      bd->swap_lineno_out(obj, &out, buf.get());
      if (!write_all(obj, buf.get(), bd->linesz)) return false;
      // The zero line that ends the table in memory is not written.
      for (uint64_t k = 1; lines[k].line_number != 0; ++k) {
        out.l_addr = static_cast<uint32_t>(lines[k].u.offset);
        out.l_lnno = lines[k].line_number;
        bd->swap_lineno_out(obj, &out, buf.get());
        if (!write_all(obj, buf.get(), bd->linesz)) return false;
      }
    }
  }
  return true;
}
