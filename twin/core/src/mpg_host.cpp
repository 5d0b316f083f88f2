// Handwheel host. Stand-in until the host and pendant are built: the controller's bytes reach
// the sink, if any, and nobody else.
#include "mpg_host.h"

static void (*g_sink)(uint8_t);

void mpg_host_sink(void (*sink)(uint8_t byte)) { g_sink = sink; }

void mpg_host_from_controller(uint8_t byte)
{
    if (g_sink) g_sink(byte);
}
