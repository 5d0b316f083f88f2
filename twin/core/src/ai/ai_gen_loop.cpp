// The closed loop of program generation. Until it is in the program a run handed to it ends
// "incomplete" with the reason, never "done": the version stays saved and unchecked.
#include "ai/ai_gen_loop.h"

#include <cstdio>

#include "ai/ai_runs.h"

bool gen_loop_run(ai_run *r, ai_call *, const char *, int version)
{
    static const char why[] = "the closed loop that runs and remedies a generated program behind the call is not "
                              "built yet: the saved version was not checked";
    jb_free(&r->result);
    jb_puts(&r->result, "{\"program\":");
    jb_str(&r->result, r->program);
    jb_putf(&r->result, ",\"version\":%d,\"completed\":false,\"ended\":\"incomplete\",\"why\":", version);
    jb_str(&r->result, why);
    jb_puts(&r->result, ",\"run\":");
    jb_str(&r->result, r->id);
    jb_puts(&r->result, "}");
    snprintf(r->why, sizeof r->why, "incomplete");
    snprintf(r->words, sizeof r->words, "Not checked: %s (%s v%d).", why, r->program, version);
    return false;
}
