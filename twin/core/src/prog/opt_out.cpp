// The optimiser's output. A rewritten line keeps every character the plan does not change, so the
// new program reads like the old one and a comparison shows only what moved.
#include "prog/opt_out.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/opt.h"

void opt_num(char *out, size_t size, double v, int decimals)
{
    snprintf(out, size, "%.*f", decimals, v);
    char *dot = strchr(out, '.');
    if (dot) {
        char *e = out + strlen(out) - 1;
        while (e > dot && *e == '0') *e-- = 0;
        if (e == dot) *e = 0;
    }
    if (!strcmp(out, "-0")) snprintf(out, size, "0");
}

namespace {

// A single replacement in a line's text. Text longer than 79 characters is cut off.
struct edit_t {
    int32_t at, len;   // replaced span; len 0 inserts
    char text[80];
};

// Records the 1-based source line of each output line; the array grows by doubling from 1024.
bool map_push(opt_model_t *m, int32_t src)
{
    if (m->nmap == m->mapcap) {
        int32_t cap = m->mapcap ? m->mapcap * 2 : 1024;
        auto *p = (int32_t *)realloc(m->map, (size_t)cap * sizeof(int32_t));
        if (!p) return false;
        m->map = p;
        m->mapcap = cap;
    }
    m->map[m->nmap++] = src;
    return true;
}

// Feeds are held in mm/min. Inch lines get inches per minute with three decimals, and mm feeds
// below 100 get one decimal. For example, 1270 on an inch line gives 50, and 85.27 gives 85.3.
void feed_text(char *out, size_t size, double f, bool inch)
{
    if (inch) opt_num(out, size, f / 25.4, 3);
    else opt_num(out, size, f, f < 100 ? 1 : 0);
}

// A segment's speed counts as changed only when a new speed was planned and it differs by more
// than 1e-6.
bool seg_speed_changed(const opt_seg_t &s)
{
    return s.new_speed > 0 && fabs(s.new_speed - s.speed) > 1e-6;
}

void add_edit(edit_t *e, int *n, int32_t at, int32_t len, const char *text)
{
    e[*n].at = at;
    e[*n].len = len;
    snprintf(e[*n].text, sizeof e[*n].text, "%s", text);
    (*n)++;
}

// Collects span edits for one line (a motion word, the feed, the speed and Z), then copies the
// text between them unchanged. mode and last_f carry the motion and feed in force in the output so
// far.
void write_line(jb_buf *b, const opt_model_t *m, const opt_line_t &l, int *mode, double *last_f)
{
    edit_t ed[6];
    int ne = 0;
    char t[64], w[80];
    // A moving line that relies on the modal motion gets a G word when the output's mode differs.
    // For example, after lines merged into an arc set mode 2, the next G1 line without its own G
    // word gets "G1 " at its start.
    if (l.moves && !l.own_motion && l.motion >= 0 && l.motion <= 3 && l.motion != *mode) {
        snprintf(w, sizeof w, "G%d ", l.motion);
        add_edit(ed, &ne, 0, 0, w);
        *mode = l.motion;
    } else if (l.own_motion) {
        *mode = l.motion;
    }
    // A line's own F word sets the feed in force, whether the line moves or not.
    if (l.has_f) *last_f = l.feed;
    if (l.moves && (l.feedmove || l.cycle)) {
        double want = l.new_f > 0 ? l.new_f : l.feed;
        // An F is written only when the wanted feed differs from the one in force, or when none is
        // known, which is NaN after a kept line.
        if (want > 0 && (std::isnan(*last_f) || fabs(want - *last_f) > 1e-6)) {
            feed_text(t, sizeof t, want, l.inch);
            if (l.has_f) {
                add_edit(ed, &ne, l.f_at, l.f_len, t);
            } else {
                // Without an F word, the new F goes before the first comment or at the end, with
                // spaces so it joins no other text. For example, "G1 X5 (c)" becomes "G1 X5 F300
                // (c)".
                int32_t len = (int32_t)strlen(l.text), at = l.comment >= 0 ? l.comment : len;
                bool blank_before = at > 0 && (l.text[at - 1] == ' ' || l.text[at - 1] == '\t');
                snprintf(w, sizeof w, "%sF%s%s", blank_before ? "" : " ", t, at < len ? " " : "");
                add_edit(ed, &ne, at, 0, w);
            }
            *last_f = want;
        }
    }
    // The segment's new speed replaces every S word of that tool.
    const opt_seg_t &s = m->seg[l.tool];
    if (l.has_s && seg_speed_changed(s)) {
        opt_num(t, sizeof t, s.new_speed, 0);
        add_edit(ed, &ne, l.s_at, l.s_len, t);
    }
    if (l.has_z && !std::isnan(l.new_z)) {
        // new_z is in mm, so an inch line gets it back in inches with four decimals.
        opt_num(t, sizeof t, l.inch ? l.new_z / 25.4 : l.new_z, 4);
        add_edit(ed, &ne, l.z_at, l.z_len, t);
    }
    // In the order of their positions; an insertion at a word's place goes before the word.
    for (int i = 1; i < ne; i++)
        for (int j = i; j > 0 && (ed[j].at < ed[j - 1].at || (ed[j].at == ed[j - 1].at && ed[j].len < ed[j - 1].len)); j--) {
            edit_t x = ed[j];
            ed[j] = ed[j - 1];
            ed[j - 1] = x;
        }
    // Each edit replaces len characters at its position. The text between edits is copied as it
    // is.
    int32_t at = 0;
    for (int i = 0; i < ne; i++) {
        jb_put(b, l.text + at, (size_t)(ed[i].at - at));
        jb_puts(b, ed[i].text);
        at = ed[i].at + ed[i].len;
    }
    jb_puts(b, l.text + at);
    jb_puts(b, l.ending);
}

// Appends one change record and truncates the strings to fit their fields.
void opt_add_change(opt_result_t *r, int32_t line, const char *what, double before, double after, const char *why,
                const char *code)
{
    if (r->n_changes == r->cap_changes) {
        int32_t cap = r->cap_changes ? r->cap_changes * 2 : 16;
        auto *p = (opt_change_t *)realloc(r->changes, (size_t)cap * sizeof(opt_change_t));
        if (!p) return;   // left out of the list; the counts stand
        r->changes = p;
        r->cap_changes = cap;
    }
    opt_change_t &c = r->changes[r->n_changes++];
    c = {};
    c.line = line;
    snprintf(c.what, sizeof c.what, "%s", what);
    c.before = before;
    c.after = after;
    snprintf(c.why, sizeof c.why, "%s", why);
    snprintf(c.code, sizeof c.code, "%s", code);
}

}   // namespace

