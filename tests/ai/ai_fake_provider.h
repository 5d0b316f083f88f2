// A scripted model provider of our own (fake_provider.py) on the loopback address, the requests it
// recorded, and `kr5sim --ai-chat` run against it in a state folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/child.h"
#include "foundation/json.h"

using json_ptr = std::unique_ptr<json_node, void (*)(json_node *)>;

// Wraps the parse in a pointer that calls json_free when it goes. No error text is asked for, so a
// text that does not parse shows only as an empty pointer.
inline json_ptr json_of(const std::string &text)
{
    return json_ptr(json_parse(text.c_str(), nullptr, 0), json_free);
}

inline std::string text_of(const std::string &path)
{
    std::vector<uint8_t> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

// Serializes n through a jb_buf. An empty buffer with no text gives "", and the buffer is released
// before returning.
inline std::string json_text(const json_node *n)
{
    jb_buf b{};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}

// One request the fake saw; the body parsed when it is JSON.
struct FakeRequest {
    std::string method, path, body;
    std::map<std::string, std::string> headers;   // lower-case names
    // Empty when the body does not parse as JSON.
    json_ptr json{nullptr, json_free};
};

struct FakeProvider {
    // Holds script.json and log.jsonl. As a member, it is destroyed only after the destructor body
    // has stopped the child.
    TempDir dir;
    pid_t pid = -1;
    int port = 0;

    // script: the JSON object fake_provider.py answers from; tls: certificate and key files.
    explicit FakeProvider(const std::string &script, const std::string &cert = "", const std::string &key = "")
    {
        // The script is written out before the fork, so the child finds it complete.
        FILE *f = fopen((dir / "script.json").c_str(), "w");
        fputs(script.c_str(), f);
        fclose(f);
        int out[2];
        if (pipe(out)) return;
        pid = fork();
        if (pid == 0) {
            // The child's standard output goes into the pipe, where the fake announces its port on
            // its first line. Descriptors 3 to 255 are closed so the test's other files and pipes
            // do not stay open in the child.
            dup2(out[1], 1);
            for (int fd = 3; fd < 256; fd++) close(fd);
            std::string s = dir / "script.json", l = dir / "log.jsonl";
            if (cert.empty())
                execlp("python3", "python3", FAKE_PROVIDER, s.c_str(), l.c_str(), (char *)nullptr);
            else
                execlp("python3", "python3", FAKE_PROVIDER, s.c_str(), l.c_str(), "--tls", cert.c_str(), key.c_str(),
                       (char *)nullptr);
            // This is reached only when execlp fails. _exit leaves the parent's atexit handlers
            // and stdio buffers alone.
            _exit(127);
        }
        // Closing the write end here lets read return 0 if the child dies, which ends the wait.
        close(out[1]);
        char line[64] = "";
        size_t n = 0;
        // Reads one byte at a time until a newline, 63 bytes, or KR5_CHILD_WAIT_S seconds. The 100
        // ms poll lets the deadline be checked even when nothing arrives.
        for (double end = plat_now() + KR5_CHILD_WAIT_S; n < sizeof line - 1 && plat_now() < end;) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out[0], line + n, 1) != 1 || line[n] == '\n') break;
            n++;
        }
        close(out[0]);
        // The line must read "port N". Otherwise port stays 0 and the expectation below fails.
        sscanf(line, "port %d", &port);
        EXPECT_GT(port, 0) << "the fake provider did not start";
    }
    ~FakeProvider()
    {
        if (pid > 0) {
            // SIGTERM is followed by waitpid so the child is reaped.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string base(const char *scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/v1";
    }
    std::vector<FakeRequest> requests() const
    {
        std::vector<FakeRequest> all;
        std::string log = text_of(dir / "log.jsonl");
        // The log is read afresh on each call. Only lines ending in '\n' are taken, so a record
        // still being written is left out.
        for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
            json_ptr r = json_of(log.substr(at, nl - at));
            FakeRequest q;
            q.method = json_str(json_get(r.get(), "method"));
            q.path = json_str(json_get(r.get(), "path"));
            q.body = json_str(json_get(r.get(), "body"));
            json_node *h = json_get(r.get(), "headers");
            // Header names and values are paired by index. A record without headers leaves the map
            // empty.
            for (size_t i = 0; h && i < h->count; i++) q.headers[h->keys[i]] = json_str(h->items[i]);
            q.json = json_of(q.body);
            all.push_back(std::move(q));
        }
        return all;
    }
};

