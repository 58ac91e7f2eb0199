// The COFF link hash table and the adding of an input's symbols: entries
// carry the COFF type, storage class and aux entries of each global, so
// that the final link writes them with their own COFF information.

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "kel.h"
#include "kel/coff-link.h"

using kel_coff::backend;

// Enters the global symbols of COFF inputs into the link's hash table. An object is walked record
// by record from its raw symbol table, while an archive goes through a check callback that sends
// each wanted member down the same walk. Every non-local symbol is classified, turned into flags,
// section and value, and added to the table. When input and output share a flavour, its COFF type,
// class and aux entries are then stored on the entry. Stab sections are handed over last, with
// merging state that lives in the table and is released with it.
static_assert(offsetof(kel_coff_link_hash_entry, root) == 0);
static_assert(offsetof(kel_coff_link_hash_table, root) == 0);
static_assert(offsetof(kel_coff_debug_merge_entry, root) == 0);
// Entries and tables are cast between the COFF type and its root member, which needs standard
// layout as well as root at offset zero.
static_assert(std::is_standard_layout_v<kel_coff_link_hash_entry>);
static_assert(std::is_standard_layout_v<kel_coff_link_hash_table>);

namespace {

kel_coff_link_hash_entry *coff_entry(kel_link_hash_entry *h) {
  return reinterpret_cast<kel_coff_link_hash_entry *>(h);
}

bool same_flavour(const kel *a, const kel *b) {
  return a->target->flavour == b->target->flavour;
}

// The stab state is reached through the table, so it is released before the generic free. A
// non-null stabstr marks that stab merging has begun; the table init zeroes stab_info, so a link
// without stabs skips this part.
void destroy_table(kel *out_obj) {
  auto *table = reinterpret_cast<kel_coff_link_hash_table *>(out_obj->link.hash);
  if (table != nullptr && table->stab_info.stabstr != nullptr) {
    kel_hash_table_free(&table->stab_info.includes);
    _kel_stringtab_free(table->stab_info.strings);
    table->stab_info.strings = nullptr;
    table->stab_info.stabstr = nullptr;
  }
  _kel_generic_link_hash_table_free(out_obj);
}

// Accepts ".stab" and ".stab." followed by a digit, so ".stab.3" passes while ".stabstr" fails on
// its sixth character. Only the first character after the dot is tested.
bool is_stab_name(const char *name) {
  if (std::strncmp(name, ".stab", 5) != 0) return false;
  if (name[5] == '\0') return true;
  return name[5] == '.' && name[6] >= '0' && name[6] <= '9';
}

bool add_object_symbols(kel *obj, kel_link_info *info);

// Pulls a member in only for a name that is undefined at this moment; a weak undefined, common or
// defined entry does not ask for it. A refusal by the callback is not an error: needed stays false
// and the result is true.
bool check_archive_element(kel *member, kel_link_info *info, kel_link_hash_entry *h,
                           const char *name, bool *needed) {
  *needed = false;
  if (h->type != kel_link_hash_undefined) return true;
  kel *replacement = member;
  if (!info->callbacks->add_archive_member(info, member, name, &replacement))
    return true;
  *needed = true;
  // The callback may put another object in place of the member, and then that one's symbols are
  // added.
  return add_object_symbols(replacement != nullptr ? replacement : member, info);
}

// Takes the aux entries and the type and class of symbol SYM (raw entry
// at RAW) into the entry H.
bool record_native(kel *obj, kel_link_info *info, kel_coff_link_hash_entry *h,
                   const coff_syment &sym, const uint8_t *raw, const char *name) {
  const kel_coff_backend_data *bd = backend(obj);
  const kel_coff_object_data *c = kel_coff_data(obj);
  const kel_link_hash_type t = static_cast<kel_link_hash_type>(h->root.type);
  // The symbol's information is taken if the entry has none yet, if the symbol has a section, or
  // if it is a common (section zero, non-zero value) and the entry is not defined. A plain
  // undefined reference therefore cannot overwrite what a definition recorded.
  if (!((h->symbol_type == T_NULL && h->storage_class == C_NULL) ||
        sym.section_number != 0 ||
        (sym.value != 0 && t != kel_link_hash_defined && t != kel_link_hash_defweak)))
    return true;
  h->storage_class = sym.storage_class;
  if (sym.type != T_NULL) {
    const unsigned mask = c->type_derived_mask;
    const unsigned base = c->type_base_mask;
    // No warning is given when the derived parts agree and one side merely lacks a base type. With
    // masks 0x30 and 0x0f, an entry of 0x20 meeting a symbol of 0x24 is accepted silently.
    if (h->symbol_type != T_NULL && h->symbol_type != sym.type &&
        !((h->symbol_type & mask) == (sym.type & mask) &&
          ((h->symbol_type & base) == T_NULL || (sym.type & base) == T_NULL)))
      _kel_report_untranslated("Warning: type of symbol `%s' changed from %d to %d in %B",
                               kel_diag_object(obj), name, int{h->symbol_type},
                               int{sym.type});
    // A type without a base never replaces a recorded one: 0x20 followed by 0x24 becomes 0x24, and
    // 0x24 followed by 0x20 stays 0x24.
    if ((sym.type & base) != T_NULL || h->symbol_type == T_NULL) h->symbol_type = sym.type;
  }
  h->aux_owner = obj;
  if (sym.aux_count != 0) {
    // Allocated from the hash table's memory, not the input's, because the entry outlives the walk
    // over this input's raw symbols.
    auto *aux = static_cast<coff_auxent *>(kel_hash_allocate(
        &info->link_hash->table, static_cast<unsigned>(sym.aux_count * sizeof(coff_auxent))));
    if (aux == nullptr) return false;
    // Aux records directly follow their symbol, so entry k is at raw record k + 1. The caller has
    // already checked that they all lie inside the symbol table.
    for (unsigned k = 0; k < sym.aux_count; ++k)
      bd->swap_aux_in(obj, raw + (k + 1) * bd->auxesz, sym.type, sym.storage_class,
                      static_cast<int>(k), sym.aux_count, &aux[k]);
    h->aux = aux;
    h->aux_count = sym.aux_count;
  }
  return true;
}

bool add_object_symbols(kel *obj, kel_link_info *info) {
  if (!_kel_coff_get_external_symbols(obj)) return false;
  kel_coff_object_data *c = kel_coff_data(obj);
  const kel_coff_backend_data *bd = backend(obj);
  const uint64_t count = c->raw_symbol_count;
  // With no symbols there is nothing to enter or merge, but the release at done still runs. The
  // block that follows keeps this jump from crossing initialised variables.
  if (count == 0) goto done;
  {
    const bool saved_keep = c->keep_syms;
    // Keeps the raw symbols held while the loop reads them. Both fail and the normal end of the
    // block put the saved setting back.
    c->keep_syms = true;
    const bool copy = !info->keep_memory;
    auto fail = [&] {
      c->keep_syms = saved_keep;
      return false;
    };
    // The loop steps over symbols and aux records with one stride, which works only if both have
    // the same size.
    if (bd->symesz != bd->auxesz) {
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return fail();
    }
    // Indexed by raw symbol number, aux records included. Zeroed memory leaves null in the slots
    // of local symbols and aux records.
    auto **hashes = static_cast<kel_coff_link_hash_entry **>(
        kel_zalloc(obj, count * sizeof(kel_coff_link_hash_entry *)));
    if (hashes == nullptr) return fail();
    c->symbol_hashes = hashes;
    const bool is_pe = c->is_pe != 0;
    const bool native = same_flavour(obj, info->output);
    const auto *raw = static_cast<const uint8_t *>(c->raw_symbols);
    const kel_record_io io(obj);
    for (uint64_t i = 0; i < count;) {
      // A static symbol is local to its input (coff_classify_symbol, the
      // class rule of the COFF back ends): passed over from its raw record.
      const auto *ext = kel_record_at<coff_external_syment>(raw + i * bd->symesz);
      if (io.get(ext->StorageClass) == C_STAT) {
        const uint64_t skip = io.get(ext->NumberOfAuxSymbols);
        // Since i is below count, the subtraction cannot wrap. With count 10 and i 8, one record
        // remains, so a claim of two aux records is rejected.
        if (skip > count - i - 1) {
          _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(obj), count);
          kel_set_error(kel_error_bad_value);
          return fail();
        }
        i += 1 + skip;
        continue;
      }
      coff_syment sym;
      bd->swap_sym_in(obj, raw + i * bd->symesz, &sym);
      const unsigned naux = sym.aux_count;
      if (naux > count - i - 1) {
        _kel_report("%B: corrupt symbol count: %#" PRIx64, kel_diag_object(obj), count);
        kel_set_error(kel_error_bad_value);
        return fail();
      }
      const int kind = bd->classify_symbol(obj, &sym);
      if (kind == coff_symbol_kind_local) {
        i += 1 + naux;
        continue;
      }
      // Room for an eight-character inline name and its terminator.
      char buf[9];
      const char *name = _kel_coff_internal_syment_name(obj, &sym, buf);
      if (name == nullptr) return fail();
      // An inline name may sit in buf, which lasts for one pass of the loop, so the table must
      // make its own copy. Names from the string table are copied only when memory is not kept, as
      // the symbols are then released at the end.
      const bool name_copy = copy || sym.n.l.name_zeroes != 0 || sym.n.l.name_offset == 0;
      uint32_t flags = 0;
      kel_section *section = nullptr;
      kel_vma value = sym.value;
      switch (kind) {
        case coff_symbol_kind_global:
          flags = KEL_SYM_GLOBAL;
          section = coff_section_from_kel_index(obj, sym.section_number);
          // Outside PE the symbol value is an address, while the table wants an offset into the
          // section: value 0x1010 in a section at 0x1000 is entered as 0x10. PE values are used
          // unchanged.
          if (!is_pe) value -= section->vma;
          break;
        case coff_symbol_kind_common:
          flags = KEL_SYM_GLOBAL;
          section = kel_com_section_ptr;
          break;
        case coff_symbol_kind_undefined:
          section = kel_und_section_ptr;
          break;
        case coff_symbol_kind_pe_section:
          flags = KEL_SYM_SECTION | KEL_SYM_GLOBAL;
          section = coff_section_from_kel_index(obj, sym.section_number);
          break;
        default:
          _kel_report_untranslated("%B: internal error in %s", kel_diag_object(obj),
                                   "coff_link_add_symbols");
          kel_set_error(kel_error_bad_value);
          return fail();
      }
      // Weakness replaces the flags chosen above rather than adding to them, so a weak symbol is
      // not also passed as global.
      if (sym.storage_class == C_WEAKEXT || (is_pe && sym.storage_class == C_NT_WEAK))
        flags = KEL_SYM_WEAK;
      kel_coff_link_hash_entry **slot = &hashes[i];
      bool add = true;
      if (is_pe && (flags & KEL_SYM_SECTION) != 0) {
        // Looked up once: an entry made here is new, and the adding below
        // takes it from the slot as it would have made it.
        kel_link_hash_entry *h =
            kel_link_hash_lookup(info->link_hash, name, true, name_copy, false);
        if (h == nullptr) return fail();
        if (h->type == kel_link_hash_new) {
          *slot = coff_entry(h);
        } else {
          // An existing entry is kept and not added again. The warning is left out if the entry is
          // already a section symbol or is so far only a reference.
          if ((coff_entry(h)->coff_link_flags & COFF_LINK_HASH_PE_SECTION_SYMBOL) == 0 &&
              h->type != kel_link_hash_undefined && h->type != kel_link_hash_undefweak)
            _kel_report_untranslated("Warning: symbol `%s' is both section and non-section",
                                     name);
          *slot = coff_entry(h);
          add = false;
        }
      }
      if (add && is_pe && (kind == coff_symbol_kind_global || kind == coff_symbol_kind_pe_section) &&
          std::strncmp(name, "??_", 3) == 0) {
        // A duplicate string constant in a COMDAT section of the same name.
        const kel_coff_section_data *sd = kel_coff_section_data_of(section);
        // Both the incoming symbol and the existing definition must be named after their own
        // COMDAT section before the new one is dropped. The first definition then stands, with no
        // multiple definition raised.
        if (sd != nullptr && sd->comdat != nullptr && sd->comdat->name != nullptr &&
            std::strcmp(name, sd->comdat->name) == 0) {
          kel_link_hash_entry *h = reinterpret_cast<kel_link_hash_entry *>(*slot);
          // The section-symbol step above may already have filled the slot, in which case no
          // second lookup is made.
          if (h == nullptr)
            h = kel_link_hash_lookup(info->link_hash, name, true, name_copy, false);
          if (h == nullptr) return fail();
          if (h->type == kel_link_hash_defined) {
            const kel_coff_section_data *hd = kel_coff_section_data_of(h->u.def.section);
            if (hd != nullptr && hd->comdat != nullptr && hd->comdat->name != nullptr &&
                std::strcmp(hd->comdat->name, name) == 0)
              add = false;
          }
          // The entry found is the one the adding would look up.
          *slot = coff_entry(h);
        }
      }
      if (add) {
        // A back end may supply its own routine for adding; otherwise the generic one is used.
        // Either receives the slot, which may already hold the entry.
        auto add_one = bd->link_add_one_symbol != nullptr ? bd->link_add_one_symbol
                                                          : _kel_generic_link_add_one_symbol;
        if (!add_one(info, obj, name, flags, section, value, nullptr, name_copy, false,
                     reinterpret_cast<kel_link_hash_entry **>(slot)))
          return fail();
      }
      kel_coff_link_hash_entry *h = *slot;
      if (h != nullptr) {
        if (is_pe && (flags & KEL_SYM_SECTION) != 0)
          h->coff_link_flags |= COFF_LINK_HASH_PE_SECTION_SYMBOL;
        // Caps the alignment of a common symbol at the back end's default: a power of 5 with a
        // default of 2 becomes 2, so 4-byte alignment instead of 32. Smaller powers are left
        // alone.
        if (section == kel_com_section_ptr && h->root.type == kel_link_hash_common &&
            h->root.u.c.common_info != nullptr &&
            h->root.u.c.common_info->alignment_power > bd->default_section_alignment_power)
          h->root.u.c.common_info->alignment_power = bd->default_section_alignment_power;
        // COFF type, class and aux data are of use only if the output is of the same flavour.
        // Recording comes before the section size step, which reads the aux entry just stored.
        if (native) {
          if (!record_native(obj, info, h, sym, raw + i * bd->symesz, name)) return fail();
          if (kind == coff_symbol_kind_pe_section && h->aux_count != 0) {
            if (h->aux_count != 1) {
              kel_assert(KEL_SOURCE_NAME, __LINE__);
              return fail();
            }
            // A bad section number gives a shared standard section, whose
            // size is not the file's to set.
            if (section->size == 0 && !kel_is_std_section(section))
              section->size = h->aux[0].scn.scn_length;
          }
        }
      }
      i += 1 + naux;
    }

    // Stabs of inputs linked into an image are merged.
    kel_section *stabstr = nullptr;
    // The section lookup comes last, so stabstr is set only when every other condition for merging
    // holds. The native test also matters for the cast below, which treats the link's table as a
    // COFF one.
    if (info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE && !info->traditional_format &&
        native && info->strip != KEL_LINK_STRIP_ALL &&
        info->strip != KEL_LINK_STRIP_DEBUGGER &&
        (stabstr = kel_get_section_by_name(obj, ".stabstr")) != nullptr) {
      auto *table = reinterpret_cast<kel_coff_link_hash_table *>(info->link_hash);
      // Shared by all stab sections of this input, so each call carries on from the string offset
      // the previous one left.
      kel_size_type string_offset = 0;
      for (kel_section *stab = obj->first_section; stab != nullptr; stab = stab->next) {
        if (!is_stab_name(stab->name)) continue;
        auto *sd = static_cast<kel_coff_section_data *>(stab->format_data);
        // The section may have no COFF data yet; a zeroed record is attached to give the merge
        // state a place to live.
        if (sd == nullptr) {
          sd = static_cast<kel_coff_section_data *>(
              kel_zalloc(obj, sizeof(kel_coff_section_data)));
          if (sd == nullptr) return fail();
          stab->format_data = sd;
        }
        if (!_kel_link_section_stabs(obj, &table->stab_info, stab, stabstr, &sd->stab_info,
                                     &string_offset))
          return fail();
      }
    }
    c->keep_syms = saved_keep;
  }
done:
  // Reached by empty and non-empty inputs alike. Names were copied in the loop under this same
  // condition, so entries do not depend on the released symbols.
  if (!info->keep_memory) return _kel_coff_free_symbols(obj);
  return true;
}

}  // namespace

