// The audit-log viewer's model over the incremental audit reader; one state per process.
#include "studio_support/studio_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

namespace {

enum { MAX_DAYS = 400 };

struct slg_state {
    slg_record_t *recs;
    int total, cap;
    int *rows;
    int n_rows, rows_cap;
    audit_reader *reader;
    bool day_period;
    int chosen;
    char (*days)[40];
    int n_days;
    int filter[3];
    char search[600];
    char corr[32];
    bool follow;
    audit_check_result check;
    bool checked;
    char verdict[1600];
    char status[3200];
    int32_t serial;
    jb_buf detail;
    int rev;
};

slg_state S = {nullptr, 0, 0, nullptr, 0, 0, nullptr, false, 0, nullptr, 0, {0, 0, 0}, "", "", true, {}, false, "", "", 0, {}, 1};

const char *const cat_keys[7] = {"", "machine", "operator", "program", "setup", "ai", "system"};
const char *const cat_texts[7] = {i18n_mark("audit category", "All"), i18n_mark("audit category", "Machine"), i18n_mark("audit category", "Operator"), i18n_mark("audit category", "Program"), i18n_mark("audit category", "Setup"), i18n_mark("audit category", "AI"), i18n_mark("audit category", "System")};
const char *const sev_texts[3] = {i18n_mark("audit log", "All"), i18n_mark("audit log", "Warnings and errors"), i18n_mark("audit log", "Errors only")};
const char *const who_texts[4] = {i18n_mark("audit who", "All"), i18n_mark("audit who", "Operator"), i18n_mark("audit who", "AI"), i18n_mark("audit who", "System")};

// A copy cut to the width minus one byte, as the record's fixed fields keep it.
void put(char *dst, size_t n, const char *src)
{
    size_t len = strlen(src);
    if (len >= n) len = n - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

// A string member of an object, else null.
const char *str_of(json_node *obj, const char *key)
{
    json_node *v = json_get(obj, key);
    return v && v->kind == JSON_STRING ? v->text : nullptr;
}

void free_records(void)
{
    for (int i = 0; i < S.total; i++) {
        free(S.recs[i].raw);
        free(S.recs[i].msg);
        free(S.recs[i].msg_loc);
    }
    S.total = 0;
    S.n_rows = 0;
}

void add_line(const char *line, void *)
{
    json_node *root = json_parse(line, nullptr, 0);
    if (!root || root->kind != JSON_OBJECT) return json_free(root);
    if (S.total == S.cap) {
        int cap = S.cap ? S.cap * 2 : 4096;
        void *p = realloc(S.recs, (size_t)cap * sizeof *S.recs);
        if (!p) return json_free(root);
        S.recs = (slg_record_t *)p;
        S.cap = cap;
    }
    slg_record_t *r = &S.recs[S.total];
    memset(r, 0, sizeof *r);
    const char *s;
    put(r->ts, sizeof r->ts, (s = str_of(root, "ts")) ? s : "");
    r->sev = (s = str_of(root, "sev")) && *s ? *s : 'i';
    json_node *who = json_get(root, "who");
    r->who_kind = (s = str_of(who, "kind")) && *s ? *s : 's';
    put(r->cat, sizeof r->cat, (s = str_of(root, "cat")) ? s : "");
    put(r->act, sizeof r->act, (s = str_of(root, "act")) ? s : "");
    put(r->who_name, sizeof r->who_name, (s = str_of(who, "name")) ? s : "");
    put(r->who_model, sizeof r->who_model, (s = str_of(who, "model")) ? s : "");
    put(r->mc, sizeof r->mc, (s = str_of(root, "mc")) ? s : "");
    put(r->corr, sizeof r->corr, (s = str_of(root, "corr")) ? s : "");
    put(r->lang, sizeof r->lang, (s = str_of(root, "lang")) ? s : "");
    r->raw = strdup(line);
    r->msg = strdup((s = str_of(root, "msg")) ? s : "");
    s = str_of(root, "msg_loc");
    bool loc_ok = true;
    if (s && *s) loc_ok = (r->msg_loc = strdup(s)) != nullptr;
    json_free(root);
    if (!r->raw || !r->msg || !loc_ok) {
        free(r->raw);
        free(r->msg);
        free(r->msg_loc);
        return;
    }
    S.total++;
}

bool passes(const slg_record_t *r)
{
    if (S.corr[0] && strcmp(S.corr, r->corr)) return false;
    if (S.filter[0] == 1 && r->sev == 'i') return false;
    if (S.filter[0] == 2 && r->sev != 'e') return false;
    if (S.filter[1] > 0 && strcmp(r->cat, cat_keys[S.filter[1]])) return false;
    static const char who_letter[4] = {0, 'u', 'a', 's'};
    if (S.filter[2] > 0 && r->who_kind != who_letter[S.filter[2]]) return false;
    return !S.search[0] || strstr(r->raw, S.search);
}

void make_status(void)
{
    char count[800];
    const char *one, *many;
    if (S.corr[0] && S.day_period) {
        one = "%d record of one AI call (of %d on this day)";
        many = "%d records of one AI call (of %d on this day)";
    } else if (S.corr[0]) {
        one = "%d record of one AI call (of %d in the last 24 hours)";
        many = "%d records of one AI call (of %d in the last 24 hours)";
    } else if (S.day_period) {
        one = "%d record (of %d on this day)";
        many = "%d records (of %d on this day)";
    } else {
        one = "%d record (of %d in the last 24 hours)";
        many = "%d records (of %d in the last 24 hours)";
    }
    tr_snprintf(count, sizeof count, i18n_ngettext(nullptr, one, many, (uint64_t)S.n_rows), S.n_rows, S.total);
    if (S.checked) {
        audit_check_text(&S.check, S.verdict, sizeof S.verdict);
        tr_snprintf(S.status, sizeof S.status, i18n_gettext("audit log", "%s. %s"), count, S.verdict);
    } else {
        snprintf(S.status, sizeof S.status, "%s", count);
    }
    S.serial = i18n_serial();
    S.rev++;
}

void filter(void)
{
    if (S.rows_cap < S.total) {
        int cap = S.total + 4096;
        void *p = realloc(S.rows, (size_t)cap * sizeof *S.rows);
        if (!p) return;
        S.rows = (int *)p;
        S.rows_cap = cap;
    }
    S.n_rows = 0;
    for (int i = 0; i < S.total; i++)
        if (passes(&S.recs[i])) S.rows[S.n_rows++] = i;
    make_status();
}

void day_name(const char *name, long long, void *)
{
    if (S.n_days >= MAX_DAYS || strlen(name) != 22 || strncmp(name, "audit-", 6) || strcmp(name + 16, ".jsonl")) return;
    if (!S.days && !(S.days = (char (*)[40])calloc(MAX_DAYS, 40))) return;
    put(S.days[S.n_days++], 40, name);
}

int newest_first(const void *a, const void *b)
{
    return strcmp((const char *)b, (const char *)a);
}

void fill_days(void)
{
    S.n_days = 0;
    const char *dir = audit_dir();
    if (dir) plat_list_dir(dir, day_name, nullptr);
    if (S.n_days) qsort(S.days, (size_t)S.n_days, 40, newest_first);
    S.chosen = 0;
}

void load_view(void)
{
    free_records();
    audit_reader_close(S.reader);
    S.day_period = S.chosen >= 1 && S.chosen <= S.n_days;
    char day[11] = "";
    if (S.day_period) snprintf(day, sizeof day, "%.10s", S.days[S.chosen - 1] + 6);
    S.reader = S.day_period ? audit_reader_open(day, 0) : audit_reader_open(nullptr, plat_utc() - 86400);
    audit_reader_more(S.reader, add_line, nullptr);
    filter();
}

void fresh_status(void)
{
    if (S.serial != i18n_serial()) make_status();
}

const slg_record_t *row_rec(int row)
{
    return row >= 0 && row < S.n_rows ? &S.recs[S.rows[row]] : nullptr;
}

const char *process_name(const char *name)
{
    static const char *const table[7][2] = {
        {"window", i18n_mark("audit process", "window")},         {"machine", i18n_mark("audit process", "machine")},
        {"host", i18n_mark("audit process", "twin host")},        {"mcp", i18n_mark("audit process", "MCP server")},
        {"cli", i18n_mark("audit process", "command line")},      {"control", i18n_mark("audit process", "control port")},
        {"ai-chat", i18n_mark("audit process", "AI assistant")},
    };
    for (auto &e : table)
        if (!strcmp(name, e[0])) return i18n_gettext("audit process", e[1]);
    return name;
}

void who_text(const slg_record_t *r, char *out, size_t n)
{
    if (r->who_kind == 'u') {
        snprintf(out, n, "%s", strcmp(r->who_name, "operator") ? r->who_name : i18n_gettext("audit who", "Operator"));
        return;
    }
    bool ai = r->who_kind == 'a';
    snprintf(out, n, "%s · %s%s%s", i18n_gettext("audit who", ai ? "AI" : "System"),
             ai ? r->who_name : process_name(r->who_name), r->who_model[0] ? " / " : "", r->who_model);
}

const char *summary(const slg_record_t *r)
{
    return r->msg_loc && !strcmp(r->lang, i18n_tag()) ? r->msg_loc : r->msg;
}

const char *cat_text(const char *cat)
{
    for (int k = 1; k < 7; k++)
        if (!strcmp(cat, cat_keys[k])) return i18n_gettext("audit category", cat_texts[k]);
    return "";
}

void pretty(jb_buf *b, const json_node *v, int depth)
{
    if (v->kind == JSON_OBJECT || v->kind == JSON_ARRAY) {
        bool obj = v->kind == JSON_OBJECT;
        jb_puts(b, obj ? "{" : "[");
        for (size_t i = 0; i < v->count; i++) {
            jb_puts(b, i ? ",\n" : "\n");
            for (int d = 0; d <= depth; d++) jb_puts(b, "  ");
            if (obj) {
                jb_str(b, v->keys[i]);
                jb_puts(b, ": ");
            }
            pretty(b, v->items[i], depth + 1);
        }
        jb_puts(b, "\n");
        for (int d = 0; d < depth; d++) jb_puts(b, "  ");
        jb_puts(b, obj ? "}" : "]");
    } else if (v->kind == JSON_STRING) {
        jb_str(b, v->text);
    } else {
        jb_json(b, v);
    }
}

// One CSV field in quotes; a text cell that a spreadsheet would take for a formula gets an apostrophe.
void csv_field(FILE *f, const char *text, bool guard, bool last)
{
    fputc('"', f);
    if (guard && strchr("=+-@\t\r", text[0]) && text[0]) fputc('\'', f);
    for (const char *p = text; *p; p++) {
        if (*p == '"') fputs("\"\"", f);
        else if (*p == '\r' || *p == '\n') fputc(' ', f);
        else fputc(*p, f);
    }
    fputs(last ? "\"\r\n" : "\",", f);
}

} // namespace

void slg_open(void)
{
    audit_flush();
    fill_days();
    load_view();
}

int slg_tick(void)
{
    if (!S.follow || !S.reader) return 0;
    int before = S.total;
    if (audit_reader_more(S.reader, add_line, nullptr) < 0) {
        if (!S.day_period) fill_days();
        load_view();
        return 2;
    }
    if (S.total == before) return 0;
    filter();
    return 1;
}

void slg_end(void)
{
    free_records();
    free(S.recs);
    free(S.rows);
    free(S.days);
    jb_free(&S.detail);
    audit_reader_close(S.reader);
    int rev = S.rev;
    S = slg_state{};
    S.follow = true;
    S.rev = rev + 1;
}

const char *slg_label(int index)
{
    static const char *const texts[11] = {
        "", i18n_mark("audit log", "Date"), i18n_mark("audit log", "Severity"), i18n_mark("audit log", "Category"), i18n_mark("audit log", "Who"), i18n_mark("audit log", "Find"), i18n_mark("audit log", "Show all"), i18n_mark("audit log", "Follow"), i18n_mark("audit log", "Export…"), i18n_mark("audit log", "Verify"), i18n_mark("audit log", "Open folder")};
    if (index < 0 || index > 10) return "";
    return index ? i18n_gettext("audit log", texts[index]) : i18n_gettext(nullptr, "Audit log (who did what, when, on which machine)");
}

int slg_days(void) { return S.n_days + 1; }

const char *slg_day(int entry)
{
    static char buf[4][11];
    static int next;
    if (entry == 0) return i18n_gettext("audit log", "Last 24 hours");
    if (entry < 0 || entry > S.n_days) return "";
    char *out = buf[next++ & 3];
    snprintf(out, 11, "%.10s", S.days[entry - 1] + 6);
    return out;
}

int slg_day_chosen(void) { return S.chosen; }

void slg_choose_day(int entry)
{
    if (entry < 0 || entry > S.n_days) return;
    S.chosen = entry;
    load_view();
}

int slg_filter_items(int f) { return f == 0 ? 3 : f == 1 ? 7 : f == 2 ? 4 : 0; }

const char *slg_filter_item(int f, int entry)
{
    if (entry < 0 || entry >= slg_filter_items(f)) return "";
    if (f == 0) return i18n_gettext("audit log", sev_texts[entry]);
    if (f == 1) return i18n_gettext("audit category", cat_texts[entry]);
    return i18n_gettext("audit who", who_texts[entry]);
}

int slg_filter(int f) { return f >= 0 && f < 3 ? S.filter[f] : 0; }

void slg_set_filter(int f, int entry)
{
    if (f < 0 || f > 2 || entry < 0 || entry >= slg_filter_items(f)) return;
    S.filter[f] = entry;
    filter();
}

void slg_search(const char *text)
{
    put(S.search, sizeof S.search, text ? text : "");
    filter();
}

const char *slg_search_text(void) { return S.search; }

void slg_show_all(void)
{
    S.filter[0] = S.filter[1] = S.filter[2] = 0;
    S.search[0] = 0;
    S.corr[0] = 0;
    filter();
}

int slg_same_call(int row)
{
    const slg_record_t *r = row_rec(row);
    if (!r || !r->corr[0]) return 0;
    snprintf(S.corr, sizeof S.corr, "%s", r->corr);
    filter();
    return 1;
}

bool slg_one_call(void) { return S.corr[0] != 0; }
void slg_follow(bool on) { S.follow = on; }
bool slg_following(void) { return S.follow; }

const char *slg_column(int column)
{
    static const char *const heads[7] = {i18n_mark("audit log column", "Time"), i18n_mark("audit log column", "Severity"), i18n_mark("audit log column", "Category"), i18n_mark("audit log column", "Who"), i18n_mark("audit log column", "Machine"), i18n_mark("audit log column", "Event"), i18n_mark("audit log column", "Summary")};
    return column >= 0 && column < 7 ? i18n_gettext("audit log column", heads[column]) : "";
}

int slg_column_width(int column)
{
    static const int widths[7] = {120, 44, 44, 170, 70, 180, 492};
    return column >= 0 && column < 7 ? widths[column] : 0;
}

const char *slg_column_fit(int column, int i)
{
    if (column < 0 || column > 6 || i < 0) return nullptr;
    if (i == 0) return slg_column(column);
    if (column == 0 && i == 1) return "00-00 00:00:00.000";
    if (column == 1 && i <= 2) return i18n_gettext("audit log", i == 1 ? "Error" : "Warning");
    if (column == 2 && i <= 6) return i18n_gettext("audit category", cat_texts[i]);
    return nullptr;
}

int slg_rows(void) { return S.n_rows; }
int slg_total(void) { return S.total; }

const char *slg_cell(int row, int column)
{
    static char buf[2][400];
    static int next;
    const slg_record_t *r = row_rec(row);
    if (!r) return "";
    switch (column) {
    case 0: {
        size_t len = strlen(r->ts);
        if (len < 12) return r->ts;
        char *out = buf[next++ & 1];
        // ISO stamps: the month at byte 5, the time of day at byte 11.
        if (S.day_period) snprintf(out, sizeof buf[0], "%.12s", r->ts + 11);
        else snprintf(out, sizeof buf[0], "%.5s %.12s", r->ts + 5, r->ts + 11);
        return out;
    }
    case 1:
        return r->sev == 'e' ? i18n_gettext("audit log", "Error") : r->sev == 'w' ? i18n_gettext("audit log", "Warning") : "·";
    case 2: return cat_text(r->cat);
    case 3: {
        char *out = buf[next++ & 1];
        who_text(r, out, sizeof buf[0]);
        return out;
    }
    case 4: return r->mc;
    case 5: return r->act;
    case 6: return summary(r);
    default: return "";
    }
}

int slg_row_flags(int row)
{
    const slg_record_t *r = row_rec(row);
    if (!r) return 0;
    return (r->who_kind == 'a' ? 1 : 0) + (r->sev == 'e' ? 4 : r->sev == 'w' ? 2 : 0);
}

const char *slg_detail(int row)
{
    jb_free(&S.detail);
    S.detail = jb_buf{};
    const slg_record_t *r = row_rec(row);
    if (!r) return "";
    json_node *v = json_parse(r->raw, nullptr, 0);
    if (v) pretty(&S.detail, v, 0);
    else jb_puts(&S.detail, r->raw);
    json_free(v);
    return S.detail.text ? S.detail.text : "";
}

const char *slg_status(void)
{
    fresh_status();
    return S.status;
}

int slg_rev(void)
{
    fresh_status();
    return S.rev;
}

slg_save_dialog_t slg_export_dialog(void)
{
    return {"", i18n_gettext(nullptr, "Audit log.csv"), "csv", i18n_gettext(nullptr, "CSV (*.csv)"), "*.csv"};
}

int slg_export(const char *path)
{
    if (!path || !*path) return 0;
    FILE *f = fopen(path, "wb");
    if (!f) return 0;
    fputs("\xEF\xBB\xBFtime,severity,category,who,machine,action,message,correlation\r\n", f);
    char who[400];
    for (int i = 0; i < S.n_rows; i++) {
        const slg_record_t *r = &S.recs[S.rows[i]];
        char sev[2] = {r->sev, 0};
        who_text(r, who, sizeof who);
        csv_field(f, r->ts, false, false);
        csv_field(f, sev, false, false);
        csv_field(f, r->cat, false, false);
        csv_field(f, who, true, false);
        csv_field(f, r->mc, true, false);
        csv_field(f, r->act, true, false);
        csv_field(f, summary(r), true, false);
        csv_field(f, r->corr, false, true);
    }
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) {
        remove(path);
        return 0;
    }
    tr_snprintf(S.status, sizeof S.status,
                i18n_ngettext(nullptr, "Exported %d record to %s", "Exported %d records to %s", (uint64_t)S.n_rows),
                S.n_rows, path);
    S.serial = i18n_serial();
    S.rev++;
    return 1;
}

