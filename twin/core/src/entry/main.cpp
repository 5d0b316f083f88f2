// Program entry of kr5sim: the command line decides everything (see cli).
#include "entry/cli.h"

int main(int argc, char **argv) { return cli_main(argc, argv); }