// Rebuilds the program text. From each merge group only the last line is written, as one G1 or arc
// from the group's start to its end. Kept lines are copied as they are, and other lines go through
// write_line. If an allocation fails, the previous text stays and false is returned.
bool opt_out_write(opt_result_t *res)
{
    opt_model_t *m = res->model;
    if (!m) return false;
    // The map is rebuilt on each call, one source line for each output line.
    m->nmap = 0;
    jb_buf b = {};
    int mode = 0;   // as the model reads lines before the first motion word: no word added to them
    double last_f = NAN;
    bool ok = true;
    for (int32_t i = 0; i < m->n && ok; i++) {
        const opt_line_t &l = m->lines[i];
        // Only a group's last line produces output, and the map points at that line.
        if (l.group >= 0 && m->groups[l.group].last != i) continue;
        ok = map_push(m, i + 1);
        if (l.group >= 0) {
            const opt_group_t &g = m->groups[l.group];
            const opt_line_t &f = m->lines[g.first];
            char x[64], y[64];
            opt_num(x, sizeof x, l.p1[0], 4);
            opt_num(y, sizeof y, l.p1[1], 4);
            if (g.arc) {
                char ci[64], cj[64];
                // Arc centre words are relative to the group's start point, which is the first
                // line's p0.
                opt_num(ci, sizeof ci, g.cx - f.p0[0], 4);
                opt_num(cj, sizeof cj, g.cy - f.p0[1], 4);
                jb_putf(&b, "%s X%s Y%s I%s J%s", g.ccw ? "G3" : "G2", x, y, ci, cj);
                mode = g.ccw ? 3 : 2;
            } else {
                jb_putf(&b, "G1 X%s Y%s", x, y);
                // Z is written only when the group ends at a different height from the one it
                // began at.
                if (fabs(l.p1[2] - f.p0[2]) > 1e-9) {
                    opt_num(x, sizeof x, l.p1[2], 4);
                    jb_putf(&b, " Z%s", x);
                }
                mode = 1;
            }
            double gf = l.new_f > 0 ? l.new_f : l.feed;
            if (std::isnan(last_f) || fabs(gf - last_f) > 1e-6) {
                char t[64];
                feed_text(t, sizeof t, gf, false);
                jb_putf(&b, " F%s", t);
                last_f = gf;
            }
            jb_puts(&b, l.ending);
            continue;
        }
        if (l.keep) {
            jb_puts(&b, l.text);
            jb_puts(&b, l.ending);
            mode = l.motion;
            // A kept line may set any feed, so the next feed move writes its F again.
            last_f = NAN;
            continue;
        }
        write_line(&b, m, l, &mode, &last_f);
    }
    if (!ok) {
        jb_free(&b);
        return false;
    }
    free(res->text);
    res->text = jb_take(&b);
    res->lines_after = m->nmap;
    return true;
}

