/* kel-link's options, spelled as the usual linkers spell them.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kel-link.h"

/* Turns the command line into fields of link_state, which the later stages of main read.
   parse_options walks argv once, compares each argument with the known spellings and hands names,
   inputs and -z keywords to small helpers that store them. Some modes live in file-scope variables
   and are copied into each input as it is recorded, so the order of options and inputs matters.
   Choices that depend on several options, such as the kind of output, are made after the walk.
   Most strings are kept as pointers into argv, so argv must outlive the link. */
static void usage(FILE *to) {
  fprintf(to,
          "usage: %s [-o FILE] [-r] [-e SYM] [-u SYM] [-L DIR] [-l NAME] "
          "[--start-group ... --end-group] [--wrap=SYM] [--oformat=FMT] "
          "[-b FMT] [-Ttext=ADDR] [-N] [-n] [-s] [-S] [-x] [-X] [-t] "
          "[--why-extract=FILE] [-m EMULATION] [-static|-pie|-shared] "
          "[-dynamic-linker PATH|--no-dynamic-linker] [-soname NAME] "
          "[-rpath DIR] "
          "[--as-needed] [--whole-archive] [--gc-sections] "
          "[--eh-frame-hdr] [--hash-style=gnu|sysv|both] [-z KEYWORD] "
          "[--version-script=FILE] [--dynamic-list=FILE] "
          "[--subsystem console|windows] [--image-base=N] [--stack R[,C]] "
          "[--heap R[,C]] [--write-base-relocs=FILE] inputs...\n",
          program);
}

/* The value of option NAME at argv[*i]: "NAME=V", "NAMEV" (when JOINED)
   or "NAME V".  Null when argv[*i] is not this option.  */
static const char *option_value(int argc, char **argv, int *i,
                                const char *name, bool joined) {
  /* A match is more than a shared prefix: the character after NAME decides. For "-rpath", the
     argument "-rpath=/a" gives "/a", "-rpath" takes the next argument, and "-rpath-link" gives
     null because '-' follows and the option is not joined. */
  const char *a = argv[*i];
  size_t n = strlen(name);
  if (strncmp(a, name, n) != 0) return NULL;
  /* This test comes before the joined one, so "-o=x" names the output "x" and not "=x". A bare
     "NAME=" gives an empty string, not null, so callers that need a number test for it themselves. */
  if (a[n] == '=') return a + n + 1;
  if (a[n] != '\0') return joined ? a + n : NULL;
  /* A null return means "not this option" and would send the caller on to try other names, so a
     missing value ends the program here instead. */
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: error: %s: missing argument\n", program, name);
    exit(1);
  }
  /* Moving the caller's index makes the loop in parse_options step over the value. The value is
     taken whatever it looks like: "-o -r" names the output "-r" and does not ask for a relocatable
     link. */
  return argv[++*i];
}

/* Modes that apply to the inputs named after them.  */
static bool as_needed, whole_archive, static_only;

/* Appends one input or group marker in command-line order. NAME and FORMAT are stored as pointers,
   not copied; group markers pass null for both. */
static void add_item(link_state *s, input_kind kind, const char *name,
                     const char *format) {
  if (s->item_count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many inputs\n", program);
    exit(1);
  }
  s->items[s->item_count].kind = kind;
  s->items[s->item_count].name = name;
  s->items[s->item_count].format = format;
  /* The modes are copied now, so a later switch leaves this item alone. With "--as-needed -la
     --no-as-needed -lb", a is recorded with as_needed true and b with false. */
  s->items[s->item_count].as_needed = as_needed;
  s->items[s->item_count].whole_archive = whole_archive;
  s->items[s->item_count].static_only = static_only;
  ++s->item_count;
}

/* Shared by the --wrap, -u and -L lists. LIST must have room for MAX_ITEMS entries, as that is the
   only bound checked. Duplicates are kept, in the order given. */
static void add_name(const char **list, int *count, const char *name) {
  if (*count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many names\n", program);
    exit(1);
  }
  list[(*count)++] = name;
}

/* Collects repeated -rpath options into one colon-separated string on the heap, which main frees
   at the end. */
