// JSON reader and writer: every document the program reads becomes a tree of json_node records;
// every document it writes is appended piece by piece to a jb_buf, which escapes strings (always
// valid UTF-8 out) and writes numbers in one compact form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum { JSON_NULL = 0, JSON_BOOL = 1, JSON_NUMBER = 2, JSON_STRING = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

struct json_node {
    int32_t kind;
    bool flag;
    bool was_read;      // a typed getter fetched this leaf
    bool owns_tree;     // set on the root only: json_free of the root releases the whole tree
    bool heap_text;     // text is a heap block of its own (json_set_text); the tree frees it
    double number;
    char *text;
    size_t count;
    json_node **items;
    char **keys;        // objects only, parallel to items
};

struct jb_buf {
    char *text;         // NUL-terminated once anything was appended
    size_t len;
    size_t cap;
};

// ---- reading ---------------------------------------------------------------------------------
json_node *json_parse(const char *text, char *err, size_t errlen);
// A named file (a regular file only, never waited on) read whole and parsed (json_file.cpp).
json_node *json_load(const char *path, char *err, size_t errlen);
void json_free(json_node *n);   // a root releases its tree; other nodes go with their root

json_node *json_get(json_node *n, const char *key);
json_node *json_at(json_node *n, size_t index);
json_node *json_path(json_node *n, const char *path);
double json_num(json_node *n, double def);
double json_path_num(json_node *n, const char *path, double def = 0);   // json_num(json_path(...))
const char *json_str(json_node *n, const char *def = "");
bool json_flag(json_node *n, bool def);   // a boolean, or a number other than 0
// Makes a node of a parsed tree the string value; false, n unchanged, when memory ran out.
bool json_set_text(json_node *n, const char *value);

// ---- writing ---------------------------------------------------------------------------------
const char *jb_put(jb_buf *b, const void *bytes, size_t len);
void jb_puts(jb_buf *b, const char *text);
void jb_putf(jb_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void jb_strn(jb_buf *b, const void *bytes, size_t len);
void jb_str(jb_buf *b, const char *text);
void jb_num(jb_buf *b, double x);
void jb_json(jb_buf *b, const json_node *n);
void jb_base64(jb_buf *b, const void *bytes, size_t len);
char *jb_take(jb_buf *b);
void jb_free(jb_buf *b);

void json_fput_str(FILE *f, const char *text);
