// The cutter in the spindle: the tool specification text and its inch sizes, the tool record
// and its label, mounting (the plant's tool parts and tool length), and the radial runout's
// share of the cutting envelope.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/cam_math.h"
#include "foundation/loc.h"
#include "machine/machine.h"
#include "machine/plant.h"
#include "machine/zone.h"
#include "stock/stock_cut.h"
#include "stock/wear.h"

// Parses a one-line cutter description into a tool record, mounts it in the spindle and derives
// the radial runout that widens its cut. stock_parse_tool first rewrites inch sizes as millimetres
// (inch_normalise). It then reads the kind and up to three numbers, the optional words
// (read_words), the kind's own sizes (read_kind) and the shank rules (check_shank), and finally
// writes the label and spec texts (texts). stock_set_tool parses into a local record, installs it
// into the shared stock_tool, refreshes the cached runout phase and envelope, bumps the tool
// generation and updates the plant's spindle parts. A static initialiser mounts "flat 6 n2" before
// any call.
stock_tool_t stock_tool;
stock_hooks stock_hook;

// Indexed by kind number: stock_parse_tool stores the index of the matching name as the kind, and
// texts prints kinds[kind]. "reamer" is absent because it parses as a drill with the reamer flag
// set.
static const char *const kinds[] = {"flat", "ball",    "bull",     "v",        "drill", "probe",
                                    "tslot", "dovetail", "lollipop", "thread"};

static double g_env, g_phase;    // the mounted tool's runout envelope (mm) and phase (rad)
// The plant seed the cached envelope and phase were derived from, set by tool_runout_set.
static uint64_t g_env_seed;
// Counts successful tool changes; read through stock_tool_gen so callers can notice a new tool.
static uint32_t g_tool_gen;

// Writes the formatted reason into msg when a buffer is given and always returns 0, so a parser
// can refuse in a single return statement.
static int tool_refuse(char *msg, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static int tool_refuse(char *msg, size_t size, const char *format, ...)
{
    if (msg && size) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(msg, size, format, ap);
        va_end(ap);
    }
    return 0;
}

// ---- inch sizes ---------------------------------------------------------------------------------

struct word {
    const char *sep;   // the spaces before it
    int n_sep;
    // A copy of the word, cut at 159 bytes; millimetres later writes the converted size back here.
    char text[160];
};

static bool ends_with(const char *s, const char *tail)
{
    size_t n = strlen(s), t = strlen(tail);
    return n >= t && !memcmp(s + n - t, tail, t);
}

// A word carries an inch unit when it ends in "in" after at least one more character (so the bare
// "in" is not one), or in a double quote, or in the three-byte UTF-8 double prime, each after at
// least one character.
static bool inch_word(const char *w)
{
    size_t n = strlen(w);
    return (n >= 3 && ends_with(w, "in")) || (n >= 2 && ends_with(w, "\"")) || (n > 3 && ends_with(w, "″"));
}

// Formats inches as millimetres with four decimals, then trims trailing zeros and a bare point:
// 0.25 in gives 6.3500, then 6.35, and 1 in gives 25.4. An optional prefix letter is put back in
// front.
static void millimetres(char *out, size_t size, char prefix, double inches)
{
    char num[48];
    snprintf(num, sizeof num, "%.4f", inches * 25.4);
    char *end = num + strlen(num);
    while (end > num && end[-1] == '0') *--end = 0;
    if (end > num && end[-1] == '.') *--end = 0;
    if (prefix) snprintf(out, size, "%c%s", prefix, num);
    else snprintf(out, size, "%s", num);
}

// True for a non-empty run of ASCII digits only; used to spot the whole-inch part of a mixed size
// such as 1 1/2in.
static bool digits_only(const char *s) { return *s && strspn(s, "0123456789") == strlen(s); }

