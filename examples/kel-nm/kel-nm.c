/* kel-nm: lists the symbols of object files and archives the way a plain
   symbol lister does: value, class letter and name, sorted by name.
   Archives (normal and thin) are listed member by member, each member's
   symbols under a blank line and "MEMBER:"; "--print-armap" (-s) first
   prints the archive's symbol map.  See usage() for the options.  Uses only
   the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>
#include <kel/archive.h>
#include <kel/demangle.h>
#include <kel/plugin.h>

#include "../common/members.h"

static const char *program = "kel-nm";

/* What is listed, and how.  */
enum sort_order { by_name_order, by_address_order, table_order };
static int dynamic;          /* -D */
static int debug_syms;       /* -a */
static int demangle;         /* -C */
static int undefined_only;   /* -u */
static int defined_only;     /* --defined-only, -U */
static int extern_only;      /* -g */
static int print_armap;      /* --print-armap, -s */
static int plt_symbols;      /* --plt-symbols */
static enum sort_order order = by_name_order;
/* Whether each object gets a "NAME:" heading (several files, or members).  */
static int several;

/* Archives nested in thin archives are listed to this depth.  */
enum { max_archive_depth = 8 };

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [-aCDgnpsuU] [--defined-only] [--print-armap] [--plt-symbols]\n"
          "          [--plugin PATH] FILE...\n"
          "Lists the symbols of each FILE (object or archive): value, class\n"
          "letter and name, sorted by name.  Archives are listed member by\n"
          "member, each under a blank line and \"MEMBER:\".\n"
          "  -a, --debug-syms       also the debugging symbols\n"
          "  -C, --demangle         demangle symbol names\n"
          "  -D, --dynamic          the dynamic symbols (with their versions)\n"
          "  -g, --extern-only      only external symbols\n"
          "  -n, --numeric-sort     sort by address\n"
          "  -p, --no-sort          keep the symbol-table order\n"
          "  -s, --print-armap      print the symbol map of each archive\n"
          "      --plt-symbols      list the synthetic \"NAME@plt\" symbols of\n"
          "                         the PLT entries instead, at their addresses\n"
          "  -u, --undefined-only   only undefined symbols\n"
          "  -U, --defined-only     only defined symbols\n"
          "      --plugin PATH      let the plugin PATH read the files the\n"
          "                         library cannot (default: the plugins of\n"
          "                         ../lib/kel-plugins beside this program)\n"
          "  -h, --help             this text\n",
          program);
}

/* A symbol with the name it is listed under.  */
typedef struct entry {
  kel_symbol *sym;
  const char *display;
  kel_symbol_info_record info;
  int defined;
  long index;
} entry;

static int compare_names(const void *a, const void *b) {
  const entry *x = a;
  const entry *y = b;
  int c = strcmp(x->display, y->display);
  if (c != 0) return c;
  /* Equal names by address, then in symbol-table order.  */
  if (x->info.value != y->info.value) return x->info.value < y->info.value ? -1 : 1;
  return x->index < y->index ? -1 : x->index > y->index;
}

/* Undefined symbols first, then by address, name and table order.  */
static int compare_addresses(const void *a, const void *b) {
  const entry *x = a;
  const entry *y = b;
  if (x->defined != y->defined) return x->defined - y->defined;
  if (x->info.value != y->info.value) return x->info.value < y->info.value ? -1 : 1;
  int c = strcmp(x->display, y->display);
  if (c != 0) return c;
  return x->index < y->index ? -1 : x->index > y->index;
}

/* The listed name: with "@@VERSION" for the default version of a
   definition and "@VERSION" otherwise; local and base versions are not
   shown.  Heap text when a version is added, else the symbol's name.  */
static const char *versioned_name(kel *obj, kel_symbol *sym) {
  bool hidden = false;
  const char *version =
      obj->target->get_symbol_version_string(obj, sym, &hidden);
  if (version == NULL || *version == '\0' || strcmp(version, "Base") == 0)
    return sym->name;
  int defined = sym->section != kel_und_section_ptr;
  size_t n = strlen(sym->name), v = strlen(version);
  char *text = malloc(n + v + 3);
  if (text == NULL) return sym->name;
  memcpy(text, sym->name, n);
  memcpy(text + n, !hidden && defined ? "@@" : "@", 2);
  size_t at = n + (!hidden && defined ? 2 : 1);
  memcpy(text + at, version, v + 1);
  return text;
}