// One `kr5sim --ai-chat` run: exit code, standard output's lines and standard error.
struct ChatRun {
    int code = -1;
    std::vector<std::string> lines;
    std::string out, err;
};

struct ChatFolder {
    // Its reports are read in the destructor, and any report becomes a test failure.
    SanitizerLogs reports;
    TempDir dir;
    std::map<std::string, std::string> env;

    ChatFolder()
    {
        plat_mkdir((dir / "state").c_str());
        plat_mkdir((dir / "logs").c_str());
        plat_mkdir((dir / "work").c_str());
    }
    ~ChatFolder()
    {
        std::string r = reports.reports();
        if (!r.empty()) ADD_FAILURE() << "a child reported a problem:\n" << r;
    }
    // The live processes started with this folder's state (found by their environment), zombies left out.
    std::vector<int> live_here() const
    {
        // The trailing NUL matches a whole environ entry. Without it, a folder ".../state" would
        // also match ".../state2".
        std::string mine = "FERROWVALE_STATE_DIR=" + (dir / "state") + std::string("\0", 1);
        std::vector<int> found;
        for (auto &e : std::filesystem::directory_iterator("/proc")) {
            std::string n = e.path().filename().string();
            if (n.find_first_not_of("0123456789") != std::string::npos || atoi(n.c_str()) == getpid()) continue;
            std::string stat = text_of("/proc/" + n + "/stat");
            // The command name in parentheses may hold spaces or ')'. So the state letter is taken
            // two places after the last ')', as in "123 (kr5sim) Z ...".
            size_t at = stat.rfind(')');
            bool zombie = at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'Z';
            if (!zombie && text_of("/proc/" + n + "/environ").find(mine) != std::string::npos)
                found.push_back(atoi(n.c_str()));
        }
        return found;
    }
    // Every audit line the runs wrote.
    std::string audit_text() const
    {
        std::string all;
        // Appends every file in logs, in the order the directory lists them.
        for (auto &e : std::filesystem::directory_iterator(dir / "logs")) all += text_of(e.path().string());
        return all;
    }
    ChatRun run(const std::vector<std::string> &args)
    {
        ChatRun r;
        std::string out = dir / "stdout", err = dir / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard input comes from /dev/null, so any read of input sees end of file at once.
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            for (int fd = 3; fd < 256; fd++) close(fd);
            setenv("FERROWVALE_STATE_DIR", (dir / "state").c_str(), 1);
            setenv("FERROWVALE_LOGDIR", (dir / "logs").c_str(), 1);
            // The inherited key is removed first. env is applied afterwards, so a test can still
            // set it on purpose.
            unsetenv("KR5_AI_KEY");
            for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char *> argv = {(char *)KR5SIM_EXE, (char *)"--ai-chat"};
            for (auto &a : args) argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(KR5SIM_EXE, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal death maps to 128 plus the signal, as a shell reports it; SIGSEGV (11) gives
        // 139.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = text_of(out);
        r.err = text_of(err);
        expect_no_sanitizer_report("kr5sim --ai-chat", r.err);
        // A last line without '\n' is not added to lines, though it stays in out.
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            r.lines.push_back(r.out.substr(at, nl - at));
        return r;
    }
};

// An OpenAI-style answer with text and tool calls ({"id","name","arguments" as a JSON string}).
inline std::string openai_reply(const std::string &content, const std::string &calls = "")
{
    // content is spliced in raw and must already be a JSON value. For example,
    // openai_reply("\"hi\"") gives
    // {"body":{"choices":[{"message":{"role":"assistant","content":"hi"}}]}}.
    std::string c = "{\"body\":{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":" + content;
    if (!calls.empty()) c += ",\"tool_calls\":" + calls;
    return c + "}}]}}";
}
