// Turning the decoded headers of a COFF-family file into an open object:
// file flags, per-object data through the back end, and one section per
// section header (long names from the string table, debugging sections
// prepared for compression or decompression).  Also the small operations
// that do not depend on the PE variant.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/compress.h"
#include "kel/link.h"

using kel_coff::backend;

// ---- Access to the format records ----

KEL_API kel_coff_object_data *kel_coff_data(const kel *obj) {
  // Returns null unless the object has a target of the COFF flavour and its format data is already
  // set. The callers below rely on that null to tell a foreign or not yet recognised object from a
  // COFF one.
  if (obj == nullptr || obj->target == nullptr ||
      obj->target->flavour != kel_flavour_coff || obj->format_data == nullptr)
    return nullptr;
  return static_cast<kel_coff_object_data *>(obj->format_data);
}

KEL_API kel_pe_object_data *kel_pe_data(const kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr || c->is_pe == 0) return nullptr;
  // The cast needs the COFF record to sit at the very start of the PE record, so is_pe may be
  // nonzero only in a record that was allocated as the larger PE type.
  return reinterpret_cast<kel_pe_object_data *>(c);
}

KEL_API kel_coff_section_data *kel_coff_section_data_of(const kel_section *sec) {
  // The owner is tested first because format_data is untyped: only in a section of a COFF object
  // may it be read as this record. The result can still be null, since the record is made on
  // demand, as find_comdat_symbol does.
  if (sec == nullptr || kel_coff_data(sec->owner) == nullptr) return nullptr;
  return static_cast<kel_coff_section_data *>(sec->format_data);
}

KEL_API const char *_kel_coff_section_comdat_name(const kel_section *sec) {
  const kel_coff_section_data *data = kel_coff_section_data_of(sec);
  if (data == nullptr || data->comdat == nullptr) return nullptr;
  return data->comdat->name;
}

// ---- Header decoders shared by both variants ----

// RAW is the PE signature and the COFF file header after it.
KEL_API void coff_swap_filehdr_in(kel *obj, const void *raw,
                                  coff_filehdr *in) {
  const kel_record_io io(obj);
  // RAW starts at the signature, so the COFF header is reached through the record that holds both.
  // A pointer to the bare file header would be decoded four bytes too far on.
  const coff_external_filehdr &ext =
      kel_record_at<pe_external_nt_headers>(raw)->FileHeader;
  in->f_magic = static_cast<uint16_t>(io.get(ext.Machine));
  in->f_nscns = static_cast<uint32_t>(io.get(ext.NumberOfSections));
  in->f_timdat = io.get(ext.TimeDateStamp);
  in->f_symptr = io.get(ext.PointerToSymbolTable);
  in->f_nsyms = io.get(ext.NumberOfSymbols);
  in->f_opthdr = static_cast<uint16_t>(io.get(ext.SizeOfOptionalHeader));
  in->f_flags = static_cast<uint16_t>(io.get(ext.Characteristics));
  // A symbol count without a table means no symbols.
  if (in->f_nsyms != 0 && in->f_symptr == 0) {
    in->f_nsyms = 0;
    // The flag has to agree with the zeroed count, because coff_real_object_p turns a clear bit
    // into KEL_FLAG_LOCALS.
    in->f_flags |= IMAGE_FILE_LOCAL_SYMS_STRIPPED;
  }
}

KEL_API void coff_swap_reloc_in(kel *obj, const void *raw, coff_reloc *in) {
  const kel_record_io io(obj);
  const auto *ext = kel_record_at<coff_external_reloc>(raw);
  in->r_vaddr = io.get(ext->VirtualAddress);
  // The index is read as signed, so a stored 0xffffffff becomes -1 and not a huge positive index.
  in->r_symndx = io.get_signed(ext->SymbolTableIndex);
  in->r_type = static_cast<uint16_t>(io.get(ext->Type));
  // The record holds no such fields; they are zeroed so that nothing is left over from an earlier
  // use of IN.
  in->r_size = 0;
  in->r_extern = 0;
  in->r_offset = 0;
}

// ---- The string table ----

