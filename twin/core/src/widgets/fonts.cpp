// Fonts and scripts: picks faces by the language's script from fixed lists, keeps every font it
// makes so painting code can ask for fonts many times a second, and decodes UTF-8 strictly.
#include "widgets/fonts.h"

#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include <wx/button.h>
#include <wx/fontenum.h>
#include <wx/window.h>

#include "foundation/i18n.h"

// Each list ends with a null pointer, which face_of stops at.
const char *const faces_latin[] = {"Cantarell", "Noto Sans", "DejaVu Sans", nullptr};
const char *const faces_sc[] = {"Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei", nullptr};
const char *const faces_tc[] = {"Noto Sans CJK TC", "Noto Sans TC", "Noto Sans CJK HK", nullptr};
const char *const faces_ja[] = {"Noto Sans CJK JP", "Noto Sans JP", "IPAexGothic", "IPAGothic",
                                "TakaoPGothic", nullptr};
const char *const faces_ko[] = {"Noto Sans CJK KR", "Noto Sans KR", "NanumGothic", "UnDotum",
                                nullptr};
const char *const faces_th[] = {"Noto Sans Thai", "Loma", "Garuda", nullptr};
const char *const faces_mono[] = {"Noto Sans Mono", "DejaVu Sans Mono", "Liberation Mono",
                                  nullptr};
// Indexed by the value that lang_script returns.
const char *const *const by_script[6] = {faces_latin, faces_sc, faces_tc,
                                         faces_ja,    faces_ko, faces_th};

int lang_script(const char *tag)
{
    if (!tag || !*tag) return 0;
    std::string t;
    // Reads at most 24 characters, lower-cased, with '_' turned into '-'; "zh_TW" becomes "zh-tw".
    for (int i = 0; i < 24 && tag[i]; i++) {
        char c = (char)std::tolower((unsigned char)tag[i]);
        t += c == '_' ? '-' : c;
    }
    // With no '-', find returns npos and substr takes the whole tag as the primary subtag.
    std::string first = t.substr(0, t.find('-'));
    if (first == "ja") return 3;
    if (first == "ko") return 4;
    if (first == "th") return 5;
    // Every other language that is not Chinese is treated as Latin.
    if (first != "zh") return 0;
    bool region_tc = false;
    size_t at = t.find('-');
    // A Hans or Hant script subtag decides at once, and a TW, HK or MO region matters only when no
    // script subtag follows. "zh-tw" gives 2, while "zh-hk-hans" gives 1 because "hans" returns at
    // once.
    while (at != std::string::npos) {
        size_t end = t.find('-', at + 1);
        // For the last subtag, end is npos and is passed as the length, which takes the rest of
        // the string.
        std::string sub = t.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (sub == "hans") return 1;
        if (sub == "hant") return 2;
        if (sub == "tw" || sub == "hk" || sub == "mo") region_tc = true;
        at = end;
    }
    // A bare "zh", or any other region, gives Simplified.
    return region_tc ? 2 : 1;
}

wxString face_of(const char *const *names)
{
    for (; names && *names; names++)
        if (wxFontEnumerator::IsValidFacename(*names)) return wxString::FromUTF8(*names);
    return wxString();
}

wxString face_for(const char *lang, const char *preferred)
{
    // The language's preferred font is used only when it is installed.
    if (preferred && *preferred && wxFontEnumerator::IsValidFacename(wxString::FromUTF8(preferred)))
        return wxString::FromUTF8(preferred);
    wxString face = face_of(by_script[lang_script(lang)]);
    // A script whose list has no installed face falls back to the Latin list.
    return face.empty() ? face_of(faces_latin) : face;
}

static int hundredths(double pt)
{
    // Sizes are keyed in hundredths of a point, so 9.999 and 10.0 both round to 1000 and share one
    // font.
    return (int)std::lround(pt * 100);
}

static wxFont make_font(double pt, wxFontFamily family, const wxString &face, bool bold)
{
    // A negative size leaves the size unset, so the toolkit's default size is used.
    wxFontInfo info = pt < 0 ? wxFontInfo() : wxFontInfo(pt);
    info.Family(family).Weight(bold ? wxFONTWEIGHT_SEMIBOLD : wxFONTWEIGHT_NORMAL);
    if (!face.empty()) info.FaceName(face);
    return wxFont(info);
}

wxFont ui_font(wxWindow *, double pt, bool bold)
{
    // The chosen face is cached per language tag, so the installed faces are checked only once per
    // tag.
    static std::map<std::string, wxString> lang_face;
    static std::map<std::tuple<int, bool, std::string>, wxFont> made;
    const char *tag = i18n_tag();
    auto lf = lang_face.find(tag);
    if (lf == lang_face.end()) lf = lang_face.emplace(tag, face_for(tag, i18n_current()->font)).first;
    // The face is part of the key, so after a language change the font is made again with the new
    // face instead of reusing the old one.
    auto key = std::make_tuple(hundredths(pt), bold, std::string(lf->second.utf8_str()));
    auto hit = made.find(key);
    if (hit != made.end()) return hit->second;
    return made.emplace(key, make_font(pt, wxFONTFAMILY_DEFAULT, lf->second, bold)).first->second;
}

wxFont mono_font(wxWindow *, double pt, bool bold)
{
    // The monospaced face is chosen once per process, on the first call.
    static wxString face = face_of(faces_mono);
    static std::map<std::pair<int, bool>, wxFont> made;
    auto key = std::make_pair(hundredths(pt), bold);
    auto hit = made.find(key);
    if (hit != made.end()) return hit->second;
    return made.emplace(key, make_font(pt, wxFONTFAMILY_TELETYPE, face, bold)).first->second;
}

wxString U(const char *text)
{
    return text ? wxString::FromUTF8(text) : wxString();
}

wxString T(const char *context, const char *text)
{
    // An empty context is passed on as null, meaning no context.
    return U(i18n_gettext(context && *context ? context : nullptr, text));
}

void stock_labels(wxWindow *root)
{
    static const struct {
        int id;
        const char *label;
    } stock[] = {
        {wxID_OK, i18n_mark("dialog", "OK")},
        {wxID_CANCEL, i18n_mark("dialog", "Cancel")},
        {wxID_CLOSE, i18n_mark("dialog", "Close")},
        {wxID_YES, i18n_mark("dialog", "Yes")},
        {wxID_NO, i18n_mark("dialog", "No")},
    };
    if (!root) return;
    // Recurses through every descendant, not just the direct children.
    for (wxWindow *child : root->GetChildren()) {
        if (auto *button = dynamic_cast<wxButton *>(child))
            for (auto &s : stock)
                if (button->GetId() == s.id) button->SetLabel(T("dialog", s.label));
        stock_labels(child);
    }
}
