// The fit report of a generated operation: the zone and the target, the twin's estimate of the
// finishing pass's give and the size it leaves, the spring passes and why, and one statement of
// it all. Every estimate is said to be the twin's, never a measurement.
#include "ai/ai_fit.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cam/fits.h"
#include "foundation/cam_math.h"

namespace {

// A number with at most d decimals, or null when it is not finite.
void fit_put_num(jb_buf *b, const char *key, double v, int d)
{
    // The leading comma means every key is written after an earlier member of an open object. NaN
    // or infinity is written as null.
    jb_putf(b, ",\"%s\":", key);
    if (!std::isfinite(v)) {
        jb_puts(b, "null");
        return;
    }
    char t[64];
    cam_fmt(t, sizeof t, d, v);
    jb_puts(b, t);
}

std::string fit_len(double v, int d)
{
    char t[64];
    cam_fmt(t, sizeof t, d, v);
    return t;
}

// The format attribute lets the compiler check arguments against fmt.
std::string fit_sayf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string fit_sayf(const char *fmt, ...)
{
    // Sentences longer than 1399 bytes are cut by vsnprintf.
    char t[1400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t, sizeof t, fmt, ap);
    va_end(ap);
    return t;
}

// A two-size fit has a kind other than 'd' or 'w' and a finite second nominal.
bool fit_two(const gen_feat_t *g)
{
    return g->fit_kind != 'd' && g->fit_kind != 'w' && std::isfinite(g->fit2_nominal);
}

bool fit_is_bore(const gen_feat_t *g)
{
    return g->fit_kind == 'd' && g->fit_hole;
}

// The zone is the narrowest band among the sizes: x at 0.03 and y at 0.02 gives 0.02.
double fit_zone(const gen_feat_t *g)
{
    double zone = g->fit_upper - g->fit_lower;
    if (fit_two(g) && std::isfinite(g->fit2_upper)) zone = fmin(zone, g->fit2_upper - g->fit2_lower);
    return zone;
}

// second selects the fit2 limits. The class text is filled only for a graded fit and otherwise
// stays empty from the zero initialisation.
fits_t fit_record_of(const gen_feat_t *g, bool second)
{
    fits_t f{};
    f.nominal = second ? g->fit2_nominal : g->fit_nominal;
    f.lower = second ? g->fit2_lower : g->fit_lower;
    f.upper = second ? g->fit2_upper : g->fit_upper;
    if (g->fit_grade > 0) snprintf(f.class_text, sizeof f.class_text, "%s", g->fit_class);
    f.hole = g->fit_hole;
    f.grade = g->fit_grade;
    return f;
}

// Width fits and two-size fits name their sizes through fits_text_size ("x by y"); every other fit
// uses fits_text.
std::string fit_words_of(const gen_feat_t *g)
{
    char a[96], b[96];
    fits_t f = fit_record_of(g, false);
    if (g->fit_kind == 'w') {
        fits_text_size(&f, a, sizeof a);
        return std::string("width ") + a;
    }
    if (fit_two(g)) {
        fits_t s = fit_record_of(g, true);
        fits_text_size(&f, a, sizeof a);
        fits_text_size(&s, b, sizeof b);
        return std::string(a) + " by " + b;
    }
    fits_text(&f, a, sizeof a);
    return a;
}

std::string fit_target_words(const gen_feat_t *g)
{
    if (g->fit_kind == 'w') return fit_len(g->fit_mid, 4) + " wide";
    if (fit_two(g)) return fit_len(g->fit_mid, 4) + " by " + fit_len(g->fit2_mid, 4);
    return "\xC3\x98" + fit_len(g->fit_mid, 4);
}

std::string fit_give_words(double give)
{
    // "?" stands for a give with no finite estimate.
    return std::isfinite(give) ? fit_sayf("%.4f", give) : "?";
}

// Every key here starts with a comma; put_fit drops the first one when it nests this output as its
// own object.
void fit_put_size(jb_buf *b, const char *key, double nominal, double lower, double upper, double target)
{
    fit_put_num(b, key, nominal, 6);
    fit_put_num(b, "lower", lower, 6);
    fit_put_num(b, "upper", upper, 6);
    fit_put_num(b, "target", target, 6);
}

bool fit_within(double size, double nominal, double lower, double upper)
{
    // The deviation is checked against the limits with 1e-9 of slack, so a size that lands exactly
    // on a limit after rounding still counts as within.
    double dev = size - nominal;
    return dev >= lower - 0.000000001 && dev <= upper + 0.000000001;
}

// The spring reason: its JSON into spring_why and its sentence.
std::string fit_spring_reason(jb_buf *b, const gen_feat_t *g, const why_t *reason, const json_node *feature)
{
    // The cases are tried in order: a deflection reason, a spring that was asked for or that comes
    // on a coarse grade, a spring due to a grade of 1 to 6, no estimate, and finally due or
    // within. Each writes spring_why into b and returns its sentence.
    double give = g->defl, zone = fit_zone(g);
    bool fine = g->fit_grade >= 1 && g->fit_grade <= 6;
    if (g->spring > 0 && reason && !strcmp(reason->src, "deflection")) {
        jb_puts(b, ",\"spring_why\":{\"code\":\"deflection\"");
        if (reason->frag[0]) jb_putf(b, ",%s", reason->frag);
        jb_puts(b, "}");
        return fit_sayf("A spring pass: the twin's estimate of the finishing pass's give is %s mm, and twice that is over a "
                    "quarter of the zone (%.4f mm).",
                    fit_give_words(give).c_str(), zone / 4);
    }
    // A spring pass counts as asked when the feature names "spring" itself, or when the grade is
    // outside 1 to 6 and so cannot account for it.
    if (g->spring > 0 && (json_get((json_node *)feature, "spring") || !fine)) {
        jb_puts(b, ",\"spring_why\":{\"code\":\"asked\"}");
        return fit_sayf("%d spring %s, as asked.", g->spring, g->spring == 1 ? "pass" : "passes");
    }
    if (g->spring > 0) {
        jb_putf(b, ",\"spring_why\":{\"code\":\"grade\",\"grade\":%d}", g->fit_grade);
        return fit_sayf("A spring pass: IT%d and finer always have one.", g->fit_grade);
    }
    if (!std::isfinite(give)) {
        jb_puts(b, ",\"spring_why\":{\"code\":\"no_estimate\"}");
        return "No spring pass: no estimate of the finishing pass's give (the twin's closed loop did not run it, or found "
               "no finishing line to go by).";
    }
    // Due example: with a zone of 0.02, a quarter is 0.005, and a give of 0.003 doubles to 0.006,
    // which is more than that.
    bool due = g->fit_class[0] && zone > 0 && give > 0 && 2 * give > zone / 4;
    jb_putf(b, ",\"spring_why\":{\"code\":\"%s\",\"deflection_mm\":%.4f,\"zone_mm\":%.4f}", due ? "due" : "within", give,
            zone);
    if (due)
        return fit_sayf("A spring pass is due - the twin's estimate of the finishing pass's give is %s mm, twice that over a "
                    "quarter of the zone (%.4f mm) - but the closed loop ended before it: give the feature \"spring\": 1.",
                    fit_give_words(give).c_str(), zone / 4);
    return fit_sayf("No spring pass: the twin's estimate of the finishing pass's give is %s mm, and twice that is within a "
                "quarter of the zone (%.4f mm).",
                fit_give_words(give).c_str(), zone / 4);
}

}   // namespace

