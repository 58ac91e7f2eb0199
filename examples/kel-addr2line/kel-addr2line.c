/* kel-addr2line: maps addresses of an object file to source lines.

     kel-addr2line [-aCfi] [-e FILE] [ADDR...]

   For each address (hexadecimal, with or without "0x"; read from the
   standard input when none is given) it prints "file:line", preceded by
   the function name with -f.  -i also prints the chain of callers when
   the address lies in inlined code, -C demangles function names, -a
   prints the address first.  Unknown places print "??" and "??:0".
   Uses only the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>

/* Turns each address into printed text in one pass: main reads the options, opens the object and
   loads one symbol array, then sends every address that parse_address accepts to translate. That
   finds the section holding the address, asks the object's target for the nearest line and prints
   the answer through print_function and print_place. The symbol array and the object are shared by
   all lookups and released only after the last one. An address that can't be placed doesn't change
   the exit status. */
static const char *program = "kel-addr2line";

typedef struct options {
  int functions;
  int inlines;
  int demangle;
  int addresses;
} options;

/* Returns a malloc'd array that the caller frees, or null when there is no table or reading fails.
   main doesn't treat null as an error: lookups go on without symbols. */
static kel_symbol **read_symbols(kel *obj) {
  long bytes = obj->target->get_symtab_upper_bound(obj);
  int dynamic = 0;
  /* A bound of one pointer or less counts as an empty table, so the dynamic table is tried. It
     takes over only if its own bound is larger; otherwise the first bound stands, and zero or a
     negative one ends in null below. */
  if (bytes <= (long)sizeof(kel_symbol *)) {
    long dyn = obj->target->get_dynamic_symtab_upper_bound(obj);
    if (dyn > (long)sizeof(kel_symbol *)) {
      bytes = dyn;
      dynamic = 1;
    }
  }
  if (bytes <= 0) return NULL;
  kel_symbol **syms = malloc((size_t)bytes);
  if (syms == NULL) return NULL;
  long count = dynamic ? obj->target->canonicalize_dynamic_symtab(obj, syms)
                       : obj->target->canonicalize_symtab(obj, syms);
  if (count < 0) {
    free(syms);
    return NULL;
  }
  return syms;
}

static void print_function(kel *obj, const char *name, const options *opt) {
  if (name == NULL || *name == '\0') {
    puts("??");
    return;
  }
  /* A name that doesn't demangle falls through and is printed as it stands. */
  if (opt->demangle) {
    char *text = kel_demangle(obj, name, 3 /* parameters, ANSI qualifiers */);
    if (text != NULL) {
      puts(text);
      free(text);
      return;
    }
  }
  puts(name);
}

static void print_place(const char *file, unsigned line,
                        unsigned discriminator) {
  if (file == NULL || *file == '\0') file = "??";
  if (discriminator != 0)
    printf("%s:%u (discriminator %u)\n", file, line, discriminator);
  else
    printf("%s:%u\n", file, line);
}

/* Prints the place of one address. The section list is searched in order and the first match wins,
   which matters where sections overlap, as in relocatable files whose sections all start at 0. */
static void translate(kel *obj, kel_symbol **syms, kel_vma addr,
                      const options *opt) {
  if (opt->addresses) printf("0x%016llx\n", (unsigned long long)addr);
  kel_section *found = NULL;
  for (kel_section *s = obj->first_section; s != NULL; s = s->next) {
    if ((s->flags & KEL_SEC_ALLOC) == 0) continue;
    /* Comparing the offset with the size avoids computing vma + size, which could wrap at the top
       of the address space. With vma 0x1000 and size 0x200, 0x11ff matches (0x1ff < 0x200) and
       0x1200 doesn't. */
    if (addr >= s->vma && addr - s->vma < s->size) {
      found = s;
      break;
    }
  }
  const char *file = NULL, *function = NULL;
  unsigned line = 0, discriminator = 0;
  /* The lookup takes an offset within the section, not the address itself; the null test must come
     first because found is dereferenced in the arguments. */
  int ok = found != NULL &&
           obj->target->find_nearest_line(obj, syms, found, addr - found->vma,
                                           &file, &function, &line,
                                           &discriminator);
  if (!ok) {
    if (opt->functions) puts("??");
    puts("??:0");
    return;
  }
  if (opt->functions) print_function(obj, function, opt);
  print_place(file, line, discriminator);
  if (!opt->inlines) return;
  /* No address is passed here: each call continues from the find_nearest_line call above, so no
     other lookup on obj may come between. The bound ends a chain that never finishes. */
  for (int depth = 0; depth < 1000; ++depth) {
    const char *cfile = NULL, *cfunction = NULL;
    unsigned cline = 0;
    if (!obj->target->find_inliner_info(obj, &cfile, &cfunction, &cline))
      break;
    if (opt->functions) print_function(obj, cfunction, opt);
    print_place(cfile, cline, 0);
  }
}