// Rewrites inch sizes as millimetres, word by word; false with the message.
static bool inch_normalise(const char *text, char out[160], char *msg, size_t size)
{
    static const char unit_hint[] = "1/4in, 1-1/2in, 0.25in or 3/16\"";
    // At most 40 words are split out, and text beyond them is dropped when the output is rebuilt.
    // Each word keeps a pointer to its leading spaces so the rebuild restores the original
    // spacing.
    word words[40];
    int n = 0;
    const char *p = text;
    while (*p && n < 40) {
        word &w = words[n];
        w.sep = p;
        w.n_sep = (int)strspn(p, " ");
        p += w.n_sep;
        size_t len = strcspn(p, " ");
        snprintf(w.text, sizeof w.text, "%.*s", (int)(len < 159 ? len : 159), p);
        p += len;
        n++;
    }
    // For these kinds read_kind takes no second positional number, so a whole number followed by a
    // fraction can be one mixed size. For the other kinds the second number can be a corner, angle
    // or thickness of its own.
    bool mixed_kind = !strncmp(text, "flat ", 5) || !strncmp(text, "ball ", 5) || !strncmp(text, "probe ", 6) ||
                      !strncmp(text, "lollipop ", 9);
    int counted = 0;
    bool second_whole = false;
    for (int k = 0; k < n; k++) {
        word &w = words[k];
        if (!w.text[0]) continue;
        // index counts only non-empty words, so the kind is 0, the diameter 1 and the next size 2,
        // whatever the spacing.
        int index = counted++;
        const char *original = w.text;
        // Words longer than 47 bytes are passed on unconverted and unchecked.
        if (strlen(w.text) > 47) continue;
        if (inch_word(w.text)) {
            char prefix = 0;
            const char *num = w.text;
            // A leading L, l, s or d followed by a digit or point is a word tag, kept in front of
            // the converted number: s1/4in becomes s6.35.
            if (strchr("Llsd", w.text[0]) && (isdigit((unsigned char)w.text[1]) || w.text[1] == '.'))
                prefix = w.text[0], num++;
            double value;
            // Zero, negative or unreadable values refuse the whole text, not just this word.
            if (!loc_number(num, "in", &value) || !(value > 0))
                return tool_refuse(msg, size,
                              "tool: '%s' does not read as inches - e.g. 1/4in, 1-1/2in, 0.25in or 3/16\" (no space "
                              "before in), got '%s'",
                              original, text);
            // Mixed size: when the diameter word is all digits and the third word is a bare
            // fraction under one inch, the two are summed into the diameter word and the fraction
            // word is emptied with its spaces. For example, flat 1 1/2in becomes flat 38.1.
            if (mixed_kind && index == 2 && !prefix && value < 1 && strchr(num, '/') && second_whole) {
                word *second = nullptr;
                for (int b = k - 1; b >= 0 && !second; b--)
                    if (words[b].text[0]) second = &words[b];
                value += atof(second->text);
                millimetres(second->text, sizeof second->text, 0, value);
                w.text[0] = 0, w.n_sep = 0;
                continue;
            }
            millimetres(w.text, sizeof w.text, prefix, value);
        } else if (!strcmp(w.text, "in") || !strcmp(w.text, "\"") ||
                   (isdigit((unsigned char)w.text[0]) && strchr(w.text, '/'))) {
            // A fraction left without its unit is refused rather than read as millimetres, as is a
            // unit split from its number by a space.
            return tool_refuse(msg, size,
                          "tool: '%s' - a length in inches is written with its unit next to it: %s (a fraction is "
                          "never millimetres), got '%s'",
                          original, unit_hint, text);
        }
        // Records whether the diameter word is a plain whole number; the third word's check reads
        // it, so it is set only after the second word is handled.
        if (index == 1) second_whole = digits_only(w.text);
    }
    size_t used = 0;
    out[0] = 0;
    for (int k = 0; k < n; k++) {
        // room counts bytes left before the 159-byte limit. snprintf gets room + 1 for the
        // terminator, and used advances by at most room, so a truncated word ends the output at
        // exactly 159 bytes.
        int room = 159 - (int)used;
        if (room <= 0) break;
        int wrote = snprintf(out + used, (size_t)room + 1, "%.*s%s", words[k].n_sep, words[k].sep, words[k].text);
        used += (size_t)(wrote < room ? wrote : room);
    }
    return true;
}

