// The object handle of the tests: a kel closed when the handle goes, and
// opening a file as an object.
#ifndef KEL_TESTS_COMMON_OBJECT_H
#define KEL_TESTS_COMMON_OBJECT_H

#include <cstdint>
#include <memory>
#include <string>

#include "kel.h"

namespace kel_test {

struct closer {
  void operator()(kel *obj) const {
    if (obj != nullptr) kel_close(obj);
  }
};
using object_ptr = std::unique_ptr<kel, closer>;

// Opens PATH with TARGET (null: by recognition), adds FLAGS to the file
// flags and recognises it as FORMAT; null when either fails, with the
// library's error left recorded.
inline object_ptr open_object(const std::string &path, const char *target = nullptr,
                              kel_format format = kel_format_object, uint32_t flags = 0) {
  object_ptr obj(kel_openr(path.c_str(), target));
  if (obj == nullptr) return nullptr;
  obj->flags |= flags;
  if (!kel_check_format(obj.get(), format)) return nullptr;
  return obj;
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_OBJECT_H