KEL_API char *_kel_coff_read_string_table(kel *obj) {
  kel_coff_object_data *c = kel_coff_data(obj);
  if (c == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  // The table is read once and then shared. After _kel_coff_free_symbols has cleared the pointer,
  // the next call reads the file again.
  if (c->strings != nullptr) return c->strings;
  if (c->symbol_table_offset == 0) {
    kel_set_error(kel_error_no_symbols);
    return nullptr;
  }
  const kel_coff_backend_data *bd = backend(obj);
  uint64_t symbytes;
  uint64_t pos;
  // The string table follows the last symbol record directly. With the symbols at 0x400 and 10
  // records of 18 bytes, it starts at 0x400 + 180 = 0x4b4. Count and offset both come from the
  // file, so each step is checked for overflow, and the sum must also fit the signed type that
  // kel_seek takes.
  if (__builtin_mul_overflow(c->raw_symbol_count, uint64_t{bd->symesz}, &symbytes) ||
      __builtin_add_overflow(static_cast<uint64_t>(c->symbol_table_offset),
                             symbytes, &pos) ||
      pos > static_cast<uint64_t>(INT64_MAX)) {
    kel_set_error(kel_error_file_truncated);
    return nullptr;
  }
  if (kel_seek(obj, static_cast<kel_file_ptr>(pos), SEEK_SET) != 0)
    return nullptr;

  uint8_t word[4];
  // A file that ends right after its symbols has no length word. It is treated as a table of size
  // 4, that is, the length word alone and no strings. Read errors other than truncation still
  // fail.
  uint64_t size = 4;
  if (kel_bread(word, 4, obj) != 4) {
    if (kel_get_error() != kel_error_file_truncated) return nullptr;
  } else {
    size = kel_record_io(obj).get(word);
  }
  if (size < 4) {
    _kel_report("%B: bad string table size %lu", kel_diag_object(obj),
                static_cast<unsigned long>(size));
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  // The size comes from the file: it must fit in what follows.
  if (!kel_file_range_exists(obj, pos, size, kel_error_file_truncated)) return nullptr;
  // The table lives in the object's pool, released with the object.
  auto *strings = static_cast<char *>(kel_alloc(obj, size + 1));
  if (strings == nullptr) return nullptr;
  // The size counts its own four bytes, and offsets in symbols and headers count from there too.
  // The word is kept as zeros, so an offset below 4 gives an empty string and not the bytes of the
  // length.
  std::memset(strings, 0, 4);
  if (size > 4 && kel_bread(strings + 4, size - 4, obj) !=
                      static_cast<kel_file_ptr>(size - 4)) {
    kel_release(obj, strings);
    return nullptr;
  }
  // The extra byte ends a last string that has no terminator in the file, so strlen from an offset
  // inside the table stops within the allocation.
  strings[size] = '\0';
  c->strings = strings;
  c->strings_size = size;
  return strings;
}

// ---- Small operations ----

KEL_API bool kel_coff_set_long_section_names_allowed(kel *obj, int enable) {
  kel_coff::backend_mutable(obj)->long_section_names = enable != 0;
  return true;
}

KEL_API bool coff_link_output_has_begun(kel *obj, kel_link_info *) {
  return obj->output_started;
}

KEL_API bool coff_set_arch_mach(kel *obj, kel_architecture arch,
                                unsigned long machine) {
  // The default routine has to accept the pair first. After that an unknown architecture passes,
  // and otherwise the object must have ended up as kel_arch_i386.
  if (!kel_default_set_arch_mach(obj, arch, machine)) return false;
  if (arch == kel_arch_unknown) return true;
  return kel_get_arch(obj) == kel_arch_i386;
}

KEL_API int coff_sizeof_headers(kel *obj, kel_link_info *info) {
  const kel_coff_backend_data *bd = backend(obj);
  // With a file header of 24 bytes, three section headers of 40 and an optional header of 224, the
  // result is 24 + 120 + 224 = 368, or 144 for relocatable output. A null INFO counts as not
  // relocatable.
  uint64_t size = bd->filhsz + uint64_t{obj->section_count} * bd->scnhsz;
  if (info == nullptr || info->output_kind != KEL_LINK_OUTPUT_RELOCATABLE) size += bd->aoutsz;
  return static_cast<int>(size);
}

// ---- Sections ----

namespace {

// The inline name of the header read last, shared by the next headers
// of the same 8 bytes (objects have runs of sections of one name).
struct last_inline_name {
  char raw[8];
  const char *name = nullptr;
};

// The section name of header HDR: the inline 8 bytes, or a string-table
// name when the header names "/<decimal offset>".  Null on failure.
const char *section_name(kel *obj, const coff_scnhdr &hdr, last_inline_name *last) {
  const kel_coff_backend_data *bd = backend(obj);
  // Setting the value that is already there serves as a question: the result tells whether the
  // back end takes long names. If it does not, a name such as "/4" is kept as plain text.
  if (bd->set_long_section_names(obj, bd->long_section_names) &&
      hdr.s_name[0] == '/') {
    bd->set_long_section_names(obj, 1);
    char digits[8];
    std::memcpy(digits, hdr.s_name + 1, 7);
    digits[7] = '\0';
    char *end;
    errno = 0;
    const long offset = std::strtol(digits, &end, 10);
    // The whole rest of the field must be a number. "/4" gives offset 4, the first string after
    // the length word, while "/" or "/abc" falls through and is used as an inline name.
    if (digits[0] != '\0' && *end == '\0' && offset >= 0 && errno == 0) {
      const char *strings = _kel_coff_read_string_table(obj);
      if (strings == nullptr) return nullptr;
      const kel_coff_object_data *c = kel_coff_data(obj);
      // With a table of 10 bytes, offset 7 is the last one accepted, as 7 + 2 is below 10; offset
      // 8 is refused.
      if (static_cast<uint64_t>(offset) + 2 >= c->strings_size) {
        kel_set_error(kel_error_bad_value);
        return nullptr;
      }
      const char *s = strings + offset;
      const size_t len = std::strlen(s);  // the table ends with a NUL
      auto *copy = static_cast<char *>(kel_alloc(obj, len + 1));
      if (copy == nullptr) return nullptr;
      std::memcpy(copy, s, len + 1);
      return copy;
    }
  }
  // All 8 raw bytes are compared, and the match returns the earlier copy, so a run of equal names
  // costs one allocation. Sections can therefore share one name pointer, and its text must not be
  // edited in place.
  if (last->name != nullptr && std::memcmp(last->raw, hdr.s_name, 8) == 0) return last->name;
  // A name of exactly 8 characters has no terminator in the header, hence the ninth byte.
  auto *copy = static_cast<char *>(kel_alloc(obj, 9));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, hdr.s_name, 8);
  copy[8] = '\0';
  std::memcpy(last->raw, hdr.s_name, 8);
  last->name = copy;
  return copy;
}

// Tests a few characters only and relies on the caller having checked KEL_SEC_DEBUGGING.
// ".debug_info" has 'd' at 1 and '_' at 6, ".zdebug_info" has 'z' at 1 and '_' at 7. The length
// test comes first, so the indexes stay inside the string.
bool is_debug_section_name(const char *name) {
  const size_t len = std::strlen(name);
  return (len > 7 && name[1] == 'd' && name[6] == '_') ||
         (len > 8 && name[1] == 'z' && name[7] == '_');
}

bool make_a_section_from_file(kel *obj, coff_scnhdr *hdr, int target_index,
                              last_inline_name *last) {
  const kel_coff_backend_data *bd = backend(obj);
  const char *name = section_name(obj, *hdr, last);
  if (name == nullptr) return false;

  kel_section *sec = kel_make_section_anyway(obj, name);
  if (sec == nullptr) return false;
  sec->vma = hdr->s_vaddr;
  sec->lma = hdr->s_paddr;
  sec->size = hdr->s_size;
  sec->file_offset = static_cast<kel_file_ptr>(hdr->s_scnptr);
  sec->reloc_file_offset = static_cast<kel_file_ptr>(hdr->s_relptr);
  sec->reloc_count = hdr->s_nreloc;

  if (!bd->set_alignment_hook(obj, sec, hdr)) return false;

  sec->line_file_offset = static_cast<kel_file_ptr>(hdr->s_lnnoptr);
  sec->line_count = hdr->s_nlnno;
  sec->client_data = nullptr;
  sec->output_index = target_index;

  uint32_t flags = 0;
  // A failing hook does not stop the work here: its flags are still applied and the section is
  // completed, and the result is handed back at the end.
  const bool ok = bd->styp_to_sec_flags_hook(obj, hdr, name, sec, &flags);
  sec->flags = flags;

  if ((sec->flags & KEL_SEC_COFF_SHARED_LIBRARY) != 0) sec->line_count = 0;
  // These bits are added after the assignment above, which would otherwise wipe them out.
  if (hdr->s_nreloc != 0) sec->flags |= KEL_SEC_RELOC;
  if (hdr->s_scnptr != 0) sec->flags |= KEL_SEC_HAS_CONTENTS;

  if ((sec->flags & KEL_SEC_DEBUGGING) != 0 && is_debug_section_name(name)) {
    if (kel_is_section_compressed(obj, sec)) {
      if ((obj->flags & KEL_FLAG_DECOMPRESS) != 0) {
        if (!kel_init_section_decompress_status(obj, sec)) {
          _kel_report("%B: unable to initialize decompress status for section %s",
                      kel_diag_object(obj), name);
          return false;
        }
        if (name[1] == 'z') {
          const size_t len = std::strlen(name);
          // LEN bytes are enough because one character goes away. ".zdebug_info" has 12
          // characters; '.' plus the 11 bytes of "debug_info" with its terminator make 12.
          auto *renamed = static_cast<char *>(kel_alloc(obj, len));
          if (renamed == nullptr) return false;
          renamed[0] = '.';
          std::memcpy(renamed + 1, name + 2, len - 1);
          kel_rename_section(obj, sec, renamed);
        }
      }
    } else if ((obj->flags & KEL_FLAG_COMPRESS) != 0 && sec->size != 0) {
      if (!kel_init_section_compress_status(obj, sec)) {
        _kel_report("%B: unable to initialize compress status for section %s",
                    kel_diag_object(obj), name);
        return false;
      }
      if (sec->compression_state == 1 && name[1] != 'z') {
        const size_t len = std::strlen(name);
        // One character is added, so ".debug_info" with 11 characters needs 13 bytes for
        // ".zdebug_info" and its terminator.
        auto *renamed = static_cast<char *>(kel_alloc(obj, len + 2));
        if (renamed == nullptr) return false;
        renamed[0] = '.';
        renamed[1] = 'z';
        std::memcpy(renamed + 2, name + 1, len);
        kel_rename_section(obj, sec, renamed);
      }
    }
  }
  return ok;
}

}  // namespace

KEL_API const kel_target *coff_real_object_p(kel *obj, unsigned nscns,
                                             coff_filehdr *filehdr,
                                             coff_aouthdr *aouthdr) {
  const kel_coff_backend_data *bd = backend(obj);
  // Flags, start address and format data are saved before anything changes, so that a failed
  // attempt can put them back and another candidate format can be tried.
  const uint32_t oflags = obj->flags;
  const kel_vma ostart = obj->start_address;
  void *const otdata = obj->format_data;
  void *tdata = nullptr;

  const uint16_t f = filehdr->f_flags;
  if ((f & IMAGE_FILE_RELOCS_STRIPPED) == 0) obj->flags |= KEL_FLAG_RELOCS;
  if ((f & IMAGE_FILE_EXECUTABLE_IMAGE) != 0)
    obj->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED;
  if ((f & IMAGE_FILE_LINE_NUMS_STRIPPED) == 0) obj->flags |= KEL_FLAG_LINE_NUMBERS;
  if ((f & IMAGE_FILE_LOCAL_SYMS_STRIPPED) == 0) obj->flags |= KEL_FLAG_LOCALS;

  obj->symbol_count = static_cast<uint32_t>(filehdr->f_nsyms);
  if (obj->symbol_count != 0) obj->flags |= KEL_FLAG_SYMBOLS;
  obj->start_address = aouthdr != nullptr ? aouthdr->entry : 0;

  {
    tdata = bd->mkobject_hook(obj, filehdr, aouthdr);
    if (tdata == nullptr) goto fail;

    // The section table: its size is checked against what the file holds
    // before any memory is committed for it.
    const uint64_t readsize = uint64_t{nscns} * bd->scnhsz;
    uint8_t *raw = nullptr;
    if (readsize != 0) {
      // The section table is expected at the current read position, so the caller must have
      // consumed exactly the file header and the optional header.
      if (!kel_file_range_exists(obj, obj->position, readsize, kel_error_wrong_format)) goto fail;
      raw = static_cast<uint8_t *>(kel_alloc(obj, readsize));
      if (raw == nullptr) goto fail;
      if (kel_bread(raw, readsize, obj) != static_cast<kel_file_ptr>(readsize)) {
        if (kel_get_error() != kel_error_system_call)
          kel_set_error(kel_error_wrong_format);
        goto fail;
      }
    }
    if (!bd->set_arch_mach_hook(obj, filehdr)) goto fail;

    last_inline_name last;
    for (unsigned i = 0; i < nscns; ++i) {
      coff_scnhdr hdr{};
      bd->swap_scnhdr_in(obj, raw + uint64_t{i} * bd->scnhsz, &hdr);
      // Section numbers start at 1, because symbols use 0 for "undefined". The index in the header
      // table plus one becomes output_index, the key by which symbols find their section.
      if (!make_a_section_from_file(obj, &hdr, static_cast<int>(i + 1), &last))
        goto fail;
    }
    return obj->target;
  }

fail:
  // Nothing of the attempt stays reachable from the object.
  kel_section_list_clear(obj);
  if (tdata != nullptr) kel_release(obj, tdata);
  obj->format_data = otdata;
  obj->flags = oflags;
  obj->start_address = ostart;
  return nullptr;
}

KEL_API const kel_target *coff_object_p(kel *obj) {
  const kel_coff_backend_data *bd = backend(obj);
  auto wrong = [] {
    // A real I/O error is left in place; other read failures mean that the file is not of this
    // format.
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_wrong_format);
    return static_cast<const kel_target *>(nullptr);
  };
  if (bd->filhsz == 0 || bd->filhsz > 4096 || bd->aoutsz > 4096) return wrong();
  auto *fbuf = static_cast<uint8_t *>(kel_alloc(obj, bd->filhsz));
  if (fbuf == nullptr) return nullptr;
  if (kel_bread(fbuf, bd->filhsz, obj) != static_cast<kel_file_ptr>(bd->filhsz)) {
    kel_release(obj, fbuf);
    return wrong();
  }
  coff_filehdr filehdr{};
  bd->swap_filehdr_in(obj, fbuf, &filehdr);
  // The buffer is given back before the later steps allocate from the same pool. The optional
  // header's buffer below follows the same order.
  kel_release(obj, fbuf);

  // The optional header is read into a buffer of aoutsz bytes, so a longer one has to be refused
  // before the read.
  if (!bd->bad_format_hook(obj, &filehdr) || filehdr.f_opthdr > bd->aoutsz) {
    kel_set_error(kel_error_wrong_format);
    return nullptr;
  }
  coff_aouthdr aouthdr{};
  coff_aouthdr *opt = nullptr;
  if (filehdr.f_opthdr != 0) {
    // The buffer is zeroed and of full size, so a shorter optional header decodes with its missing
    // trailing fields as zero.
    auto *abuf = static_cast<uint8_t *>(kel_zalloc(obj, bd->aoutsz));
    if (abuf == nullptr) return nullptr;
    if (kel_bread(abuf, filehdr.f_opthdr, obj) !=
        static_cast<kel_file_ptr>(filehdr.f_opthdr)) {
      kel_release(obj, abuf);
      return nullptr;
    }
    bd->swap_aouthdr_in(obj, abuf, &aouthdr);
    kel_release(obj, abuf);
    opt = &aouthdr;
  }
  return coff_real_object_p(obj, filehdr.f_nscns, &filehdr, opt);
}