// ---- the grammar --------------------------------------------------------------------------------

// The number after the first " <code>" in the text; false when the word is absent.
static bool word_value(const char *text, const char *code, double *value)
{
    // strstr takes the first occurrence anywhere in the text, so a code matches as a substring;
    // the leading space keeps it from matching inside the kind word at the start.
    const char *at = strstr(text, code);
    if (!at) return false;
    char *end;
    *value = strtod(at + strlen(code), &end);
    // A code with no number after it still counts as present, with value 0.
    if (end == at + strlen(code)) *value = 0;
    return true;
}

static void probe_geometry(stock_tool_t *t)
{
    // Plant defaults come first. A configured stylus then replaces the stylus diameter and body
    // start when its ball is within a quarter of the tool diameter, the closest one winning. For D
    // 4 with balls of 3 and 6 mm, the differences are 1 and 2 against a limit of 1, so the 3 mm
    // stylus is used.
    t->stylus_d = plant_cfg.stylus_d_mm, t->body_d = plant_cfg.body_d_mm, t->body_from = plant_cfg.body_from_mm;
    int best = -1;
    for (int k = 0; k < plant_cfg.n_styli; k++) {
        double d = fabs(plant_cfg.styli[k].ball_d_mm - t->diameter);
        if (d <= t->diameter / 4 && (best < 0 || d < fabs(plant_cfg.styli[best].ball_d_mm - t->diameter))) best = k;
    }
    if (best >= 0) t->stylus_d = plant_cfg.styli[best].stylus_d_mm, t->body_from = plant_cfg.styli[best].body_from_mm;
}

static double head_top(const stock_tool_t *t)
{
    // For a lollipop, the top is the sphere's centre, r above the tip, plus the height above the
    // centre at which a neck of that width meets the sphere: D 6 with neck 3 gives 3 + 2.598 =
    // 5.598.
    if (t->kind != TOOL_LOLLIPOP) return t->head_t;
    double r = t->radius;
    return r + sqrt(fmax(r * r - t->neck * t->neck / 4, 0));
}

// Builds two texts. label, for people, marks sizes with r, x and °, while spec keeps them as bare
// numbers in the positions read_kind reads them from. The optional words are then appended
// identically to both.
static void texts(stock_tool_t *t)
{
    const char *k = kinds[t->kind];
    double D = t->diameter;
    char label[160], spec[160];
    switch (t->kind) {
    case TOOL_BULL:
        snprintf(label, sizeof label, "bull %g r%g n%d", D, t->corner, t->flutes);
        snprintf(spec, sizeof spec, "bull %g %g n%d", D, t->corner, t->flutes);
        break;
    case TOOL_V:
    case TOOL_DRILL:
        if (t->reamer) {
            snprintf(label, sizeof label, "reamer %g%s%s n%d", D, t->fit[0] ? " " : "", t->fit, t->flutes);
            snprintf(spec, sizeof spec, "%s", label);
            break;
        }
        snprintf(label, sizeof label, "%s %g %g° n%d", k, D, t->angle, t->flutes);
        snprintf(spec, sizeof spec, "%s %g %g n%d", k, D, t->angle, t->flutes);
        break;
    case TOOL_PROBE:
        snprintf(label, sizeof label, "probe %g", D);
        snprintf(spec, sizeof spec, "%s", label);
        break;
    case TOOL_TSLOT:
        snprintf(label, sizeof label, "tslot %g x%g d%g n%d", D, t->head_t, t->neck, t->flutes);
        snprintf(spec, sizeof spec, "tslot %g %g d%g n%d", D, t->head_t, t->neck, t->flutes);
        break;
    case TOOL_DOVETAIL:
        snprintf(label, sizeof label, "dovetail %g %g° x%.3g d%g n%d", D, t->angle, t->head_t, t->neck, t->flutes);
        snprintf(spec, sizeof spec, "dovetail %g %g %.6g d%g n%d", D, t->angle, t->head_t, t->neck, t->flutes);
        break;
    case TOOL_LOLLIPOP:
        snprintf(label, sizeof label, "lollipop %g d%g n%d", D, t->neck, t->flutes);
        snprintf(spec, sizeof spec, "%s", label);
        break;
    case TOOL_THREAD:
        snprintf(label, sizeof label, "thread %g %g° d%g n%d", D, t->angle, t->neck, t->flutes);
        snprintf(spec, sizeof spec, "thread %g %g d%g n%d", D, t->angle, t->neck, t->flutes);
        break;
    default:
        snprintf(label, sizeof label, "%s %g n%d", k, D, t->flutes);
        snprintf(spec, sizeof spec, "%s", label);
    }
    char extra[120] = "";
    size_t used = 0;
    if (t->shank > 0) used += snprintf(extra + used, sizeof extra - used, " s%g l%g", t->shank, t->reach);
    if (t->stick_out > 0) used += snprintf(extra + used, sizeof extra - used, " L%g", t->stick_out);
    // tir is printed only when given, since NaN stands for the kernel default (see
    // stock_tool_tir_mm).
    if (!std::isnan(t->tir_um)) used += snprintf(extra + used, sizeof extra - used, " tir%g", t->tir_um);
    // probe_model 1 prints ideal and 2 prints typical, matching how read_words sets it.
    if (t->probe_model) snprintf(extra + used, sizeof extra - used, "%s", t->probe_model == 2 ? " typical" : " ideal");
    snprintf(t->label, sizeof t->label, "%s%s", label, extra);
    snprintf(t->spec, sizeof t->spec, "%s%s", spec, extra);
}

