// Archive internals shared by the reader, the writer and the target
// vectors: the slot sets a vector takes for archives, and helpers of the
// archive sources.
//
// A vector that reads and writes archives the SysV way (name table "//",
// names ending "/\n", SysV/COFF symbol map):
//
//   constexpr kel_target make_vec() {
//     kel_target t = kel_with_coff_archive_slots(kel_target_from_defaults(...));
//     t.close_and_cleanup = my_cleanup;   // which calls
//                                         // _kel_archive_close_and_cleanup
//     return t;
//   }
//
// kel_with_bsd_archive_slots gives the BSD set ("ARFILENAMES/", BSD map,
// timestamp check), kel_with_archive_output_slots the write-only set of
// formats that cannot hold archives but go through the archive writer
// (which then fails at the name table), kel_with_archive_stat_slot only
// the member status.
#ifndef KEL_CORE_ARCHIVE_H
#define KEL_CORE_ARCHIVE_H

#include <cstdint>

#include "core/stubs.h"
#include "kel/archive.h"
#include "kel/bytes.h"
#include "kel/target.h"

// The readers every archive-capable vector uses, and the archive cleanup
// as its close-and-cleanup (a format with a cleanup of its own replaces it
// and calls _kel_archive_close_and_cleanup from there).
constexpr kel_target kel_with_archive_readers(kel_target t) {
  t.check_format[kel_format_archive] = kel_generic_archive_p;
  t.set_format[kel_format_archive] = _kel_generic_mkarchive;
  t.write_contents[kel_format_archive] = _kel_write_archive_contents;
  t.close_and_cleanup = _kel_archive_close_and_cleanup;
  t.slurp_armap = kel_slurp_armap;
  t.slurp_extended_name_table = _kel_slurp_extended_name_table;
  t.read_ar_hdr = _kel_generic_read_ar_hdr;
  t.openr_next_archived_file = kel_generic_openr_next_archived_file;
  t.get_elt_at_index = _kel_generic_get_elt_at_index;
  t.stat_arch_elt = kel_generic_stat_arch_elt;
  return t;
}

// ELF, PE and plugin vectors: readers plus the SysV/COFF writer set.
constexpr kel_target kel_with_coff_archive_slots(kel_target t) {
  t = kel_with_archive_readers(t);
  t.construct_extended_name_table =
      _kel_archive_coff_construct_extended_name_table;
  t.truncate_arname = kel_dont_truncate_arname;
  t.write_armap = coff_write_armap;
  t.write_ar_hdr = _kel_generic_write_ar_hdr;
  t.update_armap_timestamp = kel_true;
  return t;
}

// a.out vectors: readers plus the BSD writer set.
constexpr kel_target kel_with_bsd_archive_slots(kel_target t) {
  t = kel_with_archive_readers(t);
  t.construct_extended_name_table =
      _kel_archive_bsd_construct_extended_name_table;
  t.truncate_arname = kel_bsd_truncate_arname;
  t.write_armap = bsd_write_armap;
  t.write_ar_hdr = _kel_generic_write_ar_hdr;
  t.update_armap_timestamp = _kel_archive_bsd_update_armap_timestamp;
  return t;
}

// Formats without archive recognition that still route archive output
// through the writer (S-records, Intel and Tektronix hex): the name-table
// slot stays the false stub, so such a write fails there.
constexpr kel_target kel_with_archive_output_slots(kel_target t) {
  t.set_format[kel_format_archive] = _kel_generic_mkarchive;
  t.write_contents[kel_format_archive] = _kel_write_archive_contents;
  t.close_and_cleanup = _kel_archive_close_and_cleanup;
  t.stat_arch_elt = kel_generic_stat_arch_elt;
  return t;
}

// Formats with no archive support at all (raw binary, Verilog): member
// status and the archive cleanup only.
constexpr kel_target kel_with_archive_stat_slot(kel_target t) {
  t.close_and_cleanup = _kel_archive_close_and_cleanup;
  t.stat_arch_elt = kel_generic_stat_arch_elt;
  return t;
}

// ---- Shared by the archive sources ----

// The archive data of OBJ (its format data; null when not an archive).
inline kel_archive_data *kel_ardata(kel *obj) {
  return obj->format == kel_format_archive
             ? static_cast<kel_archive_data *>(obj->format_data)
             : nullptr;
}

// The archive header layout.
inline constexpr unsigned kel_ar_hdr_size = 60;
inline constexpr unsigned kel_ar_name_off = 0, kel_ar_name_len = 16;
inline constexpr unsigned kel_ar_date_off = 16, kel_ar_date_len = 12;
inline constexpr unsigned kel_ar_uid_off = 28, kel_ar_uid_len = 6;
inline constexpr unsigned kel_ar_gid_off = 34, kel_ar_gid_len = 6;
inline constexpr unsigned kel_ar_mode_off = 40, kel_ar_mode_len = 8;
inline constexpr unsigned kel_ar_size_off = 48, kel_ar_size_len = 10;
inline constexpr unsigned kel_ar_fmag_off = 58;
// The fields follow one another and fill the header.
static_assert(kel_ar_name_off + kel_ar_name_len == kel_ar_date_off &&
              kel_ar_date_off + kel_ar_date_len == kel_ar_uid_off &&
              kel_ar_uid_off + kel_ar_uid_len == kel_ar_gid_off &&
              kel_ar_gid_off + kel_ar_gid_len == kel_ar_mode_off &&
              kel_ar_mode_off + kel_ar_mode_len == kel_ar_size_off &&
              kel_ar_size_off + kel_ar_size_len == kel_ar_fmag_off &&
              kel_ar_fmag_off + 2 == kel_ar_hdr_size);
static_assert(sizeof(kel_member_header::raw_header) == kel_ar_hdr_size);

// The name limit of ARCHIVE's target, at most the 16 bytes of the field.
inline unsigned kel_ar_max_namelen(const kel *archive) {
  const unsigned n = archive->target->archive_name_max;
  return n > kel_ar_name_len ? kel_ar_name_len : n;
}

// Releases the nested archives and cached members of an archive open for
// reading (each member that is an archive itself releases its own first).
void kel_archive_release_members(kel *archive);

// "path" relative to the directory of the file "reference" (the writer's
// entries of thin archives); the text lives in a buffer of the routine,
// valid until the next call; null when out of memory.
const char *adjust_relative_path(const char *path, const char *reference);

// The current 64-bit map threshold.
uint64_t kel_archive_sym64_threshold();

#endif  // KEL_CORE_ARCHIVE_H