/* Whether the symbol is visible outside its object: global, weak or
   unique definitions, common and undefined symbols.  */
static int is_external(const entry *e) {
  if ((e->sym->flags & (KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_UNIQUE)) != 0)
    return 1;
  return !e->defined || e->info.class_letter == 'C';
}

static void print_entry(const entry *e, int wide) {
  if (!e->defined)
    fputs(wide ? "                " : "        ", stdout);
  else if (wide)
    printf("%016llx", (unsigned long long)e->info.value);
  else
    printf("%08llx", (unsigned long long)(e->info.value & 0xffffffffu));
  printf(" %c %s\n", e->info.class_letter, e->display);
}

/* Prints "PROGRAM: WHERE: TEXT" for an error.  WHERE names the file, or
   "ARCHIVE(MEMBER)" for a member.  */
static void report(const char *archive, const char *name, const char *text) {
  if (archive != NULL)
    fprintf(stderr, "%s: %s(%s): %s\n", program, archive, name, text);
  else
    fprintf(stderr, "%s: %s: %s\n", program, name, text);
}

/* Reads the symbol table of OBJ (the dynamic one when WANT_DYNAMIC) into
   a heap vector in *SYMS; the count, or -1 after a report (none when
   QUIET).  An object without dynamic symbols has none to list.  */
static long read_symbols(kel *obj, const char *archive, const char *name,
                         int want_dynamic, int quiet, kel_symbol ***syms) {
  long bytes = want_dynamic ? obj->target->get_dynamic_symtab_upper_bound(obj)
                            : obj->target->get_symtab_upper_bound(obj);
  *syms = NULL;
  if (bytes < 0 && want_dynamic) {
    bytes = 0;
  } else if (bytes < 0) {
    if (!quiet) report(archive, name, kel_errmsg(kel_get_error()));
    return -1;
  }
  if (bytes == 0) return 0;
  *syms = malloc((size_t)bytes + sizeof(kel_symbol *));
  if (*syms == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    return -1;
  }
  long count = want_dynamic ? obj->target->canonicalize_dynamic_symtab(obj, *syms)
                            : obj->target->canonicalize_symtab(obj, *syms);
  if (count < 0) {
    if (!quiet) report(archive, name, kel_errmsg(kel_get_error()));
    free(*syms);
    *syms = NULL;
  }
  return count;
}

/* Lists the COUNT symbols SYMS of OBJ under the heading NAME; ARCHIVE the
   archive OBJ is a member of, or null.  VERSIONED: dynamic symbols, listed
   with their versions.  */
static int list_symbols(kel *obj, const char *archive, const char *name,
                        kel_symbol **syms, long count, int versioned) {
  if (several) printf("\n%s:\n", name);
  if (count == 0) {
    fflush(stdout);
    if (archive != NULL)
      fprintf(stderr, "%s:%s: no symbols\n", archive, name);
    else
      fprintf(stderr, "%s: no symbols\n", name);
    return 0;
  }
  entry *entries = malloc(((size_t)count + 1) * sizeof *entries);
  if (entries == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    return 1;
  }
  long kept = 0;
  for (long i = 0; i < count; ++i) {
    kel_symbol *sym = syms[i];
    if (!debug_syms && (sym->flags & KEL_SYM_DEBUGGING) != 0) continue;
    entry *e = &entries[kept];
    memset(e, 0, sizeof *e);
    e->sym = sym;
    obj->target->get_symbol_info(obj, sym, &e->info);
    e->defined = !kel_is_undefined_symclass(e->info.class_letter);
    if (undefined_only && e->defined) continue;
    if (defined_only && !e->defined) continue;
    if (extern_only && !is_external(e)) continue;
    e->display = versioned ? versioned_name(obj, sym) : sym->name;
    e->index = i;
    ++kept;
  }
  if (order == by_name_order)
    qsort(entries, (size_t)kept, sizeof *entries, compare_names);
  else if (order == by_address_order)
    qsort(entries, (size_t)kept, sizeof *entries, compare_addresses);

  int wide = kel_get_arch_size(obj) != 32;
  for (long i = 0; i < kept; ++i) {
    entry *e = &entries[i];
    const char *listed = e->display;
    char *text = NULL;
    if (demangle && listed[0] != '\0') {
      text = kel_demangle(obj, listed, DEMANGLE_PARAMS | DEMANGLE_ANSI);
      if (text != NULL) e->display = text;
    }
    print_entry(e, wide);
    e->display = listed;
    free(text);
  }
  for (long i = 0; i < kept; ++i)
    if (entries[i].display != entries[i].sym->name)
      free((char *)entries[i].display);
  free(entries);
  return 0;
}

