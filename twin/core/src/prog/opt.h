// The program optimiser.
#pragma once

int opt_main(int argc, char **argv);   // --opt-plan, with the rest of the command line
