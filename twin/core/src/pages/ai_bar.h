// The AI request bar (ai_bar.cpp), a drawn widget over the AI switch's view record.
#pragma once

#include "widgets/drawn.h"

class AiBar : public Drawn {
public:
    AiBar(wxWindow *parent, StudioFrame *frame);
    ~AiBar() override;

    int drawn_revision = -1;   // the view revision last drawn
    int seen_seq = 0;          // the request sequence last seen
    int shown_left = -1;       // the whole seconds left last shown
    wxRect text_box;           // where the last paint put the request text (empty when none)

    wxString AccName(int id) override;
    wxString AccText() override;
    wxString AccAlert() override;
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int id) override;
    bool Acts(int id) override;

    void Sync(bool force);
};

int aibar_alerts(void);   // announcements posted so far
