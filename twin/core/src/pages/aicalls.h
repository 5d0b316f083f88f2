// The AI calls list of the bottom dock: the audit log's records of the category "ai" from the last
// seven local days, at most 200, oldest on top. It reads the log only while it is on screen, at
// most every 2 s, and only when today's audit file changed. aicalls_create, aicalls_update,
// aicalls_relang and aicalls_count are in pages/pages.h.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "pages/pages.h"

class AiCalls : public wxListCtrl {
public:
    explicit AiCalls(wxWindow *parent);

    double checked = 0;     // plat_now() of the last check
    std::string stamp;      // audit_stamp() at the last read
    std::vector<std::array<wxString, 5>> rows;   // time, call, machine, who, result

    void Columns();
    void Read();

protected:
    wxString OnGetItemText(long item, long column) const override;
};

// The first local date the list shows for the wall-clock moment `utc`: today's date less six
// calendar days, "YYYY-MM-DD"; empty when the clock cannot be read as a local date.
void aicalls_since(double utc, char *out, size_t size);
