// The CAM job page's windows: the form panel with its header and value tags, and the set-up and
// nest scenes it puts into the 3D view. They show the CAM job model and hand every action back to
// it; window thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>

#include "pages/pages.h"
#include "studio_cam/scm.h"
#include "studio_cam/scm_scenes.h"
#include "widgets/drawn.h"

class StudioFrame;
class wxButton;
class wxBoxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWindow;
class wxMenu;
struct View3D;

// The model calls the page makes, so that a test can script the model; they start as the real
// model's functions.
struct cam_calls {
    void (*poll)(const bridge_state_t *state);
    const scm_view_t *(*view)(void);
    int (*selected)(void);
    bool (*row)(int i, scm_row_t *out);
    int (*fields)(void);
    const scm_field_t *(*field)(int i);
    const char *(*choice)(int i, int c);
    bool (*set)(int i, const char *text);
    bool (*choose)(int i, int c);
    const char *(*reads)(int i, const char *text);
    const char *(*why)(int i, const char *text);
    bool (*part_count)(int part, const char *text);
    bool (*removable)(void);
    bool (*remove)(void);
    void (*move)(int dir);
    bool (*import)(void);
    bool (*generate)(const bridge_state_t *state);
    bool (*simulate)(void);
    bool (*busy)(void);
    bool (*undo)(void);
    void (*end)(void);
    int (*parts)(void);
    const char *(*part_name)(int part);
    const scm_view3d_t *(*view3d)(void);
    const scm_nest3d_t *(*nest3d)(void);
    // the job tree and the dock's lists
    void (*init)(const scm_host_t *host);
    int (*rows)(void);
    void (*select)(int i);
    int (*setups)(void);
    void (*add_shape)(int source);
    void (*add_op)(int kind);
    bool (*add_setup)(int turn);
    bool (*add_part)(int shape);
    const char *(*source_name)(int i);
    const char *(*turn_name)(int i);
    const char *(*op_name)(int i);
    int (*versions)(scm_version_t *out, int room);
    bool (*version_take)(int number);
    int (*checks)(scm_check_t *out, int max);
    const char *(*preview)(int32_t *key);
};
extern cam_calls cam_scm;

class CamHead : public Drawn {
public:
    CamHead(wxWindow *parent, StudioFrame *frame);
    const char *topic = nullptr;   // the manual topic of the help key, set by every paint
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
};

class CamTag : public Drawn {
public:
    CamTag(wxWindow *parent, StudioFrame *frame, int kind, const wxString &text, const wxString &tip);
    int kind;
    wxString text, tip;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    wxString TipFor(int id) override;
    bool Acts(int) override { return false; }
};

class CamBody : public wxScrolledWindow {
public:
    using wxScrolledWindow::wxScrolledWindow;
    wxSize GetBestVirtualSize() const override;
};

// The job tree: a header with the job's name and undo key, one row per model row, the status and
// the add keys. It keeps no rows: every paint reads the model again.
class CamTree : public Drawn {
public:
    struct Over {
        int id;
        wxString label;
    };
    CamTree(wxWindow *parent, StudioFrame *frame);
    ~CamTree() override;
    int seen_rev = -1;        // the view's `rev` the page refresh last repainted for
    std::vector<Over> over;   // the add keys the last paint had no room for
    wxString AccName(int id) override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
    // The add menu of a key, every item id raised by base; the caller deletes it.
    wxMenu *KeyMenu(int key, int base);
    void Act(int key, int choice);
};

// The job's name in the tree's header: its title, else its program file without a final ".nc".
wxString cam_job_name(const scm_view_t *v);

// The checks list (what the twin found per set-up, for the nest, the fits) or the versions list
// of the dock: a virtual report list over at most 64 model rows fetched once per revision.
class CamList : public wxListCtrl {
public:
    CamList(wxWindow *parent, StudioFrame *frame, bool versions);
    ~CamList() override;

    StudioFrame *frame;
    bool versions;
    bool by_setups = false;
    bool by_nest = false;
    int rows_rev = -1;
    std::vector<scm_version_t> version_rows;
    std::vector<scm_check_t> check_rows;
    mutable wxItemAttr total_attr;