static bool add_rpath(link_state *s, const char *dir) {
  size_t old = s->rpath != NULL ? strlen(s->rpath) : 0;
  /* The two extra bytes are for the colon and the terminating NUL. Adding "/b" to "/a" asks for 2
     + 2 + 2 = 6 bytes, just enough for "/a:/b" and its NUL. The result goes into a local first,
     because a failed realloc leaves the old block allocated and s->rpath must still point to it. */
  char *joined = realloc(s->rpath, old + strlen(dir) + 2);
  if (joined == NULL) return false;
  if (old != 0) joined[old++] = ':';
  strcpy(joined + old, dir);
  s->rpath = joined;
  return true;
}

/* -z KEYWORD.  */
/* -z call-nop=: the byte that pads a call the link makes direct, before
   the call (prefix-addr 0x67, prefix-nop 0x90, prefix-BYTE) or after it
   (suffix-nop, suffix-BYTE).  */
static bool call_nop(link_state *s, const char *v) {
  /* Both prefixes are seven characters long, which is why one skip of 7 below serves either.
     "suffix-0x90" leaves "0x90" and sets suffix to true. */
  const bool suffix = strncmp(v, "suffix-", 7) == 0;
  if (!suffix && strncmp(v, "prefix-", 7) != 0) goto bad;
  v += 7;
  int byte;
  /* The name "addr" is accepted only before the call. After "suffix-" it falls through to the
     number parser, which converts nothing and rejects it. */
  if (strcmp(v, "addr") == 0 && !suffix)
    byte = 0x67;
  else if (strcmp(v, "nop") == 0)
    byte = 0x90;
  else {
    char *end;
    unsigned long b = strtoul(v, &end, 0);
    /* The whole text must be a number that fits a byte: an empty value, trailing characters as in
       "12x", and 256 or more are all refused. Base 0 lets the number be decimal, octal or
       hexadecimal. */
    if (*v == '\0' || *end != '\0' || b > 0xff) goto bad;
    byte = (int)b;
  }
  /* Nothing is stored until the value has passed every test. set_elf_options replaces its default
     padding only when this byte is nonzero. */
  s->call_nop_byte = byte;
  s->call_nop_suffix = suffix;
  return true;
bad:
  fprintf(stderr, "%s: error: invalid -z call-nop= value: %s\n", program, v);
  return false;
}

/* Handles one -z keyword. Opposite keywords write the same field, so the last one given wins.
   Keywords match exactly, except "call-nop=", whose nine characters are skipped to reach its
   value. An unknown keyword stops the link rather than being ignored. */
static bool z_option(link_state *s, const char *k) {
  if (strcmp(k, "dynamic-undefined-weak") == 0)
    s->no_dynamic_undefweak = false;
  else if (strcmp(k, "nodynamic-undefined-weak") == 0)
    s->no_dynamic_undefweak = true;
  else if (strncmp(k, "call-nop=", 9) == 0)
    return call_nop(s, k + 9);
  else if (strcmp(k, "relro") == 0)
    s->relro = true;
  else if (strcmp(k, "norelro") == 0)
    s->relro = false;
  else if (strcmp(k, "now") == 0)
    s->now = true;
  else if (strcmp(k, "lazy") == 0)
    s->now = false;
  else if (strcmp(k, "execstack") == 0)
    s->exec_stack = 1;
  else if (strcmp(k, "noexecstack") == 0)
    s->exec_stack = 0;
  else if (strcmp(k, "text") == 0)
    s->text_relocs_ok = false;
  else if (strcmp(k, "notext") == 0)
    s->text_relocs_ok = true;
  else if (strcmp(k, "defs") == 0)
    s->no_undefined = true;
  else if (strcmp(k, "undefs") == 0)
    s->no_undefined = false;
  else if (strcmp(k, "nocopyreloc") == 0)
    s->no_copy_relocs = true;
  else if (strcmp(k, "bndplt") == 0)
    s->bnd_plt = true;
  else {
    fprintf(stderr, "%s: error: unknown -z value: %s\n", program, k);
    return false;
  }
  return true;
}

/* Options that take no part in an ELF link here but that compiler
   drivers pass.  */
static bool ignored_option(const char *a) {
  /* None of these takes a separate value, so dropping one leaves the next argument to be parsed by
     itself. */
  static const char *const names[] = {"--no-add-needed", "--add-needed",
                                      "--no-copy-dt-needed-entries",
                                      "--copy-dt-needed-entries",
                                      "--fatal-warnings", "--no-fatal-warnings",
                                      "--color-diagnostics", "-EL"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(a, names[i]) == 0) return true;
  /* Accepts -O0 to -O3 and -Os, but not "-O" or "-O22". The test for an empty a[2] is needed
     because strchr also finds the terminating NUL, and it keeps a[3] from being read past the end
     of "-O". */
  return a[1] == 'O' && a[2] != '\0' && strchr("0123s", a[2]) && a[3] == '\0';
}

