// Machine registry: the simulated machines the user keeps, each with its own world folder and
// window layout, listed in "machines.json" in the state folder with the current one. Several
// processes share the file: reads notice another's changes, and a save keeps the others' choice
// of the current machine unless this process chose one itself. One thread at a time.
#pragma once

#include <cstddef>

enum { MACH_MAX = 32 };

struct mach_t {
    char id[40];
    char name[96];
    char model[40];
    char created[32];   // local time with milliseconds and the offset from UTC
};

// Sets the model name of new machines (when not empty) and reads the registry afresh.
void mach_init(const char *model);

// These read the registry on first use and again when the file changed (at most once a second).
int mach_count(void);
const mach_t *mach_at(int index);
const mach_t *mach_current(void);
const mach_t *mach_find(const char *id);   // no reload

// Folders of a machine (null: the current one); false without a state folder or for an id that
// could leave it. mach_dir creates the machine folder.
bool mach_dir(const char *id, char *out, size_t size);
bool mach_world_dir(const char *id, char *out, size_t size);
bool mach_ui_file(const char *id, char *out, size_t size);
// Whether the machine's world has a "world.json"; its "saved_at" into out.
bool mach_world_saved(const char *id, char *saved_at, size_t size);

// A new machine "m<n>", its world copied from copy_from's (lock files left out) when given;
// null when 32 exist or a step failed.
const mach_t *mach_add(const char *name, const char *model, const char *copy_from);
bool mach_rename(const char *id, const char *name);
bool mach_set_current(const char *id);
