// The layout of an ELF output: the file header, the section headers and
// their numbers, the symbol table in memory, the group sections, a file
// offset for every section, the program headers from the segment plan, and
// the symbol string table.  Run once, before the first contents are
// written.

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/hash-reserve.h"
#include "elf/write-support.h"
#include "kel.h"
#include "kel/elf-link.h"
#include "kel/link.h"

namespace kel_elf {

// Writes at the current file position in blocks of at most 4096 bytes: a count of 10000 goes out
// as 4096, 4096 and 1808. A short write gives false, and a count of zero writes nothing.
bool write_zeros(kel *obj, uint64_t count) {
  static constexpr uint8_t zeros[4096] = {};
  while (count > 0) {
    const uint64_t n = count < sizeof zeros ? count : sizeof zeros;
    if (kel_bwrite(zeros, n, obj) != static_cast<kel_file_ptr>(n))
      return false;
    count -= n;
  }
  return true;
}

namespace {

// Runs when there is no section name table yet, and has to come before elf_fake_sections, which
// adds the section names to it.
bool prep_headers(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_output_data *od = t->output_data;
  const kel_elf_backend_data *bed = bed_of(obj);
  const kel_elf_size_info *si = bed->size_info;
  od->shstrtab = _kel_elf_strtab_init();
  if (od->shstrtab == nullptr) return false;
  // Sized once for a name per section (and two for its relocations).
  kel_hash_reserve(&od->shstrtab->table, uint64_t{obj->section_count} + 8);
  elf_ehdr *e = &t->ehdr;
  e->e_ident[EI_MAG0] = ELFMAG0;
  e->e_ident[EI_MAG1] = ELFMAG1;
  e->e_ident[EI_MAG2] = ELFMAG2;
  e->e_ident[EI_MAG3] = ELFMAG3;
  e->e_ident[EI_CLASS] = si->elfclass;
  e->e_ident[EI_DATA] = obj->target->data_byte_order == kel_endian_big
                            ? ELFDATA2MSB
                            : ELFDATA2LSB;
  e->e_ident[EI_VERSION] = si->ev_current;
  // The dynamic flag is tested first, so a file that is both dynamic and executable becomes
  // ET_DYN. The caller may still turn a position-independent executable into ET_EXEC once the
  // addresses are known.
  if ((obj->flags & KEL_FLAG_DYNAMIC) != 0)
    e->e_type = ET_DYN;
  else if ((obj->flags & KEL_FLAG_EXECUTABLE) != 0)
    e->e_type = ET_EXEC;
  else if (obj->format == kel_format_core)
    e->e_type = ET_CORE;
  else
    e->e_type = ET_REL;
  e->e_machine = obj->architecture != nullptr &&
                         obj->architecture->arch != kel_arch_unknown
                     ? static_cast<uint16_t>(bed->em_machine)
                     : EM_NONE;
  e->e_version = si->ev_current;
  // The program header fields stay zero in a relocatable file;
  // assign_file_positions_for_load_sections fills them for the others.
  e->e_phoff = 0;
  e->e_phentsize = 0;
  e->e_phnum = 0;
  e->e_ehsize = si->sizeof_ehdr;
  e->e_entry = obj->start_address;
  e->e_shentsize = si->sizeof_shdr;
  struct named {
    elf_shdr *h;
    const char *n;
  } names[] = {{&t->symtab_header, ".symtab"},
               {&t->strtab_header, ".strtab"},
               {&t->shstrtab_header, ".shstrtab"}};
  for (const named &x : names) {
    const kel_size_type idx = _kel_elf_strtab_add(od->shstrtab, x.n, false);
    if (idx == ~kel_size_type{0}) return false;
    x.h->sh_name = static_cast<uint32_t>(idx);
  }
  return true;
}

// The header type alone decides; the section's flags are not consulted.
bool sec_has_contents_or_load(const elf_shdr *h) {
  return h->sh_type != SHT_NOBITS;
}

// Whether the header at I is one the close-time writer places.
bool placed_late(const kel_elf_object_data *t, uint32_t i,
                 const elf_shdr *h) {
  // Only headers without a section are meant, those made by _kel_elf_init_reloc_shdr. A relocation
  // section with its own entry on the section list is placed like other sections.
  if ((h->sh_type == SHT_REL || h->sh_type == SHT_RELA) &&
      h->section == nullptr)
    return true;
  // The final size is not known until the contents are compressed, so no offset can be given yet.
  if (h->section != nullptr && (h->section->flags & KEL_SEC_ELF_COMPRESS) != 0)
    return true;
  const kel_elf_output_data *od = t->output_data;
  if (i == t->symtab_index || i == od->strtab_index ||
      i == od->shstrtab_index)
    return true;
  for (const kel_elf_section_list *e = t->symtab_shndx_list; e != nullptr;
       e = e->next)
    if (e->ndx == i) return true;
  return false;
}

// qsort hands over pointers to the array elements, which are themselves section pointers, hence
// the double indirection.
int sort_cmp(const void *a, const void *b) {
  return elf_sort_sections(*static_cast<kel_section *const *>(a),
                           *static_cast<kel_section *const *>(b));
}

// Turns each planned segment into a program header while one running offset, off, moves through
// the file. Offsets for sections are given out in PT_LOAD segments, so other segments mostly just
// measure sections. Section types may change here, and lma values may be raised.
bool assign_file_positions_for_load_sections(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_output_data *od = t->output_data;
  const kel_elf_size_info *si = size_info_of(obj);
  const bool core = obj->format == kel_format_core;

  uint32_t n = 0;
  uint64_t header_pad = 0;
  for (kel_elf_segment_map *m = od->segment_map; m != nullptr; m = m->next) {
    ++n;
    if (m->header_size != 0) header_pad = m->header_size;
  }
  elf_ehdr *e = &t->ehdr;
  if (n > 0) {
    e->e_phoff = si->sizeof_ehdr;
    e->e_phentsize = si->sizeof_phdr;
  } else {
    e->e_phoff = 0;
    e->e_phentsize = 0;
  }
  e->e_phnum = n;
  // All ones means that no room for program headers was fixed earlier, so the exact need is taken.
  // A size fixed earlier must hold at least the planned headers.
  if (od->phdr_size == ~uint64_t{0})
    od->phdr_size = uint64_t{n} * si->sizeof_phdr;
  else
    KEL_ASSERT(od->phdr_size >= uint64_t{n} * si->sizeof_phdr);
  if (n == 0) {
    od->next_file_pos = si->sizeof_ehdr;
    return true;
  }
  KEL_ASSERT(od->phdr_size % si->sizeof_phdr == 0);
  // The reserved room may hold more headers than there are segments. The spare ones stay zeroed,
  // which makes them PT_NULL entries.
  const uint64_t alloc = od->phdr_size / si->sizeof_phdr;
  auto *phdrs =
      static_cast<elf_phdr *>(kel_zalloc2(obj, alloc, sizeof(elf_phdr)));
  if (phdrs == nullptr) return false;
  t->program_headers = phdrs;

  const bool demand = (obj->flags & KEL_FLAG_DEMAND_PAGED) != 0;
  uint64_t page = demand ? maxpagesize(obj) : 1;
  // The first free byte after the headers: with the 64-byte file header and 56-byte program
  // headers of 64-bit ELF, three segments give 232. A planned header size of 512 then adds a pad
  // of 280, while one below 232 adds none.
  uint64_t off = si->sizeof_ehdr + uint64_t{n} * si->sizeof_phdr;
  header_pad = header_pad < off ? 0 : header_pad - off;
  off += header_pad;

  uint32_t j = 0;
  elf_phdr *p = phdrs;
  for (kel_elf_segment_map *m = od->segment_map; m != nullptr;
       m = m->next, ++p, ++j) {
    // The first section supplies the segment's address below, so the order must be settled before
    // that. The notes of a core file keep the order of the plan.
    if (m->section_count > 1 && !(m->p_type == PT_NOTE && core))
      std::qsort(m->sections, m->section_count, sizeof m->sections[0],
                 sort_cmp);
    p->p_type = m->p_type;
    p->p_flags = m->p_flags;
    p->p_vaddr = m->section_count == 0 ? 0
                                       : m->sections[0]->vma - m->vaddr_offset;
    p->p_paddr = m->paddr_valid ? m->p_paddr
                 : m->section_count == 0
                     ? 0
                     : m->sections[0]->lma - m->vaddr_offset;
    if (p->p_type == PT_LOAD && demand) {
      // page is declared outside the loop, so an alignment given by the plan also carries over to
      // later load segments that have none of their own.
      if (m->align_valid) page = m->p_align != 0 ? m->p_align : 1;
      p->p_align = page;
    } else if (m->align_valid) {
      p->p_align = m->p_align;
    } else if (m->section_count == 0) {
      p->p_align = uint64_t{1} << si->log_file_align;
    } else {
      p->p_align = 0;
    }

    uint64_t off_adjust = 0;
    bool no_contents = false;
    if (p->p_type == PT_LOAD && m->section_count > 0) {
      uint64_t align;
      if (m->align_valid) {
        align = m->p_align;
      } else {
        // Without a planned alignment, the strictest section decides, but never with less than a
        // page: powers 4 and 5 give 32, which a page of 4096 overrides.
        uint32_t power = 0;
        for (uint32_t i = 0; i < m->section_count; ++i)
          if (m->sections[i]->alignment_power > power)
            power = m->sections[i]->alignment_power;
        align = uint64_t{1} << power;
        if (align < page) align = page;
      }
      no_contents = true;
      for (uint32_t i = 0; i < m->section_count; ++i) {
        kel_section *s = m->sections[i];
        elf_shdr *h = &esd(s)->this_hdr;
        // Done before no_contents is worked out, because that test and the size sums further down
        // go by the header type alone.
        if ((s->flags & (KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS)) == 0)
          h->sh_type = SHT_NOBITS;
        if (h->sh_type != SHT_NOBITS) no_contents = false;
      }
      // Makes the file offset agree with the address modulo the alignment, as mapping by pages
      // requires. Address 0x401000, offset 0x1234 and alignment 0x1000 give 0xdcc, which moves the
      // offset to 0x2000.
      off_adjust = align == 0 ? 0 : (p->p_vaddr - off) % align;
      off += off_adjust;
      // With contents the padding is permanent. A segment of space only keeps the amount here, and
      // it is taken back after its sections are done, so it uses up no file bytes.
      if (!no_contents) off_adjust = 0;
    } else if (p->p_type == PT_DYNAMIC && m->section_count > 1 &&
               std::strcmp(m->sections[0]->name, ".dynamic") != 0) {
      _kel_report(
          "%B: The first section in the PT_DYNAMIC segment is not the "
          ".dynamic section",
          kel_diag_object(obj));
      kel_set_error(kel_error_bad_value);
      return false;
    } else if (p->p_type == PT_NOTE) {
      for (uint32_t i = 0; i < m->section_count; ++i)
        esd(m->sections[i])->this_hdr.sh_type = SHT_NOTE;
    }

    p->p_offset = 0;
    p->p_filesz = 0;
    p->p_memsz = 0;
    if (m->has_file_header) {
      if (!m->flags_valid) p->p_flags |= PF_R;
      p->p_filesz = si->sizeof_ehdr;
      p->p_memsz = si->sizeof_ehdr;
      if (m->section_count > 0) {
        // The address is moved down so that the headers in front of the first section are mapped
        // as well: 0x4000e8 with an offset of 0xe8 becomes 0x400000. An address below the offset
        // would wrap around, so it is refused.
        if (p->p_vaddr < off) {
          _kel_report(
              "%B: Not enough room for program headers, try linking with -N",
              kel_diag_object(obj));
          kel_set_error(kel_error_bad_value);
          return false;
        }
        p->p_vaddr -= off;
        if (!m->paddr_valid) p->p_paddr -= off;
      }
    }
    if (m->has_program_headers) {
      if (!m->flags_valid) p->p_flags |= PF_R;
      // Without the file header the segment starts right behind it, so the address drops only by
      // the bytes between there and the first section.
      if (!m->has_file_header) {
        p->p_offset = si->sizeof_ehdr;
        if (m->section_count > 0) {
          p->p_vaddr -= off - si->sizeof_ehdr;
          if (!m->paddr_valid) p->p_paddr -= off - si->sizeof_ehdr;
        }
      }
      p->p_filesz += uint64_t{n} * si->sizeof_phdr;
      p->p_memsz += uint64_t{n} * si->sizeof_phdr;
      if (m->section_count > 0) {
        p->p_filesz += header_pad;
        p->p_memsz += header_pad;
      }
    }
    if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && core)) {
      if (!m->has_file_header && !m->has_program_headers) {
        p->p_offset = off;
      } else {
        // The bytes between the end of the headers and the first section belong to the segment.
        // They count in memory in either case, but in the file only if a section has contents.
        const uint64_t adjust = off - (p->p_offset + p->p_filesz);
        if (!no_contents) p->p_filesz += adjust;
        p->p_memsz += adjust;
      }
    }

