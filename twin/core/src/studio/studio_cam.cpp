// The CAM job page's simulation report as handed down by the program's wiring: the page's model
// sits above the studio model.
#include "studio/studio_info.h"

bool (*sm_sim_report)(json_node *content, char *buf, size_t size) = nullptr;
