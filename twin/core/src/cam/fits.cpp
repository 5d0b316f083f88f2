// ISO 286 fits: the standard's tables of tolerance grades and fundamental deviations, the class
// rules that make limit deviations of them, the texts fits are written in, and the fitted sizes of
// CAM features.
#include "cam/fits.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cam/insp_text.h"
#include "foundation/cam_math.h"

namespace fits_tab {

// Upper bounds in mm of the nominal size ranges. Range i runs from above upto[i - 1] up to
// upto[i], so 10 falls in range 2 (6 .. 10).
const double upto[13] = {3, 6, 10, 18, 30, 50, 80, 120, 180, 250, 315, 400, 500};

// Tolerance grades in micrometres, in column grade - 4. fits_class also reads the column before as
// the difference delta, so it accepts grades from 5; fits_it accepts 4 .. 11.
const int it_um[13][8] = {
    // IT4 IT5 IT6 IT7 IT8 IT9 IT10 IT11
    {3, 4, 6, 10, 14, 25, 40, 60},        // up to 3
    {4, 5, 8, 12, 18, 30, 48, 75},        // 3 .. 6
    {4, 6, 9, 15, 22, 36, 58, 90},        // 6 .. 10
    {5, 8, 11, 18, 27, 43, 70, 110},      // 10 .. 18
    {6, 9, 13, 21, 33, 52, 84, 130},      // 18 .. 30
    {7, 11, 16, 25, 39, 62, 100, 160},    // 30 .. 50
    {8, 13, 19, 30, 46, 74, 120, 190},    // 50 .. 80
    {10, 15, 22, 35, 54, 87, 140, 220},   // 80 .. 120
    {12, 18, 25, 40, 63, 100, 160, 250},  // 120 .. 180
    {14, 20, 29, 46, 72, 115, 185, 290},  // 180 .. 250
    {16, 23, 32, 52, 81, 130, 210, 320},  // 250 .. 315
    {18, 25, 36, 57, 89, 140, 230, 360},  // 315 .. 400
    {20, 27, 40, 63, 97, 155, 250, 400},  // 400 .. 500
};

// Shafts' upper deviations es of f and g, lower deviations ei of k (IT4 .. IT7), n and p.
const int dev_f[13] = {-6, -10, -13, -16, -20, -25, -30, -36, -43, -50, -56, -62, -68};
// Micrometres by range. fits_class negates g, f, k, n and p for the holes G, F, K, N and P, adding
// delta for K, N and P.
const int dev_g[13] = {-2, -4, -5, -6, -7, -9, -10, -12, -14, -15, -17, -18, -20};
const int dev_k[13] = {0, 1, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5};
const int dev_n[13] = {4, 8, 10, 12, 15, 17, 20, 23, 27, 31, 34, 37, 40};
const int dev_p[13] = {6, 12, 15, 18, 22, 26, 32, 37, 43, 50, 56, 62, 68};

// The s shaft's lower deviation on finer ranges. These also end at 500, so a nominal that passed
// the upto check always finds its range here.
const double s_upto[22] = {3, 6, 10, 18, 30, 50, 65, 80, 100, 120, 140, 160, 180, 200, 225, 250, 280, 315, 355, 400, 450, 500};
const int dev_s[22] = {14, 19, 23, 28, 35, 43, 53, 59, 71, 79, 92, 100, 108, 122, 130, 140, 158, 170, 190, 208, 232, 252};

// Index i pairs with the letter at i in fits_class's switch strings "HGFJKNP" and "hgfjknps"; JS
// and js both reach the J cases.
const char *const holes[7] = {"H", "G", "F", "JS", "K", "N", "P"};
const char *const shafts[8] = {"h", "g", "f", "js", "k", "n", "p", "s"};

struct common_fit {
    const char *name, *pair, *description;
};
// Named fits. pick turns a name into its pair, and fits_common lists them by index 0 .. 3.
const common_fit common[4] = {
    {"sliding", "H7/g6", "turns and slides, a small clearance"},
    {"locating", "H7/h6", "the tightest clearance fit, assembled and taken apart by hand"},
    {"transition", "H7/k6", "a little clearance or a little interference: located, pressed lightly"},
    {"press", "H7/p6", "interference: pressed together"},
};

} // namespace fits_tab

