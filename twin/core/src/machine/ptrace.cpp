// Parameter provenance trace. Built at every load from the read marks the JSON reader leaves on
// the archive's nodes; the in-use state is evaluated when asked, so it follows the run's final
// configuration.
#include "machine/ptrace.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/plat.h"
#include "machine/drive.h"
#include "machine/geom.h"
#include "machine/hy.h"
#include "machine/probe.h"
#include "machine/plant.h"
#include "sim/sim_link.h"

namespace {

// Index order is the source code stored in patterns and points. SRC_NONE and SRC_MEASURED must
// match positions 8 and 6, and ptrace_counts uses 3 and 5 for literature and assumption.
const char *const SOURCES[] = {"design", "cad", "datasheet", "literature", "calc", "assumption", "measured", "model", "none"};
constexpr int N_SOURCES = 9, SRC_NONE = 8, SRC_MEASURED = 6;
// Indexed by bit position of the F_ flags below: bit b of a rule's feeds names FEEDS[b].
const char *const FEEDS[] = {"motion", "sensors", "power", "drives", "spindle", "cut", "accuracy", "collisions"};
constexpr int N_FEEDS = 8;

enum { F_MOTION = 1, F_SENSORS = 2, F_POWER = 4, F_DRIVES = 8, F_SPINDLE = 16, F_CUT = 32, F_ACCURACY = 64, F_COLL = 128 };
// The condition under which a rule's entries count as in use; in_use evaluates it now, not at
// load.
enum when { ALWAYS, USB, UART, TELNET, L3, L2, MODELLED, DYNAMIC, ERRORS, SPINDLE, TYPICAL, ACTIVE, MATERIAL };

struct rule {
    const char *prefix;
    when w;
    int feeds;
};

const rule RULES[] = {
    {"controller.board.links.usb_cdc", USB, F_MOTION},
    {"controller.board.links.uart", UART, F_MOTION},
    {"controller.board.links.telnet", TELNET, F_MOTION},
    {"controller.board", ALWAYS, F_MOTION | F_SENSORS},
    {"controller", ALWAYS, F_SENSORS | F_POWER},
    {"axes[].switch", ALWAYS, F_SENSORS},
    {"axes", ALWAYS, F_MOTION | F_COLL},
    {"power_on_pos", ALWAYS, F_MOTION},
    {"sensor_materials", ALWAYS, F_SENSORS},
    {"wires", ALWAYS, F_SENSORS | F_POWER},
    {"faults", ALWAYS, F_SENSORS},
    {"supply", ALWAYS, F_POWER},
    {"drives.power", ALWAYS, F_POWER},
    {"drives.alm", ALWAYS, F_POWER | F_DRIVES},
    {"drives.motor.phase_resistance_ohm", L3, F_MOTION | F_DRIVES},
    {"drives.motor.phase_inductance_mh", L3, F_MOTION | F_DRIVES},
    {"drives.motor.torque_constant_nm_a", L3, F_MOTION | F_DRIVES},
    {"drives.motor.rated_current_a", L3, F_MOTION | F_DRIVES},
    {"drives.motor.iron_loss_nm_per_krpm", L3, F_MOTION | F_DRIVES},
    {"drives.drive.current_loop_hz", L3, F_DRIVES},
    {"drives.drive.bus_capacitance_uf", L3, F_POWER | F_DRIVES},
    {"drives.drive.overvoltage_v", L3, F_POWER | F_DRIVES},
    {"drives.drive.l3_sub_steps", L3, F_DRIVES},
    {"drives.drive.max_phase_advance_deg", L3, F_DRIVES},
    {"drives.l2", L2, F_MOTION | F_DRIVES | F_CUT | F_ACCURACY},
    {"drives.axes[].l2", L2, F_MOTION | F_DRIVES | F_CUT | F_ACCURACY},
    {"drives", MODELLED, F_MOTION | F_DRIVES},
    {"accuracy.thermal.dynamic", DYNAMIC, F_CUT | F_ACCURACY},
    {"accuracy", ERRORS, F_CUT | F_ACCURACY},
    {"spindle", SPINDLE, F_SPINDLE | F_CUT},
    {"tool_setter", ALWAYS, F_SENSORS | F_COLL},
    {"touch_probe.typical", TYPICAL, F_SENSORS},
    {"touch_probe", ACTIVE, F_SENSORS | F_COLL},
    {"collision", ALWAYS, F_COLL},
    {"cutting.materials", MATERIAL, F_SPINDLE | F_CUT},
    {"cutting", ACTIVE, F_CUT},
    {"workholding", ACTIVE, F_CUT | F_COLL},
};
// rule_of returns N_RULES when no prefix matches; in_use treats that as always in use, and
// feeds_of as feeding nothing.
constexpr int N_RULES = (int)(sizeof RULES / sizeof RULES[0]);   // the index of "none"

struct pattern {
    char text[112];
    int32_t source;
    char uncertainty[48];
};

// One leaf the loaders read. pattern is an index into g_patterns or -1, rule an index into RULES
// or N_RULES, material a cutting.materials index or -1, and set means an override named this exact
// path.
struct point {
    char path[112];
    char value[64];
    int32_t source, pattern, rule, material;
    uint8_t set;
};

// A dotted text cut at its dots, at most 24 parts, viewing the text itself: scoring every entry
// against every pattern must not build strings.
struct parts {
    std::string_view at[24];
    int n;
};

// Every global here is cleared and rebuilt by each ptrace_collect.
std::vector<pattern> g_patterns;
std::vector<parts> g_pattern_parts;   // views into g_patterns, made once all are in
std::vector<size_t> g_pattern_len;
std::vector<std::string> g_materials;
std::vector<point> g_points;

// Truncates to size and writes null as an empty text.
void copy(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Looks a member up without leaving a read mark: the trace must not count its own reads.
json_node *member(json_node *n, const char *key)
{
    if (!n || n->kind != JSON_OBJECT) return nullptr;
    for (size_t i = 0; i < n->count; i++)
        if (!strcmp(n->keys[i], key)) return n->items[i];
    return nullptr;
}

const char *text_of(json_node *n) { return n && n->kind == JSON_STRING ? n->text : nullptr; }

// Keeps empty parts from doubled dots; anything past the 24th part is dropped.
int split(const char *s, std::string parts[24])
{
    int n = 0;
    const char *p = s;
    while (n < 24) {
        const char *dot = strchr(p, '.');
        parts[n++] = dot ? std::string(p, (size_t)(dot - p)) : std::string(p);
        if (!dot) break;
        p = dot + 1;
    }
    return n;
}

// The views point into s, so s must stay in place for as long as out is used.
void split_view(const char *s, parts *out)
{
    int n = 0;
    const char *p = s;
    while (n < 24) {
        const char *dot = strchr(p, '.');
        out->at[n++] = dot ? std::string_view(p, (size_t)(dot - p)) : std::string_view(p);
        if (!dot) break;
        p = dot + 1;
    }
    out->n = n;
}

// A trailing '*' matches any part that starts with the rest: "mot*" matches "motor", and a lone
// "*" matches anything.
bool alt_matches(std::string_view alt, std::string_view part)
{
    if (!alt.empty() && alt.back() == '*') return part.substr(0, alt.size() - 1) == alt.substr(0, alt.size() - 1);
    return alt == part;
}

// The part (or, for the last pattern part, one of its alternatives) matches.
bool part_matches(std::string_view p, std::string_view part, bool last)
{
    // Only a pattern's last part may list alternatives separated by '/', any of which may end in
    // '*'.
    if (!last) return alt_matches(p, part);
    size_t at = 0;
    for (;;) {
        size_t slash = p.find('/', at);
        if (alt_matches(p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at), part))
            return true;
        if (slash == std::string_view::npos) return false;
        at = slash + 1;
    }
}

// Each pattern part consumes one path part. A part ending "[]" also needs the next path part to
// start with a digit, and consumes two. The score is the number of path parts consumed, and
// trailing path parts are allowed. E.g. "axes[].switch" against "axes.1.switch.trigger_mm" scores
// 3; a mismatch or a path that runs out scores 0.
int score(const parts &pp, const parts &qp)
{
    int q = 0, nq = qp.n;
    for (int i = 0; i < pp.n; i++) {
        bool last = i == pp.n - 1;
        std::string_view p = pp.at[i];
        if (q >= nq) return 0;
        if (p.size() >= 2 && p.substr(p.size() - 2) == "[]") {
            if (!part_matches(p.substr(0, p.size() - 2), qp.at[q], last)) return 0;
            if (q + 1 >= nq || qp.at[q + 1].empty() || qp.at[q + 1][0] < '0' || qp.at[q + 1][0] > '9') return 0;
            q += 2;
        } else {
            if (!part_matches(p, qp.at[q], last)) return 0;
            q++;
        }
    }
    return q;
}

// Numeric parts become "[]" appended without a dot: "axes.0.switch" becomes "axes[].switch", the
// form RULES prefixes use.
void normalise(const char *path, char out[128])
{
    std::string parts[24], s;
    int n = split(path, parts);
    for (int i = 0; i < n; i++) {
        if (!parts[i].empty() && parts[i][0] >= '0' && parts[i][0] <= '9') s += "[]";
        else s += (i ? "." : "") + parts[i];
    }
    copy(out, 128, s.c_str());
}

// The prefix must end at a part boundary ('.', '[' or end), so "axes" matches "axes[].x" but not a
// key that only starts with "axes".
int rule_of(const char *path)
{
    char norm[128];
    normalise(path, norm);
    for (int r = 0; r < N_RULES; r++) {
        size_t len = strlen(RULES[r].prefix);
        char next = norm[len];
        if (!strncmp(norm, RULES[r].prefix, len) && (next == '.' || next == '[' || next == 0)) return r;
    }
    return N_RULES;
}

// The value as JSON text, strings cut whole-character and made safe to write between quotes.
void value_text(json_node *n, char out[64])
{
    switch (n->kind) {
    case JSON_NUMBER: snprintf(out, 64, "%.10g", n->number); return;
    case JSON_BOOL: copy(out, 64, n->flag ? "true" : "false"); return;
    case JSON_STRING: break;
    default: copy(out, 64, "null"); return;
    }
    const unsigned char *s = (const unsigned char *)n->text;
    size_t len = strlen(n->text);
    // Cuts at 57 bytes, then backs off over UTF-8 continuation bytes so no character is split. Two
    // quotes and the terminator still fit the 64-byte buffer.
    if (len > 57) {
        len = 57;
        while (len > 0 && (s[len] & 0xC0) == 0x80) len--;
    }
    std::string v = "\"";
    for (size_t i = 0; i < len; i++) {
        unsigned char c = s[i];
        // write_to prints value unescaped, so quotes and backslashes become apostrophes and
        // control bytes become spaces.
        v += c == '"' || c == '\\' ? '\'' : c < 0x20 || c == 0x7F ? ' ' : (char)c;
    }
    v += '"';
    copy(out, 64, v.c_str());
}

// The highest score wins, and a tie goes to the longer pattern text; with no match, pattern stays
// -1 and source is none. An override matches on the exact path before its '=', and makes the
// source measured whatever the pattern says.
void add_point(const char *path, json_node *leaf, const char *const *overrides, int n_over)
{
    point p = {};
    copy(p.path, sizeof p.path, path);
    value_text(leaf, p.value);
    p.pattern = -1;
    int best = 0;
    parts qp;
    split_view(p.path, &qp);
    for (size_t i = 0; i < g_patterns.size(); i++) {
        int s = score(g_pattern_parts[i], qp);
        // The tie branch indexes p.pattern safely, because best > 0 means an earlier pattern was
        // already chosen.
        if (s > best || (s > 0 && s == best && g_pattern_len[i] > g_pattern_len[(size_t)p.pattern])) {
            best = s;
            p.pattern = (int32_t)i;
        }
    }
    p.source = p.pattern >= 0 ? g_patterns[p.pattern].source : SRC_NONE;
    p.rule = rule_of(p.path);
    p.material = -1;
    const char *mat = "cutting.materials.";
    // The material index comes from the digits after "cutting.materials.", so in_use can compare
    // it against the material in use.
    if (!strncmp(p.path, mat, strlen(mat)) && p.path[strlen(mat)] >= '0' && p.path[strlen(mat)] <= '9')
        p.material = atoi(p.path + strlen(mat));
    for (int i = 0; i < n_over; i++) {
        const char *o = overrides[i], *eq = strchr(o, '=');
        size_t len = eq ? (size_t)(eq - o) : strlen(o);
        if (strlen(p.path) == len && !strncmp(p.path, o, len)) {
            p.set = 1;
            p.source = SRC_MEASURED;
        }
    }
    g_points.push_back(p);
}

// One path string for the whole walk: each level appends its key and cuts it off again.
void walk(json_node *n, std::string &path, const char *const *overrides, int n_over)
{
    // Paths past 110 characters are skipped with their whole subtree, since point.path holds 112.
    // Only leaves carrying the reader's was_read mark become points.
    if (path.size() > 110) return;
    if (n->kind == JSON_OBJECT || n->kind == JSON_ARRAY) {
        size_t len = path.size();
        for (size_t i = 0; i < n->count; i++) {
            if (n->kind == JSON_OBJECT) {
                // The top-level "provenance" object holds the patterns themselves and is not
                // traced as a parameter.
                if (!len && !strcmp(n->keys[i], "provenance")) continue;
                if (len) path += '.';
                path += n->keys[i];
            } else {
                path += '.';
                path += std::to_string(i);
            }
            walk(n->items[i], path, overrides, n_over);
            // Cuts back to the parent's path before the next sibling.
            path.resize(len);
        }
        return;
    }
    if (n->was_read) add_point(path.c_str(), n, overrides, n_over);
}

// The workpiece model's material in use; none while no workpiece model is wired.
const char *current_material(void) { return plant_work_hook.material ? plant_work_hook.material() : ""; }

// Link kinds are 0 UART, 1 USB and 2 Telnet, as compared here. A material entry is in use only
// when its index names the workpiece's current material; indices past the collected keys never do.
bool in_use(const point &p)
{
    bool active = plant_work_active();
    switch (p.rule < N_RULES ? RULES[p.rule].w : ALWAYS) {
    case ALWAYS: return true;
    case USB: return sim_link()->kind == 1;
    case UART: return sim_link()->kind == 0;
    case TELNET: return sim_link()->kind == 2;
    case L3: return drive_cfg.l3;
    case L2: return drive_cfg.l2;
    case MODELLED: return drive_cfg.modelled;
    case DYNAMIC: return geom_thermal_dynamic();
    case ERRORS: return geom_on();
    case SPINDLE: {
        vfd_status_t s;
        hy_status(&s);
        return s.present;
    }
    case TYPICAL: return plant_tp_typical() && active;
    case ACTIVE: return active;
    case MATERIAL:
        return active && p.material >= 0 && p.material < (int)g_materials.size() &&
               g_materials[(size_t)p.material] == current_material();
    }
    return true;
}

int feeds_of(const point &p) { return p.rule < N_RULES ? RULES[p.rule].feeds : 0; }

// Zero counts are omitted. With lead, a comma comes before the first count too, because the caller
// has already written a field.
void put_sources(FILE *f, const int count[N_SOURCES], bool lead)
{
    bool first = !lead;
    for (int s = 0; s < N_SOURCES; s++) {
        if (!count[s]) continue;
        fputs(first ? "" : ", ", f);
        first = false;
        fprintf(f, "\"%s\": %d", SOURCES[s], count[s]);
    }
}

// Returns false when the flush or any earlier write failed.
bool write_to(FILE *f)
{
    fputs("{\"params\": [\n", f);
    for (size_t i = 0; i < g_points.size(); i++) {
        const point &p = g_points[i];
        fputs(i ? ",\n {\"path\": " : " {\"path\": ", f);
        json_fput_str(f, p.path);
        fprintf(f, ", \"value\": %s, \"in_use\": %s, \"feeds\": [", p.value, in_use(p) ? "true" : "false");
        bool first = true;
        for (int b = 0; b < N_FEEDS; b++) {
            if (!(feeds_of(p) & (1 << b))) continue;
            fprintf(f, "%s\"%s\"", first ? "" : ", ", FEEDS[b]);
            first = false;
        }
        const pattern *pt = p.pattern >= 0 ? &g_patterns[(size_t)p.pattern] : nullptr;
        fprintf(f, "], \"source\": \"%s\", \"pattern\": ", SOURCES[p.source]);
        json_fput_str(f, pt ? pt->text : "");
        fputs(", \"uncertainty\": ", f);
        json_fput_str(f, pt ? pt->uncertainty : "");
        fprintf(f, ", \"set\": %s}", p.set ? "true" : "false");
    }
    fputs("\n]}\n", f);
    return fflush(f) == 0 && !ferror(f);
}

}  // namespace

