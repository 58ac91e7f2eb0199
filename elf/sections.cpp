// Sections from section headers: the dispatcher that decides by a header's
// type what it becomes, the maker of sections, group membership and the
// link-order links.
//
// Lookups that a literal reading of the rules would repeat per section
// (which group lists a section, which symbol table links a string table,
// which segments can hold sections) come from tables built once per
// object, so that objects with tens of thousands of sections and groups
// are read in linear time.

#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/read-support.h"
#include "kel.h"
#include "kel/compress.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// ---- The dispatcher's process-wide state ----

struct dispatch_state {
  // Depth of active kel_section_from_shdr calls. Reading one header can require another (a
  // relocation section needs its symbol table and its target), so the calls nest.
  unsigned nesting;
  // One byte per section index, nonzero while that header is being read. It is allocated only when
  // the nesting gets deep, from the memory of the owner object, so it must not be used for another
  // object.
  uint8_t *in_progress;
  const kel *owner;
};
constinit dispatch_state dispatch{};

// The header record the section being made from a header takes.
struct pending_record {
  const kel *obj;
  kel_elf_section_data *record;
};
constinit pending_record pending{};

const kel_elf_backend_data *bed_of(const kel *obj) {
  return kel_elf_get_backend_data(obj);
}

bool is_symtab_type(uint32_t type) {
  return type == SHT_SYMTAB || type == SHT_DYNSYM;
}

// Whether the string table SHINDEX can be loaded: its bytes must exist
// before its size commits memory, also when the file's size is unknown.
bool string_table_readable(kel *obj, unsigned int shindex) {
  // E_shstrndx and sh_link values come straight from the file, so the index is checked here before
  // it is used. A table already in memory needs no look at the file.
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  if (shindex >= t->elf_section_count) return false;
  const elf_shdr *h = t->section_headers[shindex];
  return h->contents != nullptr ||
         kel_elf::table_in_file(obj, h->sh_offset, h->sh_size, 1);
}

const char *section_name(kel *obj, const elf_shdr *hdr) {
  const unsigned int shstrndx = kel_elf_tdata(obj)->ehdr.e_shstrndx;
  // Name offset 0 skips the readability check, so a header without a name does not fail here
  // because of a missing string table.
  if (hdr->sh_name != 0 && !string_table_readable(obj, shstrndx))
    return nullptr;
  return kel_elf_string_from_elf_section(obj, shstrndx, hdr->sh_name);
}

}  // namespace

namespace kel_elf {

kel_elf_section_data *take_header_record(const kel *obj) {
  // A section made for another object leaves the record alone. Clearing it on success keeps a
  // second section of the same object from sharing the record.
  if (pending.obj != obj) return nullptr;
  kel_elf_section_data *record = pending.record;
  pending = pending_record{};
  return record;
}

kel_elf_read_index *read_index(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // Built on first use and then reused, so the section headers have to be loaded before the first
  // call.
  if (t->read_index != nullptr) return t->read_index;
  auto *ix = static_cast<kel_elf_read_index *>(
      kel_zalloc(obj, sizeof(kel_elf_read_index)));
  if (ix == nullptr) return nullptr;
  // Which symbol table links each string table.
  const uint32_t n = t->elf_section_count;
  ix->symtab_linking =
      static_cast<uint32_t *>(kel_zalloc2(obj, n == 0 ? 1 : n, 4));
  if (ix->symtab_linking == nullptr) return nullptr;
  // Index 0 is skipped because 0 in symtab_linking means that no symbol table links the string
  // table.
  for (uint32_t j = 1; j < n; ++j) {
    const elf_shdr *h = t->section_headers[j];
    if (!is_symtab_type(h->sh_type)) continue;
    ++ix->symtab_count;
    ix->last_symtab = j;
    // The first symbol table to name a string table wins; later ones still count in symtab_count
    // and last_symtab.
    if (h->sh_link < n && ix->symtab_linking[h->sh_link] == 0)
      ix->symtab_linking[h->sh_link] = j;
  }
  // Published only when complete, so running out of memory above leaves no half-built index for
  // later callers.
  t->read_index = ix;
  return ix;
}

}  // namespace kel_elf

namespace {

// ---- Groups ----

// Counts the group headers, loads their member arrays and builds the
// membership index.  False only when memory runs out.
bool count_groups(kel *obj, kel_elf_read_index *ix) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const uint32_t n = t->elf_section_count;
  // A usable group has the flag word and at least one member, hence 8 bytes or more in whole
  // 4-byte words. Both passes apply the same test, so the arrays sized by the first are large
  // enough for the second.
  auto usable = [](const elf_shdr *h) {
    return h->sh_type == SHT_GROUP && h->sh_entsize == 4 && h->sh_size >= 8 &&
           h->sh_size % 4 == 0;
  };
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (usable(t->section_headers[i])) ++count;
  if (count == 0) {
    // The count has three states: 0 for not counted yet, -1 for no usable group, and a positive
    // number of groups. Storing -1 keeps join_group from scanning the headers again.
    t->group_count = -1;
    return true;
  }
  t->group_headers =
      static_cast<elf_shdr **>(kel_zalloc2(obj, count, sizeof(elf_shdr *)));
  ix->first_group = static_cast<uint32_t *>(kel_zalloc2(obj, n, 4));
  ix->first_element = static_cast<uint32_t *>(kel_zalloc2(obj, n, 4));
  ix->ring_element = static_cast<uint32_t *>(kel_zalloc2(obj, count, 4));
  if (t->group_headers == nullptr || ix->first_group == nullptr ||
      ix->first_element == nullptr || ix->ring_element == nullptr)
    return false;

