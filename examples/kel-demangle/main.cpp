// kel-demangle: demangles the names given as arguments, or filters standard
// input and replaces every mangled word of the text by its demangled form.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/demangle.h"

namespace {

// Handles each word in put_word(), whether it comes from the argument list or from a line that
// filter() has split into words and separators. main() first parses the options into the two
// globals below and the library's current style, which put_word() then relies on. Parsing stops at
// the first name, so options after it are taken as names. Callers own the scratch buffer and reuse
// it from word to word.
const char *const program = "kel-demangle";
int g_options = DEMANGLE_PARAMS | DEMANGLE_ANSI | DEMANGLE_VERBOSE;
bool g_strip_underscore = false;

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [options] [mangled names]\n"
          "Options:\n"
          "  -_, --strip-underscore     ignore the first leading underscore\n"
          "  -n, --no-strip-underscore  do not ignore a leading underscore (default)\n"
          "  -p, --no-params            do not print function parameters\n"
          "  -i, --no-verbose           print standard abbreviations short\n"
          "  -t, --types                also demangle type encodings\n"
          "  -s, --format=STYLE         demangling style:",
          program);
  // The style table has no count; an entry with a null name ends it.
  for (const demangling_style_entry *e = sundries_demanglers; e->name != nullptr; e++)
    fprintf(out, " %s", e->name);
  fprintf(out,
          "\n"
          "  -h, --help                 show this text\n"
          "Without names, standard input is copied to standard output with every\n"
          "mangled word demangled.  The automatic style does not try D and Ada\n"
          "names: name their style (-s dlang, -s vada).\n");
}

// Demangles one word and writes it, or the word unchanged.
void put_word(const char *word, size_t len, char *scratch) {
  // The demangler needs a terminated string, but a word inside filter()'s line has no terminator,
  // hence the copy. The scratch buffer must hold len + 1 bytes.
  memcpy(scratch, word, len);
  scratch[len] = '\0';
  const char *name = scratch;
  size_t skip = 0;
  // Drops one underscore at most: "__Z3foov" is tried as "_Z3foov". If that fails, the word is
  // written with its underscore.
  if (g_strip_underscore && name[0] == '_') skip = 1;
  char *d = cplus_demangle(name + skip, g_options);
  if (d != nullptr) {
    fputs(d, stdout);
    free(d);
  } else {
    fwrite(word, 1, len, stdout);
  }
}

// The parameter is unsigned because isalnum() is undefined for negative values other than EOF.
bool is_word_char(unsigned char c) { return isalnum(c) || c == '_' || c == '$' || c == '.'; }

int filter() {
  size_t cap = 1 << 16;
  char *line = static_cast<char *>(malloc(cap));
  char *scratch = static_cast<char *>(malloc(cap));
  if (line == nullptr || scratch == nullptr) return 1;
  size_t len = 0;
  int c;
  for (;;) {
    c = getc_unlocked(stdin);
    if (c != EOF && c != '\n') {
      // Keeps one byte spare, so a word filling the whole line still fits in scratch with its
      // terminator. At 65536 bytes, both buffers double once len reaches 65535.
      if (len + 1 >= cap) {
        cap *= 2;
        char *n1 = static_cast<char *>(realloc(line, cap));
        if (n1 == nullptr) return 1;
        line = n1;
        char *n2 = static_cast<char *>(realloc(scratch, cap));
        if (n2 == nullptr) return 1;
        scratch = n2;
      }
      line[len++] = (char)c;
      continue;
    }
    // Reached at a newline or at end of input, so a last line without a newline is still
    // processed.
    size_t i = 0;
    while (i < len) {
      if (!is_word_char((unsigned char)line[i])) {
        size_t j = i;
        while (j < len && !is_word_char((unsigned char)line[j])) j++;
        fwrite(line + i, 1, j - i, stdout);
        i = j;
        continue;
      }
      size_t j = i;
      while (j < len && is_word_char((unsigned char)line[j])) j++;
      put_word(line + i, j - i, scratch);
      i = j;
    }
    // Leaves before the newline is written, so none is added that the input lacked.
    if (c == EOF) break;
    putc_unlocked('\n', stdout);
    len = 0;
  }
  free(line);
  free(scratch);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static char outbuf[1 << 16];
  // Must precede any output. The buffer is static because stdout may still use it after main()
  // returns.
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  int style = 0;
  // Staying at argc means no names were given, which selects filter().
  int first_name = argc;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) {
      first_name = i + 1;
      break;
    }
    // A lone "-" counts as a name.
    if (a[0] != '-' || a[1] == '\0') {
      first_name = i;
      break;
    }
    const char *style_name = nullptr;
    if (strcmp(a, "-_") == 0 || strcmp(a, "--strip-underscore") == 0) {
      g_strip_underscore = true;
    } else if (strcmp(a, "-n") == 0 || strcmp(a, "--no-strip-underscore") == 0) {
      g_strip_underscore = false;
    } else if (strcmp(a, "-p") == 0 || strcmp(a, "--no-params") == 0) {
      g_options &= ~DEMANGLE_PARAMS;
    } else if (strcmp(a, "-i") == 0 || strcmp(a, "--no-verbose") == 0) {
      g_options &= ~DEMANGLE_VERBOSE;
    } else if (strcmp(a, "-t") == 0 || strcmp(a, "--types") == 0) {
      g_options |= DEMANGLE_TYPES;
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(a, "-s") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: -s needs a style\n", program);
        usage(stderr);
        return 2;
      }
      // Advancing i keeps the style from being read as the first name.
      style_name = argv[++i];
    } else if (strncmp(a, "--format=", 9) == 0) {
      style_name = a + 9;
    } else {
      fprintf(stderr, "%s: unknown option %s\n", program, a);
      usage(stderr);
      return 2;
    }
    if (style_name != nullptr) {
      style = cplus_demangle_name_to_style(style_name);
      if (style == DEMANGLE_STYLE_UNKNOWN) {
        fprintf(stderr, "%s: unknown demangling style '%s'\n", program, style_name);
        usage(stderr);
        return 2;
      }
      cplus_demangle_set_style(style);
    }
  }

  int status = 0;
  if (first_name < argc) {
    char *scratch = nullptr;
    for (int i = first_name; i < argc; i++) {
      size_t n = strlen(argv[i]);
      char *s = static_cast<char *>(realloc(scratch, n + 1));
      if (s == nullptr) return 1;
      scratch = s;
      put_word(argv[i], n, scratch);
      putchar('\n');
    }
    free(scratch);
  } else {
    status = filter();
  }
  // Flushing here lets a failed write of the remaining output set the exit status.
  if (fflush(stdout) != 0) status = 1;
  return status;
}