int ptrace_score(const char *pattern_text, const char *path)
{
    parts pp, qp;
    split_view(pattern_text, &pp);
    split_view(path, &qp);
    return score(pp, qp);
}

// Clears everything first, so a null root leaves an empty trace. Order matters: patterns (at most
// 256), then their views once the vector no longer grows, then material keys (at most 64, cut to
// 23 characters), then the walk that scores against both.
void ptrace_collect(json_node *root, const char *const *overrides, int n)
{
    g_patterns.clear();
    g_pattern_parts.clear();
    g_pattern_len.clear();
    g_materials.clear();
    g_points.clear();
    g_points.reserve(512);
    if (!root) return;
    json_node *prov = member(root, "provenance");
    for (size_t i = 0; prov && prov->kind == JSON_OBJECT && i < prov->count && g_patterns.size() < 256; i++) {
        pattern p = {};
        copy(p.text, sizeof p.text, prov->keys[i]);
        p.source = SRC_NONE;
        json_node *v = prov->items[i];
        if (v->kind == JSON_OBJECT) {
            const char *src = text_of(member(v, "source"));
            // The loop stops before SRC_NONE, so an unknown or missing source text leaves the
            // pattern at none.
            for (int s = 0; src && s < SRC_NONE; s++)
                if (!strcmp(src, SOURCES[s])) p.source = s;
            copy(p.uncertainty, sizeof p.uncertainty, text_of(member(v, "uncertainty")));
        }
        g_patterns.push_back(p);
    }
    // Views are taken only after every push_back, because growing g_patterns would move the texts
    // they point into.
    for (const pattern &p : g_patterns) {
        g_pattern_parts.emplace_back();
        split_view(p.text, &g_pattern_parts.back());
        g_pattern_len.push_back(strlen(p.text));
    }
    json_node *mats = member(member(root, "cutting"), "materials");
    for (size_t i = 0; mats && mats->kind == JSON_ARRAY && i < mats->count && g_materials.size() < 64; i++) {
        char key[24];
        copy(key, sizeof key, text_of(member(mats->items[i], "key")));
        g_materials.push_back(key);
    }
    std::string path;
    path.reserve(256);
    walk(root, path, overrides, n);
}

