// The PE image half of the COFF back end, written once and built for
// PE32 (kel_coff::pe32) and PE32+ (kel_coff::pe32plus): the optional
// header decoder, the per-object data and the image recogniser.
#ifndef KEL_COFF_PEICODE_H
#define KEL_COFF_PEICODE_H

#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"

namespace kel_coff {

// Reads the CodeView record of the debug directory of an accepted image
// and stores its signature as the object's build id (coff/pe-build-id.cpp).
void pe_read_build_id(kel *obj, const pe_opthdr &opthdr);

template <class V>
struct peicode {
  // ---- Optional header ----

  static void swap_aouthdr_in(kel *obj, const void *ext, coff_aouthdr *a) {
    const auto *p = static_cast<const uint8_t *>(ext);
    pe_opthdr &pe = a->pe;
    a->magic = h16(obj, p + 0);
    a->vstamp = h16(obj, p + 2);
    a->tsize = h32(obj, p + 4);
    a->dsize = h32(obj, p + 8);
    a->bsize = h32(obj, p + 12);
    a->entry = h32(obj, p + 16);
    a->text_start = h32(obj, p + 20);
    if constexpr (!V::is64) a->data_start = h32(obj, p + 24);

    pe.Magic = a->magic;
    pe.MajorLinkerVersion = p[2];
    pe.MinorLinkerVersion = p[3];
    pe.SizeOfCode = a->tsize;
    pe.SizeOfInitializedData = a->dsize;
    pe.SizeOfUninitializedData = a->bsize;
    pe.AddressOfEntryPoint = a->entry;
    pe.BaseOfCode = a->text_start;

    // Fields after ImageBase sit 4 bytes later in PE32+ up to the stack
    // sizes, whose words are 8 bytes wide there.
    if constexpr (V::is64) {
      pe.ImageBase = h64(obj, p + 24);
    } else {
      pe.BaseOfData = a->data_start;
      pe.ImageBase = h32(obj, p + 28);
    }
    pe.SectionAlignment = h32(obj, p + 32);
    pe.FileAlignment = h32(obj, p + 36);
    pe.MajorOperatingSystemVersion = h16(obj, p + 40);
    pe.MinorOperatingSystemVersion = h16(obj, p + 42);
    pe.MajorImageVersion = h16(obj, p + 44);
    pe.MinorImageVersion = h16(obj, p + 46);
    pe.MajorSubsystemVersion = h16(obj, p + 48);
    pe.MinorSubsystemVersion = h16(obj, p + 50);
    pe.Reserved1 = h32(obj, p + 52);
    pe.SizeOfImage = h32(obj, p + 56);
    pe.SizeOfHeaders = h32(obj, p + 60);
    pe.CheckSum = h32(obj, p + 64);
    pe.Subsystem = h16(obj, p + 68);
    pe.DllCharacteristics = h16(obj, p + 70);
    size_t dir;
    if constexpr (V::is64) {
      pe.SizeOfStackReserve = h64(obj, p + 72);
      pe.SizeOfStackCommit = h64(obj, p + 80);
      pe.SizeOfHeapReserve = h64(obj, p + 88);
      pe.SizeOfHeapCommit = h64(obj, p + 96);
      pe.LoaderFlags = h32(obj, p + 104);
      pe.NumberOfRvaAndSizes = h32(obj, p + 108);
      dir = 112;
    } else {
      pe.SizeOfStackReserve = h32(obj, p + 72);
      pe.SizeOfStackCommit = h32(obj, p + 76);
      pe.SizeOfHeapReserve = h32(obj, p + 80);
      pe.SizeOfHeapCommit = h32(obj, p + 84);
      pe.LoaderFlags = h32(obj, p + 88);
      pe.NumberOfRvaAndSizes = h32(obj, p + 92);
      dir = 96;
    }

    if (pe.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES) {
      _kel_report(
          "%B: aout header specifies an invalid number of data-directory "
          "entries: %d",
          kel_diag_object(obj), static_cast<int>(pe.NumberOfRvaAndSizes));
      kel_set_error(kel_error_bad_value);
      pe.NumberOfRvaAndSizes = 0;
    }
    for (unsigned i = 0; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i) {
      pe_data_directory &d = pe.DataDirectory[i];
      d.VirtualAddress = 0;
      d.Size = 0;
      if (i >= pe.NumberOfRvaAndSizes) continue;
      d.Size = h32(obj, p + dir + 8 * i + 4);
      if (d.Size != 0) d.VirtualAddress = h32(obj, p + dir + 8 * i);
    }

    if (a->entry != 0) a->entry = V::addr(a->entry + pe.ImageBase);
    if (a->tsize != 0) a->text_start = V::addr(a->text_start + pe.ImageBase);
    if constexpr (!V::is64)
      if (a->dsize != 0) a->data_start = V::addr(a->data_start + pe.ImageBase);
  }

