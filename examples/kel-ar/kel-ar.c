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
     D  deterministic    U  not deterministic
     c  do not report that the archive is created
   FILE names restrict t, p and x to those members.  The symbol map takes
   the symbols of members the library cannot read itself from the plugin
   PATH (default: the plugins of ../lib/kel-plugins beside this program).

   Files are never written in place: an extracted member and a rewritten
   archive are written to a temporary file in the destination's folder
   (a rewritten archive flushed to disk) and renamed over the destination
   only once complete, so that a failure, a file-size limit or an
   interrupt leaves the old file as it was and no temporary file behind.
   A destination that is a device or a pipe is written where it is.

   Uses only the public headers and the clients' common helpers.  */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <kel.h>
#include <kel/archive.h>
#include <kel/plugin.h>

#include "../common/replace-file.h"

static const char *program = "kel-ar";

static void usage(FILE *to) {
  fprintf(to,
          "Usage: %s [--plugin PATH] [--format=bsd] [-]{t,p,x,r,q,s}[vTDUc] ARCHIVE [FILE...]\n"
          "Operations:\n"
          "  t  list the members (v: long form)\n"
          "  p  print the members' bytes\n"
          "  x  extract the members into the current directory\n"
          "  r  insert the files, replacing members of the same name\n"
          "  q  append the files\n"
          "  s  write the symbol map\n"
          "Modifiers:\n"
          "  v  verbose   T  thin archive\n"
          "  D  deterministic   U  not deterministic\n"
          "  c  do not report creating the archive\n"
          "FILE names restrict t, p and x to those members.\n"
          "  --plugin PATH  the plugin that reads members for the symbol map\n"
          "  --format=bsd  write a BSD archive with an a.out symbol map\n"
          "  --help  print this text\n",
          program);
}

static void fail_with(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", program, what, kel_errmsg(kel_get_error()));
}

static void fail_errno(const char *what, int err) {
  fprintf(stderr, "%s: %s: %s\n", program, what, strerror(err));
}

/* ---- Writing files ---- */

/* Flushes the folder holding PATH to disk, so that a rename into it
   lasts.  */
static int sync_folder(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  if (slash == NULL) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    size_t len = (size_t)(slash - path);
    if (len >= sizeof dir) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(dir, path, len);
    dir[len] = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = fsync(fd);
  /* Some file systems cannot flush a folder: nothing is lost by that.  */
  if (r != 0 && (errno == EINVAL || errno == EROFS)) r = 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return r;
}

static int write_all(int fd, const void *buf, size_t size) {
  const char *p = buf;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

/* ---- Members ---- */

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

/* The FILE argument M answers to, or -1 (no FILE arguments: 0).  */
static int wanted(kel *m, int nfiles, char **files) {
  if (nfiles == 0) return 0;
  for (int i = 0; i < nfiles; ++i)
    if (strcmp(files[i], member_name(m)) == 0 ||
        strcmp(base_name(files[i]), base_name(member_name(m))) == 0)
      return i;
  return -1;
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

/* Copies the member's bytes to the descriptor FD.  */
static int copy_member(kel *m, int fd, const char *dest) {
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
      if (got >= 0) kel_set_error(kel_error_file_truncated);
      fail_with(member_name(m));
      return 1;
    }
    if (write_all(fd, buf, (size_t)got) != 0) {
      fail_errno(dest, errno);
      return 1;
    }
    left -= want;
  }
  return 0;
}

/* Extracts M into the current folder: the bytes go to a temporary file
   that replaces the destination only once it is complete.  */
static int extract_member(kel *m, int verbose) {
  const char *name = base_name(member_name(m));
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    fprintf(stderr, "%s: %s: unsafe member name\n", program, member_name(m));
    return 1;
  }
  /* The destination may be the very file the member is read from (the
     member of a thin archive, run in the folder of its members).  */
  struct stat dest, src;
  if (stat(name, &dest) == 0 && kel_stat(m, &src) == 0 &&
      dest.st_dev == src.st_dev && dest.st_ino == src.st_ino) {
    fprintf(stderr, "%s: %s: is the file the member is read from; skipped\n",
            program, name);
    return 0;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  if (m->target->stat_arch_elt(m, &st) != 0) st.st_mode = 0644;
  if (verbose) printf("x - %s\n", name);
  replacement out;
  if (!replacement_begin(&out, name)) {
    fail_errno(name, errno);
    return 1;
  }
  int fd = replacement_take_fd(&out);
  if (fd == -1 && (fd = open(name, O_WRONLY | O_CLOEXEC)) < 0) {
    fail_errno(name, errno);
    return 1;
  }
  int rc = copy_member(m, fd, name);
  if (close(fd) != 0 && rc == 0) {
    fail_errno(name, errno);
    rc = 1;
  }
  if (rc != 0) {
    replacement_abandon(&out);
  } else if (!replacement_commit(&out, (int)(st.st_mode & 0777))) {
    fail_errno(name, errno);
    rc = 1;
  }
  return rc;
}

