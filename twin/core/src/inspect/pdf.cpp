// PDF writer: page contents grow in text builders, pictures keep their PNG's compressed rows as
// they came, and pdf_finish lays out the objects, the cross-reference table and the trailer.
#include "inspect/pdf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/img.h"

namespace pdf_in {

// Indexed by pdf_text's font argument: 0 to 3 become resources /F1 to /F4 and objects 3 to 6 in
// pdf_finish; 2 and 3 are the Courier faces that pdf_width treats as fixed width.
const char *const font_name[4] = {"Helvetica", "Helvetica-Bold", "Courier", "Courier-Bold"};

// What pdf_finish needs to write a Type0 font with its CIDFont and descriptor: base font name,
// CMap, ordering and the descriptor's entries, written as they stand.
struct cjk_font {
    const char *base, *cmap, *ordering, *descriptor;
};

// Indexed by the CJK mode minus one, so mode 1 picks the first entry and mode 2 the second.
const cjk_font cjk_fonts[2] = {
    {"STSong-Light", "UniGB-UCS2-H", "GB1",
     "/Flags 6 /FontBBox [-25 -254 1000 880] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93"},
    {"KozMinPro-Regular", "UniJIS-UCS2-H", "Japan1",
     "/Flags 6 /FontBBox [-195 -272 1110 1075] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93"},
};

// Unicode of Windows-1252's positions 0x80-0x9F; 0 where the code page defines nothing.
const uint16_t cp1252_hi[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// One UTF-8 character: its bytes, with *ch -1 (one byte) when the sequence is broken.
int u8(const char *s, int32_t *ch)
{
    const unsigned char *p = (const unsigned char *)s;
    unsigned c = p[0];
    int n;
    int32_t v;
    // ASCII is its own single byte.
    if (c < 0x80) {
        *ch = (int32_t)c;
        return 1;
    }
    // The lead byte fixes how many continuation bytes follow, 1 to 3, and gives the top bits of
    // the value.
    if ((c & 0xE0) == 0xC0) n = 1, v = (int32_t)(c & 0x1F);
    else if ((c & 0xF0) == 0xE0) n = 2, v = (int32_t)(c & 0x0F);
    else if ((c & 0xF8) == 0xF0) n = 3, v = (int32_t)(c & 0x07);
    else {
        *ch = -1;
        return 1;
    }
    // Stops at the first byte that is not a continuation, the terminating NUL included, so a
    // sequence cut short at a string's end is never read past; the caller then advances one byte.
    for (int i = 1; i <= n; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            *ch = -1;
            return 1;
        }
        v = (v << 6) | (int32_t)(p[i] & 0x3F);
    }
    *ch = v;
    return n + 1;
}

// The WinAnsi byte of a character, or -1.
int winansi_of(int32_t ch)
{
    // Tab, CR and LF become spaces rather than being dropped.
    if (ch == '\t' || ch == '\n' || ch == '\r') return ' ';
    if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return (int)ch;
    // U+2212, the minus sign, maps to the ASCII hyphen.
    if (ch == 0x2212) return '-';
    // The remaining code points up to 0xFF, controls and 0x80 to 0x9F, have no WinAnsi byte; this
    // also keeps the table's zeros from ever matching.
    if (ch <= 0xFF) return -1;
    for (int i = 0; i < 32; i++)
        if (cp1252_hi[i] == ch) return 0x80 + i;
    return -1;
}

// A character goes to the CJK font only when a CJK mode is set, it lies in the Basic Multilingual
// Plane outside the surrogates, and WinAnsi cannot hold it; accented Latin letters thus stay in
// Helvetica even in a CJK document.
bool is_cjk(const pdf_t *d, int32_t ch)
{
    return d && d->cjk && ch >= 0x80 && ch <= 0xFFFF && !(ch >= 0xD800 && ch <= 0xDFFF) && winansi_of(ch) < 0;
}

// "%.3f" without its trailing zeros; a value below 0.0005 in size is 0.
void num(jb_buf *b, double v)
{
    // Written as a negated >= so NaN also becomes 0, and tiny negatives print "0" rather than
    // "-0"; e.g. 0.5 prints "0.5", 12 prints "12", 0.0004 prints "0".
    if (!(std::fabs(v) >= 0.0005)) v = 0;
    char t[64];
    int n = snprintf(t, sizeof t, "%.3f", v);
    if (n <= 0 || n >= (int)sizeof t) return;
    while (n > 0 && t[n - 1] == '0') n--;
    if (n > 0 && t[n - 1] == '.') n--;
    jb_put(b, t, (size_t)n);
}

// The pattern with each '#' replaced by the next number.
void ops(jb_buf *b, const char *pattern, std::initializer_list<double> values)
{
    // Missing values print as 0 and extra values are ignored; e.g. the pattern "# w " with {2.5}
    // writes "2.5 w ".
    const double *v = values.begin();
    for (const char *p = pattern; *p;) {
        const char *hash = strchr(p, '#');
        size_t n = hash ? (size_t)(hash - p) : strlen(p);
        jb_put(b, p, n);
        p += n;
        if (hash) {
            num(b, v != values.end() ? *v++ : 0);
            p++;
        }
    }
}

// One WinAnsi byte inside a literal string.
void put_byte(jb_buf *b, int c)
{
    // Parentheses and the backslash are escaped as they delimit literal strings; bytes outside
    // printable ASCII become octal escapes, e.g. 0xE9 becomes \351.
    if (c == '(' || c == ')' || c == '\\') {
        char t[2] = {'\\', (char)c};
        jb_put(b, t, 2);
    } else if (c >= 0x20 && c <= 0x7E) {
        char t = (char)c;
        jb_put(b, &t, 1);
    } else {
        jb_putf(b, "\\%03o", (unsigned)c);
    }
}

// The information dictionary's strings: literal when WinAnsi holds the text, else UTF-16.
void str(jb_buf *b, const char *s)
{
    // A first pass picks the form: any character WinAnsi lacks switches the whole string to
    // UTF-16.
    bool literal = true;
    for (const char *p = s; *p;) {
        int32_t ch;
        p += u8(p, &ch);
        if (ch >= 0x80 && winansi_of(ch) < 0) literal = false;
    }
    if (literal) {
        jb_puts(b, "(");
        int n = 0;
        // The literal form stops after 511 characters; broken UTF-8 shows as '?'.
        for (const char *p = s; *p && n < 511; n++) {
            int32_t ch;
            p += u8(p, &ch);
            int c = ch < 0 ? '?' : winansi_of(ch);
            put_byte(b, c < 0 ? '?' : c);
        }
        jb_puts(b, ")");
        return;
    }
    // UTF-16BE hex after the FEFF byte order mark; a character above 0xFFFF becomes a surrogate
    // pair, e.g. U+1F600 gives D83DDE00.
    jb_puts(b, "<FEFF");
    for (const char *p = s; *p;) {
        int32_t ch;
        p += u8(p, &ch);
        if (ch < 0 || (ch >= 0xD800 && ch <= 0xDFFF)) ch = '?';
        if (ch > 0xFFFF) {
            int32_t v = ch - 0x10000;
            jb_putf(b, "%04X%04X", (unsigned)(0xD800 + (v >> 10)), (unsigned)(0xDC00 + (v & 0x3FF)));
        } else {
            jb_putf(b, "%04X", (unsigned)ch);
        }
    }
    jb_puts(b, ">");
}

// Every drawing call goes through here: the first call on an empty document adds page 0, and null
// comes back only without a document or when that page could not be allocated.
jb_buf *current(pdf_t *d)
{
    if (!d) return nullptr;
    if (d->count == 0) pdf_page(d);
    if (d->count == 0) return nullptr;
    return &d->pages[d->current];
}

// Big-endian 32-bit read, the byte order of PNG's lengths and sizes.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Walks the PNG's chunks: its size and its IDAT bytes joined (the caller frees them); false when
// the file is not an 8-bit RGB, non-interlaced PNG with image data.
bool png_rows(const uint8_t *png, size_t len, pdf_image *im)
{
    static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Must start with the 8-byte PNG signature and be at least 33 bytes, room for the signature
    // and a 13-byte IHDR chunk.
    if (!png || len <= 32 || memcmp(png, sig, 8) != 0) return false;
    jb_buf data = {};
    int64_t w = 0, h = 0;
    size_t pos = 8;
    // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, hence the 12; the
    // CRC is not checked.
    while (len - pos >= 12) {
        uint32_t n = be32(png + pos);
        const uint8_t *type = png + pos + 4;
        // A length running past the end stops the walk; whatever was gathered is then judged
        // below.
        if (n > len - pos - 12) break;
        const uint8_t *body = png + pos + 8;
        if (memcmp(type, "IHDR", 4) == 0) {
            // The IHDR body must say bit depth 8, colour type 2 (RGB) and compression, filter and
            // interlace methods all 0; anything else is refused.
            if (n != 13 || body[8] != 8 || body[9] != 2 || body[10] != 0 || body[11] != 0 || body[12] != 0) {
                jb_free(&data);
                return false;
            }
            w = be32(body);
            h = be32(body + 4);
        } else if (memcmp(type, "IDAT", 4) == 0 && n > 0) {
            // IDAT bodies are joined into one zlib stream that still holds PNG's per-row filter
            // bytes; pdf_finish declares Predictor 15 so readers undo them.
            jb_put(&data, body, n);
        } else if (memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += 12 + (size_t)n;
    }
    // Needs an IHDR with nonzero sizes and at least one IDAT.
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX || data.len == 0) {
        jb_free(&data);
        return false;
    }
    im->width = (int32_t)w;
    im->height = (int32_t)h;
    im->len = data.len;
    // The joined bytes move into im; from here whoever holds im frees data.
    im->data = (uint8_t *)data.text;
    return true;
}

// Records the object's byte offset for the cross-reference table before its header; pdf_finish
// calls it for every object number from 1 to entries - 1.
void begin(jb_buf *b, size_t *offsets, int obj)
{
    offsets[obj] = b->len;
    jb_putf(b, "%d 0 obj\n", obj);
}

// The dictionary written just before must carry a /Length equal to len.
void stream(jb_buf *b, const void *bytes, size_t len)
{
    jb_puts(b, "\nstream\n");
    jb_put(b, bytes, len);
    jb_puts(b, "\nendstream\nendobj\n");
}

}   // namespace pdf_in


