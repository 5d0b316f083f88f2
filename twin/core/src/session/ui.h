// Twin UI: what the twin tells the user while it runs. Only console notes so far.
#pragma once

// A ":: " note for the window's console, the API's data stream and the browsers.
void ui_note(const char *text);
