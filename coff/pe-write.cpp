// Writing PE images and objects: the header encoders of the two variants,
// the layout of the sections in the file, the section contents, the
// headers written when the object is closed, and the image checksum.
//
// The symbol table writer is not built yet: an output that carries
// symbols, relocations or line numbers is refused at close rather than
// written without them.

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "coff/coff-internal.h"
#include "coff/coffcode.h"
#include "core/diag.h"
#include "core/heap.h"
#include "core/record.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/pe.h"

namespace kel_coff {
namespace {

// The one failure path of the writer: the error to leave, then false.
bool write_fails(kel_error code) {
  // Returning false from here lets a caller set the error and leave in a single return statement.
  kel_set_error(code);
  return false;
}

bool write_exact(kel *obj, const void *buf, size_t size) {
  // A short write counts as a failure just like an error return, because the count must equal the
  // size asked for.
  if (kel_bwrite(buf, size, obj) != static_cast<kel_file_ptr>(size))
    return write_fails(kel_error_system_call);
  return true;
}

// The characteristics every image gives its well-known sections.
struct known_section {
  // Compared with the 8-byte name field of the section header, so an entry with a longer name
  // could not match.
  const char *name;
  uint32_t flags;
};
// The flags are ORed into the section's own characteristics by swap_scnhdr_out. For example
// 0xC0000040 for .data is initialized data that can be read and written, while 0x40000040 for
// .rdata lacks the write bit.
constexpr known_section known_sections[] = {
    {".arch", 0x42400040u},  {".bss", 0xC0000080u},   {".data", 0xC0000040u},
    {".edata", 0x40000040u}, {".idata", 0xC0000040u}, {".pdata", 0x40000040u},
    {".rdata", 0x40000040u}, {".reloc", 0x42000040u}, {".rsrc", 0xC0000040u},
    {".text", 0x60000020u},  {".tls", 0xC0000040u},   {".xdata", 0x40000040u},
};

// The real-mode program every image starts with, as 32-bit words.
constexpr uint32_t dos_stub_words[16] = {
    0x0EBA1F0Eu, 0xCD09B400u, 0x4C01B821u, 0x685421CDu, 0x70207369u, 0x72676F72u,
    0x63206D61u, 0x6F6E6E61u, 0x65622074u, 0x6E757220u, 0x206E6920u, 0x20534F44u,
    0x65646F6Du, 0x0A0D0D2Eu, 0x24u,       0u};

// The 152 bytes at the start of an image.
struct image_prefix {
  pe_external_dos_header dos;
  uint8_t stub[PE_DOS_STUB_SIZE];
  pe_external_nt_headers nt;
};
// The encoder writes straight through this struct into a buffer of filhsz bytes, so the two sizes
// must agree.
static_assert(sizeof(image_prefix) == PEI_FILHSZ);
static_assert(sizeof dos_stub_words == PE_DOS_STUB_SIZE);

// X rounded up to a multiple of ALIGN (an ALIGN of 0 leaves X).
uint64_t round_up(uint64_t x, uint64_t align) {
  // Division is used rather than masking, so ALIGN need not be a power of two. For example 0x1234
  // rounded to 0x200 gives 0x1433 / 0x200 * 0x200 = 0x1400, and a value that is already a multiple
  // is unchanged.
  if (align == 0) return x;
  return (x + align - 1) / align * align;
}

// Clearing the lowest set bit leaves 0 only when there was a single bit: 0x200 & 0x1ff is 0, but
// 0x300 & 0x2ff is 0x200. Zero is refused explicitly.
bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Returns the PE data of a section, creating both levels on demand, and null when an allocation
// fails. New records are zeroed, and compute_positions depends on that: a virt_size of 0 means
// that no size was set yet.
kel_pei_section_data *pei_data_of(kel *obj, kel_section *sec) {
  auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
  if (data == nullptr) {
    data = static_cast<kel_coff_section_data *>(
        kel_zalloc(obj, sizeof(kel_coff_section_data)));
    if (data == nullptr) return nullptr;
    sec->format_data = data;
  }
  if (data->pei == nullptr)
    data->pei = static_cast<kel_pei_section_data *>(
        kel_zalloc(obj, sizeof(kel_pei_section_data)));
  return data->pei;
}

// The lookup that does not allocate, for callers that treat a section without PE data as having
// nothing to say.
const kel_pei_section_data *pei_data_if_any(const kel_section *sec) {
  const auto *data = static_cast<const kel_coff_section_data *>(sec->format_data);
  return data != nullptr ? data->pei : nullptr;
}

// These are prefix tests, so ".debug_info" and ".stabstr" match as well as the bare names.
bool is_debug_section_name(const char *name) {
  return name_starts(name, ".debug") || name_starts(name, ".zdebug") ||
         name_starts(name, ".gnu.linkonce.wi.") ||
         name_starts(name, ".gnu.linkonce.wt.") || name_starts(name, ".stab");
}

}  // namespace

// ---- Header encoders ----

template <class V>
struct pewrite {
  // The image prefix: DOS header, stub, signature and COFF file header.
  static unsigned swap_filehdr_out(kel *obj, coff_filehdr *in, void *raw) {
    // Both the struct passed in and the raw buffer are filled: the fixed DOS values and the
    // adjusted flags go into IN first and are then encoded from there, so the caller's header is
    // changed.
    const kel_record_io io(obj);
    const kel_pe_object_data *pe = pe_data(obj);
    auto *out = static_cast<image_prefix *>(raw);
    // The writer sets the stripped bit whenever the output has no .reloc section. no_strip_relocs,
    // set when an image is copied, marks the case where the input had no such section either but
    // did not claim to be stripped, and the bit is taken away again.
    if (pe->has_reloc_section || pe->no_strip_relocs)
      in->f_flags = static_cast<uint16_t>(in->f_flags & ~IMAGE_FILE_RELOCS_STRIPPED);
    if (pe->is_dll) in->f_flags = static_cast<uint16_t>(in->f_flags | IMAGE_FILE_DLL);

    in->e_magic = IMAGE_DOS_SIGNATURE;
    in->e_cblp = 0x90;
    in->e_cp = 3;
    in->e_crlc = 0;
    in->e_cparhdr = 4;
    in->e_minalloc = 0;
    in->e_maxalloc = 0xffff;
    in->e_ss = 0;
    in->e_sp = 0xb8;
    in->e_csum = 0;
    in->e_ip = 0;
    in->e_cs = 0;
    in->e_lfarlc = 0x40;
    in->e_ovno = 0;
    for (uint16_t &w : in->e_res) w = 0;
    in->e_oemid = 0;
    in->e_oeminfo = 0;
    for (uint16_t &w : in->e_res2) w = 0;
    // The PE signature follows the DOS header and the stub directly. With 64 bytes for each this
    // is 0x80, and write_checksum reads the field back to find the headers.
    in->e_lfanew = PE_DOS_HEADER_SIZE + PE_DOS_STUB_SIZE;
    for (unsigned i = 0; i < 16; ++i) in->dos_message[i] = dos_stub_words[i];
    in->nt_signature = IMAGE_NT_SIGNATURE;

    pe_external_dos_header &d = out->dos;
    io.put(in->e_magic, d.e_magic);
    io.put(in->e_cblp, d.e_cblp);
    io.put(in->e_cp, d.e_cp);
    io.put(in->e_crlc, d.e_crlc);
    io.put(in->e_cparhdr, d.e_cparhdr);
    io.put(in->e_minalloc, d.e_minalloc);
    io.put(in->e_maxalloc, d.e_maxalloc);
    io.put(in->e_ss, d.e_ss);
    io.put(in->e_sp, d.e_sp);
    io.put(in->e_csum, d.e_csum);
    io.put(in->e_ip, d.e_ip);
    io.put(in->e_cs, d.e_cs);
    io.put(in->e_lfarlc, d.e_lfarlc);
    io.put(in->e_ovno, d.e_ovno);
    for (unsigned i = 0; i < 4; ++i) io.put(in->e_res[i], d.e_res[i]);
    io.put(in->e_oemid, d.e_oemid);
    io.put(in->e_oeminfo, d.e_oeminfo);
    for (unsigned i = 0; i < 10; ++i) io.put(in->e_res2[i], d.e_res2[i]);
    io.put(in->e_lfanew, d.e_lfanew);
    for (unsigned i = 0; i < 16; ++i) io.put32(in->dos_message[i], out->stub + 4 * i);
    io.put(in->nt_signature, out->nt.Signature);

    // The current time replaces f_timdat only when insert_timestamp is set.
    // coff_write_object_contents passes 0, so without that setting the output does not depend on
    // when it was written.
    const uint64_t stamp =
        pe->insert_timestamp ? static_cast<uint64_t>(std::time(nullptr)) : in->f_timdat;
    put_coff_header(io, in, stamp, &out->nt.FileHeader);
    // The value returned is the size of the COFF file header, not of the prefix just filled. The
    // writer ignores it and takes the size from filhsz.
    return COFF_FILHSZ;
  }

