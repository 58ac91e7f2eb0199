// Repeats scaled and the string of inline-a.cpp; b(3) gives 9 + 'h' (104) = 113.
inline int __attribute__((noinline)) scaled(int x) { return x * 3 + (x > 5 ? scaled(x - 5) : 0); }
const char *other() { return "shared text"; }
int b(int x) { return scaled(x) + other()[1]; }
