// Program store: numbered versions of every saved program, one folder per program under the
// programs' folder, and where the user's documents for the twin live (work, Reports, Exports).
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;

// One version's metadata record, as written beside its text.
struct progstore_version {
    int version;
    char name[200];
    char time[40];
    char author[64];
    char reason[160];
    int parent;
    uint64_t hash;
    int lines;
    unsigned long bytes;
};

void progstore_set_root(const char *folder);          // --workdir; null or "" clears it
const char *progstore_set_root_of(void);              // what progstore_set_root set, "" when none
bool progstore_root(char *buf, size_t size);          // the programs' folder, created
bool progstore_reports_dir(char *buf, size_t size);   // created
bool progstore_exports_dir(char *buf, size_t size);   // created
bool progstore_reports_where(char *buf, size_t size); // nothing created
void progstore_folder_name(const char *name, char *buf, size_t size);

uint64_t progstore_hash(const char *text, size_t len);
int progstore_lines(const char *text, size_t len);

bool progstore_has(const char *name);
int progstore_last(const char *name);
// The version number (or -1 with a message); *unchanged when the newest version already holds
// the text.
int progstore_save(const char *name, const char *text, const char *author, const char *reason, int parent,
                   const char *summary_json, bool *unchanged, char *path, size_t path_size, char *msg,
                   size_t msg_size);
// version <= 0: the newest. The caller frees the text.
char *progstore_load(const char *name, int version, char *msg, size_t msg_size);
void progstore_list(const char *name, jb_buf *out);
int progstore_programs(jb_buf *out);
bool progstore_put_extra(const char *name, int version, const char *kind, const char *json, char *msg,
                         size_t msg_size);
char *progstore_get_extra(const char *name, int version, const char *kind);
