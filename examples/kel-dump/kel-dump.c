/* kel-dump: opens each file named on the command line, reads it whole,
   and reports its size, object id, the target it was opened with and the
   format the library recognises.  "--info" lists the targets and
   architectures the library knows.  Uses only the public headers.  */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel.h>

static const char *program = "kel-dump";

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [--target NAME] FILE...\n"
          "       %s --info\n"
          "Reads each FILE and prints its size, id, target and format.\n"
          "  --target NAME  open the files with the target NAME\n"
          "  --info         list the known targets and architectures\n",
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

static int dump(const char *name, const char *target) {
  kel *abfd = kel_openr(name, target);
  if (abfd == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, name, kel_errmsg(kel_get_error()));
    return 1;
  }

  int status = 0;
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
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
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
