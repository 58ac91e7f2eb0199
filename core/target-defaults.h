// The generic defaults of a target vector: every slot holds the core's
// generic operation or a stub of the slot's own type.  Each vector is a
// constinit record made by copying these defaults and overriding what its
// format specialises:
//
//   constexpr kel_target make_vec() {
//     kel_target t = kel_target_defaults();
//     t.name = "...";
//     kel_set_byte_orders(t, kel_endian_little, kel_endian_little);
//     t.check_format[kel_format_object] = my_object_p;
//     return t;
//   }
//   constinit const kel_target my_vec = make_vec();
#ifndef KEL_CORE_TARGET_DEFAULTS_H
#define KEL_CORE_TARGET_DEFAULTS_H

#include "core/stubs.h"
#include "kel.h"
#include "kel/reloc.h"

static_assert(KEL_TARGET_OPERATION_SLOTS == 83,
              "the target vector has 83 operation slots");

// Fill the eighteen byte-order accessors from the byte orders; an unknown
// order uses the big-endian accessors.
constexpr void kel_set_byte_orders(kel_target &t, kel_endian data,
                                   kel_endian header) {
  t.data_byte_order = data;
  t.header_byte_order = header;
  if (data == kel_endian_little) {
    t.get_64 = kel_getl64, t.get_signed_64 = kel_getl_signed_64,
    t.put_64 = kel_putl64;
    t.get_32 = kel_getl32, t.get_signed_32 = kel_getl_signed_32,
    t.put_32 = kel_putl32;
    t.get_16 = kel_getl16, t.get_signed_16 = kel_getl_signed_16,
    t.put_16 = kel_putl16;
  } else {
    t.get_64 = kel_getb64, t.get_signed_64 = kel_getb_signed_64,
    t.put_64 = kel_putb64;
    t.get_32 = kel_getb32, t.get_signed_32 = kel_getb_signed_32,
    t.put_32 = kel_putb32;
    t.get_16 = kel_getb16, t.get_signed_16 = kel_getb_signed_16,
    t.put_16 = kel_putb16;
  }
  if (header == kel_endian_little) {
    t.header_get_64 = kel_getl64, t.header_get_signed_64 = kel_getl_signed_64,
    t.header_put_64 = kel_putl64;
    t.header_get_32 = kel_getl32, t.header_get_signed_32 = kel_getl_signed_32,
    t.header_put_32 = kel_putl32;
    t.header_get_16 = kel_getl16, t.header_get_signed_16 = kel_getl_signed_16,
    t.header_put_16 = kel_putl16;
  } else {
    t.header_get_64 = kel_getb64, t.header_get_signed_64 = kel_getb_signed_64,
    t.header_put_64 = kel_putb64;
    t.header_get_32 = kel_getb32, t.header_get_signed_32 = kel_getb_signed_32,
    t.header_put_32 = kel_putb32;
    t.header_get_16 = kel_getb16, t.header_get_signed_16 = kel_getb_signed_16,
    t.header_put_16 = kel_putb16;
  }
}

#define KEL_STUB(slot, kind) kel_stub<kel_target_##slot##_fn>::kind