// Rebuilds the change list: first one entry for each segment whose speed changed, then the feed
// and Z entries of each line, then one entry for each merge group. The counts other than
// speeds_changed are left as they are.
void opt_out_changes(opt_result_t *res)
{
    opt_model_t *m = res->model;
    res->n_changes = 0;
    res->speeds_changed = 0;
    if (!m) return;
    char why[128];
    for (int32_t k = 0; k < m->nseg; k++) {
        const opt_seg_t &s = m->seg[k];
        if (!seg_speed_changed(s)) continue;
        int32_t line = 0;
        // The speed change is reported at the first line of that tool with an S word, or at 0 when
        // there is none.
        for (int32_t i = 0; i < m->n && !line; i++)
            if (m->lines[i].tool == k && m->lines[i].has_s) line = i + 1;
        snprintf(why, sizeof why, "chatter margin %.2f: the steadiest speed (its depth within 10 %% of it)", s.margin);
        opt_add_change(res, line, "S", s.speed, s.new_speed, why, "lobe");
        res->speeds_changed++;
    }
    for (int32_t i = 0; i < m->n; i++) {
        const opt_line_t &l = m->lines[i];
        if (l.new_f > 0) {
            const opt_seg_t &s = m->seg[l.tool];
            if (!l.cuts) opt_add_change(res, i + 1, "F", l.feed, l.new_f, "in air: the axes' top speed", "air");
            else if (l.follow)
                opt_add_change(res, i + 1, "F", l.feed, l.new_f, "the same chip load at the new spindle speed",
                               "chipload");
            else if (l.new_f < l.feed) {
                snprintf(why, sizeof why, "above a limit (chip %.4f, force %.0f N, load %.0f %%)", l.chip_mm, l.force_n,
                         l.load_pct);
                opt_add_change(res, i + 1, "F", l.feed, l.new_f, why, "limit");
            } else {
                // The profile's chip and force were taken at the old speed. u = old / new rescales
                // them; for example, 10000 to 12500 rpm gives u = 0.8. The reported limit is the
                // one with the smallest ratio of limit to value.
                double u = s.speed > 0 && s.new_speed > 0 ? s.speed / s.new_speed : 1, best = INFINITY;
                const char *lim = "tool's largest chip", *code = "chip";
                if (l.chip_mm > 0) best = s.lim_chip / (l.chip_mm * u);
                if (l.force_n > 0 && s.lim_force / (l.force_n * u) < best)
                    best = s.lim_force / (l.force_n * u), lim = "tool's largest force", code = "force";
                if (l.load_pct > 0 && s.lim_load / l.load_pct < best) lim = "spindle load limit", code = "power";
                snprintf(why, sizeof why, "a lighter cut: up to the %s", lim);
                opt_add_change(res, i + 1, "F", l.feed, l.new_f, why, code);
            }
        }
        if (!std::isnan(l.new_z))
            opt_add_change(res, i + 1, "Z", l.p1[2], l.new_z, "retract over what is under the path", "retract");
    }
    for (int32_t k = 0; k < m->ng; k++) {
        const opt_group_t &g = m->groups[k];
        snprintf(why, sizeof why, "%d lines as one %s", g.last - g.first + 1, g.arc ? "arc" : "line");
        // For a group, before and after hold its first and last 1-based line numbers.
        opt_add_change(res, g.first + 1, g.arc ? "arc" : "merge", g.first + 1, g.last + 1, why,
                       g.arc ? "arc" : "merge");
    }
}

