// The twin host's line protocol as both its sides use it: framing, the hello, finding the host
// and the build it runs. Shared by the host, its clients and the relay only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// No line is that long in use (a 32 MiB program escaped fits); a longer one ends the connection
// rather than growing the buffer without end.
enum : size_t { HOST_LINE_MAX = (size_t)80 << 20 };

// The bytes received behind the last line returned; the caller frees buf.
struct host_reader {
    int sock;
    char *buf;
    size_t len, cap;
};

// All the bytes on a non-blocking socket, waiting for room until the deadline (monotonic).
bool host_send_all(int sock, const char *p, size_t n, double deadline);
bool send_line(int sock, const char *text);
// 1 with a malloc'd line, 0 after the time without one, -1 when closed, broken or stopped.
int lr_line(host_reader *r, char **line, const std::atomic<uint32_t> *stop, double timeout_s);
void lr_reset(host_reader *r, int sock);   // frees what was buffered
bool hello(int sock, const char *token, const char *role, const char *client, char *msg, size_t size);
int connect_to(int port);
int try_host(const char *role, const char *client, bool *other_build, int *port, char *token, size_t token_size,
             char *msg, size_t size);
void retire_other(int port, const char *token);
// Constant time in the expected token's length.
bool host_token_equal(const char *given, const char *want);

// host.json or host.log (base "host", ext "json" or "log") in the state folder, moved from its
// former name first; false without a state folder.
bool engine_file(const char *base, const char *ext, char *out, size_t size);
const char *build_id(void);   // this executable's signature, or "unknown"
