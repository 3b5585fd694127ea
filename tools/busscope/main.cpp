#include "busscope.h"

int main(int argc, char **argv) {
  { busscope scope(argc, argv, "1.0.0"); }
  return 0;
}
