// `kr5sim --lockstep 0` as a child with its own state folder, a client of its socket that reads
// one answer line at a time, and an answer as a JSON tree.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "loopback.h"
#include "test_files.h"

namespace lockstep {

const char *const TOKEN = "lockstep-test-token";

// kr5sim --lockstep 0 as a child, with its own state folder and, unless told otherwise, the token
// in its environment; when the child makes its own, the token it prints.
struct Twin : ChildTwin {
    int port = 0;
    std::string token;

    enum token_from { ENV, GIVEN, MADE };
    explicit Twin(std::vector<std::string> args, token_from from = ENV)
    {
        setenv("FERROWVALE_STATE_DIR", dir.path.c_str(), 1);
        if (from == ENV) setenv("FERROWVALE_API_TOKEN", TOKEN, 1);
        start(args);
        unsetenv("FERROWVALE_API_TOKEN");
        unsetenv("FERROWVALE_STATE_DIR");
        char line[256];
        while (proc && plat_proc_read_line(proc, line, sizeof line, KR5_CHILD_WAIT_S) == 1)
            if (sscanf(line, "lockstep-port %d", &port) == 1) break;
        if (from == MADE && plat_proc_read_line(proc, line, sizeof line, KR5_CHILD_WAIT_S) == 1 &&
            !strncmp(line, "lockstep-token ", 15))
            token = line + 15;
    }
    int wait() { return plat_proc_wait(proc, KR5_CHILD_WAIT_S); }
};

struct Client {
    int fd = -1;
    std::string buf;

    explicit Client(int port)
    {
        fd = loopback_connect(port);
        int one = 1;
        if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client()
    {
        if (fd >= 0) close(fd);
    }
    void send_text(const std::string &text) { ASSERT_EQ(send(fd, text.data(), text.size(), 0), (long)text.size()); }
    // The next answer line without its "\n"; "" when the connection ends first.
    std::string line()
    {
        for (;;) {
            size_t lf = buf.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                return l;
            }
            pollfd p = {fd, POLLIN, 0};
            if (plat_poll_s(&p, 1, KR5_CHILD_WAIT_S * 4) <= 0) return "";
            char chunk[1 << 16];
            long n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buf.append(chunk, (size_t)n);
        }
    }
    std::string ask(const std::string &request)
    {
        send_text(request + "\n");
        return line();
    }
    bool closed_by_peer()
    {
        pollfd p = {fd, POLLIN, 0};
        char c;
        return plat_poll_s(&p, 1, KR5_CHILD_WAIT_S) > 0 && recv(fd, &c, 1, 0) == 0;
    }
};

// One answer as a JSON tree, freed with the holder.
struct Answer {
    json_node *root = nullptr;
    explicit Answer(const std::string &line)
    {
        char err[200];
        root = json_parse(line.c_str(), err, sizeof err);
        EXPECT_NE(root, nullptr) << err << ": " << line;
    }
    ~Answer() { json_free(root); }
    json_node *operator[](const char *path) const { return root ? json_path(root, path) : nullptr; }
    double num(const char *path) const { return json_num((*this)[path], -1); }
    std::string str(const char *path) const { return json_str((*this)[path], ""); }
    bool flag(const char *path) const
    {
        json_node *n = (*this)[path];
        return n && n->kind == JSON_BOOL && n->flag;
    }
};

}  // namespace lockstep
