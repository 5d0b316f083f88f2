// A tool runner that answers with canned texts: it keeps each call so that a test can answer it
// the way the window's poll would, on the test's own thread.
#pragma once

#include <string>
#include <vector>

#include "studio_cam/scm_port.h"

struct ScmCall {
    std::string tool, args;
    scm_done_fn done;
    void *user;
};

struct ScmFakeRunner {
    static inline std::vector<ScmCall> calls;
    static inline std::vector<std::string> started;   // the job JSON of each generation start
    static inline std::string nest_features, result, result_name, refuse;
    static inline int32_t seq = 0, generated = 0;
    static inline bool busy = false;

    static void install()
    {
        calls.clear(), started.clear();
        nest_features.clear(), result.clear(), result_name.clear(), refuse.clear();
        seq = generated = 0;
        busy = false;
        scm_port *p = scm_port_get();
        p->sgn_tool_busy = [] { return busy; };
        p->sgn_tool_start = [](const char *tool, const char *args, scm_done_fn done, void *user) {
            if (busy) return false;
            calls.push_back({tool, args, done, user});
            return true;
        };
        p->sgn_start_job = p->sgn_start_setups = [](const char *job, const char *, const char *, const char *, bool,
                                                    const bridge_state_t *, char *reason) {
            if (!refuse.empty()) {
                snprintf(reason, 700, "%s", refuse.c_str());
                return false;
            }
            started.push_back(job);
            return true;
        };
        p->sgn_start_nest = [](const char *features, const char *nest, const char *, const char *, const char *, bool,
                               const bridge_state_t *, char *) {
            nest_features = features;
            started.push_back(nest);
            return true;
        };
        p->sgn_generated = [] { return generated; };
        p->sgn_last_result = [](const char **name, int32_t *s) -> const char * {
            *name = result_name.c_str();
            *s = seq;
            return result.empty() ? nullptr : result.c_str();
        };
    }
    // The generator's answer for the program name, as the dialog keeps it.
    static void answer(const std::string &name, const std::string &structured)
    {
        result_name = name;
        result = "{\"structuredContent\":" + structured + "}";
        seq++, generated++;
    }
    // Completes the last call with the result text (null for none) and takes it off the list.
    static void finish(const char *text, const char *error = nullptr)
    {
        ScmCall c = calls.back();
        calls.pop_back();
        c.done(c.user, text, error);
    }
};
