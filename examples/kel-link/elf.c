/* kel-link's ELF link, after the inputs are added: once-only sections and
   commons, garbage collection, merged sections, the mapping of input
   sections to output sections in the usual order, the symbols a linker
   defines, exception-frame editing, the sizing of the dynamic sections,
   addresses, and the final link.

   Output sections, in this order (the first group shares the first
   loadable segment with the headers; the data segment begins on a new
   page, its RELRO part first):
     .interp .note* .hash .gnu.hash .dynsym .dynstr .gnu.version
     .gnu.version_d .gnu.version_r .rela.dyn .rela.plt
     .init .plt .plt.got .plt.sec .text .fini
     .rodata .eh_frame_hdr .eh_frame .gcc_except_table
     .tdata .tbss .preinit_array .init_array .fini_array .data.rel.ro
     .dynamic .got
     .got.plt .data .bss
   then the sections that are not allocated, by name.  */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel/elf-link.h>
#include <kel/elf-write.h>
#include <kel/support-htab.h>

#include "kel-link.h"

bool elf_output(const link_state *s) {
  if (s->oformat == NULL) return true;
  return strncmp(s->oformat, "elf", 3) == 0;
}

/* ---- Mapping input sections to output sections ---- */

enum segment_class {
  SEG_HEADERS, /* read-only, before the code */
  SEG_CODE,
  SEG_RODATA,
  SEG_RELRO,
  SEG_DATA,
  SEG_BSS,
  SEG_NONALLOC,
};

typedef struct out_slot {
  const char *name;
  int seg;
} out_slot;

/* The output sections of fixed place, in order.  */
static const out_slot fixed_order[] = {
    {".interp", SEG_HEADERS},     {".note.gnu.build-id", SEG_HEADERS},
    {".note.ABI-tag", SEG_HEADERS}, {".hash", SEG_HEADERS},
    {".gnu.hash", SEG_HEADERS},   {".dynsym", SEG_HEADERS},
    {".dynstr", SEG_HEADERS},     {".gnu.version", SEG_HEADERS},
    {".gnu.version_d", SEG_HEADERS}, {".gnu.version_r", SEG_HEADERS},
    {".rela.dyn", SEG_HEADERS},   {".rel.dyn", SEG_HEADERS},
    {".rela.plt", SEG_HEADERS},   {".rel.plt", SEG_HEADERS},
    {".init", SEG_CODE},          {".plt", SEG_CODE},
    {".plt.got", SEG_CODE},       {".plt.sec", SEG_CODE},
    {".plt.bnd", SEG_CODE},       {".text", SEG_CODE},
    {".fini", SEG_CODE},          {".rodata", SEG_RODATA},
    {".eh_frame_hdr", SEG_RODATA}, {".eh_frame", SEG_RODATA},
    {".gcc_except_table", SEG_RODATA}, {".tdata", SEG_RELRO},
    {".tbss", SEG_RELRO},         {".preinit_array", SEG_RELRO},
    {".init_array", SEG_RELRO},   {".fini_array", SEG_RELRO},
    {".data.rel.ro", SEG_RELRO},  {".dynamic", SEG_RELRO},
    {".got", SEG_RELRO},          {".got.plt", SEG_DATA},
    {".data", SEG_DATA},          {".bss", SEG_BSS},
};

#define FIXED_COUNT (sizeof fixed_order / sizeof fixed_order[0])

static bool has_prefix(const char *name, const char *prefix) {
  size_t n = strlen(prefix);
  return strncmp(name, prefix, n) == 0 && (name[n] == '\0' || name[n] == '.');
}

