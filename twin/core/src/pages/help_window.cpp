// The manual window: one per process, beside the main window. The contents tree and the results
// list sit in a side book; the page view shows the manual's pages built by page_of, and every
// step the user takes is kept in the history until the window closes.
#include "pages/help_window.h"

#include <algorithm>
#include <cstring>

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/html/htmlwin.h>
#include <wx/html/htmprint.h>
#include <wx/htmllbox.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/tr_format.h"
#include "widgets/fonts.h"
#include "widgets/studio_port.h"
#include "widgets/tokens.h"

// A weak reference, so it turns null once the window is destroyed and help_open then makes a new
// one.
static wxWeakRef<HelpWindow> the_help;
// The last kept frame rectangle, shared by Keep, Place, help_place_read and help_place_json; it
// outlives the window.
static wxRect help_rect;

// HLP_LANG0 starts a run of menu ids, one per language, so id HLP_LANG0 + i picks language i.
enum { HLP_FIND = wxID_HIGHEST + 1, HLP_BACK, HLP_FORWARD, HLP_CLOSE, HLP_LANG0 };

static std::string hlp_utf8(const wxString &s) { return std::string(s.utf8_str()); }

// "&", "<" and ">" as text: snippets, titles and crumbs of hits show what they say.
static std::string hlp_escape(const char *s)
{
    std::string out;
    // Other bytes, UTF-8 sequences included, pass through unchanged; quotes are not escaped.
    for (; *s; s++) {
        if (*s == '&') out += "&amp;";
        else if (*s == '<') out += "&lt;";
        else if (*s == '>') out += "&gt;";
        else out += *s;
    }
    return out;
}

HelpDoc::HelpDoc(wxWindow *parent)
    : wxHtmlWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHW_SCROLLBAR_AUTO | wxBORDER_NONE)
{
}

// Moves the page's file system to this folder (true marks it as a directory), so relative image
// and link URLs in the next SetPage resolve against it.
void HelpDoc::Base(const wxString &folder_url) { m_FS->ChangePathTo(folder_url, true); }

// ---- construction ----------------------------------------------------------------------------

HelpWindow::HelpWindow(StudioFrame *main_window)
    : wxFrame(nullptr, wxID_ANY, U(shp_text(0))), main(main_window), timer(this)
{
    // Order matters: Build makes the controls that Keys and Contents use, the manual is loaded
    // before Contents fills the tree, and Place comes last.
    Build();
    Keys();
    // installed is true only when a manual folder exists and the language matching the UI tag
    // loads; without a folder the load is skipped.
    installed = shp_dir() && shp_load(shp_language_for(i18n_tag()));
    Contents();
    Place();
}

HelpWindow::~HelpWindow() = default;

static wxButton *hlp_button(wxWindow *parent, const char *label, wxSize size = wxDefaultSize)
{
    return new wxButton(parent, wxID_ANY, U(label), wxDefaultPosition, size);
}