  static void put_coff_header(const kel_record_io &io, const coff_filehdr *in,
                              uint64_t stamp, coff_external_filehdr *f) {
    io.put(in->f_magic, f->Machine);
    io.put(in->f_nscns, f->NumberOfSections);
    io.put(stamp, f->TimeDateStamp);
    io.put(in->f_symptr, f->PointerToSymbolTable);
    io.put(in->f_nsyms, f->NumberOfSymbols);
    io.put(in->f_opthdr, f->SizeOfOptionalHeader);
    io.put(in->f_flags, f->Characteristics);
  }

  // The COFF file header alone, for object files.
  static unsigned swap_coff_filehdr_out(kel *obj, coff_filehdr *in, void *raw) {
    // No DOS header, stub or signature is written, and the stamp comes straight from the struct;
    // insert_timestamp and the DLL and relocation adjustments play no part here.
    const kel_record_io io(obj);
    put_coff_header(io, in, in->f_timdat, static_cast<coff_external_filehdr *>(raw));
    return COFF_FILHSZ;
  }

  // Fills directory entry INDEX from the section NAME.
  static void add_data_entry(kel *obj, pe_opthdr *h, unsigned index, const char *name,
                             kel_vma base) {
    kel_section *sec = kel_get_section_by_name(obj, name);
    // A missing section, or one without PE data, leaves the directory entry as it was, so values
    // set earlier, for example by a copy, survive.
    if (sec == nullptr) return;
    const kel_pei_section_data *pei = pei_data_if_any(sec);
    if (pei == nullptr) return;
    pe_data_directory &d = h->DataDirectory[index];
    // The size is taken as a signed 32-bit number and widened, so a virt_size of 0x80000000
    // becomes 0xffffffff80000000. The copy code tests for this when it calls a directory size
    // negative.
    d.Size = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(pei->virt_size)));
    if (d.Size != 0) {
      // The address is stored relative to the image base: a section at 0x403000 with base 0x400000
      // gives 0x3000. Marking the section as data makes it count towards SizeOfInitializedData in
      // the loop of swap_aouthdr_out.
      d.VirtualAddress = static_cast<uint32_t>(sec->vma - base);
      sec->flags |= KEL_SEC_DATA;
    }
  }

  // The optional header; also completes the object's sizes.
  static unsigned swap_aouthdr_out(kel *obj, coff_aouthdr *a, void *raw) {
    // The header fields kept in pe_opthdr are updated here as well as encoded, so the object's own
    // record afterwards holds the sizes and directories that were written.
    const kel_record_io io(obj);
    kel_pe_object_data *pe = pe_data(obj);
    pe_opthdr &h = pe->pe_opthdr;
    auto *ext = static_cast<typename V::opthdr *>(raw);
    const uint64_t sa = h.SectionAlignment;
    const uint64_t fa = h.FileAlignment;
    const kel_vma ib = h.ImageBase;

    // The addresses arrive absolute and leave relative to the image base. A size or entry of 0
    // means there is nothing to point at, and subtracting the base from such a zero would give a
    // meaningless address.
    if (a->tsize != 0) a->text_start = V::addr(a->text_start - ib);
    if (a->dsize != 0) a->data_start = V::addr(a->data_start - ib);
    if (a->entry != 0) a->entry = V::addr(a->entry - ib);
    a->bsize = round_up(a->bsize, fa);

    // The directory entries are filled before the sections are summed, because add_data_entry can
    // set KEL_SEC_DATA on a section and so change dsize.
    h.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    add_data_entry(obj, &h, PE_EXPORT_TABLE, ".edata", ib);
    add_data_entry(obj, &h, PE_RESOURCE_TABLE, ".rsrc", ib);
    add_data_entry(obj, &h, PE_EXCEPTION_TABLE, ".pdata", ib);
    // An import table address that is already present is kept, since the table need not begin
    // where .idata begins. The entry is derived from the section only as a fallback.
    if (h.DataDirectory[PE_IMPORT_TABLE].VirtualAddress == 0)
      add_data_entry(obj, &h, PE_IMPORT_TABLE, ".idata", ib);
    if (pe->has_reloc_section) add_data_entry(obj, &h, PE_BASE_RELOCATION_TABLE, ".reloc", ib);

    uint64_t tsize = 0, dsize = 0, headers = 0, image = 0;
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
      // Each size is rounded up to the file alignment on its low 32 bits. With an alignment of
      // 0x200, a section of 0x1234 bytes adds 0x1400.
      const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(
          static_cast<int32_t>(round_up(sec->size & 0xffffffffu, fa))));
      // The first section in the list with a file position marks the end of the headers, so
      // SizeOfHeaders includes the padding in front of it.
      if (headers == 0 && sec->file_offset != 0)
        headers = static_cast<uint64_t>(sec->file_offset);
      // The two tests are independent, so a section flagged as both code and data is added to both
      // totals.
      if ((sec->flags & KEL_SEC_DATA) != 0) dsize += r;
      if ((sec->flags & KEL_SEC_CODE) != 0) tsize += r;
      // Each pass overwrites the result, so the last section with PE data decides it. This needs
      // the address order set up by compute_positions. For example a last section at offset 0x3000
      // with virt_size 0x1234 is rounded to 0x1400 by a file alignment of 0x200, then to 0x2000 by
      // a section alignment of 0x1000, giving an image of 0x5000 bytes.
      if (const kel_pei_section_data *pei = pei_data_if_any(sec))
        image = (sec->vma - ib) + round_up(round_up(pei->virt_size, fa), sa);
    }
    // Until here tsize and dsize held the sizes of .text and .data, used above to decide whether
    // the start addresses count. From now on they are totals over the sections.
    a->tsize = tsize;
    a->dsize = dsize;
    h.SizeOfHeaders = headers;
    h.SizeOfImage = image;

    io.put(a->magic, ext->Magic);
    io.put(2, ext->MajorLinkerVersion);
    io.put(27, ext->MinorLinkerVersion);
    io.put(a->tsize, ext->SizeOfCode);
    io.put(a->dsize, ext->SizeOfInitializedData);
    io.put(a->bsize, ext->SizeOfUninitializedData);
    io.put(a->entry, ext->AddressOfEntryPoint);
    io.put(a->text_start, ext->BaseOfCode);
    // The PE32+ optional header has no BaseOfData field; its place is taken by the wider
    // ImageBase.
    if constexpr (!V::is64) io.put(a->data_start, ext->BaseOfData);
    io.put(h.ImageBase, ext->ImageBase);
    io.put(h.SectionAlignment, ext->SectionAlignment);
    io.put(h.FileAlignment, ext->FileAlignment);
    io.put(h.MajorOperatingSystemVersion, ext->MajorOperatingSystemVersion);
    io.put(h.MinorOperatingSystemVersion, ext->MinorOperatingSystemVersion);
    io.put(h.MajorImageVersion, ext->MajorImageVersion);
    io.put(h.MinorImageVersion, ext->MinorImageVersion);
    io.put(h.MajorSubsystemVersion, ext->MajorSubsystemVersion);
    io.put(h.MinorSubsystemVersion, ext->MinorSubsystemVersion);
    io.put(h.Reserved1, ext->Reserved1);
    io.put(h.SizeOfImage, ext->SizeOfImage);
    io.put(h.SizeOfHeaders, ext->SizeOfHeaders);
    // For an image this value is provisional: write_checksum later zeroes the field in the file
    // and puts the computed sum there.
    io.put(h.CheckSum, ext->CheckSum);
    io.put(h.Subsystem, ext->Subsystem);
    io.put(h.DllCharacteristics, ext->DllCharacteristics);
    io.put(h.SizeOfStackReserve, ext->SizeOfStackReserve);
    io.put(h.SizeOfStackCommit, ext->SizeOfStackCommit);
    io.put(h.SizeOfHeapReserve, ext->SizeOfHeapReserve);
    io.put(h.SizeOfHeapCommit, ext->SizeOfHeapCommit);
    io.put(h.LoaderFlags, ext->LoaderFlags);
    io.put(h.NumberOfRvaAndSizes, ext->NumberOfRvaAndSizes);
    for (unsigned i = 0; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i) {
      io.put(h.DataDirectory[i].VirtualAddress, ext->DataDirectory[i].VirtualAddress);
      io.put(h.DataDirectory[i].Size, ext->DataDirectory[i].Size);
    }
    return V::aoutsz;
  }

  // A section header; 0 when its line count does not fit.
  static unsigned swap_scnhdr_out(kel *obj, coff_scnhdr *in, void *raw) {
    const kel_record_io io(obj);
    const kel_pe_object_data *pe = pe_data(obj);
    auto *ext = static_cast<coff_external_scnhdr *>(raw);
    // The name field has no terminator when the name fills its 8 bytes, so it is copied as raw
    // bytes.
    std::memcpy(ext->Name, in->s_name, sizeof ext->Name);
    io.put(V::addr(in->s_vaddr - pe->pe_opthdr.ImageBase) & 0xffffffffu,
           ext->VirtualAddress);
    // The two size fields mean different things by target. An image stores the unpadded size in
    // memory as VirtualSize and the padded size in the file as SizeOfRawData; other targets store
    // 0 as VirtualSize.
    if (std::strncmp(obj->target->name, "pei-", 4) == 0) {
      // Uninitialized data takes no room in the file, so its size goes to VirtualSize and the raw
      // size is 0.
      if ((in->s_flags & IMAGE_SCN_CNT_UNINITIALIZED_DATA) != 0) {
        io.put(in->s_size, ext->VirtualSize);
        io.put(0, ext->SizeOfRawData);
      } else {
        io.put(in->s_paddr, ext->VirtualSize);
        io.put(in->s_size, ext->SizeOfRawData);
      }
    } else {
      io.put(0, ext->VirtualSize);
      io.put(in->s_size, ext->SizeOfRawData);
    }
    io.put(in->s_scnptr, ext->PointerToRawData);
    io.put(in->s_relptr, ext->PointerToRelocations);
    io.put(in->s_lnnoptr, ext->PointerToLinenumbers);

    // A ninth byte ends the copy, so that strcmp can be used on a name that fills all 8 bytes.
    char name[9];
    std::memcpy(name, in->s_name, 8);
    name[8] = '\0';
    for (const known_section &k : known_sections) {
      if (std::strcmp(name, k.name) != 0) continue;
      // A known section loses the write bit and then gets back what its table entry grants: .rdata
      // ends up read-only, and .data becomes writable again through 0xC0000040. The .text section
      // keeps a write bit it already has unless KEL_FLAG_WRITE_PROTECTED_TEXT is set on the
      // object.
      const bool writable_text = std::strcmp(name, ".text") == 0 &&
                                 (obj->flags & KEL_FLAG_WRITE_PROTECTED_TEXT) == 0;
      in->s_flags = (writable_text ? in->s_flags : in->s_flags & ~IMAGE_SCN_MEM_WRITE) |
                    k.flags;
      break;
    }
    io.put(in->s_flags, ext->Characteristics);

    unsigned result = COFF_SCNHSZ;
    const kel_link_info *info = pe->coff.link_info;
    // In a link with output_kind 0 the line count of .text may use 32 bits: the low half goes to
    // the line number field and the high half to the relocation field. A count of 0x12345 is
    // stored as 0x2345 and 1. The relocation count is not written in this case.
    if (info != nullptr && info->output_kind == 0 && std::strcmp(name, ".text") == 0) {
      io.put(in->s_nlnno & 0xffffu, ext->NumberOfLinenumbers);
      io.put(in->s_nlnno >> 16, ext->NumberOfRelocations);
      return result;
    }
    if (in->s_nlnno <= 0xffffu) {
      io.put(in->s_nlnno, ext->NumberOfLinenumbers);
    } else {
      // The header is still filled in with the largest count, but the 0 returned makes the writer
      // give up on the output.
      _kel_report("%s: line number overflow: 0x%lx > 0xffff", obj->filename,
                  static_cast<unsigned long>(in->s_nlnno));
      kel_set_error(kel_error_file_truncated);
      io.put(0xffffu, ext->NumberOfLinenumbers);
      result = 0;
    }
    // The value 0xffff is reserved as the overflow marker, so a section with exactly 0xffff
    // relocations already takes the other branch. coff_write_object_contents uses the same limit
    // when it reserves room for the extra record that holds the real count.
    if (in->s_nreloc <= 0xfffeu) {
      io.put(in->s_nreloc, ext->NumberOfRelocations);
    } else {
      io.put(0xffffu, ext->NumberOfRelocations);
      // The characteristics were encoded earlier in this function, so they are written a second
      // time with the overflow bit added.
      in->s_flags |= IMAGE_SCN_LNK_NRELOC_OVFL;
      io.put(in->s_flags, ext->Characteristics);
    }
    return result;
  }
};

