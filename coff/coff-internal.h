// Internal helpers shared by the COFF and PE sources: the back-end record
// of an object, the sizes of the external records, and the variant traits
// the templates are built over.  Records are read and written field by
// field through kel_record_io (core/record.h) over the external layouts of
// include/kel/coff-external.h.
#ifndef KEL_COFF_COFF_INTERNAL_H
#define KEL_COFF_COFF_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "core/record.h"
#include "kel.h"
#include "kel/coff-external.h"
#include "kel/coff.h"

static_assert(std::is_standard_layout_v<kel_coff_object_data>);
static_assert(std::is_trivially_destructible_v<kel_coff_object_data>);
static_assert(std::is_standard_layout_v<kel_pe_object_data>);
static_assert(std::is_trivially_destructible_v<kel_pe_object_data>);
static_assert(offsetof(kel_pe_object_data, coff) == 0);
static_assert(std::is_trivially_destructible_v<kel_coff_section_data>);
static_assert(std::is_trivially_destructible_v<kel_pei_section_data>);

// The external records are the sizes the back-end records announce.
static_assert(sizeof(pe_external_dos_header) == PE_DOS_HEADER_SIZE);
static_assert(sizeof(coff_external_filehdr) == COFF_FILHSZ);
static_assert(sizeof(pe_external_nt_headers) == PE_SIGNATURE_AND_FILHSZ);
static_assert(PE_DOS_HEADER_SIZE + PE_DOS_STUB_SIZE +
                  sizeof(pe_external_nt_headers) == PEI_FILHSZ);
