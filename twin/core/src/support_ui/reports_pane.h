// "My reports": the user's tickets at the support service on the left, the picked one's
// conversation on the right and a reply row below, over the support-ticket store, which does
// the network work on its own thread. Window thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <wx/string.h>
#include <wx/timer.h>

#include "studio_support/studio_tickets.h"
#include "widgets/drawn.h"

class StudioFrame;
class wxButton;
class wxDialog;
class wxTextCtrl;

struct reports_msg {
    bool mine;
    bool has_package;
    wxString head, body;
};

enum { REPORTS_NONE, REPORTS_STATUS, REPORTS_THREAD, REPORTS_REPLY };

class ReportsPane : public Drawn {
public:
    ReportsPane(wxWindow *parent, StudioFrame *frame, const wxString &display);
    ~ReportsPane() override;

    wxString AccText() override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    void Wheel(int id, int steps, bool shift) override;
    void WheelElsewhere(int steps) override;

    void Poll();
    void Keys();
    void Send();
    void Attach();
    void Place();

    wxString display, picked, status, attachment, heading;
    wxTextCtrl *reply = nullptr;
    wxButton *attach = nullptr, *send = nullptr;
    wxTimer timer;
    std::vector<stk_ticket_t> tickets;
    std::vector<reports_msg> messages;
    int32_t seen = 0;
    int32_t pending = REPORTS_NONE;
    bool thread_wanted = false, failed = false, fresh = false, pick_first = false;
    double list_scroll = 0, conv_scroll = 0;
    double list_content = 0, list_view = 0, conv_content = 0, conv_view = 0;

private:
    void Tickets();
    void Messages(const char *text);
    void DropAttachment();
};

void reports_dialog(StudioFrame *frame, const wxString &display);

// Self-test and tests: one modeless window at a time.
wxDialog *reports_test_open(StudioFrame *frame, const wxString &display);
wxDialog *reports_test_window(void);
void reports_test_close(void);
int reports_test_idle(void);
void reports_test_reply(const char *text);
// "rows %d, picked %s, said %d", or "closed".
std::string reports_test_look(void);

// The relative words of an ISO 8601 time: "Today 09:05", "Yesterday", "3-7"; with_time adds the
// local time to the last two. Empty for a text that cannot be read. `now` < 0: the clock's.
wxString when_words(const char *text, bool with_time, time_t now = (time_t)-1);

// The system bell of a send that cannot go; tests count it in its place.
extern void (*reports_bell)(void);