template struct pewrite<pe32>;
template struct pewrite<pe32plus>;

namespace {

// ---- Layout ----

bool compute_positions(kel *obj) {
  // Gives sections their order, numbers, file positions and padded sizes. It changes the section
  // list and the sizes in place, and sets output_started at the end; callers test that flag first,
  // so sizes are not padded a second time.
  const kel_coff_backend_data *bd = backend(obj);
  kel_pe_object_data *pe = pe_data(obj);
  if (pe == nullptr) return write_fails(kel_error_invalid_operation);

  // 512 is the default for an output that has neither link information nor a file alignment of its
  // own.
  uint64_t page = 512;
  if (pe->coff.link_info != nullptr || pe->pe_opthdr.FileAlignment != 0) {
    // Read as a signed number, an alignment of 0x80000000 or more turns negative and is refused.
    const int32_t fa = static_cast<int32_t>(pe->pe_opthdr.FileAlignment);
    if (fa < 0) {
      _kel_report("%B: page size is too large (0x%x)", kel_diag_object(obj),
                  static_cast<unsigned>(fa));
      return write_fails(kel_error_file_too_big);
    }
    // A link with a file alignment of 0 gets a page of 1, which makes the rounding and masking
    // below leave positions and sizes alone.
    page = fa == 0 ? 1 : static_cast<uint64_t>(fa);
    // Sections are placed at multiples of the page size by masking.
    if (!is_power_of_two(page)) {
      _kel_report("%B: file alignment 0x%x is not a power of two",
                  kel_diag_object(obj), static_cast<unsigned>(fa));
      return write_fails(kel_error_bad_value);
    }
  }

  // A start address alone makes the output an executable, and that decides whether room for an
  // optional header is reserved on the next lines.
  if (obj->start_address != 0) obj->flags |= KEL_FLAG_EXECUTABLE;
  const bool exec = (obj->flags & KEL_FLAG_EXECUTABLE) != 0;
  // Room is reserved for a header per section, empty ones included, although empty sections get no
  // header. For a PE32 image with three sections this is 152 + 224 + 3 * 40 = 496, or 0x1f0.
  uint64_t pos = bd->filhsz + (exec ? bd->aoutsz : 0) +
                 uint64_t{obj->section_count} * bd->scnhsz;
  // Below 4 KiB section alignment the output no longer counts as demand paged, so file positions
  // are not matched to addresses further down.
  if (pe->pe_opthdr.SectionAlignment < 0x1000) obj->flags &= ~KEL_FLAG_DEMAND_PAGED;

  // Sections in address order; equal addresses keep their order.
  const uint32_t count = obj->section_count;
  // The extra element keeps the request above zero bytes when there are no sections.
  kel_heap_ptr<kel_section *[]> order(
      static_cast<kel_section **>(kel_malloc((count + 1) * sizeof(kel_section *))));
  if (order == nullptr) return false;
  uint32_t n = 0;
  for (kel_section *s = obj->first_section; s != nullptr && n < count; s = s->next)
    order[n++] = s;
  // The sort must be stable, or sections with the same address could change places from one run to
  // the next.
  std::stable_sort(order.get(), order.get() + n, [](const kel_section *a, const kel_section *b) {
    return a->vma < b->vma;
  });
  // Rebuilds the doubly linked list from the sorted array. The next pointer is cleared first and
  // set when the following section is reached, so the last section ends the list.
  kel_section *prev = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    order[i]->prev = prev;
    order[i]->next = nullptr;
    if (prev != nullptr)
      prev->next = order[i];
    else
      obj->first_section = order[i];
    prev = order[i];
  }
  obj->last_section = prev;

