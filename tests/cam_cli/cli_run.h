// Runs the CAM command line in this process with its standard output and error caught, and the
// small file helpers the command-line tests share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cam_cli/cam_cli.h"

struct cli_result {
    int code;
    std::string out, err;
};

inline std::string cli_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void cli_write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder under the temporary folder.
inline std::string cli_tmpdir()
{
    char tmpl[] = "/tmp/kr5_cli_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// One redirected stream: fd goes to a file until the stream is restored.
struct cli_catch {
    int fd, saved;
    std::string path;
    cli_catch(int which, const std::string &file) : fd(which), path(file)
    {
        fflush(which == 1 ? stdout : stderr);
        saved = dup(fd);
        int f = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(f, fd);
        close(f);
    }
    std::string done()
    {
        fflush(fd == 1 ? stdout : stderr);
        dup2(saved, fd);
        close(saved);
        std::string text = cli_slurp(path);
        remove(path.c_str());
        return text;
    }
};

inline cli_result cli_run(std::vector<std::string> args)
{
    args.insert(args.begin(), "kr5sim");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out"), err(2, dir + "/err");
    cli_result r;
    r.code = cam_cli_main((int)args.size(), argv.data());
    r.out = out.done();
    r.err = err.done();
    rmdir(dir.c_str());
    return r;
}

// The output of a shell command (its standard output), and whether it exited 0.
inline std::string cli_sh(const std::string &cmd, bool *ok = nullptr)
{
    std::string text;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = pclose(p);
    if (ok) *ok = rc == 0;
    return text;
}

// True when jq accepts the text as JSON.
inline bool cli_jq_ok(const std::string &json)
{
    std::string dir = cli_tmpdir();
    cli_write(dir + "/j.json", json);
    bool ok = false;
    cli_sh("jq -e . " + dir + "/j.json >/dev/null 2>&1", &ok);
    remove((dir + "/j.json").c_str());
    rmdir(dir.c_str());
    return ok;
}
