// The PE image half of the COFF back end, written once and built for
// PE32 (kel_coff::pe32) and PE32+ (kel_coff::pe32plus): the optional
// header decoder, the per-object data and the image recogniser.
#ifndef KEL_COFF_PEICODE_H
#define KEL_COFF_PEICODE_H

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "coff/pe-ilf.h"
#include "coff/pe-relocs.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"

namespace kel_coff {

// Reads the CodeView record of the debug directory of an accepted image
// and stores its signature as the object's build id (coff/pe-build-id.cpp).
void pe_read_build_id(kel *obj, const pe_opthdr &opthdr);

// Recognises PE images and decodes their headers, with V supplying the optional header layout, its
// size, the 64-bit switch and the address conversion. object_p drives the work: it rejects a file
// at the first header that does not fit, decodes the optional header through the back end's hook,
// and hands the result to coff_real_object_p before the build id is read. Decoding reports failure
// through the library's error state alone, so the order in which that state is cleared and tested
// matters. What is learnt about an object is kept in its format_data, allocated by mkobject and
// filled from the headers by mkobject_hook.
template <class V>
struct peicode {
  // ---- Optional header ----

  static void swap_aouthdr_in(kel *obj, const void *raw, coff_aouthdr *a) {
    // The header is decoded into two views: the generic COFF fields of a, and the PE copy in
    // a->pe. The PE copy keeps addresses relative to the image base, as the file has them; the
    // COFF fields become absolute at the end.
    const kel_record_io io(obj);
    const auto *ext = kel_record_at<typename V::opthdr>(raw);
    pe_opthdr &pe = a->pe;
    a->magic = static_cast<uint16_t>(io.get(ext->Magic));
    // The two linker-version bytes are the COFF version stamp.
    a->vstamp = static_cast<uint16_t>(ext->MajorLinkerVersion[0] |
                                      ext->MinorLinkerVersion[0] << 8);
    a->tsize = io.get(ext->SizeOfCode);
    a->dsize = io.get(ext->SizeOfInitializedData);
    a->bsize = io.get(ext->SizeOfUninitializedData);
    a->entry = io.get(ext->AddressOfEntryPoint);
    a->text_start = io.get(ext->BaseOfCode);
    // The PE32+ header has no BaseOfData, so data_start keeps whatever the caller put there;
    // object_p passes a zeroed structure.
    if constexpr (!V::is64) a->data_start = io.get(ext->BaseOfData);

    // These copies must be taken before the image base is added to the COFF fields below, or the
    // PE view would hold absolute addresses.
    pe.Magic = a->magic;
    pe.MajorLinkerVersion = ext->MajorLinkerVersion[0];
    pe.MinorLinkerVersion = ext->MinorLinkerVersion[0];
    pe.SizeOfCode = a->tsize;
    pe.SizeOfInitializedData = a->dsize;
    pe.SizeOfUninitializedData = a->bsize;
    pe.AddressOfEntryPoint = a->entry;
    pe.BaseOfCode = a->text_start;
    if constexpr (!V::is64) pe.BaseOfData = a->data_start;
    pe.ImageBase = io.get(ext->ImageBase);
    pe.SectionAlignment = io.get(ext->SectionAlignment);
    pe.FileAlignment = io.get(ext->FileAlignment);
    pe.MajorOperatingSystemVersion =
        static_cast<uint16_t>(io.get(ext->MajorOperatingSystemVersion));
    pe.MinorOperatingSystemVersion =
        static_cast<uint16_t>(io.get(ext->MinorOperatingSystemVersion));
    pe.MajorImageVersion = static_cast<uint16_t>(io.get(ext->MajorImageVersion));
    pe.MinorImageVersion = static_cast<uint16_t>(io.get(ext->MinorImageVersion));
    pe.MajorSubsystemVersion =
        static_cast<uint16_t>(io.get(ext->MajorSubsystemVersion));
    pe.MinorSubsystemVersion =
        static_cast<uint16_t>(io.get(ext->MinorSubsystemVersion));
    pe.Reserved1 = static_cast<uint32_t>(io.get(ext->Reserved1));
    pe.SizeOfImage = io.get(ext->SizeOfImage);
    pe.SizeOfHeaders = io.get(ext->SizeOfHeaders);
    pe.CheckSum = static_cast<uint32_t>(io.get(ext->CheckSum));
    pe.Subsystem = static_cast<uint16_t>(io.get(ext->Subsystem));
    pe.DllCharacteristics = static_cast<uint16_t>(io.get(ext->DllCharacteristics));
    pe.SizeOfStackReserve = io.get(ext->SizeOfStackReserve);
    pe.SizeOfStackCommit = io.get(ext->SizeOfStackCommit);
    pe.SizeOfHeapReserve = io.get(ext->SizeOfHeapReserve);
    pe.SizeOfHeapCommit = io.get(ext->SizeOfHeapCommit);
    pe.LoaderFlags = static_cast<uint32_t>(io.get(ext->LoaderFlags));
    pe.NumberOfRvaAndSizes = static_cast<uint32_t>(io.get(ext->NumberOfRvaAndSizes));

    // A count beyond the table is reported and then replaced by 0, so the loop below reads no
    // entry from the file. Decoding still runs to its end; object_p notices the error set here and
    // refuses the image.
    if (pe.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES) {
      _kel_report(
          "%B: aout header specifies an invalid number of data-directory "
          "entries: %d",
          kel_diag_object(obj), static_cast<int>(pe.NumberOfRvaAndSizes));
      kel_set_error(kel_error_bad_value);
      pe.NumberOfRvaAndSizes = 0;
    }
    // The loop covers the whole table, not just the stated count, so that unused entries end up
    // zero. With a count of 2, entries 0 and 1 are read and the rest are cleared.
    for (unsigned i = 0; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i) {
      pe_data_directory &d = pe.DataDirectory[i];
      d.VirtualAddress = 0;
      d.Size = 0;
      if (i >= pe.NumberOfRvaAndSizes) continue;
      d.Size = io.get(ext->DataDirectory[i].Size);
      // An entry of size 0 loses its address too, so a nonzero VirtualAddress here implies a
      // nonzero Size.
      if (d.Size != 0) d.VirtualAddress = io.get(ext->DataDirectory[i].VirtualAddress);
    }

    // An entry of 0 means there is no entry point and must stay 0 instead of turning into the
    // image base. Otherwise 0x1000 with an image base of 0x400000 becomes V::addr(0x401000).
    if (a->entry != 0) a->entry = V::addr(a->entry + pe.ImageBase);
    // The test is on the size, not on the address: with no code, text_start stays relative to the
    // image base. The same goes for data_start below.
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
    if constexpr (V::is64)
      pe->in_reloc_p = amd64_in_reloc_p;
    else
      pe->in_reloc_p = i386_in_reloc_p;
    std::memset(&pe->pe_opthdr, 0, sizeof pe->pe_opthdr);
    return true;
  }

