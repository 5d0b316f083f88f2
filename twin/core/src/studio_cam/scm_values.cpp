// The value rows of an operation: what the generator chose for it and why.
#include "studio_cam/scm_internal.h"

// No value rows are shown until the generator's answers are taken in.
void value_rows(int) {}
