int versioned_one(void) { return 1; }
int versioned_two(void) { return 2; }
__asm__(".symver versioned_one, versioned@VER_1");
/* The @@ marks the default version, which a link asking for plain versioned gets; VER_1 must be
   named. */
__asm__(".symver versioned_two, versioned@@VER_2");
int unversioned_helper(void) { return 3; }
