// An inline function and a string constant that inline-b.cpp has too;
// each copy comes with its function table entries.
inline int __attribute__((noinline)) scaled(int x) { return x * 3 + (x > 5 ? scaled(x - 5) : 0); }
int b(int);
const char *greeting() { return "shared text"; }
extern "C" int mainCRTStartup() { return scaled(2) + b(3) + greeting()[0]; }
