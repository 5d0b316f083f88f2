// The library page: the machine rows its columns list, the pick, the view and the painters
// every column of the page shares. Window thread only.
#pragma once

#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/string.h>

class StudioFrame;
class wxGraphicsContext;
class wxTimer;
class wxWindow;
struct json_node;
struct mach_t;

struct Row {
    wxString id;
    wxString name;
    wxString line;
    int kind = 0;   // 0 registered, 1 practice, 2 the real machine
    bool in_window = false;
    int dot = 0;    // 0 none, 1 live, 2 quiet
    wxString state;
    wxString where;
    wxString work;
    wxString workspace;
    wxColour colour;
    int practice = -1;   // row of the activity model's machines table
};

struct Lib {
    std::vector<Row> rows;
    wxString query;
    int view = 0;   // 0 all, 1 in the window, 2 practice, 3 real, 6 the part library
    wxString pick;
    double reset_at = -10;
    int sac_seen = -1;
    double key_w = 0, key_need = 0;
    double card_key_w = 0, card_key_need = 0;
    double count_end = 0;
    double card_key_x = 0;
};

extern Lib lib;

struct LibPage {
    wxWindow *panel = nullptr;
    wxWindow *nav = nullptr;
    wxWindow *main = nullptr;
    wxWindow *detail = nullptr;
    wxWindow *parts_main = nullptr;
    wxWindow *parts_detail = nullptr;
    wxTimer *timer = nullptr;
};

extern LibPage page;

wxWindow *library_window(void);
void library_new(StudioFrame *frame, bool copy);
Row *picked(void);
json_node *world_of(const char *id);   // the caller frees it with json_free
std::string model_low(const mach_t *machine);
void fill(StudioFrame *frame, bool full);

// Shared painters; lib_pal is the palette index of the page's drawings (ink for an unknown one).
const wxColour &lib_pal(int i);
void button(wxGraphicsContext *gc, wxWindow *window, double x, double y, double w, double h,
            const wxString &label, bool hovered, bool enabled, bool primary, const char *icon);
void tag(wxGraphicsContext *gc, wxWindow *window, double x, double y, const wxString &label,
         const wxColour &back, const wxColour &ink, double *width);
void picture(wxGraphicsContext *gc, const wxBitmap &bitmap, double x, double y, double w, double h,
             double radius);

wxString when_short(const char *iso);
long long iso_utc(const char *iso);   // -1 when it does not read
wxString work_of(json_node *world);

// The columns' own modules; each makes its column as a child of the page's panel.
wxWindow *libnav_create(wxWindow *parent, StudioFrame *frame);
wxWindow *libmain_create(wxWindow *parent, StudioFrame *frame);
wxWindow *libdetail_create(wxWindow *parent, StudioFrame *frame);
wxWindow *parts_main_create(wxWindow *parent, StudioFrame *frame);
wxWindow *parts_detail_create(wxWindow *parent, StudioFrame *frame);
void parts_main_place(wxWindow *parts_main);   // puts the search box where the paint wants it
void parts_main_words(wxWindow *parts_main);
void libmain_words(wxWindow *main);

// The machines view's geometry: the table's five column widths for its width, the number of
// model cards (2 for the site's design shots, else 3), the cards' height for their width, and
// whether a row shows in the table under a view of the page.
void libmain_columns(double w, double out[5]);
int libmain_card_count(void);
double libmain_cards_h(double w, int cards);
bool libmain_row_shown(const Row &r, int view);
