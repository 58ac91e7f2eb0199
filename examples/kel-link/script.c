/* kel-link's small text files: library stubs such as the C library's
   libc.so (GROUP, INPUT and AS_NEEDED naming other inputs), version
   scripts (anonymous or named nodes with dependencies, whose global: and
   local: lists hold exact names and glob patterns) and dynamic lists.  */
#include <ctype.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kel/elf-link.h>

#include "kel-link.h"

/* ---- Reading and tokens ---- */

typedef struct text {
  /* Heap buffer of size + 1 bytes, the last one a NUL that the strstr in skip_space relies on.
     read_text allocates it and its callers free it once parsing ends. */
  char *data;
  /* The parse position at only moves forward, except where peek_token puts it back, and stays
     within size. */
  size_t size, at;
  const char *path;
} text;

/* On failure a message has been printed and data is null, so callers return without freeing
   anything. */
static bool read_text(const char *path, text *t) {
  memset(t, 0, sizeof *t);
  t->path = path;
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: error: cannot open %s\n", program, path);
    return false;
  }
  size_t cap = 4096;
  t->data = malloc(cap + 1);
  for (;;) {
    if (t->data == NULL) break;
    /* A read that leaves room in the buffer marks the end of the file. A file of exactly 4096
       bytes fills the first buffer, so it is doubled and a second read of 0 bytes ends the loop. */
    size_t n = fread(t->data + t->size, 1, cap - t->size, f);
    t->size += n;
    if (t->size < cap) break;
    /* The test comes before the doubling: a full 64 MB buffer still grows to 128 MB, and only a
       file filling that is refused. */
    if (cap > ((size_t)1 << 26)) { /* 64 MB: not a script */
      free(t->data);
      t->data = NULL;
      break;
    }
    cap *= 2;
    char *grown = realloc(t->data, cap + 1);
    if (grown == NULL) {
      free(t->data);
      t->data = NULL;
      break;
    }
    t->data = grown;
  }
  /* The error flag must be read before fclose, after which the stream is gone. */
  bool failed = ferror(f) != 0;
  fclose(f);
  if (t->data == NULL || failed) {
    fprintf(stderr, "%s: error: cannot read %s\n", program, path);
    free(t->data);
    t->data = NULL;
    return false;
  }
  t->data[t->size] = '\0';
  return true;
}

/* Loops because blanks and comments can follow each other in any order; it returns only when
   neither kind of comment nor a blank starts at the position. */
static void skip_space(text *t) {
  for (;;) {
    while (t->at < t->size && isspace((unsigned char)t->data[t->at])) ++t->at;
    if (t->at + 1 < t->size && t->data[t->at] == '/' &&
        t->data[t->at + 1] == '*') {
      char *end = strstr(t->data + t->at + 2, "*/");
      t->at = end != NULL ? (size_t)(end - t->data) + 2 : t->size;
      continue;
    }
    /* Only seen where a token could start. Inside a word '#' is an ordinary character, so "a#b"
       stays one word. */
    if (t->at < t->size && t->data[t->at] == '#') {
      while (t->at < t->size && t->data[t->at] != '\n') ++t->at;
      continue;
    }
    return;
  }
}

/* The next token: one of the punctuation characters (){};:= or a word
   (a quoted string loses its quotes).  Null at the end.  Tokens are
   written in place; the character after a word is kept in *SAVED.  */
static const char *punct = "(){};:=,";

/* Shared by all token functions: each token overwrites the one before, so a name that must last is
   copied with strdup. */
static char token_buf[4096];

/* The result is valid only until the next call of next_token, peek_token or expect. An empty
   quoted string gives an empty token, not null, so null still means the end. */
