/* kel-dump: opens each file named on the command line and reports what the
   library makes of it.  Without a display option it reads the file whole
   and prints its size, object id, the target it was opened with and the
   format the library recognises; an archive's members follow, each the
   same way under the name "ARCHIVE(MEMBER)".  The display options follow the
   conventional dumper layout:

     -f  the file header (format, architecture, flags, start address)
     -p  the format's private headers, as the target prints them
     -h  one row per section
     -t  the symbol table, each symbol printed by the target itself
     -T  the dynamic symbol table, the same way
     -r  the relocations of each section
     -R  the dynamic relocations
     -s  the contents of the sections (-j NAME: of section NAME only),
         decompressed when stored compressed
     -x  all headers: -f, -p, -h, -r and -t
     -C  demangled symbol names in -t, -T, -r and -R

   Archives (normal and thin) are dumped member by member; "--armap" prints
   the archive's symbol map.  "--info" lists the targets and architectures
   the library knows.  Uses only the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <kel.h>
#include <kel/archive.h>
#include <kel/compress.h>
#include <kel/demangle.h>
#include <kel/elf-backend.h>
#include <kel/plugin.h>

#include "../common/members.h"

static const char *program = "kel-dump";

/* What to display for each file.  */
static int show_header;     /* -f */
static int show_private;    /* -p */
static int show_sections;   /* -h */
static int show_contents;   /* -s */
static int show_symbols;    /* -t */
static int show_dynsyms;    /* -T */
static int show_relocs;     /* -r */
static int show_dynrelocs;  /* -R */
static int show_armap;      /* --armap */
static int demangle;        /* -C */
static int elf_index;       /* --elf-index: ELF section numbers in -h */
static const char *only_section; /* -j NAME */

/* Archives nested in archives are dumped to this depth.  */
enum { max_archive_depth = 8 };

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [-fphtTrRsxC] [-j NAME] [--armap] [--target NAME]\n"
          "          [--plugin PATH] FILE...\n"
          "       %s --info\n"
          "Without a display option: reads each FILE whole and prints its size,\n"
          "id and target, then the format it is recognised as.  An archive's\n"
          "members follow it, each read and printed the same way under the\n"
          "name ARCHIVE(MEMBER).  With display options, archives are shown\n"
          "member by member.\n"
          "  -f, --file-headers     the file header of each FILE\n"
          "  -p, --private-headers  the format's private headers\n"
          "  -h, --section-headers  the section table of each FILE\n"
          "  -t, --syms             the symbol table\n"
          "  -T, --dynamic-syms     the dynamic symbol table\n"
          "  -r, --reloc            the relocations of each section\n"
          "  -R, --dynamic-reloc    the dynamic relocations\n"
          "  -s, --full-contents    the contents of the sections (with -j,\n"
          "                         of section NAME only)\n"
          "  -x, --all-headers      -f, -p, -h, -r and -t together\n"
          "  -C, --demangle         demangle symbol names\n"
          "  -j, --section NAME     the section -s shows\n"
          "  --armap                the symbol map of each archive\n"
          "  --elf-index            number ELF sections by their header index\n"
          "  --target NAME          open the files with the target NAME\n"
          "  --plugin PATH          let the plugin PATH read the files the\n"
          "                         library cannot (default: the plugins of\n"
          "                         ../lib/kel-plugins beside this program)\n"
          "  --info                 list the known targets and architectures\n"
          "  --help                 this text\n",
          program, program);
}

static void print_list(const char *title, const char **names) {
  printf("%s:\n", title);
  if (names == NULL) {
    printf("  (%s)\n", kel_errmsg(kel_get_error()));
    return;
  }
  for (const char **p = names; *p != NULL; ++p) printf("  %s\n", *p);
  free(names);
}

static int info(void) {
  printf("kel %s\n", KEL_VERSION_STRING);
  print_list("Targets", kel_target_list());
  print_list("Architectures", kel_arch_list());
  return 0;
}

static void print_ambiguous(const char *name, char **matching) {
  printf("%s: file format is ambiguous\n", name);
  printf("Matching formats:");
  if (matching != NULL)
    for (char **p = matching; *p != NULL; ++p) printf(" %s", *p);
  printf("\n");
  free(matching);
}

