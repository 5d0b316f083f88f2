// Board port: the simulated controller board the firmware runs on, and the firmware's main as
// the board runs it.
#pragma once

void kn_twin_enter(void);   // the firmware's main; never returns
