// The audit log's process state, shared by its record side (audit.cpp), its writer
// (audit_writer.cpp) and its readers (audit_read.cpp). Not for other modules.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/i18n.h"

struct plat_mutex;
struct plat_event;
struct plat_thread;

enum { AUDIT_QUEUE_MAX = 100000, AUDIT_SLOTS = 8 };

struct audit_line {
    char day[11];             // "YYYY-MM-DD" of the record's stamp
    char *json;               // the record's text, in the same allocation as the line
    audit_line *next;
};

struct audit_slot {
    char name[16];
    std::atomic<int32_t> level;
};

struct audit_state {
    std::atomic<bool> running;
    bool level_by_option;
    std::atomic<int32_t> level{2};
    audit_slot slots[AUDIT_SLOTS];   // guarded
    std::atomic<int32_t> n_slots;
    char folder[1100];
    bool folder_known;               // the folder was worked out (it may be empty)
    char folder_set[1100];
    char proc[32];
    int pid;
    plat_mutex *lock;
    plat_event *wake;
    plat_thread *thread;
    bool stop;
    audit_line *head, *tail;         // guarded
    int64_t count;                   // guarded
    int64_t lost;                    // guarded
    uint64_t seq;                    // guarded
    int32_t passes;                  // guarded
    bool failing;                    // guarded
    char problem[300];               // guarded
    double fail_since;
    int64_t held;
    double retention_days = 180;
    double max_mb = 2048;
    char retention_day[11];
};

extern audit_state audit_g;

void audit_lock(void);     // audit_g.lock, when there is one
void audit_unlock(void);

// The chain value before a day file's first record.
inline constexpr char audit_zeros[] = "0000000000000000000000000000000000000000000000000000000000000000";

inline bool audit_given(const char *s) { return s && *s; }   // neither null nor empty

// Day files: "audit-YYYY-MM-DD.jsonl".
bool audit_day_name(const char *name);
// The day files of a folder sorted by name; the caller frees the array.
struct audit_file_entry {
    char name[40];
    long long size;
};
int audit_list_days(const char *dir, audit_file_entry **out);
// The value the next line of a file chains to, from the last line of its last 65,536 bytes.
void audit_chain_tail(const char *tail, size_t len, char out[65]);
// Chain value of a record's text on the previous value.
void audit_chain(const char prev[65], const char *text, size_t len, char out[65]);
// True when the line (without its line end) ends in the 72-byte chain suffix.
bool audit_has_suffix(const char *line, size_t len);
void audit_apply_settings(void);
// A record with a finished message (and its translation, or null), past the level filter.
void audit_emit_text(int level, int severity, const char *category, const char *action,
                     const char *machine, const char *data, const char *msg, const char *loc);

// The line of one record (without "h").
struct jb_buf;
struct audit_event;
void audit_line_text(jb_buf *b, const audit_event *ev, const char *stamp, uint64_t seq);
bool audit_folder(void);             // works the folder out once; false when there is none

// A message id in English and in the user's language: `pick` looks it up (an i18n_gettext or
// i18n_ngettext call on a literal, so the text template finds it) once inside the English
// bracket and once outside.
template <class Pick> void audit_forms(Pick pick, const char **en, const char **loc)
{
    i18n_english_begin();
    *en = pick();
    i18n_english_end();
    *loc = pick();
}

long audit_days_from_civil(int y, int m, int d);
bool audit_date_days(const char *date, long *days);   // "YYYY-MM-DD..."