/* Reads the whole object; -1 when a read fails.  A device or pipe has no
   whole to read (/dev/zero never ends): its size is what the library
   knows of it.  */
static long long read_whole(kel *obj) {
  static unsigned char buf[1 << 16];
  long long total = 0;
  struct stat sb;
  if (kel_stat(obj, &sb) == 0 && !S_ISREG(sb.st_mode))
    return (long long)kel_get_file_size(obj);
  if (kel_seek(obj, 0, SEEK_SET) != 0) return -1;
  for (;;) {
    kel_file_ptr got = kel_bread(buf, sizeof buf, obj);
    if (got < 0) return -1;
    total += got;
    if ((size_t)got < sizeof buf) break;
  }
  return total;
}

static void report_format(kel *obj, const char *name, const char *kind) {
  printf("%s: %s, file format %s\n", name, kind,
         obj->target != NULL ? obj->target->name : "(none)");
}


/* ---- Displays ---- */

static int is_elf(const kel *obj) {
  return obj->target != NULL && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != NULL;
}

/* The address width of the object in hex digits.  */
static int vma_digits(kel *obj) { return kel_get_arch_size(obj) > 32 ? 16 : 8; }

static void print_vma(kel *obj, kel_vma v) {
  const int w = vma_digits(obj);
  if (w == 8) v &= 0xffffffffu;
  printf("%0*llx", w, (unsigned long long)v);
}

static void print_file_header(kel *obj) {
  static const struct {
    uint32_t flag;
    const char *name;
  } names[] = {{KEL_FLAG_RELOCS, "HAS_RELOC"},
               {KEL_FLAG_EXECUTABLE, "EXEC_P"},
               {KEL_FLAG_LINE_NUMBERS, "HAS_LINENO"},
               {KEL_FLAG_DEBUG, "HAS_DEBUG"},
               {KEL_FLAG_SYMBOLS, "HAS_SYMS"},
               {KEL_FLAG_LOCALS, "HAS_LOCALS"},
               {KEL_FLAG_DYNAMIC, "DYNAMIC"},
               {KEL_FLAG_WRITE_PROTECTED_TEXT, "WP_TEXT"},
               {KEL_FLAG_DEMAND_PAGED, "D_PAGED"}};
  const uint32_t shown = 0x1ffu;
  const uint32_t flags = obj->flags & shown;
  printf("architecture: %s, flags 0x%08x:\n", kel_printable_name(obj),
         (unsigned)flags);
  const char *sep = "";
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (flags & names[i].flag) {
      printf("%s%s", sep, names[i].name);
      sep = ", ";
    }
  printf("\nstart address 0x");
  print_vma(obj, obj->start_address);
  printf("\n");
  if (is_elf(obj)) {
    const kel_elf_object_data *t = kel_elf_tdata(obj);
    printf("ELF machine %u, type %u, flags 0x%llx\n",
           (unsigned)t->ehdr.e_machine, (unsigned)t->ehdr.e_type,
           (unsigned long long)t->ehdr.e_flags);
  }
  printf("\n");
}

static void print_section_flags(const kel_section *sec) {
  static const struct {
    uint32_t flag;
    const char *name;
  } names[] = {{KEL_SEC_HAS_CONTENTS, "CONTENTS"},
               {KEL_SEC_ALLOC, "ALLOC"},
               {KEL_SEC_LOAD, "LOAD"},
               {KEL_SEC_RELOC, "RELOC"},
               {KEL_SEC_READONLY, "READONLY"},
               {KEL_SEC_CODE, "CODE"},
               {KEL_SEC_DATA, "DATA"},
               {KEL_SEC_CONSTRUCTOR, "CONSTRUCTOR"},
               {KEL_SEC_NEVER_LOAD, "NEVER_LOAD"},
               {KEL_SEC_THREAD_LOCAL, "THREAD_LOCAL"},
               {KEL_SEC_COMMON, "IS_COMMON"},
               {KEL_SEC_DEBUGGING, "DEBUGGING"},
               {KEL_SEC_IN_MEMORY, "IN_MEMORY"},
               {KEL_SEC_EXCLUDE, "EXCLUDE"},
               {KEL_SEC_LINKER_CREATED, "LINKER_CREATED"},
               {KEL_SEC_KEEP, "KEEP"},
               {KEL_SEC_SMALL_DATA, "SMALL_DATA"},
               {KEL_SEC_MERGE, "MERGE"},
               {KEL_SEC_STRINGS, "STRINGS"},
               {KEL_SEC_GROUP, "GROUP"}};
  const char *sep = "";
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (sec->flags & names[i].flag) {
      printf("%s%s", sep, names[i].name);
      sep = ", ";
    }
  if (sec->flags & KEL_SEC_LINK_ONCE) {
    static const char *const kinds[] = {"DISCARD", "ONE_ONLY", "SAME_SIZE",
                                        "SAME_CONTENTS"};
    printf("%sLINK_ONCE_%s", sep,
           kinds[(sec->flags & KEL_SEC_LINK_DUPLICATES) >> 18]);
  }
  printf("\n");
}