  // Section numbers follow the headers written: sections of size 0 get
  // none and take number 1.
  uint64_t next_index = 1;
  // Sections of sizes 0x100, 0 and 0x200 get the numbers 1, 1 and 2. The writer emits headers in
  // this order and skips the same empty sections, so number and header position agree.
  for (uint32_t i = 0; i < n; ++i) {
    if (order[i]->size == 0) {
      order[i]->output_index = 1;
    } else {
      order[i]->output_index = static_cast<int32_t>(
          next_index < INT32_MAX ? next_index : INT32_MAX);
      ++next_index;
    }
  }
  // next_index is one more than the number of sections that need a header.
  if (next_index >= bd->max_nscns) {
    _kel_report("%B: too many sections (%d)", kel_diag_object(obj),
                static_cast<int>(next_index));
    return write_fails(kel_error_file_too_big);
  }

  const bool paged = (obj->flags & KEL_FLAG_DEMAND_PAGED) != 0;
  kel_section *last_placed = nullptr;
  bool needs_padding = false;
  for (uint32_t i = 0; i < n; ++i) {
    kel_section *sec = order[i];
    kel_pei_section_data *pei = pei_data_of(obj, sec);
    if (pei == nullptr) return false;
    // The size in memory is saved before the padding below enlarges sec->size. A value that is
    // already there, for example from a copied section, is kept.
    if (pei->virt_size == 0) pei->virt_size = sec->size;
    // A section without contents gets no file position here. coff_set_section_contents takes an
    // offset of 0 to mean that there is nothing to write.
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) continue;
    // Keeps the unpadded size, as the code below rounds size up to what the section occupies in
    // the file.
    sec->raw_size = sec->size;
    if (sec->size == 0) continue;

    // The shift is capped at 63, since shifting a 64-bit value by 64 or more is undefined.
    const uint64_t align = uint64_t{1} << std::min<uint32_t>(sec->alignment_power, 63);
    if (exec) {
      const uint64_t aligned = round_up(pos, align);
      // A gap in front of this section is added to the size of the previous one, so the sizes in
      // the headers cover the file without a hole.
      if (last_placed != nullptr) last_placed->size += aligned - pos;
      pos = aligned;
    }
    if (paged && (sec->flags & KEL_SEC_ALLOC) != 0)
      pos += (sec->vma - pos) % page;
    sec->file_offset = static_cast<kel_file_ptr>(pos);
    const uint64_t old_size = sec->size;
    // Masking works because page was checked to be a power of two. A size of 0x1234 with a page of
    // 0x200 becomes 0x1400.
    sec->size = (sec->size + page - 1) & ~(page - 1);
    pos += sec->size;
    if (exec) {
      // In an executable the end position is aligned, in other files the size is. Both branches
      // add the same number of bytes to the size and to pos, so pos stays at the end of the
      // section.
      const uint64_t aligned = round_up(pos, align);
      sec->size += aligned - pos;
      pos = aligned;
    } else {
      const uint64_t aligned = round_up(sec->size, align);
      pos += aligned - sec->size;
      sec->size = aligned;
    }
    // Overwritten for each section placed, so after the loop it speaks for the last one, whose
    // padding lies at the end of the file.
    needs_padding = sec->size != old_size || pei->virt_size < sec->size;
    last_placed = sec;
    // The load address of .lib is used as a counter of shared libraries by
    // coff_set_section_contents, so it has to start from 0.
    if (std::strcmp(sec->name, ".lib") == 0) {
      sec->vma = 0;
      sec->lma = 0;
      sec->vma_user_set = 1;
    }
  }

  if (last_placed != nullptr && needs_padding) {
    // Writing one zero byte at the last padded position extends the file to its full length.
    // Without it the file could end inside the last section, since callers may write just the
    // unpadded contents.
    const uint8_t zero = 0;
    if (kel_seek(obj, static_cast<kel_file_ptr>(pos - 1), SEEK_SET) != 0 ||
        kel_bwrite(&zero, 1, obj) != 1)
      return write_fails(kel_error_system_call);
  }
  // Relocations begin on a 4-byte boundary after the last section. coff_write_object_contents
  // derives the positions of line numbers and symbols from this value.
  pe->coff.relocation_base = static_cast<kel_file_ptr>(round_up(pos, 4));
  obj->output_started = 1;
  return true;
}

// Flags of a section to its characteristics.
uint32_t sec_to_styp_flags(const char *name, uint32_t flags, uint32_t alignment_power) {
  uint32_t styp = 0;
  // For a debug section the given flags are dropped except for the link-once group, so it comes
  // out as discardable, read-only initialized data whatever the caller set. With alignment power
  // 0, ".debug_info" gives 0x42100040.
  if (is_debug_section_name(name)) {
    flags &= KEL_SEC_LINK_ONCE | KEL_SEC_LINK_DUPLICATES;
    flags |= KEL_SEC_DEBUGGING | KEL_SEC_READONLY;
  }
  if ((flags & KEL_SEC_CODE) != 0) styp |= IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE;
  if ((flags & (KEL_SEC_DATA | KEL_SEC_DEBUGGING)) != 0)
    styp |= IMAGE_SCN_CNT_INITIALIZED_DATA;
  // Memory that is allocated but not loaded from the file is uninitialized data, as in .bss.
  if ((flags & KEL_SEC_ALLOC) != 0 && (flags & KEL_SEC_LOAD) == 0)
    styp |= IMAGE_SCN_CNT_UNINITIALIZED_DATA;
  if ((flags & KEL_SEC_COMMON) != 0) styp |= IMAGE_SCN_LNK_COMDAT;
  if ((flags & KEL_SEC_DEBUGGING) != 0) styp |= IMAGE_SCN_MEM_DISCARDABLE;
  if ((flags & (KEL_SEC_EXCLUDE | KEL_SEC_NEVER_LOAD)) != 0 && !is_debug_section_name(name))
    styp |= IMAGE_SCN_LNK_REMOVE;
  if ((flags & (KEL_SEC_LINK_ONCE | KEL_SEC_LINK_DUPLICATES)) != 0)
    styp |= IMAGE_SCN_LNK_COMDAT;
  // Reading is expressed by a flag that forbids it, so a section is readable unless that flag is
  // set. Writing likewise is granted unless the section is read-only.
  if ((flags & KEL_SEC_COFF_NOREAD) == 0) styp |= IMAGE_SCN_MEM_READ;
  if ((flags & KEL_SEC_READONLY) == 0) styp |= IMAGE_SCN_MEM_WRITE;
  if ((flags & KEL_SEC_COFF_SHARED) != 0) styp |= IMAGE_SCN_MEM_SHARED;
  // The alignment field starts at bit 20 and holds the power plus one, with 0 left for no
  // alignment given. Power 4, for 16 bytes, adds 0x500000, so read-only loaded code comes out as
  // 0x60500020.
  styp += (alignment_power + 1) << 20;
  return styp;
}

