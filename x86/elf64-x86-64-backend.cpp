// The ELF back-end records of the x86-64 family (x86-64, x32, L1OM, K1OM
// and their FreeBSD, Solaris, CloudABI and Native Client variants) and the
// small hooks for the large-model sections and large common symbols.

#include <cstring>

#include "core/stubs.h"
#include "elf/elf-vector.h"
#include "kel/arch.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-x86.h"
#include "kel/link.h"
#include "kel/error.h"
#include "kel/section.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-base.h"
#include "x86/elf-x86-reloc.h"
#include "x86/elf-x86-64-link.h"

// Builds one back-end record per target of the x86-64 family at compile time and supplies the
// hooks those records point to. x86_64_base fills the common record; the variant builders take a
// copy of it by value and override what differs, such as the machine, the OS ABI, the page sizes
// or the ELF class. The symbol and section hooks translate between two views of a large common
// symbol: the index SHN_X86_64_LCOMMON in a symbol table, and in memory either this static section
// or an input's own section flagged SHF_X86_64_LARGE.
constinit kel_section _kel_elf_large_com_section = [] {
  kel_section s{};
  s.name = "LARGE_COMMON";
  s.id = 0;
  s.flags = KEL_SEC_COMMON;
  s.gc_mark = 1;
  // The section is its own output section, so code that follows output_section from it stays on it
  // and finds no null pointer.
  s.output_section = &_kel_elf_large_com_section;
  return s;
}();

// Each row starts with a name prefix and its length without the terminating zero, so ".lbss" has 5
// and ".lrodata" has 8; a changed name needs its length counted again. The row with the null name
// ends the table, so new rows go above it.
constexpr kel_elf_special_section elf_x86_64_special_sections[] = {
    {".gnu.linkonce.lb", 16, -2, SHT_NOBITS,
     SHF_X86_64_LARGE | SHF_WRITE | SHF_ALLOC},
    {".gnu.linkonce.lr", 16, -2, SHT_PROGBITS, SHF_X86_64_LARGE | SHF_ALLOC},
    {".gnu.linkonce.lt", 16, -2, SHT_PROGBITS,
     SHF_X86_64_LARGE | SHF_ALLOC | SHF_EXECINSTR},
    {".lbss", 5, -2, SHT_NOBITS, SHF_X86_64_LARGE | SHF_WRITE | SHF_ALLOC},
    {".ldata", 6, -2, SHT_PROGBITS, SHF_X86_64_LARGE | SHF_WRITE | SHF_ALLOC},
    {".lrodata", 8, -2, SHT_PROGBITS, SHF_X86_64_LARGE | SHF_ALLOC},
    {nullptr, 0, 0, 0, 0},
};

// ---- Small hooks ----

namespace {

bool set_arch(kel *obj, kel_architecture arch, unsigned long mach) {
  // The architecture record only describes the object; failing to find
  // one does not refuse it.
  (void)kel_default_set_arch_mach(obj, arch, mach);
  return true;
}

}  // namespace

// This hook and the five after it differ only in the architecture and machine number they record.
// The x86-64, x32 and Native Client objects share kel_arch_i386 and are told apart by the number
// alone, while L1OM and K1OM have architectures of their own.
bool elf64_x86_64_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_i386, 8);
}
bool elf32_x86_64_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_i386, 16);
}
bool elf64_x86_64_nacl_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_i386, 136);
}
bool elf32_x86_64_nacl_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_i386, 144);
}
bool elf64_l1om_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_l1om, 32);
}
bool elf64_k1om_elf_object_p(kel *obj) {
  return set_arch(obj, kel_arch_k1om, 64);
}

// The unwind sections of the x86-64 ABI are ordinary sections; other
// processor-specific types are not known.
bool elf_x86_64_section_from_shdr(kel *obj, elf_shdr *hdr, const char *name,
                                  int shindex) {
  // A false result covers both a section type this hook does not handle and a failure to make the
  // section.
  if (hdr->sh_type != SHT_X86_64_UNWIND) return false;
  return _kel_elf_make_section_from_shdr(obj, hdr, name, shindex);
}

