// The three tools that work on a whole program: program_check on a hidden copy without running
// it, program_simulate to its end on a hidden copy, program_run on the machine itself.
#include "ai/ai_program.h"

#include <cstdio>
#include <cstring>

#include "ai/ai_check.h"
#include "ai/ai_checks.h"
#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_osrc.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "ai/ai_twin.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

namespace {

// The hidden copy's twin is not needed once the check is written.
void program_end_copy(ai_call *c)
{
    if (!c->machine) return;
    // The twin is detached under the pool lock so no other thread picks it up, then closed outside
    // the lock.
    plat_mutex_lock(pool.lock);
    ai_twin *gone = c->machine->twin;
    c->machine->twin = nullptr;
    plat_mutex_unlock(pool.lock);
    ai_twin_close(gone);
}

int program_count(const json_node *list, bool (*counts)(const json_node *))
{
    int n = 0;
    // Elements for which the predicate is true are counted; a null or non-array list counts 0.
    for (size_t i = 0; list && list->kind == JSON_ARRAY && i < list->count; i++)
        n += counts(json_at(const_cast<json_node *>(list), i));
    return n;
}

bool program_any(const json_node *) { return true; }
// Every severity but "info" counts, including a missing one.
bool program_finding(const json_node *rule) { return strcmp(jstr(rule, "severity", ""), "info") != 0; }

// The name a twin's loaded program goes by: its own, else the default, at most 95 characters.
void program_name_of(const json_node *answer, const char *def, char *out, size_t size)
{
    const char *name = jstr(answer, "name", "");
    // A buffer of at most 96 bytes keeps at most 95 characters. An empty or missing name gives
    // def.
    snprintf(out, size < 96 ? size : 96, "%s", *name ? name : def);
}

// The example's own program, started on the hidden copy.
int program_example_run(ai_call *c)
{
    // The job is started before the program is queried, since the query only supplies the run's
    // name.
    json_node *a = rq(c, "{\"cmd\":\"job_start\"}", 30);
    if (!a) return fail(c, "the example's program did not start: %s", c->twin_error);
    json_free(a);
    json_node *p = rq(c, "{\"cmd\":\"program\"}", 30);
    char name[96];
    program_name_of(p, "example", name, sizeof name);
    json_free(p);
    return run_start(c, name, arg_num(c->args, "timeout_s", 3600));
}

// program_run on the program the machine has loaded already.
int program_run_loaded(ai_call *c)
{
    json_node *p = rq(c, "{\"cmd\":\"program\"}", 30);
    // No answer, or an answer reporting no lines, means nothing is loaded.
    if (!p || jnum(p, "lines", 0) <= 0) {
        json_free(p);
        return fail(c, "no program is loaded on %s: give gcode (or program_load it first)", who(c));
    }
    char name[96];
    program_name_of(p, "program.nc", name, sizeof name);
    // The user's confirmation comes before anything moves; when it is declined, the answer is
    // freed and 0 is returned.
    if (!confirm(c, "run", i18n_mark("ai", "Run the program loaded (%s)"), name)) {
        json_free(p);
        return 0;
    }
    // check_first (true by default) sends the loaded text back through start_program_as under its
    // name.
    if (arg_bool(c->args, "check_first", true)) {
        int ok = start_program_as(c, jstr(p, "text", ""), name);
        json_free(p);
        return ok;
    }
    json_free(p);
    if (!ready_did(c, nullptr)) return 0;
    char no_fits[8];
    const char *env = plat_env("RUN_NO_FITS", no_fits, sizeof no_fits);
    // Fit regions are made unless RUN_NO_FITS is exactly "1".
    if (!(env && !strcmp(env, "1"))) fit_regions(c, name, nullptr);
    json_node *a = rq(c, "{\"cmd\":\"job_start\"}", 30);
    if (!a) return fail(c, "the program did not start: %s", c->twin_error);
    json_free(a);
    return run_start(c, name, arg_num(c->args, "timeout_s", 3600));
}

}   // namespace

