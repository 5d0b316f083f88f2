// HTTP and WebSocket server of the browser view: one port, 8 client slots, no thread of its own.
// The real-time loop adds its descriptors to the poll set and calls ws_poll on the simulation
// thread; the browser protocol receives through the message handler and sends through the
// broadcasts below. Only this computer's pages get in: the Host must be loopback (unless the
// listener serves every interface), an Origin must be the page's own, and a WebSocket client
// must show the run's token (in the upgrade's query or as its first message {"token":"..."})
// before it sends or receives anything; downloads under "/export/" need the token too. A
// connection that has not shown the token within 5 s of wall time is closed, and before it no
// frame longer than the token message is buffered, so that strangers cannot hold the slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

// A client's subscription to binary curves; the server only clears it and hands it out.
struct ws_sub_t {
    uint32_t mask;        // curve columns, bit k for column k; 0 means all
    double interval;      // s
    double last;          // last sent time, s
};

// The export hook: the decoded path, the query text; out a heap body (the server frees it), its
// length, a static content type and the download's file name. True when it made a download.
typedef bool (*ws_export_fn)(const char *path, const char *query, char **body, size_t *len, const char **type,
                             char *name, size_t name_size);

void ws_set_http(ws_export_fn hook);
// Listens on the port (loopback unless any); root null or "" serves the embedded files. False
// with the message on standard error when the port or the token cannot be had.
bool ws_listen(int port, bool any, const char *root, void (*handler)(const char *text, size_t len));
int ws_pollfds(struct pollfd *fds, int room);
void ws_poll(void);
void ws_close_all(void);

const char *ws_token(void);       // the run's token, "" while not listening
int ws_port(void);                // the bound port, 0 while not listening
void ws_set_clock(double (*now)(void));   // the wall clock of the token's wait; null: plat_now

void ws_broadcast(const char *text, size_t len);
void ws_broadcast_mask(const char *text, size_t len, uint32_t mask);
void ws_broadcast_to(const char *text, size_t len, bool binary);
void ws_broadcast_binary(const void *data, size_t len);
void ws_send_binary(int slot, const void *data, size_t len);

void ws_want_binary(int mode);    // the current slot's mode, inside a handler call only
ws_sub_t *ws_current_sub(void);
ws_sub_t *ws_slot_sub(int slot);
int ws_slot_binary(int slot);
int ws_slots(void);
int ws_binary_clients_v(int mode);
int ws_binary_clients(void);
int ws_clients(void);
uint64_t ws_accepted(void);

// The run's token given in a query text ("a=1&token=..."); constant time in the token's length.
bool ws_query_token(const char *query);
