// A TCP client socket on this machine's loopback address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

inline sockaddr_in loopback_addr(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The connected socket, or -1.
inline int loopback_connect(int port)
{
    sockaddr_in a = loopback_addr(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A free port for a child to listen on, kept from every other test process until this one ends.
// The port is taken below the kernel's ephemeral range, so no bind to port 0 and no outgoing
// connection is handed it meanwhile, and a lock file per port keeps tests running side by side
// apart (a port found free and closed again could otherwise go to two of them). -1 when none is.
inline int loopback_spare_port(void)
{
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    int first = low - 12000 > 1024 ? low - 12000 : 1024, span = low - first;
    if (span < 100) return -1;
    unsigned start = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr);
    for (int i = 0; i < span; i++) {
        int port = first + (int)((start + (unsigned)i) % (unsigned)span);
        char path[64];
        snprintf(path, sizeof path, "/tmp/kr5-test-port-%d.lock", port);
        int lock = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {   // another test has it
            close(lock);
            continue;
        }
        sockaddr_in a = loopback_addr(port);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), on = 1;
        bool free_now = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                        bind(fd, (sockaddr *)&a, sizeof a) == 0;
        if (fd >= 0) close(fd);
        if (free_now) return port;   // the lock stays held: its descriptor lives as long as the process
        close(lock);
    }
    return -1;
}
