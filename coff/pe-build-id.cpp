// Debug directory entries and CodeView records of PE images, and the build
// id an accepted image takes from its first CodeView entry.  PE32 and
// PE32+ read them the same way; both names of each reader exist.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "coff/coff-internal.h"
#include "coff/peicode.h"
#include "core/heap.h"
#include "core/record.h"
#include "kel.h"
#include "kel/coff.h"

namespace {

// Converts debug directory entries between their file form and pe_debug_directory, decodes
// CodeView records, and gives an image a build id. The exported functions are thin wrappers over
// shared static code. Control for the build id starts in pe_read_build_id, which finds the section
// holding the debug directory, decodes entries from its contents until one is of CodeView type,
// then has the record read straight from the file at that entry's PointerToRawData. The signature
// bytes that come back become obj->build_id.
void swap_debugdir_in(kel *obj, const void *raw, pe_debug_directory *in) {
  const kel_record_io io(obj);
  const auto *ext = kel_record_at<pe_external_debugdir>(raw);
  in->Characteristics = io.get(ext->Characteristics);
  in->TimeDateStamp = io.get(ext->TimeDateStamp);
  in->MajorVersion = io.get(ext->MajorVersion);
  in->MinorVersion = io.get(ext->MinorVersion);
  in->Type = io.get(ext->Type);
  in->SizeOfData = io.get(ext->SizeOfData);
  in->AddressOfRawData = io.get(ext->AddressOfRawData);
  in->PointerToRawData = io.get(ext->PointerToRawData);
}

// The field list mirrors swap_debugdir_in, so a change to one must be made in the other. The
// return value is the number of bytes one entry takes in the file.
unsigned swap_debugdir_out(kel *obj, const pe_debug_directory *in, void *raw) {
  const kel_record_io io(obj);
  auto *ext = static_cast<pe_external_debugdir *>(raw);
  io.put(in->Characteristics, ext->Characteristics);
  io.put(in->TimeDateStamp, ext->TimeDateStamp);
  io.put(in->MajorVersion, ext->MajorVersion);
  io.put(in->MinorVersion, ext->MinorVersion);
  io.put(in->Type, ext->Type);
  io.put(in->SizeOfData, ext->SizeOfData);
  io.put(in->AddressOfRawData, ext->AddressOfRawData);
  io.put(in->PointerToRawData, ext->PointerToRawData);
  return sizeof(pe_external_debugdir);
}

// Fills the caller's cvinfo and returns that same pointer, or null if the record can't be read or
// is of neither known kind. On null, cv_signature and age may already have been overwritten, so
// the contents must not be used. The file position is moved and not restored.
codeview_info *slurp_codeview_record(kel *obj, kel_file_ptr where,
                                     unsigned long length,
                                     codeview_info *cvinfo) {
  if (kel_seek(obj, where, SEEK_SET) != 0) return nullptr;
  uint8_t buffer[256 + 1];
  const size_t want = length < 256 ? length : 256;
  const kel_file_ptr got = kel_bread(buffer, want, obj);
  // A failed or very short read stops here, because the four signature bytes must be present
  // before the kind can be tested.
  if (got < 4) return nullptr;
  const size_t have = static_cast<size_t>(got);
  buffer[have] = 0;

  // Both record kinds start with their signature word.
  const kel_record_io io(obj);
  const auto *rsds = kel_record_at<pe_external_cv_rsds>(buffer);
  cvinfo->cv_signature = io.get(rsds->CvSignature);
  cvinfo->age = 0;
  if (cvinfo->cv_signature == CVINFO_PDB70_CVSIGNATURE) {
    // The fixed part and at least one byte of the name.
    if (length <= sizeof *rsds || have < sizeof *rsds) return nullptr;
    cvinfo->age = io.get(rsds->Age);
    // The GUID's first three fields go into printing (big-endian) order.
    kel_putb32(kel_getl32(rsds->Guid.Data1), cvinfo->signature);
    // Each field is read little-endian and written big-endian, so file bytes 34 12 are stored as
    // 12 34. Data4 is a plain byte array and keeps its order.
    kel_putb16(kel_getl16(rsds->Guid.Data2), cvinfo->signature + 4);
    kel_putb16(kel_getl16(rsds->Guid.Data3), cvinfo->signature + 6);
    std::memcpy(cvinfo->signature + 8, rsds->Guid.Data4, sizeof rsds->Guid.Data4);
    cvinfo->signature_length = 16;
    return cvinfo;
  }
  if (cvinfo->cv_signature == CVINFO_PDB20_CVSIGNATURE) {
    const auto *nb10 = kel_record_at<pe_external_cv_nb10>(buffer);
    // length is what the directory entry claims and have is what the file delivered; both are
    // checked because a truncated file can give less than was claimed.
    if (length <= sizeof *nb10 || have < sizeof *nb10) return nullptr;
    cvinfo->age = io.get(nb10->Age);
    std::memcpy(cvinfo->signature, nb10->Signature, sizeof nb10->Signature);
    cvinfo->signature_length = sizeof nb10->Signature;
    return cvinfo;
  }
  return nullptr;
}

}  // namespace

