/* Writing an output in place of a file without ever leaving a half-written
   file there: the output goes to a temporary file in the same folder,
   which replaces the named file only once it is complete.  A file-size
   limit then shows as a failed write rather than ending the program, and
   an interrupting signal (one the caller does not ignore) removes the
   temporary file.  Outputs that are not regular files (devices, pipes)
   are written directly.  Uses only the C library and POSIX; one file of
   each client includes it.  */
#ifndef KEL_EXAMPLES_COMMON_REPLACE_FILE_H
#define KEL_EXAMPLES_COMMON_REPLACE_FILE_H

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef struct replacement {
  const char *path; /* the file to replace */
  char *temp;       /* the temporary file, or null when writing directly */
  int fd;           /* the temporary file's descriptor until taken, or -1 */
} replacement;

/* The temporary file a signal removes (one output at a time).  */
static char *replacement_pending;

static const int replacement_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

static inline void replacement_on_signal(int sig) {
  if (replacement_pending != NULL) unlink(replacement_pending);
  signal(sig, SIG_DFL);
  raise(sig);
}

/* Holds the interrupting signals back while the temporary file and its
   record change together, so that the handler never sees one without the
   other.  */
static inline void replacement_block(sigset_t *old) {
  sigset_t set;
  sigemptyset(&set);
  for (size_t i = 0; i < sizeof replacement_signals / sizeof replacement_signals[0]; ++i)
    sigaddset(&set, replacement_signals[i]);
  sigprocmask(SIG_BLOCK, &set, old);
}

static inline void replacement_unblock(const sigset_t *old) {
  const int saved = errno;
  sigprocmask(SIG_SETMASK, old, NULL);
  errno = saved;
}

/* The handler takes the interrupting signals, except those the caller
   ignores (a program started in the background or immune to hangups
   stays so).  */
static inline void replacement_catch(void) {
  for (size_t i = 0; i < sizeof replacement_signals / sizeof replacement_signals[0]; ++i) {
    struct sigaction old;
    if (sigaction(replacement_signals[i], NULL, &old) == 0 &&
        (old.sa_handler == SIG_IGN || old.sa_handler == replacement_on_signal))
      continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = replacement_on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(replacement_signals[i], &sa, NULL);
  }
}

/* Starts an output for PATH; false (with errno) when no temporary file
   can be made.  */
static inline bool replacement_begin(replacement *r, const char *path) {
  r->path = path;
  r->temp = NULL;
  r->fd = -1;
  signal(SIGXFSZ, SIG_IGN);
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return true;
  const char *slash = strrchr(path, '/');
  const size_t dir = slash == NULL ? 0 : (size_t)(slash - path) + 1;
  static const char name[] = ".kel-XXXXXX";
  char *temp = (char *)malloc(dir + sizeof name);
  if (temp == NULL) return false;
  memcpy(temp, path, dir);
  memcpy(temp + dir, name, sizeof name);
  sigset_t old;
  replacement_block(&old);
  replacement_catch();
  const int fd = mkstemp(temp);
  if (fd < 0) {
    replacement_unblock(&old);
    free(temp);
    return false;
  }
  r->fd = fd;
  r->temp = temp;
  replacement_pending = temp;
  replacement_unblock(&old);
  return true;
}

/* The descriptor to write the output through, which the caller then owns;
   -1 when the output is to be opened by its name.  */
static inline int replacement_take_fd(replacement *r) {
  const int fd = r->fd;
  r->fd = -1;
  return fd;
}

/* The output is complete: it takes the named file's place, with MODE, or
   with the mode a new file gets and the execute bits the writer gave when
   MODE is negative.  False (with errno) when it cannot; the temporary
   file is gone either way.  */
static inline bool replacement_commit(replacement *r, int mode) {
  if (r->temp == NULL) return true;
  struct stat st;
  bool ok = stat(r->temp, &st) == 0;
  if (ok && mode < 0) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = (int)((0666 | (st.st_mode & 0111)) & ~mask);
  }
  sigset_t old;
  replacement_block(&old);
  ok = ok && chmod(r->temp, (mode_t)mode) == 0 && rename(r->temp, r->path) == 0;
  if (!ok) {
    const int saved = errno;
    unlink(r->temp);
    errno = saved;
  }
  replacement_pending = NULL;
  replacement_unblock(&old);
  free(r->temp);
  r->temp = NULL;
  return ok;
}

/* The output failed: the named file stays as it was.  */
static inline void replacement_abandon(replacement *r) {
  if (r->fd != -1) close(r->fd);
  r->fd = -1;
  if (r->temp == NULL) return;
  sigset_t old;
  replacement_block(&old);
  unlink(r->temp);
  replacement_pending = NULL;
  replacement_unblock(&old);
  free(r->temp);
  r->temp = NULL;
}

#endif /* KEL_EXAMPLES_COMMON_REPLACE_FILE_H */
