// Stabs linking: the strings of the inputs' ".stab" sections are merged
// into one table, header files that an earlier input already contributed
// identically are replaced by one exclusion entry, entries of discarded
// functions and variables are removed, each input's entries are rewritten
// with their new string indices, and old entry offsets map to new ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/link/link-internal.h"

using namespace kel_link;

namespace {

// Carries stabs through a link in stages that share two records. The linking pass runs once per
// input section: it fills the link-wide string table and header table in kel_stab_info, and leaves
// a per-section record of new string indices, header patches and removal offsets. The discard pass
// then marks more entries in that record, and the section writer uses it to patch and compact the
// contents. The string writer must come last, because it frees the tables from which the section
// writer still takes the total string size. Offset queries rely on the per-section record and on
// raw_size keeping the size before removal.
constexpr unsigned int STABSIZE = 12;
// Byte offsets inside one 12-byte entry: a 4-byte string index, a 1-byte type, a 2-byte descriptor
// at 6 and a 4-byte value at 8.
constexpr unsigned int STRDXOFF = 0;
constexpr unsigned int TYPEOFF = 4;
constexpr unsigned int DESCOFF = 6;
constexpr unsigned int VALOFF = 8;

constexpr int N_FUN = 0x24;
constexpr int N_STSYM = 0x26;
constexpr int N_LCSYM = 0x28;
// BINCL and EINCL bracket the entries of one header file and may nest. EXCL stands alone in place
// of a bracket whose contents appear elsewhere.
constexpr int N_BINCL = 0x82;
constexpr int N_EINCL = 0xa2;
constexpr int N_EXCL = 0xc2;

// Marks a removed entry in string_index. It must stay distinct from 0, which there means that the
// entry has not been handled yet.
constexpr kel_size_type deleted = static_cast<kel_size_type>(-1);

// One distinct content seen under a header's name. The same header can expand differently from one
// input to another, so a name keeps a list of these.
struct include_totals {
  include_totals *next;
  // Sum of the kept characters, each taken as a signed byte. It is also written as the value of
  // the BINCL or EXCL entry, which lets a reader pair an exclusion with the matching header.
  uint64_t sum;
  uint64_t count;
  // Heap copy without a terminating NUL, so count gives its length. It is null when the header
  // contributed no characters.
  char *chars;
};

// The root has to stay the first member, since the code casts between kel_hash_entry and this
// type.
struct include_entry {
  kel_hash_entry root;
  include_totals *totals;
};

// Allocates the larger include_entry itself when no entry is passed in, then lets the base
// function fill the root. Totals must start null because the lookup code walks that list straight
// away.
kel_hash_entry *stab_link_includes_newfunc(kel_hash_entry *entry,
                                           kel_hash_table *table,
                                           const char *string) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(include_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<include_entry *>(entry)->totals = nullptr;
  return entry;
}

// The totals live in the hash table's own memory and go with it; their characters come from
// realloc and need freeing one by one. This has to run before the table is freed.
bool free_include_chars(kel_hash_entry *e, void *) {
  for (include_totals *t = reinterpret_cast<include_entry *>(e)->totals;
       t != nullptr; t = t->next) {
    free(t->chars);
    t->chars = nullptr;
  }
  return true;
}

// The record ends in an array that already holds one element, so only n - 1 more are added;
// counting at least one keeps that subtraction from wrapping. Zeroed memory gives every entry the
// "not handled" index 0 and leaves exclude_list and deleted_before null. It lives in the object's
// pool.
kel_stab_section_info *new_section_info(kel *obj, uint64_t count) {
  const uint64_t n = count != 0 ? count : 1;
  auto *info = static_cast<kel_stab_section_info *>(
      kel_zalloc(obj, sizeof(kel_stab_section_info) +
                          (n - 1) * sizeof(kel_size_type)));
  return info;
}

// Reads a whole section into a heap buffer with one NUL after its end.
uint8_t *read_whole(kel *obj, kel_section *sec) {
  if (!plausible_section_size(obj, sec)) return nullptr;
  auto *buf = static_cast<uint8_t *>(malloc(sec->size + 1));
  if (buf == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  uint8_t *p = buf;
  if (!kel_get_full_section_contents(obj, sec, &p)) {
    free(buf);
    return nullptr;
  }
  // The last string of a section may lack its terminator; this byte stops the character scans at
  // the end of the buffer.
  buf[sec->size] = 0;
  return buf;
}

// Stores for each entry how many bytes were removed ahead of it. With entries 1 and 2 of four
// removed, the array becomes 0, 0, 12, 24. A removed entry counts only for those after it.
void fill_deleted_before(kel_stab_section_info *info, uint64_t count) {
  kel_size_type offset = 0;
  for (uint64_t i = 0; i < count; ++i) {
    info->deleted_before[i] = offset;
    if (info->string_index[i] == deleted) offset += STABSIZE;
  }
}

}  // namespace

extern "C" {

// Returns true without touching *psecinfo when the section is not suitable for merging, so success
// does not imply that a record exists. False means a real failure. The input's buffers are
// temporary, while the record and its patch list stay in the object's pool.
KEL_API bool _kel_link_section_stabs(kel *obj, kel_stab_info *sinfo,
                                     kel_section *stabsec,
                                     kel_section *stabstrsec, void **psecinfo,
                                     kel_size_type *pstring_offset) {
  if (stabsec->size == 0 || stabstrsec->size == 0 ||
      stabsec->size % STABSIZE != 0 ||
      (stabstrsec->flags & KEL_SEC_RELOC) != 0 ||
      (stabsec->output_section != nullptr &&
       kel_is_abs_section(stabsec->output_section)) ||
      (stabstrsec->output_section != nullptr &&
       kel_is_abs_section(stabstrsec->output_section)))
    return true;

  bool first = false;
  // A null stabstr means that no tables exist yet. The failure paths below free what was built and
  // leave it null, so the state never claims tables that are gone.
  if (sinfo->stabstr == nullptr) {
    first = true;
    sinfo->strings = _kel_stringtab_init();
    if (sinfo->strings == nullptr) return false;
    if (_kel_stringtab_add(sinfo->strings, "", true, true) == deleted) {
      _kel_stringtab_free(sinfo->strings);
      sinfo->strings = nullptr;
      return false;
    }
    if (!kel_hash_table_init(&sinfo->includes, stab_link_includes_newfunc,
                             sizeof(include_entry))) {
      _kel_stringtab_free(sinfo->strings);
      sinfo->strings = nullptr;
      return false;
    }
    sinfo->stabstr = kel_make_section_anyway_with_flags(
        obj, ".stabstr",
        KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY | KEL_SEC_DEBUGGING |
            KEL_SEC_LINKER_CREATED);
    if (sinfo->stabstr == nullptr) {
      kel_hash_table_free(&sinfo->includes);
      _kel_stringtab_free(sinfo->strings);
      sinfo->strings = nullptr;
      return false;
    }
  }

  const uint64_t count = stabsec->size / STABSIZE;
  auto *secinfo = new_section_info(obj, count);
  if (secinfo == nullptr) return false;
  *psecinfo = secinfo;
  // Later passes count and address entries by the original layout, so the full size is saved
  // before size shrinks.
  stabsec->raw_size = stabsec->size;

  uint8_t *stabbuf = read_whole(obj, stabsec);
  uint8_t *stabstrbuf = stabbuf != nullptr ? read_whole(obj, stabstrsec) : nullptr;
  if (stabstrbuf == nullptr) {
    free(stabbuf);
    return false;
  }
  const uint64_t strsize = stabstrsec->size;
  const kel_target *t = obj->target;

  // The string at STROFF + the index of the entry at SYM, or null when it
  // lies outside the strings.
  auto string_at = [&](uint64_t stroff, const uint8_t *sym) -> const char * {
    const uint64_t at = stroff + t->get_32(sym + STRDXOFF);
    // The first test catches a sum that wrapped around, the second an index past the strings.
    if (at < stroff || at >= strsize) return nullptr;
    return reinterpret_cast<const char *>(stabstrbuf) + at;
  };

  uint64_t stroff = 0;
  // Units keep their strings one after another, and a type 0 entry gives the length of its unit's
  // share. With lengths 100 and 50, the first unit's indices count from 0, the second's from 100,
  // and the next would start at 150. The caller's pstring_offset carries this position from one
  // call to the next.
  uint64_t next_stroff = pstring_offset != nullptr ? *pstring_offset : 0;
  uint64_t skip = 0;
  bool ok = true;
  for (uint64_t i = 0; i < count && ok; ++i) {
    uint8_t *sym = stabbuf + i * STABSIZE;
    kel_size_type *pstridx = &secinfo->string_index[i];
    // A repeated header found earlier in this loop has already marked this entry as removed.
    if (*pstridx != 0) continue;
    const int type = sym[TYPEOFF];
    if (type == 0) {
      stroff = next_stroff;
      next_stroff += t->get_32(sym + VALOFF);
      if (pstring_offset != nullptr) *pstring_offset = next_stroff;
      // The output keeps a single type 0 entry, the one met while first is still set; the others
      // go, though their lengths have already moved the string position on.
      if (!first) {
        *pstridx = deleted;
        ++skip;
        continue;
      }
      first = false;
    }
    const char *string = string_at(stroff, sym);
    if (string == nullptr) {
      _kel_report("%B(%A+0x%lx): Stabs entry has invalid string index.",
                  kel_diag_object(obj), kel_diag_section(stabsec),
                  static_cast<unsigned long>(i * STABSIZE));
      kel_set_error(kel_error_bad_value);
      ok = false;
      break;
    }
    *pstridx = _kel_stringtab_add(sinfo->strings, string, true, true);
    if (*pstridx == deleted) {
      ok = false;
      break;
    }

    if (type != N_BINCL) continue;

    // The characters of the header file's entries, type numbers after
    // '(' left out.
    char *symb = nullptr;
    uint64_t buf_len = 0, num_chars = 0, sum_chars = 0;
    int nest = 0;
    uint64_t scan_end = count;
    // Collects the text of this header's own entries up to the matching EINCL. Text of nested
    // headers is left out, since each nested BINCL is looked up by itself when the outer loop
    // reaches it.
    for (uint64_t j = i + 1; j < count; ++j) {
      const uint8_t *incl = stabbuf + j * STABSIZE;
      const int incl_type = incl[TYPEOFF];
      // A new unit starts here and its strings have another base, so an unclosed header must not
      // run into it.
      if (incl_type == 0) {
        scan_end = j;
        break;
      }
      if (incl_type == N_EXCL) continue;
      if (incl_type == N_EINCL) {
        if (nest == 0) {
          // One past the EINCL, so that the removal walk below also reaches the closing entry.
          scan_end = j + 1;
          break;
        }
        --nest;
      } else if (incl_type == N_BINCL)
        ++nest;
      else if (nest == 0) {
        const char *str = string_at(stroff, incl);
        if (str == nullptr) continue;
        for (; *str != '\0'; ++str) {
          if (num_chars >= buf_len) {
            buf_len += 32 * 1024;
            char *n = static_cast<char *>(realloc(symb, buf_len));
            if (n == nullptr) {
              free(symb);
              symb = nullptr;
              kel_set_error(kel_error_no_memory);
              ok = false;
              break;
            }
            symb = n;
          }
          symb[num_chars++] = *str;
          sum_chars += static_cast<uint64_t>(
              static_cast<int64_t>(static_cast<int8_t>(*str)));
          // The number after a parenthesis can differ between inputs for the same type, so its
          // digits are skipped: "a(12,3)" is kept as "a(,3)", 5 characters with the sum 273.
          // Stepping back one lets the loop's own increment land on the first character after the
          // digits.
          if (*str == '(') {
            ++str;
            while (*str >= '0' && *str <= '9') ++str;
            --str;
          }
        }
        // The break on a failed allocation leaves only the character loop; this one leaves the
        // scan, and the test after it leaves the outer loop.
        if (!ok) break;
      }
    }
    if (!ok) break;

    auto *incl_entry = reinterpret_cast<include_entry *>(
        kel_hash_lookup(&sinfo->includes, string, true, true));
    if (incl_entry == nullptr) {
      free(symb);
      ok = false;
      break;
    }
    include_totals *tot;
    // Sum and count are quick filters but cannot decide alone: "ab" and "ba" both give 195 over 2
    // characters. The byte comparison settles it.
    for (tot = incl_entry->totals; tot != nullptr; tot = tot->next)
      if (tot->sum == sum_chars && tot->count == num_chars &&
          (num_chars == 0 || memcmp(tot->chars, symb, num_chars) == 0))
        break;

    // Every BINCL gets a patch, a first occurrence too, because its value must carry the sum that
    // later exclusions repeat. The input bytes are not changed here; the section writer applies
    // the patches.
    auto *ne = static_cast<kel_stab_excl_list *>(
        kel_alloc(obj, sizeof(kel_stab_excl_list)));
    if (ne == nullptr) {
      free(symb);
      ok = false;
      break;
    }
    ne->offset = i * STABSIZE;
    ne->value = sum_chars;
    ne->type = N_BINCL;
    ne->next = secinfo->exclude_list;
    secinfo->exclude_list = ne;

    if (tot == nullptr) {
      tot = static_cast<include_totals *>(
          kel_hash_allocate(&sinfo->includes, sizeof(include_totals)));
      if (tot == nullptr) {
        free(symb);
        ok = false;
        break;
      }
      tot->sum = sum_chars;
      tot->count = num_chars;
      if (symb != nullptr && num_chars != 0) {
        char *trimmed = static_cast<char *>(realloc(symb, num_chars));
        // A failed shrink leaves the old block valid, so that one is kept. From here the table
        // owns the characters.
        tot->chars = trimmed != nullptr ? trimmed : symb;
      } else {
        free(symb);
        tot->chars = nullptr;
      }
      tot->next = incl_entry->totals;
      incl_entry->totals = tot;
    } else {
      // The BINCL entry itself stays, with its string, and is turned into the exclusion; only what
      // follows it is removed.
      ne->type = N_EXCL;
      free(symb);
      // The entries of the repeated header go; the walk ends where the
      // scan above ended.
      nest = 0;
      // Only entries at this header's own level go. For BINCL a, x, BINCL b, y, EINCL, z, EINCL at
      // positions 0 to 6, a repeated a loses 1, 5 and 6, while 2 to 4 wait for the decision on b.
      for (uint64_t j = i + 1; j < scan_end; ++j) {
        const int incl_type = stabbuf[j * STABSIZE + TYPEOFF];
        kel_size_type *incl_pstridx = &secinfo->string_index[j];
        if (incl_type == N_EINCL) {
          if (nest == 0) {
            *incl_pstridx = deleted;
            ++skip;
            break;
          }
          --nest;
        } else if (incl_type == N_BINCL)
          ++nest;
        else if (incl_type == N_EXCL)
          continue;
        else if (nest == 0) {
          *incl_pstridx = deleted;
          ++skip;
        }
      }
    }
  }

  free(stabbuf);
  free(stabstrbuf);
  if (!ok) return false;

  stabsec->size = (count - skip) * STABSIZE;
  // With no entries left the section is flagged out of the output.
  if (stabsec->size == 0) stabsec->flags |= KEL_SEC_EXCLUDE | KEL_SEC_KEEP;
  // The strings in use now live in the merged table, so the input's own string section is not
  // output.
  stabstrsec->flags |= KEL_SEC_EXCLUDE | KEL_SEC_KEEP;
  sinfo->stabstr->size = _kel_stringtab_size(sinfo->strings);

  // A null deleted_before tells the offset mapping that nothing moved, so the array is made only
  // when needed.
  if (skip != 0) {
    secinfo->deleted_before = static_cast<kel_size_type *>(
        kel_alloc2(obj, count, sizeof(kel_size_type)));
    if (secinfo->deleted_before == nullptr) return false;
    fill_deleted_before(secinfo, count);
  }
  return true;
}

// Needs the record left by the linking pass, and returns true only if it removed something, so
// false covers failures as well as "nothing to do". The callback receives the offset of an entry's
// value field, which is 8 bytes into the entry: entry 3 is asked about at 44.
KEL_API bool _kel_discard_section_stabs(
    kel *obj, kel_section *stabsec, void *psecinfo,
    bool (*symbol_deleted)(kel_vma offset, void *cookie), void *cookie) {
  auto *secinfo = static_cast<kel_stab_section_info *>(psecinfo);
  if (stabsec->size == 0 || stabsec->size % STABSIZE != 0 ||
      (stabsec->output_section != nullptr &&
       kel_is_abs_section(stabsec->output_section)) ||
      secinfo == nullptr)
    return false;
  if (stabsec->raw_size % STABSIZE != 0 ||
      stabsec->raw_size < stabsec->size)
    return false;
  const uint64_t count = stabsec->raw_size / STABSIZE;
  if (!plausible_section_size(obj, stabsec)) return false;
  auto *stabbuf = static_cast<uint8_t *>(malloc(stabsec->raw_size));
  if (stabbuf == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  if (!kel_get_section_contents(obj, stabsec, stabbuf, 0, stabsec->raw_size)) {
    free(stabbuf);
    return false;
  }
  uint64_t skip = 0;
  // Three states: -1 outside any function, 0 inside a kept one, 1 inside a discarded one.
  int deleting = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *sym = stabbuf + i * STABSIZE;
    kel_size_type *pstridx = &secinfo->string_index[i];
    if (*pstridx == deleted) continue;
    const int type = sym[TYPEOFF];
    if (type == N_FUN) {
      // Read from the input's bytes, so this is the original index and not the merged one. An
      // N_FUN without a name closes the current function.
      const uint32_t strx = obj->target->get_32(sym + STRDXOFF);
      if (strx == 0) {
        // The closing entry goes along with a discarded function, and also when no function is
        // open.
        if (deleting != 0) {
          ++skip;
          *pstridx = deleted;
        }
        deleting = -1;
        continue;
      }
      deleting = 0;
      if (symbol_deleted(i * STABSIZE + 8, cookie)) deleting = 1;
    }
    if (deleting == 1) {
      *pstridx = deleted;
      ++skip;
    } else if (deleting == -1 && (type == N_STSYM || type == N_LCSYM) &&
               symbol_deleted(i * STABSIZE + 8, cookie)) {
      *pstridx = deleted;
      ++skip;
    }
  }
  free(stabbuf);
  if (skip * STABSIZE > stabsec->size) skip = stabsec->size / STABSIZE;
  stabsec->size -= skip * STABSIZE;
  if (stabsec->size == 0) stabsec->flags |= KEL_SEC_EXCLUDE | KEL_SEC_KEEP;
  if (skip != 0) {
    if (secinfo->deleted_before == nullptr) {
      secinfo->deleted_before = static_cast<kel_size_type *>(
          kel_alloc2(obj, count, sizeof(kel_size_type)));
      if (secinfo->deleted_before == nullptr) return false;
    }
    // Recomputed from the start, since new removals also shift entries behind those the linking
    // pass had removed.
    fill_deleted_before(secinfo, count);
  }
  return skip > 0;
}

// Expects contents to hold all raw_size bytes of the original layout and compacts them in place.
// Without a record the section is written unchanged.
KEL_API bool _kel_write_section_stabs(kel *out_obj, kel_stab_info *sinfo,
                                      kel_section *stabsec, void **psecinfo,
                                      uint8_t *contents) {
  auto *secinfo = static_cast<kel_stab_section_info *>(*psecinfo);
  if (secinfo == nullptr)
    return kel_set_section_contents(
        out_obj, stabsec->output_section, contents,
        static_cast<kel_file_ptr>(stabsec->output_offset), stabsec->size);
  // The entries keep the byte order of the object they come from.
  const kel_target *t = stabsec->owner != nullptr ? stabsec->owner->target
                                                  : out_obj->target;
  const uint64_t count = stabsec->raw_size / STABSIZE;
  // Patches use original offsets, so they have to be applied before the loop below moves entries.
  for (kel_stab_excl_list *e = secinfo->exclude_list; e != nullptr;
       e = e->next) {
    if (e->offset + STABSIZE > stabsec->raw_size) continue;
    uint8_t *excl_sym = contents + e->offset;
    t->put_32(e->value, excl_sym + VALOFF);
    excl_sym[TYPEOFF] = static_cast<uint8_t>(e->type);
  }
  uint8_t *tosym = contents;
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t *sym = contents + i * STABSIZE;
    if (secinfo->string_index[i] == deleted) continue;
    // The target is never ahead of the source and differs by whole entries, so a move leaves the
    // entry at sym intact and its type can still be read below.
    if (tosym != sym) memmove(tosym, sym, STABSIZE);
    t->put_32(secinfo->string_index[i], tosym + STRDXOFF);
    if (sym[TYPEOFF] == 0) {
      KEL_ASSERT(i == 0);
      // The remaining type 0 entry describes the whole merged output: the total string size, and
      // the number of entries besides itself. An output section of 120 bytes holds 10 entries and
      // gives 9.
      t->put_32(_kel_stringtab_size(sinfo->strings), tosym + VALOFF);
      t->put_16(stabsec->output_section->size / STABSIZE - 1, tosym + DESCOFF);
    }
    tosym += STABSIZE;
  }
  KEL_ASSERT(static_cast<uint64_t>(tosym - contents) == stabsec->size);
  return kel_set_section_contents(
      out_obj, stabsec->output_section, contents,
      static_cast<kel_file_ptr>(stabsec->output_offset), stabsec->size);
}

// Writes the merged strings and then tears the tables down, whether or not the write succeeded.
// Clearing stabstr makes a second call a harmless success.
KEL_API bool _kel_write_stab_strings(kel *out_obj, kel_stab_info *sinfo) {
  if (sinfo->stabstr == nullptr) return true;
  kel_section *os = sinfo->stabstr->output_section;
  bool ok = true;
  // Strings without a real output section are not written, but the tables are still released
  // below.
  if (os != nullptr && !kel_is_abs_section(os)) {
    KEL_ASSERT(sinfo->stabstr->output_offset + _kel_stringtab_size(sinfo->strings) <=
               os->size);
    ok = kel_seek(out_obj,
                  os->file_offset +
                      static_cast<kel_file_ptr>(sinfo->stabstr->output_offset),
                  SEEK_SET) == 0 &&
         _kel_stringtab_emit(out_obj, sinfo->strings);
  }
  _kel_stringtab_free(sinfo->strings);
  sinfo->strings = nullptr;
  kel_hash_traverse(&sinfo->includes, free_include_chars, nullptr);
  kel_hash_table_free(&sinfo->includes);
  sinfo->stabstr = nullptr;
  return ok;
}

// Maps an offset in the original section to the compacted one, keeping the position within the
// entry. If entries 1 and 2 of four were removed, 40 becomes 16, and any offset from 12 to 35
// gives -1.
KEL_API kel_vma _kel_stab_section_offset(kel_section *stabsec, void *psecinfo,
                                         kel_vma offset) {
  auto *secinfo = static_cast<kel_stab_section_info *>(psecinfo);
  if (secinfo == nullptr) return offset;
  // Offsets at or past the old end keep their distance from the end: with 48 bytes cut to 24, 48
  // becomes 24.
  if (offset >= stabsec->raw_size) return offset - stabsec->raw_size + stabsec->size;
  if (secinfo->deleted_before != nullptr) {
    const uint64_t i = offset / STABSIZE;
    if (secinfo->string_index[i] == deleted) return static_cast<kel_vma>(-1);
    return offset - secinfo->deleted_before[i];
  }
  return offset;
}

// Names come without the "N_" prefix, so 0x24 gives "FUN". They are string literals that the
// caller must not free, and an unlisted type, including 0, gives null.
KEL_API const char *kel_get_stab_name(int type) {
  switch (type) {
    case 0x0a: return "INDR";
    case 0x14: return "SETA";
    case 0x16: return "SETT";
    case 0x18: return "SETD";
    case 0x1a: return "SETB";
    case 0x1c: return "SETV";
    case 0x1e: return "WARNING";
    case 0x20: return "GSYM";
    case 0x22: return "FNAME";
    case 0x24: return "FUN";
    case 0x26: return "STSYM";
    case 0x28: return "LCSYM";
    case 0x2a: return "MAIN";
    case 0x2c: return "ROSYM";
    case 0x2e: return "BNSYM";
    case 0x30: return "PC";
    case 0x32: return "NSYMS";
    case 0x34: return "NOMAP";
    case 0x38: return "OBJ";
    case 0x3c: return "OPT";
    case 0x40: return "RSYM";
    case 0x42: return "M2C";
    case 0x44: return "SLINE";
    case 0x46: return "DSLINE";
    case 0x48: return "BSLINE";
    case 0x4a: return "DEFD";
    case 0x4c: return "FLINE";
    case 0x4e: return "ENSYM";
    case 0x50: return "EHDECL";
    case 0x54: return "CATCH";
    case 0x60: return "SSYM";
    case 0x62: return "ENDM";
    case 0x64: return "SO";
    case 0x66: return "OSO";
    case 0x6c: return "ALIAS";
    case 0x80: return "LSYM";
    case 0x82: return "BINCL";
    case 0x84: return "SOL";
    case 0xa0: return "PSYM";
    case 0xa2: return "EINCL";
    case 0xa4: return "ENTRY";
    case 0xc0: return "LBRAC";
    case 0xc2: return "EXCL";
    case 0xc4: return "SCOPE";
    case 0xd0: return "PATCH";
    case 0xe0: return "RBRAC";
    case 0xe2: return "BCOMM";
    case 0xe4: return "ECOMM";
    case 0xe8: return "ECOML";
    case 0xea: return "WITH";
    case 0xf0: return "NBTEXT";
    case 0xf2: return "NBDATA";
    case 0xf4: return "NBBSS";
    case 0xf6: return "NBSTS";
    case 0xf8: return "NBLCS";
    case 0xfe: return "LENG";
    default: return nullptr;
  }
}

}  // extern "C"