void HelpWindow::Build()
{
    SetBackgroundColour(tok.panel);
    auto *main_sizer = new wxBoxSizer(wxVERTICAL);
    auto *bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL);
    bar->SetBackgroundColour(tok.raised);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    back = hlp_button(bar, "←", wxSize(30, 28));
    forward = hlp_button(bar, "→", wxSize(30, 28));
    // The arrow buttons show only a glyph, so the tooltip and the accessible name carry their
    // meaning.
    back->SetToolTip(U(shp_text(1))), back->SetName(U(shp_text(1)));
    forward->SetToolTip(U(shp_text(2))), forward->SetName(U(shp_text(2)));
    contents = hlp_button(bar, shp_text(3));
    // The crumb takes the row's spare width and is ellipsized at its end.
    crumb = new wxStaticText(bar, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_END);
    crumb->SetForegroundColour(tok.ink_soft);
    box = new wxTextCtrl(bar, wxID_ANY, "", wxDefaultPosition, wxSize(220, -1), wxTE_PROCESS_ENTER);
    box->SetHint(U(shp_text(4)));
    // The label is set by Contents once a language is loaded.
    lang = hlp_button(bar, "");
    print = hlp_button(bar, shp_text(5));
    row->Add(back, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(forward, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(contents, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
    row->Add(crumb, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(lang, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(print, 0, wxALIGN_CENTER_VERTICAL);
    auto *pad = new wxBoxSizer(wxVERTICAL);
    pad->Add(row, 1, wxEXPAND | wxALL, 8);
    bar->SetSizer(pad);
    main_sizer->Add(bar, 0, wxEXPAND);

    auto *line = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 1));
    line->SetBackgroundColour(tok.line);
    main_sizer->Add(line, 0, wxEXPAND);

    auto *body = new wxBoxSizer(wxHORIZONTAL);
    // Page 0 is the contents tree and page 1 the results panel; elsewhere a selection of 1 means
    // search results are showing.
    side = new wxSimplebook(this);
    side->SetMinSize(wxSize(250, -1));
    tree = new wxTreeCtrl(side, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxTR_HAS_BUTTONS | wxTR_NO_LINES | wxTR_HIDE_ROOT | wxTR_FULL_ROW_HIGHLIGHT | wxBORDER_NONE);
    auto *found = new wxPanel(side);
    count = new wxStaticText(found, wxID_ANY, "");
    count->SetForegroundColour(tok.ink_soft);
    results = new wxSimpleHtmlListBox(found, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxBORDER_NONE);
    auto *col = new wxBoxSizer(wxVERTICAL);
    col->Add(count, 0, wxEXPAND | wxALL, 8);
    col->Add(results, 1, wxEXPAND);
    found->SetSizer(col);
    side->AddPage(tree, "");
    side->AddPage(found, "");
    body->Add(side, 0, wxEXPAND);
    auto *vline = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(1, -1));
    vline->SetBackgroundColour(tok.line);
    body->Add(vline, 0, wxEXPAND);
    doc = new HelpDoc(this);
    doc->SetBorders(20);
    wxFont face = ui_font(doc, 9.75, false);
    // Body text uses the UI face at its point size and code uses the mono face.
    doc->SetStandardFonts(face.GetPointSize(), face.GetFaceName(), mono_font(doc, 9, false).GetFaceName());
    doc->SetName(U(shp_text(0)));
    body->Add(doc, 1, wxEXPAND);
    main_sizer->Add(body, 1, wxEXPAND);
    SetSizer(main_sizer);

    back->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Back(); });
    forward->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Forward(); });
    contents->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { LeaveSearch(); });
    // Each keystroke restarts a 300 ms one-shot timer, so the search runs once after typing
    // pauses; Enter cancels the timer and searches at once.
    box->Bind(wxEVT_TEXT, [this](wxCommandEvent &) { timer.StartOnce(300); });
    box->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent &) {
        timer.Stop();
        Search(box->GetValue());
        // Focus moves to the results only when there is at least one hit.
        if (results->GetItemCount()) results->SetFocus();
    });
    Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Search(box->GetValue()); });
    lang->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { LangMenu(); });
    print->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { Print(); });
    tree->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent &e) {
        // marking is set while Contents and Mark change the tree themselves; without it, the
        // selection made in Mark would call Go again and record history.
        if (marking) return;
        auto *at = dynamic_cast<TocAt *>(tree->GetItemData(e.GetItem()));
        // Book items carry an empty target, so picking a book title goes nowhere.
        if (at && !at->target.empty()) Go(at->target, true);
    });
    results->Bind(wxEVT_LISTBOX, [this](wxCommandEvent &e) {
        int i = e.GetSelection();
        if (i < 0 || i >= (int)hits.size()) return;
        std::string to = hits[(size_t)i].page;
        // An empty anchor string means the hit is the page's top.
        if (hits[(size_t)i].anchor[0]) to += std::string("#") + hits[(size_t)i].anchor;
        Go(to, true);
    });
    // Every link is handed to Follow instead of being loaded by the HTML view itself.
    doc->Bind(wxEVT_HTML_LINK_CLICKED, [this](wxHtmlLinkEvent &e) { Follow(hlp_utf8(e.GetLinkInfo().GetHref())); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &e) {
        // Keep stores the geometry first; Skip lets the normal close go on and destroy the window.
        Keep();
        e.Skip();
    });
}

