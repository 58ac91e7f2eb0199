/* kel-dump: opens each file named on the command line and reports what the
   library makes of it.  Without a display option it reads the file whole
   and prints its size, object id, the target it was opened with and the
   format the library recognises.  -f prints the file header (format,
   architecture, flags, start address), -h one row per section, and
   -s -j NAME the contents of section NAME (decompressed when it is stored
   compressed).  "--info" lists the targets and architectures the library
   knows.  Uses only the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>
#include <kel/compress.h>
#include <kel/elf-backend.h>

static const char *program = "kel-dump";

/* What to display for each file.  */
static int show_header;     /* -f */
static int show_sections;   /* -h */
static int show_contents;   /* -s */
static int elf_index;       /* --elf-index: ELF section numbers in -h */
static const char *only_section; /* -j NAME */

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [-f] [-h] [-s [-j NAME]] [--target NAME] FILE...\n"
          "       %s --info\n"
          "Without -f, -h or -s: reads each FILE and prints its size, id,\n"
          "target and format.\n"
          "  -f, --file-headers     the file header of each FILE\n"
          "  -h, --section-headers  the section table of each FILE\n"
          "  -s, --full-contents    the contents of the sections (with -j,\n"
          "                         of section NAME only)\n"
          "  -j, --section NAME     the section -s shows\n"
          "  --elf-index            number ELF sections by their header index\n"
          "  --target NAME          open the files with the target NAME\n"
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

/* Reads the whole object; -1 when a read fails.  */
static long long read_whole(kel *abfd) {
  static unsigned char buf[1 << 16];
  long long total = 0;
  if (kel_seek(abfd, 0, SEEK_SET) != 0) return -1;
  for (;;) {
    kel_file_ptr got = kel_bread(buf, sizeof buf, abfd);
    if (got < 0) return -1;
    total += got;
    if ((size_t)got < sizeof buf) break;
  }
  return total;
}

static void report_format(kel *abfd, const char *name, const char *kind) {
  printf("%s: %s, file format %s\n", name, kind,
         abfd->target != NULL ? abfd->target->name : "(none)");
}


/* ---- Displays ---- */

static int is_elf(const kel *abfd) {
  return abfd->target != NULL && abfd->target->flavour == kel_flavour_elf &&
         abfd->format_data != NULL;
}

/* The address width of the object in hex digits.  */
static int vma_digits(kel *abfd) { return kel_get_arch_size(abfd) > 32 ? 16 : 8; }

static void print_vma(kel *abfd, kel_vma v) {
  const int w = vma_digits(abfd);
  if (w == 8) v &= 0xffffffffu;
  printf("%0*llx", w, (unsigned long long)v);
}