/* Lists the synthetic "NAME@plt" symbols of OBJ, which the target makes
   from its symbol tables and PLT.  */
static int list_plt_symbols(kel *obj, const char *archive, const char *name) {
  kel_symbol **syms = NULL, **dynsyms = NULL;
  long count = read_symbols(obj, archive, name, 0, 1, &syms);
  /* A stripped object still has its dynamic symbols.  */
  if (count < 0) {
    count = 0;
    kel_set_error(kel_error_none);
  }
  long dyncount = read_symbols(obj, archive, name, 1, 0, &dynsyms);
  if (dyncount < 0) {
    free(syms);
    return 1;
  }
  kel_symbol *synthetic = NULL;
  long n = obj->target->get_synthetic_symtab(obj, count, syms, dyncount,
                                             dynsyms, &synthetic);
  int status = 0;
  if (n < 0) {
    report(archive, name, kel_errmsg(kel_get_error()));
    status = 1;
  } else {
    kel_symbol **list = malloc(((size_t)n + 1) * sizeof *list);
    if (list == NULL) {
      fprintf(stderr, "%s: out of memory\n", program);
      status = 1;
    } else {
      for (long i = 0; i < n; ++i) list[i] = &synthetic[i];
      status = list_symbols(obj, archive, name, list, n, 0);
      free(list);
    }
  }
  free(synthetic);
  free(dynsyms);
  free(syms);
  return status;
}

/* Lists the symbols of OBJ, recognised as an object.  NAME is its heading;
   ARCHIVE the archive it is a member of, or null.  */
static int list_object(kel *obj, const char *archive, const char *name) {
  if (plt_symbols) return list_plt_symbols(obj, archive, name);
  kel_symbol **syms = NULL;
  long count = read_symbols(obj, archive, name, dynamic, 0, &syms);
  if (count < 0) return 1;
  int status = list_symbols(obj, archive, name, syms, count, dynamic);
  free(syms);
  return status;
}

/* The symbol map: "NAME in MEMBER" per entry, in map order, then a blank
   line.  */
static int list_armap(kel *archive, const char *name) {
  kel_map_symbol *mapent = NULL;
  int status = 0;
  if (!archive->has_symbol_map) return 0;
  printf("Archive map\n");
  for (int64_t i = kel_get_next_mapent(archive, -1, &mapent); i >= 0;
       i = kel_get_next_mapent(archive, i, &mapent)) {
    kel *member = _kel_get_elt_at_filepos(archive, mapent->member_pos);
    if (member == NULL) {
      fprintf(stderr, "%s: %s: map entry %lld: %s\n", program, name,
              (long long)i, kel_errmsg(kel_get_error()));
      status = 1;
      continue;
    }
    printf("%s in %s\n", mapent->name, member_name(member));
  }
  printf("\n");
  return status;
}

static int list_archive(kel *archive, const char *name, int depth);

/* Lists OBJ: an object, or an archive member by member.  ARCHIVE is the
   archive OBJ is a member of, or null.  Members that are neither are
   passed over, as archives may hold other files.  */