/* The output section name of input section SEC in a final link.  */
static const char *output_name(const kel_section *sec, bool rela) {
  const char *n = sec->name;
  static const char *const merged[] = {
      ".text", ".rodata", ".data.rel.ro", ".data", ".bss", ".tdata", ".tbss",
      ".init_array", ".fini_array", ".preinit_array", ".gcc_except_table"};
  if ((sec->flags & KEL_SEC_LINKER_CREATED) != 0) {
    if (strcmp(n, ".rela.plt") == 0 || strcmp(n, ".rela.iplt") == 0)
      return ".rela.plt";
    if (strcmp(n, ".rel.plt") == 0 || strcmp(n, ".rel.iplt") == 0)
      return ".rel.plt";
    /* VxWorks' kernel loader reads its own copy of the PLT relocations.  */
    if (strcmp(n, ".rel.plt.unloaded") == 0 ||
        strcmp(n, ".rela.plt.unloaded") == 0)
      return n;
    /* Every other dynamic relocation section, whatever the name of the
       section it relocates (".rela" + "__sancov_pcs" has no dot).  */
    if (strncmp(n, ".rela", 5) == 0) return ".rela.dyn";
    if (strncmp(n, ".rel", 4) == 0) return ".rel.dyn";
    if (strcmp(n, ".iplt") == 0) return ".plt";
    if (strcmp(n, ".igot.plt") == 0) return ".got.plt";
    if (strcmp(n, ".igot") == 0) return ".got";
    if (strcmp(n, ".dynbss") == 0) return ".bss";
    if (strcmp(n, ".data.rel.ro") == 0) return ".data.rel.ro";
    return n;
  }
  (void)rela;
  if (strcmp(n, "COMMON") == 0 || strcmp(n, "LARGE_COMMON") == 0)
    return ".bss";
  if (has_prefix(n, ".ctors")) return ".init_array";
  if (has_prefix(n, ".dtors")) return ".fini_array";
  for (size_t i = 0; i < sizeof merged / sizeof merged[0]; ++i)
    if (has_prefix(n, merged[i])) return merged[i];
  if (strncmp(n, ".gnu.linkonce.t.", 16) == 0) return ".text";
  if (strncmp(n, ".gnu.linkonce.r.", 16) == 0) return ".rodata";
  if (strncmp(n, ".gnu.linkonce.d.", 16) == 0) return ".data";
  if (strncmp(n, ".gnu.linkonce.b.", 16) == 0) return ".bss";
  return n;
}

/* The ELF section type of SEC, 0 when it is not an ELF section.  */
#define SHT_LLVM_ADDRSIG 0x6fff4c03u
static uint32_t elf_type(const kel_section *sec) {
  if (sec->owner == NULL || sec->owner->target->flavour != kel_flavour_elf ||
      sec->format_data == NULL)
    return 0;
  return kel_elf_section_data_of(sec)->this_hdr.sh_type;
}

/* Input sections no output keeps.  */
static bool dropped_section(const kel_section *sec) {
  const char *n = sec->name;
  if ((sec->flags & KEL_SEC_EXCLUDE) != 0) return true;
  if (strcmp(n, ".note.GNU-stack") == 0 || strcmp(n, ".llvm_addrsig") == 0 ||
      strncmp(n, ".gnu.warning", 12) == 0 || strcmp(n, ".group") == 0 ||
      strncmp(n, ".gnu.lto_", 9) == 0 || strcmp(n, ".gnu_debuglink") == 0)
    return true;
  if (elf_type(sec) == SHT_GROUP || elf_type(sec) == SHT_LLVM_ADDRSIG)
    return true;
  return false;
}

static int segment_of_name(const char *name, const kel_section *first) {
  for (size_t i = 0; i < FIXED_COUNT; ++i)
    if (strcmp(fixed_order[i].name, name) == 0) return fixed_order[i].seg;
  if ((first->flags & KEL_SEC_ALLOC) == 0) return SEG_NONALLOC;
  if (strncmp(name, ".note", 5) == 0) return SEG_HEADERS;
  if ((first->flags & KEL_SEC_READONLY) != 0)
    return (first->flags & KEL_SEC_CODE) != 0 ? SEG_CODE : SEG_RODATA;
  if ((first->flags & KEL_SEC_HAS_CONTENTS) == 0) return SEG_BSS;
  return SEG_DATA;
}

static int fixed_rank(const char *name) {
  for (size_t i = 0; i < FIXED_COUNT; ++i)
    if (strcmp(fixed_order[i].name, name) == 0) return (int)i;
  return -1;
}

/* One output section and its inputs, in link order.  */
typedef struct out_section {
  const char *name;
  kel_section *osec;
  int seg;
  int rank;     /* place among the fixed names, or -1 */
  int appeared; /* order of first appearance */
  kel_section **inputs;
  size_t count, cap;
  uint32_t elf_type;
  kel_section *removed; /* the output section, when it left the output */
} out_section;

static out_section *outs;
static size_t out_count, out_cap;

/* The output sections by name: entries are positions in OUTS plus 1.  */
static htab_t out_index;

static hashval_t index_hash(const void *entry) {
  return htab_hash_string(outs[(uintptr_t)entry - 1].name);
}

static int index_eq(const void *entry, const void *name) {
  return strcmp(outs[(uintptr_t)entry - 1].name, (const char *)name) == 0;
}

static out_section *find_out(const char *name) {
  if (out_index == NULL) return NULL;
  void **slot = htab_find_slot_with_hash(out_index, name,
                                         htab_hash_string(name), NO_INSERT);
  return slot != NULL && *slot != NULL ? &outs[(uintptr_t)*slot - 1] : NULL;
}