pdf_t *pdf_new(double width, double height)
{
    // calloc leaves no pages or images, CJK off and compression on, since plain is false.
    pdf_t *d = (pdf_t *)calloc(1, sizeof *d);
    if (!d) return nullptr;
    d->width = width;
    d->height = height;
    return d;
}

// A plain document keeps its page contents uncompressed in pdf_finish.
void pdf_plain(pdf_t *d, bool plain)
{
    if (d) d->plain = plain;
}

void pdf_cjk(pdf_t *d, int mode)
{
    // Only 1 and 2 are kept, as they index cjk_fonts; any other mode turns CJK off.
    if (d) d->cjk = mode == 1 || mode == 2 ? mode : 0;
}

// Adds an empty page and makes it current, capacity doubling from 8; if growth fails nothing is
// added and the current page stays as it was.
void pdf_page(pdf_t *d)
{
    if (!d) return;
    if (d->count == d->cap) {
        int32_t cap = d->cap ? d->cap * 2 : 8;
        jb_buf *p = (jb_buf *)realloc(d->pages, (size_t)cap * sizeof *p);
        if (!p) return;
        d->pages = p;
        d->cap = cap;
    }
    d->pages[d->count] = jb_buf{};
    d->current = d->count++;
}

// An index outside the existing pages is ignored.
void pdf_on(pdf_t *d, int page)
{
    if (d && page >= 0 && page < d->count) d->current = page;
}

