// run_profile: a run line by line - the profile kept with a finished run (held while it is read,
// so that a new run never frees it under the reader), or the live profile of a machine's twin -
// filtered by file lines, sorted and paged.
#include "ai/ai_profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ai/ai_helpers.h"
#include "ai/ai_machines.h"
#include "ai/ai_results.h"
#include "ai/ai_runs.h"
#include "ai/ai_tools.h"
#include "foundation/plat.h"

namespace {

// Glossary sent with a kept run's profile, describing the members of each line.
const char PROFILE_FIELDS_RUN[] =
    "t_s: the controller's time on the line (they add up to total_s); f_prog: the feed asked for, f_max: the highest "
    "reached, f_reach: the best its length and corners allow; limit/why: why f_max fell short; force_n, chip_mm, "
    "power_w, deflection_mm: the line's own cut at its heaviest, repeatable; margin (chatter: above 1 unstable), "
    "load_pct: their highest; removed_mm3; cut_mm / air_mm: feed path in material / in air; events";
// Glossary sent with a twin's live profile, which has more members per line than a kept run
// (move_s, f_axis, other_s).
const char PROFILE_FIELDS_LIVE[] =
    "t_s: time the controller spent on the line (the lines and other_s add up to total_s exactly: the program's time "
    "from its first line; start_s, the wait before it, is not the program's); move_s: of it moving; f_prog: the feed "
    "asked for, f_max: the highest the stepper ran it at, f_reach: the best its length and corners allow, f_axis: the "
    "axes' top speed in its direction; limit/why: why f_max fell short; force_n, chip_mm, power_w, deflection_mm (the "
    "tool's bending under the cut): the line's own cut at its heaviest, repeatable (the highest median of three of its "
    "cutting chunks in a row); margin (chatter: above 1 unstable), load_pct: their highest; removed_mm3 (the lines add "
    "up to the total); cut_mm / air_mm: feed path in material / in air";

// The totals every answer starts with, after its own first members.
void profile_totals(jb_buf *b, const json_node *p)
{
    // Missing members read as 0. The format ends at feed_short so that the limits array, or []
    // without one, follows as its value.
    jb_putf(b, ",\"total_s\":%.4f,\"lines_s\":%.4f,\"start_s\":%.4f,\"other_s\":%.4f,\"lines_timed\":%d,"
               "\"removed_mm3\":%.3f,\"rapid_s\":%.3f,\"air_cut_s\":%.3f,\"feed_short\":",
            jnum(p, "total_s", 0), jnum(p, "lines_s", 0), jnum(p, "start_s", 0), jnum(p, "other_s", 0),
            (int)jnum(p, "lines_timed", 0), jnum(p, "removed_mm3", 0), jnum(p, "rapid_s", 0), jnum(p, "air_cut_s", 0));
    json_node *limits = json_get(const_cast<json_node *>(p), "limits");
    if (limits) jb_json(b, limits);
    else jb_puts(b, "[]");
}

// An array node over rows another tree owns, for the shared line writer.
json_node profile_view(std::vector<json_node *> &rows)
{
    // The node borrows the vector's storage. It stays valid only while rows lives unchanged, and
    // nothing frees it.
    json_node v{};
    v.kind = JSON_ARRAY;
    v.count = rows.size();
    v.items = rows.data();
    return v;
}

int profile_live(ai_call *c, const char *sort, int offset, int limit, int from, int to)
{
    if (!use_twin(c, false))
        return fail(c, "no twin '%s' in this session yet: program_simulate (or setup_example with run) first",
                    arg_str(c->args, "twin", "sandbox"));
    // Filtering by line range, sorting and paging are done by the twin. This side only adds the
    // source text, the glossary and the summary sentence.
    json_node *a = rq(c, "{\"cmd\":\"profile\",\"sort\":\"%s\",\"offset\":%d,\"limit\":%d,\"from\":%d,\"to\":%d}", 120, sort,
                      offset, limit, from, to);
    if (!a) return fail(c, "%s", c->twin_error);
    json_node *p = json_get(a, "profile");
    // Without the "have" flag the twin holds no profile, so the answer is freed and the call
    // fails.
    if (!jflag(p, "have")) {
        json_free(a);
        return fail(c, "the twin has not run a program yet: program_simulate (or setup_example with run) first");
    }
    src prog{};
    // The program's text is loaded so that put_profile_lines can pair each row with its source
    // line.
    if (!src_load(c, &prog)) {
        json_free(a);
        return fail(c, "%s", c->twin_error);
    }
    double total = jnum(p, "total_s", 0);
    jb_free(&c->out);
    jb_puts(&c->out, "{\"program\":\"the program loaded on the twin (its last run)\",\"running\":");
    jb_puts(&c->out, jflag(p, "running") ? "true" : "false");
    profile_totals(&c->out, p);
    jb_putf(&c->out, ",\"sort\":\"%s\",\"matching\":%d,\"lines\":", sort, (int)jnum(p, "matching", 0));
    json_node *rows = json_get(p, "per_line");
    put_profile_lines(&c->out, rows, &prog, limit, total);
    jb_puts(&c->out, ",\"fields\":");
    jb_str(&c->out, PROFILE_FIELDS_LIVE);
    jb_puts(&c->out, "}");
    int short_lines = 0;
    json_node *limits = json_get(p, "limits");
    // short_lines adds up the "lines" count of every entry in the limits array.
    for (size_t i = 0; limits && limits->kind == JSON_ARRAY && i < limits->count; i++)
        short_lines += (int)jnum(json_at(limits, i), "lines", 0);
    // The summary names the first row of the twin's sorted page.
    json_node *first = rows ? json_at(rows, 0) : nullptr;
    say(c, "Profile of the last run: %.1f s over %d lines; %d line(s) do not reach their feed%s%s. First by %s: line %d "
           "(%.2f s).",
        total, (int)jnum(p, "lines_timed", 0), short_lines, short_lines ? " (see feed_short)" : "",
        jnum(p, "air_cut_s", 0) > 0.05 ? ", some feed moves cut air" : "", sort, (int)jnum(first, "line", 0),
        jnum(first, "t_s", 0));
    src_free(&prog);
    json_free(a);
    return 1;
}

int profile_kept(ai_call *c, ai_run *r, const char *sort, int offset, int limit, int from, int to)
{
    // done is read under the pool lock because the run's own thread sets it.
    plat_mutex_lock(pool.lock);
    bool done = r->done != 0;
    plat_mutex_unlock(pool.lock);
    if (!done) return fail(c, "the run %s is still going: run_status {run: \"%s\"} waits for it", r->id, r->id);
    if (!r->profile)
        return fail(c, "the run %s has no line profile (%s)", r->id, r->error[0] ? r->error : "it did not get that far");
    char err[200] = "";
    // The profile is parsed on each call. The prof_key rows point into p, so p is freed only after
    // the page is written.
    json_node *p = json_parse(r->profile, err, sizeof err);
    if (!p) return fail(c, "the run's profile: %s", err[0] ? err : "it does not read");
    std::vector<prof_key> rows;
    json_node *all = json_get(p, "per_line");
    for (size_t i = 0; all && all->kind == JSON_ARRAY && i < all->count; i++) {
        prof_key k;
        prof_key_of(json_at(all, i), &k);
        double line = k.line < 0 ? 0 : k.line;
        if (line >= from && (to <= 0 || line <= to)) rows.push_back(k);
    }
    // A stable sort keeps file order among rows whose keys compare equal.
    std::stable_sort(rows.begin(), rows.end(),
                     [sort](const prof_key &a, const prof_key &b) { return prof_key_cmp(&a, &b, sort) < 0; });
    size_t start = offset > 0 ? (size_t)offset : 0;
    // The offset is clamped to the row count, so an offset past the end gives an empty page. With
    // 45 rows, offset 40 and limit 20, 5 rows are shown.
    if (start > rows.size()) start = rows.size();
    size_t shown = std::min(rows.size() - start, (size_t)limit);
    std::vector<json_node *> page;
    for (size_t i = start; i < start + shown; i++) page.push_back(const_cast<json_node *>(rows[i].row));
    src prog{};
    // The source lines come from the run's kept text. Without text, prog stays empty.
    if (r->text) src_split(&prog, strdup(r->text));
    double total = jnum(p, "total_s", 0);
    jb_free(&c->out);
    jb_puts(&c->out, "{\"run\":");
    jb_str(&c->out, r->id);
    jb_puts(&c->out, ",\"program\":");
    jb_str(&c->out, r->program);
    profile_totals(&c->out, p);
    jb_putf(&c->out, ",\"sort\":\"%s\",\"matching\":%lu,\"lines\":", sort, (unsigned long)rows.size());
    json_node view = profile_view(page);
    put_profile_lines(&c->out, &view, &prog, (int)page.size(), total);
    // next_offset appears only when rows remain after this page: 45 rows with offset 0 and limit
    // 20 give next_offset 20.
    if (start + shown < rows.size()) jb_putf(&c->out, ",\"next_offset\":%d", (int)(start + shown));
    jb_puts(&c->out, ",\"fields\":");
    jb_str(&c->out, PROFILE_FIELDS_RUN);
    jb_puts(&c->out, "}");
    // The summary line is the page's first row. If the offset passed the end, it is the first
    // matching row, and it is null when nothing matched.
    const json_node *first = start < rows.size() ? rows[start].row : rows.empty() ? nullptr : rows[0].row;
    say(c, "Run %s (%s): %.1f s over %d lines; first by %s: line %d (%.2f s).", r->id, r->program, total,
        (int)jnum(p, "lines_timed", 0), sort, (int)jnum(first, "line", 0), jnum(first, "t_s", 0));
    src_free(&prog);
    json_free(p);
    return 1;
}

}   // namespace

