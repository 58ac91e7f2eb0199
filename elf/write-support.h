// Helpers shared by the layers of the ELF writer: section headers and
// numbering, the segment plan, the layout, the output symbol table and the
// writers.  Internal to the library.
#ifndef KEL_ELF_WRITE_SUPPORT_H
#define KEL_ELF_WRITE_SUPPORT_H

#include <cstdint>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace kel_elf {

constexpr uint64_t unplaced = ~uint64_t{0};
constexpr uint32_t name_later = 0xffffffffu;

inline const kel_elf_backend_data *bed_of(const kel *obj) {
  return kel_elf_get_backend_data(obj);
}
inline const kel_elf_size_info *size_info_of(const kel *obj) {
  return bed_of(obj)->size_info;
}
inline kel_elf_output_data *output_of(const kel *obj) {
  return kel_elf_tdata(obj)->output_data;
}
inline kel_elf_section_data *esd(const kel_section *sec) {
  return kel_elf_section_data_of(sec);
}

// Whether OBJ is an object of an ELF target with ELF data.
inline bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target != nullptr &&
         obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

// The maximum page size used for OBJ's layout: the one a copy took from
// its input when there is one, else the back end's, never 0.
inline uint64_t maxpagesize(const kel *obj) {
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  uint64_t v = 0;
  if (t != nullptr && t->output_data != nullptr)
    v = t->output_data->maxpagesize;
  if (v == 0) v = bed_of(obj)->maxpagesize;
  return v == 0 ? 1 : v;
}

// Rounds V up to a multiple of A (A of 0 or 1 leaves it); all ones on
// overflow.
inline uint64_t round_up(uint64_t v, uint64_t a) {
  if (a <= 1) return v;
  const uint64_t r = v % a;
  if (r == 0) return v;
  uint64_t out;
  if (__builtin_add_overflow(v, a - r, &out)) return ~uint64_t{0};
  return out;
}
inline uint64_t round_down(uint64_t v, uint64_t a) {
  return a <= 1 ? v : v - v % a;
}

// One section's header builder state for kel_map_over_sections.
struct fake_sections_args {
  kel_link_info *link_info;
  bool failed;
};
void elf_fake_sections(kel *obj, kel_section *sec, void *argument);
bool assign_section_numbers(kel *obj, kel_link_info *info);

// The section order of loadable segments.
int elf_sort_sections(const kel_section *a, const kel_section *b);
uint64_t get_program_header_size(kel *obj, kel_link_info *info);
const char *get_segment_type(uint64_t type);
void print_segment_map(const kel_elf_segment_map *m);

// Output symbol table: ordering and writing (the string table is handed
// back to the caller, who emits and frees it).
bool elf_map_symbols(kel *obj, uint32_t *local_count);
bool swap_out_syms(kel *obj, kel_elf_strtab **strtab, bool relocatable);

// ".debug" <-> ".zdebug" names in OBJ's pool.
char *convert_zdebug_to_debug(kel *obj, const char *name);
char *convert_debug_to_zdebug(kel *obj, const char *name);

// Writes COUNT zero bytes at OBJ's position, in fixed chunks.
bool write_zeros(kel *obj, uint64_t count);

}  // namespace kel_elf

#endif  // KEL_ELF_WRITE_SUPPORT_H
