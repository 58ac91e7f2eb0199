// Printing the ELF-specific view of an object for dumpers: the program
// headers, the entries of ".dynamic" and the version definitions and
// requirements.  Everything goes to the caller's C stream; the headings
// are translated, the record layouts are not.
//
// Every record printed has been read with its bounds checked: the program
// headers by the recogniser, the dynamic entries here (whole entries only,
// strings through the bounded string-section reader), and the version
// records by the version-table reader.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "elf/elf-vector.h"
#include "elf/read-util.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/query.h"
#include "kel/section.h"

namespace {

// ---- Names ----

struct segment_name {
  uint64_t type;
  const char *name;
};

// Rows are searched from the top and the first match wins, so a type should appear once. The names
// go through "%8s", and "EH_FRAME" already fills all eight columns; a longer name would push its
// row out of line.
constexpr segment_name segment_names[] = {
    {PT_NULL, "NULL"},         {PT_LOAD, "LOAD"},
    {PT_DYNAMIC, "DYNAMIC"},   {PT_INTERP, "INTERP"},
    {PT_NOTE, "NOTE"},         {PT_SHLIB, "SHLIB"},
    {PT_PHDR, "PHDR"},         {PT_TLS, "TLS"},
    {PT_GNU_EH_FRAME, "EH_FRAME"}, {PT_GNU_STACK, "STACK"},
    {PT_GNU_RELRO, "RELRO"},
};

// The printed name of a segment type, or null for a type without one.
constexpr const char *segment_type_name(uint64_t type) {
  for (const segment_name &s : segment_names)
    if (s.type == type) return s.name;
  return nullptr;
}

// Both outcomes of the lookup are pinned at compile time. Indexing the result is a constant
// expression only when it is not null, so dropping the PT_GNU_RELRO row breaks the build here.
static_assert(segment_type_name(PT_GNU_RELRO)[0] == 'R');
static_assert(segment_type_name(0x6474e553u) == nullptr);

// Decides how print_dynamic shows d_val: as hexadecimal, or as an offset to be turned into text.
enum class dyn_kind : uint8_t { value, string };

struct dyn_name {
  uint64_t tag;
  const char *name;
  dyn_kind kind;
};

// Marking a row as string has a cost: print_dynamic then resolves the value in the linked string
// table and gives up on the whole section when that fails. A tag whose value is not such an offset
// must stay a value.
constexpr dyn_name dynamic_names[] = {
    // Tags whose value is an offset in the dynamic string table.
    {DT_NEEDED, "NEEDED", dyn_kind::string},
    {DT_SONAME, "SONAME", dyn_kind::string},
    {DT_RPATH, "RPATH", dyn_kind::string},
    {DT_RUNPATH, "RUNPATH", dyn_kind::string},
    {DT_CONFIG, "CONFIG", dyn_kind::string},
    {DT_DEPAUDIT, "DEPAUDIT", dyn_kind::string},
    {DT_AUDIT, "AUDIT", dyn_kind::string},
    {DT_AUXILIARY, "AUXILIARY", dyn_kind::string},
    {DT_FILTER, "FILTER", dyn_kind::string},
    // Tags whose value is a number or an address.
    {DT_PLTRELSZ, "PLTRELSZ", dyn_kind::value},
    {DT_PLTGOT, "PLTGOT", dyn_kind::value},
    {DT_HASH, "HASH", dyn_kind::value},
    {DT_STRTAB, "STRTAB", dyn_kind::value},
    {DT_SYMTAB, "SYMTAB", dyn_kind::value},
    {DT_RELA, "RELA", dyn_kind::value},
    {DT_RELASZ, "RELASZ", dyn_kind::value},
    {DT_RELAENT, "RELAENT", dyn_kind::value},
    {DT_STRSZ, "STRSZ", dyn_kind::value},
    {DT_SYMENT, "SYMENT", dyn_kind::value},
    {DT_INIT, "INIT", dyn_kind::value},
    {DT_FINI, "FINI", dyn_kind::value},
    {DT_SYMBOLIC, "SYMBOLIC", dyn_kind::value},
    {DT_REL, "REL", dyn_kind::value},
    {DT_RELSZ, "RELSZ", dyn_kind::value},
    {DT_RELENT, "RELENT", dyn_kind::value},
    {DT_PLTREL, "PLTREL", dyn_kind::value},
    {DT_DEBUG, "DEBUG", dyn_kind::value},
    {DT_TEXTREL, "TEXTREL", dyn_kind::value},
    {DT_JMPREL, "JMPREL", dyn_kind::value},
    {DT_BIND_NOW, "BIND_NOW", dyn_kind::value},
    {DT_INIT_ARRAY, "INIT_ARRAY", dyn_kind::value},
    {DT_FINI_ARRAY, "FINI_ARRAY", dyn_kind::value},
    {DT_INIT_ARRAYSZ, "INIT_ARRAYSZ", dyn_kind::value},
    {DT_FINI_ARRAYSZ, "FINI_ARRAYSZ", dyn_kind::value},
    {DT_FLAGS, "FLAGS", dyn_kind::value},
    {DT_PREINIT_ARRAY, "PREINIT_ARRAY", dyn_kind::value},
    {DT_PREINIT_ARRAYSZ, "PREINIT_ARRAYSZ", dyn_kind::value},
    {DT_CHECKSUM, "CHECKSUM", dyn_kind::value},
    {DT_PLTPADSZ, "PLTPADSZ", dyn_kind::value},
    {DT_MOVEENT, "MOVEENT", dyn_kind::value},
    {DT_MOVESZ, "MOVESZ", dyn_kind::value},
    {DT_FEATURE, "FEATURE", dyn_kind::value},
    {DT_POSFLAG_1, "POSFLAG_1", dyn_kind::value},
    {DT_SYMINSZ, "SYMINSZ", dyn_kind::value},
    {DT_SYMINENT, "SYMINENT", dyn_kind::value},
    {DT_GNU_HASH, "GNU_HASH", dyn_kind::value},
    {DT_PLTPAD, "PLTPAD", dyn_kind::value},
    {DT_MOVETAB, "MOVETAB", dyn_kind::value},
    {DT_SYMINFO, "SYMINFO", dyn_kind::value},
    {DT_VERSYM, "VERSYM", dyn_kind::value},
    {DT_RELACOUNT, "RELACOUNT", dyn_kind::value},
    {DT_RELCOUNT, "RELCOUNT", dyn_kind::value},
    {DT_FLAGS_1, "FLAGS_1", dyn_kind::value},
    {DT_VERDEF, "VERDEF", dyn_kind::value},
    {DT_VERDEFNUM, "VERDEFNUM", dyn_kind::value},
    {DT_VERNEED, "VERNEED", dyn_kind::value},
    {DT_VERNEEDNUM, "VERNEEDNUM", dyn_kind::value},
    {DT_USED, "USED", dyn_kind::value},
};

// Returns the whole row, not just the name, because the caller also needs the kind. The pointer
// refers to the static table and stays valid.
constexpr const dyn_name *find_dynamic_name(uint64_t tag) {
  for (const dyn_name &d : dynamic_names)
    if (d.tag == tag) return &d;
  return nullptr;
}

// Tag 31 has no name of its own; tag 32 is named as the start of the
// pre-initialisation array.
static_assert(find_dynamic_name(31) == nullptr);
static_assert(find_dynamic_name(32)->name[0] == 'P');

// Passing a null pointer to "%s" is undefined in C, so version names that may be null go through
// here first.
const char *or_corrupt(const char *name) {
  return name != nullptr ? name : "<corrupt>";
}

// ---- Program headers ----

void print_program_headers(kel *obj, FILE *f) {
  // The ELF data is used without a test; _kel_elf_print_private_kel_data has already ruled out
  // null.
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  const elf_phdr *p = t->program_headers;
  const uint32_t count = t->ehdr.e_phnum;
  if (p == nullptr || count == 0) return;

  std::fputs(_("\nProgram Header:\n"), f);
  for (uint32_t i = 0; i < count; ++i, ++p) {
    // Room for "0x", the 16 digits of a 64-bit value and the terminator, 19 bytes in all. It lives
    // for one pass of the loop, which is as long as pt needs it.
    char buf[20];
    const char *pt = segment_type_name(p->p_type);
    if (pt == nullptr) {
      std::snprintf(buf, sizeof buf, "0x%lx",
                    static_cast<unsigned long>(p->p_type));
      pt = buf;
    }
    std::fprintf(f, "%8s off    0x", pt);
    kel_fprintf_vma(obj, f, p->p_offset);
    std::fprintf(f, " vaddr 0x");
    kel_fprintf_vma(obj, f, p->p_vaddr);
    std::fprintf(f, " paddr 0x");
    kel_fprintf_vma(obj, f, p->p_paddr);
    // The alignment is shown as a power of two: a p_align of 0x1000 prints as "align 2**12".
    std::fprintf(f, " align 2**%u\n", kel_log2(p->p_align));
    std::fprintf(f, "         filesz 0x");
    kel_fprintf_vma(obj, f, p->p_filesz);
    std::fprintf(f, " memsz 0x");
    kel_fprintf_vma(obj, f, p->p_memsz);
    std::fprintf(f, " flags %c%c%c", (p->p_flags & PF_R) != 0 ? 'r' : '-',
                 (p->p_flags & PF_W) != 0 ? 'w' : '-',
                 (p->p_flags & PF_X) != 0 ? 'x' : '-');
    // Bits beyond read, write and execute follow in hexadecimal, so none are lost. With p_flags
    // 0x100005 the line ends in "flags r-x 100000".
    const uint64_t rest = p->p_flags & ~uint64_t{PF_R | PF_W | PF_X};
    if (rest != 0) std::fprintf(f, " %lx", static_cast<unsigned long>(rest));
    std::fprintf(f, "\n");
  }
}

// ---- The dynamic section ----

// The header of SEC when it is a valid ELF section of OBJ, else null.
const elf_shdr *elf_header_of(kel *obj, const kel_section *sec) {
  // Index 0 is the reserved null entry of an ELF section table, so it counts as no header, as does
  // an index at or past the section count.
  const kel_elf_section_data *d = kel_elf_section_data_of(sec);
  const kel_elf_object_data *t = kel_elf_tdata(obj);
  if (d == nullptr || t->section_headers == nullptr || d->this_idx <= 0 ||
      static_cast<uint32_t>(d->this_idx) >= t->elf_section_count)
    return nullptr;
  return t->section_headers[d->this_idx];
}

// An object without ".dynamic" is a success with no output. On false the heading, and perhaps some
// entries, have already been written.
bool print_dynamic(kel *obj, FILE *f) {
  kel_section *s = kel_get_section_by_name(obj, ".dynamic");
  if (s == nullptr) return true;

  std::fputs(_("\nDynamic Section:\n"), f);
  uint8_t *contents = nullptr;
  // The buffer has no owner yet at this point, so the failure path frees it by hand.
  if (!kel_malloc_and_get_section(obj, s, &contents)) {
    std::free(contents);
    return false;
  }
  // From here on the block is released by its owner on every return, including the early ones
  // inside the loop.
  kel_elf::heap_block owner(contents);

  const elf_shdr *hdr = elf_header_of(obj, s);
  if (hdr == nullptr) return false;
  // For a dynamic section, ELF defines sh_link as the index of the string table its entries use.
  const unsigned int link = hdr->sh_link;

  const kel_elf_size_info *si = kel_elf::size_info(obj);
  const uint64_t entsize = si->sizeof_dyn;
  // These tests protect the loop below: a size under one entry would make the unsigned subtraction
  // wrap, and a zero entry size would never advance.
  if (contents == nullptr || entsize == 0 || s->size < entsize) return false;

  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  // Only whole entries are visited. With size 40 and entsize 16 the last permitted offset is 24,
  // so entries at 0 and 16 are read and the trailing 8 bytes are ignored.
  for (uint64_t off = 0; off <= s->size - entsize; off += entsize) {
    elf_dyn dyn;
    si->swap_dyn_in(obj, contents + off, &dyn);
    // DT_NULL ends the array; spare entries after it are not printed.
    if (dyn.d_tag == DT_NULL) break;

    const uint64_t tag = static_cast<uint64_t>(dyn.d_tag);
    const dyn_name *known = find_dynamic_name(tag);
    char buf[20];
    const char *name = nullptr;
    if (known != nullptr) {
      name = known->name;
    } else {
      // The back end is asked only about tags the common table lacks. A null or empty answer falls
      // back to the number.
      if (bed->dynamic_tag_name != nullptr) name = bed->dynamic_tag_name(tag);
      if (name == nullptr || *name == '\0') {
        std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(tag));
        name = buf;
      }
    }
    std::fprintf(f, "  %-20s ", name);
    // A tag named by the back end has no row and therefore no kind, so its value is printed in
    // hexadecimal.
    if (known != nullptr && known->kind == dyn_kind::string) {
      const char *string = kel_elf_string_from_elf_section(
          obj, link, static_cast<unsigned int>(dyn.d_val));
      if (string == nullptr) return false;
      std::fprintf(f, "%s", string);
    } else {
      std::fprintf(f, "0x");
      kel_fprintf_vma(obj, f, dyn.d_val);
    }
    std::fprintf(f, "\n");
  }
  return true;
}

