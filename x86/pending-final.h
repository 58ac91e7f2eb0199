// Stand-in until the real definitions land: the real declarations
// have landed; this header only forwards to them.
#ifndef KEL_X86_PENDING_FINAL_H
#define KEL_X86_PENDING_FINAL_H

#include "kel/elf-link.h"

#endif  // KEL_X86_PENDING_FINAL_H
