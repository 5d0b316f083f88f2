// Overlay set-up and what outlives a frame: the Dear ImGui context through the glue, the faces
// for the language's script found through fontconfig (with fixed fallbacks) and merged so Latin,
// CJK, Thai and symbols all have glyphs, the noting of characters the fonts lack, UTF-8 copies
// of overlay texts, re-styling after a theme change, shut-down and drawing inside the pass.
#include "view/overlay.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fontconfig/fontconfig.h>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "imgui.h"
#include "view/simgui.h"
#include "widgets/fonts.h"

ov_state ov;

static const char *const pattern[6] = {
    "sans-serif:lang=zh-cn", "sans-serif:lang=zh-cn", "sans-serif:lang=zh-tw",
    "sans-serif:lang=ja",    "sans-serif:lang=ko",    "sans-serif:lang=th",
};
static const char *const bold_pattern[6] = {
    "sans-serif:lang=zh-cn:weight=bold", "sans-serif:lang=zh-cn:weight=bold",
    "sans-serif:lang=zh-tw:weight=bold", "sans-serif:lang=ja:weight=bold",
    "sans-serif:lang=ko:weight=bold",    "sans-serif:lang=th:weight=bold",
};
static const char *const text_files[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};
static const char *const sym_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

static const float face_px = 13.5f;

static int script_class(void)
{
    int c = lang_script(i18n_tag());
    return c >= 1 && c <= 5 ? c : 1;
}

static bool usable(const Face &f) { return !f.file.empty() && plat_file_exists(f.file.c_str()); }
static bool same(const Face &a, const Face &b) { return a.file == b.file && a.index == b.index; }

Face fc_face(const char *pat)
{
    Face f;
    FcPattern *p = FcNameParse((const FcChar8 *)pat);
    if (!p) return f;
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult res = FcResultNoMatch;
    FcPattern *m = FcFontMatch(nullptr, p, &res);
    if (m) {
        FcChar8 *file = nullptr;
        if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch && file) f.file = (const char *)file;
        int index = 0;
        if (FcPatternGetInteger(m, FC_INDEX, 0, &index) == FcResultMatch) f.index = index;
        FcPatternDestroy(m);
    }
    FcPatternDestroy(p);
    return f;
}

Face font_face(bool symbol, int script)
{
    if (script < 1 || script > 5) script = 1;
    Face f = fc_face(symbol ? "DejaVu Sans" : pattern[script]);
    if (usable(f)) return f;
    if (symbol) {
        if (plat_file_exists(sym_file)) return Face{sym_file, 0};
        return Face{};
    }
    for (const char *file : text_files)
        if (plat_file_exists(file)) return Face{file, 0};
    return Face{};
}

Face bold_face(int script)
{
    if (script < 1 || script > 5) script = 1;
    Face f = fc_face(bold_pattern[script]);
    return usable(f) ? f : Face{};
}

// The faces' bytes, read once a process: the overlay is set up again at every change of scale or
// script, the CJK faces are 20 MB each, and the atlas only reads them. A face is kept once the
// atlas took it, so that the same bytes with the same index are never refused (a refused face
// is freed by the atlas). Plain records without a destructor: what they hold stays reachable to
// the end, for the leak check at exit.
struct kept_face {
    char file[512];
    int index;
    void *data;
    int size;
};
static kept_face kept[8];
static int n_kept;

static void *read_face(const char *file, int *size)
{
    FILE *f = fopen(file, "rb");
    if (!f) return nullptr;
    void *data = nullptr;
    long n = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    if (n > 0 && n < INT_MAX && fseek(f, 0, SEEK_SET) == 0 && (data = IM_ALLOC((size_t)n)) &&
        fread(data, 1, (size_t)n, f) != (size_t)n) {
        IM_FREE(data);
        data = nullptr;
    }
    fclose(f);
    *size = (int)n;
    return data;
}

