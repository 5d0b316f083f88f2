// The CAM and inspection command line.
#pragma once

int cam_cli_main(int argc, char **argv);   // --cam-*, --inspect-*, with the rest of the command line