// The image checksum over the whole file, with its own field zeroed.
bool write_checksum(kel *obj) {
  // Needs a complete file and must be the last step, since a byte changed afterwards would make
  // the stored sum wrong. The object has to be readable as well as writable, as the file is read
  // back.
  const kel_record_io io(obj);
  uint8_t word[4] = {0, 0, 0, 0};
  if (kel_seek(obj, PE_DOS_LFANEW_OFFSET, SEEK_SET) != 0 ||
      kel_bread(word, 4, obj) != 4)
    return write_fails(kel_error_system_call);
  // The checksum field lies 88 bytes past the PE signature: 4 for the signature, 20 for the file
  // header and 64 into the optional header. This holds for PE32 and PE32+ alike. With the
  // signature at 0x80 the field is at 216.
  const uint64_t field = io.get32(word) + 88;
  const uint8_t zero[4] = {0, 0, 0, 0};
  // The old value is cleared in the file itself, so the loop below can sum the bytes without a
  // special case for this field.
  if (kel_seek(obj, static_cast<kel_file_ptr>(field), SEEK_SET) != 0 ||
      kel_bwrite(zero, 4, obj) != 4)
    return write_fails(kel_error_system_call);

  if (kel_seek(obj, 0, SEEK_SET) != 0) return write_fails(kel_error_system_call);
  constexpr size_t chunk = 64 * 1024;
  kel_heap_ptr<uint8_t[]> buf(static_cast<uint8_t *>(kel_malloc(chunk)));
  if (buf == nullptr) return false;
  uint64_t length = 0;
  // The 16-bit words are added with end-around carry; the carries are
  // gathered in a wide sum and folded in at the end, which gives the same
  // 16-bit result.
  uint64_t wide = 0;
  for (;;) {
    // A read shorter than the chunk is taken as the end of the file.
    const kel_file_ptr got = kel_bread(buf.get(), chunk, obj);
    if (got < 0) return write_fails(kel_error_system_call);
    const size_t have = static_cast<size_t>(got);
    // Only the last read may end on an odd byte.
    const size_t even = have & ~size_t{1};
    // Eight bytes at a time: the four words in two lanes of 32 bits,
    // which a chunk cannot overflow.
    static_assert(chunk / 8 * 0x1fffe < 0xffffffffu);
    const uint8_t *bytes = buf.get();
    uint64_t lanes = 0;
    size_t i = 0;
    for (; i + 8 <= even; i += 8) {
      uint64_t v;
      std::memcpy(&v, bytes + i, 8);
      // The sum is defined over little-endian words, so a big-endian host swaps the bytes first.
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
      // Even and odd words are added into the two lanes together. For the words 1, 2, 3, 4 the
      // masked parts are 0x0000000300000001 and 0x0000000400000002, so the lanes hold 7 and 3, and
      // folding them into the wide sum adds 10.
      lanes += (v & 0x0000ffff0000ffffu) + ((v >> 16) & 0x0000ffff0000ffffu);
    }
    wide += (lanes & 0xffffffffu) + (lanes >> 32);
    // Handles the up to three whole words left over after the 8-byte steps.
    for (; i < even; i += 2) wide += uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8;
    // An odd last byte counts as a word whose high byte is 0.
    if (have != even) wide += buf[even];
    length += have;
    if (have < chunk) break;
  }
  while ((wide >> 16) != 0) wide = (wide & 0xffff) + (wide >> 16);
  // The sum now fits in 16 bits. Folding can take more than one round: 0x2fffe becomes 0xfffe + 2
  // = 0x10000, and that becomes 1.
  const uint32_t sum = static_cast<uint32_t>(wide);
  // A file that ends before the checksum field does cannot be an image written by this code, so
  // nothing is stored.
  if (length < field + 4) return write_fails(kel_error_system_call);
  // The stored value is the folded 16-bit sum plus the length of the file in bytes, cut to 32
  // bits.
  io.put32(static_cast<uint32_t>(sum + length), word);
  if (kel_seek(obj, static_cast<kel_file_ptr>(field), SEEK_SET) != 0 ||
      kel_bwrite(word, 4, obj) != 4)
    return write_fails(kel_error_system_call);
  return true;
}

// Guards the copy functions: the PE data may be looked up only when the flavour is COFF and the
// object has format data.
bool is_pe_coff(const kel *obj) {
  return obj->target->flavour == kel_flavour_coff && obj->format_data != nullptr &&
         kel_pe_data(obj) != nullptr;
}

bool is_vma_in_section(const kel_section *sec, kel_vma addr) {
  // Subtracting the start first avoids computing vma + size, which could wrap at the top of the
  // address space. An empty section contains no address.
  return addr >= sec->vma && addr - sec->vma < sec->size;
}

}  // namespace
}  // namespace kel_coff

using kel_coff::backend;
using kel_coff::pe_data;
using kel_coff::pewrite;
using kel_coff::write_fails;

