// Support tickets: problem reports sent to the maker's support service or kept as a ZIP file in
// the reports folder, the user's tickets in a small store in the state folder, their status and
// message threads, and the user's replies. Network work runs one job at a time on the worker
// thread "support"; the windows start jobs and read the shared view while it is not busy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// One problem report as the dialog fills it and the jobs carry it.
struct stk_report_t {
    uint32_t kind;          // 0 a problem, 1 a question on how to use something, 2 an idea
    char text[8001];        // UTF-8, at most 8,000 bytes
    char reply_to[200];     // e-mail address for replies; empty when none
    uint8_t ai_draft;       // drafted by an assistant
    char screen[40];        // "%dx%d@%d%%"
    char bundle[1100];      // diagnostics package to attach; empty when none
    char screenshot[1100];  // PNG or JPEG picture of the window; empty when none
};

// One ticket of the store.
struct stk_ticket_t {
    char id[32];
    char token[80];
    char title[200];
    char kind[16];
    char status[24];
    char updated_at[40];
    int32_t unread;
};

enum { STK_MAX_TICKETS = 64 };

// The shared record: the window thread reads it without the lock, only while `busy` is clear.
struct stk_view_t {
    int32_t revision;
    std::atomic<bool> busy;
    int32_t result;         // last report, file or reply job: 1 succeeded, -1 failed, 0 none yet
    char ticket[32];
    char error[400];
    char kept[1100];        // ZIP holding the last report that could not be sent
    int32_t count;
    stk_ticket_t tickets[STK_MAX_TICKETS];   // newest first
    int32_t unread;
    char thread_id[32];
    char *thread;           // JSON array text of that ticket's messages; null when none
};

enum { STK_JOB_REPORT, STK_JOB_FILE, STK_JOB_STATUS, STK_JOB_THREAD, STK_JOB_REPLY };

// What one job carries to the worker; owned by the job once started.
struct stk_job_t {
    int32_t type;
    stk_report_t report;
    char ticket[32];
    char token[80];
    char client_ref[40];
    char *text;
    char file[1100];
};

stk_view_t *stk_view(void);
const char *stk_server(void);
bool stk_send(const stk_report_t *report);
bool stk_send_file(const char *path);
bool stk_status(void);
bool stk_thread(const char *id);
bool stk_reply(const char *id, const char *text, const char *bundle, const char *screenshot);
bool stk_due(double now);

// The report.json text a report would be sent with (fresh client reference); the caller frees it.
char *stk_report_json(const stk_report_t *report);
// Keeps the report as a ZIP in the reports folder on the caller's thread; its path in `path`.
bool stk_keep(const stk_report_t *report, char *path, size_t path_size, char *err, size_t err_size);

// The Help menu's view of the store.
bool stk_busy(void);
int stk_unread(void);

// Tests: waits for the running job, then reads the store from the state folder again.
void stk_reload(void);
