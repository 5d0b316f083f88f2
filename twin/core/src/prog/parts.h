// Part library: one folder per part the twin made ("part.json", "workpiece.stl", "top.png"),
// beside the Reports folder, with a trash that keeps deleted records for 30 days.
#pragma once

#include <cstddef>

struct jb_buf;

// A record as listed; the members of "part.json" are written to listings as they are.
struct part_record {
    char id[200];
    char folder[1300];
};

void parts_slug(const char *name, char *buf, size_t size);   // at most 40 bytes
bool parts_id_ok(const char *id);
void parts_set_clock(double (*now)(void));   // tests: UTC seconds instead of the wall clock
bool parts_root_where(char *buf, size_t size);
bool parts_root(char *buf, size_t size);
bool parts_path(const char *id, const char *file, char *buf, size_t size);
bool parts_create(const char *name, char *id, size_t id_size, char *dir, size_t dir_size, char *msg,
                  size_t msg_size);
bool parts_write(const char *id, const char *text, char *msg, size_t msg_size);
char *parts_read(const char *id);   // the caller frees it
bool parts_abandon(const char *id);
int parts_list(int max, jb_buf *out);
int parts_trash_list(jb_buf *out);
bool parts_update(const char *id, const char *name, const char *tags_json, const char *notes, char *msg,
                  size_t msg_size);
bool parts_delete(const char *id, char *msg, size_t msg_size);
bool parts_restore(const char *id, char *msg, size_t msg_size);