extern "C" {

// A caller with a larger derived entry passes its own memory; null means allocate one of this
// size. The base part is set up first, then the COFF fields. T_NULL together with C_NULL is how
// record_native recognises an entry that has no COFF information yet.
KEL_API kel_hash_entry *_kel_coff_link_hash_newfunc(kel_hash_entry *entry,
                                                    kel_hash_table *table,
                                                    const char *name) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_coff_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _kel_link_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *h = reinterpret_cast<kel_coff_link_hash_entry *>(entry);
    h->symbol_index = -1;
    h->symbol_type = T_NULL;
    h->storage_class = C_NULL;
    h->aux_count = 0;
    h->aux = nullptr;
    h->aux_owner = nullptr;
    h->coff_link_flags = 0;
  }
  return entry;
}

// Follows the same allocate-or-reuse pattern on top of the plain hash entry, starting with an
// empty types list.
KEL_API kel_hash_entry *_kel_coff_debug_merge_hash_newfunc(kel_hash_entry *entry,
                                                           kel_hash_table *table,
                                                           const char *name) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_coff_debug_merge_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, name);
  if (entry != nullptr) reinterpret_cast<kel_coff_debug_merge_entry *>(entry)->types = nullptr;
  return entry;
}

// Takes newfunc and entry_size from the caller, so a table with larger entries can be built on
// this one. The two must agree, and such entries must begin with the COFF entry.
KEL_API bool _kel_coff_link_hash_table_init(
    kel_coff_link_hash_table *table, kel *out_obj,
    kel_hash_entry *(*newfunc)(kel_hash_entry *, kel_hash_table *, const char *),
    unsigned int entry_size) {
  std::memset(&table->stab_info, 0, sizeof table->stab_info);
  return _kel_link_hash_table_init(&table->root, out_obj, newfunc, entry_size);
}

KEL_API kel_link_hash_table *_kel_coff_link_hash_table_create(kel *out_obj) {
  auto *table =
      static_cast<kel_coff_link_hash_table *>(std::calloc(1, sizeof(kel_coff_link_hash_table)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  if (!_kel_coff_link_hash_table_init(table, out_obj, _kel_coff_link_hash_newfunc,
                                      sizeof(kel_coff_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  // Routes the table's release through destroy_table, so that stab merging state goes with it.
  table->root.destroy = destroy_table;
  return &table->root;
}

// Any format other than object or archive is refused with a wrong-format error.
KEL_API bool _kel_coff_link_add_symbols(kel *obj, kel_link_info *info) {
  switch (obj->format) {
    case kel_format_object:
      return add_object_symbols(obj, info);
    case kel_format_archive:
      return _kel_generic_link_add_archive_symbols(obj, info, check_archive_element);
    default:
      kel_set_error(kel_error_wrong_format);
      return false;
  }
}

}  // extern "C"
