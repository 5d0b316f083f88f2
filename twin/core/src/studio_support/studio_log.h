// The audit-log viewer's model: the day files, the records of the last 24 hours or of one day
// (where each line begins and what the filters need; a shown row's line is read again from its
// file), their filters, search and one-call restriction, following the log as it grows, the
// cells, colours, detail and status the window shows, the CSV export and the chain check.
// Window thread only; returned texts stay valid until the next call of the same kind.
#pragma once

#include <cstddef>
#include <cstdint>

struct slg_record_t {
    char *raw;          // the line as read, read again from its day file for a shown row
    size_t raw_len;
    char ts[32];
    char sev;           // i, w, e
    char who_kind;      // u, a, s
    char cat[12];
    char act[48];
    char who_name[80];
    char who_model[80];
    char mc[24];
    char corr[32];
    char *msg;          // owned, the English message
    char *msg_loc;      // owned, null when there is none
    char lang[24];
};

struct slg_save_dialog_t {
    const char *prompt;     // empty: the toolkit's own
    const char *file_name;
    const char *ext;
    const char *filter;
    const char *pattern;
};

void slg_open(void);
int slg_tick(void);   // 0 nothing new, 1 records added, 2 reloaded
void slg_end(void);
const char *slg_label(int index);
int slg_days(void);
const char *slg_day(int entry);
int slg_day_chosen(void);
void slg_choose_day(int entry);
int slg_filter_items(int filter);
const char *slg_filter_item(int filter, int entry);
int slg_filter(int filter);
void slg_set_filter(int filter, int entry);
void slg_search(const char *text);
const char *slg_search_text(void);
void slg_show_all(void);
int slg_same_call(int row);
bool slg_one_call(void);
void slg_follow(bool on);
bool slg_following(void);
const char *slg_column(int column);
int slg_column_width(int column);
const char *slg_column_fit(int column, int i);
int slg_rows(void);
int slg_total(void);
const char *slg_cell(int row, int column);
int slg_row_flags(int row);
const char *slg_detail(int row);
const char *slg_status(void);
int slg_rev(void);
slg_save_dialog_t slg_export_dialog(void);
int slg_export(const char *path);
void slg_verify(void);
bool slg_verify_ok(void);
const char *slg_verify_text(void);
const char *slg_folder(void);
const char *slg_test_process_names(void);
