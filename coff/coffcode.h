// The generic COFF back end, written once and built for each PE variant
// (kel_coff::pe32 for i386, kel_coff::pe32plus for x86-64): the machine
// hooks, the section-header decoder, the new-section and alignment hooks
// and the mapping of section characteristics to section flags.
#ifndef KEL_COFF_COFFCODE_H
#define KEL_COFF_COFFCODE_H

#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "kel.h"
#include "kel/coff.h"

namespace kel_coff {

// Default alignments by section name, shared by both variants; PE32+
// looks at its own rows first.
inline constexpr alignment_row common_alignment_rows[] = {
    {".idata", 6, -1, -1, 2},
    {".pdata", -1, -1, -1, 2},
    {".debug", 6, -1, -1, 0},
    {".gnu.linkonce.wi.", 17, -1, -1, 0},
    {".stabstr", 8, 1, -1, 0},
    {".stab", 5, 3, -1, 2},
    {".ctors", -1, 3, -1, 2},
    {".dtors", -1, 3, -1, 2},
};

inline constexpr alignment_row pe32plus_alignment_rows[] = {
    {".bss", -1, -1, -1, 4},
    {".data", 5, -1, -1, 4},
    {".rdata", 6, -1, -1, 4},
    {".text", 5, -1, -1, 4},
};

// The row of TABLE that decides NAME, or null.
template <size_t N>
constexpr const alignment_row *find_alignment_row(const alignment_row (&table)[N],
                                                  const char *name) {
  for (const alignment_row &row : table) {
    // Names differing in their first two characters are passed over
    // before the whole compare.
    if ((row.compare < 0 || row.compare >= 2) &&
        (name[0] != row.name[0] || (name[0] != '\0' && name[1] != row.name[1])))
      continue;
    const bool match = row.compare < 0
                           ? std::strcmp(name, row.name) == 0
                           : std::strncmp(name, row.name,
                                          static_cast<size_t>(row.compare)) == 0;
    if (match) return &row;
  }
  return nullptr;
}

inline bool name_starts(const char *name, const char *prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// An architecture number that no record carries: the object's machine is
// then unknown.
inline constexpr kel_architecture arch_without_record = 1;

template <class V>
struct coffcode {
  // ---- Machine ----

  static bool bad_format_hook(kel *, const coff_filehdr *filehdr) {
    return V::accepts(filehdr->f_magic);
  }

  static bool set_arch_mach_hook(kel *obj, const coff_filehdr *filehdr) {
    if (V::accepts(filehdr->f_magic))
      kel_default_set_arch_mach(obj, kel_arch_i386, V::machine);
    else
      kel_default_set_arch_mach(obj, arch_without_record, kel_mach_default);
    return true;
  }

  // ---- Section headers ----

  static void swap_scnhdr_in(kel *obj, const void *raw, coff_scnhdr *in) {
    const kel_record_io io(obj);
    const auto *ext = kel_record_at<coff_external_scnhdr>(raw);
    std::memcpy(in->s_name, ext->Name, sizeof in->s_name);
    in->s_paddr = io.get(ext->VirtualSize);
    in->s_vaddr = io.get(ext->VirtualAddress);
    in->s_size = io.get(ext->SizeOfRawData);
    in->s_scnptr = io.get(ext->PointerToRawData);
    in->s_relptr = io.get(ext->PointerToRelocations);
    in->s_lnnoptr = io.get(ext->PointerToLinenumbers);
    in->s_flags = static_cast<uint32_t>(io.get(ext->Characteristics));
    // In an image the relocation count field extends the line count; an
    // object behind an image prefix (no optional header) keeps its
    // relocation count.
    const kel_pe_object_data *pe = pe_data(obj);
    if (pe->coff.has_optional_header) {
      in->s_nreloc = 0;
      in->s_nlnno = static_cast<uint32_t>(io.get(ext->NumberOfLinenumbers) +
                                          (io.get(ext->NumberOfRelocations) << 16));
    } else {
      in->s_nreloc = static_cast<uint32_t>(io.get(ext->NumberOfRelocations));
      in->s_nlnno = static_cast<uint32_t>(io.get(ext->NumberOfLinenumbers));
    }
    if (in->s_vaddr != 0) {
      in->s_vaddr = V::addr(in->s_vaddr + pe->pe_opthdr.ImageBase);
    }
    if (in->s_paddr != 0) {
      if ((in->s_flags & IMAGE_SCN_CNT_UNINITIALIZED_DATA) != 0 &&
          in->s_size == 0)
        in->s_size = in->s_paddr;
      else if (in->s_paddr < in->s_size)
        in->s_size = in->s_paddr;
    }
  }

  // ---- New sections ----

  static uint32_t default_alignment(const char *name) {
    const alignment_row *row = nullptr;
    if constexpr (V::is64) row = find_alignment_row(pe32plus_alignment_rows, name);
    if (row == nullptr) row = find_alignment_row(common_alignment_rows, name);
    constexpr int def = 2;
    if (row != nullptr && (row->min_default < 0 || def >= row->min_default) &&
        (row->max_default < 0 || def <= row->max_default))
      return row->power;
    return def;
  }

  static bool new_section_hook(kel *obj, kel_section *sec) {
    sec->alignment_power = 2;
    if (!_kel_generic_new_section_hook(obj, sec)) return false;
    // The section symbol's native entry: a static symbol of the null type
    // without aux records (a section symbol's aux record is made when it
    // is written).
    auto *native = static_cast<kel_coff_combined_entry *>(
        kel_zalloc(obj, sizeof(kel_coff_combined_entry)));
    if (native == nullptr) return false;
    native->is_symbol = true;
    native->u.syment.storage_class = C_STAT;
    native->u.syment.type = T_NULL;
    if (sec->symbol != nullptr)
      reinterpret_cast<kel_coff_symbol *>(sec->symbol)->native = native;
    sec->alignment_power = default_alignment(sec->name);
    return true;
  }

  // ---- Alignment and PE section data ----

  static bool set_alignment_hook(kel *obj, kel_section *sec,
                                 coff_scnhdr *hdr) {
    const uint32_t align =
        (hdr->s_flags & IMAGE_SCN_ALIGN_MASK) >> IMAGE_SCN_ALIGN_SHIFT;
    if (align >= 1 && align <= 14) sec->alignment_power = align - 1;

    auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
    if (data == nullptr) {
      // The section's COFF and PE data, made together.
      struct both {
        kel_coff_section_data coff;
        kel_pei_section_data pei;
      };
      auto *made = static_cast<both *>(kel_zalloc(obj, sizeof(both)));
      if (made == nullptr) return false;
      made->coff.pei = &made->pei;
      data = &made->coff;
      sec->format_data = data;
    }
    if (data->pei == nullptr) {
      data->pei = static_cast<kel_pei_section_data *>(
          kel_zalloc(obj, sizeof(kel_pei_section_data)));
      if (data->pei == nullptr) return false;
    }
    data->pei->virt_size = hdr->s_paddr;
    data->pei->pe_flags = hdr->s_flags;
    sec->lma = hdr->s_vaddr;

    if ((hdr->s_flags & IMAGE_SCN_LNK_NRELOC_OVFL) != 0) {
      // The real count is in the first relocation record.
      const kel_coff_backend_data *bd = backend(obj);
      const kel_file_ptr here = kel_tell(obj);
      coff_external_reloc ext;
      if (bd->relsz <= sizeof ext &&
          kel_seek(obj, static_cast<kel_file_ptr>(hdr->s_relptr), SEEK_SET) == 0 &&
          kel_bread(&ext, bd->relsz, obj) == static_cast<kel_file_ptr>(bd->relsz)) {
        coff_reloc first{};
        bd->swap_reloc_in(obj, &ext, &first);
        // The record counts itself: zero cannot be a count.
        if (first.r_vaddr == 0) {
          kel_set_error(kel_error_bad_value);
          return false;
        }
        const uint32_t count = static_cast<uint32_t>(first.r_vaddr - 1);
        hdr->s_nreloc = count;
        sec->reloc_count = count;
        sec->reloc_file_offset = static_cast<kel_file_ptr>(hdr->s_relptr) + bd->relsz;
      }
      if (kel_seek(obj, here, SEEK_SET) != 0) return false;
    }
    return true;
  }

  // ---- Characteristics to section flags ----

  static bool is_debug_name(const char *name) {
    // Every such name starts with ".d", ".z", ".g" or ".s".
    if (name[0] != '.' || (name[1] != 'd' && name[1] != 'z' && name[1] != 'g' && name[1] != 's'))
      return false;
    return name_starts(name, ".debug") || name_starts(name, ".zdebug") ||
           name_starts(name, ".gnu.linkonce.wi.") ||
           name_starts(name, ".gnu.linkonce.wt.") || name_starts(name, ".stab");
  }

  static bool styp_to_sec_flags(kel *obj, const coff_scnhdr *hdr,
                                const char *name, kel_section *sec,
                                uint32_t *flags_out) {
    const uint32_t styp = hdr->s_flags;
    const bool debug = is_debug_name(name);
    uint32_t flags = KEL_SEC_READONLY;
    if ((styp & IMAGE_SCN_MEM_READ) == 0) flags |= KEL_SEC_COFF_NOREAD;
    bool ok = true;

    auto ignored = [&](const char *what, uint32_t bit) {
      _kel_report("%B (%s): Section flag %s (0x%x) ignored",
                  kel_diag_object(obj), name, what,
                  static_cast<unsigned>(bit));
      ok = false;
    };

    for (uint32_t bits = styp; bits != 0; bits &= bits - 1) {
      const uint32_t bit = bits & (~bits + 1);
      switch (bit) {
        case STYP_DSECT: ignored("STYP_DSECT", bit); break;
        case STYP_NOLOAD: flags |= KEL_SEC_NEVER_LOAD; break;
        case STYP_GROUP: ignored("STYP_GROUP", bit); break;
        case IMAGE_SCN_TYPE_NO_PAD: break;
        case STYP_COPY: ignored("STYP_COPY", bit); break;
        case IMAGE_SCN_CNT_CODE:
          flags |= KEL_SEC_CODE | KEL_SEC_ALLOC | KEL_SEC_LOAD;
          break;
        case IMAGE_SCN_CNT_INITIALIZED_DATA:
          if (debug)
            flags |= KEL_SEC_DEBUGGING;
          else
            flags |= KEL_SEC_DATA | KEL_SEC_ALLOC | KEL_SEC_LOAD;
          break;
        case IMAGE_SCN_CNT_UNINITIALIZED_DATA: flags |= KEL_SEC_ALLOC; break;
        case IMAGE_SCN_LNK_OTHER: ignored("IMAGE_SCN_LNK_OTHER", bit); break;
        case IMAGE_SCN_LNK_INFO: flags |= KEL_SEC_DEBUGGING; break;
        case STYP_OVER: ignored("STYP_OVER", bit); break;
        case IMAGE_SCN_LNK_REMOVE:
          if (!debug) flags |= KEL_SEC_EXCLUDE;
          break;
        case IMAGE_SCN_LNK_COMDAT:
          // The COMDAT symbol and duplicate policy come from the symbol
          // table.
          flags |= KEL_SEC_LINK_ONCE;
          if (sec != nullptr)
            find_comdat_symbol(obj, sec, name, &flags, V::comdat_name_skip);
          break;
        case IMAGE_SCN_MEM_DISCARDABLE:
          if (debug || std::strcmp(name, ".comment") == 0)
            flags |= KEL_SEC_DEBUGGING | KEL_SEC_READONLY;
          break;
        case IMAGE_SCN_MEM_NOT_CACHED:
          ignored("IMAGE_SCN_MEM_NOT_CACHED", bit);
          break;
        case IMAGE_SCN_MEM_NOT_PAGED:
          _kel_report(
              "%B: Warning: Ignoring section flag IMAGE_SCN_MEM_NOT_PAGED in "
              "section %s",
              kel_diag_object(obj), name);
          break;
        case IMAGE_SCN_MEM_SHARED: flags |= KEL_SEC_COFF_SHARED; break;
        case IMAGE_SCN_MEM_EXECUTE: flags |= KEL_SEC_CODE; break;
        case IMAGE_SCN_MEM_READ: flags &= ~KEL_SEC_COFF_NOREAD; break;
        case IMAGE_SCN_MEM_WRITE: flags &= ~KEL_SEC_READONLY; break;
        default: break;
      }
    }
    if (name[0] == '.' && name[1] == 'g' && name_starts(name, ".gnu.linkonce"))
      flags |= KEL_SEC_LINK_ONCE;
    if (flags_out != nullptr) *flags_out = flags;
    return ok;
  }
};

}  // namespace kel_coff

#endif  // KEL_COFF_COFFCODE_H
