// The PE image targets: i386 (PE32) and x86-64 (PE32+), each the generic
// COFF back end built for its variant, with its back-end record.
//
// Linking: the COFF link hash table, symbol adding and the final link.

#include "coff/coff-internal.h"
#include "coff/coffcode.h"
#include "coff/pe-relocs.h"
#include "coff/peicode.h"
#include "core/archive/archive.h"
#include "core/target-defaults.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/coff-link.h"

namespace {

using kel_coff::coffcode;
using kel_coff::pe32;
using kel_coff::pe32plus;
using kel_coff::peicode;

// The second character is read only after a leading '.', so an empty name stops at name[0] and is
// not local. The match is on the prefix alone: "Loop" counts as a local label just as "L1" does.
bool coff_is_local_label_name(kel *, const char *name) {
  // "L..." and ".L..." are local labels.
  return name[0] == 'L' || (name[0] == '.' && name[1] == 'L');
}

// Answers false without looking at either argument, which fills the symname_in_debug slot for both
// variants.
bool symname_in_debug_false(kel *, const coff_syment *) { return false; }

int classify(kel *obj, coff_syment *sym) { return coff_classify_symbol(obj, sym); }

// Picks the relocation descriptions for the variant at compile time and leaves the work to the
// shared reader. The pairing matters because a relocation type number means something different on
// i386 and on x86-64.
template <class V>
long canonicalize_reloc(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                        kel_symbol **symbols) {
  return kel_coff::canonicalize_reloc(
      obj, sec, relocs, symbols,
      V::is64 ? kel_coff::amd64_howtos : kel_coff::i386_howtos);
}

// Builds the record as a constant expression, so the exported records below are complete before
// any code runs. A function added here must suit both variants or be chosen by V::is64.
template <class V>
constexpr kel_coff_backend_data pei_backend() {
  // Value initialization leaves a field that is not assigned below at zero or null. The i386
  // record relies on this: it has no print_pdata, so that pointer stays null there.
  kel_coff_backend_data b{};
  if constexpr (V::is64) {
    b.swap_aux_in = _kel_pex64i_swap_aux_in;
    b.swap_sym_in = _kel_pex64i_swap_sym_in;
    b.swap_lineno_in = _kel_pex64i_swap_lineno_in;
    b.swap_aux_out = _kel_pex64i_swap_aux_out;
    b.swap_sym_out = _kel_pex64i_swap_sym_out;
    b.swap_lineno_out = _kel_pex64i_swap_lineno_out;
    b.rtype_to_howto = coff_amd64_rtype_to_howto;
    b.print_pdata = pex64_kel_print_pdata;
  } else {
    b.swap_aux_in = _kel_pei_swap_aux_in;
    b.swap_sym_in = _kel_pei_swap_sym_in;
    b.swap_lineno_in = _kel_pei_swap_lineno_in;
    b.swap_aux_out = _kel_pei_swap_aux_out;
    b.swap_sym_out = _kel_pei_swap_sym_out;
    b.swap_lineno_out = _kel_pei_swap_lineno_out;
    b.rtype_to_howto = coff_i386_rtype_to_howto;
  }
  b.swap_reloc_out = coff_swap_reloc_out;
  if constexpr (V::is64) {
    b.swap_filehdr_out = _kel_pex64i_only_swap_filehdr_out;
    b.swap_aouthdr_out = _kel_pex64i_swap_aouthdr_out;
    b.swap_scnhdr_out = _kel_pex64i_swap_scnhdr_out;
  } else {
    b.swap_filehdr_out = _kel_pei_only_swap_filehdr_out;
    b.swap_aouthdr_out = _kel_pei_swap_aouthdr_out;
    b.swap_scnhdr_out = _kel_pei_swap_scnhdr_out;
  }
  b.compute_section_file_positions = coff_compute_section_file_positions;
  // This is the size of the whole image prefix, from the DOS header through the COFF file header,
  // and not of the COFF header alone. The layout and the writer use it as the file offset of the
  // optional header.
  b.filhsz = PEI_FILHSZ;
  // Besides giving the size of the optional header, this value is how coff_write_object_contents
  // tells the 64-bit variant from the 32-bit one, so the two variants must keep different sizes.
  b.aoutsz = V::aoutsz;
  b.scnhsz = COFF_SCNHSZ;
  b.symesz = COFF_SYMESZ;
  b.auxesz = COFF_AUXESZ;
  b.relsz = COFF_RELSZ;
  b.linesz = COFF_LINESZ;
  b.filnmlen = COFF_FILNMLEN;
  b.long_filenames = true;
  // With this false, the section header writer cuts a name to its first 8 bytes and puts nothing
  // in the string table for it.
  b.long_section_names = false;
  b.set_long_section_names = kel_coff_set_long_section_names_allowed;
  b.default_section_alignment_power = 2;
  b.force_symnames_in_strings = false;
  b.debug_string_prefix_length = 2;
  // The layout numbers non-empty sections from 1 and refuses the output once the next free number
  // reaches this limit, so 32766 such sections are accepted and 32767 are not.
  b.max_nscns = 32768;
  b.swap_filehdr_in = coff_swap_filehdr_in;
  b.swap_aouthdr_in = peicode<V>::swap_aouthdr_in;
  b.swap_scnhdr_in = coffcode<V>::swap_scnhdr_in;
  b.swap_reloc_in = coff_swap_reloc_in;
  b.bad_format_hook = coffcode<V>::bad_format_hook;
  b.set_arch_mach_hook = coffcode<V>::set_arch_mach_hook;
  b.mkobject_hook = peicode<V>::mkobject_hook;
  b.styp_to_sec_flags_hook = coffcode<V>::styp_to_sec_flags;
  b.set_alignment_hook = coffcode<V>::set_alignment_hook;
  b.symname_in_debug = symname_in_debug_false;
  b.slurp_symbol_table = coff_slurp_symbol_table;
  b.classify_symbol = classify;
  b.link_output_has_begun = coff_link_output_has_begun;
  b.link_add_one_symbol = _kel_generic_link_add_one_symbol;
  b.final_link_postscript =
      V::is64 ? _kel_pex64i_final_link_postscript : _kel_pei_final_link_postscript;
  b.relocate_section = V::is64 ? coff_pe_amd64_relocate_section : coff_pe_i386_relocate_section;
  return b;
}

// What a PE image can carry: no dynamic-object flag (a DLL is an
// executable with a flag of its own), and compression of its sections.
constexpr uint32_t pei_file_flags = (kel_object_file_flags & ~KEL_FLAG_DYNAMIC) |
                                    KEL_FLAG_COMPRESS | KEL_FLAG_DECOMPRESS;
// Pins the combined value, so that a change to one of the shared flag constants stops the build
// here instead of silently changing what the targets accept.
static_assert(pei_file_flags == 0xc1bfu);
constexpr uint32_t pei_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC | KEL_SEC_READONLY |
    KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING |
    KEL_SEC_EXCLUDE | KEL_SEC_LINK_ONCE | KEL_SEC_LINK_DUPLICATES;
static_assert(pei_section_flags == 0xea13fu);

// Starts from the default slots and then overrides those that PE needs. The assignments run in
// order and the last one wins, so an override must come after the helper call that may fill the
// same slot.
template <class V>
constexpr kel_target pei_vector(const char *name, uint8_t leading_char,
                                const kel_coff_backend_data *bd) {
  kel_target t = kel_with_coff_archive_slots(kel_target_from_defaults(
      {.name = name,
       .flavour = kel_flavour_coff,
       .data_byte_order = kel_endian_little,
       .header_byte_order = kel_endian_little,
       .supported_file_flags = pei_file_flags,
       .supported_section_flags = pei_section_flags,
       .leading_char = leading_char,
       .archive_pad_char = '/',
       .archive_name_max = 15,
       .recognition_priority = 0}));
  // A PE image is accepted both as an object and as a core file.
  t.check_format[kel_format_object] = peicode<V>::object_p;
  t.check_format[kel_format_core] = peicode<V>::object_p;
  t.set_format[kel_format_object] = peicode<V>::mkobject;
  t.write_contents[kel_format_object] = coff_write_object_contents;
  t.set_section_contents = coff_set_section_contents;
  t.copy_private_kel_data = pe_kel_copy_private_kel_data;
  t.copy_private_section_data = V::is64 ? _kel_pex64_kel_copy_private_section_data
                                        : _kel_pe_kel_copy_private_section_data;
  t.new_section_hook = coffcode<V>::new_section_hook;
  t.free_cached_info = kel_stub<kel_target_free_cached_info_fn>::true_;
  t.is_local_label_name = coff_is_local_label_name;
  t.set_arch_mach = coff_set_arch_mach;
  t.close_and_cleanup = _kel_pe_close_and_cleanup;
  t.sizeof_headers = coff_sizeof_headers;
  t.get_symtab_upper_bound = coff_get_symtab_upper_bound;
  t.canonicalize_symtab = coff_canonicalize_symtab;
  t.make_empty_symbol = coff_make_empty_symbol;
  t.print_symbol = coff_print_symbol;
  t.get_symbol_info = V::is64 ? _kel_pex64_get_symbol_info : _kel_pe_get_symbol_info;
  t.get_lineno = coff_get_lineno;
  t.find_nearest_line = coff_find_nearest_line;
  t.print_private_kel_data = V::is64 ? _kel_pex64_print_private_kel_data_common
                                     : _kel_pe_print_private_kel_data_common;
  t.find_inliner_info = coff_find_inliner_info;
  t.make_debug_symbol = coff_kel_make_debug_symbol;
  t.get_reloc_upper_bound = coff_get_reloc_upper_bound;
  t.canonicalize_reloc = canonicalize_reloc<V>;
  if constexpr (V::is64) {
    t.reloc_type_lookup = coff_amd64_reloc_type_lookup;
    t.reloc_name_lookup = coff_amd64_reloc_name_lookup;
  } else {
    t.reloc_type_lookup = coff_i386_reloc_type_lookup;
    t.reloc_name_lookup = coff_i386_reloc_name_lookup;
  }
  // The vector keeps the pointer and not a copy, so the record has to live as long as the vector.
  // Both records below have static storage.
  t.backend_data = bd;
  kel_no_link_slots(t);
  // These five link entries follow kel_no_link_slots so that they replace whatever that call put
  // in the same slots. Moved above it, they could be lost.
  t.link_hash_table_create = _kel_coff_link_hash_table_create;
  t.link_add_symbols = _kel_coff_link_add_symbols;
  t.final_link = _kel_coff_final_link;
  t.gc_sections = kel_coff_gc_sections;
  t.section_already_linked = _kel_coff_section_already_linked;
  return t;
}

}  // namespace

