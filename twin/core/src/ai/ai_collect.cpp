// Stand-in for the run collection until it is built: the thread ends every run failed, never
// done with a result it did not collect.
#include "ai/ai_collect.h"

#include <cstdio>

#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/plat.h"

void run_collect(ai_run *r, ai_call *)
{
    plat_mutex_lock(pool.lock);
    snprintf(r->error, sizeof r->error, "the run collection is not built yet");
    plat_mutex_unlock(pool.lock);
}

void run_thread(void *arg)
{
    ai_run *r = (ai_run *)arg;
    plat_thread_name("mcp run");
    ai_call c{};
    c.machine = r->machine;
    snprintf(c.client, sizeof c.client, "%s", r->client);
    c.window_ui = r->from_window;
    c.call_no = r->owner;
    run_collect(r, &c);
    run_finish(r, &c);
    jb_free(&c.out);
    jb_free(&c.machine_json);
}
