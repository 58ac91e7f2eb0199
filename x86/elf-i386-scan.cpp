// The i386 relocation scan: what each relocation of an input section will
// need of the link (GOT words and their kinds, PLT entries, dynamic
// relocations), counted per symbol before anything is sized.
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/file-range.h"
#include "elf-link/elf-link.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "kel/object.h"
#include "kel/section.h"
#include "x86/elf-i386-link.h"

using namespace kel_elf_link;

namespace {

// Walks the relocations of one loaded input section and leaves reference counts and flags behind
// on symbols, local arrays and the link's table. elf_i386_check_relocs validates the input,
// obtains section bytes where they are wanted, packs the shared inputs into a scan and hands over
// to scan_relocs. For each relocation that loop finds the symbol, applies a possible TLS
// transition, and then books GOT, PLT and dynamic needs by the resulting type. merge_got_kind
// settles which GOT form a symbol gets, and count_dynamic_reloc keeps per-section tallies.
// Linker-made sections hang off one shared dynamic object, set on first use.
constexpr const char *source_name = "elf32-i386";

// True when a reference from inside the output may be tied to the output's own definition: a
// symbolic link, or a dynamic list that does not force this symbol. A unique global symbol never
// qualifies, whatever the options say.
bool binds_symbolically(const kel_elf_link_hash_entry *h,
                        const kel_link_info *info) {
  return !h->unique_global &&
         (info->bind_symbolic ||
          (info->dynamic_list_given && !h->forced_dynamic));
}

// The first input that needs a linker-made section becomes the holder of them, and later calls
// return that same object, so callers must go through here instead of using their own input.
kel *dynamic_object(elf_i386_link_hash_table *htab, kel *in_obj) {
  if (htab->elf.dynamic_object == nullptr) htab->elf.dynamic_object = in_obj;
  return htab->elf.dynamic_object;
}

// Types that elf_i386_tls_transition may rewrite. The entry point uses the same test to decide
// whether section bytes must be read, so a type added here affects both places. The local-exec
// types are left out.
bool tls_type_p(unsigned int type) {
  switch (type) {
    case R_386_TLS_GD:
    case R_386_TLS_LDM:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
      return true;
    default:
      return false;
  }
}

// The state of one section's scan.
struct scan {
  kel *obj;
  kel_link_info *info;
  kel_section *sec;
  elf_i386_link_hash_table *htab;
  elf_shdr *symtab_hdr;
  // The object's local symbols when the link keeps them (LOCAL_COUNT of
  // them), else null.
  elf_sym *locals;
  uint64_t local_count;
};

// Local symbol R_SYMNDX of the scanned object: from the kept locals, or
// through the link's small cache.
elf_sym *local_symbol(const scan &s, uint64_t r_symndx) {
  // A local count of 0 sends each index to the cache. The result can be null, which callers have
  // to check.
  if (r_symndx < s.local_count) return &s.locals[r_symndx];
  return kel_sym_from_r_symndx(&s.htab->sym_cache, s.obj, r_symndx);
}

// The name of the relocation's symbol for a message.
const char *symbol_name(const scan &s, kel_elf_link_hash_entry *h,
                        uint64_t r_symndx) {
  if (h != nullptr && h->root.root.string != nullptr)
    return h->root.root.string;
  elf_sym *isym = local_symbol(s, r_symndx);
  if (isym != nullptr) {
    const char *name = kel_elf_sym_name(s.obj, s.symtab_hdr, isym, nullptr);
    if (name != nullptr) return name;
  }
  return "";
}

// Merges the wanted GOT kind WANT into *KIND; false (reported) when one
// symbol is reached both as a normal and as a thread-local variable.
bool merge_got_kind(const scan &s, uint8_t *kind, uint8_t want,
                    kel_elf_link_hash_entry *h, uint64_t r_symndx) {
  // An unknown old kind, or one equal to WANT, simply ends as WANT.
  const uint8_t old = *kind;
  uint8_t result = want;
  // Different initial-exec forms are combined, so a symbol reached as both I386_GOT_TLS_IE_POS and
  // I386_GOT_TLS_IE_NEG keeps the bits of each.
  if (i386_got_tls_ie_p(old) && i386_got_tls_ie_p(want)) {
    result = static_cast<uint8_t>(old | want);
  } else if (old != want && old != I386_GOT_UNKNOWN &&
             (!i386_got_tls_gd_any_p(old) || !i386_got_tls_ie_p(want))) {
    // Initial-exec wins over the general-dynamic forms in either order: an old initial-exec kind
    // is kept here, while a general-dynamic one followed by initial-exec fails the outer test and
    // is replaced by WANT. Two general-dynamic forms are combined, as the symbol is accessed both
    // ways. What remains, such as normal against thread-local, is the error.
    if (i386_got_tls_ie_p(old) && i386_got_tls_gd_any_p(want)) {
      result = old;
    } else if (i386_got_tls_gd_any_p(old) && i386_got_tls_gd_any_p(want)) {
      result = static_cast<uint8_t>(old | want);
    } else {
      _kel_report("%B: `%s' accessed both as normal and thread local symbol",
                  kel_diag_object(s.obj), symbol_name(s, h, r_symndx));
      kel_set_error(kel_error_bad_value);
      return false;
    }
  }
  if (result != old) *kind = result;
  return true;
}

// Counts one possible dynamic relocation of the section against H (or,
// for a local symbol without entry, against the section defining it).
bool count_dynamic_reloc(const scan &s, elf_i386_link_hash_entry *eh,
                         uint64_t r_symndx, bool pc) {
  // The output relocation section is created before anything is counted, so a record in a list
  // implies that its section exists.
  kel *dynobj = dynamic_object(s.htab, s.obj);
  if (_kel_elf_make_dynamic_reloc_section(s.sec, dynobj, 2, s.obj, false) ==
      nullptr)
    return false;
  kel_elf_dyn_relocs **head;
  if (eh != nullptr) {
    head = &eh->dyn_relocs;
  } else {
    // A local symbol has no entry to carry a list, so the list belongs to the section that defines
    // it. If its section index leads to no section, the scanned section's own list serves instead.
    elf_sym *ls = local_symbol(s, r_symndx);
    if (ls == nullptr) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
    kel_section *ssec = kel_section_from_elf_index(s.obj, ls->st_shndx);
    if (ssec == nullptr) ssec = s.sec;
    head = elf_x86_local_dyn_relocs(ssec);
    if (head == nullptr) head = elf_x86_local_dyn_relocs(s.sec);
    if (head == nullptr) {
      kel_set_error(kel_error_wrong_format);
      return false;
    }
  }
  // Comparing the head alone is enough because a section is scanned in one go, so its record stays
  // in front until another section adds one. Three relocations from one section, one of them
  // PC-relative, give a single record with count 3 and pc_count 1; the next section pushes a new
  // record.
  kel_elf_dyn_relocs *p = *head;
  if (p == nullptr || p->sec != s.sec) {
    p = static_cast<kel_elf_dyn_relocs *>(
        kel_alloc(dynobj, sizeof(kel_elf_dyn_relocs)));
    if (p == nullptr) return false;
    p->next = *head;
    p->sec = s.sec;
    p->count = 0;
    p->pc_count = 0;
    *head = p;
  }
  // pc_count is a subset of count, so both must move together.
  p->count += 1;
  if (pc) p->pc_count += 1;
  return true;
}

// Stops at the first failure and returns false, without undoing counts already made. CONTENTS may
// be null when no bytes were read. The switch on the type mostly records wishes in create_got, le
// and dyn_candidate, which the steps after it carry out in that order, since le can itself set
// dyn_candidate.
bool scan_relocs(const scan &s, const uint8_t *contents, const elf_rela *relocs,
                 const elf_rela *relend) {
  kel *obj = s.obj;
  kel_link_info *info = s.info;
  kel_section *sec = s.sec;
  elf_i386_link_hash_table *htab = s.htab;
  elf_shdr *symtab_hdr = s.symtab_hdr;
  kel_elf_link_hash_entry **sym_hashes = kel_elf_tdata(obj)->link_sym_hashes;
  // In an ELF symbol table sh_info is the index of the first non-local symbol, and the hash array
  // starts there: with sh_info 5, symbol 7 is sym_hashes[2].
  const uint64_t first_global = symtab_hdr->sh_info;
  // A zero entry size would divide by zero; it gives no symbols instead, and then any relocation
  // examined is refused as out of range. A table of 160 bytes with 16-byte entries holds 10
  // symbols, so index 10 is already bad.
  const uint64_t num_syms = symtab_hdr->sh_entsize != 0
                                ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                                : 0;
  const bool use_plt_got = elf_i386_arch(obj) == &elf_i386_arch_bed;
  const bool code = (sec->flags & KEL_SEC_CODE) != 0;
  const bool readonly = (sec->flags & KEL_SEC_READONLY) != 0;
  const bool exec = executable_output(info);

  // Set when a general- or local-dynamic access becomes a local- or
  // initial-exec one: its call of ___tls_get_addr, the next relocation,
  // goes with it and books no PLT entry or GOT slot.
  bool call_dropped = false;
  for (const elf_rela *rel = relocs; rel < relend; ++rel) {
    if (call_dropped) {
      call_dropped = false;
      continue;
    }
    // The low 8 bits of r_info are the type and the rest is the symbol index: 0x703 is type 3
    // against symbol 7. type_read keeps the type as found in the input, while r_type may be
    // changed by the transition below; later steps compare the two.
    const unsigned int type_read = static_cast<unsigned int>(rel->r_info & 0xff);
    unsigned int r_type = type_read;
    const uint64_t r_symndx = rel->r_info >> 8;
    if (r_symndx >= num_syms) {
      _kel_report("%B: bad symbol index: %d", kel_diag_object(obj),
                  static_cast<int>(r_symndx));
      kel_set_error(kel_error_bad_value);
      return false;
    }

    kel_elf_link_hash_entry *h = nullptr;
    const bool local = r_symndx < first_global;
    if (local) {
      elf_sym *isym = local_symbol(s, r_symndx);
      if (isym == nullptr) {
        kel_set_error(kel_error_bad_value);
        return false;
      }
      // A local indirect function needs PLT and GOT counts like a global one, so it is given a
      // hash entry marked as defined here and forced local. From this point h is non-null although
      // local stays true.
      if (ELF_ST_TYPE(isym->st_info) == STT_GNU_IFUNC) {
        h = elf_i386_get_local_sym_hash(htab, obj, rel, true);
        if (h == nullptr) return false;
        h->elf_type = STT_GNU_IFUNC;
        h->defined_regular = 1;
        h->referenced_regular = 1;
        h->forced_local = 1;
        h->root.type = kel_link_hash_defined;
      }
    } else if (sym_hashes != nullptr) {
      h = follow_links(sym_hashes[r_symndx - first_global]);
    }

    // eh is null exactly when h is, so the code below tests whichever is handier.
    elf_i386_link_hash_entry *eh = h != nullptr ? i386_entry(h) : nullptr;
    if (h != nullptr) {
      if (r_type == R_386_GOTOFF) eh->gotoff_ref = 1;
      switch (r_type) {
        case R_386_GOTOFF:
        case R_386_32:
        case R_386_PC32:
        case R_386_GOT32:
        case R_386_PLT32:
        case R_386_GOT32X: {
          // These types can refer to an indirect function directly or through the GOT or PLT, so
          // the sections for such functions must exist by the time references are counted.
          kel *dynobj = dynamic_object(htab, obj);
          if (h->elf_type == STT_GNU_IFUNC &&
              !_kel_elf_create_ifunc_sections(dynobj, info))
            return false;
          break;
        }
        default:
          break;
      }
      h->referenced_regular = 1;
      h->root.regular_ref = 1;
      if (h->elf_type == STT_GNU_IFUNC &&
          info->output->target->flavour == kel_flavour_elf)
        kel_elf_tdata(info->output)->special_symbol_kinds |=
            KEL_ELF_HAS_GNU_SYMBOLS_ANY | KEL_ELF_HAS_GNU_SYMBOLS_IFUNC;
    }

    // Only the TLS access types have transitions.
    if (tls_type_p(r_type) &&
        !elf_i386_tls_transition(info, obj, sec, contents, symtab_hdr,
                                 sym_hashes, &r_type, I386_GOT_UNKNOWN, rel,
                                 relend, h, r_symndx, false))
      return false;
    // A general-dynamic access turned into another type sets this, and the following entry is
    // skipped. If the type is unchanged the call stays, and its relocation is counted as usual on
    // the next round.
    call_dropped = (type_read == R_386_TLS_GD || type_read == R_386_TLS_LDM) &&
                   r_type != type_read;

    bool dyn_candidate = false;  // step through the dynamic bookkeeping
    bool create_got = false;
    bool le = false;
    switch (r_type) {
      case R_386_TLS_LDM:
        // Local-dynamic code asks for the module rather than a symbol, so the whole link shares
        // one counter.
        elf_x86_add_ref(htab->tls_ldm_got);
        create_got = true;
        break;

      case R_386_PLT32:
        // A call to a plain local symbol has a known target and needs no PLT entry.
        if (h == nullptr) break;
        eh->has_got_reloc = 1;
        h->needs_plt = 1;
        elf_x86_add_ref(h->plt);
        break;

      case R_386_SIZE32:
        dyn_candidate = true;
        break;

      case R_386_TLS_IE_32:
      case R_386_TLS_IE:
      case R_386_TLS_GOTIE:
        // Initial-exec code relies on the static TLS block, which a non-executable output has to
        // announce to the dynamic loader.
        if (!exec) info->dt_flags |= DF_STATIC_TLS;
        [[fallthrough]];
      case R_386_GOT32:
      case R_386_GOT32X:
      case R_386_TLS_GD:
      case R_386_TLS_GOTDESC:
      case R_386_TLS_DESC_CALL: {
        uint8_t want = I386_GOT_NORMAL;
        switch (r_type) {
          case R_386_TLS_GD:
            want = I386_GOT_TLS_GD;
            break;
          case R_386_TLS_GOTDESC:
          case R_386_TLS_DESC_CALL:
            want = I386_GOT_TLS_GDESC;
            break;
          case R_386_TLS_IE:
          case R_386_TLS_GOTIE:
            want = I386_GOT_TLS_IE_POS;
            break;
          case R_386_TLS_IE_32:
            // Code written with R_386_TLS_IE_32 expects the negated offset. When the type results
            // from a transition, either sign will do, so the general kind is recorded.
            want = type_read == R_386_TLS_IE_32 ? I386_GOT_TLS_IE_NEG
                                                : I386_GOT_TLS_IE;
            break;
          default:
            break;
        }
        uint8_t *kind;
        if (h != nullptr) {
          elf_x86_add_ref(h->got);
          kind = &eh->tls_type;
        } else {
          // Symbols without an entry keep their GOT count and kind in per-object arrays, made on
          // first need and indexed by symbol number.
          if (!elf_i386_make_local_arrays(obj)) return false;
          elf_i386_local_arrays la = elf_i386_locals(obj);
          if (r_symndx >= la.count) {
            // A local index the table does not hold locals for.
            kel_set_error(kel_error_bad_value);
            return false;
          }
          // A negative count means not referenced yet and is treated as 0, so -1 becomes 1 and the
          // next reference makes it 2.
          la.got[r_symndx] = (la.got[r_symndx] < 0 ? 0 : la.got[r_symndx]) + 1;
          kind = &la.tls_type[r_symndx];
        }
        if (!merge_got_kind(s, kind, want, h, r_symndx)) return false;
        create_got = true;
        // R_386_TLS_IE stores the absolute address of the GOT slot in the code, so outside an
        // executable the place itself may need a dynamic relocation, as with the local-exec types.
        le = r_type == R_386_TLS_IE;
        break;
      }

      case R_386_GOTOFF:
        // An indirect function's address taken in code relative to the
        // GOT: the function gets a PLT entry, which stands for it wherever
        // its address is taken, so that pointers to it compare equal.
        if (h != nullptr && h->elf_type == STT_GNU_IFUNC) {
          h->non_got_reference = 1;
          h->pointer_equality = 1;
          elf_x86_add_ref(h->plt);
        }
        create_got = true;
        break;

      case R_386_GOTPC:
        create_got = true;
        break;

      case R_386_TLS_LE_32:
      case R_386_TLS_LE:
        le = true;
        break;

      case R_386_32:
      case R_386_PC32:
        if (eh != nullptr && code) eh->has_non_got_reloc = 1;
        dyn_candidate = true;
        break;

      case R_386_GNU_VTINHERIT:
        if (!kel_elf_gc_record_vtinherit(obj, sec, h, rel->r_offset))
          return false;
        break;

      case R_386_GNU_VTENTRY:
        // Only a global symbol names a vtable.
        if (h == nullptr) {
          kel_assert(source_name, __LINE__);
          kel_set_error(kel_error_bad_value);
          return false;
        }
        if (!kel_elf_gc_record_vtentry(obj, sec, h,
                                       static_cast<kel_vma>(rel->r_addend)))
          return false;
        break;

      default:
        break;
    }

    if (create_got) {
      // One GOT serves the link, so it is made at the first relocation that needs it, even one
      // that merely uses its address as a base.
      if (htab->elf.got_section == nullptr) {
        kel *dynobj = dynamic_object(htab, obj);
        if (!_kel_elf_create_got_section(dynobj, info)) return false;
      }
      if (eh != nullptr && !le) eh->has_got_reloc = 1;
    }

    if (le) {
      if (eh != nullptr) eh->has_got_reloc = 1;
      // In an executable the thread-pointer offset is settled at link time. Elsewhere it is not,
      // so the output is marked as using static TLS and the relocation goes on to the dynamic
      // bookkeeping.
      if (!exec) {
        info->dt_flags |= DF_STATIC_TLS;
        dyn_candidate = true;
      }
    }

    if (dyn_candidate) {
      const bool size_reloc = r_type == R_386_SIZE32;
      // A direct reference from an executable may turn out to name a function in a shared library,
      // whose PLT entry then stands in for it, so a PLT reference is counted in advance. Size
      // relocations take no address and are left out.
      if (!size_reloc && h != nullptr &&
          (exec || h->elf_type == STT_GNU_IFUNC)) {
        h->non_got_reference = 1;
        if (!h->defined_regular || code || readonly) elf_x86_add_ref(h->plt);
        // A PC-relative reference in code is taken as a call, which does not care which address
        // the function has. In data, or with another type, the address itself is used and must
        // compare equal across modules.
        if (r_type == R_386_PC32) {
          if (!code) h->pointer_equality = 1;
        } else {
          h->pointer_equality = 1;
          // Pointers in writable sections are counted separately, since a dynamic relocation can
          // fill them in without touching read-only memory.
          if (r_type == R_386_32 && !readonly) eh->function_pointer_refs += 1;
        }
      }
      const bool pic = pic_output(info);
      bool need = false;
      // In position-independent output R_386_32 is counted even for a local symbol, as the load
      // address is unknown. R_386_PC32 to a local symbol is not, because the distance is fixed; to
      // a global one it is counted if the symbol is weak, not defined in a regular object, or
      // could be overridden, which a PIE rules out. Otherwise, an indirect function's address in
      // data is counted, and in fixed-position output so is a reference to a weak or not regularly
      // defined symbol.
      if (pic &&
          (r_type != R_386_PC32 ||
           (h != nullptr &&
            (h->root.type == kel_link_hash_defweak || !h->defined_regular ||
             !(info->output_kind == KEL_LINK_OUTPUT_PIE ||
               binds_symbolically(h, info))))))
        need = true;
      else if (h != nullptr && h->elf_type == STT_GNU_IFUNC &&
               r_type == R_386_32 && !code)
        need = true;
      else if (!pic && h != nullptr &&
               (h->root.type == kel_link_hash_defweak || !h->defined_regular))
        need = true;
      // Size relocations are passed as PC-relative too, so pc_count covers both sorts.
      if (need && !count_dynamic_reloc(s, eh, r_symndx,
                                       r_type == R_386_PC32 || size_reloc))
        return false;
    }

    // The counts add up over relocations and sections, so the section appears when some symbol
    // first has both: a PLT32 call followed by a GOT32 load of the same symbol triggers it at the
    // load. It is made once per link.
    if (use_plt_got && h != nullptr && elf_x86_refcount(h->plt) > 0 &&
        elf_x86_refcount(h->got) > 0 && htab->plt_got == nullptr) {
      kel *dynobj = dynamic_object(htab, obj);
      const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
      kel_section *pg = kel_make_section_anyway_with_flags(
          dynobj, ".plt.got",
          bed->dynamic_section_flags | KEL_SEC_ALLOC | KEL_SEC_LOAD |
              KEL_SEC_READONLY | KEL_SEC_CODE);
      if (pg == nullptr) return false;
      // The power is of two, so entries start on an 8-byte boundary.
      pg->alignment_power = 3;
      htab->plt_got = pg;
    }

    // Marks the section as having GOT loads that a later step may convert. A global indirect
    // function does not count, as its address is known only at run time; a local one passes
    // through the first test.
    if (r_type == R_386_GOT32X &&
        (local || h == nullptr || h->elf_type != STT_GNU_IFUNC))
      elf_x86_set_needs_convert_load(sec);
  }
  return true;
}

}  // namespace

