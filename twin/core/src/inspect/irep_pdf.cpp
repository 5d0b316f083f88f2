// Inspection report PDF: title, header block, the twin's picture, the table of checks on a grid of
// Courier columns, summary, notes and a footer on every page, drawn through the PDF writer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "inspect/irep.h"
#include "inspect/irep_int.h"
#include "inspect/pdf.h"

namespace irep_pdfl {

using namespace irep_text;

const double left = 40, bottom = 48, colw = 4.5, size = 7.5, spacing = 9.6;
const uint32_t black = 0x000000, dark = 0x404040, green = 0x1B7A3A, red = 0xC0392B, grey = 0x7F7F7F;

// Drawing state: the writer, the page width and height, the right margin's x, the top of the next
// line (y, moving down) and the text width in grid columns.
struct lay {
    pdf_t *d;
    double w, h, right, y;
    int cols;
};

// A table column: its heading, its first grid column, its width in grid columns, and whether
// values are right-aligned.
struct column {
    const char *head;
    int first, width;
    bool right;
};

// Each column starts one past the previous one's end. For example, Check covers 6 to 24 and
// Nominal starts at 26. Result ends at 113, inside the 114 columns of A4.
const column col[10] = {
    {"#", 0, 5, false},
    {i18n_mark("", "Check"), 6, 19, false},
    {i18n_mark("", "Nominal"), 26, 9, true},
    {i18n_mark("", "Tol. +/-"), 36, 9, true},
    {i18n_mark("", "Basis"), 46, 9, false},
    {i18n_mark("", "Twin est."), 56, 10, true},
    {i18n_mark("", "Measured"), 67, 9, true},
    {i18n_mark("", "Deviation"), 77, 10, true},
    {i18n_mark("", "Meas.-twin"), 88, 10, true},
    {i18n_mark("", "Result"), 100, 14, false},
};

// Characters that may not end a line when a break falls beside a wide character.
const uint32_t opening[] = {0x28, 0x5B, 0x7B, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x3014,
                            0x3016, 0x3018, 0x301A, 0x2018, 0x201C, 0xFF08, 0xFF3B, 0xFF5B};
// Characters that may not start a line in the same case.
const uint32_t closing[] = {0x29,   0x5D,   0x7D,   0x2C,   0x2E,   0x3B,   0x3A,   0x21,   0x3F,   0x25,
                            0x3001, 0x3002, 0x3005, 0x3009, 0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0x3017,
                            0x3019, 0x301B, 0x2019, 0x201D, 0x2026, 0x30FB, 0x30FC, 0xFF01, 0xFF09, 0xFF0C,
                            0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D, 0x3041, 0x3043, 0x3045, 0x3047,
                            0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x30A1, 0x30A3, 0x30A5, 0x30A7,
                            0x30A9, 0x30C3, 0x30E3, 0x30E5, 0x30E7, 0x30EE};

bool in(const uint32_t *set, size_t n, int32_t ch)
{
    for (size_t i = 0; i < n; i++)
        if ((int32_t)set[i] == ch) return true;
    return false;
}

const char *str(json_node *n, const char *def = "")
{
    return n && n->kind == JSON_STRING && n->text ? n->text : def;
}

// Each page's text starts 40 points below its top.
void new_page(lay *l)
{
    pdf_page(l->d);
    l->y = l->h - 40;
}

// Text wider than its columns is cut to width-1 columns and ends with '.', so it never runs into
// the next column. A right-aligned value is pushed by the unused columns; for example, a 6-column
// value in Nominal starts at 40+4.5*(26+3)=170.5.
void cell(lay *l, int first, int width, bool right, int font, const char *text, double y)
{
    int t = pdf_cols(l->d, text);
    std::string s = text;
    if (t > width) {
        s.resize(pdf_cut(l->d, text, width - 1));
        s += '.';
        t = pdf_cols(l->d, s.c_str());
    }
    double x = left + colw * first + (right ? colw * (width - t) : 0);
    pdf_text(l->d, font, s.c_str(), x, y, size);
}

// Needs two rows (19.2) left, so the headings are not stranded at a page's foot. The "#" heading
// is drawn untranslated.
void table_head(lay *l)
{
    if (l->y - 19.2 < bottom) new_page(l);
    pdf_rgb(l->d, black);
    for (int i = 0; i < 10; i++)
        cell(l, col[i].first, col[i].width, col[i].right, 3, i ? i18n_gettext(nullptr, col[i].head) : col[i].head, l->y - size);
    // A rule under the headings, then the first row starts 12.6 below.
    pdf_line(l->d, left, l->y - 10.6, l->right, l->y - 10.6, 0.5);
    l->y -= 12.6;
}

struct piece {
    int32_t ch;
    int bytes, cols;
    size_t at;
};

// Breaks the text into lines of at most `cols` columns: before a space, or between wide
// characters where neither the closing nor the opening rules forbid it.
void wrapped(lay *l, int cols, const char *text, double x, double fs, double sp)
{
    if (!text || !*text) return;
    // Thread-local keeps the 2049-slot table off the stack and separate per thread. A text longer
    // than 2048 characters is cut, and its last line ends with "...".
    static thread_local piece ps[2049];
    int n = 0;
    bool cut = false;
    for (size_t at = 0; text[at];) {
        if (n == 2048) {
            cut = true;
            break;
        }
        piece &p = ps[n++];
        p.at = at;
        // pdf_char gives each character's byte count, code point and column width; the break rules
        // treat width 2 as wide.
        p.bytes = pdf_char(l->d, text + at, &p.ch, &p.cols);
        at += (size_t)p.bytes;
    }
    int i = 0;
    while (i < n) {
        int end = i, width = 0;
        size_t bytes = 0;
        // Takes characters while they fit the columns and the line stays within 1099 bytes. The
        // first character is always taken, so an over-wide character still moves the loop on.
        while (end < n && (end == i || (width + ps[end].cols <= cols && bytes + (size_t)ps[end].bytes <= 1099))) {
            width += ps[end].cols;
            bytes += (size_t)ps[end].bytes;
            end++;
        }
        // Only a line that does not end the text looks back for a break point.
        if (end < n) {
            int good = 0, w = width;
            // Walks back from the overflowing character. A break before e is allowed at a space,
            // or beside a wide character unless e is a closing character or e-1 an opening one.
            for (int e = end; e > i; e--) {
                bool ok = ps[e].ch == ' ';
                if (!ok && (ps[e].cols == 2 || ps[e - 1].cols == 2))
                    ok = !in(closing, sizeof closing / sizeof *closing, ps[e].ch) &&
                         !in(opening, sizeof opening / sizeof *opening, ps[e - 1].ch);
                if (ok) {
                    good = e;
                    break;
                }
                w -= ps[e - 1].cols;
            }
            (void)w;
            if (good) {
                int lw = 0;
                for (int k = i; k < good; k++) lw += ps[k].cols;
                // The break is used only when it keeps more than a third of the width on the line;
                // otherwise the line is cut at the overflow. For example, with 108 columns, a
                // break after 30 columns is refused (30 is not over 36).
                if (lw > cols / 3) end = good;
            }
        }
        // Every line checks for room and may start a page; wrapped text does not repeat the table
        // head.
        if (l->y - sp < bottom) new_page(l);
        // The line runs to the next line's first character, or to the end of the text's last
        // character when nothing follows.
        std::string line(text + ps[i].at, (end < n ? ps[end].at : ps[n - 1].at + (size_t)ps[n - 1].bytes) - ps[i].at);
        if (cut && end == n) line += "...";
        pdf_text(l->d, 2, line.c_str(), x, l->y - fs, fs);
        l->y -= sp;
        // Spaces at the break are skipped, so the next line never starts with one.
        i = end;
        while (i < n && ps[i].ch == ' ') i++;
    }
}

// Base64 (the standard alphabet; anything else is skipped).
std::string unbase64(const char *s)
{
    // '=' padding, line breaks and any other byte fall to the skip. Every 4 characters give 3
    // bytes, and leftover bits short of a byte are dropped.
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (; *s; s++) {
        int v;
        char c = *s;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)(acc >> bits & 0xFF);
        }
    }
    return out;
}

