/* kel-link's PE stage: the image options and defaults, and the layout of
   a PE link after the inputs are added.

   Input sections named "NAME$SUFFIX" go into the output section NAME,
   ordered by suffix, ties in input order.  In ".idata" the contributions
   of one import library stay together: the member defining the library's
   import descriptor first (its empty lookup and address sections start
   the library's tables), its import members by imported name, and the
   member defining its null thunk last.  Output sections follow one
   another from RVA 0x1000, each on a page of its own: code, read-only
   data, writable data, ".idata", ".rsrc", uninitialised data, the rest,
   and the debugging sections last.  Sections the link leaves out go to
   the absolute section, and so do the associative COMDAT sections of a
   section left out.  A relocatable output (-r) keeps the input sections'
   names, each name one output section and each COMDAT section one of
   its own, all at address 0.  */
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <kel/coff.h>
#include <kel/pe.h>

#include "kel-link.h"

enum {
  IMAGE_SUBSYSTEM_WINDOWS_GUI = 2,
  IMAGE_SUBSYSTEM_WINDOWS_CUI = 3,
  DLLCHAR_NX_COMPAT = 0x100,
  DLLCHAR_TERMINAL_SERVER_AWARE = 0x8000,
  FILE_LARGE_ADDRESS_AWARE = 0x20,
  COMDAT_ASSOCIATIVE = 5,
};

static bool is_pe_name(const char *target) {
  return target != NULL &&
         (strcmp(target, "pei-i386") == 0 || strcmp(target, "pei-x86-64") == 0);
}

bool pe_output(const link_state *s) {
  if (s->oformat != NULL) return is_pe_name(s->oformat);
  return s->emulation != NULL && (strcmp(s->emulation, "i386pe") == 0 ||
                                  strcmp(s->emulation, "i386pep") == 0);
}

const char *pe_target(const link_state *s) {
  if (s->oformat != NULL) return s->oformat;
  return strcmp(s->emulation, "i386pe") == 0 ? "pei-i386" : "pei-x86-64";
}

static bool is64(const link_state *s) {
  return strcmp(s->output->target->name, "pei-x86-64") == 0;
}

/* Parses "R[,C]" of --stack and --heap.  */
bool pe_parse_sizes(const char *option, const char *v, uint64_t *reserve,
                    uint64_t *commit, bool *commit_set) {
  char *end;
  errno = 0;
  *reserve = strtoull(v, &end, 0);
  bool ok = *v != '\0' && errno == 0;
  if (ok && *end == ',') {
    const char *c = end + 1;
    *commit = strtoull(c, &end, 0);
    ok = *c != '\0' && errno == 0;
    *commit_set = true;
  }
  if (!ok || *end != '\0') {
    fprintf(stderr, "%s: error: %s: invalid size: %s\n", program, option, v);
    return false;
  }
  return true;
}

/* The image's headers and the link description, from the options and
   their defaults.  */
