/* kel-link's link callbacks: the library reports every link problem here,
   and this file words it the way the usual linkers do.  Source places
   (file:line) come from the inputs' line information.  */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kel-link.h"

/* "OBJ:(SECTION+0xOFFSET)" or "OBJ:(FUNCTION)".  */
static void print_place(kel *obj, kel_section *sec, kel_vma offset,
                        const char *function) {
  char label[1024];
  /* The return value is ignored here, so this relies on object_label writing its text into the
     buffer it is given. */
  object_label(obj, label, sizeof label);
  /* A function name wins over the section: "main" gives "a.o:(main)", while no function with
     offset 16 in .text gives "a.o:(.text+0x10)". With neither, the label stands alone. */
  if (function != NULL)
    fprintf(stderr, "%s:(%s)", label, function);
  else if (sec != NULL)
    fprintf(stderr, "%s:(%s+0x%llx)", label, sec->name,
            (unsigned long long)offset);
  else
    fprintf(stderr, "%s", label);
}

/* The source place of OFFSET in SEC of OBJ: true with file, line and the
   enclosing function when the line information knows it.  */
static bool source_place(kel *obj, kel_section *sec, kel_vma offset,
                         const char **file, unsigned *line,
                         const char **function) {
  *file = NULL;
  *function = NULL;
  *line = 0;
  /* The results are cleared before this test because undefined_symbol uses the function even when
     the answer is false. The null checks must also come before obj->target is read below. */
  if (obj == NULL || sec == NULL || kel_is_std_section(sec)) return false;
  /* The symbols are read only if the object has none yet, since find_nearest_line takes the table
     as an argument. */
  if (obj->output_symbols == NULL && !kel_generic_link_read_symbols(obj))
    return false;
  unsigned discriminator = 0;
  if (!obj->target->find_nearest_line(obj, obj->output_symbols, sec, offset,
                                      file, function, line, &discriminator))
    return false;
  /* A file without a line number counts as unknown. The function found, if any, stays set even
     then. */
  return *file != NULL && *line != 0;
}

/* The result points into PATH, so nothing is allocated: "/src/a.c" gives "a.c", and a name without
   a slash comes back whole. */
static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static void print_source(const char *file, unsigned line) {
  fprintf(stderr, "%s:%u", base_name(file), line);
}

/* ---- einfo: the library's formatted diagnostics ---- */

static void vformat(const char *format, va_list ap) {
  /* "%F" only sets this flag, so the whole message is printed before the program ends, wherever
     "%F" stands in the format. */
  bool fatal = false;
  /* Arguments are taken strictly in the order of the directives, each with the type its case
     names, so a caller's arguments must match exactly. P, X, F, E and % take none. */
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      fputc(*p, stderr);
      continue;
    }
    ++p;
    bool is_long = false;
    /* The length mark changes only d, u and x; the other directives ignore it. */
    while (*p == 'l') {
      is_long = true;
      ++p;
    }
    switch (*p) {
      case 'P':
        fprintf(stderr, "%s", program);
        break;
      /* Prints nothing: the link is marked as failed but goes on, so later problems still get
         reported. "%F" is the one that stops it. */
      case 'X':
        g_link.failed = true;
        break;
      case 'F':
        fatal = true;
        break;
      case 'E':
        fprintf(stderr, "%s", kel_errmsg(kel_get_error()));
        break;
      case 'B': {
        kel *obj = va_arg(ap, kel *);
        char label[1024];
        fprintf(stderr, "%s",
                obj != NULL ? object_label(obj, label, sizeof label)
                            : "<internal>");
        break;
      }
      case 'A': {
        kel_section *sec = va_arg(ap, kel_section *);
        fprintf(stderr, "%s", sec != NULL ? sec->name : "*unknown*");
        break;
      }
      case 'V':
        fprintf(stderr, "0x%llx", (unsigned long long)va_arg(ap, kel_vma));
        break;
      /* An entry can lack its howto, or the howto its name; each link is tested before the next is
         followed, and "?" stands in. */
      case 'R': {
        kel_reloc_entry *r = va_arg(ap, kel_reloc_entry *);
        fprintf(stderr, "%s",
                r != NULL && r->howto != NULL && r->howto->name != NULL
                    ? r->howto->name
                    : "?");
        break;
      }
      case 'T':
      case 's':
        fprintf(stderr, "%s", va_arg(ap, const char *));
        break;
      case 'd':
        if (is_long)
          fprintf(stderr, "%ld", va_arg(ap, long));
        else
          fprintf(stderr, "%d", va_arg(ap, int));
        break;
      case 'u':
        if (is_long)
          fprintf(stderr, "%lu", va_arg(ap, unsigned long));
        else
          fprintf(stderr, "%u", va_arg(ap, unsigned));
        break;
      case 'x':
        if (is_long)
          fprintf(stderr, "%lx", va_arg(ap, unsigned long));
        else
          fprintf(stderr, "%x", va_arg(ap, unsigned));
        break;
      case '%':
        fputc('%', stderr);
        break;
      /* The format ended inside a directive. Stepping back lets the loop's own ++p land on the
         terminator instead of beyond it: "50%" prints "50" and stops. */
      case '\0':
        --p;
        break;
      /* An unknown directive is printed as text and takes no argument, so an argument passed for
         it would be read by the next directive. */
      default:
        fputc('%', stderr);
        fputc(*p, stderr);
        break;
    }
  }
  if (fatal) {
    /* "%F": the link stops here.  */
    fflush(stderr);
    /* exit does not return to the library or to the caller of the link, so the output has to be
       dealt with here first. */
    abandon_output(&g_link);
    exit(1);
  }
}

