// libFuzzer target for the twin host's line reader: whatever bytes a peer sends come back as one
// line per line feed, none holding a line feed, a carriage return dropped only before one, and
// nothing after the last line feed.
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
    std::string want((const char *)data, size);
    want.resize(want.rfind('\n') == std::string::npos ? 0 : want.rfind('\n') + 1);
    std::string cut;
    for (size_t i = 0; i < want.size(); i++) {
        bool dropped = want[i] == '\r' && i + 1 < want.size() && want[i + 1] == '\n' && i > 0 && want[i - 1] != '\n';
        if (!dropped) cut += want[i];
    }
    if (cut != joined) abort();
    lr_reset(&r, -1);
    close(sv[0]);
    return 0;
}