static ImFont *load(const Face &f, bool merge, float brighten)
{
    ImFontConfig cfg;
    cfg.FontNo = f.index < 0 ? 0 : (unsigned)f.index;
    cfg.RasterizerMultiply = brighten;
    cfg.MergeMode = merge;
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    const kept_face *k = nullptr;
    for (int i = 0; i < n_kept; i++)
        if (f.file == kept[i].file && kept[i].index == (int)cfg.FontNo) k = &kept[i];
    int size = 0;
    void *data = k ? k->data : read_face(f.file.c_str(), &size);
    if (!data) return atlas->AddFontFromFileTTF(f.file.c_str(), face_px * ov.s, &cfg);
    if (k) size = k->size;
    const char *base = strrchr(f.file.c_str(), '/');
    snprintf(cfg.Name, sizeof cfg.Name, "%s", base ? base + 1 : f.file.c_str());
    ImFont *font = atlas->AddFontFromMemoryTTF(data, size, face_px * ov.s, &cfg);
    if (!font || (!k && (n_kept == 8 || f.file.size() >= sizeof kept[0].file))) return font;
    // Taken: the atlas must not free what the next set-up reads again.
    atlas->Sources.back().FontDataOwnedByAtlas = false;
    if (!k) {
        kept_face &e = kept[n_kept++];
        snprintf(e.file, sizeof e.file, "%s", f.file.c_str());
        e.index = (int)cfg.FontNo, e.data = data, e.size = size;
    }
    return font;
}

// Extends the face just loaded: by the Simplified Chinese face for the other CJK and Thai
// scripts, and by the symbol face, never by itself.
static void merge_into(const Face &f, const Face &sym)
{
    if (ov.script != 1) {
        if (f.file.empty()) {
            if (!sym.file.empty()) load(sym, true, 1.0f);
            return;
        }
        Face k = font_face(false, 1);
        if (!k.file.empty() && !same(k, f)) load(k, true, 1.0f);
    }
    if (sym.file.empty() || same(sym, f)) return;
    load(sym, true, 1.0f);
}

bool overlay_setup(double scale)
{
    if (ov.ready) return true;
    simgui_desc_t d = {};
    d.no_default_font = true;
    simgui_setup(&d);
    ImGuiIO &io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    io.IniFilename = nullptr;
    ov.s = scale > 0 ? (float)scale : 1.0f;
    ov.css_ratio = 0;
    ov.script = script_class();
    Face t = font_face(false, ov.script), y = font_face(true, ov.script);
    ov.regular = t.file.empty() ? nullptr : load(t, false, 1.1f);
    if (!ov.regular) {
        ov.regular = io.Fonts->AddFontDefault();
        t = Face{};
    }
    merge_into(t, y);
    Face b = bold_face(ov.script);
    ov.bold = b.file.empty() ? nullptr : load(b, false, 1.1f);
    if (ov.bold) merge_into(b, y);
    else ov.bold = ov.regular;
    style();
    ov.ready = 1;
    ov.last_time = plat_now();
    return true;
}

void overlay_shutdown(void)
{
    if (ov.ready) {
        ov_icons_drop();
        simgui_shutdown();
        ov.regular = ov.bold = nullptr;
    }
    ov.ready = 0;
}

void overlay_render(void *)
{
    if (ov.ready) simgui_render();
}

void overlay_colours(void)
{
    if (!ov.ready) return;
    style();
    ov.icons_stale = 1;
}

bool overlay_scale_is(double scale)
{
    if (!ov.ready) return true;
    float want = scale > 0 ? (float)scale : 1.0f;
    return std::fabs(ov.s - want) < 0.01f;
}

bool overlay_script_now(void) { return !ov.ready || ov.script == script_class(); }

std::string overlay_face_file(int script)
{
    Face f = font_face(false, script);
    if (f.file.empty() || f.index == 0) return f.file;
    char num[24];
    snprintf(num, sizeof num, "#%d", f.index);
    return f.file + num;
}

wxString overlay_missing(void)
{
    wxString out;
    for (uint32_t c : ov.missing) {
        if (!out.empty()) out += ", ";
        out += wxUniChar(c);
        out += wxString::Format(" U+%04X", c);
    }
    return out;
}

const wxString &seen(const wxString &text, ImFont *face)
{
    if (!face) face = ov.regular;
    if (!face || strcmp(i18n_tag(), "qps-ploc") == 0) return text;
    bool other = face != ov.regular;
    for (wxUniChar ch : text) {
        uint32_t c = (uint32_t)ch.GetValue();
        if (c < 0x80 || c > 0xFFFF) continue;
        uint32_t key = c | (other ? 1u << 24 : 0u);
        if (ov.tested.insert(key).second && !face->IsGlyphInFont((ImWchar)c)) ov.missing.insert(c);
    }
    return text;
}

std::unique_ptr<char[]> utf8_own(const wxString &text)
{
    wxScopedCharBuffer b = text.utf8_str();
    size_t n = b.data() ? b.length() : 0;
    std::unique_ptr<char[]> out(new char[n + 1]);
    if (n) memcpy(out.get(), b.data(), n);
    out[n] = 0;
    return out;
}
