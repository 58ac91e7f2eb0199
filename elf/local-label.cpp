// The generic ELF rule for names that are local labels.

#include "kel/elf-backend.h"
#include "kel/support-ctype.h"

bool _kel_elf_is_local_label_name(kel *, const char *name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_')
    return true;
  // The assembler's fake symbols: "L", digits, then the byte 1.
  if (name[0] == 'L' && KEL_ISDIGIT(name[1])) {
    for (const char *p = name + 2;; ++p) {
      if (*p == '\001') return true;
      if (!KEL_ISDIGIT(*p)) return false;
    }
  }
  return false;
}
