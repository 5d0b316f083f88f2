// Analysis pictures: the request and its dispatch, the scene read from the twin's answer (Base64
// grids of the stock, the fixture, the table), the page frame with its title and footer, the
// axes, and the cameras that project, light and frame the three-dimensional views.
#include "inspect/aimg.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/json.h"
#include "inspect/aimg_int.h"

namespace aimg {

// ---- scene --------------------------------------------------------------------------------------

static int aimg_b64_value(unsigned char c)
{
    // Maps one character of the standard Base64 alphabet to its 6-bit value; every other byte,
    // including '=' padding and whitespace, gives -1, and the decoder skips those.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes exactly n bytes into a malloc'd buffer that the caller frees. It returns null when text
// is null, when allocation fails or when the text runs out before n bytes. Each kept character
// adds 6 bits to acc, and a byte is emitted whenever 8 bits are pending, so four characters yield
// three bytes. Characters after the n-th byte are not read, so a longer text still succeeds.
uint8_t *b64_decode(const char *text, size_t n)
{
    if (!text) return nullptr;
    // An n of zero still allocates one byte, so a successful empty decode returns a non-null
    // pointer.
    uint8_t *out = (uint8_t *)malloc(n ? n : 1);
    if (!out) return nullptr;
    size_t got = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char *p = text; got < n && *p; p++) {
        int v = aimg_b64_value((unsigned char)*p);
        if (v < 0) continue;
        // Only the low 14 bits of acc are ever read back, so bits shifted out of the top do not
        // matter.
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[got++] = (uint8_t)(acc >> bits);
        }
    }
    // A text that ends early is a failure, never a partly filled buffer.
    if (got < n) {
        free(out);
        return nullptr;
    }
    return out;
}

// A grid of nx*ny little-endian 32-bit values, converted in place to the host's order.
static uint8_t *aimg_grid(json_node *stock, const char *key, size_t cells)
{
    // A missing key gives a null string, which makes b64_decode fail, so an absent grid reads as
    // null. The buffer holds cells*4 bytes, which the caller reinterprets as float or uint32_t.
    uint8_t *b = b64_decode(json_str(json_get(stock, key), nullptr), cells * 4);
    if (!b) return nullptr;
    for (size_t i = 0; i < cells; i++) {
        uint8_t *q = b + i * 4;
        // The value is assembled byte by byte, so the result is the same on either host byte
        // order; memcpy writes it back without alignment or aliasing concerns.
        uint32_t v = (uint32_t)q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24;
        memcpy(q, &v, 4);
    }
    return b;
}

