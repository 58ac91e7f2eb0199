// The relocation tables and operations of the two PE back ends that the
// vectors and the image reader install (coff/pe-relocs.cpp).
#ifndef KEL_COFF_PE_RELOCS_H
#define KEL_COFF_PE_RELOCS_H

#include "kel.h"
#include "kel/coff.h"

namespace kel_coff {

extern kel_reloc_howto i386_howtos[21];
extern kel_reloc_howto amd64_howtos[21];

// Whether a relocation of howto H needs a base-relocation entry.
bool i386_in_reloc_p(kel *obj, const kel_reloc_howto *h);
bool amd64_in_reloc_p(kel *obj, const kel_reloc_howto *h);

// Reads the relocations of SEC with the howtos of TABLE.
long canonicalize_reloc(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                        kel_symbol **symbols, const kel_reloc_howto *table);

}  // namespace kel_coff

#endif  // KEL_COFF_PE_RELOCS_H
