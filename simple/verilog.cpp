// Verilog memory dumps (output only): for each run of section bytes, in
// load-address order, an "@" address line and lines of up to 16
// hexadecimal bytes, each followed by a space.
#include <cstring>

#include "core/archive/archive.h"
#include "core/target-defaults.h"
#include "simple/constants.h"
#include "simple/hex-text.h"

using namespace kel_simple;

namespace {

// Gathers the loadable bytes of an output object as a list of chunks with their addresses, then
// prints that list as text when the object is written. verilog_mkobject has to run first, because
// it attaches the list to format_data; verilog_set_section_contents then adds to the list and
// verilog_write_object_contents walks it. make_verilog_vec puts these functions into a target
// table built at compile time, over defaults and stubs for the other operations.
struct verilog_data {
  hex_chunk_list chunks;
};

bool verilog_mkobject(kel *obj) {
  hex_init();
  // No constructor runs on this block, so the list starts out empty only because the memory comes
  // zeroed.
  auto *tdata = static_cast<verilog_data *>(kel_zalloc(obj, sizeof(verilog_data)));
  if (tdata == nullptr) return false;
  obj->format_data = tdata;
  return true;
}

bool verilog_set_arch_mach(kel *obj, kel_architecture arch, unsigned long mach) {
  // An unknown architecture is accepted and mapped to the default one, ignoring mach; a dump
  // records no architecture.
  if (arch == kel_arch_unknown) {
    kel_set_arch_info(obj, &kel_default_arch_struct);
    return true;
  }
  return kel_default_set_arch_mach(obj, arch, mach);
}

bool verilog_set_section_contents(kel *obj, kel_section *sec, const void *location,
                                  kel_file_ptr offset, kel_size_type count) {
  // Empty writes and sections that are not both allocated and loaded report success without
  // storing anything, so a caller can pass every section through here.
  if (count == 0 || (sec->flags & KEL_SEC_ALLOC) == 0 ||
      (sec->flags & KEL_SEC_LOAD) == 0)
    return true;
  auto *tdata = static_cast<verilog_data *>(obj->format_data);
  if (tdata == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The offset counts from the section start: load address 0x1000 with offset 0x20 gives a chunk
  // at 0x1020.
  return add_chunk(obj, tdata->chunks, sec->lma + static_cast<uint64_t>(offset),
                   location, count);
}

bool verilog_write_object_contents(kel *obj) {
  auto *tdata = static_cast<verilog_data *>(obj->format_data);
  if (tdata == nullptr) return true;
  for (const hex_chunk *l = tdata->chunks.head; l != nullptr; l = l->next) {
    // Sized for a full data line: 16 bytes at three characters each, plus carriage return and line
    // feed, 50 in all. The address line needs only 11.
    char line[16 * 3 + 2];
    char *p = line;
    *p++ = '@';
    const uint32_t addr = static_cast<uint32_t>(l->address);
    // Highest digit first, zero-padded to eight: 0x1020 prints as @00001020.
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = upper_digits[(addr >> shift) & 0xf];
    *p++ = '\r';
    *p++ = '\n';
    // The address line's write result is not looked at; the data lines'
    // are.
    (void)write_all(obj, line, static_cast<size_t>(p - line));
    for (uint64_t done = 0; done < l->size;) {
      const uint64_t left = l->size - done;
      const uint64_t now = left < 16 ? left : 16;
      p = line;
      for (uint64_t i = 0; i < now; ++i) {
        p = put_hex2(p, l->data[done + i]);
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
      if (!write_all(obj, line, static_cast<size_t>(p - line))) return false;
      done += now;
    }
  }
  return true;
}


constexpr kel_target make_verilog_vec() {
  // The defaults must come first, since the assignments below override single slots of them.
  kel_target t = kel_with_archive_stat_slot(kel_target_from_defaults(
      kel_simple::constants("verilog", kel_flavour_verilog, kel_simple::text_file_flags,
                            kel_simple::text_section_flags)));
  t.set_format[kel_format_object] = verilog_mkobject;
  t.write_contents[kel_format_object] = verilog_write_object_contents;
  t.set_arch_mach = verilog_set_arch_mach;
  t.set_section_contents = verilog_set_section_contents;
  t.sizeof_headers = KEL_STUB(sizeof_headers, zero);
  t.get_symtab_upper_bound = _kel_n1;
  t.canonicalize_symtab = KEL_STUB(canonicalize_symtab, n1);
  // A memory dump is no link output.
  t.get_relocated_section_contents =
      KEL_STUB(get_relocated_section_contents, nullptr_);
  t.relax_section = KEL_STUB(relax_section, false_);
  kel_no_link_slots(t);
  t.link_just_syms = KEL_STUB(link_just_syms, void_);
  t.copy_link_hash_symbol_type = KEL_STUB(copy_link_hash_symbol_type, void_);
  t.link_split_section = KEL_STUB(link_split_section, false_);
  t.section_already_linked = KEL_STUB(section_already_linked, false_);
  t.define_common_symbol = KEL_STUB(define_common_symbol, false_);
  return t;
}

}  // namespace

extern "C" {
KEL_API constinit const kel_target verilog_vec = make_verilog_vec();
}
