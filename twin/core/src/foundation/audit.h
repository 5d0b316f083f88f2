// Audit log: records of who did what, through which channel, to which machine. Any thread emits
// records; one writer thread per process appends them, chained by SHA-256, to one JSON-lines
// file per local day (audit_writer.cpp); audit_read.cpp queries, follows and verifies the files;
// audit_events.cpp turns the window's commands and the twin's snapshots into records.
#pragma once

#include <cstddef>
#include <cstdint>

struct jb_buf;
struct json_node;
struct bridge_cmd_t;
struct bridge_state_t;

// Detail levels: 0 off, 1 essential, 2 standard, 3 detailed, 4 debug.
// Severities: 0 info, 1 warn, 2 error.
struct audit_event {
    int32_t level;            // 1 essential to 4 debug
    int32_t severity;         // 0 info, 1 warn, 2 error
    const char *category;     // null: "system"
    const char *action;       // null: "?"
    const char *who_kind;     // null: "system"
    const char *who_name;     // null: the process name
    const char *who_model;
    const char *via;
    const char *machine;
    double vt;                // virtual time in seconds; negative: none
    const char *msg;
    const char *msg_loc;
    const char *data;         // a JSON object or array as text
    int32_t ok;               // -1 none, 0 false, 1 true
    double ms;                // negative: none
    const char *corr;
};

// ---- records and levels (audit.cpp) -----------------------------------------------------------

void audit_emit(const audit_event *ev);
// The message formatted (at most 1,199 bytes), without a translation.
void audit(int level, int severity, const char *category, const char *action, const char *machine,
           const char *data, const char *format, ...) __attribute__((format(printf, 7, 8)));
// The message in English and translated in the context "audit".
void audit_tr(int level, int severity, const char *category, const char *action,
              const char *machine, const char *data, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
bool audit_wants(int level, const char *category);   // category null: the general level
int audit_level(const char *category);
void audit_set_level(int level);                     // for this run, clamped to 0..4
void audit_set_cat_level(const char *category, int level);
void audit_settings_changed(void);
// A quoted JSON string of at most `limit` bytes of the text, then "... (N bytes)" when cut.
void audit_str(char *buf, size_t size, const char *text, size_t limit);
// The node as JSON with every string longer than `limit` replaced by its size and start.
void audit_json_brief(const json_node *node, size_t limit, jb_buf *out);

// ---- the day files and the writer (audit_writer.cpp) ------------------------------------------

void audit_init(const char *proc);                   // null: "kr5sim"; no folder: the log stays off
void audit_close(void);
void audit_flush(void);
const char *audit_dir(void);                         // null when there is none
void audit_set_dir(const char *dir);                 // for this run; null: none
void audit_set_retention(double days, double megabytes);
bool audit_healthy(char *buf, size_t size);

// ---- reading, searching, verifying (audit_read.cpp) -------------------------------------------

struct audit_reader_file_t {
    char name[40];
    int64_t offset;           // bytes already read
    char *partial;            // an incomplete last line kept for the next read
    size_t partial_len;
};

struct audit_reader {
    char fixed_day[11];       // the day asked for; empty when following a start time
    double since;             // wall-clock seconds
    char newest[40];          // the newest day file when the reader was opened
    audit_reader_file_t *files;
    int32_t count;
};

struct audit_check_result {
    bool found;               // a log folder exists
    int32_t files;
    int64_t records;
    int64_t mismatches;
    int32_t kind;             // of the first problem: 1 cannot read, 2 no hash, 3 mismatch, 4 not linked
    char file[260];
    char previous[260];
    int64_t line;
    bool start_verified;      // the oldest file chains to the very start (64 zeros)
    bool days_linked;         // every day file follows on from the one before
};

void audit_query(const char *since, const char *until, const char *category, const char *action,
                 const char *who, const char *machine, const char *text, int min_severity,
                 int offset, int limit, jb_buf *out, int *count);
// A stamp of today's audit file (its path, size and modification time) that changes whenever the
// file does; empty when there is none.
void audit_stamp(char *buf, size_t size);
audit_reader *audit_reader_open(const char *day, double since);
int audit_reader_more(audit_reader *r, void (*cb)(const char *line, void *user), void *user);
// The same lines, each with its length (to its line end, not to a NUL inside it) and where it
// begins: the index of its file in the reader and its byte offset there, so that a caller can
// read it again instead of keeping it.
int audit_reader_more_at(audit_reader *r,
                         void (*cb)(const char *line, size_t len, int file, int64_t offset, void *user),
                         void *user);
const char *audit_reader_file(const audit_reader *r, int index);
void audit_reader_close(audit_reader *r);
bool audit_check(audit_check_result *out);
void audit_check_text(const audit_check_result *r, char *buf, size_t size);
bool audit_verify(char *buf, size_t size);
// The command-line modes --audit-verify and --audit-search; their exit statuses.
int audit_main(int argc, char **argv);
int audit_search_main(int argc, char **argv);

// ---- operator, command and machine events (audit_events.cpp) ----------------------------------

// An operator's record from the gamepad or the handwheel: category "operator", who the user at
// the window; the message in English and translated ("audit" context). data: JSON text or null.
void audit_pad(int level, const char *action, const char *data, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void audit_handwheel(int level, const char *action, const char *data, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void audit_bridge_cmd(const bridge_cmd_t *cmd);
void audit_machine_state(const bridge_state_t *snapshot);

// What the audit reaches above this layer, filled in by the program's wiring.
struct audit_hooks {
    const char *(*alarm_doc)(int32_t code);   // the firmware's own alarm text; may be null
};
extern audit_hooks audit_hook;
