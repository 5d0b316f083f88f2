// An in-memory file system for the test board: the thirteen file-system operations over a
// map of paths, with switches to leave out kind, control and delete, to fail reads, and a
// removable card that can be unmounted.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>

#include "test_board.h"

struct test_fs {
    struct node {
        bool dir = false;
        std::string data;
    };
    struct handle {
        std::string path;
        size_t pos = 0;
    };
    std::map<std::string, node> nodes{{"/", {true, ""}}};
    std::list<handle> handles;     // open files; those the kernel still holds go with the board
    bool mounted = true;
    bool fail_reads = false;
    bool format_ok = true;
    int creates = 0;
    std::string last_create_rest;
    uint32_t total = 4u << 20, free_bytes = 3u << 20;

    void add(const std::string &path, const std::string &data);   // parent folders too
    void mkdir(const std::string &path);
    int open_files() const { return (int)handles.size(); }
    bool has(const std::string &path) const { return nodes.count(path) != 0; }
    std::string text(const std::string &path) const;
};

struct test_fs_options {
    bool kind = true, control = true, del = true, removable = false;
};

// Fits the file system to the board; call before start().
void test_fs_fit(test_board &b, test_fs &fs, test_fs_options opt = {});
