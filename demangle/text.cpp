// The demanglers' growable text.
#include "demangle/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kel/support-xmalloc.h"

namespace kel_demangler {

growable_string::~growable_string() { free(buf_); }

bool growable_string::reserve(size_t more) {
  // The failure is sticky: once a recorded failure has dropped the text, a later write that would
  // fit must not start a fresh, partial one.
  if (failed_) return false;
  // A refusal here does not set failed_, so the text stays intact and a later write may still be
  // admitted.
  if (admit_ != nullptr && !admit_(more)) return false;
  // Written as a subtraction so the test itself cannot wrap; past it, len_ + more + 1 fits in
  // size_t.
  if (more > SIZE_MAX - len_ - 1) {
    if (mode_ == on_exhaustion::stop) xmalloc_failed(SIZE_MAX);
    reset();
    failed_ = true;
    return false;
  }
  size_t need = len_ + more + 1;
  if (need <= cap_) return true;
  // With 32 allocated, 30 used and 10 more wanted, need is 41 and one doubling gives 64. Near the
  // top of the range, size jumps straight to need instead of overflowing.
  size_t size = cap_ > 0 ? cap_ : first_size_;
  while (size < need) size = size > SIZE_MAX / 2 ? need : size * 2;
  if (mode_ == on_exhaustion::stop) {
    buf_ = static_cast<char *>(xrealloc(buf_, size));
  } else {
    char *grown = static_cast<char *>(realloc(buf_, size));
    if (grown == nullptr) {
      reset();
      failed_ = true;
      return false;
    }
    buf_ = grown;
  }
  // The first allocation must hold a NUL at once, because prepend moves len_ + 1 characters even
  // when the text is empty.
  if (cap_ == 0) buf_[0] = '\0';
  cap_ = size;
  return true;
}

void growable_string::append(const char *s, size_t n) {
  if (n == 0 || !reserve(n)) return;
  memcpy(buf_ + len_, s, n);
  len_ += n;
  buf_[len_] = '\0';
}

void growable_string::append(const char *s) {
  if (s != nullptr) append(s, strlen(s));
}

void growable_string::prepend(const char *s, size_t n) {
  if (n == 0 || !reserve(n)) return;
  // The ranges overlap, hence memmove; the extra character carries the NUL along.
  memmove(buf_ + n, buf_, len_ + 1);
  memcpy(buf_, s, n);
  len_ += n;
}

void growable_string::prepend(const char *s) {
  if (s != nullptr) prepend(s, strlen(s));
}

void growable_string::truncate(size_t n) {
  if (n >= len_) return;
  len_ = n;
  buf_[len_] = '\0';
}

void growable_string::reset() {
  free(buf_);
  buf_ = nullptr;
  len_ = cap_ = 0;
}

void growable_string::swap(growable_string &other) {
  growable_string *a = this, *b = &other;
  char *buf = a->buf_;
  size_t len = a->len_, cap = a->cap_;
  bool failed = a->failed_;
  // The failure flag travels with its buffer, while the exhaustion mode, first size and budget
  // hook stay with each object.
  a->buf_ = b->buf_, a->len_ = b->len_, a->cap_ = b->cap_, a->failed_ = b->failed_;
  b->buf_ = buf, b->len_ = len, b->cap_ = cap, b->failed_ = failed;
}

char *growable_string::release() {
  if (failed_) return nullptr;
  if (buf_ == nullptr) {
    if (mode_ == on_exhaustion::stop) {
      buf_ = static_cast<char *>(xmalloc(1));
    } else {
      buf_ = static_cast<char *>(malloc(1));
      if (buf_ == nullptr) return nullptr;
    }
    buf_[0] = '\0';
  }
  char *text = buf_;
  buf_ = nullptr;
  // Zeroing cap_ along with the pointer makes the next write allocate anew, so the object can be
  // reused after the caller takes the text.
  len_ = cap_ = 0;
  return text;
}

}  // namespace kel_demangler
