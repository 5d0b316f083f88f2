// Stand-in until the program optimiser is built: refuses its mode.
#include "prog/opt.h"

#include "foundation/unbuilt.h"

int opt_main(int, char **) { return unbuilt("the program optimiser (--opt-plan)"); }