  const kel_target *target = obj->target;
  // Counts the groups accepted so far. A group that fails to load takes no slot, so group_headers
  // stays dense and its positions match the numbers in first_group.
  uint32_t stored = 0;
  for (uint32_t i = 0; i < n; ++i) {
    elf_shdr *h = t->section_headers[i];
    if (!usable(h)) continue;
    // A 12-byte group has 3 words: the flags as element 0 and two members as elements 1 and 2.
    const uint64_t words = h->sh_size / 4;
    // The member array is sized from the header; the bytes must exist.
    if (!kel_elf::table_in_file(obj, h->sh_offset, words, 4)) {
      _kel_report("%B: invalid size field in group section header: 0x%lx",
                  kel_diag_object(obj), static_cast<unsigned long>(h->sh_size));
      kel_set_error(kel_error_bad_value);
      continue;
    }
    auto *members = static_cast<kel_elf_group_member *>(
        kel_zalloc2(obj, words, sizeof(kel_elf_group_member)));
    if (members == nullptr) {
      _kel_report("%B: corrupt size field in group section header: 0x%lx",
                  kel_diag_object(obj), static_cast<unsigned long>(h->sh_size));
      kel_set_error(kel_error_bad_value);
      continue;
    }
    // Attached before the read; when the read fails the array is zeroed, so code that finds it
    // through the header sees no flags and no members.
    h->contents = reinterpret_cast<uint8_t *>(members);
    if (kel_seek(obj, static_cast<kel_file_ptr>(h->sh_offset), SEEK_SET) !=
            0 ||
        kel_bread(members, h->sh_size, obj) !=
            static_cast<kel_file_ptr>(h->sh_size)) {
      _kel_report("%B: invalid size field in group section header: 0x%lx",
                  kel_diag_object(obj), static_cast<unsigned long>(h->sh_size));
      kel_set_error(kel_error_bad_value);
      std::memset(members, 0, words * sizeof(kel_elf_group_member));
      continue;
    }
    // Widen in place from the end: element k takes the bytes of words 2k
    // and 2k + 1, which are already converted.  The index keeps, per
    // member, the first group that lists it and the first element there.
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(members);
    const uint32_t g1 = stored + 1;
    for (uint64_t k = words - 1; k >= 1; --k) {
      uint32_t idx = static_cast<uint32_t>(target->header_get_32(raw + 4 * k));
      // An index past the header table is redirected to header 0 instead of rejecting the group,
      // and the idx != 0 test below keeps it out of the membership index.
      if (idx >= n) {
        _kel_report("%B: invalid SHT_GROUP entry", kel_diag_object(obj));
        idx = 0;
      }
      members[k].shdr = t->section_headers[idx];
      // An earlier group keeps its claim on a section. Within one group the loop runs downward, so
      // the lowest element is written last: a section listed at elements 5 and 2 ends with
      // first_element 2.
      if (idx != 0 && (ix->first_group[idx] == 0 || ix->first_group[idx] == g1)) {
        ix->first_group[idx] = g1;
        ix->first_element[idx] = static_cast<uint32_t>(k);
      }
    }
    // Word 0 shares its bytes with members[0], so the flags must be fetched before that element is
    // overwritten.
    const uint32_t flags = static_cast<uint32_t>(target->header_get_32(raw));
    members[0].shdr = nullptr;
    members[0].flags = flags;
    // The group's own section may already exist if its header was read before the groups were
    // counted. In the other order group_section sets the same flag.
    if (h->section != nullptr && (flags & GRP_COMDAT) != 0)
      h->section->flags |= KEL_SEC_LINK_ONCE;
    t->group_headers[stored++] = h;
  }
  t->group_count = static_cast<int32_t>(stored);
  // All candidates were rejected. The count becomes -1, so the scan and its reports are not
  // repeated for each further member section.
  if (stored == 0) {
    t->group_headers = nullptr;
    t->group_count = -1;
    _kel_report("%B: no valid group sections found", kel_diag_object(obj));
    kel_set_error(kel_error_bad_value);
  }
  return true;
}

// The signature of a group: the name of the symbol its header names.
const char *group_signature(kel *obj, const elf_shdr *ghdr) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (ghdr->sh_link >= t->elf_section_count ||
      t->section_headers[ghdr->sh_link]->sh_type != SHT_SYMTAB)
    return nullptr;
  // Reading the symbol table's header may replace its entry in section_headers with the object's
  // own copy, so the pointer is fetched only after this call.
  if (!kel_section_from_shdr(obj, ghdr->sh_link)) return nullptr;
  elf_shdr *symtab = t->section_headers[ghdr->sh_link];
  // For a group, sh_info is the index of the signature symbol and has to fall within the table.
  // The entry size is tested first because it is the divisor.
  if (symtab->sh_entsize == 0 ||
      ghdr->sh_info >= symtab->sh_size / symtab->sh_entsize)
    return nullptr;
  elf_sym isym;
  if (!kel_elf::read_one_symbol(obj, symtab, ghdr->sh_info, &isym))
    return nullptr;
  if (isym.st_name != 0 && !string_table_readable(obj, symtab->sh_link))
    return nullptr;
  return kel_elf_sym_name(obj, symtab, &isym, nullptr);
}