static int list(kel *obj, const char *archive, const char *name, int depth) {
  kel_set_error(kel_error_none);
  if (kel_check_format(obj, kel_format_object))
    return list_object(obj, archive, name);
  const kel_error err = kel_get_error();
  if (err == kel_error_wrong_format || err == kel_error_file_not_recognized) {
    if (depth < max_archive_depth && kel_check_format(obj, kel_format_archive))
      return list_archive(obj, name, depth);
    if (archive != NULL && (kel_get_error() == kel_error_wrong_format ||
                            kel_get_error() == kel_error_file_not_recognized))
      return 0;
  }
  report(archive, name, kel_errmsg(err));
  return 1;
}

/* Every member of ARCHIVE in turn.  A member is closed once the next one
   is open, so memory stays bounded by one member.  */
static int list_archive(kel *archive, const char *name, int depth) {
  int status = 0;
  int was_several = several;
  if (print_armap) status |= list_armap(archive, name);
  several = 1;
  kel *prev = NULL;
  kel *member;
  while ((member = next_member(program, archive, name, prev, &status)) != NULL) {
    prev = member;
    if (cut_short(archive, member)) {
      report(name, member_name(member), kel_errmsg(kel_error_file_truncated));
      status = 1;
      break;
    }
    status |= list(member, name, member_name(member), depth + 1);
  }
  several = was_several;
  return status;
}

static int list_file(const char *name) {
  kel *obj = kel_openr(name, NULL);
  if (obj == NULL) {
    report(NULL, name, kel_errmsg(kel_get_error()));
    return 1;
  }
  int status = list(obj, NULL, name, 0);
  if (!kel_close(obj)) {
    report(NULL, name, kel_errmsg(kel_get_error()));
    status = 1;
  }
  return status;
}

/* Sets the option of the short letter C; 0 when C is not one.  */
static int short_option(char c) {
  switch (c) {
    case 'a': debug_syms = 1; return 1;
    case 'C': demangle = 1; return 1;
    case 'D': dynamic = 1; return 1;
    case 'g': extern_only = 1; return 1;
    case 'n': order = by_address_order; return 1;
    case 'p': order = table_order; return 1;
    case 's': print_armap = 1; return 1;
    case 'u': undefined_only = 1; return 1;
    case 'U': defined_only = 1; return 1;
    default: return 0;
  }
}

int main(int argc, char **argv) {
  static const struct {
    const char *name;
    char letter;
  } long_options[] = {
      {"--debug-syms", 'a'},    {"--demangle", 'C'},   {"--dynamic", 'D'},
      {"--extern-only", 'g'},   {"--numeric-sort", 'n'}, {"--no-sort", 'p'},
      {"--print-armap", 's'},   {"--undefined-only", 'u'},
      {"--defined-only", 'U'}};
  static char outbuf[1 << 20];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  kel_init();
  kel_set_error_program_name(program);
  kel_plugin_set_program_name(argv[0]);
  int files = 0, options_done = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const size_t nlong = sizeof long_options / sizeof long_options[0];
    size_t lo = 0;
    while (lo < nlong && strcmp(arg, long_options[lo].name) != 0) ++lo;
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      argv[++files] = argv[i];
    } else if (strcmp(arg, "--") == 0) {
      options_done = 1;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--plt-symbols") == 0) {
      plt_symbols = 1;
    } else if (strcmp(arg, "--plugin") == 0) {
      if (i + 1 == argc) {
        fprintf(stderr, "%s: option --plugin needs a PATH\n", program);
        usage(stderr);
        return 2;
      }
      kel_plugin_set_plugin(argv[++i]);
    } else if (lo < nlong) {
      short_option(long_options[lo].letter);
    } else if (arg[1] != '-' &&
               strspn(arg + 1, "aCDgnpsuU") == strlen(arg + 1)) {
      /* One or more grouped short options such as -gC.  */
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
  if (undefined_only && defined_only) {
    fprintf(stderr, "%s: -u and --defined-only exclude each other\n", program);
    usage(stderr);
    return 2;
  }
  several = files > 1;
  int status = 0;
  for (int i = 1; i <= files; ++i) status |= list_file(argv[i]);
  fflush(stdout);
  return status;
}