static void einfo(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vformat(format, ap);
  va_end(ap);
}

/* Notes of the link; "%!" notes that an as-needed library became needed
   (its name, the object that referred to it, the symbol), which this
   linker does not print.  */
static void note_message(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  /* The whole format must equal "%!". vformat has no such directive and would print those two
     characters as they are. */
  if (strcmp(format, "%!") == 0) {
    va_end(ap);
    return;
  }
  vformat(format, ap);
  va_end(ap);
}

/* The same directives for the rest of the program, so here too "%X" marks the link as failed and
   "%F" ends the process. */
void report(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vformat(format, ap);
  va_end(ap);
}

/* ---- The callbacks ---- */

static bool add_archive_member(kel_link_info *info, kel *member,
                               const char *name, kel **substitute) {
  link_state *s = &g_link;
  (void)substitute;
  /* Explaining why a member was pulled in is optional; without the stream the member is only added
     and traced. */
  if (s->why != NULL) {
    kel_link_hash_entry *h =
        kel_link_hash_lookup(info->link_hash, name, false, false, true);
    /* Two buffers, because both labels are still needed when the single fprintf below runs. */
    char ref[1024], got[1024];
    const char *reference = "<internal>";
    /* u.undef may be read only while the symbol is still undefined, hence the type test first. If
       no referring object is known, a name equal to the entry symbol is put down to "--entry", and
       anything else to "<internal>". */
    if (h != NULL && (h->type == kel_link_hash_undefined ||
                      h->type == kel_link_hash_undefweak) &&
        h->u.undef.first_ref != NULL)
      reference = object_label(h->u.undef.first_ref, ref, sizeof ref);
    else if (s->entry != NULL && strcmp(name, s->entry) == 0)
      reference = "--entry";
    fprintf(s->why, "%s\t%s\t%s\n", reference,
            object_label(member, got, sizeof got), name);
  }
  append_input(s, member);
  trace_object(s, member);
  return true;
}

static void multiple_definition(kel_link_info *info, kel_link_hash_entry *h,
                                kel *new_obj, kel_section *new_section,
                                kel_vma new_value) {
  (void)info;
  /* A definition in a COFF duplicate section the link left out is no
     second definition.  */
  if (new_section != NULL && new_section->output_section == kel_abs_section_ptr &&
      new_obj != NULL && new_obj->target->flavour == kel_flavour_coff)
    return;
  /* The older definition comes from the hash entry and the newer one from the arguments. u.def is
     read without a type test, so H must hold a definition. */
  kel_section *old_section = h->u.def.section;
  kel_vma old_value = h->u.def.value;
  kel *old_obj = old_section != NULL ? old_section->owner : NULL;
  const char *file, *function;
  unsigned line;
  fprintf(stderr, "%s: error: duplicate symbol: %s\n", program,
          h->root.string);
  fprintf(stderr, ">>> defined at ");
  /* The source place is printed only when known; the object line below it appears either way. */
  if (source_place(old_obj, old_section, old_value, &file, &line, &function))
    print_source(file, line);
  fprintf(stderr, "\n>>>            ");
  /* The symbol's name is passed as the function, giving "a.o:(foo)". The new definition passes
     none and shows its section and offset, as in "b.o:(.text+0x20)". */
  print_place(old_obj, old_section, old_value, h->root.string);
  fprintf(stderr, "\n>>> defined at ");
  if (source_place(new_obj, new_section, new_value, &file, &line, &function))
    print_source(file, line);
  fprintf(stderr, "\n>>>            ");
  print_place(new_obj, new_section, new_value, NULL);
  fprintf(stderr, "\n");
  /* The link is only marked as failed, so further duplicates can be reported in the same run. The
     early return above leaves the mark alone. */
  g_link.failed = true;
}

static void multiple_common(kel_link_info *info, kel_link_hash_entry *h,
                            kel *obj, kel_link_hash_type kind,
                            kel_vma size) {
  /* Commons merge silently, as the usual linkers do by default.  */
  (void)info, (void)h, (void)obj, (void)kind, (void)size;
}

