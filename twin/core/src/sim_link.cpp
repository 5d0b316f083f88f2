// Host link. Stand-in until the link models are built: a plain UART at 115,200 baud with no
// latencies, no buffers and nothing to move.
#include "sim_link.h"

static lcfg g_link = {0, 115200.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
static int g_host_lines = 3;

const lcfg *sim_link(void) { return &g_link; }
bool sim_link_packet(void) { return g_link.kind != 0; }
void sim_link_init(void) {}
void sim_link_power_off(void) {}
int sim_lines(void) { return g_host_lines; }
void sim_lines_power_on(int lines) { g_host_lines = lines & 3; }
void uart_kick(void) {}