bool elf_x86_64_elf_section_from_kel_section(kel *, kel_section *sec,
                                             unsigned int *retval) {
  // The section is recognised by address, not by name, so an input's own "LARGE_COMMON" section
  // does not match here. On false, *retval is left untouched.
  if (sec != &_kel_elf_large_com_section) return false;
  *retval = SHN_X86_64_LCOMMON;
  return true;
}

// Works in place on a symbol just read: only symbols with the large common index change, and all
// others keep their section, value and flags. The cast needs asym to be the start of a
// kel_elf_symbol, which holds for symbols of ELF objects.
void elf_x86_64_symbol_processing(kel *, kel_symbol *asym) {
  kel_elf_symbol *elfsym = reinterpret_cast<kel_elf_symbol *>(asym);
  if (elfsym->esym.st_shndx == SHN_X86_64_LCOMMON) {
    asym->section = &_kel_elf_large_com_section;
    // A common symbol has no address yet, so its value carries the size instead: a large common
    // array of 4096 bytes gets the value 4096.
    asym->value = elfsym->esym.st_size;
    asym->flags &= ~KEL_SYM_GLOBAL;
  }
}

// Both indexes must count as common, or a large common symbol would be taken for one defined in an
// ordinary section.
bool elf_x86_64_common_definition(elf_sym *sym) {
  return sym->st_shndx == SHN_COMMON || sym->st_shndx == SHN_X86_64_LCOMMON;
}

namespace {

// The test reads the ELF header flag, not the section name. A section without ELF data counts as
// not large, which makes the two functions below fall back to the normal common index and section.
bool is_large(const kel_section *sec) {
  const kel_elf_section_data *d = kel_elf_section_data_of(sec);
  return d != nullptr && (d->this_hdr.sh_flags & SHF_X86_64_LARGE) != 0;
}

}  // namespace

// Gives the index for the symbol table; elf_x86_64_common_section makes the same choice for the
// section in memory, so the two must keep using the same test.
unsigned int elf_x86_64_common_section_index(kel_section *sec) {
  return is_large(sec) ? SHN_X86_64_LCOMMON : SHN_COMMON;
}

kel_section *elf_x86_64_common_section(kel_section *sec) {
  return is_large(sec) ? &_kel_elf_large_com_section : kel_com_section_ptr;
}

// Relocations of INPUT can be linked into OUTPUT when both are ELF objects
// of the same class and the generic ELF rule agrees: x32 and x86-64 share
// the hook but not the class.
bool elf_x86_64_relocs_compatible(const kel_target *input,
                                  const kel_target *output) {
  if (input->flavour != kel_flavour_elf || output->flavour != kel_flavour_elf)
    return false;
  // The casts are valid only after the flavour test above, because backend_data of another flavour
  // points to a different type.
  const auto *ibed =
      static_cast<const kel_elf_backend_data *>(input->backend_data);
  const auto *obed =
      static_cast<const kel_elf_backend_data *>(output->backend_data);
  if (ibed == nullptr || obed == nullptr) return false;
  // The class comes from size_info, which x32() and x86_64_nacl(true) replace. An x32 input
  // against an x86-64 output therefore fails here, before the generic rule is asked.
  return ibed->size_info->elfclass == obed->size_info->elfclass &&
         _kel_elf_relocs_compatible(input, output);
}

// ---- Link hooks: large common symbols, ".gnu.hash" membership and GC ----

