// Audit day files: any bytes as a day file verify with a count of problems and a verdict, are
// read line by line by the following reader, and are queried, without a fault; the verifier
// never counts more records, and the reader never passes more lines, than the bytes hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "foundation/audit.h"
#include "foundation/json.h"

static std::string g_dir;

static void count(const char *line, void *user)
{
    if (!line) abort();
    ++*(long *)user;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/kr5-fuzz-audit-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        g_dir = tmpl;
        audit_set_dir(g_dir.c_str());
    }
    std::string path = g_dir + "/audit-2026-12-12.jsonl";
    // A new file each time: rewriting the old one in place makes ext4 flush it to disk at close.
    unlink(path.c_str());
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    long newlines = 0;
    for (size_t i = 0; i < size; i++) newlines += data[i] == '\n';

    audit_check_result r;
    bool ok = audit_check(&r);
    if (!r.found || r.files != 1 || r.records > newlines + 1 || ok != (r.mismatches == 0)) abort();
    char verdict[2000];
    audit_check_text(&r, verdict, sizeof verdict);
    if (!memchr(verdict, 0, sizeof verdict)) abort();

    audit_reader *reader = audit_reader_open("2026-12-12", 0);
    long lines = 0;
    if (audit_reader_more(reader, count, &lines) < 0 || lines > newlines) abort();
    audit_reader_close(reader);

    jb_buf out = {};
    int matches = -1;
    audit_query(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "a", 1, 1, 5, &out, &matches);
    if (matches < 0 || !out.text || out.text[0] != '[') abort();
    jb_free(&out);
    return 0;
}
