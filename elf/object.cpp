// The ELF data of an object and the recogniser of ELF objects, executables
// and shared objects, written once over the ELF class.
//
// Every count the file gives (section headers, program headers) is checked
// against the file's size before it sizes an allocation; when the size is
// not known (a caller's stream that cannot say), the last record of the
// table is read first, so that memory is only committed for bytes that
// exist.  The section headers and the program headers are each read with
// one read.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/diag.h"
#include "core/file-range.h"
#include "core/hash-reserve.h"
#include "core/heap.h"
#include "elf/elfcode.h"
#include "elf/identify.h"
#include "elf/read-support.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

static_assert(std::is_standard_layout_v<kel_elf_object_data>);
static_assert(std::is_trivially_destructible_v<kel_elf_object_data>);

bool kel_elf_allocate_object(kel *obj, size_t size,
                             kel_elf_target_id target_id) {
  if (size < sizeof(kel_elf_object_data)) {
    KEL_ASSERT(size >= sizeof(kel_elf_object_data));
    size = sizeof(kel_elf_object_data);
  }
  auto *tdata = static_cast<kel_elf_object_data *>(kel_zalloc(obj, size));
  if (tdata == nullptr) return false;
  obj->format_data = tdata;
  tdata->target_id = target_id;
  if (obj->direction != kel_dir_read) {
    auto *o = static_cast<kel_elf_output_data *>(
        kel_zalloc(obj, sizeof(kel_elf_output_data)));
    if (o == nullptr) return false;
    o->phdr_size = ~uint64_t{0};
    tdata->output_data = o;
  }
  return true;
}

bool kel_elf_make_object(kel *obj) {
  return kel_elf_allocate_object(obj, sizeof(kel_elf_object_data),
                                 kel_elf_get_backend_data(obj)->target_id);
}

bool kel_elf_mkcorefile(kel *obj) {
  if (!obj->target->set_format[kel_format_object](obj)) return false;
  auto *core = static_cast<kel_elf_core_data *>(
      kel_zalloc(obj, sizeof(kel_elf_core_data)));
  if (core == nullptr) return false;
  kel_elf_tdata(obj)->core_data = core;
  return true;
}

namespace kel_elf {

bool table_in_file(kel *obj, uint64_t offset, uint64_t count,
                   uint64_t entsize) {
  if (count == 0) return true;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, entsize, &bytes) ||
      offset > static_cast<uint64_t>(INT64_MAX) ||
      bytes > static_cast<uint64_t>(INT64_MAX) - offset) {
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  return kel_file_range_exists(obj, offset, bytes, kel_error_file_truncated);
}

}  // namespace kel_elf