// Every slot at its generic default.  Stubs stand where the generic
// operation belongs to a subsystem not built yet; the comment names the
// operation that replaces each of them.  kel_no_link_slots() gives the
// link slots of a format whose own linker is not built yet.
constexpr kel_target kel_target_defaults() {
  kel_target t{};
  t.name = "";
  t.flavour = kel_flavour_unknown;
  kel_set_byte_orders(t, kel_endian_unknown, kel_endian_unknown);

  for (int f = 0; f < kel_format_end; ++f) {
    t.check_format[f] = _kel_dummy_target;
    t.set_format[f] = kel_false;
    t.write_contents[f] = kel_false;
  }

  // The format's own cleanup; archive vectors later use the archive
  // cleanup (_kel_archive_close_and_cleanup).
  t.close_and_cleanup = KEL_STUB(close_and_cleanup, true_);
  t.free_cached_info = _kel_free_cached_info;
  t.new_section_hook = _kel_generic_new_section_hook;
  t.get_section_contents = _kel_generic_get_section_contents;
  t.get_section_contents_in_window =
      _kel_generic_get_section_contents_in_window;

  t.copy_private_kel_data = KEL_STUB(copy_private_kel_data, true_);
  t.spare_private_op_1 = kel_true;
  t.init_private_section_data = _kel_generic_init_private_section_data;
  t.copy_private_section_data = KEL_STUB(copy_private_section_data, true_);
  t.copy_private_symbol_data = KEL_STUB(copy_private_symbol_data, true_);
  t.copy_private_header_data = KEL_STUB(copy_private_header_data, true_);
  t.spare_private_op_2 = kel_true;
  t.print_private_kel_data = KEL_STUB(print_private_kel_data, true_);

  t.core_file_failing_command = _kel_nocore_core_file_failing_command;
  t.core_file_failing_signal = _kel_nocore_core_file_failing_signal;
  t.core_matches_executable_p = _kel_nocore_core_file_matches_executable_p;
  t.core_file_pid = _kel_nocore_core_file_pid;

  // Archive reading and writing: kel_slurp_armap,
  // _kel_slurp_extended_name_table and the writer sets replace these in
  // the vectors that handle archives.
  t.slurp_armap = kel_false;
  t.slurp_extended_name_table = kel_false;
  t.construct_extended_name_table =
      KEL_STUB(construct_extended_name_table, false_);
  t.truncate_arname = KEL_STUB(truncate_arname, void_);
  t.write_armap = KEL_STUB(write_armap, false_);
  t.read_ar_hdr = kel_nullvoidptr;
  t.write_ar_hdr = KEL_STUB(write_ar_hdr, false_);
  t.openr_next_archived_file = KEL_STUB(openr_next_archived_file, nullptr_);
  t.get_elt_at_index = KEL_STUB(get_elt_at_index, nullptr_);
  // The generic member stat (_kel_generic_stat_arch_elt) replaces this.
  t.stat_arch_elt = KEL_STUB(stat_arch_elt, n1);
  t.update_armap_timestamp = kel_false;

  t.get_symtab_upper_bound = _kel_n1;
  t.canonicalize_symtab = KEL_STUB(canonicalize_symtab, n1);
  t.make_empty_symbol = _kel_generic_make_empty_symbol;
  t.print_symbol = KEL_STUB(print_symbol, void_);
  t.get_symbol_info = KEL_STUB(get_symbol_info, void_);
  t.get_symbol_version_string = KEL_STUB(get_symbol_version_string, nullptr_);
  t.is_local_label_name = kel_generic_is_local_label_name;
  t.spare_symbol_op = kel_false;
  t.get_lineno = KEL_STUB(get_lineno, nullptr_);
  t.find_nearest_line = KEL_STUB(find_nearest_line, false_);
  t.find_line = KEL_STUB(find_line, false_);
  t.find_inliner_info = KEL_STUB(find_inliner_info, false_);
  t.make_debug_symbol = KEL_STUB(make_debug_symbol, nullptr_);
  t.read_minisymbols = _kel_generic_read_minisymbols;
  t.minisymbol_to_symbol = _kel_generic_minisymbol_to_symbol;

  t.get_reloc_upper_bound = _kel_norelocs_get_reloc_upper_bound;
  t.canonicalize_reloc = _kel_norelocs_canonicalize_reloc;
  t.reloc_type_lookup = kel_default_reloc_type_lookup;
  t.reloc_name_lookup = KEL_STUB(reloc_name_lookup, nullptr_);

  t.set_arch_mach = kel_default_set_arch_mach;
  t.set_section_contents = _kel_generic_set_section_contents;

  t.sizeof_headers = KEL_STUB(sizeof_headers, zero);
  t.get_relocated_section_contents = kel_generic_get_relocated_section_contents;
  t.relax_section = kel_generic_relax_section;

  // The generic linker.
  t.link_hash_table_create = _kel_generic_link_hash_table_create;
  t.link_add_symbols = _kel_generic_link_add_symbols;
  t.link_just_syms = _kel_generic_link_just_syms;
  t.copy_link_hash_symbol_type = _kel_generic_copy_link_hash_symbol_type;
  t.final_link = _kel_generic_final_link;
  t.link_split_section = _kel_generic_link_split_section;
  t.link_check_relocs = _kel_generic_link_check_relocs;

  t.gc_sections = kel_generic_gc_sections;
  t.lookup_section_flags = kel_generic_lookup_section_flags;
  t.merge_sections = kel_generic_merge_sections;
  t.is_group_section = kel_generic_is_group_section;
  t.discard_group = kel_generic_discard_group;
  t.section_already_linked = _kel_generic_section_already_linked;
  t.define_common_symbol = kel_generic_define_common_symbol;

  t.get_dynamic_symtab_upper_bound = _kel_n1;
  t.canonicalize_dynamic_symtab = KEL_STUB(canonicalize_dynamic_symtab, n1);
  t.get_synthetic_symtab = KEL_STUB(get_synthetic_symtab, n1);
  t.get_dynamic_reloc_upper_bound = _kel_n1;
  t.canonicalize_dynamic_reloc = KEL_STUB(canonicalize_dynamic_reloc, n1);

  t.endian_twin = nullptr;
  t.backend_data = nullptr;
  return t;
}