/* Enters OUTS[I] into the index.  */
static bool index_out(size_t i) {
  if (out_index == NULL) {
    out_index = htab_try_create(64, index_hash, index_eq, NULL);
    if (out_index == NULL) return false;
  }
  void **slot = htab_find_slot_with_hash(
      out_index, outs[i].name, htab_hash_string(outs[i].name), INSERT);
  if (slot == NULL) return false;
  *slot = (void *)(uintptr_t)(i + 1);
  return true;
}

static bool add_to_out(const char *name, kel_section *sec) {
  out_section *o = find_out(name);
  if (o == NULL) {
    if (out_count == out_cap) {
      size_t cap = out_cap == 0 ? 64 : out_cap * 2;
      out_section *grown = realloc(outs, cap * sizeof *outs);
      if (grown == NULL) return false;
      outs = grown;
      out_cap = cap;
    }
    o = &outs[out_count];
    memset(o, 0, sizeof *o);
    o->name = name;
    o->seg = segment_of_name(name, sec);
    o->rank = fixed_rank(name);
    o->appeared = (int)out_count;
    o->elf_type = elf_type(sec);
    ++out_count;
    if (!index_out(out_count - 1)) return false;
  }
  if (o->count == o->cap) {
    size_t cap = o->cap == 0 ? 8 : o->cap * 2;
    kel_section **grown = realloc(o->inputs, cap * sizeof *grown);
    if (grown == NULL) return false;
    o->inputs = grown;
    o->cap = cap;
  }
  o->inputs[o->count++] = sec;
  return true;
}

/* The priority of an .init_array.N, .fini_array.N, .ctors.N or .dtors.N
   section: sections with a number come first by number (.ctors and .dtors
   numbers count down), those without last.  */
static long init_priority(const char *name) {
  const char *dot = strrchr(name, '.');
  if (dot == NULL || dot == name) return 65536;
  char *end;
  long n = strtol(dot + 1, &end, 10);
  if (*end != '\0' || end == dot + 1) return 65536;
  if (has_prefix(name, ".ctors") || has_prefix(name, ".dtors"))
    return 65535 - n;
  return n;
}

static int compare_init(const void *a, const void *b) {
  const kel_section *x = *(kel_section *const *)a;
  const kel_section *y = *(kel_section *const *)b;
  long px = init_priority(x->name), py = init_priority(y->name);
  if (px != py) return px < py ? -1 : 1;
  /* Stable: keep input order among equals.  */
  return x->id < y->id ? -1 : x->id > y->id;
}

static int compare_out(const void *a, const void *b) {
  const out_section *x = a, *y = b;
  if (x->seg != y->seg) return x->seg < y->seg ? -1 : 1;
  /* Within a segment class: fixed names in their order, others after the
     fixed ones of the class (before .bss, after .data), in order of
     appearance.  */
  int rx = x->rank, ry = y->rank;
  if (rx >= 0 && ry >= 0) return rx < ry ? -1 : rx > ry;
  if (rx >= 0) return -1;
  if (ry >= 0) return 1;
  return x->appeared < y->appeared ? -1 : x->appeared > y->appeared;
}

static void free_outs(void) {
  if (out_index != NULL) htab_delete(out_index);
  out_index = NULL;
  for (size_t i = 0; i < out_count; ++i) free(outs[i].inputs);
  free(outs);
  outs = NULL;
  out_count = out_cap = 0;
}

