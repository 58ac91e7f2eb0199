/* A definition that takes the place of a weak one.  */
int helper(int x) { return x - 1; }
