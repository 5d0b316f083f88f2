// The window self-test's hooks on the CAM form: reading what a field shows, typing into it as a
// user would, and finding a control that sticks out past the form's right edge. The page itself
// never calls them.
#include <cstring>

#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "pages/cam_page.h"
#include "widgets/tokens.h"

static const CamPanel::Ctl *test_ctl(const std::vector<CamPanel::Ctl> &ctls, const char *key)
{
    if (!key) return nullptr;
    for (const CamPanel::Ctl &c : ctls)
        if (c.edit && c.key == key) return &c;
    return nullptr;
}

static std::string test_shown(const wxStaticText *line)
{
    return line && line->IsShown() ? std::string(line->GetLabel().utf8_str()) : std::string();
}

bool CamPanel::TestReads(const char *key, std::string *reads, std::string *warning, bool *refused)
{
    const Ctl *c = test_ctl(ctls, key);
    if (!c) return false;
    if (reads) *reads = test_shown(c->reading);
    if (warning) *warning = test_shown(c->warning);
    if (refused) *refused = c->edit->GetBackgroundColour() == tok.bad_ground;
    return true;
}

bool CamPanel::TestType(const char *key, const char *text)
{
    const Ctl *c = test_ctl(ctls, key);
    if (!c) return false;
    int field = c->field;
    c->edit->ChangeValue(wxString::FromUTF8(text ? text : ""));
    Reads(field, true);
    return true;
}

// The first shown child below `parent` whose last pixel column lies past `limit` in the body's
// client coordinates, depth first.
static std::string test_past(wxWindow *body, wxWindow *parent, int limit)
{
    for (wxWindow *child : parent->GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel()) continue;
        wxPoint at = child->GetScreenPosition();
        wxSize size = child->GetSize();
        int right = body->ScreenToClient(wxPoint(at.x + size.x - 1, at.y)).x;
        if (size.x > 0 && right > limit) {
            auto *label = dynamic_cast<wxStaticText *>(child);
            wxString name = label ? label->GetLabel() : child->GetName();
            return std::string(wxString::Format("%s (%d px past)", name, right - limit).utf8_str());
        }
        std::string inner = test_past(body, child, limit);
        if (!inner.empty()) return inner;
    }
    return std::string();
}

std::string CamPanel::TestOutside()
{
    body->Layout();
    return test_past(body, body, body->GetClientSize().x + 1);
}

bool cam_test_reads(const char *key, std::string *reads, std::string *warning, bool *refused)
{
    return panel_of && panel_of->TestReads(key, reads, warning, refused);
}

bool cam_test_type(const char *key, const char *text) { return panel_of && panel_of->TestType(key, text); }

std::string cam_panel_outside(void) { return panel_of ? panel_of->TestOutside() : std::string("no panel"); }