static bool map_sections(link_state *s) {
  const bool relocatable = s->relocatable;
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input) {
    if ((in->flags & KEL_FLAG_DYNAMIC) != 0) continue;
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      /* A section left out (collected, or excluded by its input) is
         discarded like a duplicate: what it defines is in no output.  */
      if ((sec->flags & (KEL_SEC_EXCLUDE | KEL_SEC_LINKER_CREATED)) ==
              KEL_SEC_EXCLUDE &&
          sec->output_section == NULL) {
        sec->output_section = kel_abs_section_ptr;
        sec->output_offset = 0;
      }
      if (dropped_section(sec)) continue;
      if (sec->output_section != NULL) continue; /* discarded */
      const char *name = relocatable ? sec->name : output_name(sec, true);
      if (!add_to_out(name, sec)) return false;
    }
  }
  for (size_t i = 0; i < out_count; ++i)
    if (strcmp(outs[i].name, ".init_array") == 0 ||
        strcmp(outs[i].name, ".fini_array") == 0 ||
        strcmp(outs[i].name, ".preinit_array") == 0)
      qsort(outs[i].inputs, outs[i].count, sizeof *outs[i].inputs,
            compare_init);
  if (!relocatable) {
    qsort(outs, out_count, sizeof *outs, compare_out);
    /* The index holds positions: enter them again.  */
    if (out_index != NULL) htab_empty(out_index);
    for (size_t i = 0; i < out_count; ++i)
      if (!index_out(i)) return false;
  }
  /* The output sections, in order, each its own output section.  */
  kel *out = s->output;
  for (size_t i = 0; i < out_count; ++i) {
    out_section *o = &outs[i];
    uint32_t flags = 0;
    unsigned power = 0;
    for (size_t j = 0; j < o->count; ++j) {
      flags |= o->inputs[j]->flags &
               (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_READONLY |
                KEL_SEC_THREAD_LOCAL | KEL_SEC_DEBUGGING);
      if (o->inputs[j]->alignment_power > power)
        power = o->inputs[j]->alignment_power;
    }
    /* Read-only only when every input is.  */
    for (size_t j = 0; j < o->count; ++j)
      if ((o->inputs[j]->flags & KEL_SEC_READONLY) == 0 &&
          (o->inputs[j]->flags & KEL_SEC_ALLOC) != 0)
        flags &= ~(uint32_t)KEL_SEC_READONLY;
    if ((flags & KEL_SEC_HAS_CONTENTS) != 0 && (flags & KEL_SEC_ALLOC) != 0)
      flags |= KEL_SEC_LOAD;
    o->osec = kel_make_section_anyway_with_flags(out, o->name, flags);
    if (o->osec == NULL) {
      fprintf(stderr, "%s: error: %s: %s\n", program, o->name,
              kel_errmsg(kel_get_error()));
      return false;
    }
    o->osec->alignment_power = power;
    /* The section type of the inputs where the name gives none or only a
       generic one (notes, arrays and processor-specific types).  */
    if (o->osec->format_data != NULL && o->elf_type != 0) {
      elf_shdr *h = &kel_elf_section_data_of(o->osec)->this_hdr;
      if (h->sh_type == SHT_NULL ||
          (h->sh_type == SHT_PROGBITS && o->elf_type != SHT_NOBITS))
        h->sh_type = o->elf_type;
    }
    o->osec->output_section = o->osec;
    o->osec->output_offset = 0;
    for (size_t j = 0; j < o->count; ++j) {
      o->inputs[j]->output_section = o->osec;
      o->inputs[j]->output_offset = 0;
    }
    o->osec->has_input = o->count != 0;
    /* A first order per input, so that the sizing steps see what each
       output section holds; addresses come later.  */
    for (size_t j = 0; j < o->count; ++j) {
      kel_link_order *lo = kel_new_link_order(out, o->osec);
      if (lo == NULL) return false;
      lo->type = kel_link_order_indirect;
      lo->offset = 0;
      lo->size = o->inputs[j]->size;
      lo->u.indirect.section = o->inputs[j];
    }
  }
  return true;
}

/* ---- Symbols a linker defines ---- */

typedef struct defined_symbol {
  const char *name;
  const char *section; /* output section, or null for the special cases */
  int where;           /* 0 start, 1 end of the section */
  bool hidden;
  /* Bounds that hold only without dynamic sections (the IRELATIVE
     records a static program's start-up code applies); elsewhere both
     name the section's start.  A static PIE's start-up code applies its
     IRELATIVE records with the others, through ".dynamic", and would
     apply those in the bounds a second time, unrelocated.  */
  bool static_only;
} defined_symbol;

enum { AT_START, AT_END };

static const defined_symbol linker_symbols[] = {
    {"__preinit_array_start", ".preinit_array", AT_START, true, false},
    {"__preinit_array_end", ".preinit_array", AT_END, true, false},
    {"__init_array_start", ".init_array", AT_START, true, false},
    {"__init_array_end", ".init_array", AT_END, true, false},
    {"__fini_array_start", ".fini_array", AT_START, true, false},
    {"__fini_array_end", ".fini_array", AT_END, true, false},
    {"__rela_iplt_start", ".rela.plt", AT_START, true, true},
    {"__rela_iplt_end", ".rela.plt", AT_END, true, true},
    {"__rel_iplt_start", ".rel.plt", AT_START, true, true},
    {"__rel_iplt_end", ".rel.plt", AT_END, true, true},
};

/* Names made of C identifier characters only: sections that get
   __start_ and __stop_ symbols.  */
static bool c_identifier(const char *name) {
  if (*name == '\0') return false;
  for (const char *p = name; *p; ++p)
    if (!(*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
          (p != name && *p >= '0' && *p <= '9')))
      return false;
  return true;
}

/* An entry the link references and no input defines.  */
static kel_link_hash_entry *wanted(link_state *s, const char *name) {
  kel_link_hash_entry *h =
      kel_link_hash_lookup(s->info.link_hash, name, false, false, false);
  if (h == NULL) return NULL;
  if (h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak ||
      h->type == kel_link_hash_common)
    return NULL;
  return h;
}

