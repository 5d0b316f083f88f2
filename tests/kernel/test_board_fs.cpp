// The test board's in-memory file system.
#include "test_board_fs.h"

#include <string.h>

namespace {

using handle = test_fs::handle;

test_fs *fs(void *u) { return static_cast<test_board *>(u)->fs; }
handle *h(void *f) { return static_cast<handle *>(f); }

std::string parent(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "/a" gives "/" and "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

void *open_file(void *u, const char *path)
{
    test_fs *f = fs(u);
    auto it = f->nodes.find(path);
    // Handles live in a std::list, so the pointer returned stays valid while other files are
    // opened or closed.
    if (!f->mounted || it == f->nodes.end() || it->second.dir) return nullptr;
    f->handles.push_back(handle{path});
    return &f->handles.back();
}

void close_file(void *u, void *file)
{
    test_fs *f = fs(u);
    // The handle is found by address; a pointer that matches no open handle is ignored.
    for (auto it = f->handles.begin(); it != f->handles.end(); ++it)
        if (&*it == file) {
            f->handles.erase(it);
            return;
        }
}

int32_t read_file(void *u, void *file, void *buf, uint32_t len)
{
    test_fs *f = fs(u);
    if (f->fail_reads) return -1;
    auto it = f->nodes.find(h(file)->path);
    if (it == f->nodes.end()) return -1;
    const std::string &d = it->second.data;
    // A position at or past the end reads 0 bytes; otherwise at most the bytes left are copied and
    // the position moves past them.
    size_t n = h(file)->pos < d.size() ? std::min<size_t>(len, d.size() - h(file)->pos) : 0;
    memcpy(buf, d.data() + h(file)->pos, n);
    h(file)->pos += n;
    return (int32_t)n;
}

int32_t size_file(void *u, void *file) { return (int32_t)fs(u)->nodes[h(file)->path].data.size(); }

// Counts only direct children, in the map's sorted path order: for "/a" the prefix "/a/" takes
// "/a/x", skips "/a/x/y" for its further slash, and skips "/a" itself for being no longer than the
// prefix.
bool dir_entry(void *u, const char *dir, int index, char *name, int name_size, int32_t *size)
{
    test_fs *f = fs(u);
    std::string prefix = strcmp(dir, "/") ? std::string(dir) + "/" : "/";
    int i = 0;
    for (auto &[path, n] : f->nodes) {
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
            path.find('/', prefix.size()) != std::string::npos)
            continue;
        if (i++ != index) continue;
        snprintf(name, (size_t)name_size, "%s", path.c_str() + prefix.size());
        *size = n.dir ? -1 : (int32_t)n.data.size();
        return true;
    }
    // An index past the last child ends the listing.
    return false;
}

bool delete_file(void *u, const char *path)
{
    test_fs *f = fs(u);
    auto it = f->nodes.find(path);
    if (it == f->nodes.end() || it->second.dir) return false;
    f->nodes.erase(it);
    return true;
}

bool seek_file(void *u, void *file, uint32_t offset)
{
    if (offset > fs(u)->nodes[h(file)->path].data.size()) return false;
    h(file)->pos = offset;
    return true;
}

// The call is counted and `rest` kept even when it fails; an existing file is replaced by an empty
// one.
void *create_file(void *u, const char *path, const char *rest)
{
    test_fs *f = fs(u);
    f->last_create_rest = rest;
    f->creates++;
    auto p = f->nodes.find(parent(path));
    if (p == f->nodes.end() || !p->second.dir) return nullptr;
    f->nodes[path] = test_fs::node{};
    f->handles.push_back(handle{path});
    return &f->handles.back();
}

// Data is always appended at the end, whatever the handle's position, and the last two arguments
// are unused.
int32_t write_file(void *u, void *file, const uint8_t *data, uint32_t len, uint32_t, uint32_t)
{
    fs(u)->nodes[h(file)->path].data.append((const char *)data, len);
    return (int32_t)len;
}

bool make_dir(void *u, const char *path)
{
    test_fs *f = fs(u);
    // Fails if the path already exists or its parent does not.
    if (f->has(path) || !f->has(parent(path))) return false;
    f->nodes[path] = test_fs::node{true, ""};
    return true;
}

bool remove_dir(void *u, const char *path)
{
    test_fs *f = fs(u);
    std::string prefix = std::string(path) + "/";
    // Any path under the folder means it is not empty, and it is refused.
    for (auto &[p, n] : f->nodes)
        if (p.compare(0, prefix.size(), prefix) == 0) return false;
    return f->nodes.erase(path) == 1;
}

int32_t kind(void *u, const char *path)
{
    test_fs *f = fs(u);
    auto it = f->nodes.find(path);
    // -2 means no such path, and -1 means a directory.
    if (it == f->nodes.end()) return -2;
    return it->second.dir ? -1 : (int32_t)it->second.data.size();
}

bool control(void *u, int op, uint32_t *a, uint32_t *b)
{
    test_fs *f = fs(u);
    switch (op) {
    // Ops: 0 asks whether the card is mounted, 1 unmounts it, 2 reports total and free bytes, and
    // 3 formats it back to the root alone unless format_ok is cleared.
    case 0: return f->mounted;
    case 1: f->mounted = false; return true;
    case 2: *a = f->total; *b = f->free_bytes; return f->mounted;
    case 3:
        if (!f->format_ok) return false;
        f->nodes = {{"/", {true, ""}}};
        return true;
    default: return false;
    }
}

} // namespace

void test_fs::mkdir(const std::string &path)
{
    // Recursion creates the ancestors first; the root always exists.
    if (path.empty() || path == "/") return;
    mkdir(parent(path));
    nodes[path] = node{true, ""};
}

void test_fs::add(const std::string &path, const std::string &data)
{
    mkdir(parent(path));
    nodes[path] = node{false, data};
}

std::string test_fs::text(const std::string &path) const
{
    auto it = nodes.find(path);
    return it == nodes.end() ? "<missing>" : it->second.data;
}

void test_fs_fit(test_board &b, test_fs &f, test_fs_options opt)
{
    b.fs = &f;
    kn_port &p = b.port;
    p.fs_open = open_file;
    p.fs_close = close_file;
    p.fs_read = read_file;
    p.fs_size = size_file;
    p.fs_dir_entry = dir_entry;
    // Leaving out delete, kind or control lets tests drive the kernel on a board without those
    // operations.
    p.fs_delete = opt.del ? delete_file : nullptr;
    p.fs_seek = seek_file;
    p.fs_create = create_file;
    p.fs_write = write_file;
    p.fs_mkdir = make_dir;
    p.fs_rmdir = remove_dir;
    p.fs_kind = opt.kind ? kind : nullptr;
    p.fs_control = opt.control ? control : nullptr;
    p.fs_name = "SD";
    p.fs_removable = opt.removable;
}
