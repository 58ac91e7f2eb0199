/* kel-ar: a small archiver over the library.

     kel-ar [--plugin PATH] [-]OPERATION[MODIFIERS] ARCHIVE [FILE...]

   Operations:
     t  list the members (v: long form with mode, owner, size and date)
     p  print the members' bytes to standard output
     x  extract the members into the current directory
     r  insert the files, replacing members of the same name, and write
        the symbol map
     q  append the files (no replacement), with the symbol map
     s  write the symbol map only (rewrites the archive)
   Modifiers:
     v  verbose          T  make a thin archive
     D  deterministic    c  do not report that the archive is created
   FILE names restrict t, p and x to those members.  The symbol map takes
   the symbols of members the library cannot read itself from the plugin
   PATH (default: the plugins of ../lib/kel-plugins beside this program).

   Uses only the public headers.  */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kel.h>
#include <kel/archive.h>
#include <kel/plugin.h>

static const char *program = "kel-ar";

static void usage(void) {
  fprintf(stderr,
          "Usage: %s [--plugin PATH] [-]{t,p,x,r,q,s}[vTDc] ARCHIVE [FILE...]\n"
          "  t  list members (v: long form)\n"
          "  p  print members\n"
          "  x  extract members\n"
          "  r  insert files, replacing members of the same name\n"
          "  q  append files\n"
          "  s  write the symbol map\n"
          "  T  thin archive   D  deterministic   c  quiet create\n"
          "  --plugin PATH  the plugin that reads members for the symbol map\n",
          program);
}

static void fail_with(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", program, what, kel_errmsg(kel_get_error()));
}