static bool record(link_state *s, const char *name, bool hidden) {
  if (wanted(s, name) == NULL) return true;
  if (!kel_elf_record_link_assignment(s->output, &s->info, name, true,
                                      hidden)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, name,
            kel_errmsg(kel_get_error()));
    return false;
  }
  return true;
}

static const char *const end_symbols[] = {"_edata", "edata", "_end", "end",
                                          "__bss_start", "_etext", "etext",
                                          "__ehdr_start",
                                          "__executable_start"};

static bool record_linker_symbols(link_state *s) {
  for (size_t i = 0; i < sizeof linker_symbols / sizeof linker_symbols[0];
       ++i)
    if (!record(s, linker_symbols[i].name, linker_symbols[i].hidden))
      return false;
  for (size_t i = 0; i < sizeof end_symbols / sizeof end_symbols[0]; ++i)
    if (!record(s, end_symbols[i],
                strcmp(end_symbols[i], "__ehdr_start") == 0 ||
                    strcmp(end_symbols[i], "__executable_start") == 0))
      return false;
  for (size_t i = 0; i < out_count; ++i) {
    if (!c_identifier(outs[i].name)) continue;
    char name[4096];
    /* Hidden, as ld.lld makes them: they bound this output's own
       section.  */
    snprintf(name, sizeof name, "__start_%s", outs[i].name);
    if (!record(s, name, true)) return false;
    snprintf(name, sizeof name, "__stop_%s", outs[i].name);
    if (!record(s, name, true)) return false;
  }
  return true;
}

static kel_section *out_by_name(const char *name) {
  out_section *o = find_out(name);
  return o != NULL && o->osec != NULL && (o->osec->flags & KEL_SEC_EXCLUDE) == 0
             ? o->osec
             : NULL;
}

static void define_at(link_state *s, const char *name, kel_section *sec,
                      kel_vma value) {
  kel_link_hash_entry *h =
      kel_link_hash_lookup(s->info.link_hash, name, false, false, false);
  if (h == NULL || sec == NULL) return;
  if ((h->type == kel_link_hash_defined || h->type == kel_link_hash_defweak) &&
      h->u.def.section->owner != NULL &&
      (h->u.def.section->owner->flags & KEL_FLAG_DYNAMIC) == 0)
    return; /* an input defines it */
  if (h->type != kel_link_hash_new && h->type != kel_link_hash_undefined &&
      h->type != kel_link_hash_undefweak && h->type != kel_link_hash_defined &&
      h->type != kel_link_hash_defweak)
    return;
  h->type = kel_link_hash_defined;
  h->u.def.section = sec;
  h->u.def.value = value;
  h->linker_defined = 1;
}

/* The values of the symbols recorded above, once addresses are known.  */
static void define_linker_symbols(link_state *s, kel_vma base,
                                  kel_section *first_alloc,
                                  kel_section *last_code,
                                  kel_section *last_data,
                                  kel_section *last_alloc,
                                  kel_section *first_bss) {
  const kel_elf_link_hash_table *htab = kel_elf_hash_table(&s->info);
  const bool dynamic = htab != NULL && htab->dynamic_sections_created;
  for (size_t i = 0; i < sizeof linker_symbols / sizeof linker_symbols[0];
       ++i) {
    kel_section *sec = out_by_name(linker_symbols[i].section);
    if (sec == NULL) {
      /* Both bounds of a missing section: the same address, in the first
         section, so that loops over them do nothing.  */
      define_at(s, linker_symbols[i].name, first_alloc, 0);
      continue;
    }
    const bool at_end = linker_symbols[i].where == AT_END &&
                        !(linker_symbols[i].static_only && dynamic);
    define_at(s, linker_symbols[i].name, sec, at_end ? sec->size : 0);
  }
  if (first_alloc != NULL) {
    /* The headers lie before the first section, at the base address.  */
    define_at(s, "__ehdr_start", first_alloc, base - first_alloc->vma);
    define_at(s, "__executable_start", first_alloc, base - first_alloc->vma);
  }
  if (last_code != NULL) {
    define_at(s, "_etext", last_code, last_code->size);
    define_at(s, "etext", last_code, last_code->size);
  }
  if (last_data != NULL) {
    define_at(s, "_edata", last_data, last_data->size);
    define_at(s, "edata", last_data, last_data->size);
  }
  if (first_bss != NULL)
    define_at(s, "__bss_start", first_bss, 0);
  else if (last_data != NULL)
    define_at(s, "__bss_start", last_data, last_data->size);
  if (last_alloc != NULL) {
    define_at(s, "_end", last_alloc, last_alloc->size);
    define_at(s, "end", last_alloc, last_alloc->size);
  }
  for (size_t i = 0; i < out_count; ++i) {
    if (!c_identifier(outs[i].name) || outs[i].osec == NULL) continue;
    char name[4096];
    snprintf(name, sizeof name, "__start_%s", outs[i].name);
    define_at(s, name, outs[i].osec, 0);
    snprintf(name, sizeof name, "__stop_%s", outs[i].name);
    define_at(s, name, outs[i].osec, outs[i].osec->size);
  }
}

