// What a click in the 3D view points at: a cell of the shown workpiece, else a point of the
// tool-tip trail, worded for the pick bar under the view; and the pick bar itself, a drawn
// widget with a wrapped text and a close key. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "widgets/drawn.h"

class StudioFrame;
struct scene_t;
struct ss_camera_t;
struct view3d;

struct sp_pick_t {
    int32_t kind;        // 0 nothing, 1 workpiece cell, 2 trail point
    int32_t line;        // the program line the text names, 0 none
    double x, y, z;      // machine mm
    char text[1600];     // UTF-8, cut on a character boundary with "…"
};

// The text of one program line, or null.
typedef const char *(*sp_line_text)(int line, StudioFrame *frame);

// Words a line tag: which line of the current program made it, if any. The text (cut to fit
// on a character boundary) goes to buf; *line gets the line, 0 when none.
void tag_text(uint32_t tag, int tag_version, sp_line_text line_text, StudioFrame *frame,
              char *buf, size_t size, int *line);

// Finds and words what lies under window pixel (x, y). False with a zero result (kind 0) when
// nothing does, or when the view, scene or camera is missing.
bool sp_pick(view3d *view, const scene_t *scene, const ss_camera_t *camera, int tag_version,
             bool with_trail, sp_line_text line_text, double x, double y, StudioFrame *frame,
             sp_pick_t *out);

// Copies src into dst (size bytes), cutting on a UTF-8 character boundary with "…".
void sp_fit(char *dst, size_t size, const char *src);

class PickBar : public Drawn {
public:
    wxString text;

    PickBar(wxWindow *parent, StudioFrame *frame);
    ~PickBar() override;
    wxString AccName(int id) override;
    wxString AccText() override { return text; }
    void Draw(wxGraphicsContext *gc, const wxSize &size) override;
    void Clicked(int id) override;
    wxString TipFor(int) override { return wxString(); }
};

PickBar *pickbar_create(wxWindow *parent, StudioFrame *frame);
// Sets the text and the bar's height; an empty text hides the bar. Nothing for a null bar.
void pickbar_set(PickBar *bar, const wxString &text);