// The words that may follow the sizes; false with the message.
static bool read_words(const char *s, stock_tool_t *t, char *msg, size_t size)
{
    double v;
    // Flute counts below 1 are ignored and the default kept; fractions are truncated, so n2.7
    // gives 2.
    if (word_value(s, " n", &v) && v >= 1) t->flutes = (int32_t)v;
    if (word_value(s, " L", &v)) {
        if (!(v > 0 && v <= 80)) return tool_refuse(msg, size, "tool: stick-out L must be 0 .. 80 mm, got '%s'", s);
        t->stick_out = v;
    }
    if (word_value(s, " s", &v)) {
        if (t->kind == TOOL_PROBE)
            return tool_refuse(msg, size,
                          "tool: a touch probe has no shank sD (its body is the machine archive's), got '%s'", s);
        if (!(v > 0 && v <= 20))
            return tool_refuse(msg, size, "tool: a shank sD must be thicker than the cutter (up to 20 mm), got '%s'",
                               s);
        t->shank = v;
        // Reach defaults to three diameters below the shank, so D 6 without lR gets 18;
        // check_shank later demands an explicit lR for undercut kinds.
        t->reach = 3 * t->diameter;
        if (word_value(s, " l", &v)) {
            if (!(v > 0 && v <= 80))
                return tool_refuse(msg, size, "tool: the reach below the shank lR must be 0 .. 80 mm, got '%s'", s);
            t->reach = v;
        }
    }
    if (word_value(s, " tir", &v)) {
        if (!(v >= 0 && v <= 100))
            return tool_refuse(msg, size, "tool: its runout tirN must be 0 .. 100 um (TIR), got '%s'", s);
        t->tir_um = v;
    }
    const char *h = strstr(s, " H");
    // Only a reamer takes a fit class, and only when a digit 1-9 follows H. The number is kept
    // modulo 100, so H7 stays H7 and H123 becomes H23.
    if (t->reamer && h && h[2] >= '1' && h[2] <= '9') snprintf(t->fit, sizeof t->fit, "H%ld", strtol(h + 2, nullptr, 10) % 100);
    if (strstr(s, " ideal")) t->probe_model = 1;
    // When both words are present, typical wins because it is checked last.
    if (strstr(s, " typical")) t->probe_model = 2;
    return true;
}

