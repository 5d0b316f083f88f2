// The results of generation as the page holds them.
#include "studio_cam/scm_internal.h"

// Until the answers of generation are taken in, no result describes the job as it is.
bool results_fresh(void) { return false; }