  static void *mkobject_hook(kel *obj, const coff_filehdr *f,
                             const coff_aouthdr *a) {
    // A null a means the file has no optional header; pe_opthdr then stays zeroed as mkobject left
    // it.
    if (!mkobject(obj)) return nullptr;
    kel_pe_object_data *pe = pe_data(obj);
    kel_coff_object_data &c = pe->coff;
    c.symbol_table_offset = static_cast<kel_file_ptr>(f->f_symptr);
    // A COFF symbol type has its base type in the low four bits and derived types in two-bit
    // groups above. Type 0x24 splits into base 0x24 & 15 = 4 and first derivation (0x24 & 0x30) >>
    // 4 = 2, a function.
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
    // The header bit is negative, so the object flag means only that debug data was not declared
    // stripped, not that some was found.
    if ((f->f_flags & IMAGE_FILE_DEBUG_STRIPPED) == 0) obj->flags |= KEL_FLAG_DEBUG;
    if (a != nullptr) pe->pe_opthdr = a->pe;
    c.has_optional_header = a != nullptr;
    return pe;
  }

  // ---- Recognition ----

  static const kel_target *refuse() {
    // A system call error is kept, so that a real I/O failure is not reported as a mere format
    // mismatch.
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_wrong_format);
    return nullptr;
  }