int pdf_pages(const pdf_t *d) { return d ? d->count : 0; }

// Sets both fill (rg) and stroke (RG) colour from 0xRRGGBB; e.g. 0xFF8000 writes "1 0.502 0 rg 1
// 0.502 0 RG".
void pdf_rgb(pdf_t *d, uint32_t rgb)
{
    jb_buf *b = pdf_in::current(d);
    if (!b) return;
    double c[3] = {(rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
    for (int pass = 0; pass < 2; pass++) {
        for (double v : c) {
            pdf_in::num(b, v);
            jb_puts(b, " ");
        }
        jb_puts(b, pass ? "RG\n" : "rg ");
    }
}

// Writes one text object at (x, y). The text is split into runs: CJK runs go to /F5 as 4-digit hex
// codes for the UCS-2 CMap, the rest as WinAnsi literal strings with '?' for what neither can
// show. Fonts outside 0 to 3 draw nothing.
void pdf_text(pdf_t *d, int font, const char *text, double x, double y, double size)
{
    if (font < 0 || font > 3) return;
    jb_buf *b = pdf_in::current(d);
    if (!b) return;
    if (!text) text = "";
    bool bold = font == 1 || font == 3;
    jb_putf(b, "BT /F%d ", font + 1);
    pdf_in::ops(b, "# Tf 1 0 0 1 # # Tm ", {size, x, y});
    const char *p = text;
    bool after_cjk = false;
    // A do-while, so an empty text still emits "() Tj".
    do {
        int32_t ch;
        pdf_in::u8(p, &ch);
        if (*p && pdf_in::is_cjk(d, ch)) {
            pdf_in::ops(b, "/F5 # Tf ", {size});
            if (bold) pdf_in::ops(b, "2 Tr # w ", {size * 0.03});
            jb_puts(b, "<");
            while (*p) {
                int n = pdf_in::u8(p, &ch);
                if (!pdf_in::is_cjk(d, ch)) break;
                jb_putf(b, "%04X", (unsigned)ch);
                p += n;
            }
            jb_puts(b, bold ? "> Tj 0 Tr " : "> Tj ");
            // Records CJK use so pdf_finish writes the CJK font objects only when some text needed
            // them.
            d->cjk_used = true;
            after_cjk = true;
            continue;
        }
        // After a CJK run the Latin font is selected again before the next literal string.
        if (after_cjk) {
            jb_putf(b, "/F%d ", font + 1);
            pdf_in::ops(b, "# Tf ", {size});
        }
        jb_puts(b, "(");
        while (*p) {
            int n = pdf_in::u8(p, &ch);
            if (pdf_in::is_cjk(d, ch)) break;
            int c = ch < 0 ? -1 : pdf_in::winansi_of(ch);
            pdf_in::put_byte(b, c < 0 ? '?' : c);
            p += n;
        }
        jb_puts(b, ") Tj ");
    } while (*p);
    jb_puts(b, "ET\n");
}

// Each line sets its own width, so no width carries over between calls.
void pdf_line(pdf_t *d, double x1, double y1, double x2, double y2, double width)
{
    jb_buf *b = pdf_in::current(d);
    if (!b) return;
    pdf_in::ops(b, "# w # # m # # l S\n", {width, x1, y1, x2, y2});
}

// Only outlines set a line width; a fill ignores line_width.
void pdf_rect(pdf_t *d, bool fill, double x, double y, double w, double h, double line_width)
{
    jb_buf *b = pdf_in::current(d);
    if (!b) return;
    if (!fill) pdf_in::ops(b, "# w ", {line_width});
    pdf_in::ops(b, "# # # #", {x, y, w, h});
    jb_puts(b, fill ? " re f\n" : " re S\n");
}

// Draws a PNG scaled to w by h at (x, y) on the current page, storing its compressed rows for
// pdf_finish; a refused PNG or failed growth draws nothing and returns false.
bool pdf_png(pdf_t *d, const uint8_t *png, size_t len, double x, double y, double w, double h)
{
    jb_buf *b = pdf_in::current(d);
    if (!b) return false;
    pdf_image im = {};
    if (!pdf_in::png_rows(png, len, &im)) return false;
    if (d->images_count == d->images_cap) {
        int32_t cap = d->images_cap ? d->images_cap * 2 : 4;
        pdf_image *p = (pdf_image *)realloc(d->images, (size_t)cap * sizeof *p);
        if (!p) {
            free(im.data);
            return false;
        }
        d->images = p;
        d->images_cap = cap;
    }
    // The page is recorded so pdf_finish lists the image only in that page's resources.
    im.page = d->current;
    d->images[d->images_count++] = im;
    pdf_in::ops(b, "q # 0 0 # # #", {w, h, x, y});
    // The name is the image's 1-based position, the same j + 1 pdf_finish uses; cm scales the
    // image's unit square to w by h at (x, y), inside q and Q so the change does not last.
    jb_putf(b, " cm /Im%d Do Q\n", d->images_count);
    return true;
}

// A rough width from character counts, not font metrics: ASCII and WinAnsi characters take size
// times 0.6 in Courier fonts 2 and 3 or 1.015 otherwise, other characters size times 1.2; e.g.
// "AB" at size 10 in Courier gives 12.
double pdf_width(int font, const char *text, double size)
{
    if (!text) return 0;
    double narrow = 0, wide = 0;
    for (const char *p = text; *p;) {
        int32_t ch;
        p += pdf_in::u8(p, &ch);
        if (ch < 0x80 || pdf_in::winansi_of(ch) >= 0) narrow++;
        else wide++;
    }
    double f = font == 2 || font == 3 ? 0.6 : 1.015;
    return narrow * size * f + wide * size * 1.2;
}

// Decodes one character and returns its byte count; cols is 2 for a character the CJK font will
// draw, 1 otherwise.
int pdf_char(const pdf_t *d, const char *s, int32_t *ch, int *cols)
{
    int32_t c;
    int n = pdf_in::u8(s, &c);
    if (ch) *ch = c;
    if (cols) *cols = pdf_in::is_cjk(d, c) ? 2 : 1;
    return n;
}

// Total columns by pdf_char's rule; null counts as 0.
int pdf_cols(const pdf_t *d, const char *text)
{
    int total = 0;
    for (const char *p = text ? text : ""; *p;) {
        int w;
        p += pdf_char(d, p, nullptr, &w);
        total += w;
    }
    return total;
}

// Byte length of the longest prefix fitting in cols columns; a two-column character that would
// overflow stops it, e.g. cols 2 with "a" then a CJK character keeps only "a", 1 byte.
size_t pdf_cut(const pdf_t *d, const char *text, int cols)
{
    if (!text) return 0;
    int total = 0;
    const char *p = text;
    while (*p) {
        int w;
        int n = pdf_char(d, p, nullptr, &w);
        if (total + w > cols) break;
        total += w;
        p += n;
    }
    return (size_t)(p - text);
}

// Converts UTF-8 to WinAnsi bytes with '?' for anything unmappable, cut to size - 1 bytes and
// terminated; returns the byte count.
size_t pdf_winansi(const char *text, char *out, size_t size)
{
    if (!out || size == 0) return 0;
    size_t n = 0;
    for (const char *p = text ? text : ""; *p && n + 1 < size;) {
        int32_t ch;
        p += pdf_in::u8(p, &ch);
        int c = ch < 0 ? -1 : pdf_in::winansi_of(ch);
        out[n++] = c < 0 ? '?' : (char)c;
    }
    out[n] = 0;
    return n;
}

// Serialises the document: header, catalog, page tree, fonts, images, a page object and contents
// stream per page, then the info dictionary, cross-reference table and trailer. Returns null on
// failed allocation or compression; d is left for pdf_free either way.
uint8_t *pdf_finish(pdf_t *d, const char *title, const char *date, const char *producer, const char *id,
                    size_t *len)
{
    if (len) *len = 0;
    if (!d) return nullptr;
    if (d->count == 0) pdf_page(d);
    if (d->count == 0) return nullptr;
    // CJK font objects are written only when CJK text was drawn, and every later object number
    // shifts with that choice.
    bool cjk = d->cjk && d->cjk_used;
    // Numbering: 1 catalog, 2 pages, 3 to 6 the Type1 fonts, 7 to 9 the CJK font when used, then
    // images, then a page and its contents per page, info last; e.g. no CJK, 2 images and 3 pages
    // give images 7 and 8, pages 9, 11, 13 with contents 10, 12, 14, info 15 and 16 entries.
    int first_image = cjk ? 10 : 7;
    int first_page = first_image + d->images_count;
    int info = first_page + 2 * d->count;
    int entries = info + 1;
    // Index 0 stays unused, matching the table's free entry.
    size_t *offsets = (size_t *)calloc((size_t)entries, sizeof *offsets);
    if (!offsets) return nullptr;
    jb_buf b = {};
    jb_puts(&b, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    pdf_in::begin(&b, offsets, 1);
    jb_puts(&b, "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    pdf_in::begin(&b, offsets, 2);
    jb_puts(&b, "<< /Type /Pages /Kids [");
    // Kids lists each page object, first_page + 2k.
    for (int k = 0; k < d->count; k++) jb_putf(&b, k ? " %d 0 R" : "%d 0 R", first_page + 2 * k);
    jb_putf(&b, "] /Count %d >>\nendobj\n", d->count);
    for (int f = 0; f < 4; f++) {
        pdf_in::begin(&b, offsets, 3 + f);
        jb_putf(&b, "<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>\nendobj\n",
                pdf_in::font_name[f]);
    }
    if (cjk) {
        const pdf_in::cjk_font &c = pdf_in::cjk_fonts[d->cjk - 1];
        pdf_in::begin(&b, offsets, 7);
        jb_putf(&b, "<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /%s /DescendantFonts [8 0 R] >>\nendobj\n",
                c.base, c.cmap);
        pdf_in::begin(&b, offsets, 8);
        jb_putf(&b,
                "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /%s /CIDSystemInfo << /Registry (Adobe) /Ordering (%s) "
                "/Supplement 4 >> /FontDescriptor 9 0 R /DW 1200 >>\nendobj\n",
                c.base, c.ordering);
        pdf_in::begin(&b, offsets, 9);
        jb_putf(&b, "<< /Type /FontDescriptor /FontName /%s %s >>\nendobj\n", c.base, c.descriptor);
    }
    for (int j = 0; j < d->images_count; j++) {
        const pdf_image &im = d->images[j];
        pdf_in::begin(&b, offsets, first_image + j);
        jb_putf(&b,
                "<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns %d >> "
                "/Length %lu >>",
                im.width, im.height, im.width, (unsigned long)im.len);
        pdf_in::stream(&b, im.data, im.len);
    }
    for (int k = 0; k < d->count; k++) {
        int obj = first_page + 2 * k;
        pdf_in::begin(&b, offsets, obj);
        pdf_in::ops(&b, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 # #", {d->width, d->height});
        jb_puts(&b, "] /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 6 0 R");
        // /F5 is declared only when the CJK objects exist.
        jb_puts(&b, cjk ? " /F5 7 0 R >>" : " >>");
        bool any = false;
        // Only images placed on this page are listed, each under the name pdf_png gave it.
        for (int j = 0; j < d->images_count; j++) {
            if (d->images[j].page != k) continue;
            jb_putf(&b, any ? " /Im%d %d 0 R" : " /XObject << /Im%d %d 0 R", j + 1, first_image + j);
            any = true;
        }
        if (any) jb_puts(&b, " >>");
        jb_putf(&b, " >> /Contents %d 0 R >>\nendobj\n", obj + 1);
        const jb_buf &c = d->pages[k];
        pdf_in::begin(&b, offsets, obj + 1);
        // Plain mode stores the content stream as written, readable in the output.
        if (d->plain) {
            jb_putf(&b, "<< /Length %lu >>", (unsigned long)c.len);
            pdf_in::stream(&b, c.text ? c.text : "", c.len);
            continue;
        }
        uint8_t *z = nullptr;
        size_t zn = 0;
        // On failed compression everything built so far is discarded and null returned.
        if (!img_zlib((const uint8_t *)(c.text ? c.text : ""), c.len, &z, &zn)) {
            jb_free(&b);
            free(offsets);
            return nullptr;
        }
        jb_putf(&b, "<< /Length %lu /Filter /FlateDecode >>", (unsigned long)zn);
        pdf_in::stream(&b, z, zn);
        free(z);
    }
    pdf_in::begin(&b, offsets, info);
    jb_puts(&b, "<< /Title ");
    pdf_in::str(&b, title ? title : "");
    jb_puts(&b, " /Producer ");
    pdf_in::str(&b, producer ? producer : "");
    // Both dates come from the same text and are written only when one is given.
    if (date && *date) {
        jb_puts(&b, " /CreationDate ");
        pdf_in::str(&b, date);
        jb_puts(&b, " /ModDate ");
        pdf_in::str(&b, date);
    }
    jb_puts(&b, " >>\nendobj\n");
    size_t xref = b.len;
    // Object 0 heads the free list; every entry is a 20-byte line with a 10-digit offset, the
    // fixed form the table needs.
    jb_putf(&b, "xref\n0 %d\n0000000000 65535 f \n", entries);
    for (int i = 1; i < entries; i++) jb_putf(&b, "%010lu 00000 n \n", (unsigned long)offsets[i]);
    free(offsets);
    if (!id) id = "";
    // The same id fills both halves of /ID, written between hex brackets as given.
    jb_putf(&b, "trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R /ID [<%s> <%s>] >>\nstartxref\n%lu\n%%%%EOF\n", entries,
            info, id, id, (unsigned long)xref);
    size_t n = b.len;
    char *out = jb_take(&b);
    if (len) *len = n;
    return (uint8_t *)out;
}

// Frees each page buffer, each image's data, both arrays and the document; null does nothing.
void pdf_free(pdf_t *d)
{
    if (!d) return;
    for (int k = 0; k < d->count; k++) jb_free(&d->pages[k]);
    for (int j = 0; j < d->images_count; j++) free(d->images[j].data);
    free(d->pages);
    free(d->images);
    free(d);
}