/* Fills S from the arguments and returns false after an error. Only fields whose default is not
   zero are set first, so S must start zeroed, as the global g_link does. */
bool parse_options(link_state *s, int argc, char **argv) {
  /* The -b format in force for the files and libraries that follow; null means none was named, and
     "-b default" returns to that. */
  const char *format = NULL;
  s->output_name = "a.out";
  s->relro = true;
  /* Three states: -1 until -z execstack (1) or -z noexecstack (0) is seen. set_elf_options tests
     for 1 and 0 separately, so -1 requests neither. */
  s->exec_stack = -1;
  s->new_dtags = true; /* DT_RUNPATH, as ld.lld writes by default */
  s->output_kind = -1;
  s->strip = KEL_LINK_STRIP_NONE;
  s->discard = KEL_LINK_DISCARD_SEC_MERGE;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v;
    /* A lone "-" is treated as a file name, not as an option. */
    if (a[0] != '-' || a[1] == '\0') {
      add_item(s, INPUT_FILE, a, format);
      continue;
    }
    if (strcmp(a, "--help") == 0) {
      usage(stdout);
      exit(0);
    } else if (strcmp(a, "-r") == 0 || strcmp(a, "--relocatable") == 0)
      s->relocatable = true;
    else if (strcmp(a, "-static") == 0 || strcmp(a, "--static") == 0) {
      /* This sets two things: is_static describes the whole program, while static_only applies to
         the inputs that follow. A later -Bdynamic clears only the second. */
      s->is_static = true;
      static_only = true;
    } else if (strcmp(a, "-Bstatic") == 0 || strcmp(a, "-dn") == 0 ||
               strcmp(a, "-non_shared") == 0)
      static_only = true;
    else if (strcmp(a, "-Bdynamic") == 0 || strcmp(a, "-dy") == 0 ||
             strcmp(a, "-call_shared") == 0)
      static_only = false;
    else if (strcmp(a, "-pie") == 0 || strcmp(a, "--pie") == 0 ||
             strcmp(a, "-pic-executable") == 0)
      s->pie = true;
    else if (strcmp(a, "-no-pie") == 0 || strcmp(a, "--no-pie") == 0)
      s->pie = false;
    else if (strcmp(a, "-shared") == 0 || strcmp(a, "--shared") == 0 ||
             strcmp(a, "-Bshareable") == 0)
      s->shared = true;
    else if (strcmp(a, "--no-dynamic-linker") == 0)
      s->no_dynamic_linker = true;
    else if (strcmp(a, "--as-needed") == 0)
      as_needed = true;
    else if (strcmp(a, "--no-as-needed") == 0)
      as_needed = false;
    else if (strcmp(a, "--whole-archive") == 0)
      whole_archive = true;
    else if (strcmp(a, "--no-whole-archive") == 0)
      whole_archive = false;
    else if (strcmp(a, "--enable-new-dtags") == 0)
      s->new_dtags = true;
    else if (strcmp(a, "--disable-new-dtags") == 0)
      s->new_dtags = false;
    else if (strcmp(a, "--gc-sections") == 0)
      s->gc_sections = true;
    else if (strcmp(a, "--no-gc-sections") == 0)
      s->gc_sections = false;
    else if (strcmp(a, "--print-gc-sections") == 0)
      s->print_gc_sections = true;
    else if (strcmp(a, "--no-print-gc-sections") == 0)
      s->print_gc_sections = false;
    else if (strcmp(a, "--eh-frame-hdr") == 0)
      s->eh_frame_hdr = true;
    else if (strcmp(a, "--no-eh-frame-hdr") == 0)
      s->eh_frame_hdr = false;
    else if (strcmp(a, "--no-undefined") == 0)
      s->no_undefined = true;
    else if (strcmp(a, "--export-dynamic") == 0 || strcmp(a, "-E") == 0)
      s->export_dynamic = true;
    else if (strcmp(a, "--no-export-dynamic") == 0)
      s->export_dynamic = false;
    else if (strcmp(a, "-Bsymbolic") == 0)
      s->bsymbolic = true;
    else if (strcmp(a, "--bnd-plt") == 0)
      s->bnd_plt = true;
    else if (strcmp(a, "--no-ld-generated-unwind-info") == 0)
      s->no_unwind_info = true;
    else if (strcmp(a, "--ld-generated-unwind-info") == 0)
      s->no_unwind_info = false;
    else if (strcmp(a, "--build-id") == 0 ||
             strncmp(a, "--build-id=", 11) == 0)
      fprintf(stderr, "%s: warning: %s ignored: no build ID is computed\n",
              program, a);
    else if (ignored_option(a))
      ;
    else if ((v = option_value(argc, argv, &i, "--hash-style", false))) {
      /* Records that a style was chosen, so the default after the loop does not turn both tables
         on again. "gnu" leaves hash_sysv false, and "both" sets the two flags. */
      s->hash_style_set = true;
      s->hash_sysv = strcmp(v, "sysv") == 0 || strcmp(v, "both") == 0;
      s->hash_gnu = strcmp(v, "gnu") == 0 || strcmp(v, "both") == 0;
      if (!s->hash_sysv && !s->hash_gnu) {
        fprintf(stderr, "%s: error: unknown hash style: %s\n", program, v);
        return false;
      }
    } else if ((v = option_value(argc, argv, &i, "-dynamic-linker", false)) ||
               (v = option_value(argc, argv, &i, "--dynamic-linker", false))) {
      /* Naming an interpreter cancels an earlier --no-dynamic-linker, so the later of the two
         options decides. */
      s->interpreter = v;
      s->no_dynamic_linker = false;
    } else if ((v = option_value(argc, argv, &i, "-soname", false)) ||
             (v = option_value(argc, argv, &i, "--soname", false)))
      s->soname = v;
    else if ((v = option_value(argc, argv, &i, "-rpath", false)) ||
             (v = option_value(argc, argv, &i, "--rpath", false))) {
      /* Repeated directories add up here, unlike options such as -soname, where the last value
         replaces the earlier one. */
      if (!add_rpath(s, v)) return false;
    } else if ((v = option_value(argc, argv, &i, "--version-script", false)))
      s->version_script_file = v;
    else if ((v = option_value(argc, argv, &i, "--dynamic-list", false)))
      s->dynamic_list_file = v;
    else if ((v = option_value(argc, argv, &i, "--subsystem", false))) {
      /* These are the subsystem numbers of the PE optional header: 3 for a console program, 2 for
         a graphical one. */
      if (strcmp(v, "console") == 0)
        s->subsystem = 3;
      else if (strcmp(v, "windows") == 0)
        s->subsystem = 2;
      else {
        fprintf(stderr, "%s: error: unknown subsystem: %s\n", program, v);
        return false;
      }
    } else if ((v = option_value(argc, argv, &i, "--image-base", false))) {
      char *end;
      s->image_base = strtoull(v, &end, 0);
      s->image_base_set = true;
      /* strtoull leaves end at the terminator for an empty string too, so the first test is what
         rejects "--image-base=". */
      if (*v == '\0' || *end != '\0') {
        fprintf(stderr, "%s: error: --image-base: invalid address: %s\n",
                program, v);
        return false;
      }
    } else if ((v = option_value(argc, argv, &i, "--stack", false))) {
      /* The commit size has its own flag because it may be left out of R[,C]. */
      s->stack_set = true;
      if (!pe_parse_sizes("--stack", v, &s->stack_reserve, &s->stack_commit,
                          &s->stack_commit_set))
        return false;
    } else if ((v = option_value(argc, argv, &i, "--heap", false))) {
      s->heap_set = true;
      if (!pe_parse_sizes("--heap", v, &s->heap_reserve, &s->heap_commit,
                          &s->heap_commit_set))
        return false;
    } else if ((v = option_value(argc, argv, &i, "--write-base-relocs", false)))
      s->base_relocs_file = v;
    else if ((v = option_value(argc, argv, &i, "--emulation", false)))
      s->emulation = v;
    else if (strcmp(a, "-s") == 0 || strcmp(a, "--strip-all") == 0)
      s->strip = KEL_LINK_STRIP_ALL;
    else if (strcmp(a, "-S") == 0 || strcmp(a, "--strip-debug") == 0)
      s->strip = KEL_LINK_STRIP_DEBUGGER;
    else if (strcmp(a, "-x") == 0 || strcmp(a, "--discard-all") == 0)
      s->discard = KEL_LINK_DISCARD_ALL;
    else if (strcmp(a, "-X") == 0 || strcmp(a, "--discard-locals") == 0)
      s->discard = KEL_LINK_DISCARD_L;
    else if (strcmp(a, "-N") == 0 || strcmp(a, "--omagic") == 0)
      s->aout_magic = 'N';
    else if (strcmp(a, "-n") == 0 || strcmp(a, "--nmagic") == 0)
      s->aout_magic = 'n';
    else if (strcmp(a, "-t") == 0 || strcmp(a, "--trace") == 0)
      s->trace = true;
    else if (strcmp(a, "--start-group") == 0 || strcmp(a, "-(") == 0)
      add_item(s, GROUP_START, NULL, NULL);
    else if (strcmp(a, "--end-group") == 0 || strcmp(a, "-)") == 0)
      add_item(s, GROUP_END, NULL, NULL);
    else if ((v = option_value(argc, argv, &i, "--why-extract", false)))
      s->why_extract = v;
    else if ((v = option_value(argc, argv, &i, "--oformat", false)))
      s->oformat = v;
    else if ((v = option_value(argc, argv, &i, "--wrap", false)))
      add_name(s->wraps, &s->wrap_count, v);
    else if ((v = option_value(argc, argv, &i, "--entry", false)))
      s->entry = v;
    else if ((v = option_value(argc, argv, &i, "--undefined", false)))
      add_name(s->undefined, &s->undefined_count, v);
    else if ((v = option_value(argc, argv, &i, "--format", false)))
      format = strcmp(v, "default") == 0 ? NULL : v;
    else if ((v = option_value(argc, argv, &i, "-Ttext", false))) {
      char *end;
      s->text_address = strtoull(v, &end, 0);
      /* Kept apart from the address so that an explicit zero still counts. create_output puts its
         default of 0x1020 in a demand-paged a.out only when this is false. */
      s->text_address_set = true;
      if (*v == '\0' || *end != '\0') {
        fprintf(stderr, "%s: error: -Ttext: invalid address: %s\n", program,
                v);
        return false;
      }
    } else if (a[1] == 'z' && (v = option_value(argc, argv, &i, "-z", true))) {
      if (!z_option(s, v)) return false;
    } else if (a[1] == 'h' && (v = option_value(argc, argv, &i, "-h", true)))
      s->soname = v;
    else if (a[1] == 'm' && (v = option_value(argc, argv, &i, "-m", true)))
      s->emulation = v;
    else if (a[1] == 'o' && (v = option_value(argc, argv, &i, "-o", true)))
      s->output_name = v;
    else if (a[1] == 'e' && (v = option_value(argc, argv, &i, "-e", true)))
      s->entry = v;
    else if (a[1] == 'u' && (v = option_value(argc, argv, &i, "-u", true)))
      add_name(s->undefined, &s->undefined_count, v);
    else if (a[1] == 'L' && (v = option_value(argc, argv, &i, "-L", true)))
      add_name(s->search_dirs, &s->search_dir_count, v);
    else if (a[1] == 'l' && (v = option_value(argc, argv, &i, "-l", true)))
      add_item(s, INPUT_LIBRARY, v, format);
    else if (a[1] == 'b' && (v = option_value(argc, argv, &i, "-b", true)))
      format = strcmp(v, "default") == 0 ? NULL : v;
    else {
      fprintf(stderr, "%s: error: unknown argument '%s'\n", program, a);
      usage(stderr);
      return false;
    }
  }
  /* The PE emulations name their output formats.  */
  if (s->oformat == NULL && pe_output(s)) s->oformat = pe_target(s);
  /* Decided after the loop so that option order does not matter: -r outranks -shared, which
     outranks -pie. Both "-pie -shared" and "-shared -pie" give a shared library. With none of them
     the output is a position-dependent executable. */
  if (s->relocatable)
    s->output_kind = KEL_LINK_OUTPUT_RELOCATABLE;
  else if (s->shared)
    s->output_kind = KEL_LINK_OUTPUT_SHARED;
  else if (s->pie)
    s->output_kind = KEL_LINK_OUTPUT_PIE;
  else
    s->output_kind = KEL_LINK_OUTPUT_PDE;
  /* With no --hash-style, both kinds of symbol hash table are requested. */
  if (!s->hash_style_set) s->hash_sysv = s->hash_gnu = true;
  if (s->item_count == 0) {
    fprintf(stderr, "%s: error: no input files\n", program);
    return false;
  }
  return true;
}