/* ---- The link ---- */

static bool fail(const char *what) {
  fprintf(stderr, "%s: error: %s: %s\n", program, what,
          kel_errmsg(kel_get_error()));
  return false;
}

/* ---- Addresses ---- */

/* V rounded up to a multiple of A.  */
static kel_vma align_to(kel_vma v, kel_vma a) { return (v + a - 1) / a * a; }

static kel_vma align_up(kel_vma v, unsigned power) {
  return align_to(v, (kel_vma)1 << power);
}

static uint8_t trap_fill = 0xcc, zero_fill = 0;

/* Places the inputs of O at their offsets and gives O its size and link
   orders.  */
static bool size_output_section(link_state *s, out_section *o) {
  kel *out = s->output;
  kel_section *osec = o->osec;
  /* The orders made when the inputs were mapped go: inputs may have
     changed size or left since.  */
  osec->link_orders_first = osec->link_orders_last = NULL;
  kel_vma at = 0;
  unsigned power = 0;
  bool contents = false;
  for (size_t j = 0; j < o->count; ++j) {
    kel_section *sec = o->inputs[j];
    if ((sec->flags & KEL_SEC_EXCLUDE) != 0 || sec->output_section != osec)
      continue;
    if (sec->alignment_power > power) power = sec->alignment_power;
    kel_vma off = align_up(at, sec->alignment_power);
    bool has = (sec->flags & KEL_SEC_HAS_CONTENTS) != 0;
    if (off > at && (osec->flags & KEL_SEC_HAS_CONTENTS) != 0) {
      kel_link_order *gap = kel_new_link_order(out, osec);
      if (gap == NULL) return false;
      gap->type = kel_link_order_data;
      gap->offset = at;
      gap->size = off - at;
      gap->u.data.fill_size = 1;
      gap->u.data.fill =
          (osec->flags & KEL_SEC_CODE) != 0 ? &trap_fill : &zero_fill;
    }
    sec->output_offset = off;
    kel_link_order *lo = kel_new_link_order(out, osec);
    if (lo == NULL) return false;
    lo->type = kel_link_order_indirect;
    lo->offset = off;
    lo->size = sec->size;
    lo->u.indirect.section = sec;
    at = off + sec->size;
    contents = contents || has;
  }
  (void)contents;
  osec->alignment_power = power > osec->alignment_power ? power
                                                        : osec->alignment_power;
  return kel_set_section_size(out, osec, at);
}

/* Whether O has anything left: inputs not excluded, or a size.  */
static bool output_used(const out_section *o) {
  for (size_t j = 0; j < o->count; ++j) {
    const kel_section *sec = o->inputs[j];
    if ((sec->flags & KEL_SEC_EXCLUDE) == 0 && sec->output_section == o->osec &&
        (sec->size != 0 || (sec->flags & KEL_SEC_LINKER_CREATED) == 0 ||
         strcmp(o->name, ".dynamic") == 0 || strcmp(o->name, ".got.plt") == 0))
      return true;
  }
  return false;
}

static bool assign_addresses_with(link_state *s, int headers);

/* Addresses, then the segment plan from them.  The headers' size is an
   estimate until the plan exists; when the plan needs more program
   headers than were allowed for, the addresses are assigned again.  */
static bool assign_addresses(link_state *s) {
  kel *out = s->output;
  kel_link_info *info = &s->info;
  int headers = out->target->sizeof_headers(out, info);
  for (int attempt = 0;; ++attempt) {
    if (!assign_addresses_with(s, headers)) return false;
    if (s->relocatable) return true;
    if (!_kel_elf_map_sections_to_segments(out, info))
      return fail("planning segments");
    kel_elf_output_data *od = kel_elf_tdata(out)->output_data;
    const int needed =
        (int)(kel_elf_get_backend_data(out)->size_info->sizeof_ehdr + od->phdr_size);
    if (needed <= headers || attempt == 2) return true;
    od->segment_map = NULL;
    od->phdr_size = ~(uint64_t)0;
    headers = needed;
  }
}

/* Output sections get their inputs' offsets and their sizes; those left
   empty, made by the linker, go.  */
