// Settings store: the user's settings as dotted keys ("ui.language") with JSON text values, kept
// in "settings.json" in the state folder. Any thread may read or change them; changes stay in
// memory until a save, which records what changed in the audit log.
#pragma once

#include <cstddef>

const char *prefs_file(void);                       // null when there is no state folder
void prefs_load(void);                              // drops unsaved changes
bool prefs_save(const char *who);                   // who: the actor, or null for the system
// As prefs_save, with the kind of actor recorded ("user", "ai", "system").
bool prefs_save_as(const char *kind, const char *who);

bool prefs_raw(const char *key, char *buf, size_t cap);
int prefs_count(void);
bool prefs_at(int index, char *key, size_t keycap, char *value, size_t valuecap);
bool prefs_has(const char *key);
double prefs_num(const char *key, double def);
bool prefs_bool(const char *key, bool def);
const char *prefs_str(const char *key, const char *def, char *buf, size_t cap);

void prefs_set_num(const char *key, double value);
void prefs_set_bool(const char *key, bool value);
void prefs_set_str(const char *key, const char *text);

bool prefs_secret(const char *key);
void prefs_no_import(void);
