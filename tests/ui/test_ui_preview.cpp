// The program preview of a twin of the built-in machine: rebuilds, the check thread and its
// state fields, unloading, the browsers' thinning and the file pre-check. Each twin test runs
// in a child, since the plant stays powered for the life of a twin.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/ctl.h"
#include "entry/run.h"
#include "fg_test.h"
#include "foundation/builtin.h"
#include "machine/plant.h"
#include "machine_util.h"
#include "session/job.h"
#include "sim/nvs_emu.h"
#include "sim/sim.h"
#include "sim/sim_link.h"
#include "sim/trace.h"
#include "twin_loop.h"
#include "twin_up.h"
#include "ui/bridge.h"
#include "ui/ui_cmd.h"
#include "ui/ui_output.h"
#include "ui/ui_preview.h"

namespace {

// It returns an empty string once the twin is up, otherwise the reason. The machine comes from the
// built-in archive and the emulated NVS from its factory image. Transmitted bytes collect in
// g_out, and the twin is ready once the banner's "for help]" appears. When homed is asked, $H is
// sent, and the twin must reach idle with no job work left within the limit of 60.
std::string twin_up(bool homed)
{
    char msg[300];
    run_wire();
    twin_engine = 1;
    if (!plant_load_machine_text(builtin_archive().c_str(), msg, sizeof msg)) return msg;
    const builtin_file *f = builtin_find("@kr5-kernel.nvs");
    if (!f) return "no factory image";
    nvs_emu_init_data(f->begin, (size_t)(f->end - f->begin));
    trace_init();
    twin_board("usb_cdc");
    // g_out is cleared before the sink is set, so the banner search sees only this boot's bytes.
    g_out.clear();
    sim_set_tx_sink(out_byte);
    if (!run_until([] { return g_out.find("for help]") != std::string::npos; }, 5)) return "no banner: " + g_out;
    run_for(0.2);
    if (!homed) return "";
    job_manual("$H");
    run_for(0.1);
    if (!run_until([] { return ctl_state() == CTL_IDLE && job_quiet(); }, 60)) return "not idle: " + g_out;
    run_for(0.1);
    return "";
}

// The twin and the body both run in a child, and a failed start comes back prefixed with "twin: ".
void expect_preview_twin(bool homed, const std::function<std::string()> &body)
{
    std::string failed = in_child([&] {
        std::string up = twin_up(homed);
        return up.empty() ? body() : "twin: " + up;
    });
    EXPECT_EQ(failed, "");
}

#define FAIL_IF(cond, what) \
    do { \
        if (cond) return std::string(what) + " (line " + std::to_string(__LINE__) + ")\n"; \
    } while (0)

const char *PROGRAM = "G21 G90\nG0 X-20 Y-20 Z-5\nG1 X-30 F600\nG1 Y-30\n";

// It drains every pending console line and is also called just to empty the console.
std::vector<std::string> console(void)
{
    std::vector<std::string> lines;
    char buf[300];
    while (bridge_take_line(buf, sizeof buf)) lines.push_back(buf);
    return lines;
}

TEST(Preview, NotHomedGetsAPreviewWithoutACheck)
{
    expect_preview_twin(false, [] {
        bridge_state_t s = {};
        job_load("p.nc", PROGRAM);
        preview_update(&s);
        FAIL_IF(s.job.preview == 0, "not published");
        FAIL_IF(ui_preview_peek()->n < 3, "no points");
        // The check states seen in these tests are 0 for none, 1 for running, 2 for done and 3 for
        // stale after the inputs changed.
        FAIL_IF(s.job.check_state != 0, "check state " + std::to_string(s.job.check_state));
        FAIL_IF(s.job.issues != 0 || s.job.check[0], "issues");
        FAIL_IF(s.job.plan_s <= 0, "no plan time");
        return std::string();
    });
}

// The run time up to a line is the preview's time at the last point before a later line.
TEST(Preview, TheRunTimeUpToALineAndTheWhole)
{
    expect_preview_twin(false, [] {
        double at[5], total = -1;
        // Before any program is loaded there is no preview, and so no time.
        FAIL_IF(ui_preview_time(4, &at[0], &total), "a time without a preview");
        job_load("p.nc", PROGRAM);
        const gprev_t *p = ui_preview_path();
        FAIL_IF(p->n < 3, "no points");
        for (int line = 2; line <= 4; line++) FAIL_IF(!ui_preview_time(line, &at[line], &total), "no time");
        FAIL_IF(total != p->est_s, "the total is not the preview's");
        FAIL_IF(!(0 < at[2] && at[2] < at[3] && at[3] < at[4]), "times not rising with the lines");
        FAIL_IF(at[4] != p->time[p->n - 1], "the last line is not at the last point");
        double later = 0;
        // A line past the program's end gets the time of its last line.
        FAIL_IF(!ui_preview_time(99, &later, &total) || later != at[4], "a line past the end");
        return std::string();
    });
}

TEST(Preview, HomedRunsTheCheckAndRebuildsOnAToolChangeAtMostEveryQuarterSecond)
{
    expect_preview_twin(true, [] {
        bridge_attach();
        console();
        bridge_state_t s = {};
        job_load("p.nc", PROGRAM);
        preview_update(&s);
        FAIL_IF(s.job.check_state != 1, "running: " + std::to_string(s.job.check_state));
        FAIL_IF(s.job.issues != 0, "issues while running");
        // Publishing the collected check must raise this preview serial by exactly one.
        uint32_t first = s.job.preview;
        ui_preview_now();
        preview_update(&s);
        FAIL_IF(s.job.check_state != 2, "done: " + std::to_string(s.job.check_state));
        FAIL_IF(s.job.check_progress != 1.0, "progress");
        bool noted = false;
        for (auto &l : console()) noted |= l.rfind(":: Program check done: no problems (", 0) == 0;
        FAIL_IF(!noted, "no note");
        uint32_t done = s.job.preview;
        FAIL_IF(done != first + 1, "the collected check was not published");

        plant_cfg.tool_extra_mm += 5;   // another tool: the inputs change
        preview_update(&s);
        // Within 0.25 s of the change the old preview stays and is only marked stale. After 0.3 s
        // it is rebuilt once, and a new check starts.
        FAIL_IF(s.job.preview != done, "rebuilt within 0.25 s");
        FAIL_IF(s.job.check_state != 3, "not stale: " + std::to_string(s.job.check_state));
        run_for(0.3);
        preview_update(&s);
        FAIL_IF(s.job.preview != done + 1, "not rebuilt after 0.25 s");
        FAIL_IF(s.job.check_state != 1, "no new check");
        ui_preview_now();
        preview_update(&s);
        FAIL_IF(s.job.check_state != 2, "second check");
        uint32_t settled = s.job.preview;
        run_for(0.3);
        preview_update(&s);
        FAIL_IF(s.job.preview != settled, "rebuilt without a change");

        job_load("", "");   // unloaded: cleared and published once
        preview_update(&s);
        // preview_update is called twice because the unload must be published on the first call
        // only.
        preview_update(&s);
        FAIL_IF(s.job.preview != settled + 1, "unload published " + std::to_string(s.job.preview - settled));
        FAIL_IF(ui_preview_peek()->n != 0, "not cleared");
        FAIL_IF(s.job.check_state != 0, "check state after unloading");

        // The window's lint of a short program on the homed, idle twin is checked, with its time.
        bridge_cmd_t lint = {};
        lint.kind = (bridge_cmd_kind_t)29;
        // The request number comes back in the report, which ties the report to its request.
        lint.value = 4;
        // The cast only fits the field's type; the text is a literal.
        lint.text = (char *)PROGRAM;
        exec_command(&lint);
        lint_report_t r = {};
        FAIL_IF(!bridge_take_lint(&r), "no lint report");
        FAIL_IF(r.request != 4 || !r.checked || r.too_long, "not checked");
        FAIL_IF(!(r.plan_s > 0), "no plan time");
        return std::string();
    });
}

// The check's note names the first problem itself, with its line: a browser has no program page.
TEST(Preview, TheCheckNoteNamesTheFirstProblem)
{
    expect_preview_twin(true, [] {
        bridge_attach();
        console();
        bridge_state_t s = {};
        job_load("dry.nc", "G21 G90\nM3 S10000\nG1 X-30 F600\n");
        preview_update(&s);
        ui_preview_now();
        preview_update(&s);
        FAIL_IF(s.job.check_state != 2 || s.job.issues < 1, "no problem found: " + std::to_string(s.job.issues));
        std::string note;
        for (auto &l : console())
            if (l.rfind(":: Program check done: ", 0) == 0) note = l;
        // The note must end with this text, after the count in parentheses that it starts with.
        const std::string want = "): Line 3: the spindle turns with the coolant off (M8); the water-cooled spindle must not run dry";
        FAIL_IF(s.job.issues != 1 || note.rfind(":: Program check done: 1 problem (", 0) != 0, "the note: " + note);
        FAIL_IF(note.size() < want.size() || note.compare(note.size() - want.size(), want.size(), want), "the note: " + note);
        return std::string();
    });
}

TEST(Preview, ABrowserGetsEveryThirdPointOf900000TheLastAndEachKindChange)
{
    const int32_t n = 900000;
    std::vector<uint8_t> kind(n, GPREV_FEED | GPREV_SPINDLE);
    kind[0] = GPREV_START;
    // Points 1000 to 1009 are rapid, so the kind changes at 1000 and back at 1010. Since 1000 % 3
    // = 1 and 1010 % 3 = 2, both are sent only as changes.
    for (int32_t i = 1000; i < 1010; i++) kind[i] = GPREV_RAPID;   // changes at 1000 and 1010
    // The spindle flag comes back at 500002, and 500002 % 3 = 1, yet 500002 is no extra, so the
    // flag alone counts as no kind change.
    kind[500001] = GPREV_FEED;                                     // flags only: no change
    int32_t k = preview_stride(n);
    ASSERT_EQ(k, 3);
    std::vector<int32_t> sent;
    for (int32_t i = 0; i < n; i++)
        if (preview_sent(kind.data(), n, k, i)) sent.push_back(i);
    std::vector<int32_t> extra;
    for (int32_t i : sent)
        if (i % 3) extra.push_back(i);
    // Point 1 is sent because the START kind gives way to the feed kind there. Since 899999 % 3 =
    // 2, the last point is an extra too.
    EXPECT_EQ(extra, (std::vector<int32_t>{1, 1000, 1010, n - 1}));
    // The points 0, 3, ..., 899997 make 900000 / 3 = 300000, plus the 4 extras.
    EXPECT_EQ(sent.size(), (size_t)(n / 3 + 4));
    EXPECT_EQ(preview_stride(300000), 1);
    // The stride stays 1 up to 300000 points and becomes 2 just above that.
    EXPECT_EQ(preview_stride(300001), 2);
}

TEST(Preview, AMissingFileCannotBePrechecked) { EXPECT_EQ(ui_precheck_file("/nonexistent/p.nc"), -1); }

}  // namespace
