// The program page the main frame holds, reached only through its entry points.
#pragma once

#include "editor/program_page.h"

// The page as a window, for placing it.
wxWindow *program_window(wxPanel *page);
