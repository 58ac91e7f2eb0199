// ELF core files and ELF images read out of a process's memory, written
// once over the ELF class.
//
// A core file is described by its program headers: each becomes one or
// two pseudo-sections and the note segments give the process and thread
// state.  The program-header count is proved against the file (its last
// header is read) before it sizes an allocation.  An image from memory is
// rebuilt into a zero-filled heap buffer from the loadable segments that a
// caller's reader fetches; its size is bounded by the segments it copies.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/identify.h"
#include "elf/read-util.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

using kel_elf::elfcode;

// The largest image rebuilt from memory.
constexpr uint64_t max_remote_image = uint64_t{1} << 32;

template <class C>
const kel_target *core_file_p(kel *obj) {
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

  // The identification, the core data and the header.  A generic back end
  // takes a core of any machine that no specific listed target claims.
  Ehdr x_ehdr;
  constexpr kel_elf::ident_rules rules{.format = kel_format_core,
                                       .check_version = false,
                                       .data_byte_order = true,
                                       .generic_yields = true};
  if (!kel_elf::identify<C>(obj, rules, &x_ehdr)) return nullptr;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  elf_ehdr *ehdr = &tdata->ehdr;
  if (ehdr->e_phoff == 0 || ehdr->e_type != ET_CORE ||
      ehdr->e_phentsize != sizeof(Phdr))
    return wrong();
  if (ehdr->e_phoff > static_cast<uint64_t>(INT64_MAX)) return wrong();

  // A count that does not fit the header is in section header 0.
  if (ehdr->e_phnum == PN_XNUM && ehdr->e_shoff != 0) {
    Shdr x_shdr;
    elf_shdr shdr0{};
    if (ehdr->e_shoff > static_cast<uint64_t>(INT64_MAX) ||
        kel_seek(obj, static_cast<kel_file_ptr>(ehdr->e_shoff), SEEK_SET) !=
            0 ||
        kel_bread(&x_shdr, sizeof x_shdr, obj) !=
            static_cast<kel_file_ptr>(sizeof x_shdr))
      return fail();
    code::swap_shdr_in(obj, &x_shdr, &shdr0);
    if (shdr0.sh_info != 0) ehdr->e_phnum = shdr0.sh_info;
  }

  // The last program header must exist before the table is sized.
  const uint32_t phnum = ehdr->e_phnum;
  if (phnum > 1) {
    if (phnum > 0x3ffffffu) return wrong();
    const uint64_t last = ehdr->e_phoff + uint64_t{phnum - 1} * sizeof(Phdr);
    if (last <= ehdr->e_phoff || last > static_cast<uint64_t>(INT64_MAX))
      return wrong();
    Phdr probe;
    if (kel_seek(obj, static_cast<kel_file_ptr>(last), SEEK_SET) != 0)
      return fail();
    if (kel_bread(&probe, sizeof probe, obj) !=
        static_cast<kel_file_ptr>(sizeof probe)) {
      if (kel_get_error() != kel_error_system_call)
        kel_set_error(kel_error_file_truncated);
      return fail();
    }
  }

  // The program headers, in one read.
  if (kel_seek(obj, static_cast<kel_file_ptr>(ehdr->e_phoff), SEEK_SET) != 0)
    return wrong();
  if (phnum != 0) {
    auto *phdrs =
        static_cast<elf_phdr *>(kel_alloc2(obj, phnum, sizeof(elf_phdr)));
    if (phdrs == nullptr) return fail();
    tdata->program_headers = phdrs;
    const uint64_t bytes = uint64_t{phnum} * sizeof(Phdr);
    kel_elf::heap_block ext(kel_malloc(bytes));
    if (ext.p == nullptr) return fail();
    if (kel_bread(ext.p, bytes, obj) != static_cast<kel_file_ptr>(bytes)) {
      if (kel_get_error() != kel_error_system_call)
        kel_set_error(kel_error_file_truncated);
      return fail();
    }
    const Phdr *x = static_cast<const Phdr *>(ext.p);
    for (uint32_t i = 0; i < phnum; ++i)
      code::swap_phdr_in(obj, &x[i], &phdrs[i]);
  }

  // The architecture and the back end's word.
  if (!kel_default_set_arch_mach(obj, ebd->arch, kel_mach_default) &&
      ebd->em_machine != EM_NONE)
    return fail();
  if (ebd->object_p != nullptr && !ebd->object_p(obj)) return wrong();

  // The pseudo-sections and the notes.
  for (uint32_t i = 0; i < phnum; ++i)
    if (!kel_section_from_phdr(obj, &tdata->program_headers[i],
                               static_cast<int>(i)))
      return fail();

  // A core whose segments run past its end is still a core.
  uint64_t expected = 0;
  for (uint32_t i = 0; i < phnum; ++i) {
    const elf_phdr &p = tdata->program_headers[i];
    if (p.p_filesz == 0) continue;
    uint64_t end;
    if (__builtin_add_overflow(p.p_offset, p.p_filesz, &end)) end = UINT64_MAX;
    if (end > expected) expected = end;
  }
  const uint64_t actual = kel_get_file_size(obj);
  if (actual != 0 && actual < expected)
    _kel_report(
        "Warning: %B is truncated: expected core file size >= %lu, found: "
        "%lu.",
        kel_diag_object(obj), static_cast<unsigned long>(expected),
        static_cast<unsigned long>(actual));

  // The entry point is the start address.
  obj->start_address = ehdr->e_entry;
  return obj->target;
}