extern "C" {

KEL_API void _kel_pei_swap_debugdir_in(kel *obj, const void *ext,
                                       pe_debug_directory *in) {
  swap_debugdir_in(obj, ext, in);
}
KEL_API unsigned _kel_pei_swap_debugdir_out(kel *obj, const pe_debug_directory *in,
                                           void *ext) {
  return swap_debugdir_out(obj, in, ext);
}
KEL_API unsigned _kel_pex64i_swap_debugdir_out(kel *obj, const pe_debug_directory *in,
                                              void *ext) {
  return swap_debugdir_out(obj, in, ext);
}
KEL_API void _kel_pex64i_swap_debugdir_in(kel *obj, const void *ext,
                                          pe_debug_directory *in) {
  swap_debugdir_in(obj, ext, in);
}
KEL_API codeview_info *_kel_pei_slurp_codeview_record(kel *obj,
                                                      kel_file_ptr where,
                                                      unsigned long length,
                                                      codeview_info *cvinfo) {
  return slurp_codeview_record(obj, where, length, cvinfo);
}
KEL_API codeview_info *_kel_pex64i_slurp_codeview_record(kel *obj,
                                                         kel_file_ptr where,
                                                         unsigned long length,
                                                         codeview_info *cvinfo) {
  return slurp_codeview_record(obj, where, length, cvinfo);
}

}  // extern "C"

namespace kel_coff {

// Leaves obj->build_id untouched on every failure and reports nothing, so a damaged debug
// directory does not stop the image from being accepted.
void pe_read_build_id(kel *obj, const pe_opthdr &opthdr) {
  const pe_data_directory &dir = opthdr.DataDirectory[PE_DEBUG_DATA];
  if (dir.Size == 0) return;
  // The directory holds an address relative to the image base, while section vmas include the
  // base, so it is added before comparing.
  const kel_vma addr = dir.VirtualAddress + opthdr.ImageBase;

  kel_section *sec = nullptr;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->vma <= addr && addr - s->vma < s->size) {
      sec = s;
      break;
    }
  if (sec == nullptr || (sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return;

  uint8_t *raw = nullptr;
  if (!kel_malloc_and_get_section(obj, sec, &raw)) {
    std::free(raw);
    return;
  }
  kel_heap_ptr<uint8_t> contents(raw);
  const uint64_t offset = addr - sec->vma;
  constexpr uint64_t entry_size = sizeof(pe_external_debugdir);
  // A partial entry at the end is dropped by the integer division.
  const uint64_t count = dir.Size / entry_size;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = offset + i * entry_size;
    // Entries beyond the section's contents are not there to read.
    if (at > sec->size || sec->size - at < entry_size) break;
    pe_debug_directory entry{};
    swap_debugdir_in(obj, raw + at, &entry);
    if (entry.Type != PE_IMAGE_DEBUG_TYPE_CODEVIEW) continue;

    codeview_info cv{};
    if (slurp_codeview_record(obj, static_cast<kel_file_ptr>(entry.PointerToRawData),
                              static_cast<unsigned long>(entry.SizeOfData), &cv) !=
        nullptr) {
      // One block holds the size word and the signature after it: a 16-byte signature takes 24
      // bytes.
      auto *id = static_cast<kel_build_id *>(
          kel_alloc(obj, sizeof(uint64_t) + cv.signature_length));
      if (id != nullptr) {
        id->size = cv.signature_length;
        std::memcpy(id->data, cv.signature, cv.signature_length);
        obj->build_id = id;
      }
    }
    // The first CodeView entry ends the search even if its record could not be decoded; later ones
    // are not tried.
    break;
  }
}

}  // namespace kel_coff
