// Readable, stable names for parameterised tests: every INSTANTIATE line
// passes a name generator, so that a test's name never carries a dump of
// its parameter's bytes (pointers included), which changed with each build.
#ifndef KEL_TESTS_COMMON_PARAM_NAME_H
#define KEL_TESTS_COMMON_PARAM_NAME_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace kel_test {

// TEXT as a part of a test name: letters and digits kept, each run of other
// characters one '_', none at either end; "empty" for no letters or digits.
inline std::string name_part(std::string_view text) {
  std::string out;
  bool gap = false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = u < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9'));
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
  }
  return out.empty() ? "empty" : out;
}

inline std::string name_part(const char *text) {
  return name_part(std::string_view(text != nullptr ? text : "null"));
}
inline std::string name_part(const std::string &text) { return name_part(std::string_view(text)); }

// Numbers: decimal below 65536, else hexadecimal with "0x".
template <class N>
  requires std::is_integral_v<N> || std::is_enum_v<N>
std::string name_part(N n) {
  const auto v = static_cast<uint64_t>(n);
  char buf[32];
  if (v < 65536)
    std::snprintf(buf, sizeof buf, "%" PRIu64, v);
  else
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// The pieces joined by '_'.
template <class... Pieces>
std::string test_name(const Pieces &...pieces) {
  std::string out;
  ((out += (out.empty() ? "" : "_") + name_part(pieces)), ...);
  return out;
}

// The name generator for parameters that are text or carry a `name` field.
struct param_name {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T> &info) const {
    if constexpr (requires { info.param.name; })
      return name_part(info.param.name);
    else
      return name_part(info.param);
  }
};

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_PARAM_NAME_H
