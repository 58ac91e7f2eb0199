// The a.out format as one body of code over what its variants differ in:
// the bit layouts of the relocation records (which follow the header byte
// order), the page, segment, disk-block and header sizes, the machine
// type and the back-end record.  A target supplies a parameter record P:
//
//   struct my_params {
//     static constexpr bool big_header = false;  // bit layouts of byte 7
//     static constexpr uint64_t page_size = 4096, segment_size = 4096,
//                               zmagic_disk_block_size = 1024;
//     static constexpr uint32_t exec_header_size = 32;
//     static constexpr unsigned machine_type = 100;
//     static const aout_backend_data backend;
//   };
//
// and aout_ops<P> gives the operations of its vector; aout_make_vector<P>
// builds the vector from the core's defaults.
#ifndef KEL_AOUT_AOUTX_H
#define KEL_AOUT_AOUTX_H

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "core/heap.h"
#include "core/record.h"
#include "core/target-defaults.h"
#include "kel/aout-external.h"
#include "kel/aout.h"
#include "kel/link.h"

namespace kel_aout {

// The two howto tables (aout/reloc.cpp).
extern const kel_reloc_howto std_howto_table[41];
extern const kel_reloc_howto ext_howto_table[27];
constexpr unsigned std_howto_count = 41;
constexpr unsigned ext_howto_count = 27;

// Whether HOWTO is a row of the standard table.
inline bool is_std_howto(const kel_reloc_howto *howto) {
  return howto >= std_howto_table && howto < std_howto_table + std_howto_count;
}

const kel_reloc_howto *std_reloc_type_lookup(kel_reloc_code code);
const kel_reloc_howto *ext_reloc_type_lookup(kel_reloc_code code);
const kel_reloc_howto *reloc_name_lookup(bool extended, const char *name);

// The a.out machine type of an architecture (aout/arch.cpp).
unsigned machine_type(kel_architecture arch, unsigned long machine, bool *unknown);

// The line lookup from stab symbols (aout/lines.cpp).
bool find_nearest_line(kel *obj, kel_symbol **symbols, kel_section *section,
                       kel_vma offset, const char **filename, const char **function,
                       unsigned *line, unsigned *discriminator);

// Symbol info and printing (aout/symbols.cpp).
void get_symbol_info(kel *obj, kel_symbol *sym, kel_symbol_info_record *ret);
void print_symbol(kel *obj, void *stream, kel_symbol *sym, kel_print_symbol_type how);

// Translation of raw symbol records (aout/symbols.cpp).
bool translate_symbol_table(kel *obj, aout_symbol *out, const uint8_t *records,
                            uint64_t count, const char *strings, uint64_t string_size,
                            bool dynamic);

bool free_cached_info(kel *obj);
bool mkobject(kel *obj);
bool make_sections(kel *obj);
bool new_section_hook(kel *obj, kel_section *sec);
bool set_section_contents(kel *obj, kel_section *sec, const void *data,
                          kel_file_ptr offset, kel_size_type count);
bool adjust_sizes_and_vmas(kel *obj);
bool section_merges_with_text(kel *obj, const kel_section *sec);
bool write_syms(kel *obj);

inline aout_data *adata(const kel *obj) { return static_cast<aout_data *>(obj->format_data); }
inline const aout_backend_data *backend(const kel *obj) {
  return static_cast<const aout_backend_data *>(obj->target->backend_data);
}

// Exec header conversions.
inline void swap_exec_header_in(const kel *obj, const aout_external_exec *ext,
                                aout_exec_header *hdr) {
  const kel_record_io io(obj);
  std::memset(hdr, 0, sizeof *hdr);
  hdr->info = io.get(ext->a_info);
  hdr->text_size = io.get(ext->a_text);
  hdr->data_size = io.get(ext->a_data);
  hdr->bss_size = io.get(ext->a_bss);
  hdr->symbols_size = io.get(ext->a_syms);
  hdr->entry = io.get(ext->a_entry);
  hdr->text_relocs_size = io.get(ext->a_trsize);
  hdr->data_relocs_size = io.get(ext->a_drsize);
}

inline void swap_exec_header_out(const kel *obj, const aout_exec_header *hdr,
                                 aout_external_exec *ext) {
  const kel_record_io io(obj);
  io.put(hdr->info, ext->a_info);
  io.put(hdr->text_size, ext->a_text);
  io.put(hdr->data_size, ext->a_data);
  io.put(hdr->bss_size, ext->a_bss);
  io.put(hdr->symbols_size, ext->a_syms);
  io.put(hdr->entry, ext->a_entry);
  io.put(hdr->text_relocs_size, ext->a_trsize);
  io.put(hdr->data_relocs_size, ext->a_drsize);
}

inline unsigned header_magic(const aout_exec_header *h) { return h->info & 0xffff; }
inline unsigned header_machine(const aout_exec_header *h) { return (h->info >> 16) & 0xff; }

// The bits of byte 7 of a standard record, by header byte order.
struct std_bits {
  uint8_t pcrel, length_mask, length_shift, ext, baserel, jmptable, relative;
};
constexpr std_bits std_bits_big{0x80, 0x60, 5, 0x10, 0x08, 0x04, 0x02};
constexpr std_bits std_bits_little{0x01, 0x06, 1, 0x08, 0x10, 0x20, 0x40};

// The three index bytes of a record.
inline uint32_t get_index(const uint8_t (&b)[3], bool big) {
  return big ? (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2]
             : (uint32_t{b[2]} << 16) | (uint32_t{b[1]} << 8) | b[0];
}
inline void put_index(uint32_t v, uint8_t (&b)[3], bool big) {
  if (big) {
    b[0] = static_cast<uint8_t>(v >> 16), b[1] = static_cast<uint8_t>(v >> 8),
    b[2] = static_cast<uint8_t>(v);
  } else {
    b[2] = static_cast<uint8_t>(v >> 16), b[1] = static_cast<uint8_t>(v >> 8),
    b[0] = static_cast<uint8_t>(v);
  }
}

// The symbol and addend of a record that is not extern, by its index.
void section_reloc_target(kel *obj, uint32_t index, kel_reloc_entry *entry, int64_t addend);

// Record conversions; BIG selects the bit layouts.
void swap_std_reloc_in(kel *obj, const aout_external_std_reloc *ext, kel_reloc_entry *entry,
                       kel_symbol **symbols, uint64_t symbol_count, bool big);
void swap_ext_reloc_in(kel *obj, const aout_external_ext_reloc *ext, kel_reloc_entry *entry,
                       kel_symbol **symbols, uint64_t symbol_count, bool big);
bool swap_std_reloc_out(kel *obj, const kel_reloc_entry *entry, aout_external_std_reloc *ext,
                        bool big);
bool swap_ext_reloc_out(kel *obj, const kel_reloc_entry *entry, aout_external_ext_reloc *ext,
                        bool big);

bool slurp_reloc_table(kel *obj, kel_section *sec, kel_symbol **symbols, bool big);
bool squirt_out_relocs(kel *obj, kel_section *sec, bool big);
long get_reloc_upper_bound(kel *obj, kel_section *sec);
long canonicalize_reloc(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                        kel_symbol **symbols, bool big);

bool slurp_symbol_table(kel *obj);
bool get_external_symbols(kel *obj);

// The a.out linker (aout/link.cpp).
kel_hash_entry *link_hash_newfunc(kel_hash_entry *entry, kel_hash_table *table, const char *name);
bool link_hash_table_init(kel_link_hash_table *table, kel *out_obj, kel_hash_newfunc_type newfunc,
                          unsigned entry_size);
kel_link_hash_table *link_hash_table_create(kel *out_obj);
bool link_add_symbols(kel *obj, kel_link_info *info);
bool link_add_object_symbols(kel *obj, kel_link_info *info);
bool link_check_archive_element(kel *member, kel_link_info *info, kel_link_hash_entry *entry,
                                const char *name, bool *needed);
bool link_free_symbols(kel *obj);
// Fills the text-relocation, data-relocation and symbol positions of an
// output from its header.
using position_op = void (*)(kel *out_obj, kel_file_ptr *treloff, kel_file_ptr *dreloff,
                             kel_file_ptr *symoff);
bool final_link(kel *out_obj, kel_link_info *info, position_op positions);

// The i386 Linux dynamic-link fixups (aout/linux-dynamic.cpp).
kel_link_hash_table *linux_link_hash_table_create(kel *out_obj);
bool linux_add_one_symbol(kel_link_info *info, kel *obj, const char *name, uint32_t flags,
                          kel_section *section, kel_vma value, const char *string, bool copy,
                          bool collect, kel_link_hash_entry **hashp);
bool linux_finish_dynamic_link(kel *out_obj, kel_link_info *info);
long get_symtab_upper_bound(kel *obj);
long canonicalize_symtab(kel *obj, kel_symbol **location);
kel_symbol *make_empty_symbol(kel *obj);

// The recogniser common to every a.out target: HDR has been read and
// checked by the target's.  PLACE lays the sections out.
const kel_target *some_aout_object_p(kel *obj, const aout_exec_header *hdr,
                                     const kel_target *(*place)(kel *obj));

// The placement of an input file's sections from its header, for a target
// of the given sizes.
const kel_target *place_sections(kel *obj, uint64_t page_size, uint64_t zmagic_block,
                                 uint32_t header_size);

// The three file positions a header gives the writer: text relocations,
// data relocations and symbols.
struct file_positions {
  kel_file_ptr text_relocs, data_relocs, symbols;
};
file_positions header_positions(const aout_exec_header *h, uint64_t page_size,
                                uint64_t zmagic_block, uint32_t header_size);

// Writes header, symbols and relocations of an output object.
bool write_object_contents(kel *obj, unsigned machine, bool big);

template <class P>
struct aout_ops {
  static bool set_sizes(kel *obj) {
    aout_data *d = adata(obj);
    d->page_size = P::page_size;
    d->segment_size = P::segment_size;
    d->zmagic_disk_block_size = P::zmagic_disk_block_size;
    d->exec_header_size = P::exec_header_size;
    return true;
  }

