// The picture viewer's model: one static state with the list of pictures, the current file's
// bytes (kept so that "Save as" writes them as read) and picture, the zoom and origin in the
// drawing area, and the view record whose revision tells the window when to redraw.
#include "studio_support/studio_viewer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/i18n.h"
#include "foundation/img.h"
#include "foundation/tr_format.h"
#include "studio_support/png_read.h"

namespace {

// Capacity of the picture list; when it is full, siv_open drops the oldest entry to make room for
// a new path.
constexpr int SIV_MAX = 64;

// The single state every siv_ function shares. current is -1 while nothing is shown. bytes, len
// and picture belong to the current entry and are freed together by siv_drop_current. load_serial
// rises on each drop, so the window can tell a new load from a zoom change. last keeps the
// previous view record, so siv_view raises the revision only on a change.
struct siv_state_t {
    siv_entry_t list[SIV_MAX];
    int count;
    int current = -1;
    uint8_t *bytes;
    size_t len;
    img_t *picture;
    int load_serial;
    double zoom = 1.0, ox, oy;
    double area_w, area_h, scale = 1.0;
    bool fit = true;
    char why[240];
    void (*on_show)(void);
    siv_view_t view, last;
};

siv_state_t siv_s;

// Copies text cut to fit `size` with its NUL, never inside a UTF-8 character.
void siv_copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = src ? strlen(src) : 0;
    // Backs up over UTF-8 continuation bytes (10xxxxxx), so the cut lands on the lead byte of a
    // character, which is then dropped with the rest of it.
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && ((unsigned char)src[n] & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

void siv_fit_now(void)
{
    // Fit is recorded even when no zoom can be computed, so a later siv_area fits once a picture
    // and a large enough area exist.
    siv_s.fit = true;
    double room_w = siv_s.area_w - 16 * siv_s.scale, room_h = siv_s.area_h - 16 * siv_s.scale;
    if (!siv_s.picture || room_w < 10 || room_h < 10) return;
    // Leaves 8 px per side at the display scale, takes the smaller ratio so the whole picture
    // shows, then centres it. Example: area 816×616 at scale 1 with a 400×300 picture gives room
    // 800×600, zoom 2 and origin (8, 8).
    double zw = room_w / siv_s.picture->w, zh = room_h / siv_s.picture->h;
    siv_s.zoom = zw < zh ? zw : zh;
    siv_s.ox = (siv_s.area_w - siv_s.picture->w * siv_s.zoom) / 2;
    siv_s.oy = (siv_s.area_h - siv_s.picture->h * siv_s.zoom) / 2;
}

void siv_zoom_about(double factor, double x, double y)
{
    double old = siv_s.zoom, z = old * factor;
    z = z < 0.05 ? 0.05 : z > 16 ? 16 : z;
    if (!std::isfinite(z) || !std::isfinite(x) || !std::isfinite(y)) return;
    siv_s.fit = false;
    // Moves the origin so the picture point under (x, y) stays under it. Example: zooming from 1
    // to 2 about x 100 with origin 20, that point was picture pixel 80. The new origin is 100 −
    // 80·2 = −60, and −60 + 80·2 is again 100.
    siv_s.ox = x - (x - siv_s.ox) * z / old;
    siv_s.oy = y - (y - siv_s.oy) * z / old;
    siv_s.zoom = z;
}

void siv_drop_current(void)
{
    free(siv_s.bytes);
    img_free(siv_s.picture);
    siv_s.bytes = nullptr;
    siv_s.len = 0;
    siv_s.picture = nullptr;
    siv_s.load_serial++;
}

} // namespace

int siv_show(int index)
{
    if (index < 0 || index >= siv_s.count) return 0;
    char msg[240] = "";
    size_t len = 0;
    // Reads and decodes before dropping the old picture. The bytes are kept even when decoding
    // fails, so the entry still becomes current while the error goes to why.
    uint8_t *bytes = read_file(siv_s.list[index].path, &len, msg, sizeof msg);
    img_t *im = bytes ? siv_decode(bytes, len, msg, sizeof msg) : nullptr;
    siv_drop_current();
    siv_s.bytes = bytes;
    siv_s.len = len;
    siv_s.picture = im;
    siv_s.current = index;
    siv_copy_cut(siv_s.why, sizeof siv_s.why, im ? "" : msg);
    // Resets zoom and origin, then fits; siv_fit_now turns fit on again, so each shown picture
    // starts fitted.
    siv_s.zoom = 1.0;
    siv_s.ox = siv_s.oy = 0;
    siv_fit_now();
    if (siv_s.on_show) siv_s.on_show();
    return im ? 1 : 0;
}

int siv_open(const char *path, const char *title)
{
    if (!path || !*path) {
        siv_copy_cut(siv_s.why, sizeof siv_s.why, "no picture");
        return 0;
    }
    if (strlen(path) >= sizeof siv_s.list[0].path) {
        siv_copy_cut(siv_s.why, sizeof siv_s.why, "the picture's path is too long");
        return 0;
    }
    // A listed path is never added twice: its title is replaced and it is shown again.
    for (int i = 0; i < siv_s.count; i++)
        if (!strcmp(siv_s.list[i].path, path)) {
            siv_copy_cut(siv_s.list[i].title, sizeof siv_s.list[i].title, title);
            return siv_show(i);
        }
    if (siv_s.count == SIV_MAX) {
        memmove(siv_s.list, siv_s.list + 1, sizeof siv_s.list[0] * (SIV_MAX - 1));
        siv_s.count--;
        // Keeps current on the same picture after the shift; if the dropped oldest one was
        // current, current becomes -1.
        if (siv_s.current >= 0) siv_s.current--;
    }
    siv_entry_t &e = siv_s.list[siv_s.count++];
    siv_copy_cut(e.path, sizeof e.path, path);
    siv_copy_cut(e.title, sizeof e.title, title);
    return siv_show(siv_s.count - 1);
}

int siv_count(void) { return siv_s.count; }

const char *siv_path(int index) { return index >= 0 && index < siv_s.count ? siv_s.list[index].path : ""; }

const char *siv_title(int index) { return index >= 0 && index < siv_s.count ? siv_s.list[index].title : ""; }

int siv_current(void) { return siv_s.current >= 0 && siv_s.current < siv_s.count ? siv_s.current : -1; }

const char *siv_why(void) { return siv_s.why; }

void siv_on_show(void (*callback)(void)) { siv_s.on_show = callback; }

const siv_view_t *siv_view(void)
{
    siv_view_t &v = siv_s.view;
    // Zeroed first so the memcmp with last sees no stale bytes; the revision is copied from last
    // so it never counts as a change by itself.
    memset(&v, 0, sizeof v);
    v.revision = siv_s.last.revision;
    v.load_serial = siv_s.load_serial;
    v.has_picture = siv_s.picture != nullptr;
    if (siv_s.picture) {
        v.width = (uint32_t)siv_s.picture->w;
        v.height = (uint32_t)siv_s.picture->h;
        v.pixels = siv_s.picture->px;
    }
    v.zoom = siv_s.zoom;
    v.origin_x = siv_s.ox;
    v.origin_y = siv_s.oy;
    v.fit = siv_s.fit;
    v.smooth = siv_s.zoom < 2;
    int cur = siv_current();
    const char *title = cur >= 0 ? siv_s.list[cur].title : "";
    siv_copy_cut(v.title, sizeof v.title, *title ? title : i18n_gettext("viewer", "Picture"));
    const char *form = siv_s.fit ? i18n_gettext(nullptr, "%u × %u pixels, %.0f %% (fit to window)")
                                 : i18n_gettext(nullptr, "%u × %u pixels, %.0f %%");
    char line[160];
    tr_snprintf(line, sizeof line, form, (unsigned)v.width, (unsigned)v.height, 100 * v.zoom);
    siv_copy_cut(v.size_line, sizeof v.size_line, line);
    // Only a changed record raises the revision, so the window can skip redraws. The returned
    // pointer is to the static record, which the next call rewrites.
    if (memcmp(&v, &siv_s.last, sizeof v) != 0) {
        v.revision++;
        siv_s.last = v;
    }
    return &v;
}

void siv_area(double width, double height, double scale)
{
    if (!std::isfinite(width) || !std::isfinite(height)) return;
    siv_s.area_w = width;
    siv_s.area_h = height;
    siv_s.scale = scale > 0 && std::isfinite(scale) ? scale : 1.0;
    if (siv_s.fit) siv_fit_now();
}

void siv_fit(void) { siv_fit_now(); }

// The factor 1/zoom brings the zoom to exactly 1 about the area's centre.
void siv_actual(void) { siv_zoom_about(1 / siv_s.zoom, siv_s.area_w / 2, siv_s.area_h / 2); }

void siv_zoom(double steps, double x, double y)
{
    // Each step scales by 1.25: two steps give 1.5625 and minus one gives 0.8, within the 0.05 to
    // 16 clamp.
    if (std::isfinite(steps) && steps != 0) siv_zoom_about(pow(1.25, steps), x, y);
}

void siv_pan(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    siv_s.fit = false;
    siv_s.ox += dx;
    siv_s.oy += dy;
}

int siv_save(const char *path)
{
    if (!siv_s.bytes || !path || !*path) return 0;
    char tmp[1100];
    // Writes the file's bytes as read, not the decoded pixels, to path.tmp. It renames that file
    // over path only after a complete write and close, and removes it on any failure.
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) return 0;
    FILE *f = fopen(tmp, "wb");
    if (!f) return 0;
    bool ok = fwrite(siv_s.bytes, 1, siv_s.len, f) == siv_s.len;
    ok = fclose(f) == 0 && ok && rename(tmp, path) == 0;
    if (!ok) remove(tmp);
    return ok ? 1 : 0;
}

// Fixed strings for the viewer window, chosen by index. Index 5 is a file-dialog filter and is not
// translated; unknown indices give an empty string.
const char *siv_label(int index)
{
    switch (index) {
    case 0: return i18n_gettext(nullptr, "Fit to window");
    case 1: return i18n_gettext(nullptr, "Actual size");
    case 2: return i18n_gettext(nullptr, "Save as…");
    case 3: return i18n_gettext(nullptr, "Save as");
    case 4: return i18n_gettext(nullptr, "result.png");
    case 5: return "PNG (*.png)|*.png";
    case 6: return i18n_gettext(nullptr, "Not saved: this file cannot be written");
    default: return "";
    }
}

void siv_end(void)
{
    // Clears the list and the current picture; the show callback stays set.
    siv_drop_current();
    siv_s.count = 0;
    siv_s.current = -1;
    siv_s.why[0] = 0;
}
