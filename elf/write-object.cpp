// Writing an ELF output: the section contents as the client gives them,
// and at close the relocation sections, the sections built in memory, the
// section-name table, the section headers and the file header.  The
// class-specific writers are built once per ELF class.

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elfcode.h"
#include "elf/write-support.h"
#include "kel.h"

namespace kel_elf {

namespace {

// Whether HOWTO is the placeholder of targets that know no relocation
// types: writing it would lose the relocation's real type.
bool is_unknown_howto(const kel_reloc_howto *howto) {
  // A real type 0 relocation can have the same zero sizes, so the name must match as well before
  // the howto is refused.
  return howto != nullptr && howto->type == 0 && howto->size == 0 &&
         howto->bit_size == 0 && howto->name != nullptr &&
         std::strcmp(howto->name, "UNKNOWN") == 0;
}

// C supplies the on-disk record types and the packing of r_info. The plain functions further down
// only pick Elf32 or Elf64.
template <class C>
struct writer {
  using code = elfcode<C>;

  // Writes COUNT program headers at the current file position, so the caller has to seek first.
  // Returns 0, or -1 at the first short write.
  static int write_out_phdrs(kel *obj, const elf_phdr *phdrs,
                             unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
      typename C::Phdr ext;
      code::swap_phdr_out(obj, &phdrs[i], &ext);
      if (kel_bwrite(&ext, sizeof ext, obj) !=
          static_cast<kel_file_ptr>(sizeof ext))
        return -1;
    }
    return 0;
  }

  // Needs final header values: e_shoff, the counts and each section header are copied out as they
  // stand. The file header goes to offset 0 and the section header table to e_shoff.
  static bool write_shdrs_and_ehdr(kel *obj) {
    kel_elf_object_data *t = kel_elf_tdata(obj);
    elf_ehdr *e = &t->ehdr;
    typename C::Ehdr x;
    code::swap_ehdr_out(obj, e, &x);
    if (kel_seek(obj, 0, SEEK_SET) != 0 ||
        kel_bwrite(&x, sizeof x, obj) != static_cast<kel_file_ptr>(sizeof x))
      return false;
    elf_shdr **heads = t->section_headers;
    // The file header has only 16 bits for each of these numbers. A larger one is carried by
    // section header 0, so with 70000 sections heads[0]->sh_size becomes 70000. This has to happen
    // before the loop below converts heads[0].
    if (e->e_phnum >= PN_XNUM) heads[0]->sh_info = e->e_phnum;
    if (e->e_shnum >= SHN_FILE_LORESERVE) heads[0]->sh_size = e->e_shnum;
    if (e->e_shstrndx >= SHN_FILE_LORESERVE)
      heads[0]->sh_link = e->e_shstrndx;
    if (kel_seek(obj, static_cast<kel_file_ptr>(e->e_shoff), SEEK_SET) != 0)
      return false;
    // The headers go out in runs of a fixed size, so that a file of many
    // sections needs no second copy of its header table.
    constexpr uint32_t run = 256;
    typename C::Shdr ext[run];
    for (uint32_t first = 0; first < e->e_shnum; first += run) {
      // The last run may be short: 600 headers go out as 256, 256 and 88.
      const uint32_t n = e->e_shnum - first < run ? e->e_shnum - first : run;
      for (uint32_t i = 0; i < n; ++i)
        code::swap_shdr_out(obj, heads[first + i], &ext[i]);
      const uint64_t amt = uint64_t{n} * sizeof(typename C::Shdr);
      if (kel_bwrite(ext, amt, obj) != static_cast<kel_file_ptr>(amt))
        return false;
    }
    return true;
  }

