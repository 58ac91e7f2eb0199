/*
 * Doubles the inline sum that except.cpp also uses, so 3, 1, 2 give 12.
 */
#include <vector>

#include "shared.h"

int shared_inline_again(const std::vector<int> &v) { return shared_inline(v) * 2; }
