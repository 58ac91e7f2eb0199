// Short import-library members: the 20-byte header and two names turned
// into an object with sections, symbols and relocations
// (coff/pe-ilf.cpp).  IS64 chooses the PE32+ (x86-64) form.
#ifndef KEL_COFF_PE_ILF_H
#define KEL_COFF_PE_ILF_H

#include "kel.h"

namespace kel_coff {

// Reads and builds the member at the start of OBJ, whose first 6 bytes
// (the signature and version) are known to be an import member's.
const kel_target *ilf_object_p(kel *obj, bool is64);

}  // namespace kel_coff

#endif  // KEL_COFF_PE_ILF_H