static const char *next_token(text *t) {
  skip_space(t);
  if (t->at >= t->size) return NULL;
  char c = t->data[t->at];
  if (strchr(punct, c) != NULL) {
    token_buf[0] = c;
    token_buf[1] = '\0';
    ++t->at;
    return token_buf;
  }
  size_t n = 0;
  if (c == '"') {
    ++t->at;
    while (t->at < t->size && t->data[t->at] != '"' &&
           n + 1 < sizeof token_buf)
      token_buf[n++] = t->data[t->at++];
    if (t->at < t->size) ++t->at;
  } else {
    /* Blanks are not needed around punctuation: "foo;}" gives "foo", ";" and "}". The bound on n
       leaves a byte for the terminator. */
    while (t->at < t->size && !isspace((unsigned char)t->data[t->at]) &&
           strchr(punct, t->data[t->at]) == NULL && n + 1 < sizeof token_buf) {
      /* A comment ends a word.  */
      if (t->data[t->at] == '/' && t->at + 1 < t->size &&
          t->data[t->at + 1] == '*')
        break;
      token_buf[n++] = t->data[t->at++];
    }
  }
  token_buf[n] = '\0';
  return token_buf;
}

/* Only the position is restored. The buffer now holds the peeked token, so the caller's earlier
   token text is lost. */
static const char *peek_token(text *t) {
  size_t at = t->at;
  const char *tok = next_token(t);
  t->at = at;
  return tok;
}

/* Consumes the token whether or not it matches; on a mismatch it reports the error itself, so
   callers just pass the failure on. */
static bool expect(text *t, const char *what) {
  const char *tok = next_token(t);
  if (tok != NULL && strcmp(tok, what) == 0) return true;
  fprintf(stderr, "%s: error: %s: expected '%s' but got '%s'\n", program,
          t->path, what, tok != NULL ? tok : "end of file");
  return false;
}

/* ---- Library stubs ---- */

bool is_text_stub(const char *head, size_t n) {
  if (n < 5 || memcmp(head, "\177ELF", 4) == 0 ||
      memcmp(head, "!<arch>", 7) == 0 || memcmp(head, "!<thin>", 7) == 0)
    return false;
  /* A single byte that is neither printable nor white space rules the file out, but only the first
     N bytes are judged. */
  for (size_t i = 0; i < n; ++i)
    if (head[i] == '\0' ||
        (!isprint((unsigned char)head[i]) && !isspace((unsigned char)head[i])))
      return false;
  return true;
}

/* Appends a copy of *FROM with its kind, name and as_needed replaced, so an item from a stub
   inherits the other settings of the input that named the stub. FROM must not point into *ITEMS,
   which realloc may move. */
static bool push_item(input_item **items, int *count, int *cap,
                      input_kind kind, const char *name,
                      const input_item *from, bool as_needed) {
  if (*count == *cap) {
    int grown_cap = *cap == 0 ? 16 : *cap * 2;
    input_item *grown = realloc(*items, (size_t)grown_cap * sizeof **items);
    if (grown == NULL) return false;
    *items = grown;
    *cap = grown_cap;
  }
  input_item *it = &(*items)[(*count)++];
  *it = *from;
  it->kind = kind;
  /* The name usually lies in the token buffer, so it needs its own copy. Group markers have no
     name, and for them a null name counts as success. */
  it->name = name != NULL ? strdup(name) : NULL;
  it->as_needed = as_needed;
  return name == NULL || it->name != NULL;
}

/* The names of the stub: each becomes an input item; "-lNAME" a library.
   GROUP ( ... ) brackets them as a group.  */
