/* A console program with no C runtime: calls within and across units, a
   table of pointers, strings, thread-local data and kernel32 imports,
   one of them called without dllimport (through its stub).  */
typedef void *HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(HANDLE, const void *, unsigned long,
                                              unsigned long *, void *);
void __stdcall ExitProcess(unsigned int);

int square(int);
int twice(int);
static const char *const words[] = {"alpha ", "beta ", "gamma\n"};
int (*ops[3])(int) = {square, twice, 0};
__declspec(thread) int tcount = 3;
char flag;
short half;
int word;

static unsigned long len(const char *s) {
  unsigned long n = 0;
  while (s[n]) ++n;
  return n;
}

void put(const char *s) {
  unsigned long done;
  WriteFile(GetStdHandle((unsigned long)-11), s, len(s), &done, 0);
}

int mainCRTStartup(void) {
  flag = 1;
  half = 2;
  word = 3;
  for (int i = 0; i < 3; ++i) put(words[i]);
  tcount += ops[0](4) + ops[1](5);
  char digits[4] = {(char)('0' + tcount / 10), (char)('0' + tcount % 10), '\n', 0};
  put(digits);
  ExitProcess((unsigned)(tcount + flag + half + word));
  return 0;
}