// Joins the section made from header SHINDEX to the first group that lists
// it.
bool join_group(kel *obj, kel_section *newsect, unsigned int shindex) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_read_index *ix = kel_elf::read_index(obj);
  if (ix == nullptr) return false;
  // Groups are counted when the first member section is made, so objects without group members
  // never pay for it here.
  if (t->group_count == 0 && !count_groups(obj, ix)) return false;

  kel_elf_section_data *d = kel_elf_section_data_of(newsect);
  // Zero means that no loaded group lists this section; without a name from elsewhere the section
  // is then refused at the end.
  const uint32_t g1 =
      t->group_count > 0 && ix->first_group != nullptr ? ix->first_group[shindex]
                                                      : 0;
  if (g1 != 0) {
    elf_shdr *ghdr = t->group_headers[g1 - 1];
    const auto *members =
        reinterpret_cast<const kel_elf_group_member *>(ghdr->contents);
    const uint32_t element = ix->first_element[shindex];
    const uint32_t ring = ix->ring_element[g1 - 1];
    // Ring_element leads to a member that has already joined. If it has a section on a ring, the
    // new section can copy the group name and skip the symbol lookup.
    kel_section *earlier = ring != 0 ? members[ring].shdr->section : nullptr;
    if (earlier != nullptr && kel_elf_section_data_of(earlier) != nullptr &&
        kel_elf_section_data_of(earlier)->next_in_group != nullptr) {
      kel_elf_section_data *ed = kel_elf_section_data_of(earlier);
      d->group_name = ed->group_name;
      // The members form a circular list, and the new one goes in right behind EARLIER. With A
      // alone (A to A), adding B gives A, B, A; adding C behind A gives A, C, B, A.
      d->next_in_group = ed->next_in_group;
      ed->next_in_group = newsect;
    } else {
      // The first member looks up the signature and starts a ring that points to itself. A
      // non-null next_in_group therefore marks a section as grouped even when it is alone.
      const char *sig = group_signature(obj, ghdr);
      if (sig == nullptr) return false;
      d->group_name = sig;
      d->next_in_group = newsect;
    }
    // Keeps the lowest element that has joined, whatever order the sections are made in: if
    // element 4 joins before element 2, the entry moves from 4 to 2.
    if (ring == 0 || element < ring) ix->ring_element[g1 - 1] = element;
    // The group's own section points into the ring at the newest member. If that section does not
    // exist yet, group_section sets the link when it is made.
    if (ghdr->section != nullptr)
      kel_elf_section_data_of(ghdr->section)->next_in_group = newsect;
  }
  // A header with SHF_GROUP that no group lists is an error, and it makes the whole section fail.
  if (d->group_name == nullptr) {
    _kel_report("%B: no group info for section %A", kel_diag_object(obj),
                kel_diag_section(newsect));
    return false;
  }
  return true;
}

// ---- Load addresses ----

bool find_segments(kel *obj, kel_elf_read_index *ix) {
  if (ix->segments_known) return true;
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const uint32_t phnum = t->ehdr.e_phnum;
  ix->segments = static_cast<uint32_t *>(kel_alloc2(obj, phnum, 4));
  if (ix->segments == nullptr) return false;
  bool all_paddr_zero = true;
  unsigned loads_with_memory = 0;
  for (uint32_t k = 0; k < phnum; ++k) {
    const elf_phdr &p = t->program_headers[k];
    if (p.p_paddr != 0) all_paddr_zero = false;
    if (p.p_type == PT_LOAD && p.p_memsz != 0) ++loads_with_memory;
    if (p.p_type == PT_LOAD || p.p_type == PT_TLS)
      ix->segments[ix->segment_count++] = k;
  }
  // Several loadable segments with every physical address zero mean that the field was not filled
  // in. Segments at 0x1000 and 0x3000 would otherwise both be placed at load address 0. A single
  // segment at physical address 0 is taken at its word.
  ix->lma_is_vma = all_paddr_zero && loads_with_memory > 1;
  ix->segments_known = true;
  return true;
}

bool set_load_address(kel *obj, kel_section *sec, const elf_shdr *h) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_read_index *ix = kel_elf::read_index(obj);
  if (ix == nullptr || !find_segments(obj, ix)) return false;
  // The maker has already set lma to vma, so there is nothing to change.
  if (ix->lma_is_vma) return true;
  const bool tls = (h->sh_flags & SHF_TLS) != 0;
  const bool nobits = h->sh_type == SHT_NOBITS;
  for (uint32_t s = 0; s < ix->segment_count; ++s) {
    const elf_phdr &p = t->program_headers[ix->segments[s]];
    // The segment list holds only PT_LOAD and PT_TLS entries: thread-local sections are matched
    // against PT_TLS, all others against PT_LOAD.
    if (!(p.p_type == PT_LOAD ? !tls : tls)) continue;
    // The file range must lie inside the segment, except for NOBITS sections, which have no bytes
    // there. Comparing differences avoids overflow in offset plus size: with p_offset 0x1000,
    // p_filesz 0x500 and a section at 0x1400 of 0x100 bytes, the distance is 0x400 and the
    // remaining 0x100 just fits.
    if (!nobits && !(h->sh_offset >= p.p_offset &&
                     h->sh_offset - p.p_offset <= p.p_filesz &&
                     h->sh_size <= p.p_filesz - (h->sh_offset - p.p_offset)))
      continue;
    const uint64_t size = tls && nobits && p.p_type != PT_TLS ? 0 : h->sh_size;
    // The same containment test for addresses, against the segment's size in memory.
    if (!(h->sh_addr >= p.p_vaddr && h->sh_addr - p.p_vaddr <= p.p_memsz &&
          size <= p.p_memsz - (h->sh_addr - p.p_vaddr)))
      continue;
    // A loaded section is placed by its file offset, since its bytes are copied along with the
    // segment: p_paddr 0x8000, p_offset 0x1000 and sh_offset 0x1200 give 0x8200. A section without
    // loaded bytes is placed by its address instead. This reads sec->flags, so the flags must be
    // set before the call.
    if ((sec->flags & KEL_SEC_LOAD) == 0)
      sec->lma = p.p_paddr + h->sh_addr - p.p_vaddr;
    else
      sec->lma = p.p_paddr + h->sh_offset - p.p_offset;
    if (h->sh_addr >= p.p_vaddr &&
        h->sh_addr + h->sh_size <= p.p_vaddr + p.p_memsz)
      break;
  }
  return true;
}

// ---- Compression ----

