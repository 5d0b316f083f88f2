// The program page: the view half of the G-code editor. It holds the program library tree, the
// model's eight buttons, the find box, the editor and compare views and the status line, creates
// the "Program check" side card beside itself, and forwards every toolkit event to the editor
// model, whose hooks it implements. Window thread only.
#pragma once

#include <wx/panel.h>
#include <wx/timer.h>

class StudioFrame;
class ProgramSide;
class wxBoxSizer;
class wxButton;
class wxStaticText;
class wxStyledTextCtrl;
class wxStyledTextEvent;
class wxTextCtrl;
class wxGenericTreeCtrl;
class wxTreeEvent;
class wxMenu;
struct sed_item_t;
struct sed_hooks_t;

class ProgramPage : public wxPanel {
public:
    ProgramPage(wxWindow *parent, StudioFrame *frame);
    ~ProgramPage() override;

    StudioFrame *frame;
    wxGenericTreeCtrl *tree = nullptr;
    wxButton *buttons[8] = {};
    wxPanel *find_panel = nullptr;
    wxTextCtrl *find_box = nullptr;
    wxTextCtrl *replace_box = nullptr;
    int box_kind = 0;   // the kind last shown: 0 find, 1 go to line, 2 replace
    wxStyledTextCtrl *editor = nullptr;
    wxStyledTextCtrl *compare = nullptr;
    wxStaticText *compare_head = nullptr;
    wxStaticText *status = nullptr;
    wxBoxSizer *editor_column = nullptr;
    wxBoxSizer *compare_column = nullptr;
    ProgramSide *side = nullptr;
    wxTimer timers[3];

    void OnStc(wxStyledTextEvent &e, int view);
    void Status();
    void Relayout();
    void ShowFind(int kind, const char *text);
    void HideFind();
    void Colours();
    void FillLibrary();
    void LineMenu(int line, int x, int y);

    void FindEnter(bool in_replace, bool shift, bool ctrl);
    void Activated(wxTreeEvent &e);
    void SaveFile(const char *name);
};

// The entry points of the main frame; each takes the page as a plain panel and does nothing for
// a null one.
ProgramPage *program_create(wxWindow *parent, StudioFrame *frame);
void program_shown(wxPanel *page, bool shown);
void program_update(wxPanel *page, bool force);
void program_colours(wxPanel *page);
wxWindow *program_side(wxPanel *page);
bool program_key(wxPanel *page, int key_code, int modifiers);
// The self-test's check of the button row: "" when every button fits its label.
wxString program_test_keys(wxPanel *page);

// The hooks record the page hands the editor model.
sed_hooks_t program_hooks(ProgramPage *page);
// The model's code for a toolkit key code, -1 for a key not offered to the model.
int program_key_code(int key_code);
// The line menu for model items: at most 48, submenus by level, entries 6000 + id.
wxMenu *program_menu_build(const sed_item_t *items, int count);
// Pops a menu up over a window and answers the chosen id (wxID_NONE when none); tests put their
// own choice in its place.
extern int (*program_popup)(wxWindow *over, wxMenu &menu, const wxPoint &at);