// The image spans the text width unless that makes it taller than 240. For example, a 400x300
// image on A4 would be 386.5 high, so it is capped at 240, drawn 320 wide and centred.
void picture(lay *l, json_node *r)
{
    const char *b64 = str(json_path(r, "image.png"));
    if (!*b64) return;
    std::string png = unbase64(b64);
    double iw = json_num(json_path(r, "image.w"), 0), ih = json_num(json_path(r, "image.h"), 0);
    bool drawn = false;
    if (iw > 0 && ih > 0) {
        double space = l->w - 80;
        double h = std::fmin(space * ih / iw, 240), w = iw * h / ih;
        // The image and its caption start a new page together when they don't fit.
        if (l->y - (26 + h) < bottom) new_page(l);
        drawn = pdf_png(l->d, (const uint8_t *)png.data(), png.size(), left + (space - w) / 2, l->y - 6 - h, w, h);
        if (drawn) {
            l->y -= 6 + h + 2;
            pdf_rgb(l->d, dark);
            wrapped(l, l->cols,
                    i18n_gettext(nullptr, "The twin's workpiece from above: where each feature was measured (green ok, red out, "
                                "grey not measured; R the top's reference touch)"),
                    left, 6.5, 8);
            pdf_rgb(l->d, black);
        }
    }
    // When no image is drawn, only a 6-point gap is left.
    if (!drawn) l->y -= 6;
}