namespace fits_in {

using namespace fits_tab;

// The first range whose bound reaches size, with 1e-9 slack so 3.0 stays in range 0. Returns -1
// for a size that is zero, negative, NaN or past the last bound.
int range_of(const double *bounds, int n, double size)
{
    if (!(size > 0)) return -1;
    for (int i = 0; i < n; i++)
        if (bounds[i] + 1e-9 >= size) return i;
    return -1;
}

const char *skip_spaces(const char *p)
{
    while (*p == ' ') p++;
    return p;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char syntax_msg[] =
    "fit '%s': a class is its letters and its grade (ISO 286) - H7, g6, JS8; or a pair, H7/g6 (a hole takes the "
    "hole's class, a shaft the shaft's), or a common fit: sliding (H7/g6), locating (H7/h6), transition (H7/k6), "
    "press (H7/p6)";

// Class and label of a fit text on one side: the class into cls, the label into label.
void pick(const char *text, bool hole, char *cls, size_t cls_size, char label[24])
{
    // Trailing spaces go first. Common names must match exactly, case included, and give a label
    // such as "H7/g6 (sliding)".
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == ' ') n--;
    char whole[256];
    insp_copy_cut(whole, sizeof whole, text, n);
    memset(label, 0, 24);
    const char *pair = whole;
    bool named = false;
    for (const common_fit &c : common)
        if (!strcmp(whole, c.name)) {
            pair = c.pair;
            snprintf(label, 24, "%s (%s)", c.pair, c.name);
            named = true;
        }
    const char *slash = strchr(pair, '/');
    // Without a slash the whole text is the class, and the label stays empty.
    if (!slash) {
        insp_copy_cut(cls, cls_size, pair, strlen(pair));
        return;
    }
    if (!named) insp_copy_cut(label, 24, whole, strlen(whole));
    // The label is the pair as written, unless the fit was named. The class is the part before the
    // slash for a hole and the part after it for a shaft, trimmed of spaces: "H7 / g6" for a shaft
    // gives "g6".
    const char *from = hole ? pair : slash + 1;
    size_t len = hole ? (size_t)(slash - pair) : strlen(slash + 1);
    while (len > 0 && *from == ' ') from++, len--;
    while (len > 0 && from[len - 1] == ' ') len--;
    insp_copy_cut(cls, cls_size, from, len);
}

// A number of the CAM syntax at p: its value and the end, or null.
const char *number_at(const char *p, double *v)
{
    // end stays null unless cam_strtod sets it; callers take null as no number.
    const char *end = nullptr;
    *v = cam_strtod(p, &end);
    return end;
}

// A size with its fit: the diameter sign, the number, then a fit text or a given tolerance.
int parse_side(const char *text, bool hole, bool width, fits_t *fit, char *msg, size_t msgsz)
{
    const char *p = skip_spaces(text);
    // The diameter signs accepted before the number, at most one of them.
    static const char *const signs[3] = {"\xC3\x98", "\xC3\xB8", "\xE2\x8C\x80"};
    for (const char *s : signs)
        if (!strncmp(p, s, strlen(s))) {
            p += strlen(s);
            break;
        }
    p = skip_spaces(p);
    // The number must be the whole run of digits and dots, 1 to 31 characters long, and above 0.
    // "8H7" reads 8 and then H7; "-8" and "8e1" are refused.
    size_t run = strspn(p, "0123456789.");
    double size = 0;
    const char *end = run >= 1 && run <= 31 ? number_at(p, &size) : nullptr;
    if (!end || end != p + run || !(size > 0))
        return width ? insp_say(msg, msgsz, "'%s': a width and its fit - \"6 N9\", \"8 H9\", \"6 +0.03/0\"", text)
                     : insp_say(msg, msgsz, "'%s': a diameter and its fit - \"\xC3\x98" "8 H7\", \"8H7\", \"\xC3\x98" "10 g6\", "
                                       "\"\xC3\x98" "8 +0.015/0\"",
                           text);
    p = skip_spaces(p + run);
    if (!*p)
        return width ? insp_say(msg, msgsz, "'%s': no fit in it - \"6 N9\", \"6 +0.03/0\"", text)
                     : insp_say(msg, msgsz, "'%s': no fit in it - \"\xC3\x98" "8 H7\", \"\xC3\x98" "8 +0.015/0\"", text);
    // A text that does not start with a letter is a given tolerance, such as "+0.015/0".
    if (!is_letter(*p)) return fits_given(p, fit, msg, msgsz, size);
    char cls[64], label[24];
    pick(p, hole, cls, sizeof cls, label);
    if (!fits_class(cls, fit, msg, msgsz, size)) return 0;
    // The label is copied after fits_class, which zeroes the fit first.
    memcpy(fit->label, label, sizeof label);
    return 1;
}

int text_as(const fits_t *fit, const char *prefix, char *buf, size_t size)
{
    char up[32], lo[32];
    fits_dev(up, sizeof up, fit->upper);
    fits_dev(lo, sizeof lo, fit->lower);
    char nom[48];
    cam_fmt_g(nom, sizeof nom, fit->nominal);
    // A class with its deviations: H7 on 8 with prefix "D" gives "D8 H7 (+0.015/0)". A given
    // tolerance has no class text and gives "D8 +0.015/0".
    if (fit->class_text[0]) return snprintf(buf, size, "%s%s %s (%s/%s)", prefix, nom, fit->class_text, up, lo);
    return snprintf(buf, size, "%s%s %s/%s", prefix, nom, up, lo);
}

const char *text_of(json_node *n)
{
    return n && n->kind == JSON_STRING ? n->text : nullptr;
}

// A feature whose fit belongs to its width (a slot) or to its rectangle's sizes.
bool sized(json_node *f)
{
    // True when the feature's fit goes through fits_sizes: a slot always, and a pocket or contour
    // only when its shape is rect (the default without points) and it has x0 and x1.
    const char *op = json_str(json_get(f, "op"), "");
    if (!strcmp(op, "slot")) return true;
    const char *shape = json_str(json_get(f, "shape"), json_get(f, "points") ? "polygon" : "rect");
    return (!strcmp(op, "pocket") || !strcmp(op, "contour")) && !strcmp(shape, "rect") && json_get(f, "x0") &&
           json_get(f, "x1");
}

// The class of the other kind on this feature.
int wrong_kind(const fits_t *fit, bool hole, const char *op, const char *on, const char *upper_eg, const char *lower_eg,
               char *msg, size_t msgsz)
{
    // hole is the feature's kind, so the class named in the message is of the other kind.
    return insp_say(msg, msgsz, "%s: %s is a %s's class here on a %s - a hole's are upper case (%s), a shaft's lower case (%s)",
               op, fit->class_text, hole ? "shaft" : "hole", on, upper_eg, lower_eg);
}

} // namespace fits_in

