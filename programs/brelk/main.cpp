// brelk - the command-line tool for Brelk USB interface chips.
#include "Tool.h"

int main(int argc, char **argv) { return brelktool::Main(argc, argv); }