    for (uint32_t i = 0; i < m->section_count; ++i) {
      kel_section *s = m->sections[i];
      elf_shdr *h = &esd(s)->this_hdr;
      const uint64_t align = uint64_t{1} << s->alignment_power;
      // Thread-local space such as ".tbss" takes room only in the PT_TLS segment; in a load
      // segment it must not push later sections away.
      if ((p->p_type == PT_LOAD || p->p_type == PT_TLS) &&
          (h->sh_type != SHT_NOBITS ||
           ((h->sh_flags & SHF_ALLOC) != 0 &&
            ((h->sh_flags & SHF_TLS) == 0 || p->p_type == PT_TLS)))) {
        // end is where the segment stops so far in physical memory. A section further up leaves a
        // gap that is added to the sizes; one that starts below it would overlap, so it is moved
        // up to end with a message.
        const uint64_t end = p->p_paddr + p->p_memsz;
        uint64_t adjust = s->lma - end;
        if (adjust != 0 && (s->lma < end || end < p->p_paddr)) {
          _kel_report("%B: section %A lma %#lx adjusted to %#lx",
                      kel_diag_object(obj), kel_diag_section(s),
                      static_cast<unsigned long>(s->lma),
                      static_cast<unsigned long>(end));
          s->lma = end;
          adjust = 0;
        }
        p->p_memsz += adjust;
        if (h->sh_type != SHT_NOBITS) {
          // Earlier space-only sections have grown p_memsz but not p_filesz. With 0x100 bytes in
          // the file, 0x180 in memory and no further gap, 0x80 zero bytes are written, so that the
          // next contents land at the right distance from the segment's start.
          if (p->p_filesz + adjust < p->p_memsz) {
            // Contents after space-only sections: fill the gap.
            adjust = p->p_memsz - p->p_filesz;
            if (kel_seek(obj, static_cast<kel_file_ptr>(off), SEEK_SET) != 0 ||
                !write_zeros(obj, adjust))
              return false;
          }
          off += adjust;
          p->p_filesz += adjust;
        }
      }

      if (p->p_type == PT_NOTE && core) {
        // In a core file the first section stands for the whole note segment. The others lose
        // their offset, size and flags and skip the accounting below.
        if (i == 0) {
          s->file_offset = static_cast<kel_file_ptr>(off);
          h->sh_offset = off;
          off += h->sh_size;
          p->p_filesz = h->sh_size;
          p->p_memsz = 0;
          p->p_align = 1;
        } else {
          s->file_offset = 0;
          s->size = 0;
          s->flags = 0;
          continue;
        }
      } else {
        if (p->p_type == PT_LOAD) {
          s->file_offset = static_cast<kel_file_ptr>(off);
          h->sh_offset = off;
          if (h->sh_type != SHT_NOBITS) off += h->sh_size;
        } else if (h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) != 0 &&
                   h->sh_offset == 0) {
          // An unplaced thread-local space section gets an offset that matches its address modulo
          // its alignment. off itself does not move, since no bytes are stored.
          const uint64_t o = off + (h->sh_addr - off) % align;
          h->sh_offset = o;
          s->file_offset = static_cast<kel_file_ptr>(o);
        }
        if (h->sh_type != SHT_NOBITS) {
          p->p_filesz += h->sh_size;
          if ((h->sh_flags & SHF_ALLOC) != 0) p->p_memsz += h->sh_size;
        } else if ((h->sh_flags & SHF_ALLOC) != 0) {
          if (p->p_type == PT_TLS)
            p->p_memsz += h->sh_size;
          else if ((h->sh_flags & SHF_TLS) == 0)
            p->p_memsz += h->sh_size;
        }
        // The alignment is raised to the strictest section, unless the plan fixed it or the
        // segment is paged and so already has the page size.
        if (align > p->p_align && !m->align_valid &&
            !(p->p_type == PT_LOAD && demand))
          p->p_align = align;
      }
      if (!m->flags_valid) {
        p->p_flags |= PF_R;
        if ((h->sh_flags & SHF_EXECINSTR) != 0) p->p_flags |= PF_X;
        if ((h->sh_flags & SHF_WRITE) != 0) p->p_flags |= PF_W;
      }
    }
    // Gives back the padding of a segment without contents, so that the next segment starts where
    // the file really ends.
    off -= off_adjust;