int t_program_check(ai_call *c)
{
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    if (!gcode) return fail(c, "program_check wants gcode (the program's text), or name and version of a saved program");
    // The check runs on a hidden copy, not the machine.
    if (!on_copy(c, "chk", 2)) return 0;
    const char *name = arg_str(c->args, "name", "program.nc");
    bool clean = false, passed = false;
    jb_free(&c->out);
    bool made = check_into(c, &c->out, gcode, name, &clean, &passed);
    // The copy's twin is closed whether the check was written or not.
    program_end_copy(c);
    if (!made) return 0;
    // The report just written to c->out is parsed back to count refusals, preview issues and
    // static rule findings.
    json_node *j = json_parse(c->out.text, nullptr, 0);
    int refused = program_count(json_get(j, "refused"), program_any);
    int issues = program_count(json_path(j, "preview.issues"), program_any);
    int findings = program_count(json_get(j, "static_rules"), program_finding);
    char started[260] = "";
    if (c->started_from[0]) snprintf(started, sizeof started, " Checked %s.", c->started_from);
    if (clean) {
        say(c, "%s passes the controller's check mode (%d lines) and the preview finds nothing against the setup of %s "
               "(estimated %.0f s); %d static rule finding(s) (errors and warnings).%s",
            name, (int)jnum(j, "lines", 0), who(c), jnum(j, "preview.estimated_time_s", 0), findings, started);
    } else {
        const char *first = jstr(j, "preview.issues.0.text", "");
        // The first preview issue is cut to 300 characters in the sentence.
        say(c, "%s: the controller refuses %d line(s); the preview finds %d issue(s) against the setup of %s%s%.300s%s; %d "
               "static rule finding(s).%s",
            name, refused, issues, who(c), *first ? " - first: " : "", first,
            json_get(j, "interrupted") ? "; the check was interrupted by an alarm" : "", findings, started);
    }
    json_free(j);
    return 1;
}

int t_program_simulate(ai_call *c)
{
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    // gcode takes precedence over example when both are given.
    if (gcode) {
        if (!on_copy(c, "sim", 4)) return 0;
        return start_program_as(c, gcode, arg_str(c->args, "name", "program.nc"));
    }
    if (arg_str(c->args, "example", nullptr)) {
        if (!on_copy(c, "sim", 4)) return 0;
        return program_example_run(c);
    }
    return fail(c, "program_simulate wants gcode (or example: its own program)");
}

int t_program_run(ai_call *c)
{
    if (!use_twin(c, true)) return 0;
    const char *name = arg_str(c->args, "name", nullptr);
    // fits_only makes the fit regions of a saved program and returns them without a confirmation
    // or a start.
    if (arg_bool(c->args, "fits_only", false)) {
        if (!name || !*name)
            return fail(c, "fits_only wants name: the saved program whose CAM job's fits the twin's grid is made finer for");
        jb_buf regions{};
        fit_regions(c, name, &regions);
        jb_free(&c->out);
        jb_puts(&c->out, "{\"fits_only\":true,\"name\":");
        jb_str(&c->out, name);
        jb_puts(&c->out, ",\"fit_regions\":");
        // When no regions are written, fit_regions appears as an empty object.
        jb_puts(&c->out, regions.len ? regions.text : "{}");
        jb_puts(&c->out, "}");
        jb_free(&regions);
        say(c, "%s: %s", name, c->fit);
        return 1;
    }
    const char *gcode = arg_str(c->args, "gcode", nullptr);
    // Without gcode the program already loaded is run.
    if (!gcode) return program_run_loaded(c);
    if (!name) name = "program.nc";
    if (!confirm(c, "run", i18n_mark("ai", "Run the program %s on the machine (it replaces the program loaded and moves "
                                           "the machine)"),
                 name))
        return 0;
    return start_program_as(c, gcode, name);
}
