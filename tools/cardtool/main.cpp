#include "entry.h"

int main(int argc, char **argv) { return cardtool::run(argc, argv); }