static void print_sections(kel *obj) {
  const int w = vma_digits(obj);
  printf("Sections:\n");
  printf("Idx Name          %-*s  %-*s  %-*s  File off  Algn\n", w, "Size", w,
         "VMA", w, "LMA");
  for (kel_section *sec = obj->first_section; sec != NULL; sec = sec->next) {
    long idx = sec->index;
    if (elf_index && is_elf(obj) && sec->format_data != NULL)
      idx = kel_elf_section_data_of(sec)->this_idx;
    printf("%3ld %-13s ", idx, sec->name);
    print_vma(obj, sec->size);
    printf("  ");
    print_vma(obj, sec->vma);
    printf("  ");
    print_vma(obj, sec->lma);
    printf("  %08llx  2**%u\n", (unsigned long long)sec->file_offset,
           (unsigned)sec->alignment_power);
    printf("                  ");
    print_section_flags(sec);
  }
}

static int print_contents(kel *obj, const char *name) {
  int status = 0;
  int found = 0;
  for (kel_section *sec = obj->first_section; sec != NULL; sec = sec->next) {
    if (name != NULL ? strcmp(sec->name, name) != 0
                     : (sec->flags & KEL_SEC_HAS_CONTENTS) == 0)
      continue;
    found = 1;
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 || sec->size == 0) {
      printf("Section '%s' has no contents\n", sec->name);
      continue;
    }
    uint8_t *data = NULL;
    if (!kel_get_full_section_contents(obj, sec, &data)) {
      fprintf(stderr, "%s: %s: section %s: %s\n", program, obj->filename,
              sec->name, kel_errmsg(kel_get_error()));
      status = 1;
      continue;
    }
    printf("Contents of section %s:\n", sec->name);
    int addr_width = 4;
    {
      kel_vma end = sec->vma + sec->size;
      while (addr_width < 16 && (end >> (4 * addr_width)) != 0) ++addr_width;
    }
    for (uint64_t off = 0; off < sec->size; off += 16) {
      printf(" %0*llx ", addr_width, (unsigned long long)(sec->vma + off));
      for (uint64_t j = 0; j < 16; ++j) {
        if (off + j < sec->size)
          printf("%02x", data[off + j]);
        else
          printf("  ");
        if (j % 4 == 3) printf(" ");
      }
      printf(" ");
      for (uint64_t j = 0; j < 16 && off + j < sec->size; ++j) {
        const uint8_t c = data[off + j];
        putchar(c >= 0x20 && c < 0x7f ? c : '.');
      }
      printf("\n");
    }
    free(data);
  }
  if (name != NULL && !found) {
    fprintf(stderr, "%s: %s: section '%s' mentioned in a -j option, but not "
            "found in any input file\n", program, obj->filename, name);
    status = 1;
  }
  return status;
}

/* ---- Symbols ---- */

/* A symbol pointer array as a canonicalize slot fills it.  */
typedef struct symbol_table {
  kel_symbol **syms;
  long count;
  int read;   /* reading was attempted */
} symbol_table;

/* Reads the symbol table (DYNAMIC: the dynamic one) of OBJ into TABLE
   once; on failure the table stays empty and the reason goes to standard
   error.  Returns 0, or 1 on failure.  */