  // Called once per section through kel_map_over_sections. It builds the external relocations in
  // memory and hangs them on the relocation header; write_object_contents gives them a file offset
  // and writes them later.
  static void write_relocs(kel *obj, kel_section *sec, void *data) {
    bool *failedp = static_cast<bool *>(data);
    // The flag is shared by the whole walk over the sections, so after one failure the remaining
    // calls do nothing and the first error stays the one reported.
    if (*failedp) return;
    if ((sec->flags & KEL_SEC_RELOC) == 0 || sec->reloc_count == 0 ||
        sec->output_relocs == nullptr)
      return;
    kel_elf_section_data *d = esd(sec);
    // A section with both kinds of header has its relocations written through the RELA one.
    elf_shdr *rela_hdr =
        d->rela.header_ptr != nullptr ? d->rela.header_ptr : d->rel.header_ptr;
    if (rela_hdr == nullptr ||
        (d->rela.reloc_index == 0 && d->rel.reloc_index == 0)) {
      // Relocations given after the file was laid out have no section.
      kel_set_error(kel_error_invalid_operation);
      *failedp = true;
      return;
    }
    const kel_elf_size_info *si = size_info_of(obj);
    const bool rela = rela_hdr->sh_type == SHT_RELA;
    if (!rela && rela_hdr->sh_type != SHT_REL) {
      kel_set_error(kel_error_invalid_operation);
      *failedp = true;
      return;
    }
    const uint64_t entsize = rela ? si->sizeof_rela : si->sizeof_rel;
    rela_hdr->sh_entsize = entsize;
    // The size is set here from the final relocation count, which is why these sections get their
    // file offsets only after this function has run.
    rela_hdr->sh_size = entsize * sec->reloc_count;
    auto *out = static_cast<uint8_t *>(kel_alloc(obj, rela_hdr->sh_size));
    if (out == nullptr) {
      *failedp = true;
      return;
    }
    rela_hdr->contents = out;
    // Relocation addresses are relative to the section. A relocatable file keeps them so, while an
    // executable or shared object wants virtual addresses: address 0x10 in a section at 0x401000
    // is written as 0x401010.
    const uint64_t bias =
        (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0
            ? sec->vma
            : 0;
    kel_symbol *last_sym = nullptr;
    int last_sym_idx = 0;
    for (uint32_t i = 0; i < sec->reloc_count; ++i) {
      kel_reloc_entry *ptr = sec->output_relocs[i];
      // Each link is checked before it is followed, as the entries come from the client. Nothing
      // is skipped, since a gap would leave an unset entry in the output.
      if (ptr == nullptr || ptr->symbol_slot == nullptr ||
          *ptr->symbol_slot == nullptr || ptr->howto == nullptr) {
        kel_set_error(kel_error_invalid_operation);
        *failedp = true;
        return;
      }
      if (is_unknown_howto(ptr->howto)) {
        kel_set_error(kel_error_bad_value);
        *failedp = true;
        return;
      }
      kel_symbol *sym = *ptr->symbol_slot;
      int n;
      // Runs of relocations against one symbol are common, so the last looked-up index is reused
      // instead of searching again.
      if (sym == last_sym) {
        n = last_sym_idx;
      } else if (kel_is_abs_section(sym->section) && sym->value == 0) {
        // An absolute symbol of value 0 adds nothing, so the relocation uses index 0, the ELF null
        // symbol. The cached pair is left alone and still serves the symbol before it.
        n = 0;
      } else {
        last_sym = sym;
        n = _kel_elf_symbol_from_kel_symbol(obj, ptr->symbol_slot);
        if (n < 0) {
          *failedp = true;
          return;
        }
        last_sym_idx = n;
      }
      // A symbol from an object of another target may come with a relocation type that this target
      // does not share, so the relocation is validated before its type number is written.
      if (sym->owner != nullptr && sym->owner->target != obj->target &&
          !_kel_elf_validate_reloc(obj, ptr)) {
        *failedp = true;
        return;
      }
      elf_rela src;
      src.r_offset = ptr->address + bias;
      // The symbol index and type share one word whose split depends on the class: symbol 5 with
      // type 2 gives 0x502 in ELF32 and 0x500000002 in ELF64.
      src.r_info = C::r_info(static_cast<uint64_t>(n), ptr->howto->type);
      src.r_addend = static_cast<int64_t>(ptr->addend);
      // Entry i lands at out + i * entsize. A REL entry has no addend field, so there r_addend is
      // not stored.
      if (rela)
        si->swap_reloca_out(obj, &src, out + i * entsize);
      else
        si->swap_reloc_out(obj, &src, out + i * entsize);
    }
    const kel_elf_backend_data *bed = bed_of(obj);
    // Reached only for sections with relocations of their own; the early return above skips the
    // others, and write_remaining_secondaries picks those up.
    if (bed->write_secondary_reloc_section != nullptr &&
        !bed->write_secondary_reloc_section(obj, sec))
      *failedp = true;
  }
};

// Secondary relocation sections whose target section has no relocations
// of its own are written here.
void write_remaining_secondaries(kel *obj, bool *failedp) {
  kel_elf_output_data *od = output_of(obj);
  for (kel_elf_secondary_relocs *r = od->secondary_relocs; r != nullptr;
       r = r->next) {
    elf_shdr *h = &esd(r->section)->this_hdr;
    // Contents already set mean that the section was built during the walk over the sections, and
    // building it again would only repeat the work.
    if (h->contents != nullptr) continue;
    kel_elf_object_data *t = kel_elf_tdata(obj);
    // sh_info names the section the relocations apply to. Index 0 and indexes past the table name
    // no such section.
    if (h->sh_info == 0 || h->sh_info >= t->elf_section_count) continue;
    elf_shdr *target = t->section_headers[h->sh_info];
    if (target == nullptr || target->section == nullptr) continue;
    if (!_kel_elf_write_secondary_reloc_section(obj, target->section))
      *failedp = true;
  }
}

}  // namespace

}  // namespace kel_elf

