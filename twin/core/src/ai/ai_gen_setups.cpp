// Jobs machined from two sides or more. Until their generation is in the program such a request
// is refused and nothing is written or stored.
#include "ai/ai_helpers.h"

int generate_setups(ai_call *c);

int generate_setups(ai_call *c)
{
    return fail(c, "program_generate: a job in several setups is not built yet - generate each side with features "
                   "on its own for now");
}