// Copies at most size - 1 bytes, never ending inside a UTF-8 sequence.
static void aimg_copy(char *dst, size_t size, const char *src)
{
    // size must be at least 1 and src must not be null.
    size_t n = strlen(src);
    // A src that is too long is cut to size - 1 bytes. The cut then moves back while the byte at
    // it is a UTF-8 continuation byte (10xxxxxx), so it lands before the lead byte of a split
    // character.
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

static double aimg_num_at(json_node *arr, size_t i, double def) { return json_num(json_at(arr, i), def); }

static void aimg_read_prim(json_node *p, aimg_prim_t *q)
{
    // Any nonzero "box" number marks a rectangle. Missing fields read as 0, so a prim with no data
    // is a zero-radius cylinder at the table origin.
    q->box = json_num(json_get(p, "box"), 0) != 0;
    json_node *c = json_get(p, "c"), *half = json_get(p, "half"), *h = json_get(p, "h");
    q->cx = aimg_num_at(c, 0, 0);
    q->cy = aimg_num_at(c, 1, 0);
    q->hx = aimg_num_at(half, 0, 0);
    q->hy = aimg_num_at(half, 1, 0);
    q->ang = json_num(json_get(p, "ang"), 0);
    q->r = json_num(json_get(p, "r"), 0);
    q->h0 = aimg_num_at(h, 0, 0);
    q->h1 = aimg_num_at(h, 1, 0);
    double part = json_num(json_get(p, "part"), 0);
    // Only values within ±1e9 are cast, which keeps the int32_t conversion defined; anything else,
    // NaN included, becomes -1.
    q->part = part >= -1e9 && part <= 1e9 ? (int32_t)part : -1;
}

static double aimg_channel(json_node *rgb, size_t i)
{
    // A missing channel reads 0.7, and every channel is clamped to 0..1.
    double v = aimg_num_at(rgb, i, 0.7);
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// Fills the blank's box in machine space. It takes an explicit "box" from the stock object, else
// from the scene, else the four corners of the grid. The fallback reads nx, ny, res, u0, v0 and
// the pose, so it must run after those fields are set.
static void aimg_box_of(json_node *stock, json_node *sj, aimg_scene_t *s)
{
    json_node *box = json_get(stock, "box");
    if (!box) box = json_get(sj, "box");
    if (box) {
        for (int k = 0; k < 3; k++) {
            s->lo[k] = aimg_num_at(json_get(box, "lo"), (size_t)k, 0);
            s->hi[k] = aimg_num_at(json_get(box, "hi"), (size_t)k, 0);
        }
        return;
    }
    s->lo[0] = s->lo[1] = INFINITY;
    s->hi[0] = s->hi[1] = -INFINITY;
    // The two bits of k pick each grid corner: bit 0 the far u edge, bit 1 the far v edge. After
    // rotation any corner can be the extreme in x or y, so all four are tested.
    for (int k = 0; k < 4; k++) {
        double x, y;
        stock_point(s, s->u0 + (k & 1 ? s->nx * s->res : 0), s->v0 + (k & 2 ? s->ny * s->res : 0), &x, &y);
        s->lo[0] = fmin(s->lo[0], x);
        s->hi[0] = fmax(s->hi[0], x);
        s->lo[1] = fmin(s->lo[1], y);
        s->hi[1] = fmax(s->hi[1], y);
    }
    // The fallback box spans Z from the blank's bottom to its bottom plus height.
    s->lo[2] = s->z;
    s->hi[2] = s->z + s->height;
}

// Reads the scene answer into s and returns true only when the stock section yields a valid grid.
// s is zeroed first, so present is false after any failure, and scene_free can be called on s
// whatever the result.
bool scene_load(json_node *sj, aimg_scene_t *s)
{
    memset(s, 0, sizeof *s);
    json_node *org = json_path(sj, "table.origin");
    s->table_x = aimg_num_at(org, 0, 0);
    s->table_y = aimg_num_at(org, 1, 0);
    s->table_z = json_num(json_path(sj, "table.z"), 0);
    aimg_copy(s->tool, sizeof s->tool, json_str(json_get(sj, "tool"), ""));
    // Up to AIMG_MAX_PRIMS fixture primitives are kept and further ones are dropped. Table and
    // fixture fields are read before the stock checks, so they stay filled when the stock section
    // is missing or out of range.
    json_node *prims = json_path(sj, "fixture.prims");
    for (size_t i = 0; prims && i < prims->count && s->nprims < AIMG_MAX_PRIMS; i++)
        aimg_read_prim(json_at(prims, i), &s->prims[s->nprims++]);

    json_node *stock = json_get(sj, "stock");
    if (!stock || stock->kind != JSON_OBJECT) return false;
    double nx = json_num(json_get(stock, "nx"), 0), ny = json_num(json_get(stock, "ny"), 0);
    // The negated test also rejects NaN. nx*ny is compared in double, so a large product cannot
    // wrap before the AIMG_MAX_CELLS limit is checked.
    if (!(nx >= 1 && ny >= 1 && nx * ny <= AIMG_MAX_CELLS)) return false;
    s->nx = (int32_t)nx;
    s->ny = (int32_t)ny;
    s->u0 = json_num(json_get(stock, "u0"), 0);
    s->v0 = json_num(json_get(stock, "v0"), 0);
    s->res = json_num(json_get(stock, "res"), 1.0);
    s->height = json_num(json_get(stock, "height"), 0);
    json_node *at = json_path(stock, "pose.at");
    s->at_x = aimg_num_at(at, 0, 0);
    s->at_y = aimg_num_at(at, 1, 0);
    s->angle = json_num(json_path(stock, "pose.angle"), 0);
    // cs and sn are computed once, so stock_point and cell_at need no trigonometry per point.
    s->cs = cos(s->angle);
    s->sn = sin(s->angle);
    s->z = json_num(json_path(stock, "pose.z"), 0);
    aimg_copy(s->material, sizeof s->material, json_str(json_get(stock, "material"), ""));
    json_node *rgb = json_get(stock, "color");
    // Packs the colour as 0xRRGGBB with rounding; the 0.7 default gives 179 (0xB3) per channel.
    s->colour = (int32_t)(aimg_channel(rgb, 0) * 255 + 0.5) << 16 | (int32_t)(aimg_channel(rgb, 1) * 255 + 0.5) << 8 |
                (int32_t)(aimg_channel(rgb, 2) * 255 + 0.5);

    size_t cells = (size_t)s->nx * (size_t)s->ny;
    s->top = (float *)aimg_grid(stock, "top", cells);
    s->line = (uint32_t *)aimg_grid(stock, "line", cells);
    // A cell size that is not a positive number would put every point outside the grid.
    if (!s->top || !s->line || !(s->res > 0) || !std::isfinite(s->res)) {
        // Freeing and then zeroing also clears the fixture and table fields, so after this failure
        // nothing of the scene remains.
        scene_free(s);
        memset(s, 0, sizeof *s);
        return false;
    }
    // The deviation grid is optional: if its decode fails, dev stays null and the scene still
    // loads.
    if (json_get(stock, "dev")) s->dev = (float *)aimg_grid(stock, "dev", cells);
    aimg_box_of(stock, sj, s);
    s->present = true;
    return true;
}

// Frees the three grids and nulls them, so a second call is harmless; the other fields keep their
// values.
void scene_free(aimg_scene_t *s)
{
    free(s->top);
    free(s->line);
    free(s->dev);
    s->top = nullptr;
    s->line = nullptr;
    s->dev = nullptr;
    s->present = false;
}

// Maps grid coordinates (u, v), in mm of the stock frame, to machine X/Y by rotating through the
// pose angle and adding the frame origin.
void stock_point(const aimg_scene_t *s, double u, double v, double *x, double *y)
{
    *x = s->at_x + u * s->cs - v * s->sn;
    *y = s->at_y + u * s->sn + v * s->cs;
}

// Inverts stock_point, then divides into cells. It returns the row-major index iv*nx+iu, or -1
// outside the grid. Example: angle 0, origin (10, 0), u0 = v0 = 0, res 0.5 and the point (11.2,
// 0.3) give u 2.4 and v 0.6, so cell 2.
int64_t cell_at(const aimg_scene_t *s, double x, double y)
{
    double u = (s->cs * (x - s->at_x) + s->sn * (y - s->at_y) - s->u0) / s->res;
    double v = (s->cs * (y - s->at_y) - s->sn * (x - s->at_x) - s->v0) / s->res;
    // The negated form also rejects NaN coordinates.
    if (!(u >= 0 && u < s->nx && v >= 0 && v < s->ny)) return -1;
    int64_t iu = (int64_t)u, iv = (int64_t)v;
    if (iu >= s->nx || iv >= s->ny) return -1;   // u just below nx may round up
    return iv * s->nx + iu;
}

// Writes the outline of a primitive into pts, offset by (ox, oy). A box gives its 4 rotated
// corners in order around it; a cylinder gives 20 points on its circle. pts must have room for 20.
int prim_outline(const aimg_prim_t *p, img_pt *pts, double ox, double oy)
{
    double cx = p->cx + ox, cy = p->cy + oy;
    if (p->box) {
        static const int sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
        double c = cos(p->ang), s = sin(p->ang);
        for (int i = 0; i < 4; i++) {
            double a = sx[i] * p->hx, b = sy[i] * p->hy;
            pts[i] = {cx + c * a - s * b, cy + s * a + c * b};
        }
        return 4;
    }
    for (int i = 0; i < 20; i++) {
        double a = i * 2 * M_PI / 20;
        pts[i] = {cx + p->r * cos(a), cy + p->r * sin(a)};
    }
    return 20;
}

// ---- page ---------------------------------------------------------------------------------------

void fit(char *dst, size_t size, const char *text, int scale, double max_w)
{
    // Copies text into dst. When it is wider than max_w at this scale, it is shortened until the
    // rest plus "..." and a margin of 6*scale pixels fits. With size below 4 there is no room for
    // the ellipsis, and dst is left empty.
    if (!size) return;
    aimg_copy(dst, size, text ? text : "");
    if (img_text_w(scale, dst) <= max_w) return;
    size_t n = strlen(dst);
    if (size < 4) {
        dst[0] = 0;
        return;
    }
    // Caps n so that "..." and its terminator still fit after the cut.
    if (n > size - 4) n = size - 4;
    for (;;) {
        while (n > 0 && ((unsigned char)dst[n] & 0xC0) == 0x80) n--;
        // Each round first backs n onto a UTF-8 lead byte and cuts there, then measures; once n
        // reaches 0 only "..." remains.
        dst[n] = 0;
        if (n == 0 || img_text_w(scale, dst) + img_text_w(scale, "...") + 6 * scale <= max_w) break;
        n--;
    }
    strcat(dst, "...");
}

// Makes a w by h white page with the title, an optional subtitle and the footer, then sets the
// plot rectangle and the legend column. Example: w 960 and legend_w 170 give a plot from x 16 to
// 774 and a legend from 790. Returns false only when the image cannot be made.
bool page(aimg_page_t *pg, int w, int h, const char *title, const char *subtitle, double legend_w)
{
    memset(pg, 0, sizeof *pg);
    pg->im = img_new(w, h, WHITE);
    if (!pg->im) return false;
    char t[512];
    // Both title lines are fitted to the page width less 32 pixels of margins.
    fit(t, sizeof t, title, 2, w - 32);
    img_text(pg->im, 2, INK, 0, t, 16, 12);
    if (subtitle && subtitle[0]) {
        fit(t, sizeof t, subtitle, 1, w - 32);
        img_text(pg->im, 1, GREY, 0, t, 16, 36);
    }
    img_text(pg->im, 1, FOOTER, 2, "KR-5 digital twin - nominal model, not yet calibrated", w - 12, h - 14);
    pg->x0 = 16;
    pg->y0 = 56;
    pg->x1 = w - 16 - legend_w;
    pg->y1 = h - 26;
    pg->lx = pg->x1 + 16;
    return true;
}

// Encodes the page as PNG and appends it to png as Base64. The image is freed and pg->im nulled
// whatever happens, so a later img_free(pg->im) sees null. Returns 0 when there is no image or
// encoding fails.
int page_png(aimg_page_t *pg, jb_buf *png)
{
    uint8_t *bytes = nullptr;
    size_t len = 0;
    int ok = pg->im && img_png(pg->im, &bytes, &len);
    if (ok) jb_base64(png, bytes, len);
    free(bytes);
    img_free(pg->im);
    pg->im = nullptr;
    return ok;
}

// Returns 0 so that a drawing function can end with return oom(err, err_size).
int oom(char *err, size_t err_size)
{
    snprintf(err, err_size, "out of memory");
    return 0;
}

// Frames the plot and labels both axes over the value ranges [vx0, vx1] and [vy0, vy1]; an axis
// whose range is empty or inverted gets no ticks.
void axis_ticks(img_t *im, const char *x_label, const char *y_label, double x0, double y0, double x1, double y1,
                double vx0, double vx1, double vy0, double vy1)
{
    img_frame(im, FRAME, x0, y0, x1, y1, 1);
    char num[48];
    if (vx1 > vx0) {
        // Asks for about one tick per 90 pixels of width, and at least 2.
        double first = 0, step = img_nice_step((int)fmax((x1 - x0) / 90, 2), &first, vx0, vx1);
        // The tolerance of a millionth of a step keeps the last tick when repeated addition lands
        // just past vx1.
        for (double v = first; step > 0 && v <= vx1 + step * 1e-6; v += step) {
            double px = x0 + (v - vx0) / (vx1 - vx0) * (x1 - x0);
            img_rect(im, TICK, px - 0.5, y1, px + 0.5, y1 + 4);
            img_number(num, sizeof num, v, step);
            img_text(im, 1, GREY, 1, num, px, y1 + 6);
        }
    }
    if (vy1 > vy0) {
        double first = 0, step = img_nice_step((int)fmax((y1 - y0) / 60, 2), &first, vy0, vy1);
        for (double v = first; step > 0 && v <= vy1 + step * 1e-6; v += step) {
            // Screen y grows downward, so values are measured up from the bottom edge y1.
            double py = y1 - (v - vy0) / (vy1 - vy0) * (y1 - y0);
            img_rect(im, TICK, x0 - 4, py - 0.5, x0, py + 0.5);
            img_number(num, sizeof num, v, step);
            img_text(im, 1, GREY, 2, num, x0 - 6, py - 3.5);
        }
    }
    if (x_label && x_label[0]) img_text(im, 1, GREY, 2, x_label, x1, y1 + 16);
    if (y_label && y_label[0]) img_text(im, 1, GREY, 0, y_label, x0 + 4, y0 + 4);
}

// ---- views --------------------------------------------------------------------------------------

const char *view_of(const char *view)
{
    // Returns one of these static names for a recognised view, else "iso", for null as well.
    static const char *const named[] = {"top", "front", "right"};
    for (const char *n : named)
        if (view && !strcmp(view, n)) return n;
    return "iso";
}

double dot3(aimg_v3 a, aimg_v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

static aimg_v3 aimg_cross(aimg_v3 a, aimg_v3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

aimg_v3 norm3(aimg_v3 v)
{
    // A zero vector is returned unchanged instead of being divided by zero.
    double l = sqrt(dot3(v, v));
    return l > 0 ? aimg_v3{v.x / l, v.y / l, v.z / l} : v;
}

// Sets an orthographic camera. "top" looks down -Z with X right and Y up; "front" looks along +Y
// with Z up; "right" looks along -X with Y to the right. Any other view is isometric, looking
// along (-1, 1, -1).
void cam_view(aimg_cam_t *c, const char *view)
{
    memset(c, 0, sizeof *c);
    const char *v = view_of(view);
    if (!strcmp(v, "top")) {
        *c = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, 0, 0, 0, {0, 0, 0}, false};
    } else if (!strcmp(v, "front")) {
        *c = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0, 0, 0, {0, 0, 0}, false};
    } else if (!strcmp(v, "right")) {
        *c = {{0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, 0, 0, 0, {0, 0, 0}, false};
    } else {
        c->fwd = norm3({-1, 1, -1});
        // right is perpendicular to the view and to machine Z, and up completes the frame, so Z
        // points up the screen in the isometric view.
        c->right = norm3(aimg_cross(c->fwd, {0, 0, 1}));
        c->up = aimg_cross(c->right, c->fwd);
        c->iso = true;
    }
}

// Centres the camera on the box and picks the largest scale that fits all eight corners into w by
// h less 48 pixels. Example: corners spanning 200 mm across and 100 mm up on a 1000 by 600 canvas
// give min(952/200, 552/100) = 4.76 px/mm. Extents under 0.001 mm are raised to 0.001 so the
// division stays finite.
void cam_fit(aimg_cam_t *c, const double lo[3], const double hi[3], double w, double h)
{
    c->centre = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    double a = INFINITY, b = -INFINITY, cc = INFINITY, e = -INFINITY;
    for (int k = 0; k < 8; k++) {
        aimg_v3 d = {(k & 1 ? hi[0] : lo[0]) - c->centre.x, (k & 2 ? hi[1] : lo[1]) - c->centre.y,
                     (k & 4 ? hi[2] : lo[2]) - c->centre.z};
        double r = dot3(c->right, d), u = dot3(c->up, d);
        a = fmin(a, r);
        b = fmax(b, r);
        cc = fmin(cc, u);
        e = fmax(e, u);
    }
    c->scale = fmin((w - 48) / fmax(b - a, 0.001), (h - 48) / fmax(e - cc, 0.001));
    // The offsets put the middle of the projected extent at the middle of the canvas; oy adds
    // because screen y is flipped.
    c->ox = w / 2 - c->scale * (a + b) / 2;
    c->oy = h / 2 + c->scale * (cc + e) / 2;
}

img_pt3 project(const aimg_cam_t *c, aimg_v3 p)
{
    aimg_v3 d = {p.x - c->centre.x, p.y - c->centre.y, p.z - c->centre.z};
    // Returns screen x, screen y and the depth along fwd; a larger depth is farther from the eye.
    return {c->ox + c->scale * dot3(c->right, d), c->oy - c->scale * dot3(c->up, d), dot3(c->fwd, d)};
}

double light(const aimg_cam_t *c, aimg_v3 n)
{
    aimg_v3 L = norm3({-0.35 * c->right.x + 0.6 * c->up.x - 0.72 * c->fwd.x,
                       -0.35 * c->right.y + 0.6 * c->up.y - 0.72 * c->fwd.y,
                       -0.35 * c->right.z + 0.6 * c->up.z - 0.72 * c->fwd.z});
    double d = dot3(L, n), k = d > 0 ? 0.34 + 0.56 * d : 0.34, f = dot3(n, c->fwd);
    if (f < 0) k += -0.2 * f;
    return fmin(k, 1.12);
}

// Fills a polygon of 3 to 64 points in one shaded colour, as a fan of triangles from its first
// point, so the polygon must be convex; other point counts draw nothing.
void face(img_t *im, const aimg_cam_t *c, const aimg_v3 *pts, int n, aimg_v3 normal, int32_t colour)
{
    if (n < 3 || n > 64) return;
    int32_t col = img_shade(colour, light(c, normal));
    img_pt3 p[64];
    for (int i = 0; i < n; i++) p[i] = project(c, pts[i]);
    for (int i = 1; i + 1 < n; i++) {
        img_pt3 t[3] = {p[0], p[i], p[i + 1]};
        img_tri(im, t, col);
    }
}

// Draws the X, Y and Z arrows at (x, y). An axis whose screen projection is shorter than 0.2 is
// left out, such as Z in the top view.
void triad(img_t *im, const aimg_cam_t *c, double x, double y)
{
    static const aimg_v3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    static const char *const names[3] = {"X", "Y", "Z"};
    static const int32_t colours[3] = {RED, 0x2E9E4B, 0x2F6FD6};
    for (int k = 0; k < 3; k++) {
        double sx = dot3(c->right, axes[k]), sy = dot3(c->up, axes[k]);
        if (hypot(sx, sy) < 0.2) continue;
        img_line(im, colours[k], x, y, x + 30 * sx, y - 30 * sy, 2);
        img_text(im, 1, colours[k], 1, names[k], x + 38 * sx, y - 38 * sy - 3);
    }
}

// The canvas is twice the plot size in each direction, and d3_end later halves it. Returns null if
// either the image or its depth buffer cannot be allocated.
img_t *d3_begin(const aimg_page_t *pg)
{
    img_t *im = img_new((int)(2 * (pg->x1 - pg->x0)), (int)(2 * (pg->y1 - pg->y0)), WHITE);
    if (!im) return nullptr;
    img_zbuffer(im);
    if (!im->z) {
        img_free(im);
        return nullptr;
    }
    im->aa_steps = 3;
    return im;
}

void d3_end(aimg_page_t *pg, img_t *d3, const aimg_cam_t *c)
{
    // d3 is freed in every case. If halving fails, nothing is pasted, but the triad is still drawn
    // in the iso view.
    img_t *half = img_half(d3);
    img_free(d3);
    if (half) img_paste(pg->im, half, (int)pg->x0, (int)pg->y0);
    img_free(half);
    if (c->iso) triad(pg->im, c, pg->x0 + 40, pg->y1 - 40);
}

// ---- output -------------------------------------------------------------------------------------

void json_head(jb_buf *b, const char *kind, const char *of)
{
    // Leaves the object open, so the caller appends more fields and the closing brace.
    jb_puts(b, "{\"kind\":");
    jb_str(b, kind);
    jb_puts(b, ",\"of\":");
    jb_str(b, of);
}

void jnum(jb_buf *b, double v, int decimals)
{
    // JSON has no NaN or infinity, so those become null.
    if (std::isfinite(v))
        jb_putf(b, "%.*f", decimals, v);
    else
        jb_puts(b, "null");
}

void words_add(char *words, size_t size, const char *part)
{
    size_t have = strlen(words), add = strlen(part);
    // The condition have + add < size leaves room for the terminator; otherwise words stays
    // unchanged.
    if (have + add < size) memcpy(words + have, part, add + 1);
}

}   // namespace aimg

// ---- the entry point ----------------------------------------------------------------------------

static int aimg_clamp(int v, int def, int lo, int hi) { return v <= 0 ? def : v < lo ? lo : v > hi ? hi : v; }

// Checks the request, fills defaults, then dispatches on o.kind. Zero-sized words or err buffers
// are replaced by local one-byte buffers, so the writes below always stay in bounds. A null json
// or png is replaced by a scratch buffer that is freed before returning, so the drawing functions
// never see null outputs.
int aimg_draw(const aimg_src_t *a, const aimg_src_t *b, const aimg_opts_t *opts, jb_buf *png, jb_buf *json,
              char *words, size_t words_size, char *err, size_t err_size)
{
    char none[1];
    if (!words_size) words = none, words_size = 1;
    char err_none[1];
    if (!err_size) err = err_none, err_size = 1;
    words[0] = 0;
    err[0] = 0;
    // A null a becomes an empty source named "", which the drawing functions then report as having
    // no data.
    static const aimg_src_t empty = {"", nullptr, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, nullptr};
    if (!a) a = &empty;
    aimg_opts_t o = opts ? *opts : aimg_opts_t{};
    // aimg_clamp maps 0 or less to the default and clamps the rest: width 0 gives 960, 200 gives
    // 320 and 2000 gives 1600.
    o.width = aimg_clamp(o.width, 960, 320, 1600);
    o.height = aimg_clamp(o.height, 640, 240, 1200);
    // The negated test also replaces NaN.
    if (!(o.tol > 0)) o.tol = 0.02;
    jb_buf scratch = {}, png_scratch = {};
    jb_buf *js = json ? json : &scratch;
    jb_buf *out = png ? png : &png_scratch;
    int ok;
    const char *k = o.kind ? o.kind : "";
    // A null or empty kind draws a workpiece.
    if (!k[0] || !strcmp(k, "workpiece"))
        ok = aimg::draw_workpiece(a, &o, out, js, words, words_size, err, err_size);
    else if (!strcmp(k, "toolpath"))
        ok = aimg::draw_toolpath(a, &o, out, js, words, words_size, err, err_size);
    else if (!strcmp(k, "deviation"))
        ok = aimg::draw_deviation(a, &o, out, js, words, words_size, err, err_size);
    else if (!strcmp(k, "profile"))
        ok = aimg::draw_profile(a, &o, out, js, words, words_size, err, err_size);
    else if (!strcmp(k, "timeline"))
        ok = aimg::draw_timeline(a, &o, out, js, words, words_size, err, err_size);
    else if (!strcmp(k, "comparison"))
        ok = aimg::draw_comparison(a, b, &o, out, js, words, words_size, err, err_size);
    else {
        snprintf(err, err_size, "kind: workpiece, toolpath, deviation, profile, timeline or comparison");
        ok = 0;
    }
    jb_free(&scratch);
    jb_free(&png_scratch);
    return ok;
}
