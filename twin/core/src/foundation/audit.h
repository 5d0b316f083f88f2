// Audit log: records of who did what, through which channel, to which machine. Only emitting is
// here so far; until the log is started by a mode, emitting writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct audit_event {
    int32_t level;            // 1 essential to 4 debug
    int32_t severity;         // 0 info, 1 warn, 2 error
    const char *category;
    const char *action;
    const char *who_kind;
    const char *who_name;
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

void audit_emit(const audit_event *ev);

// An operator's record from the gamepad or the handwheel: category "operator", who the user at
// the window; the message in English and translated ("audit" context). data: JSON text or null.
void audit_pad(int level, const char *action, const char *data, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void audit_handwheel(int level, const char *action, const char *data, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Where the log goes and how much it records; set before it starts.
void audit_set_dir(const char *dir);
void audit_set_level(int level);
// Starts the log for a component ("control"). 0 with a sentence in err when it cannot.
int audit_init(const char *component, char *err, size_t errsz);
// The log's verifier (--audit-verify) and search (--audit-search); their exit statuses.
int audit_main(int argc, char **argv);
int audit_search_main(int argc, char **argv);