/* The member's name as listed.  */
static const char *member_name(kel *m) {
  if (m->filename != NULL) return m->filename;
  if (m->member_data != NULL && m->member_data->name != NULL)
    return m->member_data->name;
  return "";
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

/* Whether member M was asked for (no FILE arguments: every member).  */
static int wanted(kel *m, int nfiles, char **files) {
  if (nfiles == 0) return 1;
  for (int i = 0; i < nfiles; ++i)
    if (strcmp(files[i], member_name(m)) == 0 ||
        strcmp(base_name(files[i]), base_name(member_name(m))) == 0)
      return 1;
  return 0;
}

static kel *open_archive(const char *name) {
  kel *obj = kel_openr(name, NULL);
  if (obj == NULL) {
    fail_with(name);
    return NULL;
  }
  if (!kel_check_format(obj, kel_format_archive)) {
    fprintf(stderr, "%s: %s: %s\n", program, name,
            kel_get_error() == kel_error_file_not_recognized ||
                    kel_get_error() == kel_error_wrong_format
                ? "file format not recognized as an archive"
                : kel_errmsg(kel_get_error()));
    kel_close(obj);
    return NULL;
  }
  return obj;
}

static void print_mode(mode_t mode) {
  static const char letters[] = "rwxrwxrwx";
  char text[10];
  for (int i = 0; i < 9; ++i)
    text[i] = (mode & (0400u >> i)) != 0 ? letters[i] : '-';
  text[9] = '\0';
  fputs(text, stdout);
}

static int list_member(kel *m, int verbose) {
  if (!verbose) {
    printf("%s\n", member_name(m));
    return 0;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  if (m->target->stat_arch_elt(m, &st) != 0) {
    fail_with(member_name(m));
    return 1;
  }
  char date[64];
  time_t when = st.st_mtime;
  struct tm *tm = localtime(&when);
  if (tm == NULL || strftime(date, sizeof date, "%b %e %H:%M %Y", tm) == 0)
    strcpy(date, "?");
  print_mode(st.st_mode);
  printf(" %ld/%ld %6llu %s %s\n", (long)st.st_uid, (long)st.st_gid,
         (unsigned long long)st.st_size, date, member_name(m));
  return 0;
}

/* Copies the member's bytes to OUT.  */
static int copy_member(kel *m, FILE *out) {
  static unsigned char buf[1 << 16];
  uint64_t left = m->member_data != NULL ? m->member_data->data_size
                                         : kel_get_file_size(m);
  if (kel_seek(m, 0, SEEK_SET) != 0) {
    fail_with(member_name(m));
    return 1;
  }
  while (left > 0) {
    uint64_t want = left < sizeof buf ? left : sizeof buf;
    kel_file_ptr got = kel_bread(buf, want, m);
    if (got != (kel_file_ptr)want) {
      fail_with(member_name(m));
      return 1;
    }
    if (fwrite(buf, 1, (size_t)got, out) != (size_t)got) {
      fprintf(stderr, "%s: write error: %s\n", program, strerror(errno));
      return 1;
    }
    left -= want;
  }
  return 0;
}

static int extract_member(kel *m, int verbose) {
  const char *name = base_name(member_name(m));
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    fprintf(stderr, "%s: %s: unsafe member name\n", program, member_name(m));
    return 1;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  if (m->target->stat_arch_elt(m, &st) != 0) st.st_mode = 0644;
  if (verbose) printf("x - %s\n", name);
  FILE *out = fopen(name, "wb");
  if (out == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
    return 1;
  }
  int rc = copy_member(m, out);
  if (fclose(out) != 0) rc = 1;
  if (rc == 0) chmod(name, st.st_mode & 0777);
  return rc;
}

/* Walks the archive's members, calling OP on each one asked for.  */
static int walk(const char *archive, char op, int verbose, int nfiles,
                char **files) {
  kel *obj = open_archive(archive);
  if (obj == NULL) return 1;
  int rc = 0;
  kel *m = NULL;
  for (;;) {
    m = kel_openr_next_archived_file(obj, m);
    if (m == NULL) {
      if (kel_get_error() != kel_error_no_more_archived_files) {
        fail_with(archive);
        rc = 1;
      }
      break;
    }
    if (!wanted(m, nfiles, files)) continue;
    if (op == 't')
      rc |= list_member(m, verbose);
    else if (op == 'p') {
      if (verbose) printf("\n<%s>\n\n", member_name(m));
      rc |= copy_member(m, stdout);
    } else
      rc |= extract_member(m, verbose);
  }
  fflush(stdout);
  if (!kel_close(obj)) rc = 1;
  return rc;
}

struct member_list {
  kel **items;
  size_t count, cap;
};

static int push(struct member_list *l, kel *m) {
  if (l->count == l->cap) {
    size_t cap = l->cap ? 2 * l->cap : 16;
    kel **grown = realloc(l->items, cap * sizeof *grown);
    if (grown == NULL) return 0;
    l->items = grown;
    l->cap = cap;
  }
  l->items[l->count++] = m;
  return 1;
}

/* r, q and s: rewrites ARCHIVE with its members (as changed by FILES) and
   a symbol map.  */
static int rewrite(const char *archive, char op, int verbose, int thin,
                   int deterministic, int quiet, int nfiles, char **files) {
  struct member_list old = {0}, added = {0};
  kel *in = NULL;
  int rc = 1;
  struct stat st;
  if (stat(archive, &st) == 0) {
    in = open_archive(archive);
    if (in == NULL) return 1;
    if (in->thin_archive) thin = 1;
    kel *m = NULL;
    while ((m = kel_openr_next_archived_file(in, m)) != NULL)
      if (!push(&old, m)) goto out;
    if (kel_get_error() != kel_error_no_more_archived_files) {
      fail_with(archive);
      goto out;
    }
  } else if (op == 's') {
    fprintf(stderr, "%s: %s: %s\n", program, archive, strerror(errno));
    return 1;
  } else if (!quiet) {
    fprintf(stderr, "%s: creating %s\n", program, archive);
  }

  for (int i = 0; i < nfiles; ++i) {
    kel *m = kel_openr(files[i], NULL);
    if (m == NULL) {
      fail_with(files[i]);
      goto out;
    }
    if (!push(&added, m)) goto out;
    size_t j = 0;
    if (op == 'r')
      for (; j < old.count; ++j)
        if (old.items[j] != NULL &&
            strcmp(base_name(member_name(old.items[j])), base_name(files[i])) ==
                0)
          break;
    if (op == 'r' && j < old.count) {
      if (verbose) printf("r - %s\n", files[i]);
      old.items[j] = m;
    } else {
      if (verbose) printf("a - %s\n", files[i]);
      if (!push(&old, m)) goto out;
    }
  }

  /* Write next to the archive, then move into place.  */
  size_t len = strlen(archive);
  char *tmp = malloc(len + 16);
  if (tmp == NULL) goto out;
  snprintf(tmp, len + 16, "%s.tmp%ld", archive, (long)getpid());
  kel *outa = kel_openw(tmp, NULL);
  if (outa == NULL) {
    fail_with(tmp);
    free(tmp);
    goto out;
  }
  if (!kel_set_format(outa, kel_format_archive)) {
    fail_with(tmp);
    kel_close_all_done(outa);
    unlink(tmp);
    free(tmp);
    goto out;
  }
  outa->has_symbol_map = 1;
  outa->thin_archive = thin ? 1 : 0;
  if (deterministic) outa->flags |= KEL_FLAG_DETERMINISTIC;
  kel *prev = NULL;
  for (size_t j = 0; j < old.count; ++j) {
    kel *m = old.items[j];
    m->next_member = NULL;
    if (prev == NULL)
      kel_set_archive_head(outa, m);
    else
      prev->next_member = m;
    prev = m;
  }
  if (!kel_close(outa)) {
    fail_with(archive);
    kel_close_all_done(outa);
    unlink(tmp);
    free(tmp);
    goto out;
  }
  if (rename(tmp, archive) != 0) {
    fprintf(stderr, "%s: %s: %s\n", program, archive, strerror(errno));
    unlink(tmp);
    free(tmp);
    goto out;
  }
  free(tmp);
  rc = 0;

out:
  for (size_t j = 0; j < old.count; ++j)
    if (old.items[j] != NULL) old.items[j]->next_member = NULL;
  for (size_t j = 0; j < added.count; ++j) kel_close(added.items[j]);
  if (in != NULL && !kel_close(in)) rc = 1;
  free(old.items);
  free(added.items);
  return rc;
}

int main(int argc, char **argv) {
  kel_set_error_program_name(program);
  kel_plugin_set_program_name(argv[0]);
  while (argc > 2 && strcmp(argv[1], "--plugin") == 0) {
    kel_plugin_set_plugin(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    usage();
    return 1;
  }
  const char *ops = argv[1];
  if (*ops == '-') ++ops;
  char op = 0;
  int verbose = 0, thin = 0, deterministic = 0, quiet = 0;
  for (const char *c = ops; *c != '\0'; ++c) {
    switch (*c) {
      case 't': case 'p': case 'x': case 'r': case 'q': case 's':
        if (op != 0 && !(op == 'r' && *c == 's') && !(op == 's' && *c == 'r')) {
          fprintf(stderr, "%s: only one operation may be given\n", program);
          return 1;
        }
        if (op == 0 || *c == 'r') op = *c;
        break;
      case 'v': verbose = 1; break;
      case 'T': thin = 1; break;
      case 'D': deterministic = 1; break;
      case 'U': deterministic = 0; break;
      case 'c': quiet = 1; break;
      case 'u': break;
      default:
        fprintf(stderr, "%s: unknown modifier '%c'\n", program, *c);
        usage();
        return 1;
    }
  }
  if (op == 0) {
    usage();
    return 1;
  }
  const char *archive = argv[2];
  int nfiles = argc - 3;
  char **files = argv + 3;
  if (op == 't' || op == 'p' || op == 'x')
    return walk(archive, op, verbose, nfiles, files);
  return rewrite(archive, op, verbose, thin, deterministic, quiet, nfiles,
                 files);
}
