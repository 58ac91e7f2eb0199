// The final link of one COFF input: its embedded linker commands, the
// symbols it keeps (identical tag types written once), their aux entries
// and the chains of file and ".bf" symbols, its line numbers, and then
// its sections, relocated and written.  The relocator applies each
// relocation through the back end's howtos.

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/heap.h"
#include "kel.h"
#include "kel/coff-link.h"
#include "x86/elf-x86-apply.h"

using kel_coff::backend;

namespace {

// Copies one input's symbols, line numbers and sections into the output and renumbers symbol
// indices on the way. _kel_coff_link_input_kel fills three parallel arrays of the link state
// (internal symbols, their sections, their output indices), then fixes aux entries and line
// numbers, and link_sections passes the arrays on to the back end's relocator. Indices come first
// because an aux entry can name a later symbol. What passes from one input to the next is the
// output's symbol count, the last file and ".bf" symbols, and the relocation and line counts of
// the output sections.
bool write_at(kel *obj, kel_file_ptr pos, const void *buf, uint64_t size) {
  if (size == 0) return true;
  return kel_seek(obj, pos, SEEK_SET) == 0 &&
         static_cast<uint64_t>(kel_bwrite(buf, size, obj)) == size;
}

bool relocatable(const kel_link_info *info) {
  return info->output_kind == KEL_LINK_OUTPUT_RELOCATABLE;
}

// Tests the innermost derivation alone. With the usual mask 0x30 and shift 4, type 0x24 is a
// function (0x24 & 0x30 = 0x20 = 2 << 4), while 0x90, a pointer to a function, gives 0x10 and is
// not.
bool is_function(const kel_coff_object_data *c, unsigned type) {
  return (type & c->type_derived_mask) == (2u << c->type_base_shift);
}

kel_coff_link_hash_entry *follow(kel_coff_link_hash_entry *h) {
  kel_link_hash_entry *e = &h->root;
  while (e->type == kel_link_hash_indirect || e->type == kel_link_hash_warning)
    e = e->u.i.link;
  return reinterpret_cast<kel_coff_link_hash_entry *>(e);
}

// Parses a number with a C base prefix at P; *END past it.
uint64_t parse_number(const char *p, const char *limit, const char **end) {
  uint64_t v = 0;
  unsigned base = 10;
  // The prefix picks the base: "0x1F" gives 31 and "010" gives 8. A digit too large for the base
  // ends the number, so "08" gives 0 with *END at the '8'. Without digits the result is 0 and *END
  // stays at the start. A number too long for 64 bits wraps.
  if (p < limit && *p == '0') {
    base = 8;
    ++p;
    if (p < limit && (*p == 'x' || *p == 'X')) {
      base = 16;
      ++p;
    }
  }
  for (; p < limit; ++p) {
    unsigned d;
    if (*p >= '0' && *p <= '9')
      d = static_cast<unsigned>(*p - '0');
    else if (*p >= 'a' && *p <= 'f')
      d = static_cast<unsigned>(*p - 'a' + 10);
    else if (*p >= 'A' && *p <= 'F')
      d = static_cast<unsigned>(*p - 'A' + 10);
    else
      break;
    if (d >= base) break;
    v = v * base + d;
  }
  *end = p;
  return v;
}

// Sizes take the low 32 bits of the number, as a signed value.
uint64_t size_value(uint64_t v) {
  // 0x100000 comes out unchanged, 0x100001000 becomes 0x1000, and 0x80000000 is sign-extended to
  // 0xffffffff80000000.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
}

// The embedded commands of INPUT's ".drectve" section SEC.
bool process_embedded_commands(kel *out, kel *input, kel_section *sec) {
  const uint64_t size = sec->size;
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return true;
  // The buffer is sized from the header: its bytes must be in the file.
  if ((input->flags & KEL_FLAG_IN_MEMORY) == 0 && (sec->flags & KEL_SEC_IN_MEMORY) == 0 &&
      sec->compression_state == 0 && size != 0 &&
      !kel_file_range_exists(input, static_cast<uint64_t>(sec->file_offset), size,
                             kel_error_file_truncated)) {
    _kel_report("%B: section %A lies beyond the end of the file", kel_diag_object(input),
                kel_diag_section(sec));
    return false;
  }
  kel_heap_ptr<uint8_t[]> buf(static_cast<uint8_t *>(kel_malloc(size + 1)));
  if (buf == nullptr) return false;
  uint8_t *contents = buf.get();
  if (size != 0 && !kel_get_full_section_contents(input, sec, &contents)) return false;
  // The contents end in a zero byte whatever the file holds.
  buf[size] = 0;
  char *s = reinterpret_cast<char *>(buf.get());
  char *const limit = s + size;
  kel_pe_object_data *pe = kel_pe_data(out);
  // Both helpers stop at limit, which is the zero byte at buf[size]. Storing a terminator through
  // a pointer they return therefore stays inside the buffer.
  auto skip_spaces = [&](char *p) {
    while (p < limit && *p == ' ') ++p;
    return p;
  };
  auto word_end = [&](char *p) {
    while (p < limit && *p != ' ' && *p != '\0') ++p;
    return p;
  };
  // Looks for a '-' at any place, not just at the start of a word. Text that is no known command
  // is stepped over one character at a time.
  for (char *p = s; p < limit;) {
    if (*p != '-') {
      ++p;
      continue;
    }
    const size_t left = static_cast<size_t>(limit - p);
    if (left >= 5 && std::strncmp(p, "-attr", 5) == 0) {
      char *name = skip_spaces(p + 5);
      char *name_end = word_end(name);
      // The name and the attributes are cut out in place: "-attr .foo RX" leaves name at ".foo"
      // and attr at "RX", each ended by a zero byte written over what followed it.
      char *attr = skip_spaces(name_end < limit ? name_end + 1 : name_end);
      char *attr_end = word_end(attr);
      *name_end = '\0';
      *attr_end = '\0';
      bool had_write = false, had_exec = false;
      // 'R' and 'S' are accepted without effect, and any other unknown letter ends the list.
      // Read-only follows from a missing 'W': "RX" sets code and read-only, "RW" changes nothing,
      // and an empty list sets read-only.
      for (char *a = attr; a < attr_end; ++a) {
        if (*a == 'W')
          had_write = true;
        else if (*a == 'X')
          had_exec = true;
        else if (*a != 'R' && *a != 'S')
          break;
      }
      if (kel_section *target = kel_get_section_by_name(input, name)) {
        if (had_exec) target->flags |= KEL_SEC_CODE;
        if (!had_write) target->flags |= KEL_SEC_READONLY;
      }
      p = attr_end < limit ? attr_end + 1 : limit;
    } else if (left >= 5 && (std::strncmp(p, "-heap", 5) == 0 ||
                             (left >= 6 && std::strncmp(p, "-stack", 6) == 0))) {
      const bool heap = p[1] == 'h';
      const char *q = skip_spaces(p + (heap ? 5 : 6));
      const char *end;
      // "-heap 0x100000,0x1000" sets a reserve of 0x100000 and a commit of 0x1000. Without a comma
      // the commit size is left alone. The numbers are parsed even when the output has no PE data,
      // so that the scan goes on behind them.
      const uint64_t reserve = size_value(parse_number(q, limit, &end));
      if (pe != nullptr) {
        (heap ? pe->pe_opthdr.SizeOfHeapReserve : pe->pe_opthdr.SizeOfStackReserve) = reserve;
      }
      if (end < limit && *end == ',') {
        const uint64_t commit = size_value(parse_number(end + 1, limit, &end));
        if (pe != nullptr)
          (heap ? pe->pe_opthdr.SizeOfHeapCommit : pe->pe_opthdr.SizeOfStackCommit) = commit;
      }
      // END points to const characters of the same buffer. Its offset from the start gives back a
      // writable pointer to the same place.
      p = s + (end - s);
      if (p == s) ++p;
    } else if (left >= 11 && std::strncmp(p, "-aligncomm:", 11) == 0) {
      // Only the option's name is skipped. Its argument has no effect here and is scanned like
      // other text.
      p += 11;
    } else {
      ++p;
    }
  }
  return true;
}

// Absolute symbols of these classes hold things such as stack offsets, registers or member
// offsets. They describe types and variables to a debugger, so stripping debugger symbols drops
// them.
bool is_debug_class_abs(unsigned sclass) {
  switch (sclass) {
    case C_AUTO: case C_REG: case C_MOS: case C_ARG: case C_MOE:
    case C_REGPARM: case C_FIELD: case C_MOU: case C_EOS:
      return true;
    default:
      return false;
  }
}

// The value of these classes is not moved along with a section. Such symbols are written with the
// value and section number they came with.
bool keeps_value(unsigned sclass) {
  switch (sclass) {
    case C_AUTO: case C_MOS: case C_EOS: case C_MOE: case C_MOU: case C_UNTAG:
    case C_STRTAG: case C_ENTAG: case C_TPDEF: case C_ARG: case C_USTATIC:
    case C_REG: case C_REGPARM: case C_FIELD:
      return true;
    default:
      return false;
  }
}

// The name under which a tag type is merged: artificial names are all
// the empty name.
const char *merge_name(kel *input, const char *name) {
  // The target's leading character is passed over only for the test. With '_' as that character,
  // "_$_0" and ".0fake" both give the empty name, while "_foo" is returned whole. Types that share
  // the empty name are told apart by their members.
  const char lead = input->target->leading_char;
  const char *p = name;
  if (lead != 0 && *p == lead) ++p;
  if (*p == '~' || *p == '.' || *p == '$') return "";
  return name;
}

bool link_sections(kel_coff_final_link_info *f, kel *input);

// Whether S is a ".bf" symbol (a name held inline).
bool is_bf(kel *input, const coff_syment &s) {
  // Eight characters of an inline name and a closing zero byte.
  char buf[9];
  const char *name = _kel_coff_internal_syment_name(input, &s, buf);
  return name != nullptr && std::strcmp(name, ".bf") == 0;
}

}  // namespace