static bool stub_list(link_state *s, text *t, const input_item *from,
                      bool as_needed, input_item **items, int *count,
                      int *cap) {
  (void)s;
  if (!expect(t, "(")) return false;
  for (;;) {
    const char *tok = next_token(t);
    if (tok == NULL) {
      fprintf(stderr, "%s: error: %s: unterminated list\n", program, t->path);
      return false;
    }
    if (strcmp(tok, ")") == 0) return true;
    if (strcmp(tok, ",") == 0) continue;
    /* The nested list passes true only for its own names; after its ")" the outer setting applies
       again. In "( a.so AS_NEEDED ( b.so ) c.so )" only b.so is forced to as_needed, while a.so
       and c.so keep the caller's value. */
    if (strcmp(tok, "AS_NEEDED") == 0) {
      if (!stub_list(s, t, from, true, items, count, cap)) return false;
      continue;
    }
    /* The prefix is dropped for a library: "-lm" is stored as INPUT_LIBRARY with the name "m". */
    bool ok = strncmp(tok, "-l", 2) == 0
                  ? push_item(items, count, cap, INPUT_LIBRARY, tok + 2, from,
                              as_needed)
                  : push_item(items, count, cap, INPUT_FILE, tok, from,
                              as_needed);
    if (!ok) return false;
  }
}

/* Turns the commands of the stub into a new item vector, in file order. The vector passes to the
   caller even on failure, when it may hold the items added so far. */
bool add_text_stub(link_state *s, const char *path, const input_item *from,
                   input_item **items, int *count) {
  text t;
  int cap = 0;
  *items = NULL;
  *count = 0;
  if (!read_text(path, &t)) return false;
  bool ok = true;
  for (const char *tok; ok && (tok = next_token(&t)) != NULL;) {
    if (strcmp(tok, "GROUP") == 0) {
      /* "GROUP ( a b )" yields four items: GROUP_START, a, b, GROUP_END. The && chain stops at the
         first failure, so a broken list gets no end marker. */
      ok = push_item(items, count, &cap, GROUP_START, NULL, from, false) &&
           stub_list(s, &t, from, from->as_needed, items, count, &cap) &&
           push_item(items, count, &cap, GROUP_END, NULL, from, false);
    } else if (strcmp(tok, "INPUT") == 0) {
      ok = stub_list(s, &t, from, from->as_needed, items, count, &cap);
    } else if (strcmp(tok, "OUTPUT_FORMAT") == 0 ||
               strcmp(tok, "SEARCH_DIR") == 0 ||
               strcmp(tok, "OUTPUT_ARCH") == 0) {
      /* Names of formats and folders this link does not need.  */
      ok = expect(&t, "(");
      while (ok && (tok = next_token(&t)) != NULL && strcmp(tok, ")") != 0)
        ;
      /* A null token here means the text ended before the closing parenthesis. */
      ok = ok && tok != NULL;
    } else if (strcmp(tok, ";") != 0) {
      fprintf(stderr, "%s: error: %s: unknown command %s in a library stub\n",
              program, path, tok);
      ok = false;
    }
  }
  free(t.data);
  return ok;
}

/* ---- Version scripts and dynamic lists ---- */

static bool has_wildcard(const char *p) { return strpbrk(p, "*?[") != NULL; }

/* A pattern of a script.  One whose only wildcard is a last '*'
   ("_ZNSt*", the usual form) matches the names beginning with its first
   PREFIX bytes, compared directly.  */
typedef struct script_expr {
  /* Must stay the first member: match_expr gets pointers to this part from the list and casts them
     back to script_expr. */
  kel_version_expr expr;
  size_t prefix;
  bool by_prefix;
} script_expr;

/* Returns the first match after PREVIOUS, or from the head of the list when PREVIOUS is null, so a
   caller can step through all the patterns that match a name by passing back each result. */
static kel_version_expr *match_expr(kel_version_expr_head *head,
                                    kel_version_expr *previous,
                                    const char *name) {
  kel_version_expr *e = previous != NULL ? previous->next : head->list;
  for (; e != NULL; e = e->next) {
    const script_expr *x = (const script_expr *)e;
    if (e->literal ? strcmp(e->pattern, name) == 0
        : x->by_prefix ? strncmp(e->pattern, name, x->prefix) == 0
                       : fnmatch(e->pattern, name, 0) == 0)
      return e;
  }
  return NULL;
}