static int read_symbols(kel *obj, int dynamic, symbol_table *table) {
  if (table->read) return table->syms == NULL && table->count < 0;
  table->read = 1;
  table->syms = NULL;
  table->count = 0;
  const kel_target *t = obj->target;
  const long bytes = dynamic ? t->get_dynamic_symtab_upper_bound(obj)
                             : t->get_symtab_upper_bound(obj);
  if (bytes < 0) {
    if (dynamic && kel_get_error() == kel_error_invalid_operation)
      fprintf(stderr, "%s: %s: not a dynamic object\n", program,
              obj->filename);
    else
      fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
              kel_errmsg(kel_get_error()));
    table->count = -1;
    return 1;
  }
  if (bytes == 0) return 0;
  table->syms = malloc((size_t)bytes + sizeof(kel_symbol *));
  if (table->syms == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    table->count = -1;
    return 1;
  }
  table->count = dynamic ? t->canonicalize_dynamic_symtab(obj, table->syms)
                         : t->canonicalize_symtab(obj, table->syms);
  if (table->count < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
            kel_errmsg(kel_get_error()));
    free(table->syms);
    table->syms = NULL;
    return 1;
  }
  return 0;
}

/* The name NAME is shown under: demangled with -C (heap text the caller
   frees when it differs from NAME), else NAME itself.  */
static const char *shown_name(kel *obj, const char *name) {
  if (!demangle || name == NULL || name[0] == '\0') return name;
  char *text = kel_demangle(obj, name, DEMANGLE_PARAMS | DEMANGLE_ANSI);
  return text != NULL ? text : name;
}

static void print_symbols(kel *obj, const symbol_table *table, int dynamic) {
  printf("%s:\n", dynamic ? "DYNAMIC SYMBOL TABLE" : "SYMBOL TABLE");
  for (long i = 0; i < table->count; ++i) {
    kel_symbol *sym = table->syms[i];
    if (sym == NULL) continue;
    /* The target prints the symbol itself; a demangled name is shown by
       lending it to the symbol for the call.  */
    const char *name = sym->name;
    const char *shown = shown_name(obj, name);
    sym->name = shown;
    obj->target->print_symbol(obj, stdout, sym, kel_print_symbol_all);
    sym->name = name;
    if (shown != name) free((char *)shown);
    printf("\n");
  }
  printf("\n");
}

/* ---- Relocations ---- */

/* One relocation row: offset, howto name, then the symbol (or the
   absolute section's name) with the addend when it is not zero.  */
static void print_reloc(kel *obj, const kel_reloc_entry *r) {
  char type[32];
  const char *type_name = r->howto != NULL ? r->howto->name : NULL;
  if (type_name == NULL) {
    snprintf(type, sizeof type, "%u",
             r->howto != NULL ? (unsigned)r->howto->type : 0u);
    type_name = type;
  }
  print_vma(obj, r->address);
  printf(" %-16s  ", type_name);
  const kel_symbol *sym =
      r->symbol_slot != NULL ? *r->symbol_slot : NULL;
  const char *name =
      sym != NULL && sym->name != NULL ? sym->name : kel_abs_section_ptr->name;
  if (sym != NULL && (sym->flags & KEL_SYM_SECTION) != 0 &&
      sym->section != NULL && (sym->name == NULL || sym->name[0] == '\0'))
    name = sym->section->name;
  const char *shown = shown_name(obj, name);
  printf("%s", shown);
  if (shown != name) free((char *)shown);
  /* Addends are signed, 32 bits wide in 32-bit objects.  */
  const long long addend = kel_get_arch_size(obj) == 32
                               ? (long long)(int32_t)(uint32_t)r->addend
                               : (long long)r->addend;
  if (addend < 0)
    printf("-0x%llx", 0ull - (unsigned long long)addend);
  else if (addend > 0)
    printf("+0x%llx", (unsigned long long)addend);
  printf("\n");
}

static void print_reloc_heading(kel *obj) {
  printf("%-*s TYPE              VALUE\n", vma_digits(obj), "OFFSET");
}