// The link slots of a format whose own linker is not built yet: each
// refuses with kel_error_invalid_operation.
constexpr void kel_no_link_slots(kel_target &t) {
  t.link_hash_table_create = KEL_STUB(link_hash_table_create, nullptr_);
  t.link_add_symbols = KEL_STUB(link_add_symbols, false_);
  t.final_link = KEL_STUB(final_link, false_);
}

// Whether every operation slot holds a function.
constexpr bool kel_target_slots_filled(const kel_target &t) {
  for (int f = 0; f < kel_format_end; ++f)
    if (t.check_format[f] == nullptr || t.set_format[f] == nullptr ||
        t.write_contents[f] == nullptr)
      return false;
#define KEL_SLOT_FILLED(name, ret, params) \
  if (t.name == nullptr) return false;
  KEL_TARGET_SLOTS(KEL_SLOT_FILLED)
#undef KEL_SLOT_FILLED
  return t.get_64 != nullptr && t.header_put_16 != nullptr;
}

// The constants every vector sets.
// Section-flag bits that some formats count among the flags they support
// although no section flag takes them any more.
constexpr uint32_t kel_sec_spare_0x40 = 0x40u;
constexpr uint32_t kel_sec_spare_0x10000 = 0x10000u;

// The file flags an object of any format may carry.
constexpr uint32_t kel_object_file_flags =
    KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE | KEL_FLAG_LINE_NUMBERS |
    KEL_FLAG_DEBUG | KEL_FLAG_SYMBOLS | KEL_FLAG_LOCALS |
    KEL_FLAG_WRITE_PROTECTED_TEXT | KEL_FLAG_DEMAND_PAGED;

// The constants at the head of a target vector, given with designated
// initialisers and the supported flags as ORs of their names:
//
//   kel_target_from_defaults({.name = "...", .flavour = ..., ...})
struct kel_target_constants {
  const char *name;
  kel_flavour flavour;
  kel_endian data_byte_order;
  kel_endian header_byte_order;
  uint32_t supported_file_flags;
  uint32_t supported_section_flags;
  uint8_t leading_char;
  uint8_t archive_pad_char;
  uint8_t archive_name_max;
  uint8_t recognition_priority;
};

constexpr kel_target kel_target_from_defaults(const kel_target_constants &c) {
  kel_target t = kel_target_defaults();
  t.name = c.name;
  t.flavour = c.flavour;
  kel_set_byte_orders(t, c.data_byte_order, c.header_byte_order);
  t.supported_file_flags = c.supported_file_flags;
  t.supported_section_flags = c.supported_section_flags;
  t.leading_char = c.leading_char;
  t.archive_pad_char = c.archive_pad_char;
  t.archive_name_max = c.archive_name_max;
  t.recognition_priority = c.recognition_priority;
  return t;
}

#endif  // KEL_CORE_TARGET_DEFAULTS_H