extern "C" {

KEL_API bool _kel_coff_link_input_kel(kel_coff_final_link_info *f, kel *input) {
  kel *out = f->output;
  kel_link_info *info = f->info;
  const kel_coff_backend_data *ibd = backend(input);
  const kel_coff_backend_data *obd = backend(out);
  kel_coff_object_data *ic = kel_coff_data(input);
  kel_coff_object_data *oc = kel_coff_data(out);
  const bool in_pe = ic->is_pe != 0;
  const bool out_pe = oc->is_pe != 0;
  // The number of symbols earlier inputs put in the output, and the dividing line for the indices
  // below. An index of at least base belongs to a symbol of this input, still held in out_symbols
  // at slot index - base. A smaller one belongs to a symbol already in the file. With base 100,
  // output symbol 103 is in slot 3.
  const uint64_t base = oc->raw_symbol_count;
  // The line numbers are converted in place in one buffer, which works because a record written is
  // no larger than the record read.
  if (ibd->linesz != obd->linesz) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
    return false;
  }
  // Without keep_memory the input's symbols are freed once its sections are done, so the names
  // added to the string table must not depend on them.
  const bool copy = !info->keep_memory;
  const bool hash = !info->traditional_format;
  if (!_kel_coff_get_external_symbols(input)) return false;
  const uint64_t count = ic->raw_symbol_count;
  // The work arrays are shared by the inputs of the link and hold max_symbols entries. A larger
  // table is refused before anything is stored in them.
  if (count > f->max_symbols) {
    kel_set_error(kel_error_bad_value);
    return false;
  }

  if (out_pe) {
    if (kel_section *d = kel_get_section_by_name(input, ".drectve"))
      if (!process_embedded_commands(out, input, d)) return false;
  }

  const auto *raw = static_cast<const uint8_t *>(ic->raw_symbols);
  coff_syment *isyms = f->internal_symbols;
  kel_section **secs = f->symbol_sections;
  int64_t *indices = f->symbol_indices;
  bool marked = false;
  if ((info->strip != KEL_LINK_STRIP_NONE || info->discard != KEL_LINK_DISCARD_NONE) &&
      relocatable(info)) {
    // Until the main walk the index array serves as a set of marks: 0 for a symbol no relocation
    // needs, -1 for one that a kept section's relocation names. Stripping and discarding spare the
    // marked ones, as a relocatable output still has to refer to them.
    for (uint64_t i = 0; i < count; ++i) indices[i] = 0;
    marked = true;
    if ((input->flags & KEL_FLAG_SYMBOLS) != 0)
      for (kel_section *sec = input->first_section; sec != nullptr; sec = sec->next) {
        if ((sec->flags & KEL_SEC_RELOC) == 0 || sec->reloc_count == 0 || !sec->link_mark ||
            sec->output_section == nullptr || kel_is_abs_section(sec->output_section))
          continue;
        // Only read here: a cached copy is used as it is, and a copy the
        // read made (a relocatable link has no working buffer) is freed.
        coff_reloc *rel = _kel_coff_read_internal_relocs(input, sec, false, f->raw_relocs,
                                                         false, f->internal_relocs);
        if (rel == nullptr) return false;
        for (uint32_t k = 0; k < sec->reloc_count; ++k)
          if (rel[k].r_symndx >= 0 && static_cast<uint64_t>(rel[k].r_symndx) < count)
            indices[rel[k].r_symndx] = -1;
        const kel_coff_section_data *data = kel_coff_section_data_of(sec);
        if (rel != f->internal_relocs && (data == nullptr || rel != data->relocs)) std::free(rel);
      }
  }

  uint64_t out_index = base;
  uint8_t *outsym = f->out_symbols;
  // The link entries of the symbols lie anywhere in memory: the entry of
  // the symbol a few places on is fetched ahead.
  constexpr uint64_t ahead = 8;
  kel_coff_link_hash_entry **hashes = ic->symbol_hashes;
  for (uint64_t i = 0; i < count;) {
    if (hashes != nullptr && i + ahead < count && hashes[i + ahead] != nullptr)
      __builtin_prefetch(hashes[i + ahead]);
    // A reference into the shared array: the record swapped in here is read again by the aux pass,
    // the line numbers and the relocator.
    coff_syment &s = isyms[i];
    ibd->swap_sym_in(input, raw + i * ibd->symesz, &s);
    const unsigned naux = s.aux_count;
    // The aux records must fit behind the symbol. With 10 records and i = 8 there is one left, so
    // a count of 2 is refused. The subtraction cannot wrap as i is below count, and the later
    // stores at i + k rely on this test.
    if (naux > count - i - 1) {
      _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(input), count);
      kel_set_error(kel_error_bad_value);
      return false;
    }
    const int kind = ibd->classify_symbol(input, &s);
    switch (kind) {
      case coff_symbol_kind_global:
      case coff_symbol_kind_local:
      case coff_symbol_kind_pe_section:
        secs[i] = coff_section_from_kel_index(input, s.section_number);
        break;
      case coff_symbol_kind_common:
        secs[i] = kel_com_section_ptr;
        break;
      case coff_symbol_kind_undefined:
        secs[i] = kel_und_section_ptr;
        break;
      default:
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        return false;
    }
    // The mark is read before the slot is reset. From here on -1 means that the symbol has no
    // output index.
    const bool dont_skip = marked && indices[i] == -1;
    indices[i] = -1;
    bool skip = false;
    const bool global = kind == coff_symbol_kind_global || kind == coff_symbol_kind_common ||
                        kind == coff_symbol_kind_pe_section ||
                        kind == coff_symbol_kind_undefined;
    const uint64_t add = 1 + naux;
    if (info->strip == KEL_LINK_STRIP_ALL && !dont_skip) skip = true;
    if (!skip) {
      // Undefined symbols and globals that are not functions are not copied here, even when a
      // relocation needs them. In a relocatable link, link_sections ties such relocations to the
      // link entry instead.
      if (kind == coff_symbol_kind_undefined) {
        skip = true;
      } else if (global) {
        if (!is_function(ic, s.type)) {
          skip = true;
        } else if (ic->symbol_hashes != nullptr && ic->symbol_hashes[i] != nullptr) {
          // A function the link no longer takes from this section (its
          // section was collected, or it is a duplicate's copy) is written
          // once, from its link entry, rather than as a record of a
          // section that is not in the output.
          const kel_link_hash_entry &h = ic->symbol_hashes[i]->root;
          if ((h.type != kel_link_hash_defined && h.type != kel_link_hash_defweak) ||
              h.u.def.section != secs[i])
            skip = true;
        }
      } else if (kind == coff_symbol_kind_local && info->discard == KEL_LINK_DISCARD_ALL &&
                 !dont_skip) {
        skip = true;
      }
    }
    if (!skip && !dont_skip && s.storage_class == C_STAT && s.type == T_NULL && naux > 0) {
      // An empty output section gets no header: the number the symbol
      // would carry is another section's.
      kel_section *os = secs[i]->output_section;
      if (os == nullptr || kel_is_abs_section(os) || os->size == 0) skip = true;
    }
    // Drops symbols in the debugging pseudo-section and the absolute ones that merely describe
    // variables or types.
    if (!skip && !dont_skip && info->strip == KEL_LINK_STRIP_DEBUGGER &&
        (s.section_number == N_DEBUG ||
         (s.section_number == N_ABS && is_debug_class_abs(s.storage_class))))
      skip = true;
    char buf[9];
    // With strip-some a name has to be in keep_names, and a missing table keeps none. Discarding
    // local labels touches only symbols that are not global. A name that cannot be read fails the
    // link even if a relocation would have kept the symbol.
    if (!skip && (info->strip == KEL_LINK_STRIP_SOME || info->discard == KEL_LINK_DISCARD_L)) {
      const char *name = _kel_coff_internal_syment_name(input, &s, buf);
      if (name == nullptr) return false;
      if (!dont_skip &&
          ((info->strip == KEL_LINK_STRIP_SOME &&
            (info->keep_names == nullptr ||
             kel_hash_lookup(info->keep_names, name, false, false) == nullptr)) ||
           (!global && info->discard == KEL_LINK_DISCARD_L &&
            input->target->is_local_label_name(input, name))))
        skip = true;
    }
    // Tag types written before by another input are referred to.
    if (!skip && !info->traditional_format &&
        (s.storage_class == C_ENTAG || s.storage_class == C_STRTAG ||
         s.storage_class == C_UNTAG) &&
        naux == 1) {
      const char *name = _kel_coff_internal_syment_name(input, &s, buf);
      if (name == nullptr) return false;
      name = merge_name(input, name);
      // The lookup makes an entry for a new name. Types of the same name but another class or
      // other members are chained under it.
      auto *mh = reinterpret_cast<kel_coff_debug_merge_entry *>(
          kel_hash_lookup(&f->debug_merge, name, true, true));
      if (mh == nullptr) return false;
      coff_auxent aux;
      ibd->swap_aux_in(input, raw + (i + 1) * ibd->auxesz, s.type, s.storage_class, 0, 1, &aux);
      auto *mt = static_cast<coff_debug_merge_type *>(
          kel_zalloc(input, sizeof(coff_debug_merge_type)));
      if (mt == nullptr) return false;
      mt->type_class = s.storage_class;
      coff_debug_merge_element **tail = &mt->elements;
      const uint64_t end = aux.sym.fcnary.fcn.end_index;
      // Only a member list that lies after the tag within the table.
      if (end > i && end <= count) {
        // The tag takes two records, itself and one aux, and the end index lies one past its last
        // member. A tag at 10 with end index 16 has its member records at 12 to 15.
        for (uint64_t m = i + 2; m < end;) {
          coff_syment ms;
          ibd->swap_sym_in(input, raw + m * ibd->symesz, &ms);
          if (ms.aux_count > count - m - 1) break;
          char mbuf[9];
          const char *mname = _kel_coff_internal_syment_name(input, &ms, mbuf);
          if (mname == nullptr) return false;
          auto *el = static_cast<coff_debug_merge_element *>(
              kel_zalloc(input, sizeof(coff_debug_merge_element)));
          if (el == nullptr) return false;
          const size_t len = std::strlen(mname);
          // The name may lie in mbuf, which the next member overwrites, so the element needs its
          // own copy.
          char *copy_name = static_cast<char *>(kel_alloc(input, len + 1));
          if (copy_name == nullptr) return false;
          std::memcpy(copy_name, mname, len + 1);
          el->name = copy_name;
          el->type = ms.type;
          el->tag_index = 0;
          if (ms.aux_count > 0 && ms.type != T_NULL && ms.storage_class != C_EOS) {
            coff_auxent maux;
            ibd->swap_aux_in(input, raw + (m + 1) * ibd->auxesz, ms.type, ms.storage_class, 0,
                             ms.aux_count, &maux);
            const uint64_t t = maux.sym.tag_index;
            // Input indices differ between objects, so a member's tag is stored as its output
            // index, which can be compared across inputs. A tag at or after this one has no index
            // yet and counts as 0, as does one that was dropped.
            if (t > 0 && t < i) {
              el->tag_index = indices[t] < 0 ? 0 : indices[t];
            }
          }
          *tail = el;
          tail = &el->next;
          m += 1 + ms.aux_count;
        }
      }
      if (mt->elements != nullptr) {
        coff_debug_merge_type *match = nullptr;
        for (coff_debug_merge_type *old = mh->types; old != nullptr; old = old->next) {
          if (old->type_class != mt->type_class) continue;
          const coff_debug_merge_element *a = mt->elements, *b = old->elements;
          // The members are compared in order by type, tag and name. Both lists have to end
          // together, so a type that is merely the beginning of another does not match.
          for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
            if (a->type != b->type || a->tag_index != b->tag_index ||
                std::strcmp(a->name, b->name) != 0)
              break;
          if (a == nullptr && b == nullptr) {
            match = old;
            break;
          }
        }
        // Only a copy written by an earlier input is referred to. Its index lies below base, and
        // that is how the aux pass tells that this tag has no slot of its own in out_symbols.
        if (match != nullptr && static_cast<uint64_t>(match->index) < base) {
          indices[i] = match->index;
          // The tag and its members up to the end index are left out.
          // Never short of the tag's own aux records: the walk goes on at a
          // symbol.
          const uint64_t end_at = std::max(end > i && end <= count ? end : 0, i + add);
          for (uint64_t k = i; k < end_at; ++k) {
            if (k > i) indices[k] = -1;
            secs[k] = nullptr;
          }
          // The aux pass steps through isyms by the aux count of each record. Without these reads
          // it would meet records left from an earlier input in the range skipped here.
          for (uint64_t k = i + 1; k < end_at; ++k) {
            coff_syment ks;
            ibd->swap_sym_in(input, raw + k * ibd->symesz, &ks);
            isyms[k] = ks;
          }
          i = end_at;
          continue;
        }
        // The tag goes on to be written below at this very index. Later inputs can then refer to
        // it.
        mt->index = static_cast<int64_t>(out_index);
        mt->next = mh->types;
        mh->types = mt;
      }
    }

    if (!skip) {
      coff_syment o = s;
      // A zero first word and a nonzero offset mean that the name lies in the string table. It is
      // added to the output's table and the offset rebuilt. The 4 accounts for the size word at
      // the start of that table: a string at 0 gets offset 4.
      if (o.n.l.name_zeroes == 0 && o.n.l.name_offset != 0) {
        const char *name = _kel_coff_internal_syment_name(input, &s, buf);
        if (name == nullptr) return false;
        const kel_size_type at = _kel_stringtab_add(f->strings, name, hash, copy);
        if (at == static_cast<kel_size_type>(-1)) return false;
        o.n.l.name_offset = static_cast<uint32_t>(at + 4);
      }
      kel_section *sec = secs[i];
      if (keeps_value(o.storage_class)) {
      } else if (o.storage_class == C_FILE) {
        // The value of a file symbol is the index of the next one, so the previous one is patched
        // when a new one turns up. No patch is needed if the value is already right, as when the
        // last input ended just before this index.
        if (f->last_file_index != -1 &&
            f->last_file.value != out_index) {
          f->last_file.value = out_index;
          if (static_cast<uint64_t>(f->last_file_index) >= base) {
            obd->swap_sym_out(out, &f->last_file,
                              f->out_symbols + (f->last_file_index - base) * obd->symesz);
          } else {
            // The previous file symbol is already in the output file, so its one record is written
            // over there. With 18-byte records, index 40 lies 720 bytes into the symbol table.
            uint8_t tmp[64];
            obd->swap_sym_out(out, &f->last_file, tmp);
            if (!write_at(out, oc->symbol_table_offset + f->last_file_index * obd->symesz, tmp,
                          obd->symesz))
              return false;
          }
        }
        f->last_file_index = static_cast<int64_t>(out_index);
        f->last_file = o;
      } else if (o.storage_class == C_FCN && in_pe && !is_bf(input, s)) {
        // For function marks of PE inputs other than ".bf" the section number is translated but
        // the value is left as it is.
        if (o.section_number > 0 && sec->output_section != nullptr)
          o.section_number = sec->output_section->output_index;
      } else if (o.section_number > 0 && sec->output_section != nullptr) {
        // Non-PE values include the section's address and PE values do not. With both sides
        // non-PE, value 0x1010 in a section at 0x1000, placed 0x200 into an output section at
        // 0x4000, becomes 0x1010 + 0x200 - 0x1000 + 0x4000 = 0x4210. With both sides PE, value
        // 0x10 becomes 0x210.
        kel_section *os = sec->output_section;
        o.section_number = os->output_index;
        o.value += sec->output_offset;
        if (!in_pe) o.value -= sec->vma;
        if (!out_pe) o.value += os->vma;
      }
      // A task link makes its global symbols static in the output. The change is made to the
      // output copy alone, and isyms keeps the original class.
      if (info->task_link &&
          (o.storage_class == C_EXT || o.storage_class == C_WEAKEXT ||
           (in_pe && o.storage_class == C_NT_WEAK)))
        o.storage_class = C_STAT;
      if (o.storage_class == C_FILE) f->last_file = o;
      obd->swap_sym_out(out, &o, outsym);
      indices[i] = static_cast<int64_t>(out_index);
      // The link entry learns the index, so that relocations from other inputs can use it. A
      // global written without a link entry would leave nowhere to record it and is refused.
      if (global) {
        kel_coff_link_hash_entry *h = ic->symbol_hashes != nullptr ? ic->symbol_hashes[i] : nullptr;
        if (h == nullptr) {
          kel_set_error(kel_error_bad_value);
          return false;
        }
        h->symbol_index = static_cast<int64_t>(out_index);
      }
      // The aux slots are reserved but not filled yet. The next pass writes them, once later
      // symbols have their indices too.
      out_index += add;
      outsym += add * obd->symesz;
    }
    // Aux records get neither a section nor an index, so a relocation that names one finds nothing
    // there.
    for (uint64_t k = 1; k <= naux; ++k) {
      secs[i + k] = nullptr;
      indices[i + k] = -1;
    }
    i += add;
  }

  // Aux entries, now that every index of the input is known.
  for (uint64_t i = 0; i < count;) {
    const coff_syment &s = isyms[i];
    const unsigned naux = s.aux_count;
    kel_coff_link_hash_entry *h = ic->symbol_hashes != nullptr ? ic->symbol_hashes[i] : nullptr;
    const bool written = indices[i] >= 0 && static_cast<uint64_t>(indices[i]) >= base;
    // A global not written here may still have its aux entries in the link entry, taken from this
    // input. They are changed in place there, since this input's index array is reused for the
    // next one.
    const bool global_own = !written && h != nullptr && h->aux_owner == input;
    if ((!written && !global_own) || naux == 0) {
      i += 1 + naux;
      continue;
    }
    if (written && static_cast<uint64_t>(indices[i]) >= base &&
        isyms[i].storage_class == C_ENTAG) {
    }
    if (global_own && h->aux_count != 0 && h->aux_count != naux) {
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return false;
    }
    uint8_t *slot = written ? f->out_symbols + (indices[i] - base) * obd->symesz : nullptr;
    for (unsigned k = 0; k < naux; ++k) {
      coff_auxent tmp;
      coff_auxent *a = &tmp;
      if (global_own && k < h->aux_count)
        a = &h->aux[k];
      else
        ibd->swap_aux_in(input, raw + (i + 1 + k) * ibd->auxesz, s.type, s.storage_class,
                         static_cast<int>(k), naux, &tmp);
      if (s.storage_class == C_FILE) {
        if (a->file.n.l.name_zeroes == 0 && a->file.n.l.name_offset != 0) {
          const char *strings = _kel_coff_read_string_table(input);
          if (strings == nullptr) return false;
          // An offset below 4 would lie in the table's size word, and one at or past strings_size
          // outside the table. A placeholder name is stored for these rather than failing the
          // link.
          const char *name = a->file.n.l.name_offset < 4 ||
                                     a->file.n.l.name_offset >= ic->strings_size
                                 ? _("<corrupt>")
                                 : strings + a->file.n.l.name_offset;
          const kel_size_type at = _kel_stringtab_add(f->strings, name, hash, copy);
          if (at == static_cast<kel_size_type>(-1)) return false;
          a->file.n.l.name_offset = static_cast<uint32_t>(at + 4);
        }
      } else if (s.storage_class == C_STAT && s.type == T_NULL) {
        // An associative COMDAT section names its section by number: in a
        // relocatable output, the number of that section's output section.
        if (k == 0 && relocatable(info) && a->scn.scn_selection == IMAGE_COMDAT_SELECT_ASSOCIATIVE) {
          kel_section *assoc = coff_section_from_kel_index(input, a->scn.scn_associated);
          if (assoc != nullptr && !kel_is_und_section(assoc) && assoc->output_section != nullptr &&
              !kel_is_abs_section(assoc->output_section))
            a->scn.scn_associated = static_cast<uint16_t>(assoc->output_section->output_index);
        }
      } else if (s.storage_class != C_NT_WEAK) {
        const uint32_t end = a->sym.fcnary.fcn.end_index;
        if ((is_function(ic, s.type) || s.storage_class == C_STRTAG ||
             s.storage_class == C_UNTAG || s.storage_class == C_ENTAG ||
             s.storage_class == C_BLOCK || s.storage_class == C_FCN) &&
            static_cast<int32_t>(end) > 0 && end < count) {
          // The symbol that the end index names may have been left out. The search moves on to the
          // next one written by this input: if 12 and 13 were dropped and 14 became 107, an end of
          // 12 becomes 107. If none follows, the end is the index after this input's last symbol.
          // A merged tag lies below base and does not count.
          uint64_t e = end;
          while (e < count && !(indices[e] >= 0 && static_cast<uint64_t>(indices[e]) >= base))
            ++e;
          a->sym.fcnary.fcn.end_index =
              static_cast<uint32_t>(e < count ? indices[e] : static_cast<int64_t>(out_index));
        }
        // A merged tag leads to the copy written by an earlier input, so an index below base is
        // fine here. A tag that was dropped becomes 0, which means no tag.
        const uint32_t tag = a->sym.tag_index;
        if (static_cast<int32_t>(tag) > 0 && tag < count)
          a->sym.tag_index = indices[tag] < 0 ? 0 : static_cast<uint32_t>(indices[tag]);
        if (written && k == 0 && s.storage_class == C_FCN &&
            (s.n.l.name_zeroes != 0 || s.n.l.name_offset == 0)) {
          char nb[9];
          const char *nm = _kel_coff_internal_syment_name(input, &s, nb);
          if (nm != nullptr && std::strcmp(nm, ".bf") == 0) {
            // The aux entry of a ".bf" symbol names the next ".bf". The one still open is
            // completed with this symbol's index, in the buffer if it belongs to this input and
            // otherwise directly in the file.
            if (f->last_bf_index != -1) {
              f->last_bf.sym.fcnary.fcn.end_index = static_cast<uint32_t>(indices[i]);
              if (static_cast<uint64_t>(f->last_bf_index) >= base) {
                obd->swap_aux_out(out, &f->last_bf, T_NULL, C_FCN, 0, 1,
                                  f->out_symbols + (f->last_bf_index - base) * obd->symesz);
              } else {
                uint8_t tmpb[64];
                obd->swap_aux_out(out, &f->last_bf, T_NULL, C_FCN, 0, 1, tmpb);
                if (!write_at(out, oc->symbol_table_offset + f->last_bf_index * obd->symesz,
                              tmpb, obd->auxesz))
                  return false;
              }
            }
            // A zero index means that the input names no next ".bf", so this entry waits for the
            // one that turns up next. The index kept is that of the aux record, one past the
            // symbol. A nonzero index was renumbered above and needs no further change.
            if (a->sym.fcnary.fcn.end_index == 0) {
              f->last_bf = *a;
              f->last_bf_index = indices[i] + 1;
            } else {
              f->last_bf_index = -1;
            }
          }
        }
      }
      // For a global that is not written here, the work ends with the changed copy in its link
      // entry.
      if (written)
        obd->swap_aux_out(out, a, s.type, s.storage_class, static_cast<int>(k), naux,
                          slot + (k + 1) * obd->symesz);
    }
    i += 1 + naux;
  }

  // Line numbers.
  if (info->strip != KEL_LINK_STRIP_DEBUGGER && info->strip != KEL_LINK_STRIP_ALL) {
    for (kel_section *sec = input->first_section; sec != nullptr; sec = sec->next) {
      if (sec->line_count == 0 || sec->output_section == nullptr ||
          (sec->output_section->flags & KEL_SEC_HAS_CONTENTS) == 0 || !sec->link_mark)
        continue;
      if (sec->line_count > f->max_lines) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      const uint64_t bytes = uint64_t{sec->line_count} * ibd->linesz;
      if (!kel_read_exact_at(input, static_cast<uint64_t>(sec->line_file_offset), f->line_buffer,
                             bytes, kel_error_file_truncated))
        return false;
      kel_section *os = sec->output_section;
      // Takes an address in the input section to its place in the output. Unsigned wrap gives the
      // right result even when the section moves to a lower address.
      const kel_vma offset = os->vma + sec->output_offset - sec->vma;
      uint8_t *dst = f->line_buffer;
      bool skipping = false;
      for (uint32_t k = 0; k < sec->line_count; ++k) {
        const uint8_t *src = f->line_buffer + uint64_t{k} * ibd->linesz;
        coff_lineno ln;
        ibd->swap_lineno_in(input, src, &ln);
        // A record with line number 0 starts a function and holds a symbol index in place of an
        // address. The records after it belong to that function, so they are dropped along with it
        // if its symbol has no output index.
        if (ln.l_lnno != 0) {
          if (skipping) continue;
          ln.l_addr = static_cast<uint32_t>(ln.l_addr + offset);
        } else {
          const uint64_t idx = ln.l_addr;
          if (idx >= count || indices[idx] < 0) {
            skipping = true;
            continue;
          }
          skipping = false;
          ln.l_addr = static_cast<uint32_t>(indices[idx]);
          if (static_cast<uint64_t>(indices[idx]) >= base) {
            const coff_syment &fs = isyms[idx];
            if ((is_function(ic, fs.type) || fs.storage_class == C_BLOCK) && fs.aux_count != 0) {
              // The aux entry lies one slot behind its symbol in out_symbols, where the aux pass
              // has put it in output form. It is swapped in from there, given its line pointer and
              // swapped back.
              uint8_t *ap = f->out_symbols + (indices[idx] - base + 1) * obd->symesz;
              coff_auxent a;
              obd->swap_aux_in(out, ap, fs.type, fs.storage_class, 0, fs.aux_count, &a);
              // The file position this record will have. With the section's lines at 0x800, 10
              // lines already there, 6-byte records and dst 12 bytes into the buffer, the pointer
              // is 0x800 + 60 + 12 = 0x848.
              a.sym.fcnary.fcn.line_ptr = static_cast<int32_t>(
                  os->line_file_offset + uint64_t{os->line_count} * obd->linesz +
                  static_cast<uint64_t>(dst - f->line_buffer));
              obd->swap_aux_out(out, &a, fs.type, fs.storage_class, 0, fs.aux_count, ap);
            }
          }
        }
        obd->swap_lineno_out(out, &ln, dst);
        // Moves on only for records that are kept. It therefore does not pass the record being
        // read, which makes it possible to share the buffer.
        dst += obd->linesz;
      }
      const uint64_t kept = static_cast<uint64_t>(dst - f->line_buffer) / obd->linesz;
      if (!write_at(out, os->line_file_offset + uint64_t{os->line_count} * obd->linesz,
                    f->line_buffer, kept * obd->linesz))
        return false;
      // Sections of later inputs add their lines behind these, and the line pointers above count
      // from the same number.
      os->line_count += static_cast<uint32_t>(kept);
    }
  }

  // The symbols of this input, after those of earlier ones.
  if (f->last_file_index != -1 && static_cast<uint64_t>(f->last_file_index) >= base) {
    // The input's last file symbol points just past its symbols. If another file symbol comes at
    // that index, the value is already right.
    f->last_file.value = out_index;
    obd->swap_sym_out(out, &f->last_file,
                      f->out_symbols + (f->last_file_index - base) * obd->symesz);
  }
  // The buffer is written this late because the aux pass, the line pointers and the file symbol
  // above still change it. The raised count then becomes the next input's base.
  if (out_index > base) {
    if (!write_at(out, oc->symbol_table_offset + base * obd->symesz, f->out_symbols,
                  (out_index - base) * obd->symesz))
      return false;
    oc->raw_symbol_count = out_index;
  }

  return link_sections(f, input);
}

}  // extern "C"