uint32_t verdict_colour(const char *v)
{
    return !strcmp(v, "ok") ? green : !strcmp(v, "out") ? red : grey;
}

// A tolerance in whole minutes prints as degrees and minutes, for example 0.5 as 0 degrees 30
// minutes, and 2 as 2 degrees. One that is not a whole number of minutes, such as 0.1234, prints
// with three decimals. NaN gives an empty cell.
void angle_tol(char *buf, size_t n, double tol)
{
    buf[0] = 0;
    if (!std::isfinite(tol)) return;
    if (std::fabs(tol) > 1e9) {   // beyond whole minutes of a long
        snprintf(buf, n, "%.3f\xC2\xB0", tol);
        return;
    }
    long m = std::lround(60 * tol);
    if (std::fabs(60 * tol - (double)m) > 1e-6) snprintf(buf, n, "%.3f\xC2\xB0", tol);
    else if (m % 60) snprintf(buf, n, "%ld\xC2\xB0%02ld'", m / 60, m % 60);
    else snprintf(buf, n, "%ld\xC2\xB0", m / 60);
}

// A row that doesn't fit starts a page and repeats the table head. The last two values, deviation
// and measured minus twin, are printed with their sign.
void check_row(lay *l, json_node *c, bool inch)
{
    if (l->y - spacing < bottom) {
        new_page(l);
        table_head(l);
    }
    const char *key = str(json_get(c, "name"));
    double y = l->y - size;
    char t[128];
    pdf_rgb(l->d, black);
    cell(l, col[1].first, col[1].width, false, 2, check_label(key), y);
    fmt_val(t, sizeof t, key, num_of(json_get(c, "nominal")), inch, false);
    cell(l, col[2].first, col[2].width, true, 2, t, y);
    if (json_get(c, "fit")) {
        char lim[128], basis[128], both[160];
        fmt_fit(lim, sizeof lim, c, inch);
        basis_text(basis, sizeof basis, c, inch, false);
        // Limits are capped at 40 bytes and the basis at 16, sharing the 19 columns of Tol. and
        // Basis (36 to 54).
        snprintf(both, sizeof both, "%.40s %.16s", lim, basis);
        cell(l, 36, 19, false, 2, both, y);
    } else {
        if (is_angle(key)) angle_tol(t, sizeof t, num_of(json_get(c, "tol")));
        else fmt_val(t, sizeof t, key, num_of(json_get(c, "tol")), inch, false);
        cell(l, col[3].first, col[3].width, true, 2, t, y);
        basis_text(t, sizeof t, c, inch, false);
        cell(l, col[4].first, col[4].width, false, 2, t, y);
    }
    static const char *const values[] = {"predicted", "measured", "deviation", "twin_diff"};
    for (int i = 0; i < 4; i++) {
        fmt_val(t, sizeof t, key, num_of(json_get(c, values[i])), inch, i >= 2);
        cell(l, col[5 + i].first, col[5 + i].width, true, 2, t, y);
    }
    // A missing verdict counts as not measured and is drawn grey.
    const char *verdict = str(json_get(c, "verdict"), "not measured");
    uint32_t colour = verdict_colour(verdict);
    pdf_rgb(l->d, colour);
    cell(l, col[9].first, col[9].width, false, 3, verdict_label(verdict), y);
    l->y -= spacing;
    // x 67 is left+6*4.5, the Check column's start, and cols-6 is the width from there to the
    // margin.
    if (json_get(c, "why")) wrapped(l, l->cols - 6, str(json_get(c, "why")), 67, size, spacing);
    if (json_get(c, "note")) {
        char note[400];
        note_text(note, sizeof note, c, inch);
        pdf_rgb(l->d, dark);
        wrapped(l, l->cols - 6, note, 67, size, spacing);
    }
    pdf_rgb(l->d, black);
}