/* Every node and pattern of the scripts, freed at the end.  */
static void **owned;
static size_t owned_count, owned_cap;

/* Takes over P in every case: it is recorded for free_scripts, or freed when the vector cannot
   grow. Callers can therefore wrap an allocation directly and check one null result for both
   failures. */
static void *own(void *p) {
  if (p == NULL) return NULL;
  if (owned_count == owned_cap) {
    size_t cap = owned_cap == 0 ? 64 : owned_cap * 2;
    void **grown = realloc(owned, cap * sizeof *owned);
    if (grown == NULL) {
      free(p);
      return NULL;
    }
    owned = grown;
    owned_cap = cap;
  }
  owned[owned_count++] = p;
  return p;
}

/* Appends a copy of PATTERN to the list, keeping script order. TAIL belongs to the caller and
   starts out null. */
static bool add_pattern(kel_version_expr_head *head, kel_version_expr ***tail,
                        const char *pattern) {
  script_expr *x = own(calloc(1, sizeof *x));
  if (x == NULL) return false;
  kel_version_expr *e = &x->expr;
  e->pattern = own(strdup(pattern));
  if (e->pattern == NULL) return false;
  e->literal = !has_wildcard(pattern);
  const size_t len = strlen(pattern);
  /* The first special character must also be the last character. "_ZNSt*" has length 6, so its
     prefix is 5; "a*b*" goes to fnmatch because its first '*' is at 1, not 3. A backslash counts
     as special since fnmatch treats it as a quote. A lone "*" gets prefix 0 and matches every
     name. */
  if (len != 0 && pattern[len - 1] == '*' &&
      strpbrk(pattern, "*?[\\") == pattern + len - 1) {
    x->by_prefix = true;
    x->prefix = len - 1;
  }
  if (*tail == NULL) *tail = &head->list;
  **tail = e;
  *tail = &e->next;
  return true;
}

/* The inside of "{ ... }": global: and local: lists, a list without a
   label being global.  */
static bool node_body(text *t, kel_version_expr_head *globals,
                      kel_version_expr_head *locals) {
  /* One tail per list, so labels may alternate within a node and each pattern still lands at the
     end of its own list. */
  kel_version_expr **gtail = NULL, **ltail = NULL;
  bool local = false;
  for (;;) {
    const char *tok = next_token(t);
    if (tok == NULL) {
      fprintf(stderr, "%s: error: %s: unterminated version node\n", program,
              t->path);
      return false;
    }
    if (strcmp(tok, "}") == 0) return true;
    if (strcmp(tok, ";") == 0) continue;
    if (strcmp(tok, "global") == 0 || strcmp(tok, "local") == 0) {
      /* The token buffer is reused by the look ahead.  */
      const bool is_local = strcmp(tok, "local") == 0;
      /* Without a following colon the word is a symbol that happens to be called "global" or
         "local". The peek has overwritten the text TOK points to, so it is set again below from
         the saved flag. */
      const char *next = peek_token(t);
      if (next != NULL && strcmp(next, ":") == 0) {
        local = is_local;
        next_token(t);
        continue;
      }
      tok = is_local ? "local" : "global";
    }
    if (strcmp(tok, "extern") == 0) {
      fprintf(stderr,
              "%s: error: %s: extern blocks in version scripts are not "
              "supported\n",
              program, t->path);
      return false;
    }
    /* Dynamic lists pass null for LOCALS. The error comes at the first name under the label, not
       at the label itself. */
    if (locals == NULL && local) {
      fprintf(stderr, "%s: error: %s: local: in a dynamic list\n", program,
              t->path);
      return false;
    }
    bool ok = local ? add_pattern(locals, &ltail, tok)
                    : add_pattern(globals, &gtail, tok);
    if (!ok) return false;
  }
}