bool pe_set_options(link_state *s) {
  kel *out = s->output;
  kel_link_info *info = &s->info;
  if (s->text_address_set) {
    fprintf(stderr, "%s: error: -Ttext cannot be used with PE output\n", program);
    return false;
  }
  const bool wide = is64(s);
  kel_pe_object_data *pe = kel_pe_data(out);
  if (pe == NULL) {
    fprintf(stderr, "%s: error: %s: no PE data\n", program, s->output_name);
    return false;
  }
  if (!out->target->set_arch_mach(out, kel_arch_i386, wide ? kel_mach_x86_64 : 0)) {
    fprintf(stderr, "%s: error: %s: %s\n", program, s->output_name,
            kel_errmsg(kel_get_error()));
    return false;
  }
  kel_coff_set_long_section_names_allowed(out, 1);
  /* The library's own reports (--print-gc-sections among them) name the
     program.  */
  kel_set_error_program_name(program);
  info->keep_memory = 1;
  info->remove_unused_sections = s->gc_sections;
  info->print_removed_sections = s->print_gc_sections;
  if (s->relocatable) {
    info->output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
    return true;
  }
  info->output_kind = s->shared ? KEL_LINK_OUTPUT_SHARED : KEL_LINK_OUTPUT_PDE;
  pe_opthdr *o = &pe->pe_opthdr;
  if (s->image_base_set)
    o->ImageBase = s->image_base;
  else if (wide)
    o->ImageBase = s->shared ? 0x180000000ull : 0x140000000ull;
  else
    o->ImageBase = s->shared ? 0x10000000u : 0x400000u;
  o->SectionAlignment = 0x1000;
  o->FileAlignment = 0x200;
  o->MajorOperatingSystemVersion = 6;
  o->MinorOperatingSystemVersion = 0;
  o->MajorSubsystemVersion = 6;
  o->MinorSubsystemVersion = 0;
  o->Subsystem = s->subsystem != 0 ? (uint16_t)s->subsystem : IMAGE_SUBSYSTEM_WINDOWS_CUI;
  o->DllCharacteristics = DLLCHAR_NX_COMPAT | DLLCHAR_TERMINAL_SERVER_AWARE;
  o->SizeOfStackReserve = s->stack_set ? s->stack_reserve : 0x100000;
  o->SizeOfStackCommit = s->stack_commit_set ? s->stack_commit : 0x1000;
  o->SizeOfHeapReserve = s->heap_set ? s->heap_reserve : 0x100000;
  o->SizeOfHeapCommit = s->heap_commit_set ? s->heap_commit : 0x1000;
  out->flags |= KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED |
                KEL_FLAG_WRITE_PROTECTED_TEXT;
  if (wide) pe->file_header_flags_read |= FILE_LARGE_ADDRESS_AWARE;
  pe->is_dll = s->shared;
  if (s->entry == NULL && !s->shared)
    s->entry = wide ? "mainCRTStartup" : "_mainCRTStartup";
  /* The base file is collected in a temporary file and takes its name
     only once the image is written (output.c).  */
  if (s->base_relocs_file != NULL) {
    info->base_file = tmpfile();
    if (info->base_file == NULL) {
      fprintf(stderr, "%s: error: cannot open %s: %s\n", program,
              s->base_relocs_file, strerror(errno));
      return false;
    }
  }
  return true;
}

/* Per output section, by index: whether a member from an input without
   embedded commands is writable.  Only the commands ("-attr") change a
   section's attributes in the final link, so only the inputs that have
   them are looked at again after it.  */
static bool *writable_fixed;
static uint32_t writable_fixed_count;

static bool has_commands(kel *in) { return kel_get_section_by_name(in, ".drectve") != NULL; }

void pe_link_done(link_state *s) {
  free(writable_fixed);
  writable_fixed = NULL;
  writable_fixed_count = 0;
  if (s->info.base_file != NULL) {
    fclose(s->info.base_file);
    s->info.base_file = NULL;
  }
}

/* ---- Layout ---- */

enum {
  CLASS_CODE,
  CLASS_RODATA,
  CLASS_DATA,
  CLASS_IDATA,
  CLASS_RSRC,
  CLASS_BSS,
  CLASS_REST,
  CLASS_DEBUG,
};

/* One input section to place.  */
typedef struct member {
  kel_section *sec;
  int group;       /* index into groups */
  const char *suffix;
  int library;     /* .idata: the import library's order, else 0 */
  int rank;        /* .idata: 0 descriptor, 1 import, 2 null thunk */
  const char *import; /* .idata: the name an import member defines, or "" */
  size_t order;    /* input order */
  /* What the placing needs of the section, kept while it is at hand.  */
  kel_size_type size;
  unsigned power;
  bool contents;
} member;

typedef struct group {
  const char *name; /* the output section's name */
  size_t name_len;
  bool own;         /* a COMDAT section of a relocatable link */
  int cls;
  uint32_t flags;
  bool all_readonly;
  bool writable_fixed; /* a writable member from an input without commands */
  unsigned power;
  kel_section *osec;
} group;

static group *groups;
static int group_count, group_size;
/* The groups that are not a COMDAT section's own, newest last: the only
   ones a name is looked up among.  */
static int *named_groups;
static int named_count;
static char **library_names;
static int library_count, library_size;
/* The place of each library in the output, by library order.  */
static int *library_place;

static bool has_prefix(const char *name, const char *prefix) {
  return strncmp(name, prefix, strlen(prefix)) == 0;
}

