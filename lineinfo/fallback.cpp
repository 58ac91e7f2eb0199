// The DWARF 1 and stabs readers.  Objects of today carry neither, so both
// find nothing; the callers then fall back on the symbol table.

#include "kel.h"
#include "kel/lineinfo.h"

bool _kel_dwarf1_find_nearest_line(kel *, kel_symbol **, kel_section *,
                                   kel_vma, const char **, const char **,
                                   unsigned int *) {
  return false;
}

bool _kel_stab_section_find_nearest_line(kel *, kel_symbol **, kel_section *,
                                         kel_vma, bool *found, const char **,
                                         const char **, unsigned int *,
                                         void **) {
  if (found != nullptr) *found = false;
  return true;
}
