/* A minimal loader of QMAGIC programs for the tests: maps the file from
   offset 0 at 0x1000 (the header lies in the first text page), the data at
   the next page, the bss as zero pages, and jumps to the entry.  Built
   freestanding for i386 Linux; every service is a raw system call.  */
typedef unsigned int u32;

static int sys1(int n, u32 a) {
  int r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a) : "memory");
  return r;
}
static int sys3(int n, u32 a, u32 b, u32 c) {
  int r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}

struct mmap_args {
  u32 addr, len, prot, flags, fd, offset;
};

static void fail(int status) {
  sys1(1, (u32)status);
  for (;;) {
  }
}

static u32 map(u32 addr, u32 len, u32 prot, u32 flags, int fd, u32 offset) {
  struct mmap_args a = {addr, len, prot, flags, (u32)fd, offset};
  return (u32)sys1(90, (u32)&a);
}

#define PAGE 4096u
#define PROT_RWX 7u
#define MAP_PRIVATE 2u
#define MAP_FIXED 0x10u
#define MAP_ANON 0x20u

__attribute__((used)) void load(u32 *sp) {
  const char *path = (const char *)sp[2];
  if (sp[0] < 2) fail(120);
  int fd = sys3(5, (u32)path, 0, 0);
  if (fd < 0) fail(121);
  u32 h[8];
  if (sys3(3, (u32)fd, (u32)h, 32) != 32) fail(122);
  if ((h[0] & 0xffff) != 0314) fail(123);
  u32 text = h[1], data = h[2], bss = h[3];
  u32 base = 0x1000;
  if (map(base, text, PROT_RWX, MAP_PRIVATE | MAP_FIXED, fd, 0) != base) fail(124);
  if (data != 0 && map(base + text, data, PROT_RWX, MAP_PRIVATE | MAP_FIXED, fd, text) != base + text)
    fail(125);
  u32 end = base + text + data;
  if (bss != 0) {
    u32 len = (bss + PAGE - 1) & ~(PAGE - 1);
    if (map(end, len, PROT_RWX, MAP_PRIVATE | MAP_FIXED | MAP_ANON, -1, 0) != end) fail(126);
  }
  void (*entry)(void) = (void (*)(void))h[5];
  entry();
  fail(127);
}

__asm__(".globl _start\n_start:\n  movl %esp, %eax\n  pushl %eax\n  call load\n");