int fit_estimate(const gen_feat_t *g, double sizes[2], double *left, const char **basis)
{
    bool two = fit_two(g);
    // For a reamer, the size is the nominal plus twice the runout, the same for both sizes, with
    // nothing left standing.
    if (!strcmp(g->op, "ream")) {
        *left = 0;
        sizes[0] = sizes[1] = 2 * g->runout + g->fit_nominal;
        *basis = "reamer";
        return 1;
    }
    double give = g->defl;
    // Returns 0, meaning no estimate, when the give is not finite or is negative.
    if (!std::isfinite(give) || give < 0) return 0;
    // Spring passes shrink what is left to give × min(give/0.2, 1): a give of 0.01 leaves 0.0005,
    // and a give of 0.2 or more leaves all of it.
    double l = g->spring > 0 ? give * fmin(give / 0.2, 1) : give;
    *basis = g->spring > 0 ? "spring" : "deflection";
    *left = l;
    // Twice the remainder, once per side, makes a hole smaller and a shaft larger: a hole aimed at
    // 10.009 with 0.002 left comes out at 10.005.
    double sign = g->fit_hole ? -2 : 2;
    sizes[0] = g->fit_mid + sign * l;
    sizes[1] = two ? g->fit2_mid + sign * l : NAN;
    return 1;
}

