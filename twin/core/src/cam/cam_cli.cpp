// Stand-in until the CAM and inspection command line is built: refuses its options.
#include "cam/cam_cli.h"

#include "foundation/unbuilt.h"

int cam_cli_main(int, char **) { return unbuilt("the CAM and inspection command line (--cam-, --inspect-)"); }