static kel_version_tree *find_node(kel_version_tree *list, const char *name) {
  for (; list != NULL; list = list->next)
    if (strcmp(list->name, name) == 0) return list;
  return NULL;
}

/* Builds the nodes in file order. For "V1 { a; }; V2 { b; } V1;" V1 gets number 1, V2 gets number
   2 and one dependency pointing at V1. An anonymous node gets 0. */
bool read_version_script(link_state *s, const char *path) {
  text t;
  if (!read_text(path, &t)) return false;
  kel_version_tree *first = NULL, **tail = &first;
  uint32_t vernum = 1;
  bool ok = true;
  for (const char *tok; ok && (tok = next_token(&t)) != NULL;) {
    /* Nodes, names and dependencies go through own(), so the error paths below free none of them. */
    kel_version_tree *node = own(calloc(1, sizeof *node));
    if (node == NULL) {
      ok = false;
      break;
    }
    node->match = match_expr;
    if (strcmp(tok, "{") == 0) {
      node->name = "";
      node->vernum = 0;
    } else {
      node->name = own(strdup(tok));
      node->vernum = vernum++;
      ok = node->name != NULL && expect(&t, "{");
    }
    ok = ok && node_body(&t, &node->globals, &node->locals);
    /* Dependencies: names of earlier nodes, then ';'.  */
    kel_version_deps **dtail = &node->deps;
    while (ok && (tok = next_token(&t)) != NULL && strcmp(tok, ";") != 0) {
      /* The current node is not linked yet, so a node can name neither itself nor a later one as a
         dependency. */
      kel_version_tree *dep = find_node(first, tok);
      if (dep == NULL) {
        fprintf(stderr, "%s: error: %s: unknown version dependency %s\n",
                program, path, tok);
        ok = false;
        break;
      }
      kel_version_deps *d = own(calloc(1, sizeof *d));
      if (d == NULL) {
        ok = false;
        break;
      }
      d->version_needed = dep;
      *dtail = d;
      dtail = &d->next;
    }
    /* The text ended before the ';' that each node needs. Calling expect at the end is sure to
       fail and prints the message. */
    if (ok && tok == NULL) ok = expect(&t, ";");
    /* FIRST is tested before this node is linked, so it is non-null only if another node came
       earlier; the peek finds anything that follows. */
    if (ok && node->vernum == 0 && (first != NULL || peek_token(&t) != NULL)) {
      fprintf(stderr,
              "%s: error: %s: an anonymous version must be the only one\n",
              program, path);
      ok = false;
    }
    *tail = node;
    tail = &node->next;
  }
  free(t.data);
  /* Set only after the whole script parsed, so a failed read leaves the link's earlier setting
     alone. */
  if (ok) s->info.version_script = first;
  return ok;
}

/* Static because the link info keeps a pointer to it after read_dynamic_list returns. */
static kel_elf_dynamic_list dynamic_list;

bool read_dynamic_list(link_state *s, const char *path) {
  text t;
  if (!read_text(path, &t)) return false;
  bool ok = expect(&t, "{") && node_body(&t, &dynamic_list.head, NULL);
  /* The text may end right after the closing brace: unlike in a version script, the last ';' is
     optional. */
  const char *tok = ok ? next_token(&t) : NULL;
  if (ok && tok != NULL && strcmp(tok, ";") != 0) ok = expect(&t, ";");
  free(t.data);
  if (!ok) return false;
  dynamic_list.match = match_expr;
  s->info.dynamic_list = &dynamic_list;
  s->info.dynamic_list_given = 1;
  return true;
}

/* Call only when the link no longer uses the version script or dynamic list, as the pointers in
   its info are not cleared here. */
void free_scripts(link_state *s) {
  (void)s;
  for (size_t i = 0; i < owned_count; ++i) free(owned[i]);
  free(owned);
  /* Resetting the vector lets later reads start a new one and makes a second call harmless. */
  owned = NULL;
  owned_count = owned_cap = 0;
}