  static bool read_at(kel *obj, kel_file_ptr where, void *buf, size_t size) {
    return kel_read_exact_at(obj, static_cast<uint64_t>(where), buf, size, kel_error_wrong_format);
  }

  static const kel_target *object_p(kel *obj) {
    const kel_coff_backend_data *bd = backend(obj);

    // A short import-library member starts with the words 0 and 0xffff
    // and version 0.
    const kel_record_io io(obj);
    // Only the fields before Machine are read; the rest of imp stays uninitialised and must not be
    // used.
    pe_external_import_header imp;
    if (!read_at(obj, 0, &imp, offsetof(pe_external_import_header, Machine)))
      return refuse();
    // The version test matters because other anonymous object formats share the two signature
    // words but carry a nonzero version.
    if (io.get(imp.Sig1) == IMPORT_OBJECT_HDR_SIG1 &&
        io.get(imp.Sig2) == IMPORT_OBJECT_HDR_SIG2 && io.get(imp.Version) == 0) {
      return ilf_object_p(obj, V::is64);
    }

    // The DOS header and its stub.
    struct {
      pe_external_dos_header header;
      uint8_t stub[PE_DOS_STUB_SIZE];
    } dos;
    static_assert(sizeof dos == PE_DOS_HEADER_SIZE + PE_DOS_STUB_SIZE);
    // Header and stub are read in one piece, so a file too short to hold both is refused whatever
    // its e_lfanew says.
    if (!read_at(obj, 0, &dos, sizeof dos)) return refuse();
    if (io.get(dos.header.e_magic) != IMAGE_DOS_SIGNATURE) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // The PE signature and the COFF file header, where the DOS header says.
    pe_external_nt_headers nt;
    if (!read_at(obj, static_cast<kel_file_ptr>(io.get(dos.header.e_lfanew)), &nt,
                 sizeof nt))
      return refuse();
    if (io.get(nt.Signature) != IMAGE_NT_SIGNATURE) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // The machine, and an optional header no larger than the variant's.
    coff_filehdr filehdr{};
    // The hook receives the whole block, signature included, not a pointer to the file header
    // inside it.
    bd->swap_filehdr_in(obj, &nt, &filehdr);
    // Despite its name, bad_format_hook returns true for an acceptable header. The size test also
    // bounds the allocation and read below.
    if (!bd->bad_format_hook(obj, &filehdr) || filehdr.f_opthdr > bd->aoutsz) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }

    // The optional header, zero-padded to its full size.
    coff_aouthdr aouthdr{};
    coff_aouthdr *opt = nullptr;
    if (filehdr.f_opthdr != 0) {
      const size_t size = filehdr.f_opthdr;
      // A shorter header is accepted, and the zeroed tail lets the decoder read a full structure.
      // If V::aoutsz were 224 and the file gave 96, bytes 96 to 223 would read as zero.
      const size_t bufsize = size > V::aoutsz ? size : V::aoutsz;
      auto *buf = static_cast<uint8_t *>(kel_zalloc(obj, bufsize));
      if (buf == nullptr) return nullptr;
      // This read continues from the current file position, relying on the optional header
      // following directly after the file header just read.
      if (kel_bread(buf, size, obj) != static_cast<kel_file_ptr>(size))
        return refuse();
      // swap_aouthdr_in returns nothing, so an error left from earlier must be cleared first for
      // the test after it to speak of this decode alone.
      kel_set_error(kel_error_none);
      bd->swap_aouthdr_in(obj, buf, &aouthdr);
      if (kel_get_error() != kel_error_none) return nullptr;
      opt = &aouthdr;
    }

    // Sections and per-object data.
    const kel_target *result =
        coff_real_object_p(obj, filehdr.f_nscns, &filehdr, opt);
    if (result == nullptr) return nullptr;

    // The build id, when the image has a CodeView record.
    if (opt != nullptr) pe_read_build_id(obj, opt->pe);
    return result;
  }
};

}  // namespace kel_coff

#endif  // KEL_COFF_PEICODE_H