    void Columns();
    void Sync(bool force);
    wxItemAttr *OnGetItemAttr(long item) const override;
    wxString OnGetItemText(long item, long column) const override;
    int OnGetItemColumnImage(long item, long column) const override;

private:
    const scm_check_t *Check(long item) const;
};

// Pops a menu up at the pointer and returns the chosen item id, wxID_NONE when closed without
// a choice; tests put their choice in here.
extern int (*cam_popup)(wxWindow *window, wxMenu *menu);

class CamPanel : public wxPanel {
public:
    struct Ctl {
        int field = -1;
        wxWindow *control = nullptr;
        wxTextCtrl *edit = nullptr;
        std::string key;
        wxStaticText *reading = nullptr;
        wxStaticText *warning = nullptr;
        int wrap = 0;
    };
    CamPanel(wxWindow *parent, StudioFrame *frame);
    ~CamPanel() override;

    StudioFrame *frame;
    wxStaticText *status = nullptr, *footer = nullptr;
    CamHead *header = nullptr;
    CamBody *body = nullptr;
    wxButton *import = nullptr, *remove = nullptr, *up = nullptr, *down = nullptr, *generate = nullptr,
             *simulate = nullptr;
    wxBoxSizer *footer_row = nullptr, *wrap_area = nullptr;
    int layout = 0;
    std::vector<Ctl> ctls;
    int seen = -1, built = -1, built_row = -2, saved_scroll = 0;
    int builds = 0;   // forms built, for the tests and the self-test

    void Words();
    void Colours();
    void FitKeys();
    void Sync(bool force);
    void Build();
    void Reads(int field, bool typed);

    // The self-test's view of the form: what a field shows, typing into it, and the first control
    // that sticks out past the body's right edge ("" when none).
    bool TestReads(const char *key, std::string *reads, std::string *warning, bool *refused);
    bool TestType(const char *key, const char *text);
    std::string TestOutside();

private:
    int FormWidth() const;
    void BuildShared(wxBoxSizer *form, int i, const scm_field_t *f, int W);
    void BuildValueLine(wxBoxSizer *form, const scm_field_t *f, int W);
    void BuildBox(wxBoxSizer *form, const scm_field_t *f, int W);
    void BuildTurns(wxBoxSizer *form, int i, const scm_field_t *f, int W);
    void BuildParts(wxBoxSizer *form, const scm_field_t *f);
    void BuildFit(wxBoxSizer *form, const scm_field_t *f, int W);
    void Browse(int i, wxTextCtrl *edit);
    void OnSize(wxSizeEvent &e);
};

extern CamPanel *panel_of;
extern CamTree *tree_of;

// cam_panel_create, cam_update, cam_undo, cam_relang, cam_colours, cam_end and cam_view3d_leave
// are declared in pages.h for the main frame.
void view3d_setups(StudioFrame *frame);
void view3d_nest(StudioFrame *frame);

// The ghost lines of the earlier set-ups: for each range of each step, the deepest feed level of
// that range carried by the step's matrix to the zero, shifted s in X. Points 3 floats each,
// kinds 0 a start and 2 a segment.
void cam_ghosts(const scm_view3d_t *r, const double zero[3], double s, std::vector<float> *points,
                std::vector<uint8_t> *kinds);
// The turn overlay of a turn row into set-up r->setup; the block box too.
void cam_turn_fill(const scm_view3d_t *r, const double zero[3], double s, double box[6]);
// The nest overlay's names, legend, gap, misfit and zero texts from the record.
void cam_nest_fill(const scm_nest3d_t *n);
// Copies at most size - 1 bytes of the text, never splitting a UTF-8 character.
void cam_cut(char *out, size_t size, const char *text);
// The header's overline, title and topic for a row (null: nothing selected); the chips as texts.
void cam_head_words(const scm_row_t *row, wxString *overline, wxString *title, const char **topic,
                    std::vector<wxString> *chips);
