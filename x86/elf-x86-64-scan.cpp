// The x86-64 relocation scan: what each relocation of an input section
// will need of the link (GOT words and their kinds, PLT entries, dynamic
// relocations), counted per symbol before anything is sized.
#include <cinttypes>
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
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-reloc.h"

using namespace kel_elf_link;

namespace {

// Two vtable types are numbered far above the contiguous range but sit right behind it in the
// table: R_X86_64_GNU_VTINHERIT is 250, and 250 - 207 gives slot 43, the one after
// R_X86_64_REX_GOTPCRELX at 42. A number that is in neither group gets a fixed text, so the table
// is not indexed past its end.
const char *howto_name(unsigned int type) {
  if (type <= R_X86_64_REX_GOTPCRELX) return x86_64_elf_howto_table[type].name;
  if (type == R_X86_64_GNU_VTINHERIT || type == R_X86_64_GNU_VTENTRY)
    return x86_64_elf_howto_table[type - 207].name;
  return "R_X86_64_NONE";
}

// A type listed here is also counted in pc_count by scan_relocs, and sizing drops those counts
// when the symbol binds within the output. An absolute type added here would therefore lose
// dynamic relocations that it needs.
bool pc_relative_type(unsigned int type) {
  return type == R_X86_64_PC8 || type == R_X86_64_PC16 ||
         type == R_X86_64_PC32 || type == R_X86_64_PC32_BND ||
         type == R_X86_64_PC64;
}

// Tells whether the output's own definition wins over one in another module at run time. A
// unique_global symbol is ruled out first, whatever the options say. After that bind_symbolic is
// enough, or a dynamic list that does not mark the symbol forced_dynamic.
bool binds_symbolically(const kel_elf_link_hash_entry *h,
                        const kel_link_info *info) {
  return !h->unique_global &&
         (info->bind_symbolic ||
          (info->dynamic_list_given && !h->forced_dynamic));
}

// The sections the scan makes in the link's dynamic object on first need:
// ".plt.bnd" and ".plt.got".
kel_section *make_plt_second(kel *dynobj, const char *name) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(dynobj);
  kel_section *s = kel_make_section_anyway_with_flags(
      dynobj, name,
      bed->dynamic_section_flags | KEL_SEC_ALLOC | KEL_SEC_LOAD |
          KEL_SEC_READONLY | KEL_SEC_CODE);
  // The alignment is a power of two: 3 means 8 bytes, which is also what sizing adds to ".plt.bnd"
  // for one entry.
  if (s != nullptr) s->alignment_power = 3;
  return s;
}

// The first input that needs a linker-made section becomes the owner of those sections. Later
// calls return that same object whatever in_obj they pass.
kel *dynamic_object(elf_x86_64_link_hash_table *htab, kel *in_obj) {
  if (htab->elf.dynamic_object == nullptr) htab->elf.dynamic_object = in_obj;
  return htab->elf.dynamic_object;
}

// The relocation types elf_x86_64_tls_transition may change.
constexpr bool tls_access_type(unsigned int r_type) {
  // Two places depend on this list: scan_relocs calls the transition for these types, and
  // elf_x86_64_check_relocs reads the section's bytes because of them. A type with a transition
  // must be here for both to happen.
  switch (r_type) {
    case R_X86_64_TLSGD:
    case R_X86_64_TLSLD:
    case R_X86_64_GOTTPOFF:
    case R_X86_64_GOTPC32_TLSDESC:
    case R_X86_64_TLSDESC_CALL:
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
  elf_x86_64_link_hash_table *htab;
  elf_shdr *symtab_hdr;
  // False for x32 objects. It decides which types are refused, whether R_X86_64_32 holds a whole
  // address, and how the dynamic relocation section is aligned.
  bool in64;
};

// The name of the relocation's symbol for a message.
const char *symbol_name(const scan &s, kel_elf_link_hash_entry *h,
                        elf_sym *isym) {
  if (h != nullptr && h->root.root.string != nullptr)
    return h->root.root.string;
  if (isym != nullptr)
    return kel_elf_sym_name(s.obj, s.symtab_hdr, isym, nullptr);
  return "";
}

}  // namespace