static int print_relocs(kel *obj, symbol_table *syms) {
  /* Relocations refer to the symbol table: without it they cannot be
     read.  */
  if (read_symbols(obj, 0, syms) != 0) return 1;
  int status = 0;
  for (kel_section *sec = obj->first_section; sec != NULL; sec = sec->next) {
    if ((sec->flags & KEL_SEC_RELOC) == 0 || sec->reloc_count == 0) continue;
    const long bytes = kel_get_reloc_upper_bound(obj, sec);
    if (bytes < 0) {
      fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
              kel_errmsg(kel_get_error()));
      status = 1;
      continue;
    }
    kel_reloc_entry **relocs = malloc((size_t)bytes + sizeof *relocs);
    if (relocs == NULL) {
      fprintf(stderr, "%s: out of memory\n", program);
      return 1;
    }
    const long n = kel_canonicalize_reloc(obj, sec, relocs, syms->syms);
    if (n < 0) {
      fprintf(stderr, "%s: %s: section %s: %s\n", program, obj->filename,
              sec->name, kel_errmsg(kel_get_error()));
      status = 1;
    } else if (n > 0) {
      printf("RELOCATION RECORDS FOR [%s]:\n", sec->name);
      print_reloc_heading(obj);
      for (long i = 0; i < n; ++i) print_reloc(obj, relocs[i]);
      printf("\n");
    }
    free(relocs);
  }
  return status;
}

static int print_dynamic_relocs(kel *obj, symbol_table *dynsyms) {
  if (read_symbols(obj, 1, dynsyms) != 0) return 1;
  const kel_target *t = obj->target;
  const long bytes = t->get_dynamic_reloc_upper_bound(obj);
  if (bytes < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
            kel_errmsg(kel_get_error()));
    return 1;
  }
  kel_reloc_entry **relocs = malloc((size_t)bytes + sizeof *relocs);
  if (relocs == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    return 1;
  }
  const long n = t->canonicalize_dynamic_reloc(obj, relocs, dynsyms->syms);
  int status = 0;
  if (n < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
            kel_errmsg(kel_get_error()));
    status = 1;
  } else {
    printf("DYNAMIC RELOCATION RECORDS\n");
    print_reloc_heading(obj);
    for (long i = 0; i < n; ++i) print_reloc(obj, relocs[i]);
    printf("\n");
  }
  free(relocs);
  return status;
}

/* ---- One object ---- */

static int print_private(kel *obj) {
  fflush(stdout);
  if (!obj->target->print_private_kel_data(obj, stdout)) {
    fprintf(stderr, "%s: %s: %s\n", program, obj->filename,
            kel_errmsg(kel_get_error()));
    return 1;
  }
  return 0;
}

/* Shows what was asked of OBJ, recognised as an object or core file.  */
static int display_object(kel *obj, const char *name) {
  int status = 0;
  printf("\n%s:     file format %s\n", name, obj->target->name);
  if (show_header) print_file_header(obj);
  else printf("\n");
  if (show_private) status |= print_private(obj);
  if (show_sections) {
    print_sections(obj);
    if (show_symbols || show_dynsyms || show_relocs || show_dynrelocs)
      printf("\n");
  }
  symbol_table syms = {NULL, 0, 0};
  symbol_table dynsyms = {NULL, 0, 0};
  if (show_symbols && read_symbols(obj, 0, &syms) == 0)
    print_symbols(obj, &syms, 0);
  else if (show_symbols)
    status = 1;
  if (show_dynsyms && read_symbols(obj, 1, &dynsyms) == 0)
    print_symbols(obj, &dynsyms, 1);
  else if (show_dynsyms)
    status = 1;
  if (show_relocs) status |= print_relocs(obj, &syms);
  if (show_dynrelocs) status |= print_dynamic_relocs(obj, &dynsyms);
  if (show_contents) status |= print_contents(obj, only_section);
  free(syms.syms);
  free(dynsyms.syms);
  return status;
}

/* ---- Archives ---- */

/* The symbol map: "NAME in MEMBER" per entry, in map order.  */
static int print_armap(kel *archive) {
  kel_map_symbol *entry = NULL;
  int status = 0;
  if (!archive->has_symbol_map) return 0;
  printf("Archive map\n");
  for (int64_t i = kel_get_next_mapent(archive, -1, &entry); i >= 0;
       i = kel_get_next_mapent(archive, i, &entry)) {
    kel *m = _kel_get_elt_at_filepos(archive, entry->member_pos);
    if (m == NULL) {
      fprintf(stderr, "%s: %s: map entry %lld: %s\n", program,
              archive->filename, (long long)i, kel_errmsg(kel_get_error()));
      status = 1;
      continue;
    }
    printf("%s in %s\n", entry->name, member_name(m));
  }
  printf("\n");
  return status;
}

