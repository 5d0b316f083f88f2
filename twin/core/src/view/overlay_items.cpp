// The overlay's shared pieces: bar items with icon, label and chevron, icons as textures of the
// graphics kit (made once per name, colour and size), the colour legend of the trail and
// workpiece modes, small texts, and the queries through which the view window's input path, the
// main window and the self-test reach the overlay between frames.
#include "view/overlay.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wx/image.h>

#include "foundation/i18n.h"
#include "foundation/loc.h"
#include "foundation/tr_format.h"
#include "imgui.h"
#include "view/simgui.h"
#include "view/view3d.h"
#include "view/vmesh.h"
#include "widgets/fonts.h"
#include "widgets/icons.h"
#include "widgets/tokens.h"

// ---- bar items ----------------------------------------------------------------------------------

float bar_item_w(const wxString &label, bool chevron, bool compact)
{
    // The width adds up the left pad 8·s, the icon 14·s, the label plus a 5·s gap unless compact,
    // the chevron 12·s plus a 5·s gap when asked for, and the right pad 8·s. With s = 1, a 40 px
    // label and a chevron, that is 8 + 14 + 45 + 17 + 8 = 92; compact without a chevron gives 30.
    float s = ov.s, t = 0;
    if (!compact) {
        auto text = utf8_own(seen(label, ov.regular));
        t = ImGui::CalcTextSize(text.get()).x + 5 * s;
    }
    return 8 * s + 14 * s + t + (chevron ? 12 * s + 5 * s : 0) + 8 * s;
}

void ov_icon_at(ImDrawList *dl, const char *name, const wxColour &ink, float size, float x, float y)
{
    // Icons are rasterised at framebuffer pixels and drawn into a square of logical size, so at a
    // framebuffer scale of 2 a 14-unit icon asks for a 28 px texture. The pixel size is part of
    // the cache key, so each scale gets its own texture.
    int px = (int)std::lround(size * ImGui::GetIO().DisplayFramebufferScale.x);
    uint64_t id = ov_icon(name, ink, px);
    // A zero id stands for an icon that could not be made, and nothing is drawn then.
    if (id) dl->AddImage(ImTextureRef((ImTextureID)id), ImVec2(x, y), ImVec2(x + size, y + size));
}

static void icon_at(const char *name, const wxColour &ink, float size, float x, float y)
{
    ov_icon_at(ImGui::GetWindowDrawList(), name, ink, size, x, y);
}

// Measures with bar_item_w under the same ov.compact flag, so the button it lays out matches the
// width a caller reserved with that function.
bool bar_item(const char *id, const char *icon, const wxString &label, bool active, bool chevron)
{
    float s = ov.s, H = 24 * s, I = 14 * s, P = 8 * s, G = 5 * s, V = 12 * s;
    auto text = utf8_own(seen(label, ov.regular));
    ImVec2 ts = ImGui::CalcTextSize(text.get());
    float W = bar_item_w(label, chevron, ov.compact);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The invisible button takes the hover and the click but draws nothing; all drawing follows on
    // the window's draw list at the saved cursor p.
    bool click = ImGui::InvisibleButton(id, ImVec2(W, H));
    ImDrawList *dl = ImGui::GetWindowDrawList();
    if (ImGui::IsItemHovered()) {
        // Compact items show no label, so the label moves into a tooltip while hovered.
        if (ov.compact) ImGui::SetTooltip("%s", text.get());
        dl->AddRectFilled(p, ImVec2(p.x + W, p.y + H), ov_u32(col(active ? tok.accent_ground : tok.raised, 1)), 4 * s);
    } else if (active) {
        dl->AddRectFilled(p, ImVec2(p.x + W, p.y + H), ov_u32(col(tok.accent_ground, 1)), 4 * s);
    }
    const wxColour &ink = active ? tok.accent_text : tok.ink_soft;
    // With H = 24·s and I = 14·s the icon sits 5·s from the top, centred; the chevron below is
    // right-aligned at W − P − V.
    icon_at(icon, ink, I, p.x + P, p.y + (H - I) / 2);
    if (!ov.compact) dl->AddText(ImVec2(p.x + P + I + G, p.y + (H - ts.y) / 2), ov_u32(col(ink, 1)), text.get());
    if (chevron) icon_at("chev", ink, V, p.x + W - P - V, p.y + (H - V) / 2);
    return click;
}

// ---- icons --------------------------------------------------------------------------------------

