// The CAM self-test's checks of generated programs and of jobs against fakes of the code they
// check: each fake brings in one fault, and the check that guards against it must fail. The
// groups' sources are built here again, their calls of the code under test turned to the fakes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "cam/cam_gen.h"
#include "cam/cam_job.h"
#include "cam_cli/cam_cli.h"
#include "cam_cli/selftest.h"
#include "cam_cli/selftest_gen.h"
#include "cam_cli/selftest_jobs.h"
#include "cli_run.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/plat.h"
#include "prog/gcode_safe.h"

namespace {

enum sg_fault_t {
    SG_NONE,
    SG_CTRL_X,          // the title's Ctrl-X written as it is
    SG_LONE_FF,         // the title's lone 0xFF byte written as it is
    SG_R_KEPT,          // the retract plane kept as asked, whatever the controller counts
    SG_TABS_ON_HOLES,   // "holes": false ignored
    SG_TABS_FULL,       // tabs as high as the cut is deep
    SG_GROOVE_ONE_GO,   // a groove's 0.4 mm cut taken in one turn
    SG_LAYERS_64,       // a feature's layers capped at 64
    SG_REAM_FULL,       // a reamer at the material's whole cutting speed
    SG_SAVED_TWICE,     // the same job saved again as a new version
    SG_NO_CANCEL,       // the generator never told of the cancellation
};

sg_fault_t sg_fault = SG_NONE;

// Replaces the first `from` in the text (the caller's, from malloc) with `to`.
char *sg_swap(char *text, const char *from, const char *to)
{
    char *at = text ? strstr(text, from) : nullptr;
    if (!at) return text;
    size_t head = (size_t)(at - text), fl = strlen(from), tl = strlen(to), len = strlen(text);
    char *out = (char *)malloc(len - fl + tl + 1);
    memcpy(out, text, head);
    memcpy(out + head, to, tl);
    memcpy(out + head + tl, at + fl, len - head - fl + 1);
    free(text);
    return out;
}

char *sg_gen_program(const json_node *features, const gen_params_t *p, gen_info_t *info, char *err, size_t size)
{
    char *text = gen_program(features, p, info, err, size);
    if (sg_fault == SG_CTRL_X) text = sg_swap(text, ".-_   _ end", ".-_ \x18 _ end");
    if (sg_fault == SG_LONE_FF) text = sg_swap(text, ".-_   _ end", ".-_   \xFF end");
    return text;
}

int sg_drill_f32_safe(const char *r, const char *z, const char *q, bool inch, const float *offsets, int n_offsets,
                      char *r_out, char *z_out, size_t size)
{
    if (sg_fault != SG_R_KEPT) return drill_f32_safe(r, z, q, inch, offsets, n_offsets, r_out, z_out, size);
    snprintf(r_out, size, "%s", r);
    snprintf(z_out, size, "%s", z);
    return 1;
}

char *sg_gen_text(json_node *job, const char *name, gen_info_t *info, char *err, size_t errn)
{
    if (sg_fault == SG_TABS_ON_HOLES) {
        json_node *holes = json_get(json_get(json_at(json_get(job, "features"), 0), "tabs"), "holes");
        if (holes && holes->kind == JSON_BOOL) holes->flag = true;
    }
    char *text = gen_text(job, name, info, err, errn);
    if (sg_fault == SG_TABS_FULL) text = sg_swap(text, "0.4 mm high", "0.8 mm high");
    if (sg_fault == SG_GROOVE_ONE_GO) {
        text = sg_swap(text, "4 turns into the wall, 1 pass", "1 turn into the wall, 1 pass");
        text = sg_swap(text, "0.15 mm into the wall a turn instead", "0.4 mm into the wall");
    }
    if (sg_fault == SG_LAYERS_64) text = sg_swap(text, " deep: 188", " deep: 64");
    if (sg_fault == SG_REAM_FULL) text = sg_swap(text, "S3316 F995", "S13263 F995");
    return text;
}

int sg_cam_job_save(const char *name, const json_node *job, const char *author, const char *note, int program,
                    bool *unchanged, char *err, size_t errn)
{
    int v = cam_job_save(name, job, author, note, program, unchanged, err, errn);
    if (sg_fault == SG_SAVED_TWICE && v > 0 && unchanged && *unchanged) *unchanged = false, v++;
    return v;
}

char *sg_cam_job_generate(json_node *job, const gen_params_t *params,
                          void (*progress)(void *user, int index, int count, const char *op), void *user,
                          const std::atomic<int32_t> *cancel, gen_info_t *info, char *err, size_t errn)
{
    if (sg_fault == SG_NO_CANCEL) cancel = nullptr;
    return cam_job_generate(job, params, progress, user, cancel, info, err, errn);
}

}   // namespace