static int find_group(const char *name, size_t len, bool own) {
  if (!own)
    for (int k = named_count; k-- > 0;) {
      const int i = named_groups[k];
      if (groups[i].name_len == len && memcmp(groups[i].name, name, len) == 0) return i;
    }
  if (group_count == group_size) {
    int n = group_size != 0 ? group_size * 2 : 64;
    group *g = realloc(groups, (size_t)n * sizeof *g);
    if (g == NULL) return -1;
    groups = g;
    int *named = realloc(named_groups, (size_t)n * sizeof *named);
    if (named == NULL) return -1;
    named_groups = named;
    group_size = n;
  }
  if (!own) named_groups[named_count++] = group_count;
  group *g = &groups[group_count];
  memset(g, 0, sizeof *g);
  g->name = name;
  g->name_len = len;
  g->own = own;
  g->all_readonly = true;
  return group_count++;
}

/* The order of import library NAME (LEN bytes), made on first sight.  */
static int library_of(const char *name, size_t len) {
  for (int i = 0; i < library_count; ++i)
    if (strlen(library_names[i]) == len && memcmp(library_names[i], name, len) == 0)
      return i + 1;
  if (library_count == library_size) {
    int n = library_size != 0 ? library_size * 2 : 16;
    char **l = realloc(library_names, (size_t)n * sizeof *l);
    if (l == NULL) return -1;
    library_names = l;
    library_size = n;
  }
  char *copy = malloc(len + 1);
  if (copy == NULL) return -1;
  memcpy(copy, name, len);
  copy[len] = '\0';
  library_names[library_count++] = copy;
  return library_count;
}

/* The import library an input with ".idata" sections belongs to and its
   rank within it, from the symbols it defines or references.  An input
   of no import library is a library of its own.  */
static bool import_library(kel *in, int *library, int *rank, const char **import) {
  static const char descriptor[] = "__IMPORT_DESCRIPTOR_";
  static const char thunk[] = "_NULL_THUNK_DATA";
  *library = 0;
  *rank = 1;
  *import = "";
  if (kel_generic_link_read_symbols(in)) {
    for (uint32_t i = 0; i < in->symbol_count; ++i) {
      const kel_symbol *sym = in->output_symbols[i];
      const char *name = sym->name;
      if (name == NULL) continue;
      const bool defined = sym->section != NULL && !kel_is_und_section(sym->section);
      if (defined && has_prefix(name, "__imp_")) *import = name + 6;
      if (has_prefix(name, descriptor)) {
        const char *dll = name + sizeof descriptor - 1;
        *library = library_of(dll, strlen(dll));
        *rank = defined ? 0 : 1;
        if (defined) break;
        continue;
      }
      const size_t n = strlen(name);
      if (defined && n > sizeof thunk - 1 &&
          strcmp(name + n - (sizeof thunk - 1), thunk) == 0) {
        const char *dll = name[0] == '\x7f' ? name + 1 : name;
        *library = library_of(dll, (size_t)(name + n - (sizeof thunk - 1) - dll));
        *rank = 2;
        break;
      }
    }
  }
  if (*library == 0) {
    /* A name no library has: the input's own.  */
    char own[64];
    int len = snprintf(own, sizeof own, "\x01%p", (void *)in);
    *library = library_of(own, (size_t)len);
    *rank = 1;
  }
  return *library > 0;
}

static bool left_out(const kel_section *sec) {
  return (sec->flags & KEL_SEC_EXCLUDE) != 0 || sec->output_section == kel_abs_section_ptr;
}

static bool is_comdat(const kel_section *sec) {
  const kel_coff_section_data *data = kel_coff_section_data_of(sec);
  return data != NULL && data->pei != NULL && (data->pei->pe_flags & IMAGE_SCN_LNK_COMDAT) != 0;
}

/* Leaves out the associative COMDAT sections of the sections left out of
   input IN, until nothing changes (an associative section may go with
   another).  The associations come from the section symbols' auxiliary
   entries.  */