uint64_t ov_icon(const char *name, const wxColour &colour, int px)
{
    // The key packs red into the low byte, so %06X prints blue first: pure red (255, 0, 0) gives
    // 0000FF, and a key reads like name/0000FF/28.
    char key[96];
    unsigned rgb = (unsigned)colour.Red() + 256u * colour.Green() + 65536u * colour.Blue();
    snprintf(key, sizeof key, "%s/%06X/%d", name ? name : "", rgb, px);
    auto hit = ov.icons.find(key);
    // A cached entry with view 0 records a failed build and returns 0 without another attempt
    // until ov_icons_drop clears the map.
    if (hit != ov.icons.end()) return hit->second.view ? simgui_imtextureid({hit->second.view}) : 0;
    ov_tex t = {0, 0};
    // A null name or a size of zero or less yields an invalid bitmap, which leaves t at zero and
    // is cached like any other failure.
    wxBitmap bmp = name && px > 0 ? icon_bitmap(name, colour, px, false) : wxBitmap();
    if (bmp.IsOk()) {
        wxImage im = bmp.ConvertToImage();
        if (!im.HasAlpha()) im.InitAlpha();
        // The RGBA buffer starts fully transparent, and n caps the copy at the smaller of the two
        // pixel counts so neither buffer is read or written past its end.
        std::vector<uint8_t> buf((size_t)px * px * 4, 0);
        size_t n = std::min((size_t)px * px, (size_t)im.GetWidth() * im.GetHeight());
        const uint8_t *rgb_p = im.GetData(), *a = im.GetAlpha();
        // wxImage keeps RGB packed three bytes per pixel and alpha in a separate plane; the loop
        // interleaves them into RGBA8, with full opacity where there is no alpha plane.
        for (size_t i = 0; i < n; i++) {
            buf[i * 4 + 0] = rgb_p[i * 3 + 0];
            buf[i * 4 + 1] = rgb_p[i * 3 + 1];
            buf[i * 4 + 2] = rgb_p[i * 3 + 2];
            buf[i * 4 + 3] = a ? a[i] : 255;
        }
        sg_image_desc d = {};
        d.width = px;
        d.height = px;
        d.format = SG_PIXELFORMAT_RGBA8;
        d.label = "icon";
        d.data = buf.data();
        sg_image img = sg_make_image(&d);
        sg_view_desc vd = {img, SG_VIEW_TEXTURE};
        // The texture view is made only when the image got a valid id; ImGui is handed the view,
        // not the image.
        sg_view view = img.id ? sg_make_view(&vd) : sg_view{0};
        t = {img.id, view.id};
    }
    // Stored even when empty, so a failure is remembered per name, colour and size.
    ov.icons[key] = t;
    return t.view ? simgui_imtextureid({t.view}) : 0;
}

// Views are destroyed before the images they were made from. After the clear, the next ov_icon
// call rebuilds each icon on demand.
void ov_icons_drop(void)
{
    for (auto &e : ov.icons) {
        if (e.second.view) sg_destroy_view({e.second.view});
        if (e.second.image) sg_destroy_image({e.second.image});
    }
    ov.icons.clear();
}

// ---- legend -------------------------------------------------------------------------------------

static const char *const trail_what[6] = {
    nullptr,
    i18n_mark("legend", "Tool-tip trail: feed rate"),
    i18n_mark("legend", "Tool-tip trail: cutting force (gray: not cutting)"),
    i18n_mark("legend", "Tool-tip trail: largest chip thickness (gray: not cutting)"),
    i18n_mark("legend", "Tool-tip trail: chatter margin"),
    i18n_mark("legend", "Tool-tip trail: a color per program line (click the trail to see which line)"),
};
// These are the quantity kinds of the ramp's top value, for trail modes 1 to 3. trail_what is
// indexed by the mode directly, so legend never reads its slot 0.
static const unsigned scale_q[3] = {Q_FEED, Q_FORCE, Q_FINE};

// A swatch colour with the message id of its label, which is translated when drawn.
struct legend_key {
    uint8_t r, g, b;
    const char *what;
};
static const legend_key chatter_keys[4] = {
    {46, 158, 68, i18n_mark("legend", "< 0.8 stable")},
    {240, 160, 32, i18n_mark("legend", "0.8–1 near the limit")},
    {209, 26, 26, i18n_mark("legend", "> 1 chatters")},
    {184, 190, 198, i18n_mark("legend", "not cutting")},
};
static const legend_key deviation_keys[3] = {
    {46, 158, 68, i18n_mark("legend", "good")},
    {140, 179, 250, i18n_mark("legend", "stock left")},
    {242, 31, 26, i18n_mark("legend", "gouge")},
};

static void line(const wxString &text)
{
    auto t = utf8_own(seen(text, ov.regular));
    ImGui::TextUnformatted(t.get());
}