/* A warning only: the element is dropped and the link is not marked as failed. */
static void add_to_set(kel_link_info *info, kel_link_hash_entry *h,
                       kel_reloc_code code, kel *obj, kel_section *sec,
                       kel_vma value) {
  (void)info, (void)code, (void)sec, (void)value;
  char label[1024];
  fprintf(stderr, "%s: warning: %s: set element %s ignored\n", program,
          object_label(obj, label, sizeof label), h->root.string);
}

/* Nothing is recorded here. In a final ELF link, .ctors and .dtors sections reach the output
   through output_name in elf.c, which maps them to .init_array and .fini_array. */
static void constructor(kel_link_info *info, bool is_constructor,
                        const char *name, kel *obj, kel_section *sec,
                        kel_vma value) {
  (void)info, (void)is_constructor, (void)name, (void)obj, (void)sec,
      (void)value;
}

static void warning(kel_link_info *info, const char *text, const char *name,
                    kel *obj, kel_section *sec, kel_vma address) {
  (void)info, (void)name;
  fprintf(stderr, "%s: warning: ", program);
  if (obj != NULL) {
    print_place(obj, sec, address, NULL);
    fprintf(stderr, ": ");
  }
  fprintf(stderr, "%s\n", text);
}

static void undefined_symbol(kel_link_info *info, const char *name, kel *obj,
                             kel_section *sec, kel_vma address,
                             bool is_error) {
  (void)info;
  const char *file, *function;
  unsigned line;
  fprintf(stderr, "%s: %s: undefined symbol: %s\n", program,
          is_error ? "error" : "warning", name);
  bool known = source_place(obj, sec, address, &file, &line, &function);
  fprintf(stderr, ">>> referenced by ");
  if (known) print_source(file, line);
  fprintf(stderr, "\n>>>               ");
  /* FUNCTION is null when the line information gave none, and print_place then falls back to the
     section and offset. */
  print_place(obj, sec, address, function);
  fprintf(stderr, "\n");
  /* A symbol reported as a mere warning must not fail the link. */
  if (is_error) g_link.failed = true;
}

static void reloc_overflow(kel_link_info *info, kel_link_hash_entry *h,
                           const char *name, const char *reloc_name,
                           kel_vma addend, kel *obj, kel_section *sec,
                           kel_vma address) {
  (void)info, (void)h, (void)addend;
  fprintf(stderr, "%s: error: ", program);
  print_place(obj, sec, address, NULL);
  /* A relocation without a symbol name is shown as ''. */
  fprintf(stderr, ": relocation %s out of range; references '%s'\n",
          reloc_name, name != NULL ? name : "");
  g_link.failed = true;
}

static void reloc_dangerous(kel_link_info *info, const char *message,
                            kel *obj, kel_section *sec, kel_vma address) {
  (void)info;
  fprintf(stderr, "%s: error: ", program);
  print_place(obj, sec, address, NULL);
  fprintf(stderr, ": %s\n", message);
  g_link.failed = true;
}

static void unattached_reloc(kel_link_info *info, const char *name, kel *obj,
                             kel_section *sec, kel_vma address) {
  (void)info;
  fprintf(stderr, "%s: error: ", program);
  /* Without an object there is no place to print, and the message follows "error: " directly. */
  if (obj != NULL) {
    print_place(obj, sec, address, NULL);
    fprintf(stderr, ": ");
  }
  fprintf(stderr, "relocation against '%s' is not attached\n", name);
  g_link.failed = true;
}

static bool notice(kel_link_info *info, kel_link_hash_entry *h,
                   kel_link_hash_entry *target, kel *obj, kel_section *sec,
                   kel_vma value, uint32_t flags) {
  (void)info, (void)h, (void)target, (void)obj, (void)sec, (void)value,
      (void)flags;
  return true;
}

/* Gives its slot in the table a function that can be called, instead of a null pointer. */
static void spare_callback(void) {}

static bool new_segment_override(kel_link_info *info, kel *out_obj,
                                 kel_section *sec, kel_section *previous,
                                 bool new_segment) {
  (void)info, (void)out_obj, (void)sec, (void)previous;
  /* The proposed decision is handed back unchanged. */
  return new_segment;
}

/* The table lives inside S and info points at it, so S must stay in place for the whole link. The
   callbacks record failures in g_link, so S has to be that same state. */
void install_callbacks(link_state *s) {
  kel_link_callbacks *c = &s->callbacks;
  c->add_archive_member = add_archive_member;
  c->multiple_definition = multiple_definition;
  c->multiple_common = multiple_common;
  c->add_to_set = add_to_set;
  c->constructor = constructor;
  c->warning = warning;
  c->undefined_symbol = undefined_symbol;
  c->reloc_overflow = reloc_overflow;
  c->reloc_dangerous = reloc_dangerous;
  c->unattached_reloc = unattached_reloc;
  c->notice = notice;
  c->einfo = einfo;
  c->spare_callback = spare_callback;
  c->note_message = note_message;
  c->new_segment_override = new_segment_override;
  s->info.callbacks = c;
}