    // A check after the sizes are final: each section must lie inside the file and memory ranges
    // of its segment. A miss is reported along with the plan, and the layout goes on.
    if (p->p_type == PT_LOAD && !core) {
      for (uint32_t i = 0; i < m->section_count; ++i) {
        kel_section *s = m->sections[i];
        const elf_shdr *h = &esd(s)->this_hdr;
        const bool tbss =
            h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) != 0;
        const uint64_t size = tbss ? 0 : h->sh_size;
        bool check_vma = true;
        if (i > 0) {
          kel_section *prev = m->sections[i - 1];
          const elf_shdr *ph = &esd(prev)->this_hdr;
          const bool ptbss =
              ph->sh_type == SHT_NOBITS && (ph->sh_flags & SHF_TLS) != 0;
          // Two sections of non-zero size at one address are taken as overlays. Their addresses do
          // not add up to the segment's memory size, so that comparison is left out.
          if (prev->vma == s->vma && size != 0 &&
              (ptbss ? 0 : ph->sh_size) != 0)
            check_vma = false;
        }
        bool ok = (h->sh_flags & SHF_ALLOC) != 0;
        if (ok && sec_has_contents_or_load(h))
          ok = h->sh_offset >= p->p_offset &&
               h->sh_offset - p->p_offset + h->sh_size <= p->p_filesz;
        if (ok && check_vma)
          ok = h->sh_addr >= p->p_vaddr &&
               h->sh_addr - p->p_vaddr + size <= p->p_memsz;
        if (!ok && !tbss) {
          _kel_report("%B: section `%A' can't be allocated in segment %d",
                      kel_diag_object(obj), kel_diag_section(s),
                      static_cast<int>(j));
          print_segment_map(m);
        }
      }
    }
  }
  od->next_file_pos = static_cast<int64_t>(off);
  return true;
}