  static const kel_target *place(kel *obj) {
    return place_sections(obj, P::page_size, P::zmagic_disk_block_size, P::exec_header_size);
  }

  static const kel_target *object_p(kel *obj) {
    aout_external_exec ext;
    kel_set_error(kel_error_none);
    if (kel_seek(obj, 0, SEEK_SET) != 0 ||
        kel_bread(&ext, sizeof ext, obj) != static_cast<kel_file_ptr>(sizeof ext)) {
      if (kel_get_error() != kel_error_system_call) kel_set_error(kel_error_wrong_format);
      return nullptr;
    }
    const kel_record_io io(obj);
    const uint64_t info = io.get(ext.a_info);
    const unsigned magic = info & 0xffff;
    const unsigned machine = (info >> 16) & 0xff;
    if ((magic != AOUT_OMAGIC && magic != AOUT_NMAGIC && magic != AOUT_ZMAGIC &&
         magic != AOUT_QMAGIC) ||
        (machine != AOUT_M_UNKNOWN && machine != P::machine_type)) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }
    aout_exec_header hdr;
    swap_exec_header_in(obj, &ext, &hdr);
    return some_aout_object_p(obj, &hdr, place);
  }

  static bool mkobject_with_sizes(kel *obj) { return mkobject(obj) && set_sizes(obj); }

