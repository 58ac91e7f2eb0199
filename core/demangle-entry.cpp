// The core's demangling entry: strips the target's leading character, a
// '.'/'$' prefix and an '@' suffix (symbol versions, PLT markers) around
// the demangler's call, and puts the prefix and suffix back.
#include <cstdlib>
#include <cstring>

#include "kel.h"

extern "C" KEL_API char *kel_demangle(kel *obj, const char *name, int options) {
  if (name == nullptr) return nullptr;
  const char *pre = name;
  bool skipped_lead = false;
  char lead = obj != nullptr ? kel_get_symbol_leading_char(obj) : '\0';
  if (lead != '\0' && *name == lead) {
    ++name;
    skipped_lead = true;
  }

  const char *start = name;
  while (*name == '.' || *name == '$') ++name;
  size_t pre_len = (size_t)(name - start);

  const char *suffix = strchr(name, '@');
  char *copy = nullptr;
  const char *text = name;
  if (suffix != nullptr) {
    size_t n = (size_t)(suffix - name);
    copy = static_cast<char *>(kel_malloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, name, n);
    copy[n] = '\0';
    text = copy;
  }

  char *res = cplus_demangle(text, options);
  free(copy);

  if (res == nullptr) {
    if (!skipped_lead) return nullptr;
    // The name without the leading character (prefix and suffix kept).
    const char *rest = pre + 1;
    size_t n = strlen(rest) + 1;
    char *out = static_cast<char *>(malloc(n));
    if (out != nullptr) memcpy(out, rest, n);
    return out;
  }

  size_t suf_len = suffix != nullptr ? strlen(suffix) : 0;
  if (pre_len == 0 && suf_len == 0) return res;

  size_t res_len = strlen(res);
  char *out = static_cast<char *>(malloc(pre_len + res_len + suf_len + 1));
  if (out != nullptr) {
    memcpy(out, start, pre_len);
    memcpy(out + pre_len, res, res_len);
    memcpy(out + pre_len + res_len, suffix != nullptr ? suffix : "", suf_len);
    out[pre_len + res_len + suf_len] = '\0';
  }
  free(res);
  return out;
}