// Maps a 1-based output line to its source line, or 0 when there is no model or the line is out of
// range. changed tells whether that source line's feed, Z, group or tool speed was altered.
int32_t opt_line_src(const opt_result_t *res, int32_t out_line, bool *changed)
{
    if (changed) *changed = false;
    const opt_model_t *m = res ? res->model : nullptr;
    if (!m || out_line < 1 || out_line > m->nmap) return 0;
    int32_t src = m->map[out_line - 1];
    if (changed && src >= 1 && src <= m->n) {
        const opt_line_t &l = m->lines[src - 1];
        *changed = l.new_f > 0 || !std::isnan(l.new_z) || l.group >= 0 || seg_speed_changed(m->seg[l.tool]);
    }
    return src;
}

// Only the first max_changes entries are listed, while changes_total still gives the full count.
void opt_result_json(jb_buf *jb, const opt_result_t *r, int32_t max_changes)
{
    jb_putf(jb, "{\"feeds_changed\":%d,\"speeds_changed\":%d,\"lines_merged\":%d,\"arcs\":%d,\"retracts_lowered\":%d,"
                "\"lines_corrected\":%d,\"lines_before\":%d,\"lines_after\":%d,\"changes\":[",
            r->feeds_changed, r->speeds_changed, r->lines_merged, r->arcs, r->retracts_lowered, r->lines_corrected,
            r->lines_before, r->lines_after);
    for (int32_t k = 0; k < r->n_changes && k < max_changes; k++) {
        const opt_change_t &c = r->changes[k];
        jb_putf(jb, "%s{\"line\":%d,\"what\":\"%s\",\"before\":", k ? "," : "", c.line, c.what);
        jb_num(jb, c.before);
        jb_puts(jb, ",\"after\":");
        jb_num(jb, c.after);
        jb_puts(jb, ",\"why\":");
        jb_str(jb, c.why);
        jb_puts(jb, ",\"code\":");
        jb_str(jb, c.code);
        jb_puts(jb, "}");
    }
    jb_putf(jb, "],\"changes_total\":%d,\"notes\":", r->n_changes);
    jb_str(jb, r->notes);
    jb_puts(jb, "}");
}

// The result is cleared afterwards, so a second call frees nothing twice.
void opt_result_free(opt_result_t *r)
{
    if (!r) return;
    opt_model_free(r->model);
    free(r->text);
    free(r->changes);
    *r = {};
}