// A large common symbol of an input goes into the input's own
// "LARGE_COMMON" section, flagged large, with its size as value.
bool elf_x86_64_add_symbol_hook(kel *in_obj, kel_link_info *, elf_sym *sym,
                                const char **, uint32_t *, kel_section **sec,
                                kel_vma *value) {
  // Returning true without touching *sec or *value lets the link go on with the symbol as it was
  // read; false is kept for a failure to make the section.
  if (sym->st_shndx != SHN_X86_64_LCOMMON) return true;
  // One section serves all large common symbols of an input: the first symbol makes it and the
  // later ones find it by name.
  kel_section *lcomm = kel_get_section_by_name(in_obj, "LARGE_COMMON");
  if (lcomm == nullptr) {
    lcomm = kel_make_section_with_flags(
        in_obj, "LARGE_COMMON",
        KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_LINKER_CREATED);
    if (lcomm == nullptr) return false;
    kel_elf_section_data *d = kel_elf_section_data_of(lcomm);
    // This flag is what is_large reads, so it lets elf_x86_64_merge_symbol and the common section
    // hooks recognise the section later.
    if (d != nullptr) d->this_hdr.sh_flags |= SHF_X86_64_LARGE;
  }
  *sec = lcomm;
  *value = sym->st_size;
  return true;
}

// A normal and a large common definition of one symbol merge into a normal
// common symbol, whichever comes first.
bool elf_x86_64_merge_symbol(kel_elf_link_hash_entry *h, const elf_sym *sym,
                             kel_section **psec, bool newdef, bool olddef,
                             kel *old_obj, const kel_section *oldsec) {
  // There is something to merge only when neither side is a real definition, the table entry is
  // common, and the new symbol lies in a common section other than the old one. In all other cases
  // the generic merge proceeds unchanged.
  if (newdef || olddef || h->root.type != kel_link_hash_common ||
      *psec == nullptr || !kel_is_com_section(*psec) || *psec == oldsec)
    return true;
  // Which side is changed depends on the order of arrival. If the large symbol came first, the
  // table entry is moved to a "COMMON" section of the old object. If the large one comes second,
  // the entry stays and only *psec is redirected to the generic common section.
  if (sym->st_shndx == SHN_COMMON && oldsec != nullptr && is_large(oldsec)) {
    kel_link_hash_common_info *c = h->root.u.c.common_info;
    kel_section *com =
        old_obj != nullptr ? kel_make_section_old_way(old_obj, "COMMON") : nullptr;
    if (c != nullptr && com != nullptr) {
      com->flags = KEL_SEC_ALLOC;
      c->section = com;
    }
  } else if (sym->st_shndx == SHN_X86_64_LCOMMON && oldsec != nullptr &&
             !is_large(oldsec)) {
    *psec = kel_com_section_ptr;
  }
  return true;
}

// A symbol reached only through its PLT entry (not defined here and not
// compared by address) stays out of ".gnu.hash".
bool elf_x86_64_hash_symbol(kel_elf_link_hash_entry *h) {
  // An offset with all bits set means the symbol has no PLT entry. A function called through the
  // PLT but defined in a shared library is left out; once its address is compared,
  // pointer_equality is set and the generic rule decides.
  if (h->plt.offset != ~uint64_t{0} && !h->defined_regular &&
      !h->pointer_equality)
    return false;
  return _kel_elf_hash_symbol(h);
}

// The vtable relocations of a global symbol keep no section alive.
kel_section *elf_x86_64_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                     elf_rela *rel, kel_elf_link_hash_entry *h,
                                     elf_sym *sym) {
  // A null h means the relocation refers to a local symbol, and the generic hook then decides
  // without the vtable test.
  if (h != nullptr) {
    // The low byte is enough to tell the types apart, since the largest one in the howto table is
    // 251.
    const uint32_t type = static_cast<uint32_t>(rel->r_info & 0xff);
    if (type == R_X86_64_GNU_VTINHERIT || type == R_X86_64_GNU_VTENTRY)
      return nullptr;
  }
  return _kel_elf_gc_mark_hook(sec, info, rel, h, sym);
}

// Core notes (x86/elf64-x86-64-core.cpp).
bool elf_x86_64_grok_prstatus(kel *obj, elf_note *note);
bool elf_x86_64_grok_psinfo(kel *obj, elf_note *note);
char *elf_x86_64_write_core_note(kel *obj, char *buf, int *bufsiz,
                                 int note_type, ...);
int elf_x86_64_additional_program_headers(kel *obj, kel_link_info *info);