/* Walks the archive's members, calling OP on each one asked for; a FILE
   that names no member is reported.  */
static int walk(const char *archive, char op, int verbose, int nfiles,
                char **files) {
  kel *obj = open_archive(archive);
  if (obj == NULL) return 1;
  char *found = calloc((size_t)nfiles + 1, 1);
  if (found == NULL) {
    fail_errno(archive, ENOMEM);
    kel_close(obj);
    return 1;
  }
  int rc = 0, complete = 0;
  kel *m = NULL;
  for (;;) {
    m = kel_openr_next_archived_file(obj, m);
    if (m == NULL) {
      if (kel_get_error() != kel_error_no_more_archived_files) {
        fail_with(archive);
        rc = 1;
      } else {
        complete = 1;
      }
      break;
    }
    const int which = wanted(m, nfiles, files);
    if (which < 0) continue;
    found[which] = 1;
    if (op == 't') {
      rc |= list_member(m, verbose);
    } else if (op == 'p') {
      if (verbose) printf("\n<%s>\n\n", member_name(m));
      fflush(stdout);
      rc |= copy_member(m, STDOUT_FILENO, "standard output");
    } else {
      rc |= extract_member(m, verbose);
    }
  }
  fflush(stdout);
  if (complete)
    for (int i = 0; i < nfiles; ++i)
      if (!found[i]) {
        fprintf(stderr, "%s: no entry %s in archive %s\n", program, files[i],
                archive);
        rc = 1;
      }
  free(found);
  if (!kel_close(obj)) rc = 1;
  return rc;
}

/* ---- Rewriting ---- */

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

/* Members by the last component of their name: open addressing over a
   power-of-two table of indices into a member list (plus one; 0 is a free
   slot).  The first member of a name keeps the slot.  */
struct name_index {
  size_t *slots;
  size_t mask;
};

static size_t hash_name(const char *s) {
  size_t h = 14695981039346656037u;
  for (; *s != '\0'; ++s) h = (h ^ (unsigned char)*s) * 1099511628211u;
  return h;
}

static int index_init(struct name_index *ix, size_t members) {
  size_t n = 16;
  while (n < 2 * members) n *= 2;
  ix->slots = calloc(n, sizeof *ix->slots);
  ix->mask = n - 1;
  return ix->slots != NULL;
}

/* The slot of NAME in IX for list L: holding its member, or free.  */
static size_t *index_slot(struct name_index *ix, const struct member_list *l,
                          const char *name) {
  for (size_t i = hash_name(name) & ix->mask;; i = (i + 1) & ix->mask) {
    size_t *slot = &ix->slots[i];
    if (*slot == 0 ||
        strcmp(base_name(member_name(l->items[*slot - 1])), name) == 0)
      return slot;
  }
}

/* ---- Input files ----

   The files to insert reach the library through caller stream operations
   instead of one open stream each: the status taken when the file is
   named answers every status request, and a small file is read whole on
   its first read and served from memory after that (the symbol map and
   the copy into the archive both read it), so that inserting thousands
   of small files costs a status, an open, a read and a close each.
   Larger files are read where they lie, through one descriptor at a
   time.  */

struct input_file {
  char *path;
  struct stat st;
  unsigned char *bytes; /* the whole file once read, or null */
  size_t held;          /* bytes in BYTES */
  int fd;               /* a larger file's descriptor, or -1 */
};

enum { small_file = 1 << 20 };
static const size_t memory_budget = (size_t)256 << 20;
static size_t memory_held;
static struct input_file *reading; /* the file whose descriptor is open */