static bool drop_associated_of(kel *in) {
  /* Only an input with a section left out and a COMDAT section that is
     not a duplicate candidate itself (an associative one) has work.  */
  bool any_left_out = false, any_associative = false;
  uint32_t most = 0;
  for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
    if (left_out(sec)) any_left_out = true;
    if (!any_associative && (sec->flags & KEL_SEC_LINK_ONCE) == 0 && is_comdat(sec))
      any_associative = true;
    if (sec->output_index > 0 && (uint32_t)sec->output_index > most)
      most = (uint32_t)sec->output_index;
  }
  if (!any_left_out || !any_associative || !kel_generic_link_read_symbols(in)) return true;
  kel_section **by_number = calloc((size_t)most + 1, sizeof *by_number);
  kel_section **parent = calloc((size_t)most + 1, sizeof *parent);
  if (by_number == NULL || parent == NULL) {
    free(by_number);
    free(parent);
    return false;
  }
  for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next)
    if (sec->output_index > 0) by_number[sec->output_index] = sec;
  for (uint32_t i = 0; i < in->symbol_count; ++i) {
    kel_symbol *sym = in->output_symbols[i];
    kel_section *sec = sym->section;
    if (sec == NULL || sec->owner != in || sec->output_index <= 0 || !is_comdat(sec) ||
        sym->value != 0 || strcmp(sym->name, sec->name) != 0)
      continue;
    /* The section's own symbol: static, with the section's definition.  */
    coff_syment se;
    coff_auxent aux;
    if (!kel_coff_get_syment(in, sym, &se) || se.storage_class != C_STAT || se.aux_count < 1 ||
        !kel_coff_get_auxent(in, sym, 0, &aux) ||
        aux.scn.scn_selection != COMDAT_ASSOCIATIVE || aux.scn.scn_associated > most)
      continue;
    kel_section *target = by_number[aux.scn.scn_associated];
    if (target != NULL && target != sec) parent[sec->output_index] = target;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t n = 1; n <= most; ++n)
      if (parent[n] != NULL && left_out(parent[n]) && !left_out(by_number[n])) {
        by_number[n]->output_section = kel_abs_section_ptr;
        changed = true;
      }
  }
  free(by_number);
  free(parent);
  return true;
}

static bool drop_associated(link_state *s) {
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    if (in->target->flavour == kel_flavour_coff && !drop_associated_of(in)) {
      fprintf(stderr, "%s: error: out of memory\n", program);
      return false;
    }
  return true;
}

static int library_by_name(const void *pa, const void *pb) {
  const int a = *(const int *)pa, b = *(const int *)pb;
  /* Inputs of no import library follow the libraries, in input order.  */
  const bool own_a = library_names[a - 1][0] == '\x01';
  const bool own_b = library_names[b - 1][0] == '\x01';
  if (own_a != own_b) return own_a ? 1 : -1;
  int c = own_a ? 0 : strcasecmp(library_names[a - 1], library_names[b - 1]);
  if (c == 0) c = strcmp(library_names[a - 1], library_names[b - 1]);
  return c != 0 ? c : (a > b) - (a < b);
}

/* Import libraries are placed by DLL name, as the usual linkers order
   their import tables.  */
static bool place_libraries(void) {
  int *order = malloc(((size_t)library_count + 1) * sizeof *order);
  library_place = malloc(((size_t)library_count + 1) * sizeof *library_place);
  if (order == NULL || library_place == NULL) {
    free(order);
    return false;
  }
  for (int i = 0; i < library_count; ++i) order[i] = i + 1;
  qsort(order, (size_t)library_count, sizeof *order, library_by_name);
  library_place[0] = 0;
  for (int i = 0; i < library_count; ++i) library_place[order[i]] = i + 1;
  free(order);
  return true;
}

static int member_order(const member *a, const member *b) {
  if (a->group != b->group) return a->group < b->group ? -1 : 1;
  int c = strcmp(a->suffix, b->suffix);
  if (c != 0) return c;
  if (a->library != b->library)
    return library_place[a->library] < library_place[b->library] ? -1 : 1;
  if (a->rank != b->rank) return a->rank < b->rank ? -1 : 1;
  if (a->library != 0) {
    /* The imports of one library by name, as their tables list them.  */
    c = strcmp(a->import, b->import);
    if (c != 0) return c;
  }
  return a->order < b->order ? -1 : a->order > b->order;
}

/* The members being sorted, for sorting their numbers.  */
static const member *sorted_members;

static int member_number_order(const void *pa, const void *pb) {
  return member_order(&sorted_members[*(const uint32_t *)pa],
                      &sorted_members[*(const uint32_t *)pb]);
}