bool setup_compression(kel *obj, kel_section *sec, const char *name) {
  // Only names of the forms ".debug_" and ".zdebug_" qualify, with the underscore at position 6 or
  // 7; other debugging sections such as ".stab" are left as they are.
  const bool debug_name = (name[1] == 'd' && std::strlen(name) > 6 &&
                           name[6] == '_') ||
                          (name[1] == 'z' && std::strlen(name) > 7 &&
                           name[7] == '_');
  if (!debug_name) return true;
  int header_size = 0;
  kel_size_type uncompressed = 0;
  const bool compressed =
      kel_is_section_compressed_with_header(obj, sec, &header_size,
                                            &uncompressed);
  bool decompress = false;
  // Decompression on request comes first. Otherwise the section is considered for compression,
  // which also covers changing a compressed section from one header style to the other.
  if (compressed && (obj->flags & KEL_FLAG_DECOMPRESS) != 0) {
    if (!kel_init_section_decompress_status(obj, sec)) {
      _kel_report("%B: unable to initialize decompress status for section %s",
                  kel_diag_object(obj), name);
      return false;
    }
    decompress = true;
  } else {
    const bool want_elf_header =
        (obj->flags & KEL_FLAG_COMPRESS_ELF_HEADER) != 0;
    // Nothing is done for an empty section, when compression was not asked for, or when the
    // section is already compressed in the wanted style. A positive header_size is what counts as
    // the ELF style here.
    if (sec->size == 0 || (obj->flags & KEL_FLAG_COMPRESS) == 0 ||
        header_size < 0 || uncompressed == 0 ||
        (compressed && (header_size > 0) == want_elf_header))
      return true;
    if (!kel_init_section_compress_status(obj, sec)) {
      _kel_report("%B: unable to initialize compress status for section %s",
                  kel_diag_object(obj), name);
      return false;
    }
  }
  // Outside the linker the section is only marked with KEL_SEC_ELF_RENAME and keeps its name for
  // now; for linker input the name is changed at once.
  if (!obj->linker_input) {
    sec->flags |= KEL_SEC_ELF_RENAME;
  } else if (name[1] == 'z' &&
             (decompress ||
              (obj->flags & KEL_FLAG_COMPRESS_ELF_HEADER) != 0)) {
    // ".zdebug_x" becomes ".debug_x".
    const size_t len = std::strlen(name);
    // LEN bytes suffice, because dropping the 'z' makes room for the terminator: ".zdebug_x" has 9
    // characters, and ".debug_x" needs 8 plus the null that the memcpy brings along.
    char *renamed = static_cast<char *>(kel_alloc(obj, len));
    if (renamed == nullptr) return false;
    renamed[0] = '.';
    std::memcpy(renamed + 1, name + 2, len - 1);
    kel_rename_section(obj, sec, renamed);
  }
  return true;
}

// Matches by prefix, except for ".gdb_index", which must match in full. The second character picks
// the one comparison worth making, as this runs for each section that is not allocated.
bool is_debugging_name(const char *name) {
  if (name[0] != '.') return false;
  switch (name[1]) {
    case 'd':
      return std::strncmp(name, ".debug", 6) == 0;
    case 'g':
      if (name[2] == 'n') return std::strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
      return std::strcmp(name, ".gdb_index") == 0;
    case 'l':
      return std::strncmp(name, ".line", 5) == 0;
    case 's':
      return std::strncmp(name, ".stab", 5) == 0;
    case 'z':
      return std::strncmp(name, ".zdebug", 7) == 0;
    default:
      return false;
  }
}

}  // namespace

// ---- The maker ----