static void *input_open(kel *obj, void *closure) {
  (void)obj;
  return closure;
}

static int load_whole(struct input_file *f) {
  const size_t size = (size_t)f->st.st_size;
  unsigned char *bytes = malloc(size + 1);
  if (bytes == NULL) {
    errno = ENOMEM;
    return -1;
  }
  int fd = open(f->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    free(bytes);
    return -1;
  }
  /* A file that has shrunk since its status was taken ends early; the
     library sees the short read.  */
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      free(bytes);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  f->bytes = bytes;
  f->held = got;
  memory_held += got;
  return 0;
}

/* A pipe or device has no size until it is read to its end: its bytes
   are read whole (within the memory budget) when the library first asks
   for its status or its contents, and its status then gives their size.  */
static int load_stream(struct input_file *f) {
  if (f->bytes != NULL || S_ISREG(f->st.st_mode)) return 0;
  int fd = open(f->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  unsigned char *bytes = NULL;
  size_t got = 0, cap = 0;
  for (;;) {
    if (got == cap) {
      const size_t grown = cap ? 2 * cap : 1 << 16;
      unsigned char *more;
      if (memory_held + grown > memory_budget ||
          (more = realloc(bytes, grown)) == NULL) {
        close(fd);
        free(bytes);
        errno = memory_held + grown > memory_budget ? EFBIG : ENOMEM;
        return -1;
      }
      bytes = more;
      cap = grown;
    }
    ssize_t n = read(fd, bytes + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      free(bytes);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  f->bytes = bytes;
  f->held = got;
  f->st.st_size = (off_t)got;
  memory_held += got;
  return 0;
}

static int64_t input_pread(kel *obj, void *stream, void *buf, int64_t nbytes,
                           int64_t offset) {
  (void)obj;
  struct input_file *f = stream;
  if (nbytes < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (load_stream(f) != 0) return -1;
  if (f->bytes == NULL && f->fd < 0 && f->st.st_size <= small_file &&
      memory_held + (size_t)f->st.st_size <= memory_budget &&
      load_whole(f) != 0)
    return -1;
  if (f->bytes != NULL) {
    if ((uint64_t)offset >= f->held) return 0;
    size_t n = f->held - (size_t)offset;
    if ((uint64_t)nbytes < n) n = (size_t)nbytes;
    memcpy(buf, f->bytes + offset, n);
    return (int64_t)n;
  }
  if (f->fd < 0) {
    if (reading != NULL && reading != f) {
      close(reading->fd);
      reading->fd = -1;
    }
    f->fd = open(f->path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) return -1;
    reading = f;
  }
  ssize_t n;
  do n = pread(f->fd, buf, (size_t)nbytes, offset);
  while (n < 0 && errno == EINTR);
  return n;
}

/* The file being handed to kel_openr_iovec, and whether the library has
   closed it already (a failed open closes the stream it was given).  */
static struct input_file *opening;
static int opening_closed;

static int input_close(kel *obj, void *stream) {
  (void)obj;
  struct input_file *f = stream;
  if (f == opening) opening_closed = 1;
  if (f->fd >= 0) close(f->fd);
  if (reading == f) reading = NULL;
  memory_held -= f->held;
  free(f->bytes);
  free(f->path);
  free(f);
  return 0;
}

static int input_stat(kel *obj, void *stream, struct stat *sb) {
  (void)obj;
  struct input_file *f = stream;
  if (load_stream(f) != 0) return -1;
  *sb = f->st;
  return 0;
}

/* Whether a plugin may claim input files: one was named, or the plugin
   folder beside this program exists.  A plugin reads a file through its
   descriptor, which the caller streams below do not have, so such inputs
   are opened by name.  */
static int plugins_possible;

static int plugin_folder_exists(void) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = '\0';
  char *slash = strrchr(self, '/');
  if (slash == NULL) return 0;
  *slash = '\0';
  char folder[PATH_MAX + 32];
  snprintf(folder, sizeof folder, "%s/../lib/kel-plugins", self);
  struct stat st;
  return stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Opens an input file for the archive.  */
static kel *open_input(const char *file) {
  struct input_file *f = calloc(1, sizeof *f);
  if (f == NULL || (f->path = strdup(file)) == NULL) {
    free(f);
    fail_errno(file, ENOMEM);
    return NULL;
  }
  f->fd = -1;
  if (stat(file, &f->st) != 0 || S_ISDIR(f->st.st_mode)) {
    fail_errno(file, S_ISDIR(f->st.st_mode) ? EISDIR : errno);
    free(f->path);
    free(f);
    return NULL;
  }
  if (plugins_possible) {
    free(f->path);
    free(f);
    kel *m = kel_openr(file, NULL);
    if (m == NULL) fail_with(file);
    return m;
  }
  opening = f;
  opening_closed = 0;
  kel *m = kel_openr_iovec(file, NULL, input_open, f, input_pread,
                           input_close, input_stat);
  opening = NULL;
  if (m == NULL) {
    fail_with(file);
    if (!opening_closed) {
      free(f->path);
      free(f);
    }
  }
  return m;
}

/* The target of written archives: null for the default, the a.out target
   for BSD archives (--format=bsd).  */
static const char *archive_target = NULL;

/* Writes the archive into a temporary file beside DEST (the archive's
   own file, links followed) and moves it into place.  */

static int write_archive(const char *archive, const char *dest, mode_t mode,
                         const struct member_list *members, int thin,
                         int deterministic) {
  replacement out;
  if (!replacement_begin(&out, dest)) {
    fail_errno(archive, errno);
    return 1;
  }
  /* A temporary file is flushed to disk before it replaces the archive; a
     device or pipe is written where it is.  */
  const int fd = replacement_take_fd(&out);
  int sync_fd = -1;
  if (fd != -1 && (sync_fd = dup(fd)) < 0) {
    fail_errno(archive, errno);
    close(fd);
    replacement_abandon(&out);
    return 1;
  }
  /* Named as the archive itself: a thin archive's members are recorded
     relative to its folder.  */
  kel *outa = fd != -1 ? kel_fdopenw(dest, archive_target, fd)
                       : kel_openw(dest, archive_target);
  if (outa == NULL) {
    fail_with(archive);
    if (sync_fd != -1) close(sync_fd);
    replacement_abandon(&out);
    return 1;
  }
  if (!kel_set_format(outa, kel_format_archive)) {
    fail_with(archive);
    kel_close_all_done(outa);
    if (sync_fd != -1) close(sync_fd);
    replacement_abandon(&out);
    return 1;
  }
  outa->has_symbol_map = 1;
  outa->thin_archive = thin ? 1 : 0;
  if (deterministic) outa->flags |= KEL_FLAG_DETERMINISTIC;
  kel *prev = NULL;
  for (size_t j = 0; j < members->count; ++j) {
    kel *m = members->items[j];
    m->next_member = NULL;
    if (prev == NULL)
      kel_set_archive_head(outa, m);
    else
      prev->next_member = m;
    prev = m;
  }
  /* A failed close leaves the object alive (nothing written is trusted):
     it is released here.  */
  if (!kel_close(outa)) {
    fail_with(archive);
    replacement_abandon(&out);
    if (sync_fd != -1) close(sync_fd);
    kel_close_all_done(outa);
    return 1;
  }
  if (sync_fd == -1) return 0;
  if (fsync(sync_fd) != 0) {
    fail_errno(archive, errno);
    close(sync_fd);
    replacement_abandon(&out);
    return 1;
  }
  if (close(sync_fd) != 0) {
    fail_errno(archive, errno);
    replacement_abandon(&out);
    return 1;
  }
  if (!replacement_commit(&out, (int)mode)) {
    fail_errno(archive, errno);
    return 1;
  }
  if (sync_folder(dest) != 0) {
    fail_errno(archive, errno);
    return 1;
  }
  return 0;
}

/* r, q and s: rewrites ARCHIVE with its members (as changed by FILES) and
   a symbol map.  */
static int rewrite(const char *archive, char op, int verbose, int thin,
                   int deterministic, int quiet, int nfiles, char **files) {
  struct member_list old = {0}, added = {0};
  struct name_index ix = {0};
  kel *in = NULL;
  char *resolved = NULL;
  int rc = 1;

  /* A link is followed: its target is rewritten and the link stays.  */
  const char *dest = archive;
  struct stat st;
  int exists = 0;
  if (lstat(archive, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      resolved = realpath(archive, NULL);
      if (resolved == NULL) {
        fail_errno(archive, errno);
        return 1;
      }
      dest = resolved;
      if (stat(dest, &st) != 0) {
        fail_errno(archive, errno);
        goto out;
      }
    }
    exists = 1;
  } else if (errno != ENOENT || op == 's') {
    fail_errno(archive, errno);
    return 1;
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  /* A device or pipe holds no archive to update: the new archive is
     written to it from nothing.  */
  if (exists && (S_ISREG(st.st_mode) || op == 's')) {
    in = open_archive(archive);
    if (in == NULL) goto out;
    if (in->thin_archive) thin = 1;
    kel *m = NULL;
    while ((m = kel_openr_next_archived_file(in, m)) != NULL)
      if (!push(&old, m)) goto no_memory;
    if (kel_get_error() != kel_error_no_more_archived_files) {
      fail_with(archive);
      goto out;
    }
  }

  if (op == 'r') {
    if (!index_init(&ix, old.count + (size_t)nfiles)) goto no_memory;
    for (size_t j = 0; j < old.count; ++j) {
      size_t *slot = index_slot(&ix, &old, base_name(member_name(old.items[j])));
      if (*slot == 0) *slot = j + 1;
    }
  }
  for (int i = 0; i < nfiles; ++i) {
    kel *m = open_input(files[i]);
    if (m == NULL) goto out;
    if (!push(&added, m)) {
      kel_close(m);
      goto no_memory;
    }
    size_t *slot = op == 'r' ? index_slot(&ix, &old, base_name(files[i])) : NULL;
    if (slot != NULL && *slot != 0) {
      if (verbose) printf("r - %s\n", files[i]);
      old.items[*slot - 1] = m;
    } else {
      if (verbose) printf("a - %s\n", files[i]);
      if (!push(&old, m)) goto no_memory;
      if (slot != NULL) *slot = old.count;
    }
  }

  rc = write_archive(archive, dest, mode, &old, thin, deterministic);
  if (rc == 0 && !exists && !quiet)
    fprintf(stderr, "%s: creating %s\n", program, archive);
  goto out;

no_memory:
  fail_errno(archive, ENOMEM);
  rc = 1;
out:
  for (size_t j = 0; j < old.count; ++j)
    if (old.items[j] != NULL) old.items[j]->next_member = NULL;
  for (size_t j = 0; j < added.count; ++j) kel_close(added.items[j]);
  if (in != NULL && !kel_close(in)) rc = 1;
  free(old.items);
  free(added.items);
  free(ix.slots);
  free(resolved);
  return rc;
}

int main(int argc, char **argv) {
  kel_set_error_program_name(program);
  if (argc >= 2 &&
      (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  kel_plugin_set_program_name(argv[0]);
  plugins_possible = plugin_folder_exists();
  for (;;) {
    if (argc > 2 && strcmp(argv[1], "--plugin") == 0) {
      kel_plugin_set_plugin(argv[2]);
      plugins_possible = 1;
      argv[2] = argv[0];
      argv += 2;
      argc -= 2;
    } else if (argc >= 2 && strncmp(argv[1], "--format=", 9) == 0) {
      const char *f = argv[1] + 9;
      if (strcmp(f, "bsd") == 0)
        archive_target = "a.out-i386-linux";
      else if (strcmp(f, "gnu") != 0 && strcmp(f, "default") != 0) {
        fprintf(stderr, "%s: unknown archive format '%s'\n", program, f);
        usage(stderr);
        return 2;
      }
      argv[1] = argv[0];
      ++argv;
      --argc;
    } else {
      break;
    }
  }
  if (argc < 3) {
    usage(stderr);
    return 2;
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
          usage(stderr);
          return 2;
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
        fprintf(stderr, "%s: unknown %s '%c'\n", program,
                op == 0 ? "operation" : "modifier", *c);
        usage(stderr);
        return 2;
    }
  }
  if (op == 0) {
    fprintf(stderr, "%s: no operation given\n", program);
    usage(stderr);
    return 2;
  }
  const char *archive = argv[2];
  int nfiles = argc - 3;
  char **files = argv + 3;
  if (op == 't' || op == 'p' || op == 'x')
    return walk(archive, op, verbose, nfiles, files);
  return rewrite(archive, op, verbose, thin, deterministic, quiet, nfiles,
                 files);
}