/* The numbers of the N MEMBERS in their order, with each group's first
   place in FIRST (-1 for a group without members).  The members are
   numbered in input order, so that only a group whose members have
   suffixes or import libraries is sorted.  */
static uint32_t *order_members(const member *members, size_t n, int *first) {
  uint32_t *order = malloc((n != 0 ? n : 1) * sizeof *order);
  size_t *place = calloc((size_t)group_count + 1, sizeof *place);
  if (order == NULL || place == NULL) {
    free(order);
    free(place);
    return NULL;
  }
  for (size_t i = 0; i < n; ++i) ++place[members[i].group + 1];
  for (int g = 0; g < group_count; ++g) {
    first[g] = place[g + 1] != 0 ? (int)place[g] : -1;
    place[g + 1] += place[g];
  }
  for (size_t i = 0; i < n; ++i) order[place[members[i].group]++] = (uint32_t)i;
  sorted_members = members;
  for (int g = 0; g < group_count; ++g) {
    if (first[g] < 0) continue;
    const size_t from = (size_t)first[g], to = place[g];
    for (size_t i = from + 1; i < to; ++i)
      if (member_order(&members[order[i - 1]], &members[order[i]]) > 0) {
        qsort(order + from, to - from, sizeof *order, member_number_order);
        break;
      }
  }
  sorted_members = NULL;
  free(place);
  return order;
}

static int group_class(const group *g) {
  if (g->name_len == 6 && memcmp(g->name, ".idata", 6) == 0) return CLASS_IDATA;
  if (g->name_len == 5 && memcmp(g->name, ".rsrc", 5) == 0) return CLASS_RSRC;
  if (g->name_len >= 6 && memcmp(g->name, ".debug", 6) == 0) return CLASS_DEBUG;
  if ((g->flags & KEL_SEC_ALLOC) == 0) return CLASS_REST;
  if ((g->flags & KEL_SEC_CODE) != 0) return CLASS_CODE;
  if ((g->flags & KEL_SEC_HAS_CONTENTS) == 0) return CLASS_BSS;
  return g->all_readonly ? CLASS_RODATA : CLASS_DATA;
}

static uint8_t trap_byte = 0xcc, zero_byte = 0;