  static bool write_contents(kel *obj) {
    return write_object_contents(obj, P::machine_type, P::big_header);
  }

  static bool close_and_cleanup(kel *obj) {
    if (!free_cached_info(obj)) return false;
    return _kel_archive_close_and_cleanup(obj);
  }

  static bool set_arch_mach(kel *obj, kel_architecture arch, unsigned long machine) {
    if (!kel_default_set_arch_mach(obj, arch, machine)) return false;
    if (arch != kel_arch_unknown) {
      bool unknown = true;
      machine_type(arch, machine, &unknown);
      if (unknown) return false;
    }
    if (adata(obj) == nullptr) return true;
    adata(obj)->reloc_entry_size = (arch == 6 || arch == 8) ? 12 : 8;
    return backend(obj)->set_sizes(obj);
  }

  static int sizeof_headers(kel *obj, kel_link_info *) {
    return adata(obj) != nullptr ? static_cast<int>(adata(obj)->exec_header_size) : 0;
  }

  static bool copy_private_section_data(kel *in_obj, kel_section *, kel *out_obj,
                                        kel_section *) {
    if (in_obj->target->flavour == kel_flavour_aout &&
        out_obj->target->flavour == kel_flavour_aout && adata(in_obj) != nullptr &&
        adata(out_obj) != nullptr)
      adata(out_obj)->subformat = adata(in_obj)->subformat;
    return true;
  }