using namespace kel_elf;

int kel_elf64_write_out_phdrs(kel *obj, const elf_phdr *phdrs,
                              unsigned int count) {
  return writer<Elf64>::write_out_phdrs(obj, phdrs, count);
}
int kel_elf32_write_out_phdrs(kel *obj, const elf_phdr *phdrs,
                              unsigned int count) {
  return writer<Elf32>::write_out_phdrs(obj, phdrs, count);
}
bool kel_elf64_write_shdrs_and_ehdr(kel *obj) {
  return writer<Elf64>::write_shdrs_and_ehdr(obj);
}
bool kel_elf32_write_shdrs_and_ehdr(kel *obj) {
  return writer<Elf32>::write_shdrs_and_ehdr(obj);
}
void kel_elf64_write_relocs(kel *obj, kel_section *sec, void *failedp) {
  writer<Elf64>::write_relocs(obj, sec, failedp);
}
void kel_elf32_write_relocs(kel *obj, kel_section *sec, void *failedp) {
  writer<Elf32>::write_relocs(obj, sec, failedp);
}

namespace {

bool write_object_contents(kel *obj);

// A failed write leaves nothing to finish: the section-name table, the
// one heap record of the output, is released so that an object given up
// with kel_close_all_done leaks nothing.
bool release_on_failure(kel *obj, bool ok) {
  // Clearing the pointer matters as much as the free: it prevents a second release, and
  // _kel_elf_write_object_contents takes a null table on a started output as the sign of an
  // earlier failure.
  if (!ok) {
    kel_elf_object_data *t = kel_elf_tdata(obj);
    if (t != nullptr && t->output_data != nullptr &&
        t->output_data->shstrtab != nullptr) {
      _kel_elf_strtab_free(t->output_data->shstrtab);
      t->output_data->shstrtab = nullptr;
    }
  }
  return ok;
}

}  // namespace

bool _kel_elf_write_object_contents(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t != nullptr && t->output_data != nullptr && obj->output_started &&
      t->output_data->shstrtab == nullptr) {
    // Laid out, but an earlier write failed.
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // Every failure inside write_object_contents passes through here, so its many early returns need
  // no cleanup of their own.
  return release_on_failure(obj, write_object_contents(obj));
}

