// The CAM job tools: job_get reads the job program_generate or the window's CAM page kept with a
// program version and numbers its operations, set-up by set-up, so that a client can name them.
#include "ai/ai_job_tools.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ai/ai_helpers.h"
#include "cam/cam_job.h"
#include "foundation/json.h"

enum { JOB_WORDS = 160, JOB_SUMMARY = 1000, JOB_LISTED = 12 };

static const char job_note[] =
    "job_edit changes it and generates it again as the next version: {feature: k, set: {...}} a value of operation k "
    "(null removes it), {feature: k, remove: true}, {insert: k, op: {...}} a new one before k, {set: {...}} the job's "
    "own values (tool, tools, material, cutting, safe_z, title ...); setup: s in each for a job in setups";

// Appends to a line already started, cutting it where it is full.
static void job_words_add(char *out, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void job_words_add(char *out, size_t size, const char *fmt, ...)
{
    size_t used = strlen(out);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out + used, size - used, fmt, ap);
    va_end(ap);
}

// At most n bytes of a text, never ending inside a UTF-8 sequence.
static int job_utf8_cut(const char *text, int n)
{
    int len = (int)strnlen(text, (size_t)n + 1);
    if (len <= n) return len;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

static bool job_has_num(json_node *f, const char *key, double *v)
{
    json_node *n = json_get(f, key);
    if (!n || n->kind != JSON_NUMBER || !std::isfinite(n->number)) return false;
    *v = n->number;
    return true;
}

static void job_words_what(json_node *f, char *out, size_t size, bool *circle)
{
    json_node *geometry = json_get(f, "geometry"), *shape = json_get(f, "shape"), *text = json_get(f, "text");
    json_node *points = json_get(f, "points");
    *circle = false;
    if (geometry && geometry->kind == JSON_STRING) {
        job_words_add(out, size, " %.*s", job_utf8_cut(geometry->text, 40), geometry->text);
    } else if (shape && shape->kind == JSON_STRING) {
        double d = NAN, cx = 0, cy = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        if (!strcmp(shape->text, "circle")) {
            *circle = true;
            job_has_num(f, "d", &d), job_has_num(f, "cx", &cx), job_has_num(f, "cy", &cy);
            job_words_add(out, size, " circle D%g at X%g Y%g", d, cx, cy);
        } else if (!strcmp(shape->text, "rect")) {
            job_has_num(f, "x0", &x0), job_has_num(f, "x1", &x1), job_has_num(f, "y0", &y0), job_has_num(f, "y1", &y1);
            job_words_add(out, size, " rectangle X%g..%g Y%g..%g", x0, x1, y0, y1);
        } else {
            job_words_add(out, size, " %.*s", job_utf8_cut(shape->text, 20), shape->text);
        }
    } else if (text && text->kind == JSON_STRING) {
        job_words_add(out, size, " \"%.*s\"", job_utf8_cut(text->text, 30), text->text);
    } else if (points && points->kind == JSON_ARRAY) {
        job_words_add(out, size, " at %d point(s)", (int)points->count);
    }
}

void job_op_words(json_node *f, char *out, size_t size)
{
    if (!size) return;
    if (size > (size_t)JOB_WORDS) size = JOB_WORDS;
    json_node *op = json_get(f, "op");
    snprintf(out, size, "%s", op && op->kind == JSON_STRING ? op->text : "?");
    bool circle;
    job_words_what(f, out, size, &circle);
    json_node *d = json_get(f, "d"), *fit = json_get(f, "fit"), *tool = json_get(f, "tool");
    double v;
    if (d && !circle) {
        if (d->kind == JSON_NUMBER) job_words_add(out, size, " D%g", d->number);
        else if (d->kind == JSON_STRING) job_words_add(out, size, " D%.*s", job_utf8_cut(d->text, 20), d->text);
    }
    if (job_has_num(f, "depth", &v)) job_words_add(out, size, ", %g mm deep", v);
    if (fit && fit->kind == JSON_STRING) job_words_add(out, size, ", %.*s", job_utf8_cut(fit->text, 10), fit->text);
    if (tool && tool->kind == JSON_STRING) job_words_add(out, size, " (%.*s)", job_utf8_cut(tool->text, 30), tool->text);
    else if (tool && tool->kind == JSON_NUMBER) job_words_add(out, size, " (T%g)", tool->number);
}

// The operations array and the summary of the first twelve; the number of operations.
static int job_operations(jb_buf *b, json_node *job, char *summary, size_t size)
{
    json_node *setups = json_get(job, "setups");
    bool in_setups = setups && setups->kind == JSON_ARRAY;
    size_t groups = in_setups ? setups->count : 1;
    int n = 0;
    summary[0] = 0;
    jb_puts(b, "[");
    for (size_t s = 0; s < groups; s++) {
        json_node *features = json_get(in_setups ? setups->items[s] : job, "features");
        for (size_t k = 0; features && features->kind == JSON_ARRAY && k < features->count; k++) {
            char words[JOB_WORDS];
            job_op_words(features->items[k], words, sizeof words);
            json_node *op = json_get(features->items[k], "op");
            jb_puts(b, n ? ",{" : "{");
            if (in_setups) jb_putf(b, "\"setup\":%d,", (int)s + 1);
            jb_putf(b, "\"feature\":%d,\"op\":", (int)k + 1);
            jb_str(b, op && op->kind == JSON_STRING ? op->text : "?");
            jb_puts(b, ",\"words\":");
            jb_str(b, words);
            jb_puts(b, "}");
            n++;
            if (n > JOB_LISTED) continue;
            const char *sep = n > 1 ? "; " : "";
            if (in_setups) job_words_add(summary, size, "%s%d.%d %s", sep, (int)s + 1, (int)k + 1, words);
            else job_words_add(summary, size, "%s%d %s", sep, (int)k + 1, words);
        }
    }
    jb_puts(b, "]");
    if (n > JOB_LISTED) {
        char tail[48];
        int len = snprintf(tail, sizeof tail, "; ... (%d in all)", n);
        size_t room = size - 1 - (size_t)len;
        if (strlen(summary) > room) summary[job_utf8_cut(summary, (int)room)] = 0;
        job_words_add(summary, size, "%s", tail);
    }
    return n;
}

int t_job_get(ai_call *c)
{
    const char *name = arg_str(c->args, "name", "");
    if (!name[0])
        return fail(c, "job_get wants name: a program program_generate or the window's CAM page made "
                       "(program_versions lists the programs)");
    if (!file_name_ok(name))
        return fail(c, "name: letters, digits, blanks, . _ - only (at most 100, not beginning with a dot, no \"..\")");
    int version = (int)arg_num(c->args, "version", 0);
    cam_job_meta_t meta;
    char err[700] = "";
    json_node *job = cam_job_load(name, version, &meta, err, sizeof err);
    if (!job)
        return fail(c, "program %s: %s - a program written line by line has no CAM job; program_generate keeps one "
                       "with every version it makes", name, err);
    jb_buf *b = &c->out;
    jb_puts(b, "{\"name\":");
    jb_str(b, name);
    jb_putf(b, ",\"version\":%d,\"program_version\":%d,\"time\":", meta.version, meta.program);
    jb_str(b, meta.time);
    jb_puts(b, ",\"author\":");
    jb_str(b, meta.author);
    jb_puts(b, ",\"versions\":");
    jb_buf list = {};
    cam_job_list(name, &list);
    jb_puts(b, list.len ? list.text : "[]");
    jb_free(&list);
    jb_puts(b, ",\"job\":");
    jb_json(b, job);
    jb_puts(b, ",\"operations\":");
    char summary[JOB_SUMMARY + 1];
    int n = job_operations(b, job, summary, sizeof summary);
    jb_puts(b, ",\"note\":");
    jb_str(b, job_note);
    jb_puts(b, "}");
    json_node *setups = json_get(job, "setups");
    bool in_setups = setups && setups->kind == JSON_ARRAY;
    say(c, "%s: its CAM job%s (version %d, %s%s%s) - %d operation(s): %s. job_edit changes it and generates it again.",
        name, in_setups ? " in setups" : "", meta.version, meta.author[0] ? meta.author : "?", meta.time[0] ? ", " : "",
        meta.time, n, summary);
    json_free(job);
    return 1;
}
