// The AI menu's model (sai_, the AI switch's module): the flat table of entries with their states
// that the window turns into a popup with one submenu, and the entries the model carries out itself.
#pragma once

struct sai_menu_entry_t {
    int id;           // 0 for a separator or the submenu's heading
    int level;        // 0 the popup, 1 inside the submenu
    bool enabled;
    bool checked;
    char text[200];   // empty for a separator
};

// Fills up to `capacity` entries; entries beyond it are dropped. Returns how many were written.
int sai_menu(sai_menu_entry_t *out, int capacity);
// Carries out ids 1, 5, 7, 8 and 9; 0 for the ids the window handles.
int sai_menu_command(int id);