// SameLine goes between entries and not after the last, so whatever follows starts on a new row.
static void keys_line(ImDrawList *dl, const legend_key *keys, int n)
{
    for (int i = 0; i < n; i++) {
        swatch(dl, {keys[i].r / 255.0f, keys[i].g / 255.0f, keys[i].b / 255.0f, 1});
        line(T("legend", keys[i].what));
        if (i + 1 < n) ImGui::SameLine();
    }
}

// Draws one row: a 0 label, a colour strip L = 160·s wide made of one-pixel columns, and the
// trail's top value for the mode.
static void ramp_line(ImDrawList *dl, int mode, const trail_t *trail)
{
    float s = ov.s, L = 160 * s, h = ImGui::GetTextLineHeight();
    line("0");
    ImGui::SameLine();
    ImVec2 p = ImGui::GetCursorScreenPos();
    float top = p.y + (h - 10 * s) / 2;
    // The column count truncates L, so s = 1.25 gives 200 columns. The L > 1 test below keeps the
    // sample position from dividing by zero on a tiny scale.
    int n = (int)L;
    for (int j = 0; j < n; j++) {
        float c[3];
        scene_turbo(c, L > 1 ? j / (L - 1) : 0);
        // Each turbo channel is raised to about 1/2.2 before it is packed for ImGui.
        ov_col k = {std::pow(c[0], 0.45454544f), std::pow(c[1], 0.45454544f), std::pow(c[2], 0.45454544f), 1};
        dl->AddRectFilled(ImVec2(p.x + j, top), ImVec2(p.x + j + 1, top + 10 * s), ov_u32(k));
    }
    // Draw-list rectangles do not move the cursor, so the Dummy reserves the strip's room before
    // the value is placed after it.
    ImGui::Dummy(ImVec2(L, h));
    ImGui::SameLine();
    // The top value comes from the trail's scale for this mode, or 0 while there is no trail.
    double value = trail ? trail->scale[mode - 1] : 0;
    line(U(Q(scale_q[mode - 1], mode == 3 ? 1 : 0, value)));
}

void legend(view3d *view)
{
    uint32_t tm = v3d_trail_mode_of(view), sm = v3d_stock_mode_of(view);
    const stock_copy_t *stock = v3d_stock(view);
    const trail_t *trail = v3d_trail(view);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    // Trail modes 1 to 3 get a ramp, mode 4 gets the chatter keys, and mode 5 gets only its
    // sentence; any other value draws nothing for the trail.
    if (tm >= 1 && tm <= 5) {
        line(T("legend", trail_what[tm]));
        if (tm <= 3) ramp_line(dl, (int)tm, trail);
        else if (tm == 4) keys_line(dl, chatter_keys, 4);
    }
    if (sm == 1) {
        // Without deviation data only a hint is shown. Stock mode 2 gets a sentence and no keys.
        if (stock && stock->has_dev) {
            char buf[300];
            tr_snprintf(buf, sizeof buf,
                        i18n_gettext(nullptr, "Workpiece: deviation from the part (within ±%s counts as good)"),
                        Q(Q_FINE, 0, 20));
            // tr_snprintf may cut the translated text at 300 bytes; ov_fit then drops a character
            // left half-written.
            ov_fit(buf);
            line(U(buf));
            keys_line(dl, deviation_keys, 3);
        } else {
            line(U(i18n_gettext(nullptr, "Workpiece: no part STL loaded yet (the panel's \"Part STL (compare)…\")")));
        }
    } else if (sm == 2) {
        line(U(i18n_gettext(nullptr, "Workpiece: the program line that cut each spot last (click the workpiece to "
                                    "see which)")));
    }
}

// ---- small texts and colours ----------------------------------------------------------------------

void ov_fit(char *buf)
{
    // Steps back over at most four trailing continuation bytes (10xxxxxx) to the last lead byte,
    // reads from it how long its character should be, and cuts there when the text ends too soon.
    // For example, "a" followed by a lone C3 becomes "a", and E2 82 (two of a three-byte
    // character) becomes empty, while a complete C3 A9 is kept.
    size_t len = strlen(buf), lead = len;
    while (lead > 0 && len - lead < 4 && ((unsigned char)buf[lead - 1] & 0xC0) == 0x80) lead--;
    // Only continuation bytes were seen, and a text that starts with one is emptied.
    if (lead == 0) {
        if (len && ((unsigned char)buf[0] & 0xC0) == 0x80) buf[0] = 0;
        return;
    }
    unsigned char c = (unsigned char)buf[lead - 1];
    // Lead bytes 0xC0–0xDF need two bytes, 0xE0–0xEF need three, and 0xF0 and above need four.
    // ASCII, and a continuation byte left here when the scan hit its limit, count as one.
    size_t need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (lead - 1 + need > len) buf[lead - 1] = 0;
}