double fits_it(int grade, double size)
{
    // Returns micrometres, or NaN for a grade outside 4 .. 11 or a size outside the ranges.
    // fits_it(7, 25) is 21.
    int r = fits_in::range_of(fits_tab::upto, 13, size);
    if (grade < 4 || grade > 11 || r < 0) return NAN;
    return fits_tab::it_um[r][grade - 4];
}

int fits_class(const char *text, fits_t *fit, char *msg, size_t msgsz, double nominal)
{
    using namespace fits_in;
    const char *p = skip_spaces(text);
    size_t letters = 0;
    while (letters < 4 && is_letter(p[letters])) letters++;
    size_t digits = strspn(p + letters, "0123456789");
    const char *rest = skip_spaces(p + letters + digits);
    // Only spaces may follow the grade.
    if (letters < 1 || letters > 3 || digits < 1 || *rest) return insp_say(msg, msgsz, syntax_msg, text);
    char name[4] = {0};
    memcpy(name, p, letters);
    int kind = -1, hole = -1;
    for (int i = 0; i < 7; i++)
        if (!strcmp(name, holes[i])) kind = i, hole = 1;
    for (int i = 0; i < 8; i++)
        if (!strcmp(name, shafts[i])) kind = i, hole = 0;
    if (kind < 0)
        return insp_say(msg, msgsz,
                   "fit '%s': the classes here are the holes' H, G, F, JS, K, N, P and the shafts' h, g, f, js, k, n, "
                   "p, s (ISO 286; a hole's upper case, a shaft's lower case)",
                   text);
    // More than two digits gives grade 0, which the next check refuses.
    int grade = digits <= 2 ? atoi(p + letters) : 0;
    if (grade < 5 || grade > 11) return insp_say(msg, msgsz, "fit '%s': the grades here are IT5 .. IT11", text);
    int r = range_of(upto, 13, nominal);
    if (r < 0) {
        char nom[48];
        cam_fmt_g(nom, sizeof nom, nominal);
        return insp_say(msg, msgsz, "fit '%s' on %s mm: nominal sizes above 0 up to 500 mm here", text, nom);
    }
    // delta is the IT of this grade less the IT of the grade below. small means a nominal up to 3
    // mm, where N and P take fixed upper deviations and K takes 0.
    double it = it_um[r][grade - 4], delta = it - it_um[r][grade - 5], lo = 0, hi = 0;
    bool small = r == 0;
    // Worked: g6 on 8 is range 2 with IT 9, es -5 and ei -14, so -0.005/-0.014. K7 on 25 is range
    // 4 with IT 21 and delta 21 - 13 = 8, so upper -2 + 8 = 6 and lower -15. N9 on 6 is range 1
    // with a grade above 8, so 0 and -30.
    switch (hole ? "HGFJKNP"[kind] : "hgfjknps"[kind]) {
    case 'H': hi = it; break;
    case 'G': lo = -dev_g[r], hi = it - dev_g[r]; break;
    case 'F': lo = -dev_f[r], hi = it - dev_f[r]; break;
    case 'J':
    case 'j': lo = -it / 2, hi = it / 2; break;
    case 'K': hi = small || grade > 8 ? 0 : -dev_k[r] + delta, lo = hi - it; break;
    case 'N': hi = small ? -4 : grade > 8 ? 0 : -dev_n[r] + delta, lo = hi - it; break;
    case 'P': hi = small ? -6 : -dev_p[r] + (grade <= 7 ? delta : 0), lo = hi - it; break;
    case 'h': lo = -it; break;
    case 'g': hi = dev_g[r], lo = hi - it; break;
    case 'f': hi = dev_f[r], lo = hi - it; break;
    case 'k': lo = grade > 7 ? 0 : dev_k[r], hi = lo + it; break;
    case 'n': lo = dev_n[r], hi = lo + it; break;
    case 'p': lo = dev_p[r], hi = lo + it; break;
    case 's': lo = dev_s[range_of(s_upto, 22, nominal)], hi = lo + it; break;
    }
    *fit = fits_t{};
    fit->nominal = nominal;
    // The deviations are stored in mm.
    fit->lower = lo / 1000;
    fit->upper = hi / 1000;
    snprintf(fit->class_text, sizeof fit->class_text, "%s%d", name, grade);
    fit->hole = hole == 1;
    fit->grade = grade;
    return 1;
}