static bool size_outputs(link_state *s) {
  for (size_t i = 0; i < out_count; ++i)
    if (!output_used(&outs[i])) {
      outs[i].osec->flags |= KEL_SEC_EXCLUDE;
      for (size_t j = 0; j < outs[i].count; ++j)
        if (outs[i].inputs[j]->output_section == outs[i].osec)
          outs[i].inputs[j]->flags |= KEL_SEC_EXCLUDE;
    }
  for (size_t i = 0; i < out_count; ++i)
    if ((outs[i].osec->flags & KEL_SEC_EXCLUDE) == 0 &&
        !size_output_section(s, &outs[i]))
      return false;
  /* Excluded output sections leave the output's list; their inputs (all
     empty or excluded) keep pointing at them, so that symbols defined
     there still have a section.  */
  kel *out = s->output;
  for (size_t i = 0; i < out_count; ++i) {
    kel_section *osec = outs[i].osec;
    if ((osec->flags & KEL_SEC_EXCLUDE) == 0) continue;
    if (osec->prev != NULL)
      osec->prev->next = osec->next;
    else
      out->first_section = osec->next;
    if (osec->next != NULL)
      osec->next->prev = osec->prev;
    else
      out->last_section = osec->prev;
    osec->next = osec->prev = NULL;
    --out->section_count;
    outs[i].osec = NULL;
    outs[i].removed = osec;
  }
  return true;
}

/* The output's page sizes: the largest a loader may use, which places
   segments, and the usual one, which bounds the RELRO region.  */
static void page_sizes(kel *out, kel_vma *max_page, kel_vma *common_page) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out);
  const kel_elf_output_data *od = kel_elf_tdata(out)->output_data;
  *max_page = od != NULL && od->maxpagesize != 0 ? od->maxpagesize
                                                 : bed->maxpagesize;
  *common_page = bed->commonpagesize != 0 ? bed->commonpagesize : *max_page;
  if (*max_page == 0) *max_page = 1;
  if (*common_page == 0) *common_page = 1;
}

static bool assign_addresses_with(link_state *s, int headers) {
  kel_link_info *info = &s->info;
  kel_vma max_page, common_page;
  page_sizes(s->output, &max_page, &common_page);
  if (s->relocatable) return true;
  kel_vma base = s->output_kind == KEL_LINK_OUTPUT_PDE ? 0x400000 : 0;
  kel_vma dot = base + (kel_vma)(headers > 0 ? headers : 0);
  int seg = -1;
  kel_vma relro_start = 0, relro_end = 0;
  bool in_relro = false;
  kel_section *first_alloc = NULL, *last_code = NULL, *last_data = NULL,
              *last_alloc = NULL, *first_bss = NULL;
  for (size_t i = 0; i < out_count; ++i) {
    out_section *o = &outs[i];
    kel_section *osec = o->osec;
    if (osec == NULL && o->removed != NULL &&
        (o->removed->flags & KEL_SEC_ALLOC) != 0) {
      /* A removed section takes no room but has an address, for the
         symbols defined in it.  */
      o->removed->vma = o->removed->lma =
          align_up(dot, o->removed->alignment_power);
      continue;
    }
    if (osec == NULL || (osec->flags & KEL_SEC_EXCLUDE) != 0) continue;
    if ((osec->flags & KEL_SEC_ALLOC) == 0) {
      osec->vma = osec->lma = 0;
      continue;
    }
    if (seg < SEG_RELRO && o->seg >= SEG_RELRO) {
      /* The data segment: a new page, at the same offset within it.  */
      dot = align_to(dot, max_page) + dot % max_page;
      if (s->relro) {
        relro_start = dot;
        in_relro = true;
      }
    }
    if (in_relro && o->seg > SEG_RELRO) {
      relro_end = dot;
      in_relro = false;
      /* The rest of the data begins on the next page, so that RELRO
         covers whole pages.  */
      if (relro_end > relro_start) {
        dot = align_to(dot, common_page);
        relro_end = dot;
      }
    }
    seg = o->seg;
    kel_vma start = align_up(dot, osec->alignment_power);
    osec->vma = osec->lma = start;
    bool tbss = (osec->flags & KEL_SEC_THREAD_LOCAL) != 0 &&
                (osec->flags & KEL_SEC_HAS_CONTENTS) == 0;
    /* .tbss takes no address space from what follows.  */
    if (!tbss) dot = start + osec->size;
    if (first_alloc == NULL) first_alloc = osec;
    if (o->seg <= SEG_CODE || (osec->flags & KEL_SEC_CODE) != 0)
      last_code = osec;
    if ((osec->flags & KEL_SEC_HAS_CONTENTS) != 0) last_data = osec;
    if (o->seg == SEG_BSS && first_bss == NULL) first_bss = osec;
    if (!tbss) last_alloc = osec;
  }
  if (in_relro) relro_end = dot;
  if (s->relro && relro_end > relro_start) {
    info->relro_region_start = relro_start;
    info->relro_region_end = relro_end;
  }
  /* Symbols of removed sections move to the nearest section left.  */
  _kel_fix_excluded_sec_syms(s->output, info);
  define_linker_symbols(s, base, first_alloc, last_code, last_data, last_alloc,
                        first_bss);
  return true;
}