const kel_elf_core_data *core_data(kel *obj) {
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  return t != nullptr ? t->core_data : nullptr;
}

char *failing_command(kel *obj) {
  const kel_elf_core_data *c = core_data(obj);
  return c != nullptr ? c->command_line : nullptr;
}

int failing_signal(kel *obj) {
  const kel_elf_core_data *c = core_data(obj);
  return c != nullptr ? c->failing_signal : 0;
}

int core_pid(kel *obj) {
  const kel_elf_core_data *c = core_data(obj);
  return c != nullptr ? c->pid : 0;
}

bool matches_executable(kel *core_obj, kel *exec_obj) {
  if (core_obj->target != exec_obj->target) {
    kel_set_error(kel_error_system_call);
    return false;
  }
  const kel_elf_core_data *c = core_data(core_obj);
  if (c == nullptr || c->program_name == nullptr) return true;
  const char *name = exec_obj->filename != nullptr ? exec_obj->filename : "";
  if (const char *slash = std::strrchr(name, '/')) name = slash + 1;
  return std::strcmp(name, c->program_name) == 0;
}

// ---- Images from memory ----

bool read_remote(kel_elf_read_memory_fn read_memory, kel_vma vma, void *buf,
                 uint64_t len) {
  const int err = read_memory(vma, static_cast<uint8_t *>(buf), len);
  if (err == 0) return true;
  errno = err;
  kel_set_error(kel_error_system_call);
  return false;
}