static bool fail_section(const char *name) {
  fprintf(stderr, "%s: error: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
  return false;
}

static kel_vma align_up(kel_vma v, kel_vma a) { return (v + a - 1) & ~(a - 1); }

static bool lay_out(link_state *s) {
  kel *out = s->output;
  size_t cap = 0, n = 0;
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input)
    cap += in->section_count;
  member *members = malloc((cap != 0 ? cap : 1) * sizeof *members);
  if (members == NULL) {
    fprintf(stderr, "%s: error: out of memory\n", program);
    return false;
  }
  bool ok = true;
  for (kel *in = s->info.inputs; in != NULL && ok; in = in->link.next_input) {
    int library = 0, rank = 1;
    const char *import = "";
    bool library_known = false;
    const bool commands = has_commands(in);
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      if (left_out(sec) || sec->output_section != NULL) {
        sec->output_section = kel_abs_section_ptr;
        continue;
      }
      if ((sec->flags & (KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS)) == 0) {
        sec->output_section = kel_abs_section_ptr;
        continue;
      }
      const char *name = sec->name;
      if ((sec->flags & KEL_SEC_COMMON) != 0 || strcmp(name, "COMMON") == 0) name = ".bss";
      /* A relocatable output keeps the names whole, so that the link
         that takes it still orders the sections by suffix.  */
      const char *dollar = s->relocatable ? NULL : strchr(name, '$');
      const bool own = s->relocatable && is_comdat(sec);
      size_t len = own || dollar == NULL ? strlen(name) : (size_t)(dollar - name);
      member *m = &members[n];
      m->sec = sec;
      m->group = find_group(name, len, own);
      m->suffix = own || dollar == NULL ? "" : dollar;
      m->library = 0;
      m->rank = 1;
      m->import = "";
      m->order = n;
      m->size = sec->size;
      m->power = sec->alignment_power;
      m->contents = (sec->flags & KEL_SEC_HAS_CONTENTS) != 0;
      if (m->group < 0) {
        ok = false;
        break;
      }
      if (len == 6 && memcmp(name, ".idata", 6) == 0) {
        if (!library_known) {
          library_known = true;
          if (!import_library(in, &library, &rank, &import)) {
            ok = false;
            break;
          }
        }
        m->library = library;
        m->rank = rank;
        m->import = import;
      }
      group *g = &groups[m->group];
      g->flags |= sec->flags & (KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                                KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_DEBUGGING |
                                KEL_SEC_THREAD_LOCAL);
      /* A COMDAT section kept by itself stays one (an associative one
         too, which has no duplicate policy of its own).  */
      if (own) g->flags |= KEL_SEC_LINK_ONCE | (sec->flags & KEL_SEC_LINK_DUPLICATES);
      if ((sec->flags & KEL_SEC_READONLY) == 0) {
        g->all_readonly = false;
        if (!commands) g->writable_fixed = true;
      }
      if (sec->alignment_power > g->power) g->power = sec->alignment_power;
      ++n;
    }
  }
  if (!ok) {
    free(members);
    fprintf(stderr, "%s: error: out of memory\n", program);
    return false;
  }
  if (!place_libraries()) {
    free(members);
    fprintf(stderr, "%s: error: out of memory\n", program);
    return false;
  }
  int *first = malloc(((size_t)group_count + 1) * sizeof *first);
  uint32_t *order = first != NULL ? order_members(members, n, first) : NULL;
  if (order == NULL) {
    free(first);
    free(members);
    fprintf(stderr, "%s: error: out of memory\n", program);
    return false;
  }

  /* The output sections, class by class, each group in the order its
     name first appeared.  */
  const kel_vma page = s->relocatable ? 1 : 0x1000;
  const kel_vma base = s->relocatable ? 0 : kel_pe_data(out)->pe_opthdr.ImageBase;
  kel_vma rva = s->relocatable ? 0 : 0x1000;
  for (int cls = CLASS_CODE; cls <= CLASS_DEBUG && ok; ++cls)
    for (int gi = 0; gi < group_count && ok; ++gi) {
      group *g = &groups[gi];
      if (first[gi] < 0 || group_class(g) != cls) continue;
      uint32_t flags = g->flags;
      if (g->all_readonly) flags |= KEL_SEC_READONLY;
      if ((flags & KEL_SEC_HAS_CONTENTS) != 0 && (flags & KEL_SEC_ALLOC) != 0)
        flags |= KEL_SEC_LOAD;
      char *name = kel_alloc(out, g->name_len + 1);
      if (name == NULL) {
        ok = fail_section(".text");
        break;
      }
      memcpy(name, g->name, g->name_len);
      name[g->name_len] = '\0';
      kel_section *osec = kel_make_section_anyway_with_flags(out, name, flags);
      if (osec == NULL) {
        ok = fail_section(name);
        break;
      }
      g->osec = osec;
      osec->alignment_power = g->power;
      rva = align_up(rva, page);
      osec->vma = osec->lma = s->relocatable ? 0 : base + rva;
      kel_vma at = 0;
      for (size_t i = (size_t)first[gi]; i < n && members[order[i]].group == gi; ++i) {
        const member *m = &members[order[i]];
        kel_section *sec = m->sec;
        /* The sections are met in no order of memory: the one a few
           places on is fetched now.  */
        if (i + 8 < n) __builtin_prefetch(members[order[i + 8]].sec, 1);
        kel_vma off = align_up(at, (kel_vma)1 << m->power);
        if (off > at && (flags & KEL_SEC_HAS_CONTENTS) != 0) {
          kel_link_order *gap = kel_new_link_order(out, osec);
          if (gap == NULL) {
            ok = fail_section(name);
            break;
          }
          gap->type = kel_link_order_data;
          gap->offset = at;
          gap->size = off - at;
          gap->u.data.fill_size = 1;
          gap->u.data.fill = (flags & KEL_SEC_CODE) != 0 ? &trap_byte : &zero_byte;
        }
        sec->output_section = osec;
        sec->output_offset = off;
        if (m->contents && m->size != 0) {
          kel_link_order *lo = kel_new_link_order(out, osec);
          if (lo == NULL) {
            ok = fail_section(name);
            break;
          }
          lo->type = kel_link_order_indirect;
          lo->offset = off;
          lo->size = m->size;
          lo->u.indirect.section = sec;
        }
        at = off + m->size;
      }
      if (ok && !kel_set_section_size(out, osec, at)) ok = fail_section(name);
      rva += at;
    }
  if (ok) {
    writable_fixed_count = out->section_count;
    writable_fixed = calloc(writable_fixed_count != 0 ? writable_fixed_count : 1, 1);
    if (writable_fixed == NULL) {
      fprintf(stderr, "%s: error: out of memory\n", program);
      ok = false;
    }
    for (int gi = 0; ok && gi < group_count; ++gi) {
      const kel_section *osec = groups[gi].osec;
      if (osec != NULL && osec->index >= 0 && (uint32_t)osec->index < writable_fixed_count)
        writable_fixed[osec->index] = groups[gi].writable_fixed;
    }
  }
  free(order);
  free(first);
  free(members);
  return ok;
}