extern "C" {

KEL_API bool coff_compute_section_file_positions(kel *obj) {
  return kel_coff::compute_positions(obj);
}

KEL_API bool coff_set_section_contents(kel *obj, kel_section *sec, const void *data,
                                       kel_file_ptr offset, kel_size_type count) {
  // The first contents written fix the layout, so section addresses, sizes and alignments have to
  // be settled before this call.
  if (!obj->output_started && !kel_coff::compute_positions(obj)) return false;

  if (std::strcmp(sec->name, ".lib") == 0 && count != 0) {
    // Records whose first word is their length in words; each is one
    // shared library, counted in the load address.  A length of 0 still
    // moves on by a word.
    const auto *p = static_cast<const uint8_t *>(data);
    uint64_t at = 0;
    // The subtraction is unsigned, so it must not run with at beyond count; the break below
    // ensures that. With 16 bytes and the lengths 3 and 1, at goes to 12 and then to 16, and two
    // libraries are counted.
    while (count - at >= 4) {
      const uint64_t words = obj->target->get_32(p + at);
      at += 4 * std::max<uint64_t>(words, 1);
      ++sec->lma;
      if (at > count) break;
    }
    // Reached when a record runs past the end or fewer than 4 bytes are left over. The problem is
    // reported, and the contents are still written below.
    if (at != count) {
      _kel_report("%B: malformed .lib section", kel_diag_object(obj));
      kel_assert("coffcode", 4478);
    }
  }

  // The layout gave this section no place in the file, so the data is dropped and the call
  // succeeds. Offset 0 cannot be a real position, because the headers are there.
  if (sec->file_offset == 0) return true;
  if (kel_seek(obj, sec->file_offset + offset, SEEK_SET) != 0)
    return write_fails(kel_error_system_call);
  if (count == 0) return true;
  return kel_bwrite(data, count, obj) == static_cast<kel_file_ptr>(count) ||
         write_fails(kel_error_system_call);
}

namespace {

// Puts the COMDAT symbol of the link-once section SEC (its own symbol: same
// name, storage class 3, type 0, an aux record) before the first output
// symbol of SEC, with its selection from the section's duplicate policy.
void place_comdat_symbol(kel *obj, kel_section *sec) {
  // Must run before the symbols are renumbered, since it changes their order in the output array.
  kel_symbol **syms = obj->output_symbols;
  const uint32_t n = obj->symbol_count;
  // The count n stands for not found in both variables. The loop sets first no later than own, so
  // the shift at the end moves symbols in one direction.
  uint32_t first = n, own = n;
  for (uint32_t i = 0; i < n; ++i) {
    kel_symbol *s = syms[i];
    if (s->section != sec) continue;
    if (first == n) first = i;
    if (std::strcmp(s->name, sec->name) != 0) continue;
    kel_coff_symbol *cs = kel_coff::coff_symbol_of(s);
    if (cs == nullptr || cs->native == nullptr || !cs->native->is_symbol) continue;
    const coff_syment &e = cs->native->u.syment;
    if (e.storage_class == C_STAT && e.type == 0 && e.aux_count > 0) {
      own = i;
      break;
    }
  }
  if (own == n) return;
  kel_coff_combined_entry *native = kel_coff::coff_symbol_of(syms[own])->native;
  // The auxiliary record must follow its symbol directly. An entry marked as a symbol there means
  // that the record is missing, so nothing is stored in it.
  if (native[1].is_symbol) {
    kel_assert(KEL_SOURCE_NAME, __LINE__);
  } else {
    uint8_t selection = 0;
    switch (sec->flags & KEL_SEC_LINK_DUPLICATES) {
      case KEL_SEC_LINK_DUPLICATES_DISCARD: selection = IMAGE_COMDAT_SELECT_ANY; break;
      case KEL_SEC_LINK_DUPLICATES_ONE_ONLY: selection = IMAGE_COMDAT_SELECT_NODUPLICATES; break;
      case KEL_SEC_LINK_DUPLICATES_SAME_SIZE: selection = IMAGE_COMDAT_SELECT_SAME_SIZE; break;
      case KEL_SEC_LINK_DUPLICATES_SAME_CONTENTS:
        selection = IMAGE_COMDAT_SELECT_EXACT_MATCH;
        break;
      default: break;
    }
    native[1].u.auxent.scn.scn_selection = selection;
  }
  kel_symbol *moved = syms[own];
  // The symbols from first to own - 1 move up by one and keep their order. With first 2 and own 5,
  // entries 2 to 4 go to 3 to 5 and the COMDAT symbol takes 2.
  for (uint32_t i = own; i > first; --i) syms[i] = syms[i - 1];
  syms[first] = moved;
}

}  // namespace

KEL_API bool coff_write_object_contents(kel *obj) {
  // Sets an error in advance, so that a path below that returns false without naming one does not
  // leave a stale error behind. More exact errors replace it.
  kel_set_error(kel_error_system_call);
  const kel_coff_backend_data *bd = backend(obj);
  kel_pe_object_data *pe = pe_data(obj);
  if (pe == nullptr) return write_fails(kel_error_invalid_operation);

  const uint64_t line_count = coff_count_linenumbers(obj);
  // An output whose sections were never given contents has no layout yet, so it is made here. The
  // positions below depend on relocation_base, which the layout sets.
  if (!obj->output_started && !kel_coff::compute_positions(obj)) return false;
  const bool exec = (obj->flags & KEL_FLAG_EXECUTABLE) != 0;
  const bool is64 = bd->aoutsz == PE32PLUS_AOUTSZ;

  // Relocation and line-number positions, section by section; a run of
  // 0xffff or more relocations starts with the record that holds its
  // count.
  uint64_t reloc_total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
    reloc_total += sec->reloc_count + (sec->reloc_count >= 0xffff ? 1 : 0);
  // After the section contents come the relocations, then the line numbers, then the symbols. With
  // relocation_base 0x1000 and three relocations of 10 bytes, the line numbers start at 0x101e.
  const kel_file_ptr line_base = pe->coff.relocation_base + reloc_total * bd->relsz;
  const kel_file_ptr symbol_base = line_base + line_count * bd->linesz;
  {
    kel_file_ptr reloc_at = pe->coff.relocation_base, line_at = line_base;
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
      if (sec->line_count != 0) {
        sec->line_file_offset = line_at;
        sec->line_write_offset = line_at;
        line_at += uint64_t{sec->line_count} * bd->linesz;
      } else {
        sec->line_file_offset = 0;
      }
      if (sec->reloc_count != 0) {
        // A section with 0xffff relocations takes 0x10000 records. This count must match the one
        // in reloc_total, or the last relocations would run into the line numbers.
        sec->reloc_file_offset = reloc_at;
        reloc_at += (uint64_t{sec->reloc_count} + (sec->reloc_count >= 0xffff ? 1 : 0)) *
                    bd->relsz;
      } else {
        sec->reloc_file_offset = 0;
      }
    }
  }

  // Section headers, with the long names' string table after the
  // symbols when the names are kept.
  const uint32_t count = obj->section_count;
  kel_heap_ptr<uint8_t[]> headers(
      static_cast<uint8_t *>(kel_zmalloc(uint64_t{count + 1} * bd->scnhsz)));
  if (headers == nullptr) return false;
  // The string table begins with its own 4-byte length, so the first name is at offset 4, and a
  // size still at 4 means that no name was added.
  uint64_t strings_size = 4;
  uint32_t nscns = 0;
  bool has_debug = false, has_lines = false;
  kel_section *text = nullptr, *data = nullptr, *bss = nullptr;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    coff_scnhdr h{};
    const size_t len = std::strlen(sec->name);
    // Has to be known before the headers are encoded: the file header flags and the base
    // relocation directory both depend on it.
    if (std::strcmp(sec->name, ".reloc") == 0) pe->has_reloc_section = 1;
    if (bd->long_section_names && len > 8) {
      // The name field has room for a slash and seven digits, so 9999999 is the largest offset
      // that fits.
      if (strings_size > 9999999) {
        _kel_report("%B: section %s: string table overflow at offset %ld",
                    kel_diag_object(obj), sec->name, static_cast<long>(strings_size));
        return write_fails(kel_error_file_too_big);
      }
      char field[16];
      std::snprintf(field, sizeof field, "/%lu", static_cast<unsigned long>(strings_size));
      std::memcpy(h.s_name, field, std::min<size_t>(std::strlen(field), 8));
      // The size grows by the name and its terminator, and only when long_name_in_strings says so.
      // The names written later have to follow the same rule and order, or the offsets in the
      // headers would be wrong.
      if (kel_coff::long_name_in_strings(sec)) strings_size += len + 1;
    } else {
      std::memcpy(h.s_name, sec->name, std::min<size_t>(len, 8));
    }
    const kel_pei_section_data *pei = kel_coff::pei_data_if_any(sec);
    h.s_vaddr = std::strcmp(sec->name, ".lib") == 0 ? 0 : sec->vma;
    // s_paddr carries the unpadded size in memory, which swap_scnhdr_out writes as VirtualSize for
    // images.
    h.s_paddr = pei != nullptr ? pei->virt_size : 0;
    h.s_size = sec->size;
    // A section that is empty, or neither loaded nor given contents, such as .bss, gets a file
    // pointer of 0.
    h.s_scnptr = sec->size != 0 && (sec->flags & (KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) != 0
                     ? static_cast<uint64_t>(sec->file_offset)
                     : 0;
    h.s_relptr = static_cast<uint64_t>(sec->reloc_file_offset);
    h.s_nreloc = sec->reloc_count;
    h.s_lnnoptr = static_cast<uint64_t>(sec->line_file_offset);
    h.s_nlnno = sec->line_count;
    if (sec->line_count != 0) has_lines = true;
    if ((sec->flags & KEL_SEC_DEBUGGING) != 0 && std::strcmp(sec->name, ".reloc") != 0)
      has_debug = true;
    h.s_flags = kel_coff::sec_to_styp_flags(sec->name, sec->flags, sec->alignment_power);
    if (std::strcmp(sec->name, ".text") == 0) text = sec;
    if (std::strcmp(sec->name, ".data") == 0) data = sec;
    if (std::strcmp(sec->name, ".bss") == 0) bss = sec;
    // The condition matches the numbering in compute_positions. It also keeps nscns, which goes
    // into the file header, equal to the headers written.
    if (sec->size != 0) {
      if (bd->swap_scnhdr_out(obj, &h, headers.get() + uint64_t{nscns} * bd->scnhsz) == 0)
        return false;
      ++nscns;
    }
    if ((sec->flags & KEL_SEC_LINK_ONCE) != 0 && obj->symbol_count != 0)
      place_comdat_symbol(obj, sec);
  }
  // The section headers go out now, before the headers in front of them, whose fields depend on
  // totals that are known only at the end.
  const kel_file_ptr headers_at = bd->filhsz + (exec ? bd->aoutsz : 0);
  if (kel_seek(obj, headers_at, SEEK_SET) != 0 ||
      !kel_coff::write_exact(obj, headers.get(), uint64_t{nscns} * bd->scnhsz))
    return write_fails(kel_error_system_call);

  pe->coff.symbol_table_offset = symbol_base;
  const bool long_names = strings_size > 4;
  if (obj->symbol_count != 0) {
    int first_undef = 0;
    // The order matters: renumbering settles the symbol order and the index that relocations refer
    // to, and the symbols are written after that. The relocations follow, as they read those
    // indexes.
    if (!coff_renumber_symbols(obj, &first_undef)) return false;
    coff_mangle_symbols(obj);
    if (!coff_write_symbols(obj) || !coff_write_linenumbers(obj))
      return write_fails(kel_error_system_call);

    // Relocations, section by section; one against a symbol of another
    // object names the output symbol of the same name.
    kel_heap_ptr<uint8_t[]> rec(static_cast<uint8_t *>(kel_zmalloc(bd->relsz)));
    if (rec == nullptr) return false;
    // Only undefined output symbols of this object can stand for another
    // object's; a copy has none, and then no relocation searches for one.
    bool own_undefined = false;
    for (uint32_t k = static_cast<uint32_t>(first_undef); k < obj->symbol_count; ++k)
      if (obj->output_symbols[k]->owner == obj) own_undefined = true;
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
      if (sec->reloc_count == 0) continue;
      if (kel_seek(obj, sec->reloc_file_offset, SEEK_SET) != 0)
        return write_fails(kel_error_system_call);
      // The extra first record carries the real count, itself included, in its address field:
      // 0xffff relocations are stored as 0x10000.
      if (sec->reloc_count >= 0xffff) {
        coff_reloc n{};
        n.r_vaddr = uint64_t{sec->reloc_count} + 1;
        bd->swap_reloc_out(obj, &n, rec.get());
        if (!kel_coff::write_exact(obj, rec.get(), bd->relsz)) return false;
      }
      for (uint32_t i = 0; i < sec->reloc_count; ++i) {
        const kel_reloc_entry *r = sec->output_relocs[i];
        coff_reloc n{};
        kel_symbol *sym = r->symbol_slot != nullptr ? *r->symbol_slot : nullptr;
        // Symbols of the standard sections are left out, because they are shared and are not
        // matched by name. The search starts at first_undef, since only an undefined symbol of
        // this object can stand in for one defined elsewhere. If no name matches, the original
        // symbol is kept.
        if (own_undefined && sym != nullptr && sym->owner != obj && sym->name != nullptr &&
            !kel_is_std_section(sym->section)) {
          for (uint32_t k = static_cast<uint32_t>(first_undef); k < obj->symbol_count; ++k) {
            kel_symbol *o = obj->output_symbols[k];
            if (o != sym && o->owner == obj && std::strcmp(o->name, sym->name) == 0) {
              sym = o;
              break;
            }
          }
        }
        // The entry's address is relative to its section, so the section address is added to it.
        n.r_vaddr = r->address + sec->vma;
        if (sym != nullptr) {
          // The section symbol of the absolute section has no entry in the output symbol table, so
          // the index is -1 instead. With no symbol at all the index stays 0.
          if ((sym->flags & KEL_SYM_SECTION) != 0 && kel_is_abs_section(sym->section)) {
            n.r_symndx = -1;
          } else {
            n.r_symndx = static_cast<int64_t>(sym->client_word.i);
            if (n.r_symndx > pe->coff.raw_index_count) {
              _kel_report("%B: reloc against a non-existant symbol index: %ld",
                          kel_diag_object(obj), static_cast<long>(n.r_symndx));
              return write_fails(kel_error_bad_value);
            }
          }
        }
        n.r_type = r->howto != nullptr ? static_cast<uint16_t>(r->howto->type) : 0;
        bd->swap_reloc_out(obj, &n, rec.get());
        if (!kel_coff::write_exact(obj, rec.get(), bd->relsz)) return false;
      }
    }
  } else if (long_names && !pe->coff.strings_written) {
    if (!coff_write_symbols(obj)) return write_fails(kel_error_system_call);
  }

  // Read after the symbol writer has run, so the count covers the records that are in the file,
  // auxiliary ones included.
  const uint64_t raw_symbols = pe->coff.raw_symbol_count;
  coff_filehdr f{};
  // Both variants share the i386 architecture, and the size of the optional header tells them
  // apart. Another architecture gives a machine value of 0.
  f.f_magic = obj->architecture != nullptr && obj->architecture->arch == kel_arch_i386
                  ? (is64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386)
                  : 0;
  f.f_nscns = nscns;
  f.f_timdat = 0;
  f.f_opthdr = static_cast<uint16_t>(exec ? bd->aoutsz : 0);
  uint32_t flags = 0;
  if (!has_lines) flags |= IMAGE_FILE_LINE_NUMS_STRIPPED;
  // A first decision: swap_filehdr_out can still clear this bit when no_strip_relocs is set.
  if (!pe->has_reloc_section) flags |= IMAGE_FILE_RELOCS_STRIPPED;
  if (exec) flags |= IMAGE_FILE_EXECUTABLE_IMAGE;
  if (!has_debug) flags |= IMAGE_FILE_DEBUG_STRIPPED;
  // Not derived from the output: the bit is passed on from what was read or copied, see
  // pe_kel_copy_private_kel_data.
  if ((pe->file_header_flags_read & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0)
    flags |= IMAGE_FILE_LARGE_ADDRESS_AWARE;
  if (!is64) flags |= IMAGE_FILE_32BIT_MACHINE;
  if (raw_symbols == 0) flags |= IMAGE_FILE_LOCAL_SYMS_STRIPPED;
  f.f_flags = static_cast<uint16_t>(flags);
  // With long section names and no symbols the pointer is still set and the count is 0, because
  // the string table is found right after the symbols.
  f.f_symptr = raw_symbols != 0 || long_names ? static_cast<uint64_t>(symbol_base) : 0;
  f.f_nsyms = raw_symbols;

  coff_aouthdr a{};
  a.magic = static_cast<uint16_t>(is64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC
                                       : IMAGE_NT_OPTIONAL_HDR_MAGIC);
  if (text != nullptr) {
    a.tsize = text->size;
    if (text->size != 0) a.text_start = text->vma;
  }
  if (data != nullptr) {
    a.dsize = data->size;
    if (data->size != 0) a.data_start = data->vma;
  }
  if (bss != nullptr) {
    a.bsize = bss->size;
    // The data start is the lower of the .data and .bss addresses, with empty sections ignored.
    // With .data at 0x403000 and .bss at 0x402000 it becomes 0x402000.
    if (bss->size != 0 && (data == nullptr || data->size == 0 || bss->vma < a.data_start))
      a.data_start = bss->vma;
  }
  a.entry = obj->start_address;

  // Called after the sections are written and before the checksum, so that bytes it changes in the
  // file are covered by the sum. Its result does not affect the output's success.
  if (pe->build_id_hook != nullptr) (void)pe->build_id_hook(obj);

  kel_heap_ptr<uint8_t[]> prefix(static_cast<uint8_t *>(kel_zmalloc(bd->filhsz)));
  if (prefix == nullptr) return false;
  bd->swap_filehdr_out(obj, &f, prefix.get());
  if (kel_seek(obj, 0, SEEK_SET) != 0 || !kel_coff::write_exact(obj, prefix.get(), bd->filhsz))
    return write_fails(kel_error_system_call);
  // A file that is not executable ends here: no room was reserved for an optional header, and
  // there is no checksum field to fill.
  if (!exec) return true;

  kel_heap_ptr<uint8_t[]> opt(static_cast<uint8_t *>(kel_zmalloc(bd->aoutsz)));
  if (opt == nullptr) return false;
  bd->swap_aouthdr_out(obj, &a, opt.get());
  // There is no seek before this write. It relies on the file position left by the prefix, which
  // ends where the optional header begins.
  if (!kel_coff::write_exact(obj, opt.get(), bd->aoutsz)) return false;
  return kel_coff::write_checksum(obj);
}