namespace {

// The order is fixed by what each step needs: relocations are built to learn their sizes, then the
// unplaced sections get offsets, then the name table is finalized and placed, and only then are
// the bytes and the headers written.
bool write_object_contents(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || t->output_data == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const kel_elf_backend_data *bed = bed_of(obj);
  const kel_elf_size_info *si = bed->size_info;
  if (si->write_relocs == nullptr || si->write_shdrs_and_ehdr == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  // The layout may already have been done by the first call that set section contents; it must not
  // run twice.
  if (!obj->output_started &&
      !_kel_elf_compute_section_file_positions(obj, nullptr))
    return false;
  kel_elf_output_data *od = t->output_data;

  bool failed = false;
  kel_map_over_sections(obj, si->write_relocs, &failed);
  if (!failed) write_remaining_secondaries(obj, &failed);
  if (failed) return false;

  // Placement continues from where the layout stopped. From here off is the first free file
  // position and moves on with each section placed.
  kel_file_ptr off = od->next_file_pos;
  for (uint32_t i = 1; i < t->elf_section_count; ++i) {
    elf_shdr *h = t->section_headers[i];
    // Sections placed by the layout keep their offsets, since their contents may already be in the
    // file.
    if (h->sh_offset != unplaced) continue;
    kel_section *s = h->section;
    if (h->sh_type == SHT_REL || h->sh_type == SHT_RELA) {
      // A relocation section that is not itself to be compressed has its final size by now and can
      // be placed at once.
      if (s == nullptr || (s->flags & KEL_SEC_ELF_COMPRESS) == 0) {
        off = _kel_elf_assign_file_position_for_section(h, off, true);
        continue;
      }
    }
    if (s != nullptr && (s->flags & KEL_SEC_ELF_COMPRESS) != 0) {
      // A section to be compressed must still be waiting for its name and must have its whole
      // contents in memory, as collected by _kel_elf_set_section_contents.
      if (h->sh_name != name_later || h->contents == nullptr) {
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      if (!kel_compress_section(obj, s, h->contents)) return false;
      const char *name = s->name;
      // The name is settled only after compression, because the outcome decides it: .debug_info
      // may become .zdebug_info. That is why the layout left sh_name at name_later.
      if (s->compression_state == 1 &&
          (obj->flags & KEL_FLAG_COMPRESS_ELF_HEADER) == 0) {
        name = convert_debug_to_zdebug(obj, name);
        if (name == nullptr) return false;
      }
      const kel_size_type idx = _kel_elf_strtab_add(od->shstrtab, name, false);
      // All bits set is the string table's failure value, not an index.
      if (idx == ~kel_size_type{0}) return false;
      h->sh_name = static_cast<uint32_t>(idx);
      kel_elf_section_data *d = esd(s);
      // The relocation sections are named after the section they apply to, so they too can be
      // named only now, and before the table is finalized.
      if (d->rel.header_ptr != nullptr &&
          !_kel_elf_set_reloc_sh_name(obj, d->rel.header_ptr, name, false))
        return false;
      if (d->rela.header_ptr != nullptr &&
          !_kel_elf_set_reloc_sh_name(obj, d->rela.header_ptr, name, true))
        return false;
      // The header takes over the compressed buffer and its size. Clearing s->contents leaves the
      // header as the one holder, and the offset is assigned from the new size.
      h->sh_size = s->size;
      h->contents = s->contents;
      s->contents = nullptr;
      off = _kel_elf_assign_file_position_for_section(h, off, true);
    }
  }
  // Relocation sections of compressed sections come after them.
  for (uint32_t i = 1; i < t->elf_section_count; ++i) {
    elf_shdr *h = t->section_headers[i];
    // The section-name table is left out because its size is not known until it is finalized
    // below.
    if (h->sh_offset != unplaced || h == &t->shstrtab_header) continue;
    off = _kel_elf_assign_file_position_for_section(h, off, true);
  }

  // No name may be added after this point. Finalizing fixes the string offsets and the table's
  // size, and both are needed by the steps that follow.
  _kel_elf_strtab_finalize(od->shstrtab);
  t->shstrtab_header.sh_size = _kel_elf_strtab_size(od->shstrtab);
  off = _kel_elf_assign_file_position_for_section(&t->shstrtab_header, off,
                                                  true);
  const uint64_t align = uint64_t{1} << si->log_file_align;
  // The header table starts at the next aligned position: with 8-byte alignment, an end at 1001
  // puts it at 1008. Ten headers of 64 bytes then end the file at 1648.
  t->ehdr.e_shoff = round_up(static_cast<uint64_t>(off), align);
  od->next_file_pos = static_cast<int64_t>(
      t->ehdr.e_shoff + uint64_t{t->ehdr.e_shnum} * t->ehdr.e_shentsize);

  for (uint32_t i = 1; i < t->elf_section_count; ++i) {
    elf_shdr *h = t->section_headers[i];
    // Until now sh_name held an index into the string table; here it becomes the byte offset that
    // goes into the file. This must be done exactly once per header. A name never settled becomes
    // 0, the empty name.
    if (h->sh_name != name_later)
      h->sh_name = static_cast<uint32_t>(
          _kel_elf_strtab_offset(od->shstrtab, h->sh_name));
    else
      h->sh_name = 0;
    // Runs before the contents and the header are written, so what the hook changes in the header
    // still takes effect.
    if (bed->section_header_write_hook != nullptr)
      bed->section_header_write_hook(obj, h);
    // Only sections built in memory are written here. Those the client filled were written
    // directly when it set their contents, and a NOBITS section takes no file space.
    if (h->contents != nullptr && h->sh_type != SHT_NOBITS) {
      if (kel_seek(obj, static_cast<kel_file_ptr>(h->sh_offset), SEEK_SET) !=
              0 ||
          kel_bwrite(h->contents, h->sh_size, obj) !=
              static_cast<kel_file_ptr>(h->sh_size))
        return false;
    }
  }
  if (kel_seek(obj, static_cast<kel_file_ptr>(t->shstrtab_header.sh_offset),
               SEEK_SET) != 0 ||
      !_kel_elf_strtab_emit(obj, od->shstrtab))
    return false;
  // Comes before the headers are written, so that changes it makes to them reach the file.
  if (bed->final_write_processing != nullptr)
    bed->final_write_processing(obj, od->made_by_linker);
  if (!si->write_shdrs_and_ehdr(obj)) return false;
  // Runs last, when the sections and headers are all in the file.
  if (od->build_id_writer != nullptr) return od->build_id_writer(obj);
  return true;
}

}  // namespace

bool _kel_elf_write_corefile_contents(kel *obj) {
  return _kel_elf_write_object_contents(obj);
}

// The first call fixes the layout, even with a count of 0, so sections and their sizes must be
// settled before it. Placed sections are written straight to the file, while sections awaiting
// compression are gathered in memory.
bool _kel_elf_set_section_contents(kel *obj, kel_section *sec,
                                   const void *data, kel_file_ptr offset,
                                   kel_size_type count) {
  if (!obj->output_started &&
      !release_on_failure(
          obj, _kel_elf_compute_section_file_positions(obj, nullptr)))
    return false;
  if (count == 0) return true;
  kel_elf_section_data *d = esd(sec);
  // This refusal keeps the section-name table, so the output can still be completed afterwards,
  // unlike after the failures below that release it.
  if (d == nullptr || sec->owner != obj) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  elf_shdr *h = &d->this_hdr;
  if (h->sh_offset != unplaced) {
    if (h->sh_type == SHT_NOBITS) {
      kel_set_error(kel_error_invalid_operation);
      return release_on_failure(obj, false);
    }
    const kel_file_ptr pos =
        static_cast<kel_file_ptr>(h->sh_offset) + offset;
    return release_on_failure(
        obj, kel_seek(obj, pos, SEEK_SET) == 0 &&
                 kel_bwrite(data, count, obj) ==
                     static_cast<kel_file_ptr>(count));
  }
  const uint64_t off = static_cast<uint64_t>(offset);
  // The comparison is arranged so that off + count cannot overflow. With a size of 100 and an
  // offset of 90, a count of 10 fits and 11 does not; a negative offset turns into a huge value
  // and is refused.
  if ((sec->flags & KEL_SEC_ELF_COMPRESS) != 0 && h->contents != nullptr &&
      off <= h->sh_size && count <= h->sh_size - off) {
    std::memcpy(h->contents + off, data, count);
    return true;
  }
  // A section the layout did not place.
  kel_set_error(kel_error_invalid_operation);
  return release_on_failure(obj, false);
}

// Gives the space taken by the file header and, except in a relocatable output, the program
// headers. For ELF64 with 9 segments this is 64 + 9 * 56 = 568 bytes.
int _kel_elf_sizeof_headers(kel *obj, kel_link_info *info) {
  const kel_elf_size_info *si = size_info_of(obj);
  uint64_t ret = si->sizeof_ehdr;
  (void)info;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const bool relocatable =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0;
  if (!relocatable && t != nullptr && t->output_data != nullptr) {
    kel_elf_output_data *od = t->output_data;
    uint64_t phdr = od->phdr_size;
    // All bits set means not yet computed. A segment map gives the exact number of headers;
    // without one the size is worked out from the object and the link info. The result is stored,
    // so later calls agree with it.
    if (phdr == ~uint64_t{0}) {
      uint64_t n = 0;
      for (kel_elf_segment_map *m = od->segment_map; m != nullptr;
           m = m->next)
        ++n;
      phdr = n != 0 ? n * si->sizeof_phdr
                    : get_program_header_size(obj, info);
      od->phdr_size = phdr;
    }
    ret += phdr;
  }
  return static_cast<int>(ret);
}

// Fills in a group section: the flag word, then one section index per member, with the signature
// symbol in sh_info. Once *failedp is set, further calls return at once.
void kel_elf_set_group_contents(kel *obj, kel_section *sec, void *failedp) {
  bool *failed = static_cast<bool *>(failedp);
  if ((sec->flags & (KEL_SEC_GROUP | KEL_SEC_LINKER_CREATED)) !=
          KEL_SEC_GROUP ||
      *failed)
    return;
  kel_elf_section_data *d = esd(sec);
  elf_shdr *h = &d->this_hdr;
  kel_elf_output_data *od = output_of(obj);

  if (h->sh_info == 0) {
    kel_symbol *sig = d->group_symbol;
    // A nonzero client_word.i is the symbol's index in the output symbol table. Without one, the
    // section symbol of the group itself serves as the signature.
    if (sig != nullptr && sig->client_word.i != 0) {
      h->sh_info = static_cast<uint32_t>(sig->client_word.i);
    } else {
      KEL_ASSERT(od->section_symbols != nullptr);
      if (od->section_symbols != nullptr && sec->index >= 0 &&
          sec->index < od->section_symbol_count &&
          od->section_symbols[sec->index] != nullptr)
        h->sh_info = static_cast<uint32_t>(
            od->section_symbols[sec->index]->client_word.i);
    }
  }

  // Every group holds its flag word and whole member words.
  if (sec->size < 4 || sec->size % 4 != 0) {
    _kel_report("%B: corrupted group section: `%A'", kel_diag_object(obj),
                kel_diag_section(sec));
    kel_set_error(kel_error_bad_value);
    *failed = true;
    return;
  }
  // Without contents (an assembler-style output) the group is built here,
  // from the output sections of its members.
  const bool build_contents = sec->contents == nullptr;
  if (build_contents) {
    auto *c = static_cast<uint8_t *>(kel_zalloc(obj, sec->size));
    if (c == nullptr) {
      *failed = true;
      return;
    }
    sec->contents = c;
  }
  // Header and section share one buffer, so the words stored below are what write_object_contents
  // later writes.
  h->contents = sec->contents;
  uint8_t *const base = sec->contents;
  // Filling goes from the end towards the front. With a size of 16, three members take offsets 12,
  // 8 and 4, which leaves offset 0 for the flag word.
  uint8_t *loc = base + sec->size;

  kel_section *first = d->next_in_group;
  kel_section *elt = first;
  while (elt != nullptr) {
    kel_section *s = elt;
    // When the group is built here, a member from an input object stands for the output section it
    // went into. A member with no output section, or an absolute one, takes no word, so the
    // section's size must not count it.
    if (build_contents && elt->owner != obj) s = elt->output_section;
    if (s != nullptr && !kel_is_abs_section(s) && s->format_data != nullptr &&
        s->owner == obj) {
      // The first word is reserved for the flag, so member words stop at offset 4.
      if (loc - 4 <= base) break;
      loc -= 4;
      obj->target->header_put_32(
          static_cast<uint64_t>(esd(s)->this_idx), loc);
    }
    kel_elf_section_data *ed = esd(elt);
    elt = ed != nullptr ? ed->next_in_group : nullptr;
    // The members form a ring, so the walk ends on returning to the first; a null link ends it
    // too.
    if (elt == first) break;
  }
  if (loc != base) {
    // One step back must land exactly on the flag word. A size of 12 with a single member stops at
    // offset 8, steps to 4, and is reported as corrupted.
    loc -= 4;
    if (loc != base) {
      _kel_report("%B: corrupted group section: `%A'", kel_diag_object(obj),
                  kel_diag_section(sec));
      kel_set_error(kel_error_bad_value);
      *failed = true;
      return;
    }
  }
  obj->target->header_put_32(
      (sec->flags & KEL_SEC_LINK_ONCE) != 0 ? GRP_COMDAT : 0, base);
}

// Builds the secondary RELA sections that apply to SEC, leaving the bytes in their headers for
// write_object_contents to place and write.
bool _kel_elf_write_secondary_reloc_section(kel *obj, kel_section *sec) {
  if (sec == nullptr) return false;
  kel_elf_output_data *od = output_of(obj);
  const kel_elf_size_info *si = size_info_of(obj);
  // The class is chosen at run time here, since this function is shared by both classes and stands
  // outside the writer template.
  uint64_t (*const r_info)(uint64_t, uint64_t) =
      si->arch_size == 32 ? elf32_r_info : elf64_r_info;
  const uint64_t bias =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0 ? sec->vma
                                                                   : 0;
  const uint32_t target_idx = static_cast<uint32_t>(esd(sec)->this_idx);
  for (kel_elf_secondary_relocs *r = od->secondary_relocs; r != nullptr;
       r = r->next) {
    elf_shdr *h = &esd(r->section)->this_hdr;
    if (h->sh_type != SHT_RELA || h->sh_info != target_idx) continue;
    // Already built by an earlier call for the same target section.
    if (h->contents != nullptr) continue;
    const uint64_t entsize = si->sizeof_rela;
    if (r->count == 0 || r->relocs == nullptr) continue;
    h->sh_entsize = entsize;
    h->sh_size = r->count * entsize;
    auto *out = static_cast<uint8_t *>(kel_alloc(obj, h->sh_size));
    if (out == nullptr) continue;
    h->contents = out;
    kel_symbol *last = nullptr;
    int last_idx = 0;
    for (uint64_t i = 0; i < r->count; ++i) {
      kel_reloc_entry *rel = &r->relocs[i];
      int n = 0;
      kel_symbol *sym =
          rel->symbol_slot != nullptr ? *rel->symbol_slot : nullptr;
      if (sym != nullptr) {
        // The same one-entry cache as in write_relocs, except that the index 0 of an absolute zero
        // symbol is cached as well.
        if (sym == last) {
          n = last_idx;
        } else {
          n = kel_is_abs_section(sym->section) && sym->value == 0
                  ? 0
                  : _kel_elf_symbol_from_kel_symbol(obj, rel->symbol_slot);
          if (n < 0) n = 0;
          last = sym;
          last_idx = n;
        }
        if (sym->owner != nullptr && sym->owner->target != obj->target &&
            !_kel_elf_validate_reloc(obj, rel))
          n = 0;
      }
      elf_rela dst;
      dst.r_offset = rel->address + bias;
      // An entry without a howto is still written, with symbol and type 0, so that the number of
      // entries matches sh_size.
      dst.r_info = r_info(rel->howto != nullptr ? static_cast<uint64_t>(n) : 0,
                          rel->howto != nullptr ? rel->howto->type : 0);
      dst.r_addend = static_cast<int64_t>(rel->addend);
      si->swap_reloca_out(obj, &dst, out + i * entsize);
    }
  }
  return true;
}
