// A JSON tree that a CAM job test owns, and a node written back as compact JSON.
#pragma once

#include <string>

#include "foundation/json.h"

struct job_tree {
    json_node *n;
    explicit job_tree(const char *text) : n(json_parse(text, nullptr, 0)) {}
    explicit job_tree(json_node *node) : n(node) {}
    ~job_tree() { json_free(n); }
    job_tree(const job_tree &) = delete;
    job_tree &operator=(const job_tree &) = delete;
};

inline std::string job_text(const json_node *n)
{
    jb_buf b = {};
    jb_json(&b, n);
    std::string s = b.text ? b.text : "";
    jb_free(&b);
    return s;
}