namespace {

bool link_sections(kel_coff_final_link_info *f, kel *input) {
  kel *out = f->output;
  kel_link_info *info = f->info;
  const kel_coff_backend_data *ibd = backend(input);
  kel_coff_object_data *ic = kel_coff_data(input);
  const uint64_t count = ic->raw_symbol_count;
  auto *table = reinterpret_cast<kel_coff_link_hash_table *>(info->link_hash);
  for (kel_section *sec = input->first_section; sec != nullptr; sec = sec->next) {
    // Sections the link does not take, and those the linker made itself, are not copied from the
    // input.
    if (!sec->link_mark || (sec->flags & KEL_SEC_LINKER_CREATED) != 0) continue;
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 ||
        (sec->size == 0 && (sec->flags & KEL_SEC_RELOC) == 0)) {
      // Without contents there is nothing to relocate, so relocations in such a section are an
      // error. If it has none, it is simply passed over.
      if ((sec->flags & KEL_SEC_RELOC) != 0 && sec->reloc_count != 0) {
        _kel_report("%B: relocs in section `%A', but it has no contents",
                    kel_diag_object(input), kel_diag_section(sec));
        kel_set_error(kel_error_no_contents);
        return false;
      }
      continue;
    }
    // The contents and relocation buffers are shared by the inputs and sized for these limits, so
    // a larger section is refused before it is read.
    if (sec->size > f->max_contents || sec->reloc_count > f->max_relocs) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
    kel_coff_section_data *sd = kel_coff_section_data_of(sec);
    uint8_t *contents;
    // Contents already in memory take the place of those in the file. They are relocated where
    // they lie.
    if (sd != nullptr && sd->contents != nullptr) {
      contents = sd->contents;
    } else {
      contents = f->contents_buffer;
      if (!kel_get_full_section_contents(input, sec, &contents)) return false;
    }
    if ((sec->flags & KEL_SEC_RELOC) != 0 && sec->reloc_count != 0) {
      kel_section *os = sec->output_section;
      // In a relocatable link the relocations are read straight into the output section's array,
      // behind those of earlier inputs. With a count of 30, a section with 12 fills slots 30 to
      // 41, and the next starts at 42.
      coff_reloc *target = relocatable(info)
                               ? f->section_info[os->index].relocs + os->reloc_count
                               : f->internal_relocs;
      coff_reloc *rel =
          _kel_coff_read_internal_relocs(input, sec, false, f->raw_relocs, true, target);
      if (rel == nullptr) return false;
      // The entries the relocations name lie anywhere in memory: the one a
      // few relocations on is fetched ahead.
      constexpr uint32_t ahead = 8;
      // The generic relocator clears a field that refers to a discarded section without a message,
      // so the reference is reported beforehand. The loop goes on, and several such references are
      // reported in one run.
      for (uint32_t k = 0; k < sec->reloc_count; ++k) {
        if (k + ahead < sec->reloc_count && ic->symbol_hashes != nullptr) {
          const int64_t m = rel[k + ahead].r_symndx;
          if (m >= 0 && static_cast<uint64_t>(m) < count && ic->symbol_hashes[m] != nullptr)
            __builtin_prefetch(ic->symbol_hashes[m]);
        }
        const int64_t n = rel[k].r_symndx;
        if (n < 0 || static_cast<uint64_t>(n) >= count || ic->symbol_hashes == nullptr ||
            ic->symbol_hashes[n] == nullptr)
          continue;
        kel_coff_link_hash_entry *h = follow(ic->symbol_hashes[n]);
        if ((h->root.type == kel_link_hash_defined || h->root.type == kel_link_hash_defweak) &&
            (h->root.u.def.section->flags & KEL_SEC_EXCLUDE) != 0 &&
            info->callbacks->einfo != nullptr)
          info->callbacks->einfo(
              _("%X`%s' referenced in section `%A' of %B: defined in discarded section `%A' of "
                "%B\n"),
              h->root.root.string, sec, input, h->root.u.def.section,
              h->root.u.def.section->owner);
      }
      if (!ibd->relocate_section(out, info, input, sec, contents, rel, f->internal_symbols,
                                 f->symbol_sections))
        return false;
      // Comes after relocate_section, which still needs the input's symbol indices to find the
      // symbols.
      if (relocatable(info)) {
        coff_link_section_info &si = f->section_info[os->index];
        kel_coff_link_hash_entry **entries = si.reloc_entries + os->reloc_count;
        for (uint32_t k = 0; k < sec->reloc_count; ++k) {
          coff_reloc &r = rel[k];
          entries[k] = nullptr;
          // Moves the relocation's address along with its section. An index of -1, a relocation
          // without a symbol, then needs no renumbering.
          r.r_vaddr += os->vma + sec->output_offset - sec->vma;
          if (r.r_symndx == -1) continue;
          // The back end may settle the index itself. If it reports that it did, the translation
          // below must not be applied to the new number.
          if (ibd->adjust_symndx != nullptr) {
            bool adjusted = false;
            if (!ibd->adjust_symndx(out, info, input, sec, &r, &adjusted)) return false;
            if (adjusted) continue;
          }
          if (r.r_symndx < 0 || static_cast<uint64_t>(r.r_symndx) >= count) {
            _kel_report_untranslated("%B: illegal symbol index %ld in relocs",
                                     kel_diag_object(input), static_cast<long>(r.r_symndx));
            kel_set_error(kel_error_bad_value);
            return false;
          }
          kel_coff_link_hash_entry *h =
              ic->symbol_hashes != nullptr ? ic->symbol_hashes[r.r_symndx] : nullptr;
          if (h != nullptr) {
            // A symbol with an index is named at once. Otherwise the link entry is noted beside
            // the relocation, -2 records that a relocation needs the symbol, and the index stays 0
            // for now. An entry already at -2 takes this path again, so each of its relocations is
            // noted.
            if (h->symbol_index >= 0) {
              r.r_symndx = h->symbol_index;
            } else {
              entries[k] = h;
              h->symbol_index = -2;
              r.r_symndx = 0;
            }
          } else if (f->symbol_indices[r.r_symndx] != -1) {
            r.r_symndx = f->symbol_indices[r.r_symndx];
          } else {
            char buf[9];
            const char *name =
                _kel_coff_internal_syment_name(input, &f->internal_symbols[r.r_symndx], buf);
            if (name == nullptr) return false;
            if (info->callbacks->unattached_reloc != nullptr)
              info->callbacks->unattached_reloc(info, name, input, sec, r.r_vaddr);
          }
        }
        // Raised after both arrays are filled, as the start of this section's part was taken from
        // the old count.
        os->reloc_count += sec->reloc_count;
      }
    }
    bool ok;
    // Sections with merged stabs have their own writer, as their contents are no longer laid out
    // as in the input.
    if (sd != nullptr && sd->stab_info != nullptr)
      ok = _kel_write_section_stabs(out, &table->stab_info, sec, &sd->stab_info, contents);
    else
      ok = kel_set_section_contents(out, sec->output_section, contents,
                                    static_cast<kel_file_ptr>(sec->output_offset *
                                                              kel_octets_per_byte(out)),
                                    sec->size);
    if (!ok) return false;
  }
  // The symbols were needed up to the last section's relocations, so they are freed here and not
  // after the symbol passes.
  if (!info->keep_memory && !_kel_coff_free_symbols(input)) return false;
  return true;
}

}  // namespace