// The sizes of each kind after D; false with the message.
static bool read_kind(const char *s, stock_tool_t *t, int fields, const double *x, char *msg, size_t size)
{
    // x[1] and x[2] count only when sscanf filled them; fields includes the kind, so 3 means D and
    // one more number.
    double D = t->diameter, second = fields >= 3 ? x[1] : 0, third = fields >= 4 ? x[2] : 0;
    // Default neck as a share of D for tslot, dovetail, lollipop and thread, in that order; the
    // indexing relies on those four kinds following TOOL_TSLOT.
    static const double neck_ratio[4] = {0.45, 0.4, 0.5, 0.6};
    if (t->kind >= TOOL_TSLOT) {
        t->neck = neck_ratio[t->kind - TOOL_TSLOT] * D;
        double v;
        if (word_value(s, " d", &v)) t->neck = v;
        if (!(t->neck > 0 && t->neck < D))
            return tool_refuse(msg, size, "tool: the neck (dN) must be thinner than the head, got '%s'", s);
    }
    switch (t->kind) {
    // A corner outside (0, D/2) falls back to D/8 without a message; the angle cases below fall
    // back the same way, to 90, 118, 60 and 60.
    case TOOL_BULL: t->corner = second > 0 && second < D / 2 ? second : D / 8; break;
    case TOOL_V: t->angle = second > 1 && second < 179 ? second : 90; break;
    case TOOL_DRILL:
        if (t->reamer) t->angle = 90;
        else t->angle = second > 1 && second < 179 ? second : 118;
        break;
    case TOOL_PROBE: probe_geometry(t); break;
    case TOOL_TSLOT:
        t->head_t = second > 0 ? second : D / 4;
        if (t->head_t > D) return tool_refuse(msg, size, "tool: a T-slot disc thicker than wide, got '%s'", s);
        break;
    case TOOL_DOVETAIL: {
        t->angle = second > 1 && second < 89 ? second : 60;
        // The flank from the head's rim to the neck rises (D − neck)/2 · tan(angle), which bounds
        // the head thickness: D 20 with the default neck 8 and angle 60 gives 6 · 1.732 = 10.39
        // mm.
        double most = (D - t->neck) / 2 * tan(t->angle * M_PI / 180);
        t->head_t = third > 0 ? third : most;
        if (t->head_t > most + 1e-9)
            return tool_refuse(msg, size, "tool: the dovetail's flank reaches the neck below %.2f mm, got '%s'", most,
                               s);
        break;
    }
    case TOOL_THREAD:
        t->angle = second > 1 && second < 179 ? second : 60;
        // The thread head thickness follows from the profile angle: D 10, neck 6 and angle 60 give
        // 4 · tan 30° = 2.31 mm.
        t->head_t = (D - t->neck) * tan(t->angle / 2 * M_PI / 180);
        break;
    default: break;
    }
    return true;
}

// Applies only when a shank was given, and runs after read_kind because the undercut rule needs
// the neck and head_top.
static bool check_shank(const char *s, const stock_tool_t *t, bool reach_given, char *msg, size_t size)
{
    if (!(t->shank > 0)) return true;
    if (t->kind < TOOL_TSLOT && !(t->shank > t->diameter))
        return tool_refuse(msg, size, "tool: a shank sD must be thicker than the cutter (up to 20 mm), got '%s'", s);
    // An undercut cutter's shank starts above its head, so lR must be given and must exceed
    // head_top; for a lollipop that is the sphere height computed there.
    if (t->kind >= TOOL_TSLOT && !(t->shank > t->neck && reach_given && t->reach > head_top(t)))
        return tool_refuse(msg, size,
                      "tool: an undercut cutter's shank sD must be thicker than its neck dN, and lR - where it "
                      "starts, the neck's top - above its head (%.3g mm), got '%s'",
                      head_top(t), s);
    // reach is measured from the tip, so a stick-out at or below it would put the shank's start
    // inside the collet.
    if (t->stick_out > 0 && t->stick_out <= t->reach)
        return tool_refuse(msg, size,
                           "tool: the shank starts at lR, below the stick-out L (outside the collet), got '%s'", s);
    return true;
}

