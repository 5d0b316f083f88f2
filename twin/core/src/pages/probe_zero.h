// The set-zero dialog: asks whether the feature a probing cycle found becomes the active work
// zero, which of its axes, shows the exact line and has the probing model send it. Window thread.
#pragma once

class wxWindow;

// Modal over `parent`; returns at once when the last result sets no zero.
void zero_dialog(wxWindow *parent);