namespace {

// ---- The records ----

constexpr kel_elf_backend_data x86_64_base() {
  // The record is layered: generic ELF defaults first, then the settings common to x86, then the
  // assignments below. A later layer wins, so a field set here hides the value from common_base.
  kel_elf_backend_data b = kel_x86::common_base(kel_elf::generic_backend(
      &_kel_elf64_size_info, elf_x86_64_info_to_howto, nullptr));
  b.target_id = KEL_ELF_X86_64_ELF_DATA;
  b.em_machine = EM_X86_64;
  // The maximum page size is 2 MiB and the other two are 4 KiB. x32, L1OM and K1OM inherit these
  // values, while the Native Client builder replaces all three.
  b.maxpagesize = 0x200000;
  b.minpagesize = 0x1000;
  b.commonpagesize = 0x1000;
  b.info_to_howto = elf_x86_64_info_to_howto;
  // The family keeps addends in the relocation record, so there is a converter for RELA entries
  // and none for REL.
  b.info_to_howto_rel = nullptr;
  // The x32, Native Client, L1OM and K1OM builders must override this hook, or their objects would
  // be recorded with the plain x86-64 machine number.
  b.object_p = elf64_x86_64_elf_object_p;
  b.symbol_processing = elf_x86_64_symbol_processing;
  b.section_from_shdr = elf_x86_64_section_from_shdr;
  b.section_from_kel_section = elf_x86_64_elf_section_from_kel_section;
  b.common_definition = elf_x86_64_common_definition;
  b.common_section_index = elf_x86_64_common_section_index;
  b.common_section = elf_x86_64_common_section;
  b.grok_prstatus = elf_x86_64_grok_prstatus;
  b.grok_psinfo = elf_x86_64_grok_psinfo;
  b.write_core_note = elf_x86_64_write_core_note;
  b.additional_program_headers = elf_x86_64_additional_program_headers;
  b.relocs_compatible = elf_x86_64_relocs_compatible;
  b.init_index_section = _kel_elf_init_1_index_section;
  // The linker's table, scan and sizing hooks.
  b.create_dynamic_sections = elf_x86_64_create_dynamic_sections;
  b.copy_indirect_symbol = elf_x86_64_copy_indirect_symbol;
  b.check_relocs = elf_x86_64_check_relocs;
  b.adjust_dynamic_symbol = elf_x86_64_adjust_dynamic_symbol;
  b.always_size_sections = elf_x86_64_always_size_sections;
  b.size_dynamic_sections = elf_x86_64_size_dynamic_sections;
  b.relocate_section = elf_x86_64_relocate_section;
  b.size_info = &_kel_elf64_size_info;
  b.special_sections = elf_x86_64_special_sections;
  // 24 bytes are three 8-byte GOT entries. x32() does not change the value, so x32 uses the same
  // header size.
  b.got_header_size = 24;
  // The link: PLT layout, symbol hooks, finishing and GC.
  b.arch_data = &elf_x86_64_lazy_plt;
  b.add_symbol_hook = elf_x86_64_add_symbol_hook;
  b.merge_symbol = elf_x86_64_merge_symbol;
  b.hash_symbol = elf_x86_64_hash_symbol;
  b.gc_mark_hook = elf_x86_64_gc_mark_hook;
  b.finish_dynamic_symbol = elf_x86_64_finish_dynamic_symbol;
  b.finish_dynamic_sections = elf_x86_64_finish_dynamic_sections;
  b.output_arch_local_syms = elf_x86_64_output_arch_local_syms;
  b.fixup_symbol = elf_x86_64_fixup_symbol;
  b.reloc_type_class = elf_x86_64_reloc_type_class;
  // These four settings belong together and select RELA throughout, matching the null
  // info_to_howto_rel above.
  b.may_use_rela = 1;
  b.default_use_rela = 1;
  b.rela_for_plt_and_copy = 1;
  b.rela_normal = 1;
  return b;
}

// The record is passed by value, so the change affects the returned copy only.
constexpr kel_elf_backend_data with_osabi(kel_elf_backend_data b, int osabi) {
  b.ei_osabi = osabi;
  return b;
}

constexpr kel_elf_backend_data x86_64_sol2() {
  return kel_x86::solaris(x86_64_base(), 16);
}

constexpr kel_elf_backend_data x86_64_nacl(bool x32) {
  kel_elf_backend_data b = x86_64_base();
  // The three page sizes are one value here, 0x10000 or 64 KiB, replacing the mixed 2 MiB and 4
  // KiB of the base.
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x10000;
  b.object_p = x32 ? elf32_x86_64_nacl_elf_object_p
                   : elf64_x86_64_nacl_elf_object_p;
  // The size table and the remote memory reader both depend on the ELF class and must change
  // together. The PLT layout and the segment hooks below serve both classes.
  if (x32) {
    b.size_info = &_kel_elf32_size_info;
    b.kel_from_remote_memory = _kel_elf32_kel_from_remote_memory;
  }
  b.plt_alignment = 5;
  b.arch_data = &elf_x86_64_nacl_plt;
  b.modify_segment_map = nacl_modify_segment_map;
  b.modify_program_headers = nacl_modify_program_headers;
  b.final_write_processing = nacl_final_write_processing;
  return b;
}

// x32 keeps the machine EM_X86_64 and differs by its 32-bit class. The relocation lookups read
// that class through size_info to choose the x32 row for R_X86_64_32.
constexpr kel_elf_backend_data x32() {
  kel_elf_backend_data b = x86_64_base();
  b.object_p = elf32_x86_64_elf_object_p;
  b.size_info = &_kel_elf32_size_info;
  b.kel_from_remote_memory = _kel_elf32_kel_from_remote_memory;
  return b;
}

// Callers pass arch and object_p separately, so they must name the same architecture: the record
// describes the target with one and marks its objects with the other. An osabi of 0 is given where
// no system is named.
constexpr kel_elf_backend_data xeon_phi(kel_architecture arch, int machine,
                                        bool (*object_p)(kel *), int osabi) {
  kel_elf_backend_data b = x86_64_base();
  b.arch = arch;
  b.em_machine = machine;
  b.ei_osabi = osabi;
  b.object_p = object_p;
  return b;
}

}  // namespace