// A feature is numbered "feature.hole" when it has a hole number (for example 3.2), otherwise by
// the feature alone.
void feature(lay *l, json_node *f, bool inch)
{
    char number[48], title[1024];
    int hole = int_of(json_get(f, "hole"), 0);
    int num = int_of(json_get(f, "feature"), 0);
    if (hole) snprintf(number, sizeof number, "%d.%d", num, hole);
    else snprintf(number, sizeof number, "%d", num);
    // Two rows (19.2) keep the feature's title with at least one line under it.
    if (l->y - 19.2 < bottom) {
        new_page(l);
        table_head(l);
    }
    pdf_rgb(l->d, black);
    cell(l, 0, 5, false, 3, number, l->y - size);
    snprintf(title, sizeof title, "%s  %s", str(json_get(f, "op")), str(json_get(f, "what")));
    cell(l, 6, l->cols - 6, false, 3, title, l->y - size);
    l->y -= spacing;
    json_node *checks = json_get(f, "checks");
    // A feature without checks gets one grey line: the not measured label and its reason.
    if (!checks || checks->kind != JSON_ARRAY || checks->count == 0) {
        std::string why = std::string(verdict_label("not measured")) + ": " + str(json_get(f, "why"));
        pdf_rgb(l->d, grey);
        wrapped(l, l->cols - 6, why.c_str(), 67, size, spacing);
        pdf_rgb(l->d, black);
        return;
    }
    for (size_t j = 0; j < checks->count; j++) check_row(l, checks->items[j], inch);
}

// Notes use 3.9 points per column, the advance of 6.5 pt Courier, giving 132 columns on A4 against
// the table's 114.
void closing_notes(lay *l, json_node *r, bool inch)
{
    pdf_rgb(l->d, black);
    if (l->y - 28.8 < bottom) new_page(l);
    pdf_line(l->d, left, l->y - 4, l->right, l->y - 4, 0.5);
    char summary[400];
    summary_text(summary, sizeof summary, r);
    pdf_text(l->d, 1, summary, left, l->y - 17, 9);
    l->y -= 24;
    int ncols = (int)std::floor((l->w - 80) / 3.9);
    char units[600];
    snprintf(units, sizeof units,
             i18n_gettext(nullptr, "Units: %s; angles in degrees. Basis: ISO 2768-1:1989 class and table - lin linear sizes "
                         "(table 1), edge broken edges (table 2), ang angles by the shorter leg (table 3) - or given in "
                         "the call."),
             inch ? "in" : "mm");
    wrapped(l, ncols, units, left, 6.5, 8);
    const char *note[5];
    int n = notes(r, note);
    bool form = has_check(r, "form");
    for (int i = 0; i < n; i++) {
        // When a form check exists, the form basis text goes just before the last note.
        if (form && i == n - 1)
            wrapped(l, ncols,
                    i18n_gettext(nullptr, "Form basis: ISO 2768-2:1989 class and table - t1 straightness and flatness by the "
                                "length (table 1), t2 perpendicularity by the shorter side (table 2), t4 circularity: "
                                "the diameter's tolerance, at most the circular run-out's (table 4)."),
                    left, 6.5, 8);
        wrapped(l, ncols, note[i], left, 6.5, 8);
    }
}

// Runs after all content, so each page knows the total for "Page i of n"; that text is
// right-aligned by its measured width at 6 pt.
void footers(lay *l, json_node *r, const char *sha)
{
    int n = pdf_pages(l->d);
    char t[512];
    for (int i = 0; i < n; i++) {
        pdf_on(l->d, i);
        pdf_rgb(l->d, dark);
        pdf_line(l->d, left, 34, l->right, 34, 0.4);
        snprintf(t, sizeof t, "%s  SHA-256 %s", str(json_get(r, "id")), sha);
        pdf_text(l->d, 2, t, left, 24, 6);
        snprintf(t, sizeof t, i18n_gettext(nullptr, "Page %d of %d"), i + 1, n);
        pdf_text(l->d, 2, t, l->right - pdf_width(2, t, 6), 24, 6);
    }
}