template <class C>
kel *from_remote_memory(kel *templ, kel_vma ehdr_vma, kel_size_type size,
                        kel_vma *loadbasep,
                        kel_elf_read_memory_fn read_memory) {
  using code = elfcode<C>;
  using Ehdr = typename C::Ehdr;
  using Phdr = typename C::Phdr;
  auto wrong = [] {
    kel_set_error(kel_error_wrong_format);
    return static_cast<kel *>(nullptr);
  };

  // The header.
  Ehdr x_ehdr;
  if (!read_remote(read_memory, ehdr_vma, &x_ehdr, sizeof x_ehdr))
    return nullptr;
  const uint8_t *id = x_ehdr.e_ident;
  if (!kel_elf::ident_ok<C>(id, templ->target->header_byte_order, true))
    return wrong();
  elf_ehdr ehdr;
  code::swap_ehdr_in(templ, &x_ehdr, &ehdr);
  if (ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum == 0) return wrong();

  // The program headers (at most 65535 of them).
  const uint32_t phnum = ehdr.e_phnum;
  const uint64_t ext_bytes = uint64_t{phnum} * sizeof(Phdr);
  kel_elf::heap_block block(
      kel_malloc(ext_bytes + uint64_t{phnum} * sizeof(elf_phdr)));
  if (block.p == nullptr) return nullptr;
  auto *x_phdrs = static_cast<Phdr *>(block.p);
  auto *phdrs = reinterpret_cast<elf_phdr *>(static_cast<uint8_t *>(block.p) +
                                             ext_bytes);
  if (!read_remote(read_memory, ehdr_vma + ehdr.e_phoff, x_phdrs, ext_bytes))
    return nullptr;

  // The first and last loadable segments.
  uint64_t contents_size = 0;
  const elf_phdr *first = nullptr, *last = nullptr;
  kel_vma loadbase = ehdr_vma;
  for (uint32_t i = 0; i < phnum; ++i) {
    code::swap_phdr_in(templ, &x_phdrs[i], &phdrs[i]);
    const elf_phdr &p = phdrs[i];
    if (p.p_type != PT_LOAD) continue;
    uint64_t end;
    if (__builtin_add_overflow(p.p_offset, p.p_filesz, &end)) return wrong();
    if (end > contents_size) {
      contents_size = end;
      last = &p;
    }
    if (first == nullptr) {
      uint64_t offset = p.p_offset, vaddr = p.p_vaddr;
      if (p.p_align > 1) {
        offset &= ~p.p_align + 1;
        vaddr &= ~p.p_align + 1;
      }
      if (offset == 0) {
        loadbase = ehdr_vma - vaddr;
        first = &p;
      }
    }
  }
  if (last == nullptr) return wrong();

  // Room for the section headers when they were loaded too.
  uint64_t shdr_end = 0;
  if (ehdr.e_shoff != 0 && ehdr.e_shnum != 0 && ehdr.e_shentsize != 0) {
    const uint32_t table = static_cast<uint32_t>(ehdr.e_shnum) *
                           static_cast<uint32_t>(ehdr.e_shentsize);
    if (__builtin_add_overflow(ehdr.e_shoff, uint64_t{table}, &shdr_end))
      shdr_end = UINT64_MAX;
  }
  if (last->p_filesz == last->p_memsz) {
    const uint64_t segment_end = last->p_offset + last->p_filesz;
    if (size >= shdr_end) {
      // The caller's size never cuts a loaded segment short.
      if (size > contents_size) contents_size = size;
    } else {
      const uint64_t page = kel_elf_get_backend_data(templ)->minpagesize;
      if (page > 1 && shdr_end > segment_end) {
        const uint64_t page_end = (segment_end + page - 1) & ~(page - 1);
        if (page_end >= shdr_end) contents_size = shdr_end;
      }
    }
  }
  if (contents_size > max_remote_image) return wrong();
  if (contents_size < sizeof(Ehdr)) contents_size = sizeof(Ehdr);

  // The segments.  The capacity of an in-memory image is its size
  // rounded up to 128 bytes, all of it zero beyond the size.
  const uint64_t capacity = (contents_size + 127) & ~uint64_t{127};
  auto *contents = static_cast<uint8_t *>(kel_zmalloc(capacity));
  if (contents == nullptr) return nullptr;
  kel_elf::heap_block contents_guard(contents);
  for (uint32_t i = 0; i < phnum; ++i) {
    const elf_phdr &p = phdrs[i];
    if (p.p_type != PT_LOAD) continue;
    uint64_t start = p.p_offset;
    uint64_t end = p.p_offset + p.p_filesz;
    kel_vma vaddr = p.p_vaddr;
    if (&p == first) {
      vaddr -= start;
      start = 0;
    }
    if (&p == last) end = contents_size;
    if (end <= start) continue;
    if (!read_remote(read_memory, loadbase + vaddr, contents + start,
                     end - start))
      return nullptr;
  }

  // The header, without section headers that were not loaded.
  if (contents_size < shdr_end) {
    std::memset(x_ehdr.e_shoff, 0, sizeof x_ehdr.e_shoff);
    std::memset(x_ehdr.e_shnum, 0, sizeof x_ehdr.e_shnum);
    std::memset(x_ehdr.e_shstrndx, 0, sizeof x_ehdr.e_shstrndx);
  }
  std::memcpy(contents, &x_ehdr, sizeof x_ehdr);

  // The in-memory object.
  auto *image =
      static_cast<kel_memory_image *>(kel_malloc(sizeof(kel_memory_image)));
  if (image == nullptr) return nullptr;
  image->size = contents_size;
  image->buffer = contents;
  kel *new_obj = _kel_new_kel();
  if (new_obj == nullptr) {
    std::free(image);
    return nullptr;
  }
  static constexpr char name[] = "<in-memory>";
  new_obj->filename = static_cast<char *>(kel_malloc(sizeof name));
  if (new_obj->filename == nullptr) {
    std::free(image);
    _kel_delete_kel(new_obj);
    return nullptr;
  }
  std::memcpy(new_obj->filename, name, sizeof name);
  new_obj->target = templ->target;
  new_obj->stream = image;
  new_obj->iovec = &_kel_memory_iovec;
  new_obj->data_start = 0;
  new_obj->direction = kel_dir_read;
  new_obj->flags = KEL_FLAG_IN_MEMORY;
  new_obj->mtime = static_cast<int64_t>(std::time(nullptr));
  new_obj->mtime_known = 1;
  contents_guard.p = nullptr;

  // The caller learns where the image was loaded.
  if (loadbasep != nullptr) *loadbasep = loadbase;
  return new_obj;
}

}  // namespace