int fits_given(const char *text, fits_t *fit, char *msg, size_t msgsz, double nominal)
{
    using namespace fits_in;
    const char *p = skip_spaces(text);
    double a = NAN, b = NAN;
    bool ok = true;
    // Two forms. One is a plus-minus sign (the two-byte sign or "+-") with one number b, giving -b
    // and +b. The other is "upper/lower". Only spaces may follow either.
    if (!strncmp(p, "\xC2\xB1", 2) || !strncmp(p, "+-", 2)) {
        const char *end = number_at(p + 2, &b);
        a = -b;
        ok = end && !*skip_spaces(end);
    } else {
        const char *end = number_at(p, &a);
        end = end ? skip_spaces(end) : nullptr;
        ok = end && *end == '/';
        if (ok) {
            end = number_at(skip_spaces(end + 1), &b);
            ok = end && !*skip_spaces(end);
        }
    }
    if (!ok)
        return insp_say(msg, msgsz,
                   "tolerance '%s': its upper and lower deviation in mm - \"+0.015/0\", \"-0.005/-0.014\", \"\xC2\xB1" "0.01\"",
                   text);
    char nom[48];
    cam_fmt_g(nom, sizeof nom, nominal);
    // Refuses non-finite deviations, equal deviations, deviations over 2 mm, and a nominal not
    // above 0.
    if (!std::isfinite(a) || !std::isfinite(b) || a == b || std::fabs(a) > 2 || std::fabs(b) > 2 || !(nominal > 0))
        return insp_say(msg, msgsz,
                   "tolerance '%s' on %s mm: two different deviations in mm, at most 2 mm off - \"+0.015/0\", \"\xC2\xB1" "0.01\"",
                   text, nom);
    *fit = fits_t{};
    fit->nominal = nominal;
    // Either order works: "0/+0.015" and "+0.015/0" both give upper 0.015 and lower 0. The class
    // text stays empty, which marks a given tolerance for text_as and fits_features.
    fit->lower = std::fmin(a, b);
    fit->upper = std::fmax(a, b);
    return 1;
}