static void free_layout(void) {
  free(groups);
  groups = NULL;
  free(named_groups);
  named_groups = NULL;
  group_count = group_size = named_count = 0;
  for (int i = 0; i < library_count; ++i) free(library_names[i]);
  free(library_names);
  library_names = NULL;
  free(library_place);
  library_place = NULL;
  library_count = library_size = 0;
}

static bool keep_roots(link_state *s) {
  static kel_sym_chain keep[MAX_ITEMS + 1];
  int k = 0;
  if (s->entry != NULL) keep[k++].name = s->entry;
  for (int i = 0; i < s->undefined_count && k <= MAX_ITEMS; ++i)
    keep[k++].name = s->undefined[i];
  for (int i = 0; i + 1 < k; ++i) keep[i].next = &keep[i + 1];
  s->info.gc_keep_symbols = k != 0 ? &keep[0] : NULL;
  return true;
}

bool pe_link(link_state *s) {
  kel *out = s->output;
  if (!link_once_and_commons(s)) return false;
  if (s->gc_sections && !s->relocatable) {
    keep_roots(s);
    if (out->target->gc_sections == NULL || !out->target->gc_sections(out, &s->info)) {
      fprintf(stderr, "%s: error: garbage collection: %s\n", program,
              kel_errmsg(kel_get_error()));
      return false;
    }
  }
  if (!drop_associated(s)) return false;
  const bool ok = lay_out(s);
  free_layout();
  return ok;
}

/* After the final link, which reads the inputs' embedded commands: an
   output section whose members all became read-only is read-only, and
   one with a member that became code is code ("-attr").  */
bool pe_follow_input_attributes(link_state *s) {
  /* One pass over the sections of the inputs with commands: per output
     section (by index), bit 0 whether any of them goes to it, bit 1
     whether one is writable, bit 2 whether one is code.  The other
     members are as the layout found them: an output section with a
     writable one stays writable, and their code made the section code.  */
  const uint32_t n = s->output->section_count;
  unsigned char *seen = calloc(n != 0 ? n : 1, 1);
  if (seen == NULL) {
    fprintf(stderr, "%s: error: out of memory\n", program);
    return false;
  }
  for (kel *in = s->info.inputs; in != NULL; in = in->link.next_input) {
    if (!has_commands(in)) continue;
    for (kel_section *sec = in->first_section; sec != NULL; sec = sec->next) {
      const kel_section *osec = sec->output_section;
      if (osec == NULL || osec->owner != s->output || osec->index < 0 ||
          (uint32_t)osec->index >= n)
        continue;
      unsigned char *b = &seen[osec->index];
      *b |= 1;
      if ((sec->flags & KEL_SEC_READONLY) == 0) *b |= 2;
      if ((sec->flags & KEL_SEC_CODE) != 0) *b |= 4;
    }
  }
  for (kel_section *osec = s->output->first_section; osec != NULL; osec = osec->next) {
    if (osec->index < 0 || (uint32_t)osec->index >= n) continue;
    const unsigned char b = seen[osec->index];
    if ((b & 1) == 0) continue;
    const bool fixed = (uint32_t)osec->index < writable_fixed_count && writable_fixed[osec->index];
    if ((b & 2) == 0 && !fixed) osec->flags |= KEL_SEC_READONLY;
    if ((b & 4) != 0) osec->flags |= KEL_SEC_CODE;
  }
  free(seen);
  return true;
}
