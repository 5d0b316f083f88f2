// MTConnect adapter: the twin as a machine for MTConnect agents. An adapter port speaks SHDR to
// at most 4 agents; every state publication sends what changed since the last one, a new agent
// gets everything. All of it runs on the simulation thread over non-blocking sockets.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/bridge.h"

struct pollfd;

enum { MTC_ITEMS = 35, MTC_AGENTS = 4 };

bool mtc_listen(int port, bool any);           // false with the message on standard error
int mtc_port(void);                            // 0 when not listening
int mtc_clients(void);
int mtc_pollfds(struct pollfd *fds, int room);
void mtc_poll(void);
void mtc_close_all(void);
void mtc_line(const char *line);               // a line of the controller's output
void mtc_publish(const bridge_state_t *s);     // at every state publication
void mtc_write_devices(FILE *f);               // Devices.xml
int mtc_devices_cli(const char *path);         // --mtconnect-devices FILE|-: the exit status
