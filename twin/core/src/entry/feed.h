// The records through which the recordings and the HIL log reach the layers above them.
#pragma once

void feed_wire(void);   // fills them; part of the run's wiring
