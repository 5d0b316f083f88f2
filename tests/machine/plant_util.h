// Helpers of the plant tests. The plant stays powered for the life of a twin, so every test that
// powers it runs in a child process (in_child) and reports what it saw as text: a list of
// failed checks, empty when all held. The event trace is captured with the ticks it carries.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>

#include "entry/run.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "sim/sim.h"
#include "sim/trace.h"

// Collects failed checks of a child; the parent expects the text to be empty.
struct child_checks {
    std::ostringstream out;
    template <class A, class B> void eq(const A &a, const B &b, const char *what, int line)
    {
        if (!(a == b)) out << "line " << line << ": " << what << ": got " << a << ", expected " << b << "\n";
    }
    void yes(bool c, const char *what, int line)
    {
        if (!c) out << "line " << line << ": " << what << " does not hold\n";
    }
};

#define CHECK_EQ(c, a, b) (c).eq((a), (b), #a, __LINE__)
#define CHECK(c, x) (c).yes((x), #x, __LINE__)

inline constexpr uint64_t MS = SIM_MS;

// Powers X on at its upper hard stop (a power_plant `before`).
inline void x_at_max_stop(void) { plant_cfg.power_on_pos[0] = 209.02; }

// The event trace of the child so far.
struct trace_capture {
    char *text = nullptr;
    size_t len = 0;
    void start(void) { trace.event_file = open_memstream(&text, &len); }
    std::string lines(void)
    {
        fflush(trace.event_file);
        return std::string(text, len);
    }
    // True when the trace holds exactly this line ("<tick> <event>").
    bool has(uint64_t tick, const std::string &event)
    {
        const std::string all = lines(), t = std::to_string(tick);
        return ("\n" + all).find("\n" + t + " " + event + "\n") != std::string::npos;
    }
    bool mentions(const std::string &event) { return lines().find(event) != std::string::npos; }
};

// Loads the archive text, starts virtual time and powers the plant; false when the load failed.
inline bool power_plant(trace_capture &cap, const std::string &archive = builtin_archive(),
                        void (*before)(void) = nullptr)
{
    char msg[300];
    run_wire();
    if (!plant_load_machine_text(archive.c_str(), msg, sizeof msg)) return false;
    if (before) before();
    sim_init(50);
    trace_init();
    cap.start();
    plant_init();
    return true;
}

inline void run_until(uint64_t tick) { sim_run(tick, nullptr); }

// What a test body in a powered plant gets: its checks and the trace so far.
struct plant_run : child_checks, trace_capture {};

// Runs body in a child with the plant powered on the archive (changed by before, when given,
// after the load) and expects every check of the body to hold.
inline void expect_plant(const std::function<void(plant_run &)> &body, void (*before)(void) = nullptr,
                         const std::string &archive = builtin_archive())
{
    std::string failed = in_child([&] {
        plant_run run;
        if (!power_plant(run, archive, before)) return std::string("the archive did not load");
        body(run);
        return run.out.str();
    });
    EXPECT_EQ(failed, "");
}