extern "C" {

// Works out a target value and an addend for each relocation and applies them to CONTENTS in
// place. SYMS and SECTIONS are indexed by the input's raw symbol numbers. An overflow or an
// undefined symbol is reported through the callbacks and the loop goes on, while a bad index or
// address ends it with false.
KEL_API bool _kel_coff_generic_relocate_section(kel *out, kel_link_info *info, kel *input,
                                                kel_section *sec, uint8_t *contents,
                                                coff_reloc *relocs, coff_syment *syms,
                                                kel_section **sections) {
  const kel_coff_backend_data *ibd = backend(input);
  kel_coff_object_data *ic = kel_coff_data(input);
  kel_pe_object_data *ope = kel_pe_data(out);
  const bool in_pe = ic->is_pe != 0;
  const bool out_pe = ope != nullptr && ope->coff.is_pe != 0;
  // What the fields of the section's relocations share, worked out once.
  elf_x86_apply_context apply = elf_x86_apply_context_of(input, sec);
  for (uint32_t k = 0; k < sec->reloc_count; ++k) {
    coff_reloc *rel = &relocs[k];
    const int64_t n = rel->r_symndx;
    kel_coff_link_hash_entry *h = nullptr;
    coff_syment *sym = nullptr;
    if (n != -1) {
      if (n < 0 || static_cast<uint64_t>(n) >= ic->raw_symbol_count) {
        _kel_report_untranslated("%B: illegal symbol index %ld in relocs",
                                 kel_diag_object(input), static_cast<long>(n));
        kel_set_error(kel_error_bad_value);
        return false;
      }
      h = ic->symbol_hashes != nullptr ? ic->symbol_hashes[n] : nullptr;
      sym = &syms[n];
      // A local symbol whose section number names no section of the
      // input has no place to relocate against.
      if (h == nullptr && sym->section_number > 0 && sections[n] == kel_und_section_ptr) {
        _kel_report("%B: section `%A': symbol %ld of a relocation names no section (%d)",
                    kel_diag_object(input), kel_diag_section(sec), static_cast<long>(n),
                    int{sym->section_number});
        kel_set_error(kel_error_bad_value);
        return false;
      }
    }
    // The field already contains the value of a defined symbol, and val below contains it again,
    // so it is taken off once. For a symbol of value 0x10 that ends up at 0x4010, a field of 0x14
    // becomes 0x14 - 0x10 + 0x4010 = 0x4014.
    kel_vma addend = sym != nullptr && sym->section_number != 0 ? -sym->value : 0;
    kel_reloc_howto *howto = ibd->rtype_to_howto(input, sec, rel, h, sym, &addend);
    if (howto == nullptr) return false;
    // For these howtos the value taken off above is put back in a final link, and a relocatable
    // link leaves the field untouched.
    if (howto->pc_relative && howto->pc_offset_included) {
      if (relocatable(info)) continue;
      if (sym != nullptr && sym->section_number != 0) addend += sym->value;
    }
    kel_vma val = 0;
    kel_section *vsec = nullptr;
    if (h == nullptr) {
      if (sym == nullptr) {
        vsec = kel_abs_section_ptr;
      } else {
        vsec = sections[n];
        // An absolute symbol does not move, so its field needs no change. A null section belongs
        // to a record that is no symbol of its own or was left out.
        if (vsec == nullptr || kel_is_abs_section(vsec)) continue;
        if (vsec->output_section != nullptr)
          val = vsec->output_section->vma + vsec->output_offset + sym->value;
        // Outside PE the symbol's value includes the address of its input section, which must not
        // be counted beside the output address.
        if (!in_pe) val -= vsec->vma;
      }
    } else {
      kel_link_hash_entry *e = &h->root;
      if (e->type == kel_link_hash_defined || e->type == kel_link_hash_defweak) {
        vsec = e->u.def.section;
        val = e->u.def.value + vsec->output_offset +
              (vsec->output_section != nullptr ? vsec->output_section->vma : 0);
      } else if (e->type == kel_link_hash_undefweak) {
        // The same way to a weak external's default as in section marking: the tag index counts in
        // aux_owner's table. If the default is not defined, the symbol resolves to absolute 0. An
        // undefined weak symbol of another kind also has value 0.
        if (h->storage_class == C_NT_WEAK && h->aux_count == 1 && h->aux_owner != nullptr) {
          kel_coff_object_data *oc = kel_coff_data(h->aux_owner);
          const uint64_t t = h->aux[0].sym.tag_index;
          kel_coff_link_hash_entry *d =
              oc != nullptr && oc->symbol_hashes != nullptr && t < oc->raw_symbol_count
                  ? oc->symbol_hashes[t]
                  : nullptr;
          if (d != nullptr && d->root.type != kel_link_hash_undefined &&
              (d->root.type == kel_link_hash_defined || d->root.type == kel_link_hash_defweak)) {
            vsec = d->root.u.def.section;
            val = d->root.u.def.value + vsec->output_offset +
                  (vsec->output_section != nullptr ? vsec->output_section->vma : 0);
          } else {
            vsec = kel_abs_section_ptr;
          }
        }
      } else if (!relocatable(info)) {
        // Reported in a final link only, as a relocatable output may leave the symbol to a later
        // link. Processing goes on with the value 0.
        info->callbacks->undefined_symbol(info, e->root.string, input, sec,
                                          rel->r_vaddr - sec->vma, true);
      }
    }
    if (vsec != nullptr && kel_coff::discarded_section(vsec)) {
      const uint64_t at = rel->r_vaddr - sec->vma;
      // The field is cleared only if it lies wholly inside the section. The room left is compared
      // by subtraction, which cannot wrap after the test before it: in a section of 16 bytes, a
      // 4-byte field at 14 has 2 bytes left and is not touched.
      if (rel->r_vaddr >= sec->vma && at <= sec->size &&
          sec->size - at >= kel_get_reloc_size(howto))
        _kel_clear_contents(howto, input, sec, contents + at);
      continue;
    }
    if (info->base_file != nullptr && sym != nullptr && ope != nullptr &&
        ope->in_reloc_p != nullptr && ope->in_reloc_p(out, howto)) {
      // The base file gets the output address of each field that in_reloc_p picks out, as 8 bytes.
      // For PE output the address is made relative to the image base.
      uint64_t addr = rel->r_vaddr - sec->vma + sec->output_offset +
                      (sec->output_section != nullptr ? sec->output_section->vma : 0);
      if (out_pe) addr -= ope->pe_opthdr.ImageBase;
      if (std::fwrite(&addr, 8, 1, info->base_file) != 1) {
        kel_set_error(kel_error_system_call);
        return false;
      }
    }
    const kel_reloc_status st =
        elf_x86_final_link_relocate(apply, howto, contents, rel->r_vaddr - sec->vma, val, addend);
    switch (st) {
      case kel_reloc_ok:
        break;
      case kel_reloc_overflow: {
        const char *name = nullptr;
        char buf[9];
        // A relocation without a symbol is reported as "*ABS*" and a local one under its own name.
        // For a global the name stays null and the link entry passed along identifies it.
        if (sym == nullptr) {
          name = "*ABS*";
        } else if (h == nullptr) {
          name = _kel_coff_internal_syment_name(input, sym, buf);
          if (name == nullptr) return false;
        }
        info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, name,
                                        howto->name, 0, input, sec, rel->r_vaddr - sec->vma);
        break;
      }
      case kel_reloc_out_of_range:
        _kel_report("%B: bad reloc address 0x%lx in section `%A'", kel_diag_object(input),
                    kel_diag_section(sec), static_cast<unsigned long>(rel->r_vaddr));
        kel_set_error(kel_error_bad_value);
        return false;
      default:
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        kel_set_error(kel_error_bad_value);
        return false;
    }
  }
  return true;
}

