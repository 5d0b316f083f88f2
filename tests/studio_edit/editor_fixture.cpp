/*
 * Gives the editor model a test build of its surroundings. Bridge commands are recorded into
 * `sent`, `plat_now` answers `test_now`, and the model's control messages reach the two hidden
 * wxStyledTextCtrl views through forwarders. Every other callback is counted or recorded in static
 * members. SetUp builds the controls on the first test only, then wipes them, the recordings and
 * the clock before `sed_init`, so each test starts from the same empty model. The helpers `open`,
 * `machine` and `profile` feed the model the way the rest of the program would.
 */
#include "editor_fixture.h"

#include <cstring>

#include <wx/clipbrd.h>
#include <wx/frame.h>

#include "prog/progstore.h"

std::vector<sent_cmd> sent;
double test_now = 1000;

// The test build's bridge: records what the model sends instead of queueing it for a twin.
void bridge_command(const bridge_cmd_t *c)
{
    // A null text is recorded as an empty string, so tests compare against "" and never meet a
    // null.
    sent.push_back({(int)c->kind, c->name, c->text ? c->text : "", c->value});
}

// The link step wraps plat_now (its C++ name) so that the model's calls land here.
extern "C" double __wrap__Z8plat_nowv(void) { return test_now; }

// These statics outlive each test, which is why SetUp clears every one of them.
wxStyledTextCtrl *Editor::editor;
wxStyledTextCtrl *Editor::compare;
std::vector<std::string> Editor::logged;
int Editor::pauses_changed;
int Editor::statuses;
int Editor::starts;
int Editor::relayouts;
std::vector<std::string> Editor::boxes;
std::vector<std::string> Editor::menus;

namespace {

// The model reaches both views only through these forwarders: message and parameters go straight
// to the control's SendMsg.
long to_editor(void *, unsigned m, unsigned long w, long l) { return (long)Editor::editor->SendMsg((int)m, w, l); }
long to_compare(void *, unsigned m, unsigned long w, long l) { return (long)Editor::compare->SendMsg((int)m, w, l); }
void on_log(const char *line) { Editor::logged.push_back(line); }
void on_pauses(void) { Editor::pauses_changed++; }
void on_status(void) { Editor::statuses++; }
void on_start(void) { Editor::starts++; }
void on_relayout(void) { Editor::relayouts++; }
void on_find_box(int kind, const char *text)
{
    // A null text gives the kind alone: kind 2 with null is "2", with "abc" it is "2:abc".
    Editor::boxes.push_back(std::to_string(kind) + (text ? std::string(":") + text : ""));
}
void on_menu(int line, int x, int y)
{
    Editor::menus.push_back(std::to_string(line) + " " + std::to_string(x) + " " + std::to_string(y));
}

} // namespace

void Editor::SetUp()
{
    // The frame and both controls are made once, on the first test, and reused by every later one.
    if (!editor) {
        // Never shown: the model needs the controls, not their pixels.
        auto *frame = new wxFrame(nullptr, wxID_ANY, "editor", wxDefaultPosition, wxSize(600, 400));
        editor = new wxStyledTextCtrl(frame, wxID_ANY, wxPoint(0, 0), wxSize(600, 200));
        compare = new wxStyledTextCtrl(frame, wxID_ANY, wxPoint(0, 200), wxSize(600, 200));
    }
    sed_test_reset();
    // The compare view is made writable first, since ClearAll leaves the text of a read-only
    // control in place.
    compare->SetReadOnly(false);
    for (auto *c : {editor, compare}) {
        c->ClearAll();
        c->EmptyUndoBuffer();
        // The save point makes GetModify false for the emptied text.
        c->SetSavePoint();
        c->MarkerDeleteAll(-1);
        c->MarginTextClearAll();
        c->AnnotationClearAll();
    }
    sent.clear();
    logged.clear();
    pauses_changed = statuses = starts = relayouts = 0;
    boxes.clear();
    menus.clear();
    test_now = 1000;
    // Each test's own TempDir becomes the program store root; TearDown sets it back to null.
    progstore_set_root(store.path.c_str());
    hooks.sci_editor = to_editor;
    hooks.sci_compare = to_compare;
    hooks.h_log = on_log;
    hooks.h_pauses_changed = on_pauses;
    hooks.h_status = on_status;
    hooks.h_start = on_start;
    hooks.h_relayout = on_relayout;
    hooks.h_find_box = on_find_box;
    hooks.h_menu = on_menu;
    ASSERT_EQ(sed_init(&hooks), 1);
}

void Editor::TearDown()
{
    // A selection made in a control is offered as the X primary selection; dropping it frees the
    // text the clipboard keeps.
    wxTheClipboard->UsePrimarySelection(true);
    wxTheClipboard->Clear();
    wxTheClipboard->UsePrimarySelection(false);
    progstore_set_root(nullptr);
    sed_test_reset();
}

void Editor::open(const char *name, const char *text)
{
    // The save point marks the just-taken text as unmodified, which tests check through GetModify.
    sed_take_version(name, text, 0);
    editor->SetSavePoint();
}

void Editor::machine(int id, const char *name, const char *text) { sed_program(1, id, name, text); }

void Editor::profile(int prog, bridge_pline_t *lines, int max_line, bool complete, double total)
{
    // running and complete are always opposites, so the model never gets a profile that is both or
    // neither.
    bridge_profile_t p{};
    p.prog = prog;
    p.running = !complete;
    p.complete = complete;
    p.max_line = max_line;
    p.total = total;
    p.lines = lines;
    sed_profile(&p);
}

std::vector<std::string> Editor::breakpoints() const
{
    std::vector<std::string> v;
    for (auto &c : sent)
        if (c.kind == BRIDGE_BREAKPOINTS) v.push_back(c.text);
    return v;
}