static_assert(offsetof(pe_external_dos_header, e_lfanew) == PE_DOS_LFANEW_OFFSET);
static_assert(sizeof(pe32_external_opthdr) == PE32_AOUTSZ);
static_assert(sizeof(pe32plus_external_opthdr) == PE32PLUS_AOUTSZ);
static_assert(sizeof(coff_external_scnhdr) == COFF_SCNHSZ);
static_assert(sizeof(coff_external_syment) == COFF_SYMESZ);
static_assert(sizeof(coff_external_auxent) == COFF_AUXESZ);
static_assert(sizeof(coff_external_auxent::File.Name) == COFF_FILNMLEN);
static_assert(sizeof(coff_external_reloc) == COFF_RELSZ);
static_assert(sizeof(coff_external_lineno) == COFF_LINESZ);
static_assert(sizeof(pe_external_import_header) == 20);
static_assert(sizeof(pe_external_debugdir) == PE_DEBUGDIR_SIZE);
static_assert(sizeof(pe_external_cv_rsds) == 24);
static_assert(sizeof(pe_external_cv_nb10) == 16);
// The places of the fields where the two optional headers part ways.
static_assert(offsetof(pe32_external_opthdr, BaseOfData) == 24);
static_assert(offsetof(pe32_external_opthdr, ImageBase) == 28);
static_assert(offsetof(pe32plus_external_opthdr, ImageBase) == 24);
static_assert(offsetof(pe32_external_opthdr, SectionAlignment) == 32);
static_assert(offsetof(pe32plus_external_opthdr, SectionAlignment) == 32);
static_assert(offsetof(pe32_external_opthdr, SizeOfStackReserve) == 72);
static_assert(offsetof(pe32plus_external_opthdr, SizeOfStackReserve) == 72);
static_assert(offsetof(pe32_external_opthdr, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(pe32plus_external_opthdr, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(pe32_external_opthdr, DataDirectory) == 96);
static_assert(offsetof(pe32plus_external_opthdr, DataDirectory) == 112);
static_assert(offsetof(coff_external_scnhdr, NumberOfRelocations) == 32);
static_assert(offsetof(coff_external_scnhdr, Characteristics) == 36);
static_assert(offsetof(coff_external_syment, SectionNumber) == 12);
static_assert(offsetof(coff_external_syment, NumberOfAuxSymbols) == 17);
static_assert(offsetof(coff_external_auxent, Sym.TvIndex) == 16);
static_assert(offsetof(coff_external_auxent, Section.Number) == 12);
static_assert(offsetof(coff_external_auxent, Section.Selection) == 14);
static_assert(offsetof(pe_external_debugdir, PointerToRawData) == 24);
static_assert(offsetof(pe_external_cv_rsds, Age) == 20);
static_assert(offsetof(pe_external_cv_nb10, Age) == 12);

// The exception table of PE32+ images: the x86-64 function table and the
// unwind information its entries point to.
bool pex64_kel_print_pdata(kel *obj, void *stream);

namespace kel_coff {

inline const kel_coff_backend_data *backend(const kel *obj) {
  return static_cast<const kel_coff_backend_data *>(obj->target->backend_data);
}

// Whether a section was left out of the link (a duplicate, collected, or
// excluded): not the absolute section itself, but sent to it, and neither
// merged data (2) nor a just-symbols section (4).
inline bool discarded_section(const kel_section *sec) {
  return !kel_is_abs_section(sec) && sec->output_section != nullptr &&
         kel_is_abs_section(sec->output_section) && sec->info_kind != 2 && sec->info_kind != 4;
}

// The writable record behind a target (only long_section_names changes).
inline kel_coff_backend_data *backend_mutable(const kel *obj) {
  return const_cast<kel_coff_backend_data *>(backend(obj));
}

inline kel_pe_object_data *pe_data(const kel *obj) {
  return static_cast<kel_pe_object_data *>(obj->format_data);
}

// The COFF symbol behind SYMBOL when its owner is a COFF-family object
// with COFF data, else null.
inline kel_coff_symbol *coff_symbol_of(kel_symbol *symbol) {
  if (symbol == nullptr || symbol->owner == nullptr ||
      symbol->owner->target == nullptr ||
      (symbol->owner->target->flavour != kel_flavour_coff &&
       symbol->owner->target->flavour != 4) ||
      kel_coff_data(symbol->owner) == nullptr)
    return nullptr;
  return reinterpret_cast<kel_coff_symbol *>(symbol);
}

// Whether SEC's name goes into the string table when long section names
// are on: longer than 8 characters, on a section that gets a header.
inline bool long_name_in_strings(const kel_section *sec) {
  return sec->size != 0 && std::strlen(sec->name) > 8;
}

// Finds the COMDAT symbol of the COMDAT section SEC named NAME and its
// duplicate policy (in *FLAGS); NAME_SKIP leading characters of a symbol
// name are not compared with the part of NAME after its '$'.
void find_comdat_symbol(kel *obj, kel_section *sec, const char *name, uint32_t *flags,
                        int name_skip);

// The resource trees of a linked image merged into one.  IMAGE holds the
// RAW_SIZE bytes of the output's ".rsrc" section, in which the inputs'
// blocks of BLOCK_SIZES bytes lie end to end; SECTION_RVA is the section's
// relative address and ALIGNMENT the file alignment the new size is
// rounded to.  With fewer than two blocks nothing is done (true, *OUT
// empty).  Otherwise *OUT receives the new section image, from OBJ's
// pool, and its size.  False after a reported failure (the error is file
// truncated, or no memory), when the section is to stay as it is.
struct rsrc_merged {
  uint8_t *image;
  uint64_t size;
};
bool rsrc_merge(kel *obj, const uint8_t *image, uint64_t raw_size,
                std::span<const uint64_t> block_sizes, uint64_t section_rva,
                uint64_t alignment, rsrc_merged *out);

// One row of a section alignment table: a name compared exactly or on
// its first COMPARE characters, the range of default alignments the row
// applies to (-1 = no bound) and the alignment power it gives.
struct alignment_row {
  const char *name;
  int compare;  // < 0: the whole name
  int min_default;
  int max_default;
  uint32_t power;
};

// What differs between the PE32 (i386) and PE32+ (x86-64) builds.
struct pe32 {
  static constexpr bool is64 = false;
  using opthdr = pe32_external_opthdr;
  static constexpr uint32_t aoutsz = PE32_AOUTSZ;
  static constexpr unsigned long machine = kel_mach_default;  // i386
  static constexpr bool accepts(unsigned magic) {
    return magic == IMAGE_FILE_MACHINE_I386 || magic == COFF_I386_MAGIC_154 ||
           magic == COFF_I386_MAGIC_175 || magic == COFF_I386_MAGIC_10D;
  }
  // Address arithmetic of the variant.
  static constexpr uint64_t addr(uint64_t v) { return v & 0xffffffffu; }
  // COMDAT symbol names carry the leading underscore.
  static constexpr int comdat_name_skip = 1;
};

struct pe32plus {
  static constexpr bool is64 = true;
  using opthdr = pe32plus_external_opthdr;
  static constexpr uint32_t aoutsz = PE32PLUS_AOUTSZ;
  static constexpr unsigned long machine = kel_mach_x86_64;
  static constexpr bool accepts(unsigned magic) {
    return magic == IMAGE_FILE_MACHINE_AMD64;
  }
  static constexpr uint64_t addr(uint64_t v) { return v; }
  static constexpr int comdat_name_skip = 0;
};

}  // namespace kel_coff

#endif  // KEL_COFF_COFF_INTERNAL_H