static int display(kel *obj, const char *archive, const char *name, int depth);

/* Whether anything is shown of objects (not just archive maps).  */
static int shows_objects(void) {
  return show_header || show_private || show_sections || show_contents ||
         show_symbols || show_dynsyms || show_relocs || show_dynrelocs;
}

/* Every member of ARCHIVE in turn.  A member is closed once the next one
   is open, so memory stays bounded by one member.  */
static int display_archive(kel *archive, const char *name, int depth) {
  int status = 0;
  printf("In archive %s:\n", name);
  if (show_armap) status |= print_armap(archive);
  if (!shows_objects()) return status;
  kel *prev = NULL;
  kel *m;
  while ((m = next_member(program, archive, name, prev, &status)) != NULL) {
    prev = m;
    if (cut_short(archive, m)) {
      fprintf(stderr, "%s: %s(%s): %s\n", program, name, member_name(m),
              kel_errmsg(kel_error_file_truncated));
      return 1;
    }
    status |= display(m, name, member_name(m), depth + 1);
  }
  return status;
}

/* Recognises OBJ as an object, an archive or a core file and shows what
   was asked.  ARCHIVE is the archive OBJ is a member of, or null.  */
static int display(kel *obj, const char *archive, const char *name, int depth) {
  char **matching = NULL;
  kel_set_error(kel_error_none);
  if (show_contents) obj->flags |= KEL_FLAG_DECOMPRESS;
  if (kel_check_format_matches(obj, kel_format_object, &matching)) {
    free(matching);
    return display_object(obj, name);
  }
  const kel_error err = kel_get_error();
  if (err == kel_error_file_ambiguous) {
    print_ambiguous(name, matching);
    return 1;
  }
  free(matching);
  if (depth < max_archive_depth && kel_check_format(obj, kel_format_archive))
    return display_archive(obj, name, depth);
  if (kel_check_format(obj, kel_format_core)) return display_object(obj, name);
  if (archive != NULL)
    fprintf(stderr, "%s: %s(%s): %s\n", program, archive, name, kel_errmsg(err));
  else
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(err));
  return 1;
}

static int plain_members(kel *archive, const char *name, int depth);

/* The plain mode: reads OBJ whole and prints its size, id, target and the
   format the library recognises; an archive's members follow, each the
   same way under the name "ARCHIVE(MEMBER)".  */
static int plain(kel *obj, const char *name, int depth) {
  int status = 0;
  kel_set_error(kel_error_none);
  const long long size = read_whole(obj);
  if (size < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    return 1;
  }
  printf("%s: size %lld, id %u, target %s\n", name, size, (unsigned)obj->id,
         obj->target != NULL ? obj->target->name : "(none)");

  static const struct {
    kel_format format;
    const char *kind;
  } kinds[] = {{kel_format_object, "object"},
               {kel_format_archive, "archive"},
               {kel_format_core, "core"}};
  kel_error first_error = kel_error_none;
  int recognised = 0;
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0] && !recognised; ++i) {
    char **matching = NULL;
    kel_set_error(kel_error_none);
    if (kel_check_format_matches(obj, kinds[i].format, &matching)) {
      report_format(obj, name, kinds[i].kind);
      free(matching);
      recognised = 1;
      if (kinds[i].format == kel_format_archive && depth < max_archive_depth)
        status |= plain_members(obj, name, depth);
      break;
    }
    const kel_error err = kel_get_error();
    if (err == kel_error_file_ambiguous) {
      print_ambiguous(name, matching);
      status = 1;
      recognised = 1;
      break;
    }
    free(matching);
    if (first_error == kel_error_none) first_error = err;
    /* Only a wrong format lets the next kind be tried.  */
    if (err != kel_error_wrong_format &&
        err != kel_error_file_not_recognized)
      break;
  }
  if (!recognised) {
    const kel_error err =
        first_error != kel_error_none ? first_error : kel_get_error();
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(err));
    status = 1;
  }
  return status;
}