int fits_parse(const char *text, fits_t *fit, char *msg, size_t msgsz)
{
    // Reads a diameter text as a hole's.
    return fits_in::parse_side(text, true, false, fit, msg, msgsz);
}

int fits_common(int index, const char **name, const char **pair, const char **description)
{
    // Null out-pointers are skipped.
    if (index < 0 || index > 3) return 0;
    const fits_tab::common_fit &c = fits_tab::common[index];
    if (name) *name = c.name;
    if (pair) *pair = c.pair;
    if (description) *description = c.description;
    return 1;
}

int fits_dev(char *buf, size_t size, double dev)
{
    char t[64];
    // Magnitudes below 5e-7, and NaN, print as "0".
    if (!(std::fabs(dev) >= 5e-7)) {
        snprintf(t, sizeof t, "0");
    } else {
        // Four decimals with their sign, as printf's %+.4f writes them.
        int64_t v = cam_round64(std::fabs(dev) * 10000);
        snprintf(t, sizeof t, "%c%lld.%04lld", dev < 0 ? '-' : '+', (long long)(v / 10000), (long long)(v % 10000));
    }
    size_t n = strlen(t);
    // Trailing zeros go while the text is longer than 6 characters: 0.015 gives "+0.0150" and then
    // "+0.015", and 0.01 gives "+0.010". For deviations under 10 mm at least three decimals stay.
    if (strchr(t, '.'))
        while (n > 6 && t[n - 1] == '0') t[--n] = 0;
    return snprintf(buf, size, "%s", t);
}

int fits_text(const fits_t *fit, char *buf, size_t size)
{
    return fits_in::text_as(fit, "\xC3\x98", buf, size);
}

int fits_text_ascii(const fits_t *fit, char *buf, size_t size)
{
    return fits_in::text_as(fit, "D", buf, size);
}

int fits_text_size(const fits_t *fit, char *buf, size_t size)
{
    return fits_in::text_as(fit, "", buf, size);
}

