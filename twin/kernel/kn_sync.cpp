// Stand-in until spindle sync is built: nothing is sampled; a synchronised block stands at rest.
#include "kn_sync.h"

void kn_sync_sample(kn_kernel *, uint64_t) {}

bool kn_sync_phase(kn_kernel *k, double *)
{
    k->mo.speed = 0;
    return true;
}