bool _kel_elf_make_section_from_shdr(kel *obj, elf_shdr *hdr,
                                     const char *name, int shindex) {
  // A header yields at most one section, so repeated requests, which are common when sections
  // refer to each other, succeed at once.
  if (hdr->section != nullptr) return true;
  const kel_elf_backend_data *bed = bed_of(obj);
  // A header read in sits in the section data record the section takes,
  // so that it is held once; a header copied elsewhere (the symbol tables')
  // is copied into a fresh record.
  kel_elf_object_data *t = kel_elf_tdata(obj);
  kel_elf_section_data *record = nullptr;
  if (t->header_records != nullptr && shindex >= 0 &&
      static_cast<uint32_t>(shindex) < t->elf_section_count &&
      hdr == &t->header_records[shindex].this_hdr)
    record = &t->header_records[shindex];
  // The record is handed over through PENDING because kel_make_section_anyway has no parameter for
  // it; take_header_record picks it up. It is cleared right after the call so that a record nobody
  // took cannot reach a later section.
  if (record != nullptr) pending = pending_record{obj, record};
  kel_section *sec = kel_make_section_anyway(obj, name);
  pending = pending_record{};
  if (sec == nullptr) return false;
  hdr->section = sec;
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  // When the section took the record, its header is HDR itself and needs no copy.
  if (&d->this_hdr != hdr) d->this_hdr = *hdr;
  d->this_idx = shindex;

  sec->file_offset = static_cast<kel_file_ptr>(hdr->sh_offset);
  sec->vma = sec->lma = hdr->sh_addr;
  sec->vma_user_set = 1;
  if (!kel_set_section_size(obj, sec, hdr->sh_size)) return false;
  sec->alignment_power = kel_log2(hdr->sh_addralign);

  uint32_t flags;
  if (hdr->sh_type == SHT_NOBITS)
    flags = KEL_SEC_NO_FLAGS;
  else if (hdr->sh_type == SHT_GROUP)
    flags = KEL_SEC_GROUP | KEL_SEC_EXCLUDE | KEL_SEC_HAS_CONTENTS;
  else
    flags = KEL_SEC_HAS_CONTENTS;
  // An allocated section is also loaded unless it is NOBITS: .bss gets ALLOC alone, .data gets
  // ALLOC and LOAD.
  if ((hdr->sh_flags & SHF_ALLOC) != 0) {
    flags |= KEL_SEC_ALLOC;
    if (hdr->sh_type != SHT_NOBITS) flags |= KEL_SEC_LOAD;
  }
  if ((hdr->sh_flags & SHF_WRITE) == 0) flags |= KEL_SEC_READONLY;
  // DATA is given only to loaded sections that are not code, so a NOBITS section gets neither flag
  // unless it is executable.
  if ((hdr->sh_flags & SHF_EXECINSTR) != 0)
    flags |= KEL_SEC_CODE;
  else if ((flags & KEL_SEC_LOAD) != 0)
    flags |= KEL_SEC_DATA;
  if ((hdr->sh_flags & SHF_MERGE) != 0) {
    flags |= KEL_SEC_MERGE;
    sec->entity_size = static_cast<uint32_t>(hdr->sh_entsize);
  }
  if ((hdr->sh_flags & SHF_STRINGS) != 0) flags |= KEL_SEC_STRINGS;
  // Has to run before the link-once test below, which relies on next_in_group to see whether the
  // section belongs to a group.
  if ((hdr->sh_flags & SHF_GROUP) != 0 &&
      !join_group(obj, sec, static_cast<unsigned>(shindex)))
    return false;
  if ((hdr->sh_flags & SHF_TLS) != 0) flags |= KEL_SEC_THREAD_LOCAL;
  if ((hdr->sh_flags & SHF_EXCLUDE) != 0) flags |= KEL_SEC_EXCLUDE;
  if ((flags & KEL_SEC_ALLOC) == 0 && is_debugging_name(name))
    flags |= KEL_SEC_DEBUGGING;
  // The name alone asks for link-once treatment, but a real group takes precedence: a member is
  // kept or dropped with its group.
  if (std::strncmp(name, ".gnu.linkonce", 13) == 0 &&
      d->next_in_group == nullptr)
    flags |= KEL_SEC_LINK_ONCE | KEL_SEC_LINK_DUPLICATES_DISCARD;
  // The back end sees the complete set of generic flags and may change them, so this comes after
  // all the tests above and before the flags are stored.
  if (bed->convert_section_flags != nullptr &&
      !bed->convert_section_flags(&flags, hdr))
    return false;
  if (!kel_set_section_flags(obj, sec, flags)) return false;

  // The notes of an object (its build id, probe notes) are read with the
  // section.
  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    // Read through the whole-contents reader, which never sizes a buffer
    // from a length the file cannot hold.
    uint8_t *buf = nullptr;
    if (!kel_malloc_and_get_section(obj, sec, &buf)) return false;
    // A malformed note list leaves the section as it is; the error of the
    // parse is not this read's.
    const kel_error saved = kel_get_error();
    if (!elf_parse_notes(obj, reinterpret_cast<char *>(buf), hdr->sh_size,
                         static_cast<kel_file_ptr>(hdr->sh_offset)) &&
        saved != kel_error_reading_input)
      kel_set_error(saved);
    std::free(buf);
  }

  // Done after the flags are stored, because set_load_address chooses its formula by the section's
  // LOAD flag.
  if ((flags & KEL_SEC_ALLOC) != 0 &&
      kel_elf_tdata(obj)->program_headers != nullptr &&
      !set_load_address(obj, sec, hdr))
    return false;

  if ((flags & KEL_SEC_DEBUGGING) != 0 && !setup_compression(obj, sec, name))
    return false;
  return true;
}

// ---- The dispatcher ----

namespace {

bool make(kel *obj, elf_shdr *hdr, const char *name, unsigned int i) {
  return _kel_elf_make_section_from_shdr(obj, hdr, name, static_cast<int>(i));
}

bool symbol_table(kel *obj, elf_shdr *hdr, const char *name, unsigned int i,
                  bool dynamic) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_size_info *si = bed_of(obj)->size_info;
  // References, so that one body serves both tables: the index and header copy belong to whichever
  // of the two DYNAMIC selects.
  uint32_t &index = dynamic ? t->dynsymtab_index : t->symtab_index;
  elf_shdr &copy = dynamic ? t->dynsymtab_header : t->symtab_header;
  if (index == i) return true;
  if (hdr->sh_entsize != si->sizeof_sym) return false;
  // For a symbol table sh_info is one more than the last local symbol, so that many records must
  // fit: 10 symbols of 24 bytes need 240 bytes. The product is taken in 64 bits to avoid wrapping.
  // An empty table has its count cleared and is passed over without being recorded.
  if (uint64_t{hdr->sh_info} * si->sizeof_sym > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
    return true;
  }
  if (index != 0) {
    if (dynamic)
      _kel_report(
          "%B: warning: multiple dynamic symbol tables detected - ignoring the "
          "table in section %u",
          kel_diag_object(obj), i);
    else
      _kel_report(
          "%B: warning: multiple symbol tables detected - ignoring the table "
          "in section %u",
          kel_diag_object(obj), i);
    return true;
  }
  // The index is recorded before any other header is read, so a nested request for this table
  // returns at once instead of recursing.
  index = i;
  copy = *hdr;
  // From here on lookups by index reach the object's copy, and the section, if one is made, is
  // attached to that copy.
  t->section_headers[i] = &copy;
  obj->flags |= KEL_FLAG_SYMBOLS;
  if (dynamic) return make(obj, &copy, name, i);

  // The static symbol table normally gets no section; it gets one only when it is allocated in a
  // dynamic object.
  if ((copy.sh_flags & SHF_ALLOC) != 0 &&
      (obj->flags & KEL_FLAG_DYNAMIC) != 0 && !make(obj, &copy, name, i))
    return false;
  // The extended index table that belongs to this symbol table is read along with it, unless it is
  // already on the list.
  for (kel_elf_section_list *e = t->symtab_shndx_list; e != nullptr;
       e = e->next)
    if (e->hdr.sh_link == i) return true;
  const uint32_t n = t->elf_section_count;
  auto is_ext = [&](uint32_t j) {
    const elf_shdr *h = t->section_headers[j];
    return h->sh_type == SHT_SYMTAB_SHNDX && h->sh_link == i;
  };
  // The search starts behind the symbol table and then covers the headers before it, so each
  // candidate is looked at once at most.
  for (uint32_t j = i + 1; j < n; ++j)
    if (is_ext(j)) return kel_section_from_shdr(obj, j);
  for (uint32_t j = 1; j < i; ++j)
    if (is_ext(j)) return kel_section_from_shdr(obj, j);
  return true;
}