// Returns true at once for relocatable output and for sections not loaded at run time, which need
// nothing from the dynamic link. Each failure after that also marks the section as failed, so
// later steps can tell its counts are incomplete.
bool elf_i386_check_relocs(kel *in_obj, kel_link_info *info, kel_section *sec,
                           const elf_rela *relocs) {
  if (relocatable_output(info) || (sec->flags & KEL_SEC_ALLOC) == 0)
    return true;
  // The order matters: the ELF data may be looked at only once the flavour is known to be ELF and
  // the data is present.
  const bool is_i386 =
      in_obj->target->flavour == kel_flavour_elf &&
      in_obj->format_data != nullptr &&
      kel_elf_tdata(in_obj)->target_id == KEL_ELF_I386_ELF_DATA;
  if (!is_i386) kel_assert(source_name, __LINE__);
  elf_i386_link_hash_table *htab = elf_i386_hash_table(info);
  if (htab == nullptr || !is_i386) {
    elf_x86_set_check_relocs_failed(sec);
    kel_set_error(kel_error_wrong_format);
    return false;
  }

  // Only the TLS transitions of an executable look at the code: unless
  // memory is kept for the relocation of the section, one without them
  // is not read here.
  bool tls = false;
  // Looks for one TLS type and stops there, as a single one is enough to require the bytes.
  if (executable_output(info))
    for (uint32_t i = 0; relocs != nullptr && i < sec->reloc_count && !tls; ++i)
      tls = tls_type_p(static_cast<unsigned int>(relocs[i].r_info & 0xff));
  kel_elf_section_data *sd = kel_elf_section_data_of(sec);
  uint8_t *contents = sd != nullptr ? sd->this_hdr.contents : nullptr;
  // Owns only the temporary copy. It stays null when the bytes were already there or were kept in
  // the input's pool, and free accepts null.
  uint8_t *read_here = nullptr;
  if (contents == nullptr && (sec->flags & KEL_SEC_HAS_CONTENTS) != 0 &&
      sec->size != 0 && info->keep_memory && sd != nullptr &&
      sec->compression_state == 0) {
    // Kept for the relocation of the section: in the input's pool, which
    // goes with the input.  The bytes must be in the file before a size
    // from its header sizes the buffer.
    const bool stored = (sec->flags & KEL_SEC_IN_MEMORY) != 0 ||
                        kel_file_range_exists(in_obj, sec->file_offset,
                                              sec->size,
                                              kel_error_file_truncated);
    auto *kept =
        stored ? static_cast<uint8_t *>(kel_alloc(in_obj, sec->size)) : nullptr;
    // A null buffer stands for a range missing from the file as well as for a failed allocation.
    if (kept == nullptr ||
        !kel_get_section_contents(in_obj, sec, kept, 0, sec->size)) {
      elf_x86_set_check_relocs_failed(sec);
      return false;
    }
    // Storing the pointer in the section header lets later users find the bytes, and a non-null
    // contents also skips the temporary read below.
    sd->this_hdr.contents = contents = kept;
  }
  if (tls && contents == nullptr && (sec->flags & KEL_SEC_HAS_CONTENTS) != 0 &&
      sec->size != 0) {
    if (!kel_malloc_and_get_section(in_obj, sec, &read_here)) {
      elf_x86_set_check_relocs_failed(sec);
      return false;
    }
    contents = read_here;
  }

  uint64_t local_count = 0;
  elf_sym *locals = kept_local_symbols(in_obj, info, &local_count);
  // The values are matched to the fields by position, so a change in the order of scan's fields
  // must be repeated here.
  const scan s{in_obj, info, sec, htab,
               &kel_elf_tdata(in_obj)->symtab_header, locals, local_count};
  // A null relocation array counts as success with nothing to scan.
  const bool ok = relocs == nullptr ||
                  scan_relocs(s, contents, relocs, relocs + sec->reloc_count);
  // Freed before the result is examined, so both outcomes release the copy; contents may point to
  // it and must not be used from here on.
  free(read_here);
  if (!ok) {
    elf_x86_set_check_relocs_failed(sec);
    return false;
  }
  return true;
}
