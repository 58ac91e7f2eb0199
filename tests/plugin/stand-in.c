/* A stand-in plugin for the plugin target's tests, built in one of these
   forms by defining one macro:

     STAND_IN_CLAIM         claims files whose data start with STAND_IN_MAGIC
                            and reports the symbols the file lists, one line
                            each: "KIND NAME" (NAME "-": no name), or the
                            directives "count N" (report N as the count) and
                            "handle other" (report with a handle it was not
                            given)
     STAND_IN_DECLINE       asked, claims nothing
     STAND_IN_NO_HOOK       "onload" registers no claim-file hook
     STAND_IN_ONLOAD_FAILS  "onload" refuses
     STAND_IN_NO_ONLOAD     exports no "onload"
     STAND_IN_LOAD_FAILS    needs a symbol nothing defines, so that loading
                            it with every symbol resolved fails

   STAND_IN_TAG names the plugin in its log.  When the environment names a
   log file in STAND_IN_LOG, each call appends one line to it:

     TAG onload tags=T,T,...            the transfer vector's tags in order
     TAG hook name=N fd=D offset=O size=S bytes=HEX position=P
                                        what the hook was given: the first
                                        (up to 16) bytes at the offset, and
                                        the descriptor's position on entry
     TAG add_symbols=R                  the result of reporting symbols

   With STAND_IN_MESSAGE set, "onload" also sends a message through the
   transfer vector.  The hook reads the file by moving the descriptor's
   position, so that the library must put it back.  */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kel/plugin.h>

#ifndef STAND_IN_TAG
#define STAND_IN_TAG "stand-in"
#endif

#define STAND_IN_MAGIC "KEL-STAND-IN\n"

__attribute__((unused, format(printf, 1, 2))) static void log_line(const char *format, ...) {
  const char *name = getenv("STAND_IN_LOG");
  if (name == NULL) return;
  FILE *f = fopen(name, "a");
  if (f == NULL) return;
  va_list args;
  va_start(args, format);
  fprintf(f, "%s ", STAND_IN_TAG);
  vfprintf(f, format, args);
  fputc('\n', f);
  va_end(args);
  fclose(f);
}

#if defined(STAND_IN_LOAD_FAILS)

extern int stand_in_missing_function(void);

int onload(plugin_tv_entry *tv) {
  (void)tv;
  return stand_in_missing_function();
}

#elif defined(STAND_IN_NO_ONLOAD)

int stand_in_not_onload(plugin_tv_entry *tv) {
  (void)tv;
  log_line("called");
  return 0;
}

#else

static plugin_register_claim_file_fn register_claim_file;
static plugin_add_symbols_fn add_symbols;
static plugin_message_fn message;

/* Every symbol table reported, kept alive for as long as the library may
   read it.  */
struct table {
  struct table *next;
  plugin_symbol *symbols;
  char *text;
};
static struct table *tables;

/* Reads SIZE bytes at OFFSET of FD by moving its position.  */
static char *read_input(int fd, long long offset, long long size) {
  if (size < 0 || size > (1 << 20)) return NULL;
  char *buf = malloc((size_t)size + 1);
  if (buf == NULL) return NULL;
  if (lseek(fd, (off_t)offset, SEEK_SET) != (off_t)offset) {
    free(buf);
    return NULL;
  }
  long long got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, (size_t)(size - got));
    if (n <= 0) break;
    got += n;
  }
  buf[got] = '\0';
  if (got != size) {
    free(buf);
    return NULL;
  }
  return buf;
}

/* The symbols listed after the magic; the count and handle the file asks
   for.  */
__attribute__((unused)) static int report_symbols(const plugin_input_file *file, char *text) {
  struct table *t = calloc(1, sizeof *t);
  if (t == NULL) return -1;
  size_t lines = 1;
  for (const char *p = text; *p != '\0'; ++p) lines += *p == '\n';
  t->symbols = calloc(lines, sizeof *t->symbols);
  if (t->symbols == NULL) {
    free(t);
    return -1;
  }
  t->text = text;
  t->next = tables;
  tables = t;
  int count = 0, reported = 0, have_count = 0;
  void *handle = file->handle;
  for (char *line = strtok(text + strlen(STAND_IN_MAGIC), "\n"); line != NULL;
       line = strtok(NULL, "\n")) {
    char *space = strchr(line, ' ');
    if (space == NULL) continue;
    *space = '\0';
    char *arg = space + 1;
    if (strcmp(line, "count") == 0) {
      reported = atoi(arg);
      have_count = 1;
    } else if (strcmp(line, "handle") == 0) {
      handle = (void *)&tables;
    } else {
      plugin_symbol *sym = &t->symbols[count++];
      sym->kind = atoi(line);
      sym->name = strcmp(arg, "-") == 0 ? NULL : arg;
    }
  }
  return add_symbols(handle, have_count ? reported : count, t->symbols);
}

__attribute__((unused)) static int claim_file(const plugin_input_file *file, int *claimed) {
  const off_t position = lseek(file->fd, 0, SEEK_CUR);
  char *text = read_input(file->fd, (long long)file->offset, (long long)file->size);
  char hex[33] = "";
  if (text != NULL)
    for (int i = 0; i < 16 && i < file->size; ++i)
      snprintf(hex + 2 * i, 3, "%02x", (unsigned char)text[i]);
  log_line("hook name=%s fd=%d offset=%lld size=%lld bytes=%s position=%lld",
           file->name, (int)file->fd, (long long)file->offset, (long long)file->size,
           hex, (long long)position);
#if defined(STAND_IN_CLAIM)
  if (text != NULL && strncmp(text, STAND_IN_MAGIC, strlen(STAND_IN_MAGIC)) == 0) {
    *claimed = 1;
    log_line("add_symbols=%d", report_symbols(file, text));
    return 0;
  }
#else
  (void)claimed;
#endif
  free(text);
  return 0;
}

int onload(plugin_tv_entry *tv) {
  char tags[128] = "";
  size_t used = 0;
  for (;; ++tv) {
    int n = snprintf(tags + used, sizeof tags - used, used ? ",%d" : "%d", (int)tv->tag);
    if (n > 0 && (size_t)n < sizeof tags - used) used += (size_t)n;
    if (tv->tag == KEL_PLUGIN_TAG_END) break;
    switch (tv->tag) {
      case KEL_PLUGIN_TAG_REGISTER_CLAIM_FILE:
        register_claim_file = tv->u.register_claim_file;
        break;
      case KEL_PLUGIN_TAG_ADD_SYMBOLS:
        add_symbols = tv->u.add_symbols;
        break;
      case KEL_PLUGIN_TAG_MESSAGE:
        message = tv->u.message;
        break;
      default:
        break;
    }
  }
  log_line("onload tags=%s", tags);
  if (getenv("STAND_IN_MESSAGE") != NULL && message != NULL)
    message(0, "%s says %d", STAND_IN_TAG, 42);
#if defined(STAND_IN_ONLOAD_FAILS)
  return 1;
#else
#if !defined(STAND_IN_NO_HOOK)
  if (register_claim_file == NULL || add_symbols == NULL) return 1;
  register_claim_file(claim_file);
#endif
  return 0;
#endif
}

#endif