bool string_table(kel *obj, elf_shdr *hdr, const char *name, unsigned int i) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (hdr->section != nullptr) return true;
  // The section name table is kept as a header copy only and gets no section.
  if (i == t->ehdr.e_shstrndx) {
    t->shstrtab_header = *hdr;
    t->section_headers[i] = &t->shstrtab_header;
    return true;
  }
  auto as_strtab = [&] {
    t->strtab_header = *hdr;
    t->section_headers[i] = &t->strtab_header;
    return true;
  };
  auto as_dynstr = [&] {
    t->dynstrtab_header = *hdr;
    t->section_headers[i] = &t->dynstrtab_header;
    return make(obj, &t->dynstrtab_header, name, i);
  };
  // The string table of the static symbols likewise becomes a header copy without a section, while
  // that of the dynamic symbols also gets a section.
  if (t->symtab_index != 0 && t->section_headers[t->symtab_index]->sh_link == i)
    return as_strtab();
  if (t->dynsymtab_index != 0 &&
      t->section_headers[t->dynsymtab_index]->sh_link == i)
    return as_dynstr();
  // The symbol table that owns this string table may come later in the file. The read index finds
  // it, and it is read first, so that the role of the string table does not depend on header
  // order.
  if (t->symtab_index == 0 || t->dynsymtab_index == 0) {
    kel_elf_read_index *ix = kel_elf::read_index(obj);
    if (ix == nullptr) return false;
    const uint32_t j = ix->symtab_linking[i];
    if (j != 0) {
      if (j == i) return false;
      if (!kel_section_from_shdr(obj, j)) return false;
      // The table just read may have been ignored as a duplicate. Neither index matches then, and
      // the string table becomes an ordinary section.
      if (t->symtab_index == j) return as_strtab();
      if (t->dynsymtab_index == j) return as_dynstr();
    }
  }
  return make(obj, hdr, name, i);
}

bool reloc_section(kel *obj, elf_shdr *hdr, const char *name, unsigned int i) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_backend_data *bed = bed_of(obj);
  const uint32_t n = t->elf_section_count;
  const bool rela = hdr->sh_type == SHT_RELA;
  if (hdr->sh_entsize !=
      (rela ? bed->size_info->sizeof_rela : bed->size_info->sizeof_rel))
    return false;
  // A bad link is not fatal: the relocations are kept as a plain section and are not attached to a
  // target.
  if (hdr->sh_link >= n) {
    _kel_report("%B: invalid link %lu for reloc section %s (index %u)",
                kel_diag_object(obj), static_cast<unsigned long>(hdr->sh_link),
                name, i);
    return make(obj, hdr, name, i);
  }
  // In a relocatable object a link to something other than a symbol table is corrected when there
  // is exactly one candidate; with two or more the choice would be arbitrary.
  if ((obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) == 0 &&
      !is_symtab_type(t->section_headers[hdr->sh_link]->sh_type)) {
    kel_elf_read_index *ix = kel_elf::read_index(obj);
    if (ix == nullptr) return false;
    if (ix->symtab_count == 1) hdr->sh_link = ix->last_symtab;
  }
  if (is_symtab_type(t->section_headers[hdr->sh_link]->sh_type) &&
      !kel_section_from_shdr(obj, hdr->sh_link))
    return false;
  // Only tables that use the static symbol table and name a real target are attached to that
  // target. For example, .rela.dyn links to .dynsym and so stays a section of its own, to be read
  // as dynamic relocations.
  if (hdr->sh_link != t->symtab_index || hdr->sh_link == 0 ||
      hdr->sh_info == 0 || hdr->sh_info >= n ||
      t->section_headers[hdr->sh_info]->sh_type == SHT_REL ||
      t->section_headers[hdr->sh_info]->sh_type == SHT_RELA)
    return make(obj, hdr, name, i);

  // The target must exist before relocations can be attached to it, and it may come later in the
  // file. Some headers never yield a section, hence the null test after this.
  if (!kel_section_from_shdr(obj, hdr->sh_info)) return false;
  kel_section *target = t->section_headers[hdr->sh_info]->section;
  if (target == nullptr) return false;
  kel_elf_section_data *d = kel_elf_section_data_of(target);
  kel_elf_section_reloc_data &rd = rela ? d->rela : d->rel;
  // A section has one slot for REL and one for RELA. A second table of the same form goes to the
  // back end, or is dropped with a warning; either way the read goes on.
  if (rd.header_ptr != nullptr) {
    if (bed->init_secondary_reloc_section == nullptr ||
        !bed->init_secondary_reloc_section(obj, hdr, name, i))
      _kel_report(
          "%B: warning: secondary relocation section '%s' for section %A "
          "found - ignoring",
          kel_diag_object(obj), kel_diag_section(target), name);
    return true;
  }
  // The header stays where it was read (no section takes its record).
  rd.header_ptr = hdr;
  // Added rather than assigned, because a target may have both a REL and a RELA table.
  // slurp_reloc_table checks this sum against the two headers.
  target->reloc_count +=
      static_cast<uint32_t>(hdr->sh_entsize == 0 ? 0 : hdr->sh_size / hdr->sh_entsize);
  target->flags |= KEL_SEC_RELOC;
  target->input_relocs = nullptr;
  target->reloc_file_offset = static_cast<kel_file_ptr>(hdr->sh_offset);
  if (rela && hdr->sh_size != 0) target->uses_rela = 1;
  obj->flags |= KEL_FLAG_RELOCS;
  return true;
}