static bool set_interpreter(link_state *s, kel_section *sinterp) {
  if (sinterp == NULL || s->interpreter == NULL) return true;
  size_t n = strlen(s->interpreter) + 1;
  sinterp->contents = (uint8_t *)s->interpreter;
  sinterp->size = n;
  sinterp->flags |= KEL_SEC_IN_MEMORY;
  return true;
}

/* Sections garbage collection keeps whatever refers to them: the entry
   and exit code, the constructor and destructor arrays, the exception
   frames and notes outside groups.  */
static void keep_roots(link_state *s) {
  static const char *const kept[] = {".init", ".fini", ".init_array",
                                     ".fini_array", ".preinit_array",
                                     ".ctors", ".dtors", ".eh_frame",
                                     ".jcr"};
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      bool keep = elf_type(sec) == SHT_NOTE &&
                  (kel_elf_section_data_of(sec)->this_hdr.sh_flags &
                   SHF_GROUP) == 0;
      keep = keep || elf_type(sec) == SHT_INIT_ARRAY ||
             elf_type(sec) == SHT_FINI_ARRAY ||
             elf_type(sec) == SHT_PREINIT_ARRAY;
      for (size_t i = 0; !keep && i < sizeof kept / sizeof kept[0]; ++i)
        keep = has_prefix(sec->name, kept[i]);
      if (keep) sec->flags |= KEL_SEC_KEEP;
    }
}

/* With --eh-frame-hdr, the ".eh_frame_hdr" section the link fills with
   the search table of the frames, made in the first object.  */
static bool make_eh_frame_hdr(link_state *s) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(&s->info);
  if (!s->eh_frame_hdr || s->relocatable || htab == NULL) return true;
  kel *owner = NULL;
  for (kel *in = s->info.inputs; in != NULL && owner == NULL;
       in = in->link.next_input)
    if (in->target->flavour == kel_flavour_elf &&
        (in->flags & KEL_FLAG_DYNAMIC) == 0)
      owner = in;
  if (owner == NULL) return true;
  kel_section *sec = kel_make_section_anyway_with_flags(
      owner, ".eh_frame_hdr",
      KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY | KEL_SEC_HAS_CONTENTS |
          KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
  if (sec == NULL) return fail(".eh_frame_hdr");
  sec->alignment_power = 2;
  htab->eh_info.hdr_section = sec;
  return true;
}

bool elf_link(link_state *s) {
  kel *out = s->output;
  kel_link_info *info = &s->info;
  for (kel *in = info->inputs; in != NULL; in = in->link.next_input)
    if (in->architecture != NULL && (in->flags & KEL_FLAG_DYNAMIC) == 0) {
      out->target->set_arch_mach(out, in->architecture->arch,
                                 in->architecture->mach);
      break;
    }
  if (!link_once_and_commons(s) || !make_eh_frame_hdr(s)) return false;
  if (s->gc_sections && !s->relocatable) {
    keep_roots(s);
    if (out->target->gc_sections == NULL || !out->target->gc_sections(out, info))
      return fail("garbage collection");
  }
  for (kel *in = info->inputs; in != NULL; in = in->link.next_input)
    if (!kel_link_check_relocs(in, info)) {
      fprintf(stderr, "%s: error: %s: %s\n", program, in->filename,
              kel_errmsg(kel_get_error()));
      return false;
    }
  if (!map_sections(s)) return false;
  /* Mergeable sections merge within their output section.  */
  if (!s->relocatable && out->target->merge_sections != NULL &&
      !out->target->merge_sections(out, info))
    return fail("merging sections");
  if (!s->relocatable && !record_linker_symbols(s)) return false;
  /* The thread-local output sections, for the TLS relocations.  */
  if (!s->relocatable) _kel_elf_tls_setup(out, info);
  kel_section *sinterp = NULL;
  if (!kel_elf_size_dynamic_sections(out, s->soname, s->rpath, NULL, NULL,
                                     NULL, NULL, info, &sinterp))
    return fail("sizing dynamic sections");
  if (!set_interpreter(s, sinterp)) return false;
  if (!kel_elf_size_dynsym_hash_dynstr(out, info))
    return fail("sizing dynamic symbols");
  /* Exception frames are edited once the dynamic sizing has decided on
     the search table.  */
  if (!s->relocatable && kel_elf_discard_info(out, info) < 0)
    return fail("editing exception frames");
  if (!size_outputs(s) || !assign_addresses(s)) return false;
  return true;
}

void elf_link_done(void) { free_outs(); }