namespace {

using kel_elf::elfcode;

// Machines whose section links may name SHN_BEFORE and SHN_AFTER.
bool allows_before_after(unsigned machine) {
  switch (machine) {
    case EM_SPARC:
    case EM_386:
    case EM_486:
    case EM_OLD_SPARCV9:
    case EM_SPARC32PLUS:
    case EM_SPARCV9:
    case EM_X86_64:
      return true;
    default:
      return false;
  }
}

template <class C>
const kel_target *object_p(kel *obj) {
  using code = elfcode<C>;
  using Ehdr = typename C::Ehdr;
  using Shdr = typename C::Shdr;
  using Phdr = typename C::Phdr;
  const kel_elf_backend_data *ebd = kel_elf_get_backend_data(obj);

  auto wrong = [] {
    kel_set_error(kel_error_wrong_format);
    return static_cast<const kel_target *>(nullptr);
  };
  auto fail = [] { return static_cast<const kel_target *>(nullptr); };

  // The identification, the format data and the header.
  Ehdr x_ehdr;
  constexpr kel_elf::ident_rules rules{.format = kel_format_object,
                                       .check_version = true,
                                       .data_byte_order = false,
                                       .generic_yields = false};
  if (!kel_elf::identify<C>(obj, rules, &x_ehdr)) return nullptr;
  const uint8_t *id = x_ehdr.e_ident;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  elf_ehdr *ehdr = &tdata->ehdr;
  const bool generic = ebd->em_machine == EM_NONE;

  // What this target can take.
  if (ehdr->e_type == ET_CORE) return wrong();
  if (ehdr->e_type == ET_REL && ehdr->e_shoff == 0) return wrong();
  if (ehdr->e_shnum != 0 && ehdr->e_shentsize != sizeof(Shdr)) return wrong();
  if (ehdr->e_shoff == 0 && ehdr->e_shnum != 0) return wrong();
  if (ehdr->e_phnum != 0 && ehdr->e_phentsize != sizeof(Phdr)) return wrong();

  // File flags, architecture, OS/ABI.
  if (ehdr->e_type == ET_EXEC)
    obj->flags |= KEL_FLAG_EXECUTABLE;
  else if (ehdr->e_type == ET_DYN)
    obj->flags |= KEL_FLAG_DYNAMIC;
  if (ehdr->e_phnum != 0) obj->flags |= KEL_FLAG_DEMAND_PAGED;
  if (!kel_default_set_arch_mach(obj, ebd->arch, kel_mach_default) && !generic)
    return fail();
  if (!generic && ebd->ei_osabi != ELFOSABI_NONE &&
      id[EI_OSABI] != ebd->ei_osabi)
    return wrong();

  // Section header 0 holds the counts that do not fit the header.
  elf_shdr shdr0{};
  if (ehdr->e_shoff != 0) {
    if (ehdr->e_shoff > static_cast<uint64_t>(INT64_MAX)) return wrong();
    if (kel_seek(obj, static_cast<kel_file_ptr>(ehdr->e_shoff), SEEK_SET) !=
        0)
      return fail();
    Shdr x_shdr;
    if (kel_bread(&x_shdr, sizeof x_shdr, obj) !=
        static_cast<kel_file_ptr>(sizeof x_shdr))
      return fail();
    code::swap_shdr_in(obj, &x_shdr, &shdr0);
    if (ehdr->e_shnum == 0) {
      if (shdr0.sh_size > 0xffffffffu || shdr0.sh_size == 0 ||
          shdr0.sh_size >= SHN_LORESERVE)
        return wrong();
      ehdr->e_shnum = static_cast<uint32_t>(shdr0.sh_size);
    }
    if (ehdr->e_shstrndx == SHN_FILE_XINDEX) ehdr->e_shstrndx = shdr0.sh_link;
    if (ehdr->e_phnum == PN_XNUM && shdr0.sh_info != 0)
      ehdr->e_phnum = shdr0.sh_info;
    if (ehdr->e_shnum != 1) {
      if (ehdr->e_shnum > 0xffffffffu / 80) return wrong();
      const uint64_t last =
          ehdr->e_shoff + uint64_t{ehdr->e_shnum - 1} * sizeof(Shdr);
      if (last <= ehdr->e_shoff) return wrong();
      if (!kel_elf::table_in_file(obj, ehdr->e_shoff, ehdr->e_shnum,
                                  sizeof(Shdr)))
        return fail();
    }
  }

  // The section headers, in one read.
  const uint32_t shnum = ehdr->e_shnum;
  if (shnum != 0) {
    // Each header is read into the section data record its section will
    // take (see _kel_elf_make_section_from_shdr), not into a table of its
    // own; each record is cleared as its header is read into it.
    auto *records = static_cast<kel_elf_section_data *>(
        kel_alloc2(obj, shnum, sizeof(kel_elf_section_data)));
    auto **ptrs =
        static_cast<elf_shdr **>(kel_alloc2(obj, shnum, sizeof(elf_shdr *)));
    if (records == nullptr || ptrs == nullptr) return fail();
    tdata->section_headers = ptrs;
    tdata->elf_section_count = shnum;
    tdata->header_records = records;
    records[0] = kel_elf_section_data{};
    records[0].this_hdr = shdr0;
    ptrs[0] = &records[0].this_hdr;
    if (shnum > 1) {
      const uint64_t bytes = uint64_t{shnum - 1} * sizeof(Shdr);
      kel_heap_ptr<Shdr[]> ext(
          static_cast<Shdr *>(kel_malloc(bytes)));
      if (ext == nullptr) return fail();
      if (kel_seek(obj,
                   static_cast<kel_file_ptr>(ehdr->e_shoff + sizeof(Shdr)),
                   SEEK_SET) != 0 ||
          kel_bread(ext.get(), bytes, obj) !=
              static_cast<kel_file_ptr>(bytes))
        return fail();
      const bool before_after = allows_before_after(ehdr->e_machine);
      const uint64_t minpage = ebd->minpagesize;
      for (uint32_t i = 1; i < shnum; ++i) {
        records[i] = kel_elf_section_data{};
        elf_shdr *h = &records[i].this_hdr;
        code::swap_shdr_in(obj, &ext[i - 1], h);
        ptrs[i] = h;
        if (h->sh_link >= shnum &&
            !(before_after && (h->sh_link == 0xff00u || h->sh_link == 0xff01u)))
          return wrong();
        if (((h->sh_flags & SHF_INFO_LINK) != 0 || h->sh_type == SHT_REL ||
             h->sh_type == SHT_RELA) &&
            h->sh_info >= shnum)
          return wrong();
        if (h->sh_size != 0 && (h->sh_flags & SHF_ALLOC) != 0 &&
            h->sh_type != SHT_NOBITS && minpage != 0 &&
            (h->sh_addr - h->sh_offset) % minpage != 0)
          obj->flags &= ~KEL_FLAG_DEMAND_PAGED;
      }
    }
  }

  // The section-name table's index.
  if (shnum != 0) {
    if (ehdr->e_shstrndx >= shnum) {
      _kel_report_untranslated(
          "warning: %s has a corrupt string table index - ignoring",
          static_cast<const char *>(obj->filename));
      ehdr->e_shstrndx = 0;
    }
  } else if (ehdr->e_shstrndx != 0) {
    return wrong();
  }

  // The program headers, in one read.
  if (ehdr->e_phnum != 0) {
    const uint32_t phnum = ehdr->e_phnum;
    if (ehdr->e_phoff > static_cast<uint64_t>(INT64_MAX)) return wrong();
    if (!kel_elf::table_in_file(obj, ehdr->e_phoff, phnum, sizeof(Phdr)))
      return fail();
    auto *phdrs =
        static_cast<elf_phdr *>(kel_alloc2(obj, phnum, sizeof(elf_phdr)));
    if (phdrs == nullptr) return fail();
    tdata->program_headers = phdrs;
    const uint64_t bytes = uint64_t{phnum} * sizeof(Phdr);
    kel_heap_ptr<Phdr[]> ext(
        static_cast<Phdr *>(kel_malloc(bytes)));
    if (ext == nullptr) return fail();
    if (kel_seek(obj, static_cast<kel_file_ptr>(ehdr->e_phoff), SEEK_SET) !=
            0 ||
        kel_bread(ext.get(), bytes, obj) != static_cast<kel_file_ptr>(bytes))
      return fail();
    for (uint32_t i = 0; i < phnum; ++i)
      code::swap_phdr_in(obj, &ext[i], &phdrs[i]);
  }

  // A section for every header, then the back end's view of them.
  if (ehdr->e_shstrndx != 0 && ehdr->e_shoff != 0) {
    // The section table is sized once for all the headers: a file of many
    // sections would otherwise rechain it again and again as it fills.
    kel_hash_reserve(&obj->section_table, tdata->elf_section_count);
    for (uint32_t i = 1; i < tdata->elf_section_count; ++i)
      if (!kel_section_from_shdr(obj, i)) {
        // A header the section maker refuses without a reason of its own
        // (an entry size that does not match its type) is a malformed
        // file, not a success.
        if (kel_get_error() == kel_error_none) return wrong();
        return fail();
      }
    if (!_kel_elf_setup_sections(obj)) return wrong();
  }

  // The back end's word, the entry point.
  if (ebd->object_p != nullptr && !ebd->object_p(obj)) return wrong();
  obj->start_address = ehdr->e_entry;

  // Relocations of debugging sections are debugging sections too.
  for (uint32_t i = 1; i < tdata->elf_section_count; ++i) {
    const elf_shdr *h = tdata->section_headers[i];
    if ((h->sh_type != SHT_REL && h->sh_type != SHT_RELA) || h->sh_info == 0 ||
        h->sh_info >= tdata->elf_section_count || h->section == nullptr)
      continue;
    const kel_section *target = tdata->section_headers[h->sh_info]->section;
    if (target != nullptr && (target->flags & KEL_SEC_DEBUGGING) != 0)
      h->section->flags |= KEL_SEC_DEBUGGING;
  }

  return obj->target;
}

}  // namespace

const kel_target *kel_elf64_object_p(kel *obj) {
  return object_p<kel_elf::Elf64>(obj);
}

const kel_target *kel_elf32_object_p(kel *obj) {
  return object_p<kel_elf::Elf32>(obj);
}
