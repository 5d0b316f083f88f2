// Fits typed on the sizes of bores and slots: reading "8 H7" or "6 ±0.01" into a size and a kept
// fit text, the texts that show a fit, the advice when the tool table cannot make it, and the fit
// rows of the form and the checks list.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cam/cam_gen.h"
#include "cam/fits.h"
#include "foundation/builtin.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "stock/stock.h"
#include "studio_cam/scm_internal.h"
#include "studio_cam/scm_port.h"

namespace {

// The four row names of the form's fit box, marked with i18n_mark so the catalogue holds them;
// fit_fields passes the same texts to i18n_gettext when it calls box_line.
const char *const fit_marks[] = {
    i18n_mark("cam", "Zone"), i18n_mark("cam", "Cut to"), i18n_mark("cam", "How"), i18n_mark("cam", "Twin's estimate"),
};



// Formats through tr_vsnprintf into a fixed 1400-byte local line first, then hands that line to
// copy with dst's size, so a result is cut by the line's size as well as by n.
void fit_put(char *dst, size_t n, const char *fmt, ...) {
    char line[1400];
    va_list ap;
    va_start(ap, fmt);
    tr_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    copy(dst, n, line);
}

// Appends only when at least one byte is free besides the terminator: with n = 10 and 9 bytes
// already in dst, nothing is added.
void fit_cat(char *dst, size_t n, const char *piece) {
    size_t len = strlen(dst);
    if (len + 1 < n) copy(dst + len, n - len, piece);
}

// ASCII letters only, so the bytes of multi-byte signs such as "±" or "Ø" never count as letters.
bool fit_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Strips trailing spaces only; leading spaces are skipped by the callers instead.
void fit_trim(char *s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

// A piece of text at most room - 1 bytes long; false when it does not fit.
bool fit_piece(char *dst, size_t room, const char *from, size_t len) {
    // A length equal to room is refused because the terminator needs the last byte: a 40-byte
    // buffer takes at most 39.
    if (len >= room) return false;
    memcpy(dst, from, len);
    dst[len] = 0;
    return true;
}

// Where the fit part of a typed size begins, or null for a plain size.
const char *fit_start(const char *s) {
    // The length unit's symbol is looked up so that a size typed with its unit, such as "8 mm H7",
    // is not taken to start its fit at the unit.
    const char *sym = q_sym(Q_LEN);
    size_t sym_n = strlen(sym);
    // The scan starts at the second byte, so a fit always needs some size text before it, and an
    // empty text has none.
    if (!*s) return nullptr;
    for (const char *p = s + 1; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        unsigned char b = static_cast<unsigned char>(p[-1]);
        // A fit may only begin right after a space, a digit, a quote, a comma or a period. In "8
        // H7" the 'H' follows a space and "8H7" also splits at the 'H'.
        bool after = b == ' ' || (b >= '0' && b <= '9') || b == '"' || b == ',' || b == '.';
        if (!after) continue;
        if (fit_letter(c)) {
            // The length unit's symbol after the number belongs to the size.
            if (sym_n && !strncmp(p, sym, sym_n) && (p[sym_n] == ' ' || !p[sym_n])) {
                // Moves to the symbol's last byte; the loop's step then moves past it, so "8 mm
                // H7" goes on to split at the 'H'.
                p += sym_n - 1;
                continue;
            }
            return p;
        }
        // Signs start deviations. "±" is two bytes and the minus sign "−" is three in UTF-8, hence
        // the byte counts given to strncmp.
        if (c == '+' || c == '-' || !strncmp(p, "±", 2) || !strncmp(p, "−", 3)) return p;
        // A deviation pair may open with zero, as in "8 0/-0.012"; the zero must follow a space so
        // that the digits of the size itself are never split.
        if (c == '0' && p[1] == '/' && p[-1] == ' ') return p;
    }
    return nullptr;
}

// The %s is filled with the text that was typed, so the user sees the rejected part quoted.
const char *fit_deviations_msg(void) {
    return i18n_gettext("cam", "“%s” are not deviations: the upper one, a slash, the lower one - “+0.015/0”, “0/-0.012” - or “±0.01”");
}

// Two deviations typed in the user's unit, kept as fits_dev writes them in millimetres.
bool fit_devs(const char *part, char *fit, size_t n) {
    double up, lo;
    // The "±v" form is taken only when no slash follows, so "±0.01/0" goes on to the slash form.
    if (!strncmp(part, "±", 2) && !strchr(part, '/')) {
        double v;
        // The half-width must be positive; "±0" is refused, and a NaN fails the comparison too.
        if (!signed_num(part + 2, &v) || !(v > 0)) return false;
        // "±0.01" becomes the upper deviation +0.01 and the lower deviation −0.01.
        up = v, lo = -v;
    } else {
        const char *slash = strchr(part, '/');
        char a[40], b[40];
        // Splits at the first slash into two pieces of at most 39 bytes each. A text with no
        // slash, or with a piece too long, is refused.
        if (!slash || !fit_piece(a, sizeof a, part, static_cast<size_t>(slash - part)) ||
            !fit_piece(b, sizeof b, slash + 1, strlen(slash + 1)))
            return false;
        // The upper deviation comes first and must not be below the lower: "0/-0.012" passes,
        // "-0.012/0" is refused.
        if (!signed_num(a, &up) || !signed_num(b, &lo) || up < lo) return false;
    }
    char u[24], l[24];
    // Subtracting the conversion of zero leaves only the scale, so a deviation converts as a
    // difference even if the length conversion had an offset.
    fits_dev(u, sizeof u, q_from(Q_LEN, up) - q_from(Q_LEN, 0));
    fits_dev(l, sizeof l, q_from(Q_LEN, lo) - q_from(Q_LEN, 0));
    // Kept as "upper/lower", which fit_kept_shown later splits at the slash.
    snprintf(fit, n, "%s/%s", u, l);
    return true;
}

// ASCII lowercase becomes uppercase, copying at most n - 1 bytes: "js6" becomes "JS6" for the
// shaft-class message.
void fit_upper(const char *cls, char *out, size_t n) {
    size_t i = 0;
    for (; cls[i] && i + 1 < n; i++) out[i] = cls[i] >= 'a' && cls[i] <= 'z' ? static_cast<char>(cls[i] - 32) : cls[i];
    out[i] = 0;
}

// The user's length with the given decimals, in the region's style.
const char *fit_len(char *buf, size_t n, int decimals, double mm) { return loc_num(buf, n, decimals, q_to(Q_LEN, mm) - q_to(Q_LEN, 0)); }

// Unlike fit_len, the whole value is converted, so this is for absolute sizes and limits rather
// than deviations.
const char *fit_at(char *buf, size_t n, int decimals, double mm) { return loc_num(buf, n, decimals, q_to(Q_LEN, mm)); }

// The middle of the tolerance zone: nominal 8 with lower 0 and upper 0.015 gives 8.0075.
double fit_middle(const fits_t *r) { return r->nominal + (r->lower + r->upper) / 2; }

// ---- the machine the advice is for ----

// The spindle's range: the machine in use, else the built-in archive's controller settings.
bool fit_spindle(double *lo, double *hi) {
    scm_port *port = scm_port_get();
    // The machine's own range counts only when its low end is positive and below the high end;
    // otherwise the archive is used.
    if (port->sm_spindle_range && port->sm_spindle_range(lo, hi) && *lo > 0 && *lo < *hi) return true;
    // Read once and cached; -1 marks "not yet read". Setting 0 before reading means a missing file
    // or unreadable settings are not retried and then give false.
    static double archive[2] = {-1, -1};
    if (archive[0] < 0) {
        archive[0] = archive[1] = 0;
        const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
        if (f) {
            size_t len = static_cast<size_t>(f->end - f->begin);
            char *text = static_cast<char *>(malloc(len + 1));
            if (text) {
                memcpy(text, f->begin, len);
                text[len] = 0;
                json_node *root = json_parse(text, nullptr, 0);
                json_node *set = json_path(root, "controller.settings");
                // Missing keys read as 0, which makes the range invalid rather than guessed.
                archive[0] = json_num(json_get(set, "$31"), 0);
                archive[1] = json_num(json_get(set, "$30"), 0);
                json_free(root);
                free(text);
            }
        }
    }
    *lo = archive[0], *hi = archive[1];
    return *lo > 0 && *lo < *hi;
}

// Gathers what gen_fit_way needs: the defaults, the current tool, the setup's material, the tool
// table and the spindle range.
void fit_params(gen_params_t *p) {
    gen_defaults(p);
    copy(p->tool, sizeof p->tool, tool_spec());
    json_node *doc = json_parse(setup_doc(), nullptr, 0);
    copy(p->material, sizeof p->material, json_str(json_get(doc, "material"), "6061-T6"));
    // An empty material string falls back to the same default as a missing one.
    if (!p->material[0]) copy(p->material, sizeof p->material, "6061-T6");
    p->tool_count = 0;
    // Walks at most 16 table rows and stops at the first row without a spec; rows whose number is
    // not positive are skipped.
    for (int row = 0; row < 16; row++) {
        int number;
        bool current;
        const char *spec = tool_row(row, &number, &current);
        if (!spec) break;
        if (number <= 0) continue;
        gen_tool_t *t = &p->tools[p->tool_count++];
        t->number = number;
        copy(t->spec, sizeof t->spec, spec);
    }
    json_node *tools = json_get(doc, "tools");
    // The setup document's "tools" object is used only when the table gave no tool. Its keys are
    // tool numbers in text, and non-numeric keys read as 0 and are skipped.
    for (size_t i = 0; p->tool_count == 0 && tools && tools->kind == JSON_OBJECT && i < tools->count; i++) {
        int number = atoi(tools->keys[i]);
        json_node *v = tools->items[i];
        if (number <= 0 || v->kind != JSON_STRING) continue;
        if (p->tool_count >= 16) break;
        gen_tool_t *t = &p->tools[p->tool_count++];
        t->number = number;
        copy(t->spec, sizeof t->spec, v->text);
    }
    json_free(doc);
    double lo, hi;
    if (fit_spindle(&lo, &hi)) p->rpm_min = lo, p->rpm_max = hi;
}

// Rounded up (or down) to 0.01 in the user's unit, 0.0001 in inches.
const char *fit_round(char *buf, size_t n, double mm, bool up) {
    // Two decimals in millimetres, four in inches, matching the rounding step.
    int places = q_sizes_inch() ? 4 : 2;
    double scale = std::pow(10.0, places);
    double v = q_to(Q_LEN, mm) * scale;
    // The 1e-9 nudge keeps a value already on a step from moving a whole step. For example 4.001
    // rounded up becomes 400.1, then 401, shown as 4.01.
    v = up ? std::ceil(v - 1e-9) : std::floor(v + 1e-9);
    return loc_num(buf, n, places, v / scale);
}

// Gives the diameter, but returns true only for flat, ball and bull end mills. The diameter is
// also written for other kinds that parse.
bool fit_end_mill(const char *spec, double *d) {
    stock_tool_t t;
    char why[200];
    if (!spec || !stock_parse_tool(spec, &t, why, sizeof why)) return false;
    *d = t.diameter;
    return t.kind == TOOL_FLAT || t.kind == TOOL_BALL || t.kind == TOOL_BULL;
}

// The reamer's way: its cutting speed at the spindle's lowest speed, and whether that is too fast.
bool fit_ream_fast(const gen_params_t *p, double d, const char *cls, double *rpm, double *speed) {
    double lo, hi;
    // Without a valid spindle range there is no lowest speed to judge, so the check gives false.
    if (!fit_spindle(&lo, &hi)) return false;
    char text[200];
    // A one-hole ream feature is built as JSON text so it goes through the same gen_fit_way path
    // as a real operation.
    snprintf(text, sizeof text, "{\"op\":\"ream\",\"points\":[[0,0]],\"d\":%.4f,\"fit\":\"%s\",\"depth\":1}", d, cls);
    json_node *f = json_parse(text, nullptr, 0);
    if (!f) return false;
    // The caller's parameters are copied so the reamer spec set here does not change them.
    gen_params_t q = *p;
    snprintf(q.tool, sizeof q.tool, "reamer %g %s", d, cls);
    gen_fit_t way;
    gen_fit_way(f, &q, &way);
    json_free(f);
    *rpm = lo;
    *speed = way.ream_speed;
    return way.ok && way.ream_fast && std::isfinite(way.ream_speed);
}

}   // namespace

// ---- reading ----

bool signed_num(const char *text, double *out) {
    // Accepts leading spaces, then at most one sign: '+', '-' or the three-byte "−". The number
    // after the sign must be non-negative and finite, so "--1" fails; "−0.012" gives -0.012.
    if (!text) return false;
    while (*text == ' ') text++;
    double sign = 1;
    if (*text == '+') text++;
    else if (*text == '-') sign = -1, text++;
    else if (!strncmp(text, "−", 3)) sign = -1, text += 3;
    double v;
    if (!loc_number(text, nullptr, &v) || v < 0 || !std::isfinite(v)) return false;
    *out = sign * v;
    return true;
}

// Returns false in two ways. A plain size leaves has_fit false and msg empty. A bad size or fit
// sets has_fit true and puts the reason in msg.
bool fit_read(const char *text, double *size, char fit[40], fits_t *rec, bool *has_fit, char msg[600]) {
    msg[0] = 0;
    *has_fit = false;
    fit[0] = 0;
    *size = 0;
    const char *s = text ? text : "";
    while (*s == ' ') s++;
    // A leading diameter sign is skipped: "Ø" and "ø" are two bytes and "⌀" is three.
    if (!strncmp(s, "Ø", 2) || !strncmp(s, "ø", 2)) s += 2;
    else if (!strncmp(s, "⌀", 3)) s += 3;
    const char *at = fit_start(s);
    if (!at) return false;
    *has_fit = true;
    char size_part[80], part[80];
    // The size part must fit in 80 bytes; a longer one is reported as not a size.
    bool size_fits = fit_piece(size_part, sizeof size_part, s, static_cast<size_t>(at - s));
    if (size_fits) fit_trim(size_part);
    double mm = 0;
    // The size must parse in the length unit and be positive before its fit is looked at.
    if (!size_fits || !q_parse(Q_LEN, size_part, &mm) || !(mm > 0)) {
        // The unit parser's own reason is preferred; the general message is used only when it
        // gives none or the size text was empty.
        const char *why = size_fits && size_part[0] ? q_why(Q_LEN, size_part) : "";
        if (why[0]) copy(msg, 600, why);
        else fit_put(msg, 600, i18n_gettext("cam", "“%s” is not a size: a number first, then its fit - “8 H7”, “8 +0.015/0”"),
                     size_fits ? size_part : "");
        return false;
    }
    if (!fit_piece(part, sizeof part, at, strlen(at))) {
        fit_put(msg, 600, fit_deviations_msg(), at);
        return false;
    }
    fit_trim(part);
    // A leading letter means an ISO class, kept as typed. Anything else must be deviations,
    // rewritten in millimetres by fit_devs.
    bool letter = fit_letter(static_cast<unsigned char>(part[0]));
    if (letter) copy(fit, 40, part);
    else if (!fit_devs(part, fit, 40)) {
        fit_put(msg, 600, fit_deviations_msg(), part);
        return false;
    }
    char both[160], why[400];
    // fits_parse receives the size in millimetres, then the kept fit: "8.000000 H7".
    snprintf(both, sizeof both, "%.6f %s", mm, fit);
    if (!fits_parse(both, rec, why, sizeof why)) {
        if (letter)
            fit_put(msg, 600,
                    i18n_gettext("cam", "“%s” is not a fit this takes: holes H, G, F, JS, K, N, P, shafts h, g, f, js, k, n, p, s, grades 5 "
                           "to 11, sizes to 500 mm - or the deviations, “+0.015/0”"),
                    part);
        else fit_put(msg, 600, fit_deviations_msg(), part);
        // The kept fit is cleared on every refusal, so the caller never keeps an unchecked fit.
        fit[0] = 0;
        return false;
    }
    // Only classes can be a shaft's. Deviation fits have no class text, so they pass. For example
    // "8 h7" is refused with a hint naming "H7".
    if (rec->class_text[0] && !rec->hole) {
        char upper[16];
        fit_upper(rec->class_text, upper, sizeof upper);
        fit_put(msg, 600, i18n_gettext("cam", "%s is a shaft's class: a hole's is in capitals - %s"), rec->class_text, upper);
        fit[0] = 0;
        return false;
    }
    *size = mm;
    return true;
}

// ---- texts ----

void fit_json(jb_buf *b, const char *fit) {
    // Writes nothing for an empty fit; otherwise a leading comma, since it follows other members.
    // The key is "fit" for a class and "tol" for deviations.
    if (!fit || !fit[0]) return;
    jb_puts(b, fit_letter(static_cast<unsigned char>(fit[0])) ? ",\"fit\":" : ",\"tol\":");
    jb_str(b, fit);
}

// Whether a millimetre deviation is a whole number of micrometres, within a thousandth of a
// micrometre: 0.015 passes, 0.0125 does not.
static bool fit_whole_um(double dev) { return std::fabs(dev * 1000 - std::round(dev * 1000)) < 1e-6 * 1000; }

int fit_places(const fits_t *rec) {
    // Three decimals when both deviations are whole micrometres and the units are metric, else
    // four.
    return fit_whole_um(rec->lower) && fit_whole_um(rec->upper) && !q_imperial() ? 3 : 4;
}

void dev_shown(char *out, size_t n, double dev) {
    // Deviations under 0.0005 µm show as "0", and so does a NaN, since the comparison fails for
    // it.
    if (!(std::fabs(dev) >= 5e-7)) {
        copy(out, n, "0");
        return;
    }
    // Inch sizes always take four places; metric shows three for whole micrometres, else four.
    int places = q_sizes_inch() ? 4 : fit_whole_um(dev) ? 3 : 4;
    char num[64];
    fit_len(num, sizeof num, places, std::fabs(dev));
    // The sign is always written, so 0.015 shows as "+0.015" in millimetres.
    snprintf(out, n, "%s%s", dev < 0 ? "-" : "+", num);
}

void fit_kept_shown(const char *fit, char out[48]) {
    const char *slash = fit ? strchr(fit, '/') : nullptr;
    // Only kept deviations ("upper/lower") are reformatted into the user's unit; a class or a text
    // without a slash is copied as it is.
    if (fit && fit[0] && !fit_letter(static_cast<unsigned char>(fit[0])) && slash) {
        char u[24], l[24];
        dev_shown(u, sizeof u, strtod(fit, nullptr));
        dev_shown(l, sizeof l, strtod(slash + 1, nullptr));
        snprintf(out, 48, "%s/%s", u, l);
        return;
    }
    copy(out, 48, fit);
}

void fit_limits(const fits_t *rec, char out[80]) {
    char a[40], b[40];
    int places = fit_places(rec);
    fit_at(a, sizeof a, places, rec->nominal + rec->lower);
    fit_at(b, sizeof b, places, rec->nominal + rec->upper);
    snprintf(out, 80, "%s – %s", a, b);
}

void fit_says(const char *fit, const fits_t *rec, bool bore, char *out, size_t n, double size) {
    const char *prefix = bore ? "Ø" : "";
    const char *num = Qgn(Q_LEN, size);
    // A known class is preferred, with its label when one is known. Only a fit without a class
    // falls back to the kept deviations.
    if (rec->class_text[0] && rec->label[0]) fit_put(out, n, "%s%s %s · %s", prefix, num, rec->class_text, rec->label);
    else if (rec->class_text[0]) fit_put(out, n, "%s%s %s", prefix, num, rec->class_text);
    else {
        char kept[48];
        fit_kept_shown(fit, kept);
        fit_put(out, n, "%s%s %s", prefix, num, kept);
    }
}

// ---- advice ----

void tool_name(int number, const char *spec, char *out, size_t n) {
    // A positive number matches that table row, 0 matches the current tool, and a negative number
    // skips the table.
    if (number >= 0)
        for (int row = 0; row < 16; row++) {
            int no;
            bool current;
            const char *s = tool_row(row, &no, &current);
            if (!s) break;
            if ((number > 0 && no == number) || (number == 0 && current)) {
                fit_put(out, n, "T%d %s", no, tool_label(s));
                return;
            }
        }
    // Without a match, the spec is named, or a general phrase when there is none.
    copy(out, n, spec && spec[0] ? spec : i18n_gettext("cam", "The tool in the spindle"));
}

bool fit_ask(const scm_op_t *o, const gen_params_t *p, gen_fit_t *way) {
    *way = gen_fit_t{};
    // The operation is written as features JSON and the first feature is read back, so the check
    // sees the same input as generation.
    char *text = features_json_of(o, 1);
    json_node *list = text ? json_parse(text, nullptr, 0) : nullptr;
    free(text);
    json_node *f = json_at(list, 0);
    bool ok = f != nullptr;
    if (ok) gen_fit_way(f, p, way);
    json_free(list);
    return ok;
}

// a->ok true means nothing to advise. This covers a failed allocation, a missing feature, a fit
// the way can make, and code 1.
void fit_way(const scm_op_t *o, const fits_t *rec, fit_advice *a) {
    memset(a, 0, sizeof *a);
    gen_params_t *p = static_cast<gen_params_t *>(calloc(1, sizeof *p));
    if (!p) {
        a->ok = true;
        return;
    }
    fit_params(p);
    gen_fit_t way;
    if (!fit_ask(o, p, &way) || way.ok || way.code == 1) {
        a->ok = true;
        free(p);
        return;
    }
    // Kind 6 is taken as a bore and kind 4 as a slot, as fit_check also does.
    bool bore = o->kind == 6, slot = o->kind == 4;
    char suggested[160] = "", smallest[160] = "";
    double smallest_d = INFINITY;
    // Two things are gathered from the tool table: the first tool with which the same operation
    // succeeds, and the smallest end mill.
    for (int i = 0; i < p->tool_count; i++) {
        scm_op_t t = *o;
        t.tool = p->tools[i].number;
        gen_fit_t w;
        if (!suggested[0] && fit_ask(&t, p, &w) && w.ok) tool_name(t.tool, p->tools[i].spec, suggested, sizeof suggested);
        double d;
        if (fit_end_mill(p->tools[i].spec, &d) && d < smallest_d) {
            smallest_d = d;
            tool_name(t.tool, p->tools[i].spec, smallest, sizeof smallest);
        }
    }
    char current[160], zone[32], lo[40], hi[40], middle[40];
    tool_name(o->tool, p->tool, current, sizeof current);
    // The zone in micrometres: upper 0.015 and lower 0 give "15".
    snprintf(zone, sizeof zone, "%.0f", (rec->upper - rec->lower) * 1000);
    double mid = fit_middle(rec);
    bool known = way.max_tool > 0;   // the way leaves both at 0 when it never looked at sizes
    // Without sizes from the way, a bore asks for at least half the middle, else 0, and at most
    // the middle. A middle of 8.0075 gives "4.01" to "8.00".
    fit_round(lo, sizeof lo, known && std::isfinite(way.min_tool) ? way.min_tool : bore ? mid / 2 : 0, true);
    fit_round(hi, sizeof hi, known && std::isfinite(way.max_tool) ? way.max_tool : mid, false);
    fit_at(middle, sizeof middle, q_sizes_inch() ? 5 : 4, mid);
    // Codes 5 to 8 have their own texts; any other code shows the way's own text.
    switch (way.code) {
    case 5:
        fit_put(a->message, sizeof a->message,
                i18n_gettext("cam", "A helical bore needs an end mill from Ø%s to Ø%s: the operation has no tool, and the spindle holds none."), lo, hi);
        break;
    case 6: fit_put(a->message, sizeof a->message, i18n_gettext("cam", "A helical bore needs an end mill from Ø%s to Ø%s: %s is none."), lo, hi, current); break;
    case 7:
        // For a bore, the current tool is blamed when another tool would work or no end mill
        // exists; otherwise the table's smallest end mill is named.
        if (slot) fit_put(a->message, sizeof a->message, i18n_gettext("cam", "The middle of the slot's zone is %s wide: %s is wider."), middle, current);
        else if (suggested[0] || !smallest[0])
            fit_put(a->message, sizeof a->message,
                    i18n_gettext("cam", "A helical bore needs an end mill smaller than the hole, from Ø%s to Ø%s: %s is larger."), lo, hi, current);
        else
            fit_put(a->message, sizeof a->message,
                    i18n_gettext("cam", "A helical bore needs an end mill smaller than the hole, from Ø%s to Ø%s: the tool table's smallest is %s."), lo,
                    hi, smallest);
        break;
    case 8:
        fit_put(a->message, sizeof a->message,
                i18n_gettext("cam", "With %s a helical bore would leave a core: the tool is less than half the hole - an end mill from Ø%s to Ø%s."), current,
                lo, hi);
        break;
    default: fit_put(a->message, sizeof a->message, i18n_gettext("cam", "This operation cannot take this fit: %s"), way.text); break;
    }
    // Slots and bores each get one first advice: the working tool, or an end mill to add.
    if (slot) {
        if (suggested[0]) fit_put(a->advice[a->n_advice++], 500, i18n_gettext("cam", "Choose %s as the tool."), suggested);
        else fit_put(a->advice[a->n_advice++], 500, i18n_gettext("cam", "Add an end mill of at most Ø%s to the tool table."), hi);
    } else if (bore) {
        char piece[300];
        fit_put(piece, sizeof piece, i18n_gettext("cam", " A drill alone does not hold a zone of %s µm."), zone);
        fit_cat(a->message, sizeof a->message, piece);
        if (suggested[0]) fit_put(a->advice[a->n_advice++], 500, i18n_gettext("cam", "Choose %s as the tool."), suggested);
        else fit_put(a->advice[a->n_advice++], 500, i18n_gettext("cam", "Add an end mill from Ø%s to Ø%s to the tool table and bore with it."), lo, hi);
    }
    double ream_d = way.ream_d;
    // A reamer is suggested only for bores between 2 and 6.35 in diameter, and only as a second
    // advice at most.
    if (bore && std::isfinite(ream_d) && ream_d >= 2 && ream_d <= 6.35 && a->n_advice <= 1) {
        const char *cls = way.ream_class[0] ? way.ream_class : rec->class_text;
        // Without a drill size from the way, the drill is taken 0.2 under the reamer.
        double drill = std::isfinite(way.drill_d) && way.drill_d > 0 ? way.drill_d : ream_d - 0.2;
        char fast[200] = "", rd[40], dd[40];
        double rpm, speed;
        if (fit_ream_fast(p, ream_d, cls, &rpm, &speed))
            fit_put(fast, sizeof fast, i18n_gettext("cam", " At the spindle's lowest speed, %.0f rpm, it cuts at %.0f m/min: use a carbide reamer."), rpm,
                    speed);
        copy(rd, sizeof rd, Qgn(Q_LEN, ream_d));
        copy(dd, sizeof dd, Qgn(Q_LEN, drill));
        fit_put(a->advice[a->n_advice++], 500,
                i18n_gettext("cam", "Or add a reamer Ø%s %s (KR-5's standard reamers are Ø2 – Ø6 H7) and drill Ø%s first.%s"), rd, cls, dd, fast);
    }
    free(p);
}

// ---- the generated answer ----

json_node *fit_answer(int op) {
    if (!results_fresh() || op < 0 || op >= scm_c.n_ops) return nullptr;
    int feature = 0;
    json_node *part = op_answer(json_get(scm_res.answer, "structuredContent"), op, &feature);
    json_node *found = nullptr;
    json_node *ops = json_get(part, "operations");
    for (size_t i = 0; ops && ops->kind == JSON_ARRAY && i < ops->count; i++) {
        json_node *e = json_at(ops, i);
        // Feature 0 never matches, and with several matches the last one wins.
        if (feature > 0 && static_cast<int>(json_num(json_get(e, "feature"), 0)) == feature) found = e;
    }
    json_node *fit = json_get(found, "fit");
    return fit && fit->kind == JSON_OBJECT ? fit : nullptr;
}

static bool fit_finite(json_node *n) { return n && n->kind == JSON_NUMBER && std::isfinite(n->number); }

static bool fit_rec(const scm_op_t *o, double size, fits_t *rec) {
    // An operation without a fit text, or a size that is not positive, has no fit record.
    if (!o->fit[0] || !(size > 0)) return false;
    char both[160], why[400];
    snprintf(both, sizeof both, "%.6f %s", size, o->fit);
    return fits_parse(both, rec, why, sizeof why) != 0;
}

// "Zone" of a fit: its limits, its deviations and where they come from.
static void fit_zone(const fits_t *rec, char *out, size_t n) {
    // The size ranges' bounds in millimetres, as used by the message below.
    static const double limits[] = {0, 3, 6, 10, 18, 30, 50, 80, 120, 180, 250, 315, 400, 500};
    char lim[80], up[24], lo[24];
    fit_limits(rec, lim);
    dev_shown(up, sizeof up, rec->upper);
    dev_shown(lo, sizeof lo, rec->lower);
    // Grade 0 means deviations typed by hand, so no table range is named.
    if (!rec->grade) {
        fit_put(out, n, i18n_gettext("cam", "%s (%s/%s) · as written"), lim, up, lo);
        return;
    }
    // Finds the first range whose upper bound is at least the nominal. Nominal 8 gives k = 3, the
    // range 6–10; nominal 10 stays in 6–10. k stops at 13, the 400–500 range.
    int k = 1;
    while (k < 13 && rec->nominal > limits[k]) k++;
    fit_put(out, n, i18n_gettext("cam", "%s (%s/%s) · ISO 286-2, %g–%g mm: IT%d = %.0f µm"), lim, up, lo, limits[k - 1], limits[k], rec->grade,
            fits_it(rec->grade, rec->nominal));
}

static void fit_how(bool bore, const fits_t *rec, json_node *answer, const char *middle, char *out, size_t n) {
    char allowance[40];
    // The wall allowance is 0.2 mm, shown in the user's unit.
    copy(allowance, sizeof allowance, Qgn(Q_LEN, 0.2));
    fit_put(out, n,
            bore ? i18n_gettext("cam", "Helical bore: roughed leaving %s %s on the wall, then one finishing lap to %s; the tool's runout made up for by "
                          "the twin's estimate.")
                 : i18n_gettext("cam", "Slot: roughed leaving %s %s on each wall, then the walls finished to %s wide; the tool's runout made up for by "
                          "the twin's estimate."),
            allowance, q_sym(Q_LEN), middle);
    // Passes come from the answer's "spring". Without an answer, grades 1 to 6 count one pass and
    // others none.
    int passes = answer ? static_cast<int>(json_num(json_get(answer, "spring"), 0)) : rec->grade >= 1 && rec->grade <= 6 ? 1 : 0;
    json_node *why = json_get(answer, "spring_why");
    const char *code = json_str(json_get(why, "code"), "");
    json_node *give = json_get(why, "deflection_mm");
    char piece[400] = "";
    // With no pass, only a due pass cut short by the loop is noted. Otherwise the reason shown
    // follows the answer's code: deflection, asked, or the grade rule.
    if (passes <= 0) {
        if (!strcmp(code, "due") && fit_finite(give))
            fit_put(piece, sizeof piece,
                    i18n_gettext("cam", " A spring pass would be due - the give %s mm - but the twin's closed loop ended before it."), Qgn(Q_LEN, give->number));
    } else if (!strcmp(code, "deflection") && fit_finite(give)) {
        fit_put(piece, sizeof piece,
                i18n_gettext("cam", " Then a spring pass: the twin's estimate of the finishing pass's give, %s mm, is over a quarter of the zone."),
                Qgn(Q_LEN, give->number));
    } else if (!strcmp(code, "asked")) {
        fit_put(piece, sizeof piece,
                i18n_ngettext("cam", " Then %d spring pass at size, as the job asks.", " Then %d spring passes at size, as the job asks.",
                              static_cast<uint64_t>(passes)),
                passes);
    } else {
        copy(piece, sizeof piece, i18n_gettext("cam", " Then a spring pass at size: IT6 and finer always have one."));
    }
    fit_cat(out, n, piece);
    // The warning is added after the pass sentence, whatever the passes were.
    if (json_flag(json_get(answer, "may_not_hold"), false))
        fit_cat(out, n,
                i18n_gettext("cam", " Milling may not hold it: the twin's estimate of the give is more than the zone - ream or bore it, or a stiffer tool."));
}

void fit_fields(const scm_op_t *o, int op, bool bore, double size) {
    fits_t rec;
    if (!fit_rec(o, size, &rec)) return;
    // The kept fit text is added to the value of the field added just before the fit field, so
    // that field shows it next to its size.
    if (scm_c.n_fields > 0) {
        char kept[48], piece[60];
        fit_kept_shown(o->fit, kept);
        snprintf(piece, sizeof piece, " %s", kept);
        scm_field_t *before = &scm_c.fields[scm_c.n_fields - 1];
        fit_cat(before->value_buf, sizeof before->value_buf, piece);
    }
    fit_advice a;
    fit_way(o, &rec, &a);
    char says[200];
    fit_says(o->fit, &rec, bore, says, sizeof says, size);
    scm_field_t *f = field_add(11, "", says);
    // When the table cannot make the fit, the field holds the message and then numbered advice,
    // "1. …", each on its own line.
    if (!a.ok) {
        f->origin = 6;
        fit_put(f->label_buf, sizeof f->label_buf, i18n_gettext("cam", "This tool table cannot make %s (a zone of %.0f µm)"), says,
                (rec.upper - rec.lower) * 1000);
        copy(f->value_buf, sizeof f->value_buf, a.message);
        for (int i = 0; i < a.n_advice; i++) {
            char line[600];
            snprintf(line, sizeof line, "\n%d. %s", i + 1, a.advice[i]);
            fit_cat(f->value_buf, sizeof f->value_buf, line);
        }
    } else {
        json_node *answer = fit_answer(op);
        bool may_not = json_flag(json_get(answer, "may_not_hold"), false);
        bool fine = rec.grade >= 1 && rec.grade <= 6;
        double mid = fit_middle(&rec);
        const char *prefix = bore ? "Ø" : "";
        char text[1000], middle[40], line[600];
        fit_zone(&rec, text, sizeof text);
        box_line(f->value_buf, i18n_gettext("cam", "Zone"), text);
        fit_at(middle, sizeof middle, q_sizes_inch() ? 5 : 4, mid);
        fit_put(line, sizeof line, i18n_gettext("cam", "%s%s, the middle of the zone"), prefix, middle);
        box_line(f->value_buf, i18n_gettext("cam", "Cut to"), line);
        fit_how(bore, &rec, answer, middle, text, sizeof text);
        box_line(f->value_buf, i18n_gettext("cam", "How"), text);
        // Fine grades and fits that may not hold take origin 5, other fits 0.
        f->origin = fine || may_not ? 5 : 0;
        json_node *est = json_get(answer, "estimate");
        json_node *at = json_get(est, "size");
        if (fit_finite(at)) {
            char num[40];
            fit_at(num, sizeof num, q_sizes_inch() ? 4 : 3, at->number);
            snprintf(line, sizeof line, "%s%s", prefix, num);
            bool within = json_flag(json_get(est, "within"), false);
            copy(f->tag_buf, sizeof f->tag_buf, i18n_gettext("cam", within ? "Within the zone" : "Outside the zone"));
            f->mark = within ? 1 : -1;
            // For a fine fit within the zone, the distance to the upper limit is shown: nominal 8,
            // upper 0.015 and an estimate of 8.009 give 6 µm.
            if (within && fine) {
                fit_put(f->remark_buf, sizeof f->remark_buf, i18n_gettext("cam", "%.0f µm from the upper limit"),
                        (rec.nominal + rec.upper - at->number) * 1000);
                f->origin = 5;
            }
        } else {
            // An answer without an estimate is told apart from a job that is not yet generated.
            copy(line, sizeof line,
                 answer ? i18n_gettext("cam", "None: the twin's closed loop gave no estimate of the tool's give") : i18n_gettext("cam", "Generate gives it"));
        }
        box_line(f->value_buf, i18n_gettext("cam", "Twin's estimate"), line);
    }
    // The note is added for each fit that parses, whether or not it can be made.
    scm_field_t *note = field_note(i18n_gettext("cam", 
        "A size worked out from the twin's estimates of the tool's give and the spring passes, not measured: the program's own effect "
        "only. Measure the first part."));
    copy(note->tag_buf, sizeof note->tag_buf, i18n_gettext("cam", "The twin's estimate"));
}

// ---- the checks list ----

bool fit_check(int op, scm_check_t *c) {
    const scm_op_t *o = &scm_c.ops[op];
    bool bore = o->kind == 6;
    fits_t rec;
    // Only slots and bores with a fit that parses get a row; a bore's size is its diameter and a
    // slot's is its width.
    if ((o->kind != 4 && !bore) || !fit_rec(o, bore ? o->d : o->width, &rec)) return false;
    fit_advice a;
    fit_way(o, &rec, &a);
    json_node *answer = a.ok ? fit_answer(op) : nullptr;
    // When the fit can be made but nothing is generated yet, no row is given.
    if (a.ok && !answer) return false;
    memset(c, 0, sizeof *c);
    char says[200];
    fit_says(o->fit, &rec, bore, says, sizeof says, bore ? o->d : o->width);
    int holes = bore ? op_holes(o->points) : 0;
    if (!bore) fit_put(c->check, sizeof c->check, i18n_gettext("cam", "Fit · slot %s"), says);
    else if (holes > 1) fit_put(c->check, sizeof c->check, i18n_gettext("cam", "Fit · hole %s × %d"), says, holes);
    else fit_put(c->check, sizeof c->check, i18n_gettext("cam", "Fit · hole %s"), says);
    // An unmakeable fit gets a failing row pointing to the form's panel.
    if (!a.ok) {
        copy(c->result, sizeof c->result, i18n_gettext("cam", "Not generated: the tool table cannot make it (see the panel)"));
        c->state = -1;
        return true;
    }
    char lim[80], middle[40];
    fit_limits(&rec, lim);
    fit_at(middle, sizeof middle, 4, fit_middle(&rec));
    json_node *est = json_get(answer, "estimate");
    json_node *at = json_get(est, "size");
    // Without an estimate the state stays 0 from the memset: neither passed nor failed.
    if (!fit_finite(at)) {
        fit_put(c->result, sizeof c->result, i18n_gettext("cam", "Zone %s, cut to %s · no twin's estimate"), lim, middle);
        return true;
    }
    bool within = json_flag(json_get(est, "within"), false);
    char num[40];
    fit_at(num, sizeof num, 3, at->number);
    fit_put(c->result, sizeof c->result, i18n_gettext("cam", "Zone %s, cut to %s · the twin's estimate %s, %s"), lim, middle, num,
            i18n_gettext("cam", within ? "within the zone" : "outside the zone"));
    c->state = within ? 1 : -1;
    return true;
}

// Marked for the catalogue because these texts reach i18n_gettext only through conditional
// expressions; the array itself is never read.
[[maybe_unused]] static const char *const fit_more_marks[] = {
    fit_marks[0], i18n_mark("cam", "Within the zone"), i18n_mark("cam", "Outside the zone"), i18n_mark("cam", "within the zone"),
    i18n_mark("cam", "outside the zone"),
};