  // ---- Per-object data ----

  static bool mkobject(kel *obj) {
    auto *pe = static_cast<kel_pe_object_data *>(
        kel_zalloc(obj, sizeof(kel_pe_object_data)));
    if (pe == nullptr) return false;
    obj->format_data = pe;
    pe->coff.is_pe = 1;
    // The base-relocation predicate arrives with the relocation code.
    pe->in_reloc_p = nullptr;
    std::memset(&pe->pe_opthdr, 0, sizeof pe->pe_opthdr);
    return true;
  }

  static void *mkobject_hook(kel *obj, const coff_filehdr *f,
                             const coff_aouthdr *a) {
    if (!mkobject(obj)) return nullptr;
    kel_pe_object_data *pe = pe_data(obj);
    kel_coff_object_data &c = pe->coff;
    c.symbol_table_offset = static_cast<kel_file_ptr>(f->f_symptr);
    c.type_base_mask = 15;
    c.type_base_shift = 4;
    c.type_derived_mask = 0x30;
    c.type_derived_shift = 2;
    c.timestamp = static_cast<int64_t>(f->f_timdat);
    c.sym_entry_size = COFF_SYMESZ;
    c.aux_entry_size = COFF_AUXESZ;
    c.line_entry_size = COFF_LINESZ;
    c.raw_index_count = static_cast<int>(f->f_nsyms);
    c.raw_symbol_count = f->f_nsyms;
    c.strings_size = 0;
    pe->file_header_flags_read = f->f_flags;
    pe->is_dll = (f->f_flags & IMAGE_FILE_DLL) != 0;
    if ((f->f_flags & IMAGE_FILE_DEBUG_STRIPPED) == 0) obj->flags |= KEL_FLAG_DEBUG;
    if (a != nullptr) pe->pe_opthdr = a->pe;
    return pe;
  }

  // ---- Recognition ----

  static const kel_target *refuse() {
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_wrong_format);
    return nullptr;
  }

  static bool read_at(kel *obj, kel_file_ptr where, void *buf, size_t size) {
    return kel_read_exact_at(obj, static_cast<uint64_t>(where), buf, size, kel_error_wrong_format);
  }

  static const kel_target *object_p(kel *obj) {
    const kel_coff_backend_data *bd = backend(obj);

    // 1-2: a short import-library member starts with the words 0, 0xffff
    // and version 0.
    uint8_t head[6];
    if (!read_at(obj, 0, head, sizeof head)) return refuse();
    if (h16(obj, head) == IMPORT_OBJECT_HDR_SIG1 &&
        h16(obj, head + 2) == IMPORT_OBJECT_HDR_SIG2 &&
        h16(obj, head + 4) == 0) {
      // Import-library members are not read by this target yet.
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // 3: the DOS header and stub.
    uint8_t dos[PE_DOS_HEADER_SIZE + PE_DOS_STUB_SIZE];
    if (!read_at(obj, 0, dos, sizeof dos)) return refuse();
    if (h16(obj, dos) != IMAGE_DOS_SIGNATURE) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // 4: the PE signature and the COFF file header.
    const uint32_t lfanew = h32(obj, dos + PE_DOS_LFANEW_OFFSET);
    uint8_t nt[PE_SIGNATURE_AND_FILHSZ];
    if (!read_at(obj, lfanew, nt, sizeof nt)) return refuse();
    if (h32(obj, nt) != IMAGE_NT_SIGNATURE) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // 5-6: machine and optional-header size.
    coff_filehdr filehdr{};
    bd->swap_filehdr_in(obj, nt, &filehdr);
    if (!bd->bad_format_hook(obj, &filehdr) || filehdr.f_opthdr > bd->aoutsz) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // 7: the optional header, zero-padded to its full size.
    coff_aouthdr aouthdr{};
    coff_aouthdr *opt = nullptr;
    if (filehdr.f_opthdr != 0) {
      const size_t size = filehdr.f_opthdr;
      const size_t bufsize = size > V::aoutsz ? size : V::aoutsz;
      auto *buf = static_cast<uint8_t *>(kel_zalloc(obj, bufsize));
      if (buf == nullptr) return nullptr;
      if (kel_bread(buf, size, obj) != static_cast<kel_file_ptr>(size))
        return refuse();
      kel_set_error(kel_error_none);
      bd->swap_aouthdr_in(obj, buf, &aouthdr);
      if (kel_get_error() != kel_error_none) return nullptr;
      opt = &aouthdr;
    }

    // 8: sections and per-object data.
    const kel_target *result =
        coff_real_object_p(obj, filehdr.f_nscns, &filehdr, opt);
    if (result == nullptr) return nullptr;

    // 9: the build id, when the image has a CodeView record.
    if (opt != nullptr) pe_read_build_id(obj, opt->pe);
    return result;
  }
};

}  // namespace kel_coff

#endif  // KEL_COFF_PEICODE_H