// Reports a relocation that a position-independent output cannot carry.
static bool elf_x86_64_need_pic(const scan &s, kel_elf_link_hash_entry *h,
                                elf_sym *isym, unsigned int type) {
  const char *v = "";
  const char *und = "";
  const char *pic = "";
  const char *name;
  if (h != nullptr) {
    // A local IFUNC's entry has no name of its own.
    name = symbol_name(s, h, isym);
    if (!h->defined_regular && !h->defined_dynamic) und = "undefined ";
    switch (KEL_ELF_VISIBILITY(h->st_other)) {
      case STV_HIDDEN:
        v = "hidden symbol ";
        break;
      case STV_INTERNAL:
        v = "internal symbol ";
        break;
      case STV_PROTECTED:
        v = "protected symbol ";
        break;
      default:
        v = "symbol ";
        pic = "; recompile with -fPIC";
        break;
    }
  } else {
    name = isym != nullptr
               ? kel_elf_sym_name(s.obj, s.symtab_hdr, isym, nullptr)
               : "";
    pic = "; recompile with -fPIC";
  }
  _kel_report(
      "%B: relocation %s against %s%s`%s' can not be used when making a "
      "shared object%s",
      kel_diag_object(s.obj), howto_name(type), und, v, name, pic);
  // The error is set and false returned together, so a caller can write "return
  // elf_x86_64_need_pic(...)" and end the scan at the first such relocation.
  kel_set_error(kel_error_bad_value);
  return false;
}

