// libFuzzer target for the twin host's line reader: whatever bytes a peer sends come back as one
// line per line feed, none holding a line feed, a carriage return dropped only before one (and
// only from a line that holds more), and nothing after the last line feed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_host_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    if (size && write(sv[1], data, size) != (ssize_t)size) abort();
    close(sv[1]);
    host_reader r{sv[0], nullptr, 0, 0};
    std::string joined;
    char *line = nullptr;
    int rc;
    while ((rc = lr_line(&r, &line, nullptr, 1)) == 1) {
        if (strchr(line, '\n')) abort();
        joined += line;
        joined += '\n';
        free(line);
    }
    if (rc != -1) abort();
    // Lines come back as C strings: a line holding a zero byte is seen up to it.
    std::string cut, rest((const char *)data, size);
    for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
        std::string l = rest.substr(0, nl);
        if (l.size() > 1 && l.back() == '\r') l.pop_back();
        cut += l.substr(0, l.find('\0')) + '\n';
    }
    if (cut != joined) abort();
    lr_reset(&r, -1);
    close(sv[0]);
    return 0;
}
