// Inline functions, defined again in every unit that uses them, load the
// bounds of a section from GOT words, loads the link turns into address
// computations: the copies the link drops must book no GOT word.
#include <cstdio>

#define SET_BOUNDS(set)                                                  \
  extern "C" int __start_##set[] __attribute__((visibility("hidden")));   \
  extern "C" int __stop_##set[] __attribute__((visibility("hidden")));    \
  [[gnu::noinline]] inline long set##_count() {                          \
    long start, stop;                                                    \
    asm("movq __start_" #set "@GOTPCREL(%%rip), %0" : "=r"(start));      \
    asm("movq __stop_" #set "@GOTPCREL(%%rip), %0" : "=r"(stop));        \
    return (stop - start) / static_cast<long>(sizeof(int));              \
  }

#define SET_MEMBER(set, name, value) \
  __attribute__((used, section(#set))) static int name = value

int lib_sets();
