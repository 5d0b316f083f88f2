// Board port. Stand-in until the port record and the firmware's start are built: the entry
// only hands the processor back, turn after turn, as the firmware's main loop does.
#include "board.h"

#include "sim.h"

void kn_twin_enter(void)
{
    for (;;) sim_yield();
}