void HelpWindow::Keys()
{
    wxAcceleratorEntry keys[4];
    keys[0].Set(wxACCEL_CTRL, 'F', HLP_FIND);
    keys[1].Set(wxACCEL_ALT, WXK_LEFT, HLP_BACK);
    keys[2].Set(wxACCEL_ALT, WXK_RIGHT, HLP_FORWARD);
    // Escape closes the manual window; Ctrl+F focuses the search box and selects its text.
    keys[3].Set(wxACCEL_NORMAL, WXK_ESCAPE, HLP_CLOSE);
    SetAcceleratorTable(wxAcceleratorTable(4, keys));
    Bind(wxEVT_MENU, [this](wxCommandEvent &) {
        box->SetFocus();
        box->SelectAll();
    }, HLP_FIND);
    Bind(wxEVT_MENU, [this](wxCommandEvent &) { Back(); }, HLP_BACK);
    Bind(wxEVT_MENU, [this](wxCommandEvent &) { Forward(); }, HLP_FORWARD);
    Bind(wxEVT_MENU, [this](wxCommandEvent &) { Close(); }, HLP_CLOSE);
}

// ---- contents and marks ------------------------------------------------------------------------

void HelpWindow::Arrows()
{
    // pos is -1 while history is empty, which disables both arrows.
    back->Enable(pos > 0);
    forward->Enable(pos >= 0 && pos + 1 < (int)history.size());
}

void HelpWindow::Contents()
{
    marking = true;
    tree->DeleteAllItems();
    wxTreeItemId root = tree->AddRoot("");
    for (int b = 0; b < shp_books(); b++) {
        const shp_book_t *book = shp_book(b);
        wxTreeItemId bi = tree->AppendItem(root, U(book->title), -1, -1, new TocAt(""));
        tree->SetItemBold(bi);
        for (int c = 0; c < book->chapter_count; c++) {
            const shp_chapter_t *ch = &book->chapters[c];
            wxTreeItemId ci = tree->AppendItem(bi, U(ch->title), -1, -1, new TocAt(ch->file));
            for (int s = 0; s < ch->section_count; s++) {
                const shp_section_t *sec = &ch->sections[s];
                // Only level-2 sections appear under a chapter.
                if (sec->level != 2) continue;
                tree->AppendItem(ci, U(sec->title), -1, -1, new TocAt(std::string(ch->file) + "#" + sec->anchor));
            }
        }
    }
    // An empty language tag is shown as "en".
    const char *tag = shp_lang()->lang[0] ? shp_lang()->lang : "en";
    lang->SetLabel(U(shp_language_name(tag)) + U(" ▾"));
    // The menu is only worth opening when more than one language is installed.
    lang->Enable(shp_languages() > 1);
    marking = false;
    // Without a manual a message page is shown and search and print are disabled; Go also returns
    // early in that case.
    if (!installed) {
        doc->SetPage(wxString::Format("<html><body><p>%s</p></body></html>", U(shp_text(9))));
        box->Disable();
        print->Disable();
    }
    Arrows();
    GetSizer()->Layout();
}

void HelpWindow::Mark()
{
    marking = true;
    // Built the same way as TocAt targets: the file alone, or file#anchor.
    std::string key = anchor.empty() ? file : file + "#" + anchor;
    wxTreeItemId pick;
    wxTreeItemIdValue c1, c2, c3;
    // Chapters of other files are collapsed; a chapter whose target is the shown file is expanded
    // with its book and picked, and a section whose target equals key replaces it. If nothing
    // matches, pick stays invalid and the selection is left alone.
    for (wxTreeItemId b = tree->GetFirstChild(tree->GetRootItem(), c1); b.IsOk(); b = tree->GetNextChild(b, c1))
        for (wxTreeItemId ch = tree->GetFirstChild(b, c2); ch.IsOk(); ch = tree->GetNextChild(b, c2)) {
            // The static_cast relies on Contents giving every chapter and section item a TocAt.
            auto *at = static_cast<TocAt *>(tree->GetItemData(ch));
            if (at->target != file) {
                if (tree->IsExpanded(ch)) tree->Collapse(ch);
                continue;
            }
            tree->Expand(b);
            tree->Expand(ch);
            pick = ch;
            for (wxTreeItemId s = tree->GetFirstChild(ch, c3); s.IsOk(); s = tree->GetNextChild(ch, c3))
                if (static_cast<TocAt *>(tree->GetItemData(s))->target == key) pick = s;
        }
    if (pick.IsOk()) {
        tree->SelectItem(pick);
        tree->EnsureVisible(pick);
    }
    marking = false;
}

// ---- going to pages ----------------------------------------------------------------------------