int stock_parse_tool(const char *text, stock_tool_t *out, char *msg, size_t size)
{
    // The message is cleared first, so a caller sees empty text on success.
    if (msg && size) msg[0] = 0;
    char s[160];
    if (!inch_normalise(text ? text : "", s, msg, size)) return 0;
    char kind[16];
    double x[3] = {0, 0, 0};
    // Up to three numbers are read after the kind; the optional words are found later by substring
    // search, so their position is free.
    int fields = sscanf(s, "%15s %lf %lf %lf", kind, &x[0], &x[1], &x[2]);
    if (fields < 2 || !(x[0] > 0))
        return tool_refuse(msg, size,
                      "tool: expected 'flat|ball|bull|v|drill D [Rc|angle] [nN]', 'reamer D [H7] [nN]' or 'tslot D T "
                      "[dNECK]', 'dovetail D angle [T] [dNECK]', 'lollipop D [dNECK]', 'thread D angle [dNECK]', got "
                      "'%s'",
                      s);
    stock_tool_t t = {};
    // NaN marks a missing tir word, which makes stock_tool_tir_mm fall back to the kernel's value.
    t.tir_um = NAN;
    t.flutes = 2;
    int k = 0;
    if (!strcmp(kind, "reamer")) {
        k = TOOL_DRILL, t.reamer = 1, t.flutes = 6;
    } else {
        while (k < 10 && strcmp(kind, kinds[k])) k++;
        if (k == 10) return tool_refuse(msg, size, "tool: unknown kind '%s'", kind);
    }
    t.kind = (uint32_t)k;
    t.diameter = x[0], t.radius = x[0] / 2;
    // read_words runs first, so flutes, shank, reach and probe model are set before read_kind.
    // reach_given below needs both a shank and an l word.
    if (!read_words(s, &t, msg, size) || !read_kind(s, &t, fields, x, msg, size)) return 0;
    if (!check_shank(s, &t, t.shank > 0 && strstr(s, " l"), msg, size)) return 0;
    texts(&t);
    *out = t;
    return 1;
}

// Runs during static initialisation, so stock_tool holds a parsed 6 mm flat before any call; the
// flat kind reads nothing from plant_cfg.
[[maybe_unused]] static const bool g_first_tool = stock_parse_tool("flat 6 n2", &stock_tool, nullptr, 0);

const char *stock_tool_spec(void) { return stock_tool.spec; }

// ---- runout -------------------------------------------------------------------------------------

double stock_tool_tir_mm(const stock_tool_t *tool)
{
    // tir_um is in micrometres, so 20 gives 0.02 mm; a null tool or NaN tir takes the kernel
    // default.
    return tool && !std::isnan(tool->tir_um) ? tool->tir_um / 1000 : stock_kern.tir_mm;
}

static double seeded_phase(const stock_tool_t *t, uint64_t seed)
{
    uint64_t x = seed ^ (uint64_t)(int64_t)t->flutes ^ ((uint64_t)t->kind << 56) ^
                 ((uint64_t)llround(t->diameter * 1e4) << 20) ^ ((uint64_t)llround((t->corner + t->angle) * 100) << 4);
    uint64_t z = x + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return 2 * M_PI * ((double)(z >> 11) * 0x1p-53);
}

static double phase_of(const stock_tool_t *t, uint64_t seed)
{
    // A kernel phase that is not NaN overrides the seeded one for every tool.
    return std::isnan(stock_kern.phase_rad) ? seeded_phase(t, seed) : stock_kern.phase_rad;
}

