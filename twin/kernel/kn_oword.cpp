// Stand-in until O-words are built: no statement is taken; a reset still drops the call levels.
#include "kn_oword.h"

#include "kn_expr.h"

bool kn_oword_take(kn_kernel *, int, const char *, uint32_t *) { return false; }
bool kn_oword_collecting(kn_kernel *, int) { return false; }
int kn_oword_collect(kn_kernel *, int, const char *) { return 0; }
void kn_oword_collect_refused(kn_kernel *, int, const char *) {}
void kn_oword_store_clear(kn_kernel *, int) {}

void kn_oword_reset(kn_kernel *k)
{
    if (k->ow.call_level) kn_param_drop(k, 1);
    k->ow.depth = k->ow.sub_count = k->ow.call_level = k->ow.skipping_def = 0;
}

bool kn_oword_in_m98(const kn_kernel *) { return false; }
int kn_oword_m98_find(kn_kernel *, int, double) { return 0; }
int kn_oword_m98(kn_kernel *, int, double, int) { return 0; }
int kn_oword_m99(kn_kernel *, int) { return 0; }