static void print_file_header(kel *abfd) {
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
  const uint32_t flags = abfd->flags & shown;
  printf("architecture: %s, flags 0x%08x:\n", kel_printable_name(abfd),
         (unsigned)flags);
  const char *sep = "";
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (flags & names[i].flag) {
      printf("%s%s", sep, names[i].name);
      sep = ", ";
    }
  printf("\nstart address 0x");
  print_vma(abfd, abfd->start_address);
  printf("\n");
  if (is_elf(abfd)) {
    const kel_elf_object_data *t = kel_elf_tdata(abfd);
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

static void print_sections(kel *abfd) {
  const int w = vma_digits(abfd);
  printf("Sections:\n");
  printf("Idx Name          %-*s  %-*s  %-*s  File off  Algn\n", w, "Size", w,
         "VMA", w, "LMA");
  for (kel_section *sec = abfd->first_section; sec != NULL; sec = sec->next) {
    long idx = sec->index;
    if (elf_index && is_elf(abfd) && sec->format_data != NULL)
      idx = kel_elf_section_data_of(sec)->this_idx;
    printf("%3ld %-13s ", idx, sec->name);
    print_vma(abfd, sec->size);
    printf("  ");
    print_vma(abfd, sec->vma);
    printf("  ");
    print_vma(abfd, sec->lma);
    printf("  %08llx  2**%u\n", (unsigned long long)sec->file_offset,
           (unsigned)sec->alignment_power);
    printf("                  ");
    print_section_flags(sec);
  }
}

static int print_contents(kel *abfd, const char *name) {
  int status = 0;
  int found = 0;
  for (kel_section *sec = abfd->first_section; sec != NULL; sec = sec->next) {
    if (name != NULL ? strcmp(sec->name, name) != 0
                     : (sec->flags & KEL_SEC_HAS_CONTENTS) == 0)
      continue;
    found = 1;
    if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0 || sec->size == 0) {
      printf("Section '%s' has no contents\n", sec->name);
      continue;
    }
    uint8_t *data = NULL;
    if (!kel_get_full_section_contents(abfd, sec, &data)) {
      fprintf(stderr, "%s: %s: section %s: %s\n", program, abfd->filename,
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
            "found in any input file\n", program, abfd->filename, name);
    status = 1;
  }
  return status;
}

/* Recognises ABFD as an object (or core file) and shows what was asked.  */
static int display(kel *abfd, const char *name) {
  char **matching = NULL;
  kel_set_error(kel_error_none);
  if (show_contents) abfd->flags |= KEL_FLAG_DECOMPRESS;
  if (!kel_check_format_matches(abfd, kel_format_object, &matching)) {
    const kel_error err = kel_get_error();
    if (err == kel_error_file_ambiguous) {
      print_ambiguous(name, matching);
      return 1;
    }
    free(matching);
    if (!kel_check_format(abfd, kel_format_core)) {
      fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(err));
      return 1;
    }
  } else {
    free(matching);
  }
  int status = 0;
  printf("\n%s:     file format %s\n", name, abfd->target->name);
  if (show_header) print_file_header(abfd);
  else printf("\n");
  if (show_sections) print_sections(abfd);
  if (show_contents) status |= print_contents(abfd, only_section);
  return status;
}

static int dump(const char *name, const char *target) {
  kel *abfd = kel_openr(name, target);
  if (abfd == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    return 1;
  }

  int status = 0;
  if (show_header || show_sections || show_contents) {
    status = display(abfd, name);
    if (!kel_close(abfd)) {
      fprintf(stderr, "%s: %s: %s\n", program, name,
              kel_errmsg(kel_get_error()));
      status = 1;
    }
    return status;
  }
  kel_set_error(kel_error_none);
  const long long size = read_whole(abfd);
  if (size < 0) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    kel_close(abfd);
    return 1;
  }
  printf("%s: size %lld, id %u, target %s\n", name, size, (unsigned)abfd->id,
         abfd->target != NULL ? abfd->target->name : "(none)");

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
    if (kel_check_format_matches(abfd, kinds[i].format, &matching)) {
      report_format(abfd, name, kinds[i].kind);
      free(matching);
      recognised = 1;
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
  if (!kel_close(abfd)) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    status = 1;
  }
  return status;
}

int main(int argc, char **argv) {
  const char *target = NULL;
  int files = 0;
  int options_done = 0;
  kel_init();
  kel_set_error_program_name(program);
  /* Options first; every other argument names a file.  */
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (options_done || arg[0] != '-') {
      argv[++files] = argv[i];
    } else if (strcmp(arg, "--") == 0) {
      options_done = 1;
    } else if (strcmp(arg, "--info") == 0 || strcmp(arg, "-i") == 0) {
      return info();
    } else if (strcmp(arg, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "-f") == 0 || strcmp(arg, "--file-headers") == 0) {
      show_header = 1;
    } else if (strcmp(arg, "-h") == 0 ||
               strcmp(arg, "--section-headers") == 0) {
      show_sections = 1;
    } else if (strcmp(arg, "-s") == 0 || strcmp(arg, "--full-contents") == 0) {
      show_contents = 1;
    } else if ((strcmp(arg, "-j") == 0 || strcmp(arg, "--section") == 0) &&
               i + 1 < argc) {
      only_section = argv[++i];
    } else if (strncmp(arg, "--section=", 10) == 0) {
      only_section = arg + 10;
    } else if (strcmp(arg, "--elf-index") == 0) {
      elf_index = 1;
    } else if (arg[0] == '-' && arg[1] != '-' && arg[2] != '\0' &&
               strspn(arg + 1, "fhs") == strlen(arg + 1)) {
      /* Grouped short options such as -fh.  */
      for (const char *c = arg + 1; *c; ++c) {
        if (*c == 'f') show_header = 1;
        if (*c == 'h') show_sections = 1;
        if (*c == 's') show_contents = 1;
      }
    } else if (strcmp(arg, "--target") == 0 && i + 1 < argc) {
      target = argv[++i];
    } else if (strncmp(arg, "--target=", 9) == 0) {
      target = arg + 9;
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
  return status;
}
