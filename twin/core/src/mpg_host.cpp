// Handwheel host. Stand-in until the host and pendant are built: the controller's bytes reach
// nobody.
#include "mpg_host.h"

void mpg_host_from_controller(uint8_t) {}
