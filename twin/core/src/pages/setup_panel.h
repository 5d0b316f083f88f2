// The set-up page: seven step cards from power to cut, one shown at a time, following the studio
// model's current step unless the user picked another card. It computes nothing: texts, flags and
// lists come from the set-up model, the studio model and the embedded probe panel. Window thread only.
#pragma once

#include <functional>
#include <vector>

#include <wx/scrolwin.h>
#include <wx/string.h>

class StudioFrame;
class wxPanel;
class wxStaticText;
class wxChoice;
class wxTextCtrl;
class wxFlexGridSizer;
class wxSizer;
class MatCombo;
class KeyRow;
class TextBlock;
class PosBlock;

class SetupPanel : public wxScrolledWindow {
public:
    StudioFrame *frame;
    wxPanel *cards[7] = {};
    wxStaticText *titles[7] = {};

    // workpiece card
    wxChoice *shape = nullptr;
    MatCombo *material = nullptr;
    wxStaticText *mat_note = nullptr;
    wxChoice *fixture = nullptr;
    wxStaticText *field_labels[7] = {};
    wxTextCtrl *fields[7] = {};
    wxStaticText *notes[7] = {};
    wxStaticText *row_labels[4] = {};   // shape, material, fixture, tool
    wxFlexGridSizer *grid = nullptr;
    int tint[7] = {-1, -1, -1, -1, -1, -1, -1};   // field-error tint shown: 1 yes, 0 no, -1 not set yet

    // tool card
    wxChoice *tools = nullptr;
    std::vector<int> tool_map;   // choice position -> standard tool index

    TextBlock *power_text = nullptr, *home_text = nullptr, *work_text = nullptr, *tool_text = nullptr,
              *hint_text = nullptr, *program_text = nullptr, *cut_text = nullptr;
    PosBlock *pos = nullptr;
    wxWindow *probe = nullptr;
    KeyRow *arrange_row = nullptr, *part_row = nullptr;
    wxStaticText *part_head = nullptr;

    std::vector<std::pair<wxStaticText *, std::function<wxString()>>> heads;
    std::vector<KeyRow *> rows;
    std::vector<TextBlock *> blocks;

    int level_seen = -1;
    int choice = -1;   // the user's own card, -1 follow the model
    int shown = -1;
    int step_seen = -9;
    int ss_rev = -1;
    int info_rev = -1;
    int loc_seen = -1;
    int tool_seen = -2;
    int note_w = -1;
    int client_w = -1;
    int touched = 0;   // controls changed by the refresh, for tests of the idle pass

    SetupPanel(wxWindow *parent, StudioFrame *frame);
    ~SetupPanel() override;

    wxPanel *Card(int k);
    KeyRow &Keys(wxPanel *card, wxSizer *sizer, int cols, bool primary);
    TextBlock *Text(wxPanel *card, wxSizer *sizer);
    wxStaticText *Head(wxPanel *card, wxSizer *sizer, std::function<wxString()> text);
    wxStaticText *Label(wxWindow *parent, const wxString &text);

    void Lists();
    void Fill();
    void Sync(bool force);
    bool Below(int i);
    void Relayout();
    void Levels();
    void Relabel();
    void Colours();
    wxString TestOutside();
    void RowHeights();

    // actions
    void OnButton(int button);
    void OnShape(int selection);
    void OnField(int field, const wxString &text);
    void OnPart(bool stop);
    int OnToolChange();

    wxSize GetBestVirtualSize() const override;

private:
    void Field(wxPanel *card, int i);
    void SetText(TextBlock *b, const wxString &text, bool warn);
    bool Selfie() const;
};

// The file dialog of a set-up dialog kind (0-4): the chosen path, or empty when cancelled; the
// chosen filter's index goes to *filter when given.
wxString setup_file_dialog(wxWindow *parent, int kind, int *filter = nullptr);
// The name a save dialog returns: the path with "." and the extension added when it has none.
wxString setup_save_name(const wxString &path, int kind, int filter, const char *ext);
// The page's own modal-dialog hook for tests: when set, it answers in place of the dialog.
extern std::function<bool(int kind, wxString *path, int *filter)> setup_dialog_hook;