double stock_runout_envelope_seed(const stock_tool_t *t, uint64_t seed)
{
    if (!stock_kern.envelope || !t) return 0;
    double tir = stock_tool_tir_mm(t);
    // Only flat, ball, bull, v and drill kinds (reamers included) get an envelope; probes and
    // undercut cutters get 0.
    if (!(tir > 0) || t->kind > TOOL_DRILL || !(t->radius > 0)) return 0;
    double phi = phase_of(t, seed), m = -HUGE_VAL;
    int n = t->flutes < 1 ? 1 : t->flutes;
    // m is the largest cosine over flutes spaced 2π/n: phase 0 gives m = 1, and two flutes at
    // phase π/2 give m = 0. The result tir/2 · m is floored at −radius/2, so tir 0.02 mm at m = 1
    // gives 0.01 mm.
    for (int k = 0; k < n; k++) m = fmax(m, cam_cos(phi - 2 * M_PI * k / n));
    return fmax(tir / 2 * m, -t->radius / 2);
}

double stock_runout_envelope(const stock_tool_t *t) { return stock_runout_envelope_seed(t, plant_get_seed()); }
double stock_tool_env(void) { return g_env; }
uint64_t stock_tool_env_seed(void) { return g_env_seed; }

// Caches the envelope and phase for the mounted tool under the current plant seed, so readers see
// the same values until the next call.
void tool_runout_set(void)
{
    g_env_seed = plant_get_seed();
    g_phase = phase_of(&stock_tool, g_env_seed);
    g_env = stock_runout_envelope_seed(&stock_tool, g_env_seed);
}

// ---- mounting -----------------------------------------------------------------------------------

int stock_tool_parts(const stock_tool_t *t, spindle_part parts[2])
{
    // Fills at most two parts, each with radius r, start height h0 and h1 left 0, and returns how
    // many.
    int n = 0;
    auto add = [&](const char *name, double r, double h0) {
        parts[n] = spindle_part{};
        snprintf(parts[n].name, sizeof parts[n].name, "%s", name);
        parts[n].r = r, parts[n].h0 = h0, parts[n].h1 = 0;
        n++;
    };
    if (t->kind != TOOL_PROBE) {
        // A cutter contributes only a shank, and only when it is wider than the cutting diameter;
        // the shank starts at reach above the tip.
        if (t->shank > t->diameter) add("tool_shank", t->shank / 2, t->reach);
        return n;
    }
    // A probe gets its stylus above the ball when the stylus is thicker, and its body from
    // body_from when the body is thicker than the ball.
    if (t->stylus_d > t->diameter) add("probe_stylus", t->stylus_d / 2, t->diameter);
    if (t->body_d > t->diameter && t->body_from > 0) add("probe_body", t->body_d / 2, t->body_from);
    return n;
}

void stock_zone_snap_tool(zone_snap_t *snap, const stock_tool_t *t, double length)
{
    spindle_part parts[2];
    plant_zone_snap_tool_parts(snap, parts, stock_tool_parts(t, parts), t->radius, length);
}

uint32_t stock_tool_gen(void) { return g_tool_gen; }
double stock_tool_phase(void) { return g_phase; }

int stock_set_tool(const char *text, char *msg, size_t size)
{
    stock_tool_t t;
    // Parsing into a local record means a refused text leaves the mounted tool and its runout
    // untouched.
    if (!stock_parse_tool(text, &t, msg, size)) return 0;
    // The flush and the hook run while stock_tool still holds the old tool.
    if (stock_active()) stock_flush();
    if (stock_hook.tool_changing) stock_hook.tool_changing();
    stock_tool = t;
    wear_tool_in(t.spec, t.diameter);
    tool_runout_set();
    // Readers of stock_tool_gen notice the change through this bump.
    g_tool_gen++;
    stock_resonance_told = 0;
    if (plant_cfg.n_spindle_base > 0) {
        // Spindle part 0 is taken as the cutter: its radius follows the new diameter, and a given
        // stick-out sets the extra tool length beyond that part's h1.
        spindle_part &tool = plant_cfg.spindle_parts[0];
        tool.r = t.diameter / 2;
        if (t.stick_out > 0) plant_cfg.tool_extra_mm = t.stick_out - tool.h1;
        spindle_part parts[2];
        // The shank or probe parts are passed on with their count, which may be 0.
        plant_tool_parts(parts, stock_tool_parts(&t, parts));
    }
    return 1;
}