ai_run *profile_hold(const char *id)
{
    ai_run *found = nullptr;
    plat_mutex_lock(pool.lock);
    for (ai_run *r : pool.runs) {
        if (!r) continue;
        // With an id, the run whose id matches is taken whether or not it is done or has a
        // profile. Without one, the done run with a profile and the latest started_utc wins.
        if (id ? !strcmp(r->id, id) : r->done && r->profile && (!found || r->started_utc > found->started_utc))
            found = r;
    }
    // The hold is taken before the pool lock is released, so the slot cannot be reused between
    // finding and holding.
    if (found) found->holds++;
    plat_mutex_unlock(pool.lock);
    return found;
}

int t_run_profile(ai_call *c)
{
    const char *id = arg_str(c->args, "run", nullptr), *sort = arg_str(c->args, "sort", "time");
    // Only time, risk and line are accepted as sort keys.
    if (strcmp(sort, "time") && strcmp(sort, "risk") && strcmp(sort, "line"))
        return fail(c, "sort: time (slowest first), risk (events first) or line");
    double lim = arg_num(c->args, "limit", 20), off = arg_num(c->args, "offset", 0);
    // limit keeps values from 1 to 1e6 and clamps larger ones to 1e6. Anything else (below 1,
    // missing, NaN) becomes 20, so 0 gives 20 and 5e6 gives 1000000.
    int limit = lim >= 1 && lim <= 1e6 ? (int)lim : lim > 1e6 ? 1000000 : 20;
    // offset, from and to fall to 0 when not positive or NaN, and are capped at 1e9.
    int offset = off > 0 && off <= 1e9 ? (int)off : off > 1e9 ? 1000000000 : 0;
    double f = arg_num(c->args, "from", 0), t = arg_num(c->args, "to", 0);
    int from = f > 0 && f <= 1e9 ? (int)f : f > 1e9 ? 1000000000 : 0;
    int to = t > 0 && t <= 1e9 ? (int)t : t > 1e9 ? 1000000000 : 0;
    // The live profile is used only when no run id is given and a machine or twin is named.
    if (!id && (arg_str(c->args, "machine", nullptr) || arg_str(c->args, "twin", nullptr)))
        return profile_live(c, sort, offset, limit, from, to);
    ai_run *r = profile_hold(id);
    if (!r) {
        if (id) return fail(c, "no run '%s' kept (run_status lists them)", id);
        return fail(c, "no run with a line profile yet: program_simulate or program_run first");
    }
    int ok = profile_kept(c, r, sort, offset, limit, from, to);
    // The hold is released on every path after profile_kept, whether it succeeded or not.
    run_release(r);
    return ok;
}