static int plain_members(kel *archive, const char *name, int depth) {
  int status = 0;
  kel *prev = NULL;
  kel *m;
  while ((m = next_member(program, archive, name, prev, &status)) != NULL) {
    prev = m;
    const char *member = member_name(m);
    char *shown = malloc(strlen(name) + strlen(member) + 3);
    if (shown == NULL) {
      fprintf(stderr, "%s: out of memory\n", program);
      kel_close(m);
      return 1;
    }
    sprintf(shown, "%s(%s)", name, member);
    if (cut_short(archive, m)) {
      fprintf(stderr, "%s: %s: %s\n", program, shown,
              kel_errmsg(kel_error_file_truncated));
      free(shown);
      kel_close(m);
      return 1;
    }
    status |= plain(m, shown, depth + 1);
    free(shown);
  }
  return status;
}

static int dump(const char *name, const char *target) {
  kel *obj = kel_openr(name, target);
  if (obj == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    return 1;
  }

  int status = 0;
  if (shows_objects() || show_armap) {
    status = display(obj, NULL, name, 0);
    if (!kel_close(obj)) {
      fprintf(stderr, "%s: %s: %s\n", program, name,
              kel_errmsg(kel_get_error()));
      status = 1;
    }
    return status;
  }
  status = plain(obj, name, 0);
  if (!kel_close(obj)) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    status = 1;
  }
  return status;
}

/* Sets the display flag of the short option C; 0 when C is not one.  */
static int short_option(char c) {
  switch (c) {
    case 'f': show_header = 1; return 1;
    case 'p': show_private = 1; return 1;
    case 'h': show_sections = 1; return 1;
    case 's': show_contents = 1; return 1;
    case 't': show_symbols = 1; return 1;
    case 'T': show_dynsyms = 1; return 1;
    case 'r': show_relocs = 1; return 1;
    case 'R': show_dynrelocs = 1; return 1;
    case 'C': demangle = 1; return 1;
    case 'x':
      show_header = show_private = show_sections = show_relocs =
          show_symbols = 1;
      return 1;
    default: return 0;
  }
}

int main(int argc, char **argv) {
  static const struct {
    const char *name;
    char letter;
  } long_options[] = {{"--file-headers", 'f'},  {"--private-headers", 'p'},
                      {"--section-headers", 'h'}, {"--full-contents", 's'},
                      {"--syms", 't'},          {"--dynamic-syms", 'T'},
                      {"--reloc", 'r'},         {"--dynamic-reloc", 'R'},
                      {"--demangle", 'C'},      {"--all-headers", 'x'}};
  static char outbuf[1 << 16];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  const char *target = NULL;
  int files = 0;
  int options_done = 0;
  kel_init();
  kel_set_error_program_name(program);
  kel_plugin_set_program_name(argv[0]);
  /* Options first; every other argument names a file.  */
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    size_t lo = 0;
    const size_t nlong = sizeof long_options / sizeof long_options[0];
    while (lo < nlong && strcmp(arg, long_options[lo].name) != 0) ++lo;
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      argv[++files] = argv[i];
    } else if (strcmp(arg, "--") == 0) {
      options_done = 1;
    } else if (strcmp(arg, "--info") == 0 || strcmp(arg, "-i") == 0) {
      return info();
    } else if (strcmp(arg, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (lo < nlong) {
      short_option(long_options[lo].letter);
    } else if ((strcmp(arg, "-j") == 0 || strcmp(arg, "--section") == 0) &&
               i + 1 < argc) {
      only_section = argv[++i];
    } else if (strncmp(arg, "--section=", 10) == 0) {
      only_section = arg + 10;
    } else if (strcmp(arg, "--elf-index") == 0) {
      elf_index = 1;
    } else if (strcmp(arg, "--armap") == 0) {
      show_armap = 1;
    } else if (strcmp(arg, "--target") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else if (strncmp(arg, "--target=", 9) == 0) {
      target = arg + 9;
    } else if (strcmp(arg, "--plugin") == 0 && i + 1 < argc) {
      kel_plugin_set_plugin(argv[++i]);
    } else if (arg[1] != '-' &&
               strspn(arg + 1, "fphstTrRCx") == strlen(arg + 1)) {
      /* One or more grouped short options such as -fh.  */
      for (const char *c = arg + 1; *c; ++c) short_option(*c);
    } else {
      fprintf(stderr, "%s: unknown option %s\n", program, arg);
      usage(stderr);
      return 2;
    }
  }
  if (files == 0) {
    usage(stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i <= files; ++i) status |= dump(argv[i], target);
  fflush(stdout);
  return status;
}
