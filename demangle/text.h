// The growable text every demangler writes its result into.  Once anything
// is allocated the characters are followed by a NUL.  The allocation
// doubles from a first size until the text fits.  When memory runs out the
// text either ends the process through the support library's fail-stop
// allocator (the older-scheme, Ada and D demanglers), or frees its buffer,
// records the failure and ignores every later write (the V3-ABI entries,
// whose callers see a failed allocation as a null result).  A budget hook,
// when given, sees the size of every write first and may refuse it.
#pragma once

#include <cstddef>

namespace kel_demangler {

class growable_string {
 public:
  enum class on_exhaustion : unsigned char { stop, record };

  growable_string() = default;
  explicit growable_string(on_exhaustion mode, size_t first_size = 32,
                           bool (*admit)(size_t) = nullptr)
      : mode_(mode), first_size_(first_size < 2 ? 2 : first_size), admit_(admit) {}
  ~growable_string();
  growable_string(const growable_string &) = delete;
  growable_string &operator=(const growable_string &) = delete;

  // The characters; null while nothing is allocated.
  const char *data() const { return buf_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The last character, or NUL when the text is empty.
  char last() const { return len_ == 0 ? '\0' : buf_[len_ - 1]; }
  size_t capacity() const { return cap_; }
  // Whether an allocation failed (only with on_exhaustion::record).
  bool failed() const { return failed_; }

  // Room for MORE characters after the text (and the NUL after them);
  // false when the budget refuses them or the allocation failed.
  bool reserve(size_t more);

  void append(const char *s, size_t n);
  void append(const char *s);
  void append(char c) { append(&c, 1); }
  void append(const growable_string &other) { append(other.buf_, other.len_); }
  void prepend(const char *s, size_t n);
  void prepend(const char *s);
  void prepend(const growable_string &other) { prepend(other.buf_, other.len_); }

  // Cuts the text to N characters; a larger N changes nothing.
  void truncate(size_t n);
  void clear() { truncate(0); }
  // Empties the text and frees its buffer.
  void reset();
  void swap(growable_string &other);

  // The text NUL-terminated; "" while nothing is allocated.
  const char *c_str() const { return buf_ != nullptr ? buf_ : ""; }
  // Hands the text to the caller as a heap string (allocated with malloc,
  // "" for an empty text) and empties it; null after a recorded failure.
  char *release();

 private:
  char *buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool failed_ = false;
  on_exhaustion mode_ = on_exhaustion::stop;
  size_t first_size_ = 32;
  bool (*admit_)(size_t) = nullptr;
};

}  // namespace kel_demangler