void slg_verify(void)
{
    audit_flush();
    S.check = audit_check_result{};
    audit_check(&S.check);
    S.checked = true;
    make_status();
}

bool slg_verify_ok(void) { return S.checked && S.check.found && S.check.mismatches == 0; }

const char *slg_verify_text(void)
{
    if (S.checked && S.serial != i18n_serial()) make_status();
    return S.verdict;
}

const char *slg_folder(void)
{
    const char *dir = audit_dir();
    return dir ? dir : "";
}

const char *slg_test_process_names(void)
{
    static char out[200];
    char a[400], b[400];
    slg_record_t r = {};
    r.who_kind = 's';
    snprintf(r.who_name, sizeof r.who_name, "host");
    who_text(&r, a, sizeof a);
    if (!strstr(a, i18n_gettext("audit process", "twin host"))) {
        snprintf(out, sizeof out, "%s", a);
        return out;
    }
    snprintf(r.who_name, sizeof r.who_name, "kernel-x");
    who_text(&r, a, sizeof a);
    r.who_kind = 'a';
    snprintf(r.who_name, sizeof r.who_name, "window");
    who_text(&r, b, sizeof b);
    if (strstr(a, "kernel-x") && strstr(b, " · window")) return "";
    snprintf(out, sizeof out, "%.90s | %.90s", a, b);
    return out;
}