int fits_of_feature(json_node *f, fits_t *fit, int *has_fit, char *msg, size_t msgsz)
{
    using namespace fits_in;
    *has_fit = 0;
    json_node *d = json_get(f, "d"), *fit_n = json_get(f, "fit");
    const char *tol = text_of(json_get(f, "tol")), *d_text = text_of(d);
    // A sized feature, or one with no d text, fit or tol, has no fit here and returns 0 with
    // has_fit 0. Past this point every 0 is an error with its message.
    if (sized(f) || !(d_text || fit_n || tol)) return 0;
    *has_fit = 1;
    const char *op = json_str(json_get(f, "op"), "");
    const char *shape = json_str(json_get(f, "shape"), json_get(f, "points") ? "polygon" : "rect");
    const char *side = json_str(json_get(f, "side"), "outside");
    bool circle = !strcmp(shape, "circle"), hole;
    // The feature's kind: a circle's pocket, an inside circle contour, a bore or a ream is a hole,
    // and an outside circle contour is a shaft. Anything else is refused.
    if (!strcmp(op, "pocket") && circle)
        hole = true;
    else if (!strcmp(op, "contour") && circle && (!strcmp(side, "inside") || !strcmp(side, "outside")))
        hole = !strcmp(side, "inside");
    else if (!strcmp(op, "bore") || !strcmp(op, "ream"))
        hole = true;
    else if (!strcmp(op, "drill"))
        return insp_say(msg, msgsz,
                   "drill: a drilled hole takes no fit (ISO 286) - bore it (op bore with d and its fit), or ream it "
                   "after the drilling (op ream, a reamer of its class)");
    else
        return insp_say(msg, msgsz,
                   "%s: a fit (ISO 286) goes on a circle's pocket or contour (inside: a hole; outside: a shaft), a "
                   "bore's or a reaming's holes, a slot's width or a rectangle's pocket or contour",
                   *op ? op : "this feature");
    // d must be a text carrying its fit, or a positive number.
    if (!d || !(d_text || (d->kind == JSON_NUMBER && d->number > 0)))
        return insp_say(msg, msgsz, "%s: d, the diameter (a number with fit or tol beside it, or \"\xC3\x98" "8 H7\")", op);
    // The fit comes from exactly one of d's text, tol (with a numeric d) or fit; giving two of
    // them is refused.
    if (d_text) {
        if (fit_n || tol)
            return insp_say(msg, msgsz, "%s: its fit twice - in d (\"%s\") and in %s", op, d_text, fit_n ? "fit" : "tol");
        if (!parse_side(d_text, hole, false, fit, msg, msgsz)) return 0;
    } else if (!fit_n) {
        if (!fits_given(tol, fit, msg, msgsz, d->number)) return 0;
    } else if (tol) {
        const char *ft = text_of(fit_n);
        return insp_say(msg, msgsz, "%s: its fit twice - fit (\"%s\") and tol (\"%s\"): one of them", op, ft ? ft : "?", tol);
    } else if (text_of(fit_n)) {
        char cls[64], label[24];
        pick(fit_n->text, hole, cls, sizeof cls, label);
        if (!fits_class(cls, fit, msg, msgsz, d->number)) return 0;
        memcpy(fit->label, label, sizeof label);
    } else {
        return insp_say(msg, msgsz,
                   "%s: fit, its class as text (\"H7\", \"g6\"), a pair (\"H7/g6\") or a common fit (\"sliding\", "
                   "\"locating\", \"transition\", \"press\")",
                   op);
    }
    // A class's own kind must match the feature's; a given tolerance simply takes the feature's
    // kind.
    if (fit->class_text[0] && fit->hole != hole)
        return wrong_kind(fit, hole, op, hole ? "hole" : "shaft (an outside contour)", "H7", "g6", msg, msgsz);
    fit->hole = hole;
    return 1;
}