KEL_API bool coff_pe_i386_relocate_section(kel *out, kel_link_info *info, kel *input,
                                           kel_section *sec, uint8_t *contents,
                                           coff_reloc *relocs, coff_syment *syms,
                                           kel_section **sections) {
  // A relocatable link leaves the fields as they are. The relocations stay in the output, and
  // link_sections moves and renumbers them after this call.
  if (relocatable(info)) return true;
  return _kel_coff_generic_relocate_section(out, info, input, sec, contents, relocs, syms,
                                            sections);
}

KEL_API bool coff_pe_amd64_relocate_section(kel *out, kel_link_info *info, kel *input,
                                            kel_section *sec, uint8_t *contents,
                                            coff_reloc *relocs, coff_syment *syms,
                                            kel_section **sections) {
  // As above, success without touching the contents, so that the caller goes on to its own
  // handling of the relocations.
  if (relocatable(info)) return true;
  return _kel_coff_generic_relocate_section(out, info, input, sec, contents, relocs, syms,
                                            sections);
}

// Adds a relocation that the link itself asks for at an offset of OSEC, rather than one read from
// an input. It follows the same rules as link_sections for symbols that have no index yet.
KEL_API bool _kel_coff_reloc_link_order(kel *out, kel_coff_final_link_info *f,
                                        kel_section *osec, kel_link_order *p) {
  const kel_reloc_howto *howto = kel_reloc_type_lookup(out, p->u.reloc.p->code);
  if (howto == nullptr) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  kel_link_info *info = f->info;
  const char *name = p->type == kel_link_order_section_reloc ? p->u.reloc.p->u.section->name
                                                             : p->u.reloc.p->u.name;
  // A coff_reloc is given no addend here, so a nonzero one is stored in the section's contents. It
  // is built in a zeroed buffer, leaving the bits outside the field zero. An overflow is reported
  // and the bytes are still written.
  if (p->u.reloc.p->addend != 0) {
    const uint64_t size = kel_get_reloc_size(howto);
    kel_heap_ptr<uint8_t[]> buf(static_cast<uint8_t *>(kel_zmalloc(size + 1)));
    if (buf == nullptr) return false;
    const kel_reloc_status st = _kel_relocate_contents(howto, out, p->u.reloc.p->addend, buf.get());
    if (st == kel_reloc_overflow)
      info->callbacks->reloc_overflow(info, nullptr, name, howto->name, p->u.reloc.p->addend,
                                      nullptr, nullptr, 0);
    else if (st != kel_reloc_ok) {
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return false;
    }
    if (!kel_set_section_contents(out, osec, buf.get(),
                                  static_cast<kel_file_ptr>(p->offset * kel_octets_per_byte(out)),
                                  size))
      return false;
  }
  if (p->type == kel_link_order_section_reloc || f->section_info == nullptr) {
    // Refused before the link began; never reached with output.
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  coff_link_section_info &si = f->section_info[osec->index];
  // Takes the next free slot of the array that link_sections fills, under the same running count.
  // The slot in reloc_entries is cleared with it, as the two arrays are read side by side.
  coff_reloc &r = si.relocs[osec->reloc_count];
  r = coff_reloc{};
  si.reloc_entries[osec->reloc_count] = nullptr;
  r.r_vaddr = osec->vma + p->offset;
  kel_link_hash_entry *e = kel_wrapped_link_hash_lookup(out, info, name, false, false, true);
  if (e != nullptr) {
    auto *h = reinterpret_cast<kel_coff_link_hash_entry *>(e);
    // With no output index yet, the symbol is marked as needed by -2 and its entry is noted beside
    // the relocation, with index 0 for the time being.
    if (h->symbol_index >= 0) {
      r.r_symndx = h->symbol_index;
    } else {
      h->symbol_index = -2;
      si.reloc_entries[osec->reloc_count] = h;
      r.r_symndx = 0;
    }
  } else {
    // A name unknown to the link is reported, and the relocation is still written, against symbol
    // 0.
    if (info->callbacks->unattached_reloc != nullptr)
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
    r.r_symndx = 0;
  }
  r.r_type = static_cast<uint16_t>(howto->type);
  // Counted last, so a failure above leaves the slot unused.
  ++osec->reloc_count;
  return true;
}

}  // extern "C"