void HelpWindow::Go(const std::string &target, bool record)
{
    if (!installed) return;
    // The target splits at its first '#': "a.html#b" gives page "a.html" and anchor "b".
    size_t hash = target.find('#');
    std::string page = target.substr(0, hash);
    std::string at = hash == std::string::npos ? "" : target.substr(hash + 1);
    // An empty page keeps the shown file, so "#b" scrolls the current page; with nothing shown
    // yet, the first book's first chapter is used.
    if (page.empty()) page = file;
    if (page.empty() && shp_books() > 0 && shp_book(0)->chapter_count > 0) page = shp_book(0)->chapters[0].file;
    // The current query goes to page_of, which takes the match highlight colour along with it.
    wxString html = page_of(page.c_str(), query.c_str(), false);
    // If the page can't be built, nothing changes: file, anchor, crumb and history stay as they
    // were.
    if (html.empty()) return;
    char path[1400];
    shp_path(page.c_str(), path, sizeof path);
    doc->Base(wxFileSystem::FileNameToURL(wxFileName::DirName(wxFileName(U(path)).GetPath())));
    doc->SetPage(html);
    if (!at.empty()) doc->ScrollToAnchor(U(at.c_str()));
    // file and anchor change only after the page is shown.
    file = page, anchor = at;
    char line[600];
    shp_crumb(page.c_str(), at.c_str(), line, sizeof line);
    // While results are showing, the crumb keeps the search label instead of the page's crumb.
    crumb->SetLabel(side->GetSelection() == 1 ? U(shp_text(8)) : U(line));
    // text keeps the shown page's plain text, which help_test_text returns.
    char *plain = shp_page_text(html.utf8_str());
    text = plain;
    free(plain);
    if (record) {
        std::string entry = at.empty() ? page : page + "#" + at;
        // Recording drops everything after pos and appends, unless the entry equals the current
        // one. Example: history [a, b, c] at pos 0, then Go to d, gives [a, d] at pos 1; going to
        // a again from pos 0 adds nothing.
        if (pos < 0 || pos >= (int)history.size() || history[(size_t)pos] != entry) {
            history.resize((size_t)(pos + 1));
            history.push_back(entry);
            pos = (int)history.size() - 1;
        }
    }
    Arrows();
    // The tree is only marked while it is the visible side page.
    if (side->GetSelection() == 0) Mark();
}