KEL_API unsigned _kel_pei_only_swap_filehdr_out(kel *obj, coff_filehdr *in, void *ext) {
  return pewrite<kel_coff::pe32>::swap_filehdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pex64i_only_swap_filehdr_out(kel *obj, coff_filehdr *in, void *ext) {
  return pewrite<kel_coff::pe32plus>::swap_filehdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pe_only_swap_filehdr_out(kel *obj, coff_filehdr *in, void *ext) {
  return pewrite<kel_coff::pe32>::swap_coff_filehdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pex64_only_swap_filehdr_out(kel *obj, coff_filehdr *in, void *ext) {
  return pewrite<kel_coff::pe32plus>::swap_coff_filehdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pei_swap_aouthdr_out(kel *obj, coff_aouthdr *in, void *ext) {
  return pewrite<kel_coff::pe32>::swap_aouthdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pex64i_swap_aouthdr_out(kel *obj, coff_aouthdr *in, void *ext) {
  return pewrite<kel_coff::pe32plus>::swap_aouthdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pei_swap_scnhdr_out(kel *obj, coff_scnhdr *in, void *ext) {
  return pewrite<kel_coff::pe32>::swap_scnhdr_out(obj, in, ext);
}
KEL_API unsigned _kel_pex64i_swap_scnhdr_out(kel *obj, coff_scnhdr *in, void *ext) {
  return pewrite<kel_coff::pe32plus>::swap_scnhdr_out(obj, in, ext);
}
KEL_API void _kel_pei_add_data_entry(kel *obj, pe_opthdr *h, unsigned index,
                                     const char *name, kel_vma base) {
  pewrite<kel_coff::pe32>::add_data_entry(obj, h, index, name, base);
}

// ---- Copying ----

KEL_API bool _kel_pe_kel_copy_private_section_data(kel *in_obj, kel_section *isec,
                                                   kel *out_obj, kel_section *osec) {
  // Having nothing to copy is a success, here and for an input section without PE data. Only a
  // failed allocation returns false.
  if (in_obj->target->flavour != kel_flavour_coff ||
      out_obj->target->flavour != kel_flavour_coff)
    return true;
  const kel_pei_section_data *in = kel_coff::pei_data_if_any(isec);
  if (in == nullptr) return true;
  kel_pei_section_data *out = kel_coff::pei_data_of(out_obj, osec);
  if (out == nullptr) return false;
  // The copied size has to be in place before the output is laid out, as compute_positions
  // replaces only a virt_size of 0.
  out->virt_size = in->virt_size;
  out->pe_flags = in->pe_flags;
  return true;
}
KEL_API bool _kel_pex64_kel_copy_private_section_data(kel *in_obj, kel_section *isec,
                                                      kel *out_obj, kel_section *osec) {
  return _kel_pe_kel_copy_private_section_data(in_obj, isec, out_obj, osec);
}

KEL_API bool _kel_pe_kel_copy_private_kel_data_common(kel *in_obj, kel *out_obj) {
  // A copy to or from another format is left alone and reported as a success.
  if (!kel_coff::is_pe_coff(in_obj) || !kel_coff::is_pe_coff(out_obj)) return true;
  const kel_pe_object_data *ipe = pe_data(in_obj);
  kel_pe_object_data *ope = pe_data(out_obj);
  ope->is_dll = ipe->is_dll;
  // The subsystem is not carried over between different targets.
  if (in_obj->target != out_obj->target) ope->pe_opthdr.Subsystem = 0;
  // The directory entry would point at a section that the output does not have, for example after
  // it was removed in the copy.
  if (!ope->has_reloc_section) {
    ope->pe_opthdr.DataDirectory[PE_BASE_RELOCATION_TABLE].VirtualAddress = 0;
    ope->pe_opthdr.DataDirectory[PE_BASE_RELOCATION_TABLE].Size = 0;
  }
  // An input without .reloc that does not say it was stripped should keep saying so. The flag
  // recorded here makes swap_filehdr_out clear the bit that the writer sets.
  if (!ipe->has_reloc_section &&
      (ipe->file_header_flags_read & IMAGE_FILE_RELOCS_STRIPPED) == 0)
    ope->no_strip_relocs = 1;

  // The debug directory names the file offsets of its data, which the
  // copy has moved.
  const pe_data_directory &dir = ope->pe_opthdr.DataDirectory[PE_DEBUG_DATA];
  if (dir.Size == 0) return true;
  const kel_vma ib = ope->pe_opthdr.ImageBase;
  const kel_vma addr = ib + dir.VirtualAddress;
  kel_section *sec = out_obj->first_section;
  while (sec != nullptr && !kel_coff::is_vma_in_section(sec, addr)) sec = sec->next;
  // When no output section holds the directory there is nothing to adjust, and the copy still
  // succeeds.
  if (sec == nullptr) return true;
  if (static_cast<int64_t>(dir.Size) < 0) {
    _kel_report("%B: Data Directory size (%" PRIx64 ") is negative",
                kel_diag_object(out_obj), dir.Size);
    return write_fails(kel_error_bad_value);
  }
  const uint64_t offset = addr - sec->vma;
  // The directory must lie within the one section that holds its start. With a section size of
  // 0x1400 and an offset of 0x1300, a size of 0x54 ends at 0x1354 and fits, while 0x200 would end
  // at 0x1500 and is refused.
  if (offset + dir.Size > sec->size) {
    _kel_report("%B: Data Directory size (%lx) exceeds space left in section (%lx)",
                kel_diag_object(out_obj), static_cast<unsigned long>(dir.Size),
                static_cast<unsigned long>(sec->vma + sec->size - addr));
    return write_fails(kel_error_bad_value);
  }
  // The contents are read back from the output, so they must be written already when this function
  // runs.
  kel_heap_ptr<uint8_t[]> contents(static_cast<uint8_t *>(kel_malloc(sec->size ? sec->size : 1)));
  if (contents == nullptr ||
      !kel_get_section_contents(out_obj, sec, contents.get(), 0, sec->size)) {
    _kel_report("%B: Failed to read debug data section", kel_diag_object(out_obj));
    return false;
  }
  // The division drops an incomplete entry at the end. A size of 0x54 holds three entries of 28
  // bytes.
  const uint64_t entries = dir.Size / sizeof(pe_external_debugdir);
  for (uint64_t i = 0; i < entries; ++i) {
    uint8_t *raw = contents.get() + offset + i * sizeof(pe_external_debugdir);
    pe_debug_directory e;
    _kel_pei_swap_debugdir_in(out_obj, raw, &e);
    // An entry without an address in memory cannot be matched to a section, so its file offset is
    // left as it is.
    if (e.AddressOfRawData == 0) continue;
    const kel_vma data_addr = ib + e.AddressOfRawData;
    for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next) {
      if (!kel_coff::is_vma_in_section(s, data_addr)) continue;
      // The new offset is the distance into the section plus the section's place in the output.
      // For data at 0x402050 in a section at 0x402000 with file offset 0x600 this is 0x650. The
      // first section that holds the address is used.
      e.PointerToRawData = data_addr + static_cast<uint64_t>(s->file_offset) - s->vma;
      _kel_pei_swap_debugdir_out(out_obj, &e, raw);
      break;
    }
  }
  // The section is written back whole, at the size it was read with, so bytes outside the
  // directory stay the same.
  if (!kel_set_section_contents(out_obj, sec, contents.get(), 0, sec->size)) {
    _kel_report("Failed to update file offsets in debug directory");
    return false;
  }
  return true;
}
KEL_API bool _kel_pex64_kel_copy_private_kel_data_common(kel *in_obj, kel *out_obj) {
  return _kel_pe_kel_copy_private_kel_data_common(in_obj, out_obj);
}

// The copy wrapper of both targets: the large-address-aware bit, then the
// common copy.
KEL_API bool pe_kel_copy_private_kel_data(kel *in_obj, kel *out_obj) {
  // The bit goes into the output's file_header_flags_read because coff_write_object_contents takes
  // it from there. It is only ever added, so an output that already has it keeps it.
  if (kel_coff::is_pe_coff(in_obj) && kel_coff::is_pe_coff(out_obj) &&
      (pe_data(in_obj)->file_header_flags_read & IMAGE_FILE_LARGE_ADDRESS_AWARE) != 0)
    pe_data(out_obj)->file_header_flags_read |= IMAGE_FILE_LARGE_ADDRESS_AWARE;
  return _kel_pe_kel_copy_private_kel_data_common(in_obj, out_obj);
}

KEL_API void _kel_pe_get_symbol_info(kel *obj, kel_symbol *symbol,
                                     kel_symbol_info_record *info) {
  coff_get_symbol_info(obj, symbol, info);
}
KEL_API void _kel_pex64_get_symbol_info(kel *obj, kel_symbol *symbol,
                                        kel_symbol_info_record *info) {
  coff_get_symbol_info(obj, symbol, info);
}

}  // extern "C"