extern "C" {

KEL_API const kel_target *kel_elf64_core_file_p(kel *obj) {
  return core_file_p<kel_elf::Elf64>(obj);
}
KEL_API const kel_target *kel_elf32_core_file_p(kel *obj) {
  return core_file_p<kel_elf::Elf32>(obj);
}

KEL_API char *kel_elf64_core_file_failing_command(kel *obj) {
  return failing_command(obj);
}
KEL_API char *kel_elf32_core_file_failing_command(kel *obj) {
  return failing_command(obj);
}
KEL_API int kel_elf64_core_file_failing_signal(kel *obj) {
  return failing_signal(obj);
}
KEL_API int kel_elf32_core_file_failing_signal(kel *obj) {
  return failing_signal(obj);
}
KEL_API int kel_elf64_core_file_pid(kel *obj) { return core_pid(obj); }
KEL_API int kel_elf32_core_file_pid(kel *obj) { return core_pid(obj); }
KEL_API bool kel_elf64_core_file_matches_executable_p(kel *core_obj,
                                                      kel *exec_obj) {
  return matches_executable(core_obj, exec_obj);
}
KEL_API bool kel_elf32_core_file_matches_executable_p(kel *core_obj,
                                                      kel *exec_obj) {
  return matches_executable(core_obj, exec_obj);
}

KEL_API kel *_kel_elf64_kel_from_remote_memory(
    kel *templ, kel_vma ehdr_vma, kel_size_type size, kel_vma *loadbase,
    kel_elf_read_memory_fn read_memory) {
  return from_remote_memory<kel_elf::Elf64>(templ, ehdr_vma, size, loadbase,
                                            read_memory);
}
KEL_API kel *_kel_elf32_kel_from_remote_memory(
    kel *templ, kel_vma ehdr_vma, kel_size_type size, kel_vma *loadbase,
    kel_elf_read_memory_fn read_memory) {
  return from_remote_memory<kel_elf::Elf32>(templ, ehdr_vma, size, loadbase,
                                            read_memory);
}

KEL_API kel *kel_elf_kel_from_remote_memory(kel *templ, kel_vma ehdr_vma,
                                            kel_size_type size,
                                            kel_vma *loadbase,
                                            kel_elf_read_memory_fn read_memory) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(templ);
  if (bed->kel_from_remote_memory == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  return bed->kel_from_remote_memory(templ, ehdr_vma, size, loadbase,
                                     read_memory);
}

}  // extern "C"
