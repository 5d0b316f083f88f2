// Stand-ins for the editor's views until they are built: plain panels that keep the listing's
// text, current line and error marks and the console's lines, so the frame's tick can be seen.
#include "editor/editor.h"

#include "widgets/tokens.h"

Listing::Listing(wxWindow *parent, StudioFrame *frame) : wxPanel(parent)
{
    (void)frame;
    SetBackgroundColour(tok.panel);
}

Listing *listing_create(wxWindow *parent, StudioFrame *frame) { return new Listing(parent, frame); }
void listing_big(Listing *l) { if (l) l->big = true; }

void listing_program(Listing *l, const char *text)
{
    if (l) l->text = text ? text : "";
}

void listing_profile(Listing *l, const bridge_profile_t *p) { (void)l, (void)p; }

void listing_line(Listing *l, int32_t line, bool shade)
{
    if (!l) return;
    l->line = line;
    l->shaded = shade;
}

void listing_errors(Listing *l, const int32_t *lines, int n, bool scroll)
{
    (void)scroll;
    if (!l) return;
    l->errors.assign(lines, lines + (n > 0 ? n : 0));
    l->error_sets++;
}

bool listing_has_text(const Listing *l) { return l && !l->text.empty(); }

void listing_show(Listing *l, int32_t line)
{
    if (!l || l->text.empty()) return;
    int32_t count = 1;
    for (char c : l->text) count += c == '\n';
    if (l->text.back() == '\n') count--;
    if (line >= 1 && line <= count) l->shown = line;
}

static bool listing_following = true;
bool listing_follows(void) { return listing_following; }
void listing_set_follow(bool on) { listing_following = on; }
int listing_bars_source(void) { return 0; }   // no time bars are kept yet
void text_accepts_files(wxWindow *w, StudioFrame *frame) { (void)w, (void)frame; }
void listing_menu_attach(Listing *l, StudioFrame *frame) { (void)l, (void)frame; }

Console::Console(wxWindow *parent, StudioFrame *frame) : wxPanel(parent)
{
    (void)frame;
    SetBackgroundColour(tok.panel);
}

void Console::Append(const char *line) { lines.push_back(line ? line : ""); }
void Console::Controller(const char *line) { lines.push_back(line ? line : ""); }

Messages::Messages(wxWindow *parent, StudioFrame *frame) : panel(new wxPanel(parent)) { (void)frame; }
void Messages::Update(bool force) { (void)force; }

class ProgramPage : public wxPanel {
public:
    explicit ProgramPage(wxWindow *parent) : wxPanel(parent) { SetBackgroundColour(tok.panel); }
};

ProgramPage *program_create(wxWindow *parent, StudioFrame *frame)
{
    (void)frame;
    return new ProgramPage(parent);
}
wxWindow *program_window(ProgramPage *p) { return p; }
bool program_key(ProgramPage *p, int code, int mods) { (void)p, (void)code, (void)mods; return false; }
void program_update(ProgramPage *p, bool force) { (void)p, (void)force; }
bool program_print(StudioFrame *frame, Listing *l, const char *title) { (void)frame, (void)l, (void)title; return false; }