#define gen_program sg_gen_program
#define drill_f32_safe sg_drill_f32_safe
#define gen_text sg_gen_text
#define cam_job_save sg_cam_job_save
#define cam_job_generate sg_cam_job_generate
#define ascii_test sg_ascii_test
#define floor_test sg_floor_test
#define rapid_test sg_rapid_test
#define drill_r_test sg_drill_r_test
#define tabs_holes_test sg_tabs_holes_test
#define arc_feed_test sg_arc_feed_test
#define inner_arc_test sg_inner_arc_test
#define inch_input_test sg_inch_input_test
#define thread_table_test sg_thread_table_test
#define groove_test sg_groove_test
#define perlage_test sg_perlage_test
#define layers_max_test sg_layers_max_test
#define features_cap_test sg_features_cap_test
#define shank_reach_test sg_shank_reach_test
#define corner_steps_test sg_corner_steps_test
#define faced_top_test sg_faced_top_test
#define fit_way_test sg_fit_way_test
#define ream_test sg_ream_test
#define one_prog sg_one_prog
#define thread_prog sg_thread_prog
#define taper_check sg_taper_check
#define setups_test sg_setups_test
#define cam_job_test sg_cam_job_test
#include "../../twin/core/src/cam_cli/selftest_gen.cpp"
#include "../../twin/core/src/cam_cli/selftest_jobs.cpp"
#undef gen_program
#undef drill_f32_safe
#undef gen_text
#undef cam_job_save
#undef cam_job_generate

namespace {

std::string sg_text;   // what the last check group printed

// The words ("ok" or "FAIL") of the lines a check group printed with that fault, in order.
std::string sg_words(sg_fault_t fault, void (*group)(void))
{
    sg_fault = fault;
    std::string dir = cli_tmpdir();
    cli_catch out(1, dir + "/out");
    group();
    std::string text = sg_text = out.done();
    rmdir(dir.c_str());
    sg_fault = SG_NONE;
    std::string words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        words += words.empty() ? "" : " ";
        words += text.compare(at, 5, "ok   ") == 0 ? "ok" : "FAIL";
        at = end + 1;
    }
    return words;
}

}   // namespace

TEST(SelftestGenFaults, EachFaultFailsTheCheckThatGuardsIt)
{
    struct {
        sg_fault_t fault;
        void (*group)(void);
        const char *words;
    } cases[] = {
        {SG_NONE, sg_ascii_test, "ok"},
        {SG_CTRL_X, sg_ascii_test, "FAIL"},
        {SG_LONE_FF, sg_ascii_test, "FAIL"},
        {SG_R_KEPT, sg_drill_r_test, "FAIL"},
        {SG_NONE, sg_tabs_holes_test, "ok"},
        {SG_TABS_ON_HOLES, sg_tabs_holes_test, "FAIL"},
        {SG_TABS_FULL, sg_tabs_holes_test, "FAIL"},
        {SG_GROOVE_ONE_GO, sg_groove_test, "FAIL"},
        {SG_LAYERS_64, sg_layers_max_test, "FAIL"},
        {SG_NONE, sg_ream_test, "ok"},
        {SG_REAM_FULL, sg_ream_test, "FAIL"},
    };
    for (auto &c : cases) EXPECT_EQ(sg_words(c.fault, c.group), c.words) << "fault " << c.fault << "\n" << sg_text;
}

TEST(SelftestGenFaults, AJobSavedTwiceOrNotCancelledFailsItsCheck)
{
    EXPECT_EQ(sg_words(SG_SAVED_TWICE, sg_cam_job_test).substr(0, 4), "FAIL") << sg_text;
    // Row 117 is the third the group prints.
    EXPECT_EQ(sg_words(SG_NO_CANCEL, sg_cam_job_test).substr(6, 4), "FAIL") << sg_text;
}

// The checks' stores go as whole folders, passing or failing.
TEST(SelftestGenFaults, NoStoreIsLeftInTheTemporaryFolder)
{
    sg_words(SG_SAVED_TWICE, sg_cam_job_test);
    sg_words(SG_NONE, sg_setups_test);
    sg_words(SG_NONE, sg_shank_reach_test);
    for (const char *what : {"kr5-camjob", "kr5-camsetups", "kr5-camshank"}) {
        char path[600];
        snprintf(path, sizeof path, "%s/%s-%lu", plat_temp_dir(), what, (unsigned long)plat_pid());
        EXPECT_NE(access(path, F_OK), 0) << path;
    }
}

// The inch check reads in an imperial system of its own and leaves the run's choice as it was.
TEST(SelftestGenFaults, TheInchCheckLeavesTheRunsUnitsAsTheyWere)
{
    for (const char *units : {"metric", "imperial", (const char *)nullptr}) {
        loc_set("ui.units", units);
        EXPECT_EQ(sg_words(SG_NONE, sg_inch_input_test), "ok") << sg_text;
        const char *after = loc_override("ui.units");
        EXPECT_STREQ(after ? after : "none", units ? units : "none");
    }
}
