// Classes whose virtual tables, type information and inline functions
// every unit that uses them defines again in its own section groups: the
// link keeps one copy of each and drops the others.
#include <cstdio>
#include <typeinfo>

struct Shape {
  virtual ~Shape() = default;
  virtual int area() const = 0;
  virtual const char *kind() const { return "shape"; }
};

template <typename T> struct Rect : Shape {
  T w, h;
  Rect(T w_, T h_) : w(w_), h(h_) {}
  int area() const override { return static_cast<int>(w * h); }
  const char *kind() const override { return "rect"; }
};

template <typename T> struct Square : Rect<T> {
  explicit Square(T s) : Rect<T>(s, s) {}
  const char *kind() const override { return "square"; }
};

inline int &shape_count() {
  static int count = 0;
  return count;
}

inline void describe(const Shape &s) {
  ++shape_count();
  std::printf("%s %d %d\n", s.kind(), s.area(),
              typeid(s) == typeid(Square<int>) ? 1 : 0);
}

void describe_elsewhere(int n);
int lib_shapes(int n);