// Takes the relocations in order through the same stages: find the symbol, refuse types that x32
// lacks, let a TLS access relax, then book GOT, PLT and dynamic relocation needs by the resulting
// type. Nothing gets an offset here; allocate and elf_x86_64_size_dynamic_sections turn the counts
// into space. After a false return the counts booked so far stay in place.
static bool scan_relocs(const scan &s, const uint8_t *contents,
                        const elf_rela *relocs, const elf_rela *relend) {
  kel *obj = s.obj;
  kel_link_info *info = s.info;
  kel_section *sec = s.sec;
  elf_x86_64_link_hash_table *htab = s.htab;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  elf_shdr *symtab_hdr = s.symtab_hdr;
  kel_elf_link_hash_entry **sym_hashes = tdata->link_sym_hashes;
  const uint64_t first_global = symtab_hdr->sh_info;
  // A zero entry size would divide by zero. The count is then 0, and the bounds test in the loop
  // refuses the relocation.
  const uint64_t num_syms = symtab_hdr->sh_entsize != 0
                                ? symtab_hdr->sh_size / symtab_hdr->sh_entsize
                                : 0;
  const bool use_plt_got =
      elf_x86_64_backend_plt_layout(obj) == &elf_x86_64_lazy_plt;
  const bool code = (sec->flags & KEL_SEC_CODE) != 0;
  const bool readonly = (sec->flags & KEL_SEC_READONLY) != 0;

  // The object's local symbols, read once for all its sections when the
  // link keeps memory; else one by one through the link's small cache.
  uint64_t local_count = 0;
  elf_sym *locals = nullptr;
  bool locals_tried = false;
  // The first call tries to get the whole table, and locals_tried keeps that attempt from being
  // repeated. An index the table does not cover goes through the cache.
  const auto local_sym = [&](uint64_t r_symndx) -> elf_sym * {
    if (!locals_tried) {
      locals_tried = true;
      locals = kept_local_symbols(obj, info, &local_count);
    }
    if (r_symndx < local_count) return &locals[r_symndx];
    return kel_sym_from_r_symndx(&htab->sym_cache, obj, r_symndx);
  };

  // Set when a general- or local-dynamic access becomes a local- or
  // initial-exec one: its call of __tls_get_addr, the next relocation,
  // goes with it and books no PLT entry or GOT slot.
  bool call_dropped = false;
  for (const elf_rela *rel = relocs; rel < relend; ++rel) {
    if (call_dropped) {
      call_dropped = false;
      continue;
    }
    // The low byte is taken as the type for both ELF classes, but the symbol index lies above bit
    // 32 in ELF64 and above bit 8 in ELF32, so it is extracted through htab->r_sym.
    unsigned int r_type = static_cast<unsigned int>(rel->r_info & 0xff);
    const uint64_t r_symndx = htab->r_sym(rel->r_info);
    // This must come before r_symndx is used, because the symbol hashes, the local arrays and the
    // local symbols are indexed with it below.
    if (symtab_hdr->sh_entsize == 0 || r_symndx >= num_syms) {
      _kel_report("%B: bad symbol index: %d", kel_diag_object(obj),
                  static_cast<int>(r_symndx));
      kel_set_error(kel_error_bad_value);
      return false;
    }

    kel_elf_link_hash_entry *h = nullptr;
    elf_sym *isym = nullptr;
    // ELF puts local symbols first, and sh_info is the index of the first global one. With sh_info
    // 5, symbol 7 uses slot 2 of link_sym_hashes.
    const bool local = r_symndx < first_global;
    if (local) {
      isym = local_sym(r_symndx);
      if (isym == nullptr) return false;
      if (ELF_ST_TYPE(isym->st_info) == STT_GNU_IFUNC) {
        // A local indirect function needs PLT and dynamic relocation counts like a global one, so
        // it gets a hash entry. The flags set next describe it as defined here, referenced and
        // forced local; elf_x86_64_allocate_local_dynrelocs aborts on an entry that lacks them.
        h = elf_x86_64_get_local_sym_hash(htab, obj, rel, true);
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

    if (!s.in64) {
      // R_X86_64_64 is not in this list, so it passes for x32 and is counted further down as a
      // pointer.
      switch (r_type) {
        case R_X86_64_DTPOFF64:
        case R_X86_64_TPOFF64:
        case R_X86_64_PC64:
        case R_X86_64_GOTOFF64:
        case R_X86_64_GOT64:
        case R_X86_64_GOTPCREL64:
        case R_X86_64_GOTPC64:
        case R_X86_64_GOTPLT64:
        case R_X86_64_PLTOFF64: {
          if (h == nullptr && isym == nullptr)
            isym = local_sym(r_symndx);
          _kel_report(
              "%B: relocation %s against symbol `%s' isn't supported in x32 "
              "mode",
              kel_diag_object(obj), howto_name(r_type),
              symbol_name(s, h, isym));
          kel_set_error(kel_error_bad_value);
          return false;
        }
        default:
          break;
      }
    }

    // The same entry seen with its x86-64 fields. It is null exactly when h is null, so later code
    // may test either one.
    elf_x86_64_link_hash_entry *eh = h != nullptr ? x86_64_entry(h) : nullptr;
    if (h != nullptr) {
      switch (r_type) {
        case R_X86_64_64:
        case R_X86_64_PC32:
        case R_X86_64_PLT32:
        case R_X86_64_32:
        case R_X86_64_PC32_BND:
        case R_X86_64_PLT32_BND:
          // The section has to exist before sizing, since allocate gives a PLT entry its 8 bytes
          // in ".plt.bnd" if the section is there. The case then falls through, because these
          // types need the dynamic object as well.
          if (s.in64 && info->bnd_plt && use_plt_got) {
            eh->has_bnd_reloc = 1;
            if (htab->plt_bnd == nullptr) {
              htab->plt_bnd =
                  make_plt_second(dynamic_object(htab, obj), ".plt.bnd");
              if (htab->plt_bnd == nullptr) return false;
            }
          }
          [[fallthrough]];
        case R_X86_64_GOTPCREL:
        case R_X86_64_32S:
        case R_X86_64_PC64:
        case R_X86_64_GOTPCREL64:
        case R_X86_64_GOTPCRELX:
        case R_X86_64_REX_GOTPCRELX:
        case R_X86_64_GOTOFF64: {
          // The dynamic object is settled here even for an ordinary symbol. The sections for
          // indirect functions are made in it, so it must be chosen first.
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

    // The transition may overwrite r_type, so the type as read is kept. Comparing the two shows
    // whether the access was relaxed, for example from R_X86_64_TLSGD to R_X86_64_GOTTPOFF or
    // R_X86_64_TPOFF32.
    const unsigned int type_read = r_type;
    // Only the TLS access types have transitions.
    if (tls_access_type(r_type) &&
        !elf_x86_64_tls_transition(info, obj, sec, contents, symtab_hdr,
                                   sym_hashes, &r_type, GOT_UNKNOWN, rel,
                                   relend, h, r_symndx, false))
      return false;
    call_dropped = (type_read == R_X86_64_TLSGD || type_read == R_X86_64_TLSLD) &&
                   r_type != type_read;

    bool pointer = false;
    bool size_reloc = false;
    bool create_got = false;
    unsigned int tls_type = GOT_NORMAL;
    bool skip_plt_got_and_convert = false;
    switch (r_type) {
      case R_X86_64_TLSLD:
        // One module entry serves all local-dynamic accesses of the output, so the count is held
        // by the hash table and not by a symbol.
        elf_x86_add_ref(htab->tls_ld_got);
        create_got = true;
        break;

      case R_X86_64_TPOFF32:
        // R_X86_64_TPOFF32 is a constant offset from the thread pointer. The link knows it for an
        // executable's own TLS block, but not for a shared library's. A relaxed access in an
        // executable also arrives here and books no GOT slot.
        if (info->output_kind == KEL_LINK_OUTPUT_SHARED && s.in64)
          return elf_x86_64_need_pic(s, h, isym, r_type);
        if (eh != nullptr) eh->has_got_reloc = 1;
        break;

      case R_X86_64_GOTTPOFF:
      case R_X86_64_GOT32:
      case R_X86_64_GOTPCREL:
      case R_X86_64_GOTPCRELX:
      case R_X86_64_REX_GOTPCRELX:
      case R_X86_64_TLSGD:
      case R_X86_64_GOT64:
      case R_X86_64_GOTPCREL64:
      case R_X86_64_GOTPLT64:
      case R_X86_64_GOTPC32_TLSDESC:
      case R_X86_64_TLSDESC_CALL: {
        if (r_type == R_X86_64_GOTTPOFF) {
          // Initial-exec code in a library needs the library's TLS block in the static TLS area,
          // and DF_STATIC_TLS tells the dynamic linker so.
          if (!executable_output(info)) info->dt_flags |= DF_STATIC_TLS;
          tls_type = GOT_TLS_IE;
        } else if (r_type == R_X86_64_TLSGD) {
          tls_type = GOT_TLS_GD;
        } else if (r_type == R_X86_64_GOTPC32_TLSDESC ||
                   r_type == R_X86_64_TLSDESC_CALL) {
          tls_type = GOT_TLS_GDESC;
        }
        uint8_t *kind;
        if (h != nullptr) {
          elf_x86_add_ref(h->got);
          kind = &eh->tls_type;
        } else {
          if (!elf_x86_64_make_local_arrays(obj)) return false;
          elf_x86_64_local_arrays la = elf_x86_64_locals(obj);
          // A negative value stands for no references and is raised to 0 before counting: -1
          // becomes 1, and 2 becomes 3.
          la.got[r_symndx] = (la.got[r_symndx] < 0 ? 0 : la.got[r_symndx]) + 1;
          kind = &la.tls_type[r_symndx];
        }
        // Merges this access with the kind recorded by earlier ones. General-dynamic followed by
        // initial-exec stores initial-exec, and the reverse order keeps it, so the result does not
        // depend on the order. General-dynamic and descriptor accesses keep both bits, and sizing
        // then reserves both forms. Normal and thread-local use of one symbol cannot share a slot
        // and is refused.
        const unsigned int old = *kind;
        unsigned int want = tls_type;
        if (old != GOT_UNKNOWN && old != want &&
            !(got_tls_gd_any_p(static_cast<uint8_t>(old)) &&
              want == GOT_TLS_IE)) {
          if (old == GOT_TLS_IE &&
              got_tls_gd_any_p(static_cast<uint8_t>(want))) {
            want = old;
          } else if (got_tls_gd_any_p(static_cast<uint8_t>(old)) &&
                     got_tls_gd_any_p(static_cast<uint8_t>(want))) {
            want |= old;
          } else {
            if (h == nullptr && isym == nullptr)
              isym = local_sym(r_symndx);
            _kel_report(
                "%B: '%s' accessed both as normal and thread local symbol",
                kel_diag_object(obj), symbol_name(s, h, isym));
            kel_set_error(kel_error_bad_value);
            return false;
          }
        }
        if (want != old) *kind = static_cast<uint8_t>(want);
        create_got = true;
        break;
      }

      case R_X86_64_GOTOFF64:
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

      case R_X86_64_GOTPC32:
      case R_X86_64_GOTPC64:
        // These types refer to the GOT itself and not to a symbol's slot, so the section must
        // exist but no reference is counted.
        create_got = true;
        break;

      case R_X86_64_PLT32:
      case R_X86_64_PLT32_BND:
        if (h == nullptr) {
          // A plain local symbol is reached directly, so a PLT reference to it books nothing.
          skip_plt_got_and_convert = true;
          break;
        }
        eh->has_got_reloc = 1;
        h->needs_plt = 1;
        elf_x86_add_ref(h->plt);
        break;

      case R_X86_64_PLTOFF64:
        if (h != nullptr) {
          h->needs_plt = 1;
          elf_x86_add_ref(h->plt);
          eh->has_got_reloc = 1;
        }
        create_got = true;
        break;

      case R_X86_64_SIZE32:
      case R_X86_64_SIZE64:
        // A size is not an address, so the PLT and copy relocation bookkeeping for pointers is
        // skipped. A dynamic relocation may still be needed if the symbol's size is settled at run
        // time.
        size_reloc = true;
        break;

      case R_X86_64_32:
        // In x32 a 32-bit field holds a whole address. In a 64-bit object it is treated below like
        // the other fields that are too narrow for one.
        if (!s.in64) {
          pointer = true;
          break;
        }
        [[fallthrough]];
      case R_X86_64_32S:
      case R_X86_64_16:
      case R_X86_64_8:
        // These fields cannot hold an address chosen at load time. In an executable the test
        // covers a writable section that refers to a shared object's symbol: such a reference
        // alone does not lead to a copy relocation in elf_x86_64_adjust_dynamic_symbol, whereas
        // one from a read-only section can.
        if (!info->no_reloc_overflow_check &&
            (pic_output(info) ||
             (executable_output(info) && h != nullptr && !h->defined_regular &&
              h->defined_dynamic && (sec->flags & KEL_SEC_READONLY) == 0)))
          return elf_x86_64_need_pic(s, h, isym, r_type);
        if (h == nullptr && executable_output(info)) break;
        pointer = true;
        break;

      case R_X86_64_PC8:
      case R_X86_64_PC16:
      case R_X86_64_PC32:
      case R_X86_64_PC32_BND:
      case R_X86_64_PC64:
      case R_X86_64_64:
        pointer = true;
        break;

      case R_X86_64_GNU_VTINHERIT:
        if (!kel_elf_gc_record_vtinherit(obj, sec, h, rel->r_offset))
          return false;
        break;

      case R_X86_64_GNU_VTENTRY:
        KEL_ASSERT(h != nullptr);
        if (h == nullptr) {
          skip_plt_got_and_convert = true;
          break;
        }
        if (!kel_elf_gc_record_vtentry(obj, sec, h,
                                       static_cast<kel_vma>(rel->r_addend)))
          return false;
        break;

      default:
        break;
    }

    if (create_got) {
      if (eh != nullptr) eh->has_got_reloc = 1;
      if (htab->elf.got_section == nullptr) {
        kel *dynobj = dynamic_object(htab, obj);
        if (!_kel_elf_create_got_section(dynobj, info)) return false;
      }
    }

    if (pointer && h != nullptr) {
      if (code) eh->has_non_got_reloc = 1;
      // A direct reference in an executable wants the symbol's address at link time. If a shared
      // object defines the symbol, a function then needs a PLT entry and a variable a copy
      // relocation. Which it will be is not decided here, so both are booked and
      // elf_x86_64_adjust_dynamic_symbol settles it.
      if (executable_output(info) || h->elf_type == STT_GNU_IFUNC) {
        h->non_got_reference = 1;
        if (!h->defined_regular || code || readonly) elf_x86_add_ref(h->plt);
        // A PC-relative word in data, such as ".long foo - .", may be used as a pointer, so it
        // asks for one common address. The same type in code does not.
        if (r_type == R_X86_64_PC32 && !code) h->pointer_equality = 1;
        if (r_type != R_X86_64_PC32 && r_type != R_X86_64_PC32_BND &&
            r_type != R_X86_64_PC64) {
          h->pointer_equality = 1;
          // The dynamic linker can fill a full pointer in writable data with the function's real
          // address. These references are counted apart, so that allocate can see whether
          // something else needs the PLT entry.
          if (!readonly &&
              (r_type == R_X86_64_64 ||
               (!s.in64 && (r_type == R_X86_64_32 || r_type == R_X86_64_32S))))
            eh->function_pointer_refs += 1;
        }
      }
    }

    if (pointer || size_reloc) {
      const bool pcrel = !size_reloc && pc_relative_type(r_type);
      const bool pic = pic_output(info);
      bool need = false;
      // Decides whether the relocation may have to be repeated at run time. In
      // position-independent output absolute and size relocations are, PC-relative ones only if
      // the symbol may come from another module: R_X86_64_PC32 against a plain local symbol needs
      // none, R_X86_64_64 against it does. Next come data pointers to indirect functions. Last, a
      // fixed-address executable books symbols it does not firmly define, so that sizing can still
      // choose between these relocations and a copy.
      if (pic && (!pcrel || (h != nullptr &&
                             (h->root.type == kel_link_hash_defweak ||
                              !h->defined_regular ||
                              !(info->output_kind == KEL_LINK_OUTPUT_PIE ||
                                binds_symbolically(h, info))))))
        need = true;
      else if (h != nullptr && h->elf_type == STT_GNU_IFUNC &&
               r_type == htab->pointer_reloc_type && !code)
        need = true;
      else if (!pic && h != nullptr &&
               (h->root.type == kel_link_hash_defweak || !h->defined_regular))
        need = true;
      if (need) {
        kel *dynobj = dynamic_object(htab, obj);
        if (_kel_elf_make_dynamic_reloc_section(sec, dynobj, s.in64 ? 3 : 2,
                                                obj, true) == nullptr)
          return false;
        kel_elf_dyn_relocs **head;
        if (h != nullptr) {
          head = &eh->dyn_relocs;
        } else {
          // A plain local symbol has no hash entry, so its list hangs on the section that holds
          // the symbol, or on sec when the index names no section.
          // elf_x86_64_size_dynamic_sections finds the lists by visiting the sections of the
          // inputs.
          elf_sym *ls = local_sym(r_symndx);
          if (ls == nullptr) return false;
          kel_section *ssec = kel_section_from_elf_index(obj, ls->st_shndx);
          if (ssec == nullptr) ssec = sec;
          head = elf_x86_local_dyn_relocs(ssec);
          if (head == nullptr) head = elf_x86_local_dyn_relocs(sec);
          if (head == nullptr) {
            kel_set_error(kel_error_wrong_format);
            return false;
          }
        }
        kel_elf_dyn_relocs *p = *head;
        // One section is scanned at a time, so a node for it, if there is one, is at the head of
        // the list. Testing the head is enough to keep one node per section.
        if (p == nullptr || p->sec != sec) {
          p = static_cast<kel_elf_dyn_relocs *>(
              kel_alloc(dynobj, sizeof(kel_elf_dyn_relocs)));
          if (p == nullptr) return false;
          p->next = *head;
          p->sec = sec;
          p->count = 0;
          p->pc_count = 0;
          *head = p;
        }
        p->count += 1;
        // pc_count is a part of count, not an addition to it. Size relocations are included
        // because they too can be settled at link time once the symbol binds within the output.
        if (pcrel || size_reloc) p->pc_count += 1;
      }
    }

    if (skip_plt_got_and_convert) continue;

    if (use_plt_got && h != nullptr && elf_x86_refcount(h->plt) > 0 &&
        elf_x86_refcount(h->got) > 0 && htab->plt_got == nullptr) {
      htab->plt_got = make_plt_second(dynamic_object(htab, obj), ".plt.got");
      if (htab->plt_got == nullptr) return false;
    }

    // The mark makes elf_x86_64_convert_load look at this section; without it that function
    // returns before reading the relocations. A local indirect function passes this test and is
    // left out there.
    if ((r_type == R_X86_64_GOTPCREL || r_type == R_X86_64_GOTPCRELX ||
         r_type == R_X86_64_REX_GOTPCRELX) &&
        (local || h == nullptr || h->elf_type != STT_GNU_IFUNC))
      elf_x86_set_needs_convert_load(sec);
  }
  return true;
}

bool elf_x86_64_check_relocs(kel *in_obj, kel_link_info *info, kel_section *sec,
                             const elf_rela *relocs) {
  // Relocatable output keeps its relocations for a later link, and a section that is not loaded
  // needs nothing at run time.
  if (relocatable_output(info) || (sec->flags & KEL_SEC_ALLOC) == 0)
    return true;
  const bool is_x86 =
      in_obj->target->flavour == kel_flavour_elf &&
      in_obj->format_data != nullptr &&
      kel_elf_tdata(in_obj)->target_id == KEL_ELF_X86_64_ELF_DATA;
  KEL_ASSERT(is_x86);
  elf_x86_64_link_hash_table *htab = elf_x86_64_hash_table(info);
  if (htab == nullptr || !is_x86) {
    elf_x86_set_check_relocs_failed(sec);
    kel_set_error(kel_error_wrong_format);
    return false;
  }

  // The scan looks only at TLS sequences: unless memory is kept for the
  // relocation of the section, one without them is not read here.
  bool tls = false;
  for (uint32_t i = 0; relocs != nullptr && i < sec->reloc_count && !tls; ++i)
    tls = tls_access_type(static_cast<unsigned int>(relocs[i].r_info & 0xff));
  kel_elf_section_data *sd = kel_elf_section_data_of(sec);
  uint8_t *contents = sd != nullptr ? sd->this_hdr.contents : nullptr;
  uint8_t *read_here = nullptr;
  if (contents == nullptr && (sec->flags & KEL_SEC_HAS_CONTENTS) != 0 &&
      sec->size != 0 && info->keep_memory && sd != nullptr &&
      sec->compression_state == 0) {
    // Kept for the relocation of the section: in the input's pool, which
    // goes with the input.  The bytes must be in the file before a size
    // from its header sizes the buffer.
    const bool stored = (sec->flags & KEL_SEC_IN_MEMORY) != 0 ||
                        kel_file_range_exists(in_obj, sec->file_offset, sec->size,
                                              kel_error_file_truncated);
    auto *kept =
        stored ? static_cast<uint8_t *>(kel_alloc(in_obj, sec->size)) : nullptr;
    if (kept == nullptr ||
        !kel_get_section_contents(in_obj, sec, kept, 0, sec->size)) {
      elf_x86_set_check_relocs_failed(sec);
      return false;
    }
    sd->this_hdr.contents = contents = kept;
  }
  // Bytes can still be missing here if memory is not kept or the section is compressed. This
  // buffer serves the scan alone and is freed on both ways out.
  if (tls && contents == nullptr && (sec->flags & KEL_SEC_HAS_CONTENTS) != 0 &&
      sec->size != 0) {
    if (!kel_malloc_and_get_section(in_obj, sec, &read_here)) {
      elf_x86_set_check_relocs_failed(sec);
      return false;
    }
    contents = read_here;
  }

  const scan s{in_obj,
               info,
               sec,
               htab,
               &kel_elf_tdata(in_obj)->symtab_header,
               elf_x86_64_is_64(in_obj)};
  const bool ok = relocs == nullptr ||
                  scan_relocs(s, contents, relocs, relocs + sec->reloc_count);
  if (!ok) {
    free(read_here);
    elf_x86_set_check_relocs_failed(sec);
    return false;
  }
  free(read_here);
  return true;
}