// Counts only entries in use under the configuration at the time of the call.
void ptrace_counts(param_counts_t *out)
{
    *out = param_counts_t{};
    for (const point &p : g_points) {
        if (!in_use(p)) continue;
        out->in_use++;
        out->assumption += p.source == 5;
        out->literature += p.source == 3;
        out->measured += p.source == SRC_MEASURED;
        out->set += p.set;
    }
}

// "read" counts every collected entry, in use or not, and "set" lists every overridden path
// regardless of use. Each feed is written even with zero parameters.
void ptrace_summary(FILE *f)
{
    int used = 0, by_source[N_SOURCES] = {}, by_feed[N_FEEDS][N_SOURCES] = {}, feed_n[N_FEEDS] = {};
    for (const point &p : g_points) {
        if (!in_use(p)) continue;
        used++;
        by_source[p.source]++;
        for (int b = 0; b < N_FEEDS; b++)
            if (feeds_of(p) & (1 << b)) feed_n[b]++, by_feed[b][p.source]++;
    }
    fprintf(f, "  \"params\": {\"read\": %d, \"in_use\": %d, \"by_source\": {", (int)g_points.size(), used);
    put_sources(f, by_source, false);
    fputs("}, \"set\": [", f);
    bool first = true;
    for (const point &p : g_points) {
        if (!p.set) continue;
        fputs(first ? "" : ", ", f);
        first = false;
        json_fput_str(f, p.path);
    }
    fputs("],\n    \"predictions\": {", f);
    for (int b = 0; b < N_FEEDS; b++) {
        fprintf(f, "%s\"%s\": {\"params\": %d", b ? ", " : "", FEEDS[b], feed_n[b]);
        put_sources(f, by_feed[b], true);
        fputs("}", f);
    }
    fputs("}},\n", f);
}

// "-" writes to standard output. Otherwise the write's result goes to plat_out_close, whose answer
// is returned; an unopenable file gives false.
bool ptrace_write(const char *path)
{
    if (!strcmp(path, "-")) return write_to(stdout);
    plat_out o;
    FILE *f = plat_out_open(&o, path, nullptr);
    return f && plat_out_close(&o, write_to(f));
}