  static long canonicalize_reloc_slot(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                                      kel_symbol **symbols) {
    return canonicalize_reloc(obj, sec, relocs, symbols, P::big_header);
  }

  static const kel_reloc_howto *reloc_type_lookup(kel *obj, kel_reloc_code code) {
    if (code == KEL_RELOC_CTOR) {
      const int bits = obj->architecture != nullptr ? obj->architecture->bits_per_address : 32;
      if (bits != 32) return nullptr;
      code = KEL_RELOC_32;
    }
    const bool extended = adata(obj) != nullptr && adata(obj)->reloc_entry_size == 12;
    return extended ? ext_reloc_type_lookup(code) : std_reloc_type_lookup(code);
  }

  static const kel_reloc_howto *reloc_name_lookup_slot(kel *obj, const char *name) {
    const bool extended = adata(obj) != nullptr && adata(obj)->reloc_entry_size == 12;
    return reloc_name_lookup(extended, name);
  }

  static coff_lineno_cache *get_lineno(kel *, kel_symbol *) { return nullptr; }

  static void final_link_positions(kel *out_obj, kel_file_ptr *treloff, kel_file_ptr *dreloff,
                                   kel_file_ptr *symoff) {
    const file_positions p = header_positions(adata(out_obj)->exec_header, P::page_size,
                                              P::zmagic_disk_block_size, P::exec_header_size);
    *treloff = p.text_relocs;
    *dreloff = p.data_relocs;
    *symoff = p.symbols;
  }

  // The final link: demand-paged output is QMAGIC.
  static bool final_link_slot(kel *out_obj, kel_link_info *info) {
    if (adata(out_obj) == nullptr || info == nullptr || info->link_hash == nullptr) {
      kel_set_error(kel_error_invalid_operation);
      return false;
    }
    adata(out_obj)->subformat = aout_qmagic_format;
    return final_link(out_obj, info, final_link_positions);
  }
};

// The vector of an a.out target with parameters P from its constants.
template <class P>
constexpr kel_target aout_make_vector(const kel_target_constants &c,
                                      const aout_backend_data *backend_data) {
  using ops = aout_ops<P>;
  kel_target t = kel_with_bsd_archive_slots(kel_target_from_defaults(c));
  t.check_format[kel_format_object] = ops::object_p;
  t.set_format[kel_format_object] = ops::mkobject_with_sizes;
  t.write_contents[kel_format_object] = ops::write_contents;
  t.close_and_cleanup = ops::close_and_cleanup;
  t.free_cached_info = free_cached_info;
  t.new_section_hook = new_section_hook;
  t.copy_private_kel_data = KEL_STUB(copy_private_kel_data, true_);
  t.copy_private_section_data = ops::copy_private_section_data;
  t.get_symtab_upper_bound = get_symtab_upper_bound;
  t.canonicalize_symtab = canonicalize_symtab;
  t.make_empty_symbol = make_empty_symbol;
  t.print_symbol = print_symbol;
  t.get_symbol_info = get_symbol_info;
  t.get_lineno = ops::get_lineno;
  t.find_nearest_line = find_nearest_line;
  t.make_debug_symbol = nullptr;
  t.get_reloc_upper_bound = get_reloc_upper_bound;
  t.canonicalize_reloc = ops::canonicalize_reloc_slot;
  t.reloc_type_lookup = ops::reloc_type_lookup;
  t.reloc_name_lookup = ops::reloc_name_lookup_slot;
  t.set_arch_mach = ops::set_arch_mach;
  t.set_section_contents = set_section_contents;
  t.sizeof_headers = ops::sizeof_headers;
  t.link_hash_table_create = link_hash_table_create;
  t.link_add_symbols = link_add_symbols;
  t.final_link = ops::final_link_slot;
  t.backend_data = backend_data;
  return t;
}

}  // namespace kel_aout

#endif  // KEL_AOUT_AOUTX_H