// A relative link's path, from the shown page's folder, kept inside the language folder.
static std::string hlp_resolve(const std::string &from_file, const std::string &rel)
{
    // Example: from "guide/start.html", "../ref/x.html" gives "ref/x.html"; a path starting with
    // '/' is taken from the top, and ".." past the top is dropped.
    std::vector<std::string> parts;
    std::string path = rel;
    if (path.empty() || path[0] != '/') {
        size_t slash = from_file.rfind('/');
        path = (slash == std::string::npos ? "" : from_file.substr(0, slash + 1)) + rel;
    }
    size_t start = 0;
    // The "<=" also visits the segment after a trailing slash; empty and "." segments are skipped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (auto &p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

void HelpWindow::Follow(const std::string &link)
{
    // A bare "#anchor" stays on the shown page.
    if (!link.empty() && link[0] == '#') {
        Go(file + link, true);
        return;
    }
    // Anything with a scheme, or a mailto: link, opens in the system browser instead of the
    // manual.
    if (link.find("://") != std::string::npos || link.rfind("mailto:", 0) == 0) {
        wxLaunchDefaultBrowser(U(link.c_str()));
        return;
    }
    size_t hash = link.find('#');
    std::string to = hlp_resolve(file, link.substr(0, hash));
    // The anchor part is appended unchanged after the path is resolved.
    if (hash != std::string::npos) to += link.substr(hash);
    Go(to, true);
}

void HelpWindow::Back()
{
    if (pos <= 0) return;
    // Back and Forward move pos and then go without recording, so the history list itself stays as
    // it is.
    pos--;
    Go(history[(size_t)pos], false);
}

void HelpWindow::Forward()
{
    if (pos < 0 || pos + 1 >= (int)history.size()) return;
    pos++;
    Go(history[(size_t)pos], false);
}

// ---- search ----------------------------------------------------------------------------------

static wxString hlp_count_text(const char *q, int places, int pages)
{
    char buf[700];
    // Text 6 takes the query, the number of places and the number of pages; text 7, for no hits,
    // takes only the query.
    if (pages) tr_snprintf(buf, sizeof buf, shp_text(6), q, places, pages);
    else tr_snprintf(buf, sizeof buf, shp_text(7), q);
    return U(buf);
}

static std::string hlp_row(const shp_hit_t &h, const char *mark)
{
    std::string snip;
    // Escaping comes first; bytes 1 and 2 pass through it unchanged and are then turned into the
    // opening and closing highlight tags.
    for (char c : hlp_escape(h.snippet)) {
        if (c == 1) snip += std::string("<font bgcolor=\"") + mark + "\">";
        else if (c == 2) snip += "</font>";
        else snip += c;
    }
    std::string crumb_ink = std::string(tok.ink_faint.GetAsString(wxC2S_HTML_SYNTAX).utf8_str());
    std::string text_ink = std::string(tok.ink_soft.GetAsString(wxC2S_HTML_SYNTAX).utf8_str());
    // Each row is a bold title, then the crumb in a smaller faint ink, then the snippet in a soft
    // ink.
    return "<b>" + hlp_escape(h.title) + "</b><br><font size=\"-1\" color=\"" + crumb_ink + "\">" +
           hlp_escape(h.crumb) + "</font><br><font color=\"" + text_ink + "\">" + snip + "</font>";
}

void HelpWindow::Search(const wxString &typed)
{
    wxString q = typed;
    // The query is trimmed at both ends, so a box holding only spaces counts as empty: the
    // contents come back and the current place is shown again without highlights and without
    // recording.
    q.Trim(true).Trim(false);
    query = hlp_utf8(q);
    if (query.empty()) {
        side->SetSelection(0);
        Go(anchor.empty() ? file : file + "#" + anchor, false);
        return;
    }
    // Up to 200 hits are asked for; the buffer is then cut to the count shp_search returns.
    hits.assign(200, shp_hit_t{});
    int places = 0, pages = 0;
    int n = shp_search(query.c_str(), hits.data(), 200, &places, &pages);
    hits.resize((size_t)n);
    side->SetSelection(1);
    count->SetLabel(hlp_count_text(query.c_str(), places, pages));
    // The same highlight colours that page_of passes to the page.
    const char *mark = tok.dark ? "#6B5410" : "#FFE58F";
    wxArrayString rows;
    for (auto &h : hits) rows.Add(U(hlp_row(h, mark).c_str()));
    results->Clear();
    if (!rows.empty()) results->Append(rows);
    crumb->SetLabel(U(shp_text(8)));
    // The first hit is selected, shown and recorded; with no hits the page stays as it was.
    if (n) {
        results->SetSelection(0);
        Go(std::string(hits[0].page) + (hits[0].anchor[0] ? std::string("#") + hits[0].anchor : ""), true);
    }
}

void HelpWindow::LeaveSearch()
{
    // ChangeValue raises no text event, so clearing the box doesn't restart the search timer.
    box->ChangeValue("");
    query.clear();
    side->SetSelection(0);
    Go(anchor.empty() ? file : file + "#" + anchor, false);
    tree->SetFocus();
}

void HelpWindow::SetLang(const char *tag)
{
    // If the language fails to load, the current language and contents stay.
    if (!shp_load(tag)) return;
    Contents();
    // A running search is redone in the new language; otherwise the current place is shown again.
    if (!query.empty()) Search(U(query.c_str()));
    else Go(anchor.empty() ? file : file + "#" + anchor, false);
}

void HelpWindow::LangMenu()
{
    wxMenu menu;
    int n = shp_languages();
    for (int i = 0; i < n; i++) {
        wxMenuItem *item = menu.AppendRadioItem(HLP_LANG0 + i, U(shp_language_name(shp_language(i))));
        if (!strcmp(shp_language(i), shp_lang()->lang)) item->Check();
    }
    // The menu id minus HLP_LANG0 gives back the language index.
    menu.Bind(wxEVT_MENU, [this](wxCommandEvent &e) { SetLang(shp_language(e.GetId() - HLP_LANG0)); });
    // Pops up just below the button, in the coordinates of the bar holding it.
    lang->GetParent()->PopupMenu(&menu, lang->GetPosition().x, lang->GetRect().GetBottom());
}

void HelpWindow::Print()
{
    wxHtmlEasyPrinting printer(U(shp_text(0)), this);
    char path[1400];
    shp_path(file.c_str(), path, sizeof path);
    wxString folder = wxFileName(U(path)).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
    // page_of is called with print set and an empty query, and the page's folder is passed so
    // relative images can be found.
    printer.PrintText(page_of(file.c_str(), "", true), folder);
}

// ---- place -----------------------------------------------------------------------------------

void HelpWindow::Place()
{
    wxRect r = help_rect;
    // A kept rectangle is used only when it is at least 400x300 and a point 16px below its top
    // centre lies on some display.
    if (r.width >= 400 && r.height >= 300 && wxDisplay::GetFromPoint(wxPoint(r.x + r.width / 2, r.y + 16)) != wxNOT_FOUND) {
        SetSize(r);
        return;
    }
    // Otherwise the display of the main frame's top window is used, or display 0. Example: a
    // 1920x1080 area at (0, 0) gives a 1000x720 window at (896, 180), 24px from the right edge and
    // centred vertically.
    wxWindow *top = main && studio_hook.top ? (wxWindow *)studio_hook.top(main) : nullptr;
    int d = top ? wxDisplay::GetFromWindow(top) : wxNOT_FOUND;
    wxRect area = wxDisplay(d == wxNOT_FOUND ? 0u : (unsigned)d).GetClientArea();
    int w = std::min(area.width, 1000), h = std::min(area.height, 720);
    SetSize(wxRect(area.x + area.width - w - 24, area.y + (area.height - h) / 2, w, h));
}

void HelpWindow::Keep()
{
    // Minimized or maximized geometry is not kept, so the last normal rectangle survives.
    if (IsIconized() || IsMaximized()) return;
    help_rect = GetRect();
}

// ---- the window's entry points -----------------------------------------------------------------

void help_open(StudioFrame *frame, const char *topic)
{
    std::string to = topic ? topic : "";
    // A topic without ".html" is a key, looked up by shp_help in the loaded language or the one
    // matching the UI; an unknown key or a missing manual leaves it empty, and Go then shows the
    // current or first page.
    if (!to.empty() && to.find(".html") == std::string::npos) {
        const char *page = nullptr;
        if (shp_dir()) {
            const char *tag = shp_lang()->lang[0] ? shp_lang()->lang : shp_language_for(i18n_tag());
            if (shp_load(tag)) page = shp_help(to.c_str());
        }
        to = page ? page : "";
    }
    // An open window is restored and raised rather than a second one being made.
    if (the_help) {
        if (the_help->IsIconized()) the_help->Iconize(false);
        the_help->Raise();
    } else {
        the_help = new HelpWindow(frame);
        the_help->Show();
    }
    the_help->Go(to, true);
}

wxWindow *help_window(void) { return the_help.get(); }

void help_place_read(const struct json_node *doc)
{
    json_node *h = json_get(const_cast<json_node *>(doc), "help");
    if (!h) return;
    auto num = [h](const char *k) {
        double v = json_num(json_get(h, k), 0);
        // Values are clamped to ±1e6 before the int cast so huge numbers can't overflow; missing
        // keys read as 0, and the zero size is then rejected by Place.
        return v > 1e6 ? 1000000 : v < -1e6 ? -1000000 : (int)v;
    };
    help_rect = wxRect(num("x"), num("y"), num("w"), num("h"));
}

const char *help_place_json(void)
{
    // A static buffer: each call overwrites it. The text starts with a comma so it can follow
    // another member of a JSON object, and it stays empty when no width is kept.
    static char out[160];
    // An open window first stores its current geometry, so that is what gets written.
    if (the_help) the_help->Keep();
    out[0] = 0;
    if (help_rect.width > 0)
        snprintf(out, sizeof out, ",\"help\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d}", help_rect.x, help_rect.y,
                 help_rect.width, help_rect.height);
    return out;
}

std::string help_test_text(void) { return the_help ? the_help->text : ""; }
std::string help_test_crumb(void) { return the_help ? hlp_utf8(the_help->crumb->GetLabel()) : ""; }
std::string help_test_file(void) { return the_help ? the_help->file : ""; }
bool help_test_installed(void) { return the_help && the_help->installed; }

int help_test_search(const char *text)
{
    // Returns -1 without a window, 0 without a manual, and otherwise the number of result rows;
    // the box is filled without raising a text event and the search runs at once.
    if (!the_help) return -1;
    if (!the_help->installed) return 0;
    the_help->box->ChangeValue(U(text));
    the_help->Search(U(text));
    return (int)the_help->results->GetItemCount();
}