extern "C" {

// The records are constinit but not const, unlike the vectors. A field such as long_section_names
// can therefore change at run time, and the vector sees the change through its pointer.
KEL_API constinit kel_coff_backend_data i386_pei_backend_data =
    pei_backend<pe32>();
KEL_API constinit kel_coff_backend_data x86_64_pei_backend_data =
    pei_backend<pe32plus>();

// The two vectors differ in the leading character of symbols as well: '_' here and 0, meaning
// none, for x86-64. Both names begin with "pei-", which the section header encoder tests to choose
// the image form of the size fields.
KEL_API constinit const kel_target i386_pei_vec =
    pei_vector<pe32>("pei-i386", '_', &i386_pei_backend_data);
KEL_API constinit const kel_target x86_64_pei_vec =
    pei_vector<pe32plus>("pei-x86-64", 0, &x86_64_pei_backend_data);

// The optional-header decoders of the two back-end records, for clients
// that decode a raw header themselves.
KEL_API void _kel_pei_swap_aouthdr_in(kel *obj, const void *ext,
                                      coff_aouthdr *internal) {
  peicode<pe32>::swap_aouthdr_in(obj, ext, internal);
}
KEL_API void _kel_pex64i_swap_aouthdr_in(kel *obj, const void *ext,
                                         coff_aouthdr *internal) {
  peicode<pe32plus>::swap_aouthdr_in(obj, ext, internal);
}

}  // extern "C"