int fits_sizes(json_node *f, fits_t fits[2], char axes[2], char *msg, size_t msgsz)
{
    using namespace fits_in;
    // Returns the number of fits filled: 0 for none, -1 on an error. Features that are not sized
    // go to fits_of_feature, and their one fit is on axis 'd'.
    if (!sized(f)) {
        int has = 0;
        if (fits_of_feature(f, &fits[0], &has, msg, msgsz)) {
            axes[0] = 'd';
            return 1;
        }
        return has ? -1 : 0;
    }
    const char *op = json_str(json_get(f, "op"), "");
    json_node *fit_n = json_get(f, "fit");
    const char *tol = text_of(json_get(f, "tol"));
    bool slot = !strcmp(op, "slot"), hole = true;
    double size[2] = {0, 0};
    int n = 1;
    const char *on = "slot's width (a hole across it)";
    if (slot) {
        json_node *w = json_get(f, "width");
        if (text_of(w)) {
            if (fit_n || tol) return insp_say(msg, msgsz, "%s: its fit twice - %s: one of them", op, "in width and in fit or tol") - 1;
            // A width text such as "6 N9" is read as a hole's, since a slot's width is one.
            if (!parse_side(w->text, true, true, &fits[0], msg, msgsz)) return -1;
            axes[0] = 'w';
            if (fits[0].class_text[0] && !fits[0].hole)
                return wrong_kind(&fits[0], true, op, on, "H7, a keyway's N9, P9, JS9", "h9, g6", msg, msgsz) - 1;
            fits[0].hole = true;
            return 1;
        }
        if (!fit_n && !tol) return 0;
        if (fit_n && tol) return insp_say(msg, msgsz, "%s: its fit twice - %s: one of them", op, "fit and tol") - 1;
        // A fit or tol beside the width needs a positive numeric width.
        if (!w || w->kind != JSON_NUMBER || !(w->number > 0))
            return insp_say(msg, msgsz,
                       "slot: a fit wants its width - \"width\": 6, \"fit\": \"N9\" (or \"width\": \"6 N9\"; a keyway's "
                       "N9, P9 or JS9)") -
                   1;
        size[0] = w->number;
        axes[0] = 'w';
    } else {
        if (!fit_n && !tol) return 0;
        const char *side = json_str(json_get(f, "side"), "outside");
        // A pocket is always a hole; a contour must be inside (a hole) or outside (a shaft).
        if (!strcmp(op, "contour")) {
            if (strcmp(side, "inside") != 0 && strcmp(side, "outside") != 0)
                return insp_say(msg, msgsz,
                           "contour: a contour on the line takes no fit - its sizes are where the tool's middle went: "
                           "side inside (a hole's sizes) or outside (a shaft's, a key's)") -
                       1;
            hole = !strcmp(side, "inside");
        }
        if (fit_n && tol) return insp_say(msg, msgsz, "%s: its fit twice - %s: one of them", op, "fit and tol") - 1;
        double off = json_num(json_get(f, "offset"), 0);
        // Each size is the rectangle's span plus twice the offset: x0 = 0, x1 = 20 and offset 0.5
        // give 21.
        size[0] = std::fabs(json_num(json_get(f, "x1"), 0) - json_num(json_get(f, "x0"), 0)) + 2 * off;
        size[1] = std::fabs(json_num(json_get(f, "y1"), 0) - json_num(json_get(f, "y0"), 0)) + 2 * off;
        axes[0] = 'x';
        axes[1] = 'y';
        n = 2;
        on = hole ? "pocket's sizes (a hole's)" : "contour outside it (a shaft's sizes)";
    }
    // The same fit goes on each size, but each size finds its own range: H7 gives +0.021/0 on 20
    // and +0.015/0 on 8.
    for (int i = 0; i < n; i++) {
        if (fit_n && !text_of(fit_n))
            return insp_say(msg, msgsz,
                       "%s: fit, its class as text (\"N9\", \"H7\", \"h9\"), a pair (\"H7/g6\") or a common fit "
                       "(\"sliding\", \"locating\", \"transition\", \"press\")",
                       op) -
                   1;
        if (fit_n) {
            char cls[64], label[24];
            pick(fit_n->text, hole, cls, sizeof cls, label);
            if (!fits_class(cls, &fits[i], msg, msgsz, size[i])) return -1;
            memcpy(fits[i].label, label, sizeof label);
        } else if (!fits_given(tol, &fits[i], msg, msgsz, size[i])) {
            return -1;
        }
        if (fits[i].class_text[0] && fits[i].hole != hole)
            return wrong_kind(&fits[i], hole, op, on, "H7, a keyway's N9, P9, JS9", "h9, g6", msg, msgsz) - 1;
        fits[i].hole = hole;
    }
    return n;
}

double fits_d(json_node *f)
{
    // The nominal from a numeric d or from a d text. A text that does not parse gives NaN, and its
    // message is dropped into a small buffer.
    json_node *d = json_get(f, "d");
    if (d && d->kind == JSON_NUMBER) return d->number;
    fits_t fit;
    char msg[8];
    if (d && d->kind == JSON_STRING && fits_parse(d->text, &fit, msg, sizeof msg)) return fit.nominal;
    return NAN;
}