bool dynamic_section(kel *obj, elf_shdr *hdr, const char *name,
                     unsigned int i) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const uint32_t n = t->elf_section_count;
  if (!make(obj, hdr, name, i)) return false;
  // A link past the header table is refused, apart from two values that are accepted for i386.
  if (hdr->sh_link >= n) {
    return kel_get_arch(obj) == kel_arch_i386 &&
           (hdr->sh_link == 0xff00u || hdr->sh_link == 0xff01u);
  }
  const elf_shdr *link = t->section_headers[hdr->sh_link];
  if (link == nullptr) return false;
  // The link should name the string table of the dynamic entries. If it does not, the one used by
  // the dynamic symbol table is taken; the headers are searched for it because that table may not
  // have been read yet.
  if (link->sh_type != SHT_STRTAB) {
    uint32_t dynsym = t->dynsymtab_index;
    for (uint32_t j = 1; dynsym == 0 && j < n; ++j)
      if (t->section_headers[j]->sh_type == SHT_DYNSYM) dynsym = j;
    if (dynsym != 0) {
      hdr->sh_link = t->section_headers[dynsym]->sh_link;
      // The section may hold its own copy of the header, so the corrected link is written there
      // too.
      kel_elf_section_data_of(hdr->section)->this_hdr.sh_link = hdr->sh_link;
    }
  }
  return true;
}

bool group_section(kel *obj, elf_shdr *hdr, const char *name, unsigned int i) {
  // A group with only its flag word is accepted here, although count_groups wants at least one
  // member before it loads the array.
  if (hdr->sh_entsize != 4 || hdr->sh_size < 4 || hdr->sh_size % 4 != 0)
    return false;
  if (!make(obj, hdr, name, i)) return false;
  // The members are present only if a member section was made earlier and had the groups counted.
  // Otherwise count_groups and join_group fill in the flag and the ring link later, through
  // hdr->section.
  if (hdr->contents != nullptr) {
    const auto *members =
        reinterpret_cast<const kel_elf_group_member *>(hdr->contents);
    if ((members[0].flags & GRP_COMDAT) != 0)
      hdr->section->flags |= KEL_SEC_LINK_ONCE;
    // Any member that has joined will do as the way into the ring, so the search stops at the
    // first one found from the end. Element 0 holds the flags and is not visited.
    for (uint64_t k = hdr->sh_size / 4 - 1; k >= 1; --k) {
      const elf_shdr *m = members[k].shdr;
      if (m != nullptr && m->section != nullptr &&
          kel_elf_section_data_of(m->section)->next_in_group != nullptr) {
        kel_elf_section_data_of(hdr->section)->next_in_group = m->section;
        break;
      }
    }
  }
  return true;
}

bool dispatch_type(kel *obj, elf_shdr *hdr, const char *name,
                   unsigned int i) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_backend_data *bed = bed_of(obj);
  const uint32_t type = hdr->sh_type;
  switch (type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    // Packed relative relocations of current linkers (the system's own C
    // library has them): a plain section here, so that the file is still
    // claimed by its machine's target rather than refused by it.
    case SHT_RELR:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
      return make(obj, hdr, name, i);
    case SHT_SYMTAB:
      return symbol_table(obj, hdr, name, i, false);
    case SHT_DYNSYM:
      return symbol_table(obj, hdr, name, i, true);
    case SHT_STRTAB:
      return string_table(obj, hdr, name, i);
    case SHT_REL:
    case SHT_RELA:
      return reloc_section(obj, hdr, name, i);
    case SHT_DYNAMIC:
      return dynamic_section(obj, hdr, name, i);
    case SHT_GROUP:
      return group_section(obj, hdr, name, i);
    case SHT_SYMTAB_SHNDX: {
      for (kel_elf_section_list *e = t->symtab_shndx_list; e != nullptr;
           e = e->next)
        if (e->ndx == i) return true;
      // The header is copied into a list node and section_headers is pointed at the copy. The list
      // lets symbol_table find the extended indexes that belong to a given symbol table.
      auto *node = static_cast<kel_elf_section_list *>(
          kel_alloc(obj, sizeof(kel_elf_section_list)));
      if (node == nullptr) return false;
      node->hdr = *hdr;
      node->ndx = i;
      node->next = t->symtab_shndx_list;
      t->symtab_shndx_list = node;
      t->section_headers[i] = &node->hdr;
      return true;
    }
    case SHT_GNU_verdef:
      t->verdef_index = i;
      t->verdef_header = *hdr;
      return make(obj, hdr, name, i);
    case SHT_GNU_verneed:
      t->verneed_index = i;
      t->verneed_header = *hdr;
      return make(obj, hdr, name, i);
    case SHT_GNU_versym:
      // Each version entry is a 16-bit value parallel to the dynamic symbols, so no other entry
      // size is accepted.
      if (hdr->sh_entsize != 2) return false;
      t->versym_index = i;
      t->versym_header = *hdr;
      return make(obj, hdr, name, i);
    default:
      break;
  }
  if (type == SHT_GNU_ATTRIBUTES || type == bed->obj_attrs_section_type) {
    if (!make(obj, hdr, name, i)) return false;
    // Object attributes: read the section's values into the object's store.
    _kel_elf_parse_attributes(obj, hdr);
    return true;
  }

  // The back end gets its chance at types the generic code does not know before the range rules
  // decide. Its refusal is not final, since those rules still apply.
  if (bed->section_from_shdr != nullptr &&
      bed->section_from_shdr(obj, hdr, name, static_cast<int>(i)))
    return true;
  const unsigned int utype = type;
  // The ranges are tested from the top down, so each comparison needs only a lower bound. Unknown
  // application types pass as plain sections unless allocated, processor types are refused, and OS
  // types pass unless they demand special handling.
  if (type >= 0x80000000u) {
    if ((hdr->sh_flags & SHF_ALLOC) != 0) {
      _kel_report(
          "%B: don't know how to handle allocated, application specific "
          "section `%s' [0x%8x]",
          kel_diag_object(obj), name, utype);
      return false;
    }
    return make(obj, hdr, name, i);
  }
  if (type >= SHT_LOPROC) {
    _kel_report(
        "%B: don't know how to handle processor specific section `%s' [0x%8x]",
        kel_diag_object(obj), name, utype);
    return false;
  }
  if (type >= SHT_LOOS) {
    if ((hdr->sh_flags & SHF_OS_NONCONFORMING) != 0) {
      _kel_report(
          "%B: don't know how to handle OS specific section `%s' [0x%8x]",
          kel_diag_object(obj), name, utype);
      return false;
    }
    return make(obj, hdr, name, i);
  }
  _kel_report("%B: don't know how to handle section `%s' [0x%8x]",
              kel_diag_object(obj), name, utype);
  return false;
}

}  // namespace