std::string ov_fitted(const char *buf, size_t size)
{
    // strnlen stops at size, so a buffer filled to the brim without a NUL is still read within
    // bounds before a NUL is appended.
    std::vector<char> b(buf, buf + strnlen(buf, size));
    b.push_back(0);
    ov_fit(b.data());
    return b.data();
}

void ov_minsec(double seconds, char *buf, size_t size)
{
    // Negative, zero and NaN seconds all show as 0:00. The value is rounded to whole seconds, so
    // 125.4 gives 2:05 and 3725 gives 1:02:05; hours appear only from an hour on.
    long n = seconds > 0 ? std::lround(seconds) : 0;
    if (n >= 3600) snprintf(buf, size, "%ld:%02ld:%02ld", n / 3600, (n / 60) % 60, n % 60);
    else snprintf(buf, size, "%ld:%02ld", n / 60, n % 60);
}

wxColour nest_fill(int kind)
{
    // Four hues are chosen by kind & 3, so kind 5 shares the hue of kind 1.
    static const uint8_t hue[4][3] = {{140, 160, 180}, {140, 180, 156}, {172, 148, 184}, {184, 168, 140}};
    // Each channel moves from the panel colour toward the hue by k, which is 0.3 on a dark theme
    // and 0.22 on a light one. A panel channel of 255 and a hue of 140 give 255 − 115 × 0.22 =
    // 229.7, truncated to 229.
    double k = tok.dark ? 0.3 : 0.22;
    const uint8_t *h = hue[kind & 3];
    int b[3] = {tok.panel.Red(), tok.panel.Green(), tok.panel.Blue()};
    int c[3];
    for (int i = 0; i < 3; i++) c[i] = (int)(b[i] + (h[i] - b[i]) * k);
    return wxColour((unsigned char)c[0], (unsigned char)c[1], (unsigned char)c[2], 255);
}

wxString overlay_rot_text(double degrees)
{
    // An empty string means no warning; a non-finite angle, or one within 1e-6 of zero, gives one.
    if (!std::isfinite(degrees) || std::fabs(degrees) < 1e-6) return wxString();
    char num[48], out[400];
    loc_num(num, sizeof num, 1, degrees);
    tr_snprintf(out, sizeof out,
                i18n_gettext("view", "Work coordinates turned %s° about Z: the twin's check and collision preview "
                                     "do not turn them yet"),
                num);
    ov_fit(out);
    return U(out);
}

// ---- input and queries --------------------------------------------------------------------------

bool overlay_mouse(int kind, float x, float y, int button, float wheel)
{
    // Before set-up has finished, nothing is queued and the event is left to the view.
    if (!ov.ready) return false;
    simgui_add_mouse_pos_event(x, y);
    // Kind 1 queues a press and kind 2 a release of the button, and kind 3 queues a vertical wheel
    // step; any other kind queues only the position.
    if (kind == 1 || kind == 2) simgui_add_mouse_button_event(button, kind == 1);
    else if (kind == 3) simgui_add_mouse_wheel_event(0, wheel);
    // The test uses the pointer-taking rectangles of the last frame drawn, half-open on the right
    // and bottom edges.
    ov.rect_hit = 0;
    for (const ov_rect &r : ov.rects)
        if (r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h) {
            ov.rect_hit = 1;
            break;
        }
    // True when the pointer is over an overlay window or an ImGui item is active, such as a held
    // button, which claims the event for the overlay.
    return ov.rect_hit || ov.active;
}

// Also counts hover and capture, which the frame sets, so this can be true even when the rectangle
// test in overlay_mouse found nothing.
bool overlay_hot(void) { return ov.ready && (ov.hover || ov.capture || ov.rect_hit || ov.active); }
bool overlay_busy(void) { return ov.ready && ov.replay_playing; }
int overlay_clicked(void) { return ov.clicked; }

// Item rectangles are kept across frames by command id, so this answers between frames. Before
// set-up, or for an id never drawn, it returns false and leaves the outputs untouched.
bool overlay_rect(int id, float *x, float *y, float *w, float *h)
{
    auto it = ov.items.find(id);
    if (!ov.ready || it == ov.items.end()) return false;
    *x = it->second.x;
    *y = it->second.y;
    *w = it->second.w;
    *h = it->second.h;
    return true;
}

bool overlay_views_inside(void) { return ov.views_inside; }
bool overlay_rot_shown(void) { return ov.rot_shown; }