json_node *fits_with(json_node *f, const char *const *keys, const double *numbers, int count)
{
    // Rebuilt as JSON text: every member except fit, a text tol and the given keys, then the keys
    // with their numbers, parsed into a new node. fits_with_d applied to {"op":"bore","d":"8 H7"}
    // with 8 gives {"op":"bore","d":8}; a numeric tol stays. A non-object f gives only the new
    // keys.
    jb_buf b = {};
    jb_puts(&b, "{");
    int n = 0;
    if (f && f->kind == JSON_OBJECT)
        for (size_t i = 0; i < f->count; i++) {
            const char *k = f->keys[i];
            bool drop = !strcmp(k, "fit") || (!strcmp(k, "tol") && f->items[i]->kind == JSON_STRING);
            for (int j = 0; j < count && !drop; j++) drop = !strcmp(k, keys[j]);
            if (drop) continue;
            if (n++) jb_puts(&b, ",");
            jb_str(&b, k);
            jb_puts(&b, ":");
            jb_json(&b, f->items[i]);
        }
    for (int j = 0; j < count; j++) {
        if (n++) jb_puts(&b, ",");
        jb_str(&b, keys[j]);
        jb_puts(&b, ":");
        jb_num(&b, numbers[j]);
    }
    jb_puts(&b, "}");
    char err[8];
    json_node *out = json_parse(b.text, err, sizeof err);
    jb_free(&b);
    return out;
}

json_node *fits_with_d(json_node *f, double d)
{
    static const char *const key[1] = {"d"};
    return fits_with(f, key, &d, 1);
}

json_node *fits_features(json_node *features, int *error, char *msg, size_t msgsz)
{
    using namespace fits_in;
    *error = 0;
    // Every feature is checked first, so nothing is built when one is wrong; the message numbers
    // features from 1.
    size_t count = features && features->kind == JSON_ARRAY ? features->count : 0;
    bool any = false;
    for (size_t i = 0; i < count; i++) {
        fits_t fits[2];
        char axes[2], why[400] = "";
        json_node *f = json_at(features, i);
        if (fits_sizes(f, fits, axes, why, sizeof why) < 0) {
            *error = 1;
            insp_say(msg, msgsz, "feature %d: %s", (int)i + 1, why);
            return nullptr;
        }
        bool slot = !strcmp(json_str(json_get(f, "op"), ""), "slot");
        // any is true once a feature has its size as text: the width for a slot, d otherwise.
        any = any || text_of(json_get(f, slot ? "width" : "d"));
    }
    // Null with error 0 means there is nothing to rewrite.
    if (!any) return nullptr;
    jb_buf b = {};
    jb_puts(&b, "[");
    for (size_t i = 0; i < count; i++) {
        json_node *f = json_at(features, i);
        if (i) jb_puts(&b, ",");
        const char *key = !strcmp(json_str(json_get(f, "op"), ""), "slot") ? "width" : "d";
        fits_t fits[2];
        char axes[2], why[8];
        // Features without such text, or whose text gives no fit, are copied as they stand. The
        // first pass has already reported errors, so why only needs to be small.
        if (!text_of(json_get(f, key)) || fits_sizes(f, fits, axes, why, sizeof why) < 1) {
            jb_json(&b, f);
            continue;
        }
        // The rest have their size key moved last as the nominal, plus fit with the class text or
        // tol with the deviations. {"op":"bore","d":"8 H7"} becomes
        // {"op":"bore","d":8,"fit":"H7"}, and "8 +0.015/0" gives "d":8,"tol":"+0.015/0".
        jb_puts(&b, "{");
        int n = 0;
        for (size_t k = 0; k < f->count; k++) {
            if (!strcmp(f->keys[k], key)) continue;
            if (n++) jb_puts(&b, ",");
            jb_str(&b, f->keys[k]);
            jb_puts(&b, ":");
            jb_json(&b, f->items[k]);
        }
        jb_putf(&b, "%s\"%s\":", n ? "," : "", key);
        jb_num(&b, fits[0].nominal);
        if (fits[0].class_text[0]) {
            jb_puts(&b, ",\"fit\":");
            jb_str(&b, fits[0].class_text);
        } else {
            char up[32], lo[32], tol[72];
            fits_dev(up, sizeof up, fits[0].upper);
            fits_dev(lo, sizeof lo, fits[0].lower);
            snprintf(tol, sizeof tol, "%s/%s", up, lo);
            jb_puts(&b, ",\"tol\":");
            jb_str(&b, tol);
        }
        jb_puts(&b, "}");
    }
    jb_puts(&b, "]");
    char err[8];
    json_node *out = json_parse(b.text, err, sizeof err);
    jb_free(&b);
    // A result that did not parse back is reported as running out of memory.
    if (!out) {
        *error = 1;
        insp_say(msg, msgsz, "features: out of memory");
    }
    return out;
}
