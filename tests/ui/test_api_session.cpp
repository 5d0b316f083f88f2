// `kr5sim --lockstep 0` as a child, driven over a real socket: a scripted session whose answers
// match a checked-in transcript on every run, and one session that walks through the protocol's
// rules and its refusals in sequence (each child costs seconds, more under the sanitizer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "test_files.h"

namespace {

const char *const TOKEN = "lockstep-test-token";

// kr5sim --lockstep 0 as a child, with its own state folder and the token in its environment.
struct Twin {
    TempDir dir;
    plat_proc *proc = nullptr;
    std::string err_path = dir / "stderr";
    int port = 0;

    explicit Twin(std::vector<std::string> args)
    {
        setenv("FERROWVALE_STATE_DIR", dir.path.c_str(), 1);
        setenv("FERROWVALE_API_TOKEN", TOKEN, 1);
        std::vector<char *> argv = {(char *)KR5SIM_EXE};
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        proc = plat_proc_start(argv.data(), err_path.c_str());
        unsetenv("FERROWVALE_API_TOKEN");
        unsetenv("FERROWVALE_STATE_DIR");
        char line[256];
        while (proc && plat_proc_read_line(proc, line, sizeof line, KR5_CHILD_WAIT_S) == 1)
            if (sscanf(line, "lockstep-port %d", &port) == 1) break;
    }
    ~Twin()
    {
        if (proc && !proc->exited) kill(proc->pid, SIGKILL);
        plat_proc_free(proc);
    }
    std::string err() const
    {
        std::vector<uint8_t> bytes = file_bytes(err_path);
        return std::string(bytes.begin(), bytes.end());
    }
    int wait() { return plat_proc_wait(proc, KR5_CHILD_WAIT_S); }
};

struct Client {
    int fd = -1;
    std::string buf;

    explicit Client(int port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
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

[[maybe_unused]] std::string error_of(const std::string &line) { return Answer(line).str("error"); }

// An answer as the transcript keeps it: whole, or past 2,000 bytes by its SHA-256 and length.
std::string kept(const std::string &answer)
{
    if (answer.size() <= 2000) return answer;
    char hex[65];
    sha256_hex(answer.data(), answer.size(), hex);
    return "sha256:" + std::string(hex) + " " + std::to_string(answer.size());
}

// The transcript: a line "> request" and a line "< answer" for each request.
std::vector<std::pair<std::string, std::string>> transcript(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("> ", 0) == 0) out.push_back({l.substr(2), ""});
        else if (l.rfind("< ", 0) == 0 && !out.empty()) out.back().second = l.substr(2);
    }
    return out;
}

}  // namespace

TEST(LockstepSession, AScriptedSessionAnswersAsTheTranscriptOnEveryRun)
{
    std::string golden = std::string(KR5_TEST_DATA) + "/lockstep_session.txt";
    auto steps = transcript(golden);
    ASSERT_GE(steps.size(), 10u) << golden;
    std::string want, first;
    for (auto &s : steps) want += "> " + s.first + "\n< " + s.second + "\n";
    for (int run = 0; run < 2; run++) {
        Twin twin({"--lockstep", "0", "--exit-with-client"});
        ASSERT_GT(twin.port, 0) << twin.err();
        Client c(twin.port);
        ASSERT_GE(c.fd, 0);
        std::string got, whole;
        for (auto &s : steps) {
            std::string answer = c.ask(s.first);
            got += "> " + s.first + "\n< " + kept(answer) + "\n";
            whole += answer + "\n";
        }
        if (got != want) {
            std::ofstream(std::string(KR5_TEST_OUT) + "/lockstep_session.txt") << got;
            std::ofstream(std::string(KR5_TEST_OUT) + "/lockstep_session_whole.txt") << whole;
            ADD_FAILURE() << "run " << run << " differs from " << golden << "; this run's is in " << KR5_TEST_OUT;
        }
        if (run) {
            EXPECT_TRUE(whole == first) << "the two runs answered differently";
        }
        first = whole;
        EXPECT_EQ(twin.wait(), 0) << twin.err();
    }
}
