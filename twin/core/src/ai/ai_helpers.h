// What every tool handler is written against: its answer and error, its arguments, paths it may
// use, requests to the twin of the machine it holds (with the window's correlation id), waiting
// for conditions, the user's consent in the window, shadow-mode refusals and the machine's
// one-line status.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ai/ai_tools.h"
#include "foundation/json.h"

// ---- answers and texts ------------------------------------------------------------------------
// Formats the call's error (at most 799 characters); always false, so a handler ends with it.
bool fail(ai_call *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(ai_call *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));   // at most 1,499
void did(jb_buf *b, const char *text);   // one more string of a list being built
// ,"text":<english>,"text_loc":<translated>,"lang":<the current language>
void put_texts(jb_buf *b, const char *english, const char *translated);
// The English text as written and the text from the translated format.
void texts_v(char *english, size_t esize, char *translated, size_t tsize, const char *fmt, va_list ap);
// Tells the user in the window what the call is doing; nothing on other machines.
void note(ai_call *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void note_texts(ai_call *c, const char *english, const char *translated);   // the same, already worded
// Which machine the call works on, for a message; three buffers used in turn.
const char *who(const ai_call *c);
const char *error_next(int code);   // the next step after a controller error, or null
// Appends "first-last" to a record of up to 119 characters; four ranges, then ", ...".
void range_add(char *record, int first, int last, int *counter);
// The index just after the G-code word value that begins at start; start when there is none.
size_t gc_value(const char *text, size_t start, size_t end);

// ---- arguments ----------------------------------------------------------------------------------
const char *arg_str(const json_node *args, const char *key, const char *def);
double arg_num(const json_node *args, const char *key, double def);
bool arg_bool(const json_node *args, const char *key, bool def);
const char *jstr(const json_node *j, const char *path, const char *def);
double jnum(const json_node *j, const char *path, double def);
bool jflag(const json_node *j, const char *path);
// Every string of a call's arguments checked by its key; false with the reason.
bool args_safe(const json_node *value, const char *key, char *err, size_t size);
void set_input(ai_call *c, const char *name, int value);

// ---- paths and files ---------------------------------------------------------------------------
bool path_safe(const char *path, char *err, size_t size);   // a file on this computer's own disks
bool path_local(const char *path, bool folder_ok, char *err, size_t size);
bool copy_file(const char *from, const char *to);   // the old target stands when it fails
bool name_ok(const char *name);   // 1 to 20 letters, digits, "-" and "_"
// A name that becomes part of a file's name (a shape, a job, a sheet): 1 to 100 letters, digits,
// blanks, ".", "_" and "-", not beginning with a dot and without "..".
bool file_name_ok(const char *name);
bool ends_ci(const char *text, const char *ending);

// ---- requests to the call's twin (a failure's message is in the call's twin error) ------------
json_node *rq(ai_call *c, const char *fmt, double timeout_s, ...) __attribute__((format(printf, 2, 4)));
json_node *rqj(ai_call *c, jb_buf *b, double timeout_s);   // frees the builder
void settle(ai_call *c, double seconds);
bool until(ai_call *c, const char *what, double timeout_s, double wall_s);
double wait_max(void);   // seconds a call waits at most: WAIT_MAX_S, else 45
bool send_lines(ai_call *c, const char *const *lines, int count);

// ---- consent, refusals, status ---------------------------------------------------------------------
bool confirm(ai_call *c, const char *kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool confirm_always(ai_call *c, const char *kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool confirm_ask(ai_call *c, const char *kind, const char *english, const char *translated, bool always);
bool shadow_refuses(ai_call *c, bool stopping);
void note_status(ai_call *c, const json_node *frame);
// Whether changing to the stability model's best speed helps; the margin used in *margin.
bool speed_helps(double best, double limit_best, double limit_now, double programmed, double loaded,
                 double *margin);