// Builds a PDF date (D: then year down to seconds) from the record's time. Fractional seconds are
// skipped; a +HH:MM or -HH:MM offset becomes +HH'MM', and any other ending becomes Z. A time that
// does not parse leaves the date empty.
void pdf_date(char *buf, size_t size, const char *time)
{
    buf[0] = 0;
    int y, mo, d, h, mi, s;
    if (sscanf(time, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return;
    const char *p = strlen(time) > 19 ? time + 19 : time + strlen(time);
    while (*p && ((*p >= '0' && *p <= '9') || *p == '.')) p++;
    if ((*p == '+' || *p == '-') && strlen(p + 1) >= 5)
        snprintf(buf, size, "D:%04d%02d%02d%02d%02d%02d%c%.2s'%.2s'", y, mo, d, h, mi, s, *p, p + 1, p + 4);
    else snprintf(buf, size, "D:%04d%02d%02d%02d%02d%02dZ", y, mo, d, h, mi, s);
}

uint8_t *render(json_node *r, const char *sha, const irep_opts_t *o, size_t *len)
{
    bool inch = o->inch;
    lay l = {};
    // Letter is 612x792 points; otherwise A4 at 595.28x841.89.
    l.w = o->letter ? 612 : 595.28;
    l.h = o->letter ? 792 : 841.89;
    l.right = l.w - 40;
    // 114 grid columns on A4, 118 on letter.
    l.cols = (int)std::floor((l.w - 80) / colw);
    // The 18 header rows, each over 700 bytes, are kept on the heap.
    row *rows = (row *)calloc(header_rows, sizeof *rows);
    l.d = rows ? pdf_new(l.w, l.h) : nullptr;
    if (!l.d) {
        free(rows);
        return nullptr;
    }
    pdf_plain(l.d, o->plain);
    // An English PDF loads no CJK font.
    pdf_cjk(l.d, o->english ? 0 : o->cjk);
    new_page(&l);
    const char *title = i18n_gettext(nullptr, "Inspection report");
    const char *studio = str(json_get(r, "studio"));
    pdf_text(l.d, 1, title, 40, l.h - 56, 16);
    pdf_text(l.d, 2, studio, l.right - pdf_width(2, studio, 8), l.h - 54, 8);
    pdf_line(l.d, 40, l.h - 64, l.right, l.h - 64, 0.8);
    l.y = l.h - 70;
    int n = header(r, sha, o, rows);
    // The label column is at least 18 wide, or the longest label plus 2; each row's text wraps in
    // the rest.
    int e = 18;
    for (int i = 0; i < n; i++) {
        int c = pdf_cols(l.d, rows[i].label) + 2;
        if (c > e) e = c;
    }
    for (int i = 0; i < n; i++) {
        if (l.y - spacing < bottom) new_page(&l);
        pdf_text(l.d, 3, rows[i].label, left, l.y - size, size);
        wrapped(&l, l.cols - e, rows[i].text, left + colw * e, size, spacing);
        if (!rows[i].text[0]) l.y -= spacing;   // the label still takes its line
    }
    free(rows);
    // Only when English was forced and the current language is not one the fonts cover. This
    // sentence is never translated.
    if (o->english && !irep_latin(i18n_tag())) {
        l.y -= 2;
        wrapped(&l, l.cols,
                "Written in English: the language in use needs letters this PDF's fonts do not have. The CSV is in it.",
                left, size, spacing);
    }
    picture(&l, r);
    l.y -= 8;
    table_head(&l);
    json_node *features = json_path(r, "result.features");
    for (size_t i = 0; features && features->kind == JSON_ARRAY && i < features->count; i++)
        feature(&l, features->items[i], inch);
    closing_notes(&l, r, inch);
    footers(&l, r, sha);
    char date[64], id[33], doc_title[1200];
    pdf_date(date, sizeof date, str(json_get(r, "time")));
    // The document ID is the first 32 hex digits of the hash.
    snprintf(id, sizeof id, "%.32s", sha);
    snprintf(doc_title, sizeof doc_title, "%s %s", title, str(json_get(r, "id")));
    uint8_t *out = pdf_finish(l.d, doc_title, date, studio, id, len);
    pdf_free(l.d);
    return out;
}

}   // namespace irep_pdfl

// English mode brackets the whole rendering, so every i18n_gettext inside it yields English; the
// end call follows even when render fails. A null hash becomes "".
uint8_t *irep_pdf(json_node *record, const char *sha256, const irep_opts_t *opts, size_t *len)
{
    if (len) *len = 0;
    irep_opts_t o = opts ? *opts : irep_opts_t{};
    if (o.english) i18n_english_begin();
    uint8_t *out = irep_pdfl::render(record, sha256 ? sha256 : "", &o, len);
    if (o.english) i18n_english_end();
    return out;
}
