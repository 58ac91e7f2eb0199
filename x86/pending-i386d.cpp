// Stand-in until the real definitions land.
#include "core/diag.h"
#include "kel/error.h"
#include "x86/elf-i386-link.h"

// Names the symbol behind a relocation site and reports relocations that can't be resolved. The
// name comes from the hash entry if it has one, then from the local symbol, and is otherwise an
// empty string, so the report can always print it. Reporting also sets kel_error_bad_value but
// returns nothing, leaving the caller to stop.
const char *elf_i386_site_symbol_name(const elf_i386_reloc_site *site) {
  if (site->h != nullptr && site->h->elf.root.root.string != nullptr)
    return site->h->elf.root.root.string;
  if (site->local_sym != nullptr)
    return kel_elf_sym_name(site->in_obj, site->symtab_hdr, site->local_sym,
                            nullptr);
  return "";
}

void elf_i386_unresolvable(const elf_i386_reloc_site *site) {
  _kel_report("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'",
              kel_diag_object(site->in_obj), kel_diag_section(site->sec),
              static_cast<unsigned long>(site->rel->r_offset),
              site->howto != nullptr ? site->howto->name : "",
              elf_i386_site_symbol_name(site));
  kel_set_error(kel_error_bad_value);
}
