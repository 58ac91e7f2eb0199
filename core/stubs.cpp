// The exported constant stubs, the generic section-contents reader and
// writer, and small helpers: log2, the endianness check of object copies
// and the deprecation notice.

#include <cstdint>
#include <cstdio>

#include "core/diag.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/io.h"
#include "kel/target.h"

extern "C" {

// ---- Constant stubs ----

KEL_API bool kel_false(kel *) {
  // The recorded error is what tells a caller why it got false; kel_target_defaults() relies on
  // this for slots such as set_format and write_contents.
  kel_set_error(kel_error_invalid_operation);
  return false;
}

// Sets no error, so a slot filled with it counts as an operation that succeeded with nothing to
// do.
KEL_API bool kel_true(kel *) { return true; }

KEL_API void *kel_nullvoidptr(kel *) {
  kel_set_error(kel_error_invalid_operation);
  return nullptr;
}

KEL_API int kel_0(kel *) { return 0; }
KEL_API unsigned int kel_0u(kel *) { return 0; }
KEL_API long kel_0l(kel *) { return 0; }

// Suits slots that return a size or a count, where zero would mean an empty table.
// _kel_generic_read_minisymbols, for one, takes the negative value as failure and records
// kel_error_no_symbols in its place.
KEL_API long _kel_n1(kel *) {
  kel_set_error(kel_error_invalid_operation);
  return -1;
}

KEL_API void kel_void(kel *) {}

// Asks for room for one pointer, not zero bytes, because _kel_norelocs_canonicalize_reloc stores a
// terminating null in the caller's array even though it reports no relocations.
KEL_API long _kel_norelocs_get_reloc_upper_bound(kel *, kel_section *) {
  return sizeof(kel_reloc_entry *);
}

KEL_API long _kel_norelocs_canonicalize_reloc(kel *, kel_section *,
                                              kel_reloc_entry **relocs,
                                              kel_symbol **) {
  *relocs = nullptr;
  return 0;
}

KEL_API char *_kel_nocore_core_file_failing_command(kel *) {
  kel_set_error(kel_error_invalid_operation);
  return nullptr;
}

KEL_API int _kel_nocore_core_file_failing_signal(kel *) {
  kel_set_error(kel_error_invalid_operation);
  return 0;
}

KEL_API int _kel_nocore_core_file_pid(kel *) {
  kel_set_error(kel_error_invalid_operation);
  return 0;
}

KEL_API bool _kel_nocore_core_file_matches_executable_p(kel *, kel *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

KEL_API const kel_target *_kel_dummy_target(kel *) {
  // Wrong format, not invalid operation: the defaults put this stub in the check_format slots,
  // where it means that the target does not recognise the file.
  kel_set_error(kel_error_wrong_format);
  return nullptr;
}

KEL_API bool _kel_generic_init_private_section_data(kel *, kel_section *,
                                                    kel *, kel_section *,
                                                    kel_link_info *) {
  return true;
}

// ---- Generic section contents ----

KEL_API bool _kel_generic_get_section_contents(kel *obj, kel_section *section,
                                               void *location,
                                               kel_file_ptr offset,
                                               kel_size_type count) {
  // An empty read succeeds before any check, so the offset is not validated and the file position
  // does not move.
  if (count == 0) return true;
  // The seek and read below deliver bytes as they are stored in the file, which would not be the
  // decompressed contents the caller expects.
  if (section->compression_state != 0) {
    _kel_report("%B: unable to get decompressed section %A",
                kel_diag_object(obj), kel_diag_section(section));
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Outside write-only objects a nonzero raw_size is the limit, even where size differs: with
  // raw_size 100 and size 80, a read may run up to byte 100.
  const uint64_t valid = obj->direction != kel_dir_write && section->raw_size != 0
                             ? section->raw_size
                             : section->size;
  uint64_t end;
  // The sign is tested first because the cast would turn a negative offset into a huge one. With
  // 16 valid bytes, offset 12 and count 4 end at 16 and pass, while count 5 ends at 17 and is
  // refused.
  if (offset < 0 ||
      __builtin_add_overflow(static_cast<uint64_t>(offset), count, &end) ||
      end > valid) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  kel_file_ptr pos;
  if (__builtin_add_overflow(section->file_offset, offset, &pos) || pos < 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (kel_seek(obj, pos, SEEK_SET) != 0) return false;
  // A short read is a failure too, and the buffer may then be partly filled. The sign test keeps a
  // negative result from becoming a large unsigned count.
  const kel_file_ptr got = kel_bread(location, count, obj);
  return got >= 0 && static_cast<uint64_t>(got) == count;
}

KEL_API bool _kel_generic_set_section_contents(kel *obj, kel_section *section,
                                               const void *location,
                                               kel_file_ptr offset,
                                               kel_size_type count) {
  if (count == 0) return true;
  kel_file_ptr pos;
  // Nothing has been written when this fails: the position is worked out and checked before the
  // seek.
  if (offset < 0 ||
      __builtin_add_overflow(section->file_offset, offset, &pos) || pos < 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (kel_seek(obj, pos, SEEK_SET) != 0) return false;
  const kel_file_ptr put = kel_bwrite(location, count, obj);
  return put >= 0 && static_cast<uint64_t>(put) == count;
}

KEL_API bool _kel_generic_get_section_contents_in_window(kel *, kel_section *,
                                                         kel_window *,
                                                         kel_file_ptr,
                                                         kel_size_type) {
  KEL_ABORT();
}

// ---- Other helpers ----

KEL_API unsigned int kel_log2(uint64_t x) {
  // Zero and one both give 0. The early return also keeps x - 1 from being zero, for which
  // __builtin_clzll has no defined result.
  if (x <= 1) return 0;
  // Rounds up to the next whole power: for x = 5, x - 1 = 4 has 61 leading zeros, giving 3; for x
  // = 8, x - 1 = 7 also has 61, so an exact power is not pushed higher.
  return 64u - static_cast<unsigned int>(__builtin_clzll(x - 1));
}

KEL_API bool _kel_generic_verify_endian_match(kel *in_obj, kel *out_obj) {
  const kel_endian in = in_obj->target->data_byte_order;
  const kel_endian out = out_obj->target->data_byte_order;
  // An unknown order on either side matches everything, so formats without a byte order of their
  // own can be copied to or from any target.
  if (in != out && in != kel_endian_unknown && out != kel_endian_unknown) {
    if (in == kel_endian_big)
      _kel_report("%B: compiled for a big endian system and target is little endian",
                  kel_diag_object(in_obj));
    else
      _kel_report("%B: compiled for a little endian system and target is big endian",
                  kel_diag_object(in_obj));
    kel_set_error(kel_error_wrong_format);
    return false;
  }
  return true;
}

}  // extern "C"

namespace {
// The bits of function-name pointers already reported.
constinit uintptr_t g_deprecated_mask = 0;
}  // namespace

extern "C" KEL_API void warn_deprecated(const char *what, const char *source,
                                        int line, const char *function) {
  const uintptr_t bits = ~reinterpret_cast<uintptr_t>(function);
  // Prints only if the complemented pointer has a bit the mask lacks, so a repeated call for the
  // same function stays silent. A null function complements to all ones, after which the mask is
  // full and nothing more is printed.
  if ((bits & ~g_deprecated_mask) == 0) return;
  // Pushes out pending standard output first, so the notice appears after the text that preceded
  // it when both streams share a destination.
  std::fflush(stdout);
  if (function != nullptr)
    std::fprintf(stderr, _("Deprecated %s called at %s line %d in %s\n"), what,
                 source, line, function);
  else
    std::fprintf(stderr, _("Deprecated %s called\n"), what);
  g_deprecated_mask |= bits;
}