void put_fit(jb_buf *b, const gen_feat_t *g, const why_t *reason, const json_node *feature)
{
    bool two = fit_two(g), ream = !strcmp(g->op, "ream");
    double zone = fit_zone(g), give = g->defl;
    std::string text = fit_words_of(g);
    jb_puts(b, ",\"fit\":{\"class\":");
    jb_str(b, g->fit_class);
    jb_puts(b, ",\"text\":");
    jb_str(b, text.c_str());
    if (g->fit_pair[0]) {
        jb_puts(b, ",\"pair\":");
        jb_str(b, g->fit_pair);
    }
    // "ISO 286" is reported for a graded fit; otherwise the limits were given directly.
    jb_putf(b, ",\"hole\":%s,\"standard\":\"%s\"", g->fit_hole ? "true" : "false", g->fit_grade > 0 ? "ISO 286" : "given");
    jb_puts(b, ",\"nominal\":");
    jb_num(b, g->fit_nominal);
    fit_put_num(b, "lower", g->fit_lower, 6);
    fit_put_num(b, "upper", g->fit_upper, 6);
    fit_put_num(b, "zone_mm", zone, 6);
    fit_put_num(b, "target", g->fit_mid, 6);
    if (g->fit_kind == 'w') {
        jb_puts(b, ",\"size\":\"width\"");
    } else if (two) {
        jb_puts(b, ",\"size\":\"x\",\"y\":{");
        jb_buf y{};
        fit_put_size(&y, "nominal", g->fit2_nominal, g->fit2_lower, g->fit2_upper, g->fit2_mid);
        // The + 1 skips the leading comma fit_put_size wrote, so the y object opens with
        // "nominal".
        jb_puts(b, y.text ? y.text + 1 : "");
        jb_free(&y);
        jb_puts(b, "}");
    } else {
        jb_puts(b, ",\"size\":\"diameter\"");
    }
    fit_put_num(b, "deflection_mm", give, 4);
    fit_put_num(b, "runout_mm", g->runout, 5);
    // Grades IT1 to IT7 call for a test cut before the rest.
    bool test_first = g->fit_grade >= 1 && g->fit_grade <= 7;
    jb_putf(b, ",\"test_cut_first\":%s", test_first ? "true" : "false");
    double sizes[2], left = 0;
    const char *basis = "";
    bool est = fit_estimate(g, sizes, &left, &basis);
    // Without an estimate, both in1 and in2 are false.
    bool in1 = est && fit_within(sizes[0], g->fit_nominal, g->fit_lower, g->fit_upper);
    bool in2 = est && two && fit_within(sizes[1], g->fit2_nominal, g->fit2_lower, g->fit2_upper);
    if (est) {
        jb_puts(b, ",\"estimate\":{");
        jb_puts(b, "\"size\":");
        jb_puts(b, std::isfinite(sizes[0]) ? fit_len(sizes[0], 4).c_str() : "null");
        jb_putf(b, ",\"within\":%s", in1 ? "true" : "false");
        fit_put_num(b, "left_mm", left, 4);
        jb_putf(b, ",\"basis\":\"%s\"", basis);
        if (two) {
            jb_puts(b, ",\"y\":{\"size\":");
            jb_puts(b, std::isfinite(sizes[1]) ? fit_len(sizes[1], 4).c_str() : "null");
            jb_putf(b, ",\"within\":%s}", in2 ? "true" : "false");
        }
        jb_puts(b, "}");
    }
    std::string pair = g->fit_pair[0] ? std::string(" (the fit ") + g->fit_pair + ")" : "";
    std::string said;
    if (ream) {
        jb_puts(b, ",\"spring\":0,\"reamed\":true");
        said = fit_sayf("%s%s: reamed - the hole the reamer's size, its class the reamer's; what the twin measures of it is "
                    "the twin's estimate.",
                    text.c_str(), pair.c_str());
        if (g->runout != 0)
            said += fit_sayf(" Its runout cuts it %s mm larger in the twin (\xC3\x98%s, the twin's estimate from the archive's "
                         "TIR): a reamer's runout sizes the hole - a test hole tells the real one.",
                         fit_len(2 * g->runout, 4).c_str(), fit_len(2 * g->runout + g->fit_nominal, 4).c_str());
    } else {
        jb_putf(b, ",\"spring\":%d", g->spring);
        said = fit_sayf("%s%s: cut to %s, %s - what is cut lands either side of where it aims, and from the middle there is "
                    "as much room each way. ",
                    text.c_str(), pair.c_str(), fit_target_words(g).c_str(),
                    two ? "the middles of their zones" : "the middle of its zone");
        said += fit_spring_reason(b, g, reason, feature);
        // may_not is set when the whole zone is smaller than twice the give; a give that is not
        // finite never sets it.
        bool may_not = std::isfinite(give) && zone < 2 * give;
        if (may_not)
            said += fit_sayf(" Milling may not hold %s: the twin's estimate of the give, twice %s mm, is more than the whole "
                         "zone (%.4f mm) - %s.",
                         text.c_str(), fit_give_words(give).c_str(), zone,
                         fit_is_bore(g) ? "ream or bore it, or a stiffer tool" : "a stiffer tool, shorter out of the collet");
        jb_putf(b, ",\"may_not_hold\":%s", may_not ? "true" : "false");
        if (g->runout != 0)
            said += fit_sayf(" Its path aims %s mm %s: the cutter's runout cuts %s mm wider round than its radius (the twin's "
                         "estimate, from the archive's TIR and the twin's draw of its phase).",
                         fit_len(2 * g->runout, 4).c_str(), g->fit_hole ? "smaller" : "larger",
                         fit_len(g->runout, 5).c_str());
        if (est) {
            std::string size = std::string(fit_is_bore(g) ? "\xC3\x98" : "") + fit_len(sizes[0], 4);
            if (two) size += " by " + fit_len(sizes[1], 4);
            if (g->fit_kind == 'w') size += " wide";
            bool all_in = in1 && (!two || in2);
            said += fit_sayf(" The twin's estimate of what it comes out at: %s, %s the zone (the target %s twice the %s mm its "
                         "finishing leaves standing) - not a measurement.",
                         size.c_str(), all_in ? "within" : "outside", g->fit_hole ? "less" : "more",
                         fit_len(left, 5).c_str());
        }
        if (test_first)
            said += fit_sayf(" IT%d or finer: cut one first and measure it (inspect_part) before the rest - the give and the "
                         "runout here are the twin's estimates, a real cutter's runout is only known measured.",
                         g->fit_grade);
    }
    // The sentence is capped at 1200 bytes. The cut steps back over UTF-8 continuation bytes
    // (10xxxxxx), so it never splits a multi-byte character.
    if (said.size() > 1200) {
        size_t n = 1200;
        while (n > 0 && ((unsigned char)said[n] & 0xC0) == 0x80) n--;
        said.resize(n);
    }
    jb_puts(b, ",\"said\":");
    jb_str(b, said.c_str());
    jb_puts(b, "}");
}