// Continues from the offset where the load segments ended. It places the remaining sections first,
// because the non-load segments below take their file ranges from the offsets of their sections.
bool assign_file_positions_for_non_load_sections(kel *obj, kel_link_info *info) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_output_data *od = t->output_data;
  const kel_elf_size_info *si = size_info_of(obj);
  const bool demand = (obj->flags & KEL_FLAG_DEMAND_PAGED) != 0;
  const bool core = obj->format == kel_format_core;
  kel_file_ptr off = od->next_file_pos;

  for (uint32_t i = 1; i < t->elf_section_count; ++i) {
    elf_shdr *h = t->section_headers[i];
    kel_section *s = h->section;
    if (s != nullptr &&
        (s->file_offset != 0 ||
         (h->sh_type == SHT_NOBITS && (s->flags & KEL_SEC_LOAD) == 0))) {
      KEL_ASSERT(static_cast<uint64_t>(s->file_offset) == h->sh_offset);
      continue;
    }
    if ((h->sh_flags & SHF_ALLOC) != 0) {
      if (h->sh_size != 0)
        _kel_report("%B: warning: allocated section `%s' not in segment",
                    kel_diag_object(obj),
                    s != nullptr ? s->name : "*unknown*");
      // An allocated section outside the segments still gets an offset that matches its address,
      // modulo the page size in a paged file. That is why the call below does no aligning of its
      // own.
      const uint64_t a = demand && h->sh_size != 0 ? maxpagesize(obj)
                                                   : h->sh_addralign;
      if (a != 0)
        off += static_cast<kel_file_ptr>(
            (h->sh_addr - static_cast<uint64_t>(off)) % a);
      off = _kel_elf_assign_file_position_for_section(h, off, false);
    } else if (placed_late(t, i, h)) {
      h->sh_offset = unplaced;
    } else {
      off = _kel_elf_assign_file_position_for_section(h, off, true);
    }
  }

  // Header addresses.
  uint64_t filehdr_vaddr = 0, filehdr_paddr = 0;
  // The fallback address for program headers that no load segment carries: one page plus the size
  // of the file header.
  uint64_t phdrs_vaddr = maxpagesize(obj) + si->sizeof_ehdr, phdrs_paddr = 0;
  elf_phdr *p = t->program_headers;
  const kel_elf_segment_map *headers_segment = nullptr;
  for (kel_elf_segment_map *m = od->segment_map; m != nullptr;
       m = m->next, ++p) {
    if (p->p_type != PT_LOAD) continue;
    if (m->has_file_header) {
      filehdr_vaddr = p->p_vaddr;
      filehdr_paddr = p->p_paddr;
    }
    if (m->has_program_headers) {
      phdrs_vaddr = p->p_vaddr;
      phdrs_paddr = p->p_paddr;
      if (m->has_file_header) {
        phdrs_vaddr += si->sizeof_ehdr;
        phdrs_paddr += si->sizeof_ehdr;
      }
      headers_segment = m;
    }
  }

  // "__ehdr_start" names the file header when a link asks for it.
  if (info != nullptr && info->link_hash != nullptr &&
      headers_segment != nullptr) {
    // Only an entry that is still new, undefined or common is filled in, so a definition from the
    // program itself is left as it is.
    kel_link_hash_entry *h = kel_link_hash_lookup(
        info->link_hash, "__ehdr_start", false, false, true);
    if (h != nullptr &&
        (h->type == kel_link_hash_new || h->type == kel_link_hash_undefined ||
         h->type == kel_link_hash_undefweak ||
         h->type == kel_link_hash_common)) {
      kel_section *sec = headers_segment->section_count != 0
                             ? headers_segment->sections[0]
                             : nullptr;
      for (const kel_elf_segment_map *m = od->segment_map;
           sec == nullptr && m != nullptr; m = m->next)
        if (m->section_count != 0) sec = m->sections[0];
      h->type = kel_link_hash_defined;
      if (sec != nullptr) {
        h->u.def.section = sec;
        // The value is relative to the section and may wrap: a header at 0x400000 and a section at
        // 0x401000 give minus 0x1000, and adding the section's address leads back to 0x400000.
        h->u.def.value = filehdr_vaddr - sec->vma;
      } else {
        h->u.def.section = kel_abs_section_ptr;
        h->u.def.value = filehdr_vaddr;
      }
      if (info->link_hash->type == kel_link_hash_table_elf) {
        // The wider entry type is used only after the table's type shows that its entries are ELF
        // ones.
        auto *eh = reinterpret_cast<kel_elf_link_hash_entry *>(h);
        eh->defined_regular = 1;
        eh->non_elf = 0;
      }
    }
  }

  p = t->program_headers;
  for (kel_elf_segment_map *m = od->segment_map; m != nullptr;
       m = m->next, ++p) {
    if (p->p_type == PT_GNU_RELRO && info != nullptr) {
      // The load segment that starts the region to protect.
      const elf_phdr *lp = t->program_headers;
      // Looks for the first load segment that begins below the end of the region and whose first
      // section lies at or after its start.
      const elf_phdr *found = nullptr;
      for (const kel_elf_segment_map *l = od->segment_map; l != nullptr;
           l = l->next, ++lp)
        if (lp->p_type == PT_LOAD && lp->p_vaddr < info->relro_region_end &&
            l->section_count != 0 &&
            l->sections[0]->vma >= info->relro_region_start) {
          found = lp;
          break;
        }
      KEL_ASSERT(found != nullptr);
      if (found != nullptr) {
        // The size runs from the start of that segment to the end of the region: 0x403e00 and
        // 0x404000 give 0x200. Without a match the header is zeroed, which turns it into a PT_NULL
        // entry.
        const uint64_t size = info->relro_region_end - found->p_vaddr;
        p->p_vaddr = found->p_vaddr;
        p->p_paddr = found->p_paddr;
        p->p_offset = found->p_offset;
        p->p_filesz = size;
        p->p_memsz = size;
        if (!m->align_valid) p->p_align = 1;
        if (!m->flags_valid) p->p_flags = PF_R;
      } else {
        std::memset(p, 0, sizeof *p);
      }
    } else if (p->p_type == PT_GNU_RELRO) {
      if (!m->size_valid) {
        // A plan made by a client must say how much to protect.
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      // Without a link there is no region to go by, so the load segment is matched by physical
      // address and the size comes from the plan.
      const elf_phdr *lp = t->program_headers;
      const elf_phdr *found = nullptr;
      for (const kel_elf_segment_map *l = od->segment_map; l != nullptr;
           l = l->next, ++lp)
        if (lp->p_type == PT_LOAD && lp->p_paddr == p->p_paddr) {
          found = lp;
          break;
        }
      if (found != nullptr) {
        p->p_vaddr = found->p_vaddr;
        p->p_paddr = found->p_paddr;
        p->p_offset = found->p_offset;
        p->p_filesz = m->segment_size;
        p->p_memsz = m->segment_size;
        if (!m->align_valid) p->p_align = 1;
        if (!m->flags_valid) p->p_flags = PF_R;
      } else {
        std::memset(p, 0, sizeof *p);
      }
    } else if (p->p_type == PT_GNU_STACK) {
      // Such a segment has no bytes in the file; p_memsz carries the requested stack size.
      if (m->size_valid) p->p_memsz = m->segment_size;
    } else if (m->section_count == 0) {
      // A segment without sections, such as PT_PHDR, covers only headers and takes its address
      // from the load segment that maps them.
      if (m->has_file_header) {
        p->p_vaddr = filehdr_vaddr;
        if (!m->paddr_valid) p->p_paddr = filehdr_paddr;
      } else if (m->has_program_headers) {
        p->p_vaddr = phdrs_vaddr;
        if (!m->paddr_valid) p->p_paddr = phdrs_paddr;
      }
    } else if (p->p_type != PT_LOAD && !(p->p_type == PT_NOTE && core)) {
      if (m->has_file_header || m->has_program_headers) {
        _kel_report(
            "%B: warning: non-load segment includes file header and/or "
            "program header",
            kel_diag_object(obj));
        return false;
      }
      p->p_offset = static_cast<uint64_t>(m->sections[0]->file_offset);
      p->p_filesz = 0;
      // Walks back to the last section with contents, so trailing space is not counted. A ".tdata"
      // of 0x10 bytes followed by ".tbss" gives a file size of 0x10, while p_memsz keeps the sum
      // made earlier.
      for (uint32_t i = m->section_count; i-- > 0;) {
        const kel_section *s = m->sections[i];
        const elf_shdr *h = &esd(s)->this_hdr;
        if (h->sh_type != SHT_NOBITS) {
          p->p_filesz =
              static_cast<uint64_t>(s->file_offset) - p->p_offset + h->sh_size;
          break;
        }
      }
    }
  }
  od->next_file_pos = off;
  return true;
}

}  // namespace

}  // namespace kel_elf

