// The machine slots of the tool pool: taking and letting go of them.
#include "ai/ai_machines.h"

#include "ai/ai_tools.h"
#include "foundation/plat.h"

void release_twin(ai_call *c)
{
    if (!c || !c->machine || c->keep_twin) return;
    plat_mutex_lock(pool.lock);
    if (c->machine->busy == c->call_no) {
        c->machine->busy = 0;
        c->released = 1;
    }
    plat_mutex_unlock(pool.lock);
}
