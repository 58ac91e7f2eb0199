/* kel-link's options, spelled as the usual linkers spell them.  */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kel-link.h"

static void usage(FILE *to) {
  fprintf(to,
          "usage: %s [-o FILE] [-r] [-e SYM] [-u SYM] [-L DIR] [-l NAME] "
          "[--start-group ... --end-group] [--wrap=SYM] [--oformat=FMT] "
          "[-b FMT] [-Ttext=ADDR] [-N] [-n] [-s] [-S] [-x] [-X] [-t] "
          "[--why-extract=FILE] inputs...\n",
          program);
}

/* The value of option NAME at argv[*i]: "NAME=V", "NAMEV" (when JOINED)
   or "NAME V".  Null when argv[*i] is not this option.  */
static const char *option_value(int argc, char **argv, int *i,
                                const char *name, bool joined) {
  const char *a = argv[*i];
  size_t n = strlen(name);
  if (strncmp(a, name, n) != 0) return NULL;
  if (a[n] == '=') return a + n + 1;
  if (a[n] != '\0') return joined ? a + n : NULL;
  if (*i + 1 >= argc) {
    fprintf(stderr, "%s: error: %s: missing argument\n", program, name);
    exit(1);
  }
  return argv[++*i];
}

static void add_item(link_state *s, input_kind kind, const char *name,
                     const char *format) {
  if (s->item_count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many inputs\n", program);
    exit(1);
  }
  s->items[s->item_count].kind = kind;
  s->items[s->item_count].name = name;
  s->items[s->item_count].format = format;
  ++s->item_count;
}

static void add_name(const char **list, int *count, const char *name) {
  if (*count >= MAX_ITEMS) {
    fprintf(stderr, "%s: error: too many names\n", program);
    exit(1);
  }
  list[(*count)++] = name;
}

bool parse_options(link_state *s, int argc, char **argv) {
  const char *format = NULL;
  s->output_name = "a.out";
  s->strip = KEL_LINK_STRIP_NONE;
  s->discard = KEL_LINK_DISCARD_SEC_MERGE;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *v;
    if (a[0] != '-' || a[1] == '\0') {
      add_item(s, INPUT_FILE, a, format);
      continue;
    }
    if (strcmp(a, "--help") == 0) {
      usage(stdout);
      exit(0);
    } else if (strcmp(a, "-r") == 0 || strcmp(a, "--relocatable") == 0)
      s->relocatable = true;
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
      s->text_address_set = true;
      if (*v == '\0' || *end != '\0') {
        fprintf(stderr, "%s: error: -Ttext: invalid address: %s\n", program,
                v);
        return false;
      }
    } else if (a[1] == 'o' && (v = option_value(argc, argv, &i, "-o", true)))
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
  if (s->item_count == 0) {
    fprintf(stderr, "%s: error: no input files\n", program);
    return false;
  }
  return true;
}
