// The program optimiser's command line; the optimiser itself is in opt_model.h, opt_plan.h
// and opt_out.h.
#pragma once

int opt_main(int argc, char **argv);   // --opt-plan, with the rest of the command line
