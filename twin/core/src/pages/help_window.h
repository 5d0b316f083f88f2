// The manual window: contents, the page in an HTML view, search with a results list, history,
// the manual's languages and printing; the page styling that themes its pages; and the help key
// that drawn pages put beside their headings. help_open, help_window and the kept place are in
// pages/pages.h, where the main window finds them.
#pragma once

#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/html/htmlwin.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include "manual/studio_help.h"
#include "pages/pages.h"
#include "widgets/drawn.h"

class wxButton;
class wxSimplebook;
class wxSimpleHtmlListBox;
class wxStaticText;
class wxTextCtrl;
class wxGraphicsContext;

// A page's HTML in the window's theme (the light one for printing) with the query's words
// highlighted; empty when the page cannot be read. An anchor after "#" is ignored.
wxString page_of(const char *page, const char *query, bool print);

// The page view; only the base folder of relative references is set from outside.
class HelpDoc : public wxHtmlWindow {
public:
    HelpDoc(wxWindow *parent);
    void Base(const wxString &folder_url);
    using wxHtmlWindow::ScrollToAnchor;
};

// Item data of the contents tree: a page file, with "#" and an anchor for a section; empty for a book.
struct TocAt : wxTreeItemData {
    std::string target;
    explicit TocAt(const std::string &t) : target(t) {}
};

class HelpWindow : public wxFrame {
public:
    explicit HelpWindow(StudioFrame *main);
    ~HelpWindow() override;

    StudioFrame *main;
    wxButton *back = nullptr, *forward = nullptr, *contents = nullptr, *lang = nullptr, *print = nullptr;
    wxStaticText *crumb = nullptr;
    wxTextCtrl *box = nullptr;
    wxSimplebook *side = nullptr;
    wxTreeCtrl *tree = nullptr;
    wxStaticText *count = nullptr;
    wxSimpleHtmlListBox *results = nullptr;
    HelpDoc *doc = nullptr;
    wxTimer timer;
    std::vector<std::string> history;
    int pos = -1;
    std::string file, anchor, query, text;
    std::vector<shp_hit_t> hits;
    bool installed = false;
    bool marking = false;

    void Go(const std::string &target, bool record);
    void Follow(const std::string &link);
    void Back();
    void Forward();
    void Search(const wxString &typed);
    void SetLang(const char *tag);
    void Contents();
    void Mark();
    void Place();
    void Keep();
    void Keys();

private:
    void Build();
    void Arrows();
    void LeaveSearch();
    void LangMenu();
    void Print();
};

// The help key: an 18 x 18 round "?" that opens the manual at its topic.
class HelpKey : public Drawn {
public:
    HelpKey(wxWindow *parent, StudioFrame *main, const char *topic);
    ~HelpKey() override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;

    const char *topic;   // not copied: callers pass constants
};

HelpKey *help_key(wxWindow *parent, StudioFrame *main, const char *topic);
// The help mark in the square of `size` at (x, y), filled while hot.
void help_key_draw(wxGraphicsContext *gc, wxWindow *window, bool hot, double x, double y, double size);

// Hooks for the self-test, about the open window; harmless without one.
std::string help_test_text(void);
std::string help_test_crumb(void);
std::string help_test_file(void);
bool help_test_installed(void);
int help_test_search(const char *text);   // rows of the results list, -1 without a window