namespace {

const char *USAGE = "kr5sim --opt-plan PROGRAM [--profile PROFILE.json] [--goals JSON] [--out FILE] [--report FILE]\n";

// Reads the whole file into a string. It returns null if the file cannot be opened or a read
// fails.
char *read_file(const char *path)
{
    FILE *f = plat_fopen_regular(path, false, nullptr);
    if (!f) return nullptr;
    jb_buf b = {};
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) jb_put(&b, buf, n);
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        jb_free(&b);
        return nullptr;
    }
    return jb_take(&b);
}

}   // namespace

// An option takes the next argument as its value, and unknown arguments are skipped. The exit code
// is 2 for a usage or goals syntax error, 1 for a planning or write failure and 0 for success.
int opt_main(int argc, char **argv)
{
    const char *prog = nullptr, *profile_path = nullptr, *goals_text = nullptr, *out_path = nullptr,
               *report_path = nullptr;
    bool have_prog = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : nullptr;
        const char **slot = !strcmp(a, "--opt-plan")  ? &prog
                            : !strcmp(a, "--profile") ? &profile_path
                            : !strcmp(a, "--goals")   ? &goals_text
                            : !strcmp(a, "--out")     ? &out_path
                            : !strcmp(a, "--report")  ? &report_path
                                                      : nullptr;
        if (!slot) continue;
        // A trailing --opt-plan with no path leaves prog null and so leads to the usage message.
        if (slot == &prog) have_prog = true;
        *slot = v;
        if (v) i++;
    }
    char *text = have_prog && prog ? read_file(prog) : nullptr;
    if (!text) {
        fputs(USAGE, stderr);
        return 2;
    }
    char *profile_text = profile_path ? read_file(profile_path) : nullptr;
    char err[300] = "";
    // When no profile file is given or it cannot be read, planning runs against an empty per_line
    // list. A profile that fails to parse leaves profile null, and the run fails with err.
    json_node *profile = json_parse(profile_text ? profile_text : "{\"per_line\":[]}", err, sizeof err);
    free(profile_text);
    opt_goals_t goals;
    opt_defaults(&goals);
    json_node *gj = nullptr;
    if (goals_text) {
        char gerr[300] = "";
        gj = json_parse(goals_text, gerr, sizeof gerr);
        if (!gj) {
            fprintf(stderr, "goals: %s\n", gerr);
            json_free(profile);
            free(text);
            return 2;
        }
    }
    opt_result_t res = {};
    int rc = 1;
    // The goals are applied only after the profile has parsed. Any failure here prints err and
    // returns 1.
    if (profile && opt_goal_parse(gj, &goals, err, sizeof err) &&
        opt_plan(text, profile, &goals, nullptr, 0, &res, err, sizeof err)) {
        rc = 0;
        const char *prog_text = res.text ? res.text : "";
        if (out_path) {
            if (!plat_write_file(out_path, prog_text, strlen(prog_text), nullptr)) {
                fprintf(stderr, i18n_gettext("", "kr5sim --opt-plan: cannot write %s\n"), out_path);
                rc = 1;
            }
        } else {
            fputs(prog_text, stdout);
        }
        jb_buf jb = {};
        opt_result_json(&jb, &res, 100000);
        jb_puts(&jb, "\n");
        if (report_path) {
            // The report is not written when writing the program has already failed.
            if (rc == 0 && !plat_write_file(report_path, jb.text, jb.len, nullptr)) {
                fprintf(stderr, i18n_gettext("", "kr5sim --opt-plan: cannot write %s\n"), report_path);
                rc = 1;
            }
        } else {
            // Without --report the JSON summary goes to stderr, which keeps stdout for the program
            // itself.
            fputs(jb.text ? jb.text : "{}\n", stderr);
        }
        jb_free(&jb);
    } else {
        fprintf(stderr, "kr5sim --opt-plan: %s\n", err);
    }
    opt_result_free(&res);
    json_free(gj);
    json_free(profile);
    free(text);
    return rc;
}
