// Raw binary: any file read as one ".data" section holding the whole file,
// with three symbols for its start, end and size; written as an image of
// the loadable sections placed by their load addresses, without headers.
// A raw file cannot be told from anything else, so it is only accepted
// when the caller named this target.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/archive/archive.h"
#include "core/diag.h"
#include "core/target-defaults.h"
#include "simple/constants.h"

namespace {

// Presents a whole file as one ".data" section when reading, and lays sections out by load address
// when writing. Recognition stores that section in the object's format_data, and the symbol table
// is later built from it, so recognition must come first. Contents are read straight from the
// stream, since section offsets and file offsets are the same here. On output, the first non-empty
// write fixes the file offset of every section, and later writes rely on those offsets. Closing
// the object adds nothing more.
constexpr uint32_t data_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS;

// An output object needs no private data: the layout lives in each section's file_offset and in
// the object's output_started flag.
bool binary_mkobject(kel *) { return true; }

// There is no signature to test, so a target picked by default is refused before anything in the
// object is changed.
const kel_target *binary_object_p(kel *obj) {
  if (obj->target_by_default) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  // Must agree with the three symbols that binary_canonicalize_symtab builds and with the bound
  // given for its table.
  obj->symbol_count = 3;
  struct stat statbuf;
  if (kel_stat(obj, &statbuf) != 0) {
    kel_set_error(kel_error_system_call);
    return nullptr;
  }
  kel_section *sec = kel_make_section_with_flags(obj, ".data", data_section_flags);
  if (sec == nullptr) return nullptr;
  sec->vma = 0;
  // A zero or negative size from the stat call gives an empty section; the cast alone would turn a
  // negative one into a huge unsigned size.
  sec->size = statbuf.st_size > 0 ? static_cast<uint64_t>(statbuf.st_size) : 0;
  sec->file_offset = 0;
  // binary_canonicalize_symtab takes the section back from here to get its size.
  obj->format_data = sec;
  return obj->target;
}

// The offset is used directly as a file position because the only section made on reading starts
// at file offset 0. A short read counts as failure.
bool binary_get_section_contents(kel *obj, kel_section *, void *location,
                                 kel_file_ptr offset, kel_size_type count) {
  if (kel_seek(obj, offset, SEEK_SET) != 0) return false;
  return kel_bread(location, count, obj) == static_cast<kel_file_ptr>(count);
}

// Three symbol pointers and the closing null pointer, so 32 bytes where a pointer takes 8.
long binary_get_symtab_upper_bound(kel *) {
  return (3 + 1) * static_cast<long>(sizeof(kel_symbol *));
}

// "_binary_<file name>_<suffix>" with every byte that is not an ASCII
// letter or digit turned into '_'; the empty string when the pool is
// exhausted.
const char *mangle_name(kel *obj, const char *suffix) {
  const char *filename = obj->filename != nullptr ? obj->filename : "";
  // The 10 covers "_binary_" (8), the second '_' and the final NUL. For "a.bin" and "start" the
  // size is 5 + 5 + 10 = 20, and the result is "_binary_a_bin_start", 19 characters long.
  const size_t size = std::strlen(filename) + std::strlen(suffix) + 10;
  char *buf = static_cast<char *>(kel_alloc(obj, size));
  if (buf == nullptr) return "";
  std::snprintf(buf, size, "_binary_%s_%s", filename, suffix);
  for (char *p = buf; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z');
    if (!alnum) *p = '_';
  }
  return buf;
}

long binary_canonicalize_symtab(kel *obj, kel_symbol **alocation) {
  auto *sec = static_cast<kel_section *>(obj->format_data);
  // The format data is null unless binary_object_p has stored the section there.
  if (sec == nullptr || obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  auto *syms = static_cast<kel_symbol *>(kel_zalloc2(obj, 3, sizeof(kel_symbol)));
  if (syms == nullptr) return -1;
  const char *suffixes[3] = {"start", "end", "size"};
  // For a 100-byte file, start is .data + 0, end is .data + 100 and size is the plain number 100.
  // The size belongs to the absolute section because it is a length, not a place in .data.
  const kel_vma values[3] = {0, sec->size, sec->size};
  kel_section *sections[3] = {sec, sec, kel_abs_section_ptr};
  for (int i = 0; i < 3; ++i) {
    syms[i].owner = obj;
    syms[i].name = mangle_name(obj, suffixes[i]);
    syms[i].value = values[i];
    syms[i].flags = KEL_SYM_GLOBAL;
    syms[i].section = sections[i];
    syms[i].client_word.p = nullptr;
    alocation[i] = &syms[i];
  }
  // The table ends with a null pointer that the returned count leaves out.
  alocation[3] = nullptr;
  return 3;
}

void binary_get_symbol_info(kel *, kel_symbol *symbol, kel_symbol_info_record *ret) {
  kel_symbol_info(symbol, ret);
}

// All three flags must be present, and an empty section does not count, so it cannot pull down the
// lowest address that becomes file offset 0.
bool loadable_with_contents(const kel_section *s) {
  return (s->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) ==
             (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS) &&
         (s->flags & KEL_SEC_NEVER_LOAD) == 0 && s->size != 0;
}

// Section flags, sizes and load addresses must be final before the first call with a non-zero
// count, because that call computes the offsets once for the whole object.
bool binary_set_section_contents(kel *obj, kel_section *sec, const void *location,
                                 kel_file_ptr offset, kel_size_type count) {
  if (count == 0) return true;
  if (!obj->output_started) {
    bool found = false;
    kel_vma low = 0;
    // Finds the lowest load address among the loadable sections. With sections at 0x8000 and
    // 0x8100 it is 0x8000, giving offsets 0 and 0x100. If none qualifies, low stays 0 and offsets
    // equal the load addresses.
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if (loadable_with_contents(s) && (!found || s->lma < low)) {
        low = s->lma;
        found = true;
      }
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
      s->file_offset = static_cast<kel_file_ptr>(s->lma - low);
      // This test does not ask for KEL_SEC_LOAD, unlike the search for the lowest address. An
      // allocated section with contents that is not loaded can therefore lie below low and get a
      // negative offset.
      if ((s->flags & (KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS)) ==
              (KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS) &&
          (s->flags & KEL_SEC_NEVER_LOAD) == 0 && s->size != 0 && s->file_offset < 0)
        _kel_report("Warning: Writing section `%s' to huge (ie negative) file offset 0x%lx.",
                    static_cast<const char *>(s->name),
                    static_cast<unsigned long>(s->file_offset));
    }
    obj->output_started = 1;
  }
  // Either flag is enough for the bytes to be written. Sections with neither, such as debugging
  // data, are dropped and success is reported, so a caller can pass every section through.
  if ((sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD)) == 0 ||
      (sec->flags & KEL_SEC_NEVER_LOAD) != 0)
    return true;
  return _kel_generic_set_section_contents(obj, sec, location, offset, count);
}

int binary_sizeof_headers(kel *, kel_link_info *) { return 0; }

constexpr kel_target make_binary_vec() {
  kel_target t = kel_with_archive_stat_slot(kel_target_from_defaults(
      kel_simple::constants("binary", kel_flavour_unknown, kel_simple::binary_file_flags,
                            kel_simple::binary_section_flags, 255)));
  t.check_format[kel_format_object] = binary_object_p;
  t.set_format[kel_format_object] = binary_mkobject;
  // Nothing is left to do at close, as the bytes went out in binary_set_section_contents.
  t.write_contents[kel_format_object] = kel_true;
  t.get_section_contents = binary_get_section_contents;
  t.get_symtab_upper_bound = binary_get_symtab_upper_bound;
  t.canonicalize_symtab = binary_canonicalize_symtab;
  t.get_symbol_info = binary_get_symbol_info;
  t.set_section_contents = binary_set_section_contents;
  t.sizeof_headers = binary_sizeof_headers;
  return t;
}

}  // namespace

extern "C" {
// constinit requires the vector to be built at compile time, so make_binary_vec and the helpers it
// calls must stay constexpr.
KEL_API constinit const kel_target binary_vec = make_binary_vec();
}