bool kel_section_from_shdr(kel *obj, unsigned int shindex) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (t == nullptr || shindex >= t->elf_section_count) return false;

  bool result = false;
  ++dispatch.nesting;
  // Ordinary dependencies are shallow, so marking starts at the fourth level and most reads need
  // no array. If headers 5 and 6 kept requesting each other, levels 1 to 3 would go unmarked,
  // levels 4 and 5 would mark 6 and 5, and level 6 would find 6 marked and stop.
  if (dispatch.nesting > 3) {
    // An array left by another object is dropped, not reused: it belongs to that object's memory
    // and is sized for its section count.
    if (dispatch.in_progress != nullptr && dispatch.owner != obj)
      dispatch.in_progress = nullptr;
    if (dispatch.in_progress == nullptr) {
      dispatch.in_progress =
          static_cast<uint8_t *>(kel_zalloc(obj, t->elf_section_count));
      dispatch.owner = obj;
      if (dispatch.in_progress == nullptr) goto done;
    }
    if (dispatch.in_progress[shindex] != 0) {
      _kel_report("%B: warning: loop in section dependencies detected",
                  kel_diag_object(obj));
      goto done;
    }
    dispatch.in_progress[shindex] = 1;
  }
  {
    // The enclosing block keeps these variables out of the scope of the label, since a goto may
    // not jump past their initialisation.
    elf_shdr *hdr = t->section_headers[shindex];
    const char *name = section_name(obj, hdr);
    if (name != nullptr) result = dispatch_type(obj, hdr, name, shindex);
  }
done:
  if (dispatch.in_progress != nullptr && dispatch.owner == obj)
    dispatch.in_progress[shindex] = 0;
  // Every path comes through here, so the depth stays balanced. When the outermost call ends the
  // array is forgotten, so the pointer cannot outlive the object it was allocated from.
  if (--dispatch.nesting == 0) {
    dispatch.in_progress = nullptr;
    dispatch.owner = obj;
  }
  return result;
}

// ---- After every header ----

bool _kel_elf_setup_sections(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  const kel_elf_backend_data *bed = bed_of(obj);
  const uint32_t n = t->elf_section_count;
  bool result = true;

  // Link-order targets may come later in the file than the sections that name them, which is why
  // this waits until all the headers have been read.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
    kel_elf_section_data *d = kel_elf_section_data_of(s);
    if (d == nullptr || (d->this_hdr.sh_flags & SHF_LINK_ORDER) == 0) continue;
    const uint32_t link = d->this_hdr.sh_link;
    // A missing link is a warning at most and does not affect the result, while a link to a header
    // without a section fails the setup.
    if (link == 0) {
      if (bed->link_order_error_handler != nullptr)
        bed->link_order_error_handler(
            _("%B: warning: sh_link not set for section `%A'"), obj, s);
    } else if (link < n && t->section_headers[link]->section != nullptr) {
      d->linked_to = t->section_headers[link]->section;
    } else {
      _kel_report("%B: sh_link [%d] in section `%A' is incorrect",
                  kel_diag_object(obj), kel_diag_section(s),
                  static_cast<int>(link));
      d->linked_to = nullptr;
      result = false;
    }
  }

  if (t->group_count == -1) return result;
  for (int32_t g = 0; g < t->group_count; ++g) {
    elf_shdr *gh = t->group_headers[g];
    // By now a counted group should have both its section and its member array; one without them
    // is reported and skipped, and the other groups are still handled.
    if (gh == nullptr || gh->section == nullptr || gh->contents == nullptr) {
      _kel_report("%B: section group entry number %u is corrupt",
                  kel_diag_object(obj), static_cast<unsigned>(g));
      result = false;
      continue;
    }
    kel_section *gsec = gh->section;
    const auto *members =
        reinterpret_cast<const kel_elf_group_member *>(gh->contents);
    // The count is taken from the header and not from gsec->size, because the loop shrinks the
    // latter by 4 for each relocation member: a 16-byte group with one such member ends at 12
    // while all its words are still visited.
    const uint64_t words = gh->sh_size / 4;
    for (uint64_t k = 1; k < words; ++k) {
      const elf_shdr *m = members[k].shdr;
      if (m != nullptr && m->section != nullptr) {
        kel_elf_section_data_of(m->section)->group_section = gsec;
      } else if (m != nullptr &&
                 (m->sh_type == SHT_REL || m->sh_type == SHT_RELA)) {
        // Relocations travel with the section they apply to.
        if (gsec->size >= 4) gsec->size -= 4;
      } else {
        // The name is only for the message; a member without a readable name is shown with an
        // empty one.
        const char *mname = m != nullptr ? section_name(obj, m) : nullptr;
        _kel_report("%B: unknown [%d] section `%s' in group [%s]",
                    kel_diag_object(obj),
                    static_cast<int>(m != nullptr ? m->sh_type : 0),
                    mname != nullptr ? mname : "", gsec->name);
        result = false;
      }
    }
  }
  return result;
}

bool kel_elf_is_group_section(kel *, const kel_section *sec) {
  const kel_elf_section_data *d = kel_elf_section_data_of(sec);
  // The link is set on sections that joined a ring and on a group's own section once a member has
  // joined, so both kinds answer true.
  return d != nullptr && d->next_in_group != nullptr;
}