// ---- Versions ----

bool print_versions(kel *obj, FILE *f) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  // The tables are read on demand: a nonzero index says the section exists, a null list that it
  // has not been read yet. One call serves both tables.
  if ((t->verdef_index != 0 && t->verdefs == nullptr) ||
      (t->verneed_index != 0 && t->verneeds == nullptr))
    if (!_kel_elf_slurp_version_tables(obj, false)) return false;

  if (t->verdef_index != 0) {
    std::fputs(_("\nVersion definitions:\n"), f);
    for (const elf_verdef *d = t->verdefs; d != nullptr; d = d->vd_nextdef) {
      std::fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", static_cast<int>(d->vd_ndx),
                   static_cast<unsigned>(d->vd_flags), d->vd_hash,
                   or_corrupt(d->vd_nodename));
      // The first auxiliary record carries the definition's own name, already printed above. The
      // tabbed line lists the ones after it, the versions this one inherits from, and is left out
      // when there are none.
      if (d->vd_auxptr != nullptr && d->vd_auxptr->vda_nextptr != nullptr) {
        std::fprintf(f, "\t");
        for (const elf_verdaux *a = d->vd_auxptr->vda_nextptr; a != nullptr;
             a = a->vda_nextptr)
          std::fprintf(f, "%s ", or_corrupt(a->vda_nodename));
        std::fprintf(f, "\n");
      }
    }
  }

  if (t->verneed_index != 0) {
    std::fputs(_("\nVersion References:\n"), f);
    for (const elf_verneed *n = t->verneeds; n != nullptr; n = n->vn_nextref) {
      std::fprintf(f, _("  required from %s:\n"), or_corrupt(n->vn_filename));
      // vna_other is the version index by which symbol version entries refer to this requirement;
      // it is printed in decimal, the hash and flags in hexadecimal.
      for (const elf_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        std::fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n", a->vna_hash,
                     static_cast<unsigned>(a->vna_flags),
                     static_cast<int>(a->vna_other), or_corrupt(a->vna_nodename));
    }
  }
  return true;
}

}  // namespace

bool _kel_elf_print_private_kel_data(kel *obj, void *farg) {
  FILE *f = static_cast<FILE *>(farg);
  // Without ELF data there is nothing to show, and that is not an error.
  if (kel_elf_tdata(obj) == nullptr) return true;
  print_program_headers(obj, f);
  // A failure in the dynamic section ends the dump, so the versions are printed only after it
  // succeeds.
  if (!print_dynamic(obj, f)) return false;
  return print_versions(obj, f);
}