// constinit makes the build fail if a record needs work at run time, so the records are complete
// before any dynamic initialiser can use them. They are not const and can still be written
// afterwards.
constinit kel_elf_backend_data elf64_x86_64_bed = x86_64_base();
constinit kel_elf_backend_data elf64_x86_64_fbsd_bed =
    with_osabi(x86_64_base(), ELFOSABI_FREEBSD);
constinit kel_elf_backend_data elf64_x86_64_cloudabi_bed =
    with_osabi(x86_64_base(), ELFOSABI_CLOUDABI);
constinit kel_elf_backend_data elf64_x86_64_sol2_bed = x86_64_sol2();
constinit kel_elf_backend_data elf64_x86_64_nacl_bed = x86_64_nacl(false);
constinit kel_elf_backend_data elf32_x86_64_bed = x32();
constinit kel_elf_backend_data elf32_x86_64_nacl_bed = x86_64_nacl(true);
constinit kel_elf_backend_data elf64_l1om_bed =
    xeon_phi(kel_arch_l1om, EM_L1OM, elf64_l1om_elf_object_p, 0);
constinit kel_elf_backend_data elf64_l1om_fbsd_bed = xeon_phi(
    kel_arch_l1om, EM_L1OM, elf64_l1om_elf_object_p, ELFOSABI_FREEBSD);
constinit kel_elf_backend_data elf64_k1om_bed =
    xeon_phi(kel_arch_k1om, EM_K1OM, elf64_k1om_elf_object_p, 0);
constinit kel_elf_backend_data elf64_k1om_fbsd_bed = xeon_phi(
    kel_arch_k1om, EM_K1OM, elf64_k1om_elf_object_p, ELFOSABI_FREEBSD);
