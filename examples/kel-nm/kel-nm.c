/* kel-nm: lists the symbols of object files the way a plain symbol lister
   does: value, class letter and name, sorted by name.  "-D" lists the
   dynamic symbols (with their versions), "-a" also the debugging symbols,
   "-p" keeps the symbol-table order.  Uses only the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>

static const char *program = "kel-nm";

/* A symbol with the name it is listed under.  */
typedef struct entry {
  kel_symbol *sym;
  const char *display;
  kel_vma value;
  long index;
} entry;

static int by_name(const void *a, const void *b) {
  const entry *x = a;
  const entry *y = b;
  int c = strcmp(x->display, y->display);
  if (c != 0) return c;
  /* Equal names by address, then in symbol-table order.  */
  if (x->value != y->value) return x->value < y->value ? -1 : 1;
  return x->index < y->index ? -1 : x->index > y->index;
}

/* The listed name: with "@@VERSION" for the default version of a
   definition and "@VERSION" otherwise; local and base versions are not
   shown.  Heap text when a version is added, else the symbol's name.  */
static const char *display_name(kel *obj, kel_symbol *sym) {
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

static void print_entry(kel *obj, const entry *e, int wide) {
  kel_symbol_info_record info;
  memset(&info, 0, sizeof info);
  obj->target->get_symbol_info(obj, e->sym, &info);
  if (kel_is_undefined_symclass(info.class_letter))
    fputs(wide ? "                " : "        ", stdout);
  else if (wide)
    printf("%016llx", (unsigned long long)info.value);
  else
    printf("%08llx", (unsigned long long)(info.value & 0xffffffffu));
  printf(" %c %s\n", info.class_letter, e->display);
}

static int list(const char *name, int dynamic, int all, int sorted,
                int several) {
  kel *obj = kel_openr(name, NULL);
  if (obj == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    return 1;
  }
  if (!kel_check_format(obj, kel_format_object)) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    kel_close(obj);
    return 1;
  }
  long bytes = dynamic ? obj->target->get_dynamic_symtab_upper_bound(obj)
                       : obj->target->get_symtab_upper_bound(obj);
  if (bytes < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name,
            dynamic ? "no dynamic symbols" : kel_errmsg(kel_get_error()));
    kel_close(obj);
    return 1;
  }
  kel_symbol **syms = malloc((size_t)bytes + sizeof(kel_symbol *));
  if (syms == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    kel_close(obj);
    return 1;
  }
  long count = dynamic ? obj->target->canonicalize_dynamic_symtab(obj, syms)
                       : obj->target->canonicalize_symtab(obj, syms);
  if (count < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    free(syms);
    kel_close(obj);
    return 1;
  }
  entry *entries = malloc(((size_t)count + 1) * sizeof *entries);
  if (entries == NULL) {
    fprintf(stderr, "%s: out of memory\n", program);
    free(syms);
    kel_close(obj);
    return 1;
  }
  long kept = 0;
  for (long i = 0; i < count; ++i) {
    kel_symbol *sym = syms[i];
    if (!all && (sym->flags & KEL_SYM_DEBUGGING) != 0) continue;
    entry *e = &entries[kept++];
    e->sym = sym;
    e->display = dynamic ? display_name(obj, sym) : sym->name;
    e->value = sym->value + (sym->section != NULL ? sym->section->vma : 0);
    e->index = i;
  }
  if (sorted) qsort(entries, (size_t)kept, sizeof *entries, by_name);

  if (several) printf("\n%s:\n", name);
  int wide = kel_get_arch_size(obj) != 32;
  for (long i = 0; i < kept; ++i) print_entry(obj, &entries[i], wide);
  for (long i = 0; i < kept; ++i)
    if (entries[i].display != entries[i].sym->name)
      free((char *)entries[i].display);
  free(entries);
  free(syms);
  kel_close(obj);
  return 0;
}

int main(int argc, char **argv) {
  static char outbuf[1 << 20];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  int dynamic = 0, all = 0, sorted = 1, first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    const char *opt = argv[first];
    if (strcmp(opt, "-D") == 0 || strcmp(opt, "--dynamic") == 0)
      dynamic = 1;
    else if (strcmp(opt, "-a") == 0 || strcmp(opt, "--debug-syms") == 0)
      all = 1;
    else if (strcmp(opt, "-p") == 0 || strcmp(opt, "--no-sort") == 0)
      sorted = 0;
    else {
      fprintf(stderr, "Usage: %s [-D] [-a] [-p] FILE...\n", program);
      return 2;
    }
  }
  if (first >= argc) {
    fprintf(stderr, "Usage: %s [-D] [-a] [-p] FILE...\n", program);
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i)
    status |= list(argv[i], dynamic, all, sorted, argc - first > 1);
  fflush(stdout);
  return status;
}