using namespace kel_elf;

// Returns the first offset after the section: 0x105 with alignment 16 and size 0x20 is placed at
// 0x110 and gives 0x130. An SHT_NOBITS section gets an offset but uses no bytes. The section's own
// file_offset is kept equal to the header's.
kel_file_ptr _kel_elf_assign_file_position_for_section(elf_shdr *hdr,
                                                       kel_file_ptr offset,
                                                       bool align) {
  uint64_t off = static_cast<uint64_t>(offset);
  if (align && hdr->sh_addralign > 1) off = round_up(off, hdr->sh_addralign);
  hdr->sh_offset = off;
  if (hdr->section != nullptr)
    hdr->section->file_offset = static_cast<kel_file_ptr>(off);
  if (hdr->sh_type != SHT_NOBITS) off += hdr->sh_size;
  return static_cast<kel_file_ptr>(off);
}

// Runs the whole layout in a fixed order: names and types, numbers, symbols and groups, then
// offsets. output_started is set only at the successful end, so later calls return at once, while
// a failed run leaves it clear.
bool _kel_elf_compute_section_file_positions(kel *obj, kel_link_info *info) {
  if (obj->output_started) return true;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || t->output_data == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  kel_elf_output_data *od = t->output_data;
  const kel_elf_backend_data *bed = bed_of(obj);
  const kel_elf_size_info *si = bed->size_info;

  if (bed->before_layout_hook != nullptr && !bed->before_layout_hook(obj, info))
    return false;
  if (od->shstrtab == nullptr && !prep_headers(obj)) return false;
  // Unique and indirect-function symbols call for the GNU OS/ABI.
  for (uint32_t i = 0; obj->output_symbols != nullptr && i < obj->symbol_count;
       ++i) {
    const kel_symbol *sym = obj->output_symbols[i];
    if (sym == nullptr) continue;
    if ((sym->flags & KEL_SYM_UNIQUE) != 0)
      t->special_symbol_kinds |=
          KEL_ELF_HAS_GNU_SYMBOLS_ANY | KEL_ELF_HAS_GNU_SYMBOLS_UNIQUE;
    if ((sym->flags & KEL_SYM_INDIRECT_FUNCTION) != 0)
      t->special_symbol_kinds |=
          KEL_ELF_HAS_GNU_SYMBOLS_ANY | KEL_ELF_HAS_GNU_SYMBOLS_IFUNC;
  }
  // Called after the symbol scan, so the back end can take the collected symbol kinds into
  // account.
  if (bed->post_process_headers != nullptr)
    bed->post_process_headers(obj, info);

  fake_sections_args fsargs{info, false};
  kel_map_over_sections(obj, elf_fake_sections, &fsargs);
  if (fsargs.failed) return false;
  if (!assign_section_numbers(obj, info)) return false;

  kel_elf_strtab *strtab = nullptr;
  // Frees the symbol string table on each way out. It holds the address of the variable because
  // the table itself is created later, in swap_out_syms.
  struct strtab_holder {
    kel_elf_strtab **p;
    ~strtab_holder() {
      if (*p != nullptr) _kel_elf_strtab_free(*p);
    }
  } hold{&strtab};
  // Evaluated after numbering, which may have cleared KEL_FLAG_RELOCS, so outside a link it agrees
  // with the choice made there. In a link, no symbols are written from here.
  const bool need_symtab =
      info == nullptr &&
      (obj->symbol_count != 0 ||
       (obj->flags & (KEL_FLAG_RELOCS | KEL_FLAG_EXECUTABLE |
                      KEL_FLAG_DYNAMIC)) == KEL_FLAG_RELOCS);
  if (need_symtab) {
    const bool relocatable =
        (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0;
    // Symbols refer to sections by number, so this cannot run before assign_section_numbers.
    if (!swap_out_syms(obj, &strtab, relocatable)) return false;
  }
  if (info == nullptr) {
    bool failed = false;
    kel_map_over_sections(obj, kel_elf_set_group_contents, &failed);
    if (failed) return false;
  }

  elf_shdr *sh = &t->shstrtab_header;
  // Only the fixed fields are set. The offset stays open, because placed_late holds this table
  // back.
  sh->sh_type = SHT_STRTAB;
  sh->sh_flags = bed->strtab_flags;
  sh->sh_addr = 0;
  sh->sh_entsize = 0;
  sh->sh_link = 0;
  sh->sh_info = 0;
  sh->sh_addralign = 1;

  const bool relocatable =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0 &&
      obj->format != kel_format_core;
  // A relocatable file has no segments, so its sections simply follow the file header in the order
  // of their numbers, each at its own alignment.
  if (relocatable) {
    kel_file_ptr off = si->sizeof_ehdr;
    for (uint32_t i = 1; i < t->elf_section_count; ++i) {
      elf_shdr *h = t->section_headers[i];
      if (placed_late(t, i, h))
        h->sh_offset = unplaced;
      else
        off = _kel_elf_assign_file_position_for_section(h, off, true);
    }
    od->next_file_pos = off;
  } else {
    // Outside a link the plan is made here; a link has to bring its own, and with an empty plan no
    // program headers are laid out.
    if (info == nullptr && !_kel_elf_map_sections_to_segments(obj, info))
      return false;
    if (!assign_file_positions_for_load_sections(obj)) return false;
    if (!assign_file_positions_for_non_load_sections(obj, info)) return false;
    if (bed->modify_program_headers != nullptr &&
        !bed->modify_program_headers(obj, info))
      return false;
    if (info != nullptr && info->output_kind == KEL_LINK_OUTPUT_PIE) {
      // A position-independent executable linked at a fixed address is an
      // ordinary executable.
      bool any_load = false;
      uint64_t lowest = ~uint64_t{0};
      const uint64_t count = od->phdr_size / si->sizeof_phdr;
      for (uint64_t i = 0; i < count; ++i)
        if (t->program_headers[i].p_type == PT_LOAD) {
          any_load = true;
          if (t->program_headers[i].p_vaddr < lowest)
            lowest = t->program_headers[i].p_vaddr;
        }
      // Only a lowest load address of zero leaves the type as it was.
      if (!any_load || lowest != 0) t->ehdr.e_type = ET_EXEC;
    }
    // Without a plan no header was laid out: there is nothing to write.
    const uint64_t count =
        t->program_headers != nullptr ? od->phdr_size / si->sizeof_phdr : 0;
    // The spare entries are written too. They go directly behind the file header, where e_phoff
    // points.
    if (count > 0) {
      if (kel_seek(obj, si->sizeof_ehdr, SEEK_SET) != 0 ||
          si->write_out_phdrs(obj, t->program_headers,
                              static_cast<unsigned int>(count)) != 0)
        return false;
    }
  }

  if (need_symtab) {
    // The symbol tables come after everything placed so far, with the string table last. The
    // extended-index table is placed only if it has a size.
    kel_file_ptr off = od->next_file_pos;
    off = _kel_elf_assign_file_position_for_section(&t->symtab_header, off,
                                                    true);
    if (t->symtab_shndx_list != nullptr &&
        t->symtab_shndx_list->hdr.sh_size != 0)
      off = _kel_elf_assign_file_position_for_section(
          &t->symtab_shndx_list->hdr, off, true);
    off = _kel_elf_assign_file_position_for_section(&t->strtab_header, off,
                                                    true);
    od->next_file_pos = off;
    // Only the strings are written at this point; the symbol table has merely been given its
    // offset.
    if (kel_seek(obj, static_cast<kel_file_ptr>(t->strtab_header.sh_offset),
                 SEEK_SET) != 0 ||
        !_kel_elf_strtab_emit(obj, strtab))
      return false;
  }
  obj->output_started = 1;
  return true;
}