static int parse_address(const char *text, kel_vma *out) {
  char *end = NULL;
  /* Dropping the prefix by hand makes a bare "0x" fail; strtoull would accept its "0" as a number. */
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  unsigned long long v = strtoull(text, &end, 16);
  /* Only a text without leading digits fails. What follows the digits is ignored, so a line read
     with its newline parses, and "1f foo" gives 0x1f. */
  if (end == text) return 0;
  *out = (kel_vma)v;
  return 1;
}

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [-aCfi] [-e FILE] [ADDR...]\n"
          "Maps each ADDR (hexadecimal, \"0x\" optional; read from the standard\n"
          "input when none is given) to \"file:line\" in FILE (default a.out).\n"
          "Unknown places print \"??:0\".\n"
          "  -e, --exe FILE        the object file to look in\n"
          "  -a, --addresses       print each address before its place\n"
          "  -C, --demangle        demangle function names\n"
          "  -f, --functions       print the function name before the place\n"
          "  -i, --inlines         also print the callers of inlined code\n"
          "  -h, --help            this text\n",
          program);
}

/* Sets the option of the short letter C; 0 when C is not one.  */
static int short_option(options *opt, char c) {
  switch (c) {
    case 'f': opt->functions = 1; return 1;
    case 'i': opt->inlines = 1; return 1;
    case 'C': opt->demangle = 1; return 1;
    case 'a': opt->addresses = 1; return 1;
    default: return 0;
  }
}

int main(int argc, char **argv) {
  static const struct {
    const char *name;
    char letter;
  } long_options[] = {{"--functions", 'f'}, {"--inlines", 'i'},
                      {"--demangle", 'C'},  {"--addresses", 'a'}};
  const char *file = "a.out";
  options opt = {0, 0, 0, 0};
  /* Stays argc when no address is given, which later selects standard input. */
  int first = argc;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const size_t nlong = sizeof long_options / sizeof long_options[0];
    size_t lo = 0;
    while (lo < nlong && strcmp(a, long_options[lo].name) != 0) ++lo;
    /* A lone "-" is not an option: it ends the options and counts as the first address. */
    if (a[0] != '-' || a[1] == '\0') {
      first = i;
      break;
    } else if (strcmp(a, "--") == 0) {
      first = i + 1;
      break;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if ((strcmp(a, "-e") == 0 || strcmp(a, "--exe") == 0) &&
               i + 1 < argc) {
      file = argv[++i];
    } else if (strncmp(a, "--exe=", 6) == 0) {
      file = a + 6;
    } else if (strncmp(a, "-e", 2) == 0 && a[2] != '\0') {
      file = a + 2;
    } else if (lo < nlong) {
      short_option(&opt, long_options[lo].letter);
    } else if (a[1] != '-' && strspn(a + 1, "fiCa") == strlen(a + 1)) {
      /* Grouped short options such as -fiC.  */
      for (const char *c = a + 1; *c != '\0'; ++c) short_option(&opt, *c);
    } else {
      fprintf(stderr, "%s: unknown option %s\n", program, a);
      usage(stderr);
      return 2;
    }
  }

  kel_init();
  kel_set_error_program_name(program);
  kel *obj = kel_openr(file, NULL);
  if (obj == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, file, kel_errmsg(kel_get_error()));
    return 1;
  }
  obj->flags |= KEL_FLAG_DECOMPRESS;
  if (!kel_check_format(obj, kel_format_object)) {
    fprintf(stderr, "%s: %s: %s\n", program, file, kel_errmsg(kel_get_error()));
    kel_close(obj);
    return 1;
  }
  kel_symbol **syms = read_symbols(obj);

  if (first < argc) {
    for (int i = first; i < argc; ++i) {
      kel_vma addr;
      if (parse_address(argv[i], &addr)) translate(obj, syms, addr, &opt);
      else {
        if (opt.functions) puts("??");
        puts("??:0");
      }
    }
  } else {
    char buf[256];
    while (fgets(buf, sizeof buf, stdin) != NULL) {
      kel_vma addr;
      if (parse_address(buf, &addr)) translate(obj, syms, addr, &opt);
      /* Output to a pipe is buffered, so a program that sends one address and waits for its answer
         would hang without this flush. */
      fflush(stdout);
    }
  }
  free(syms);
  kel_close(obj);
  return 0;
}
