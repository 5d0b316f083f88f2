// An AI's answer and the AI clients' configuration files, both outside bytes: any answer gives no
// program or one ending in a single line feed with no carriage return; any Claude Desktop file is
// refused or merged into JSON whose root is an object holding our entry; any Codex file merges
// into a text ending in our section. The first byte picks the reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/json.h"
#include "studio/studio_ai.h"
#include "studio/studio_ai_clients.h"
#include "studio/studio_ai_copy.h"

namespace {

std::string fuzz_folder(void)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/kr5-fuzz-sai-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        sai_test_dir(dir.c_str());
    }
    return dir;
}

std::string fuzz_read(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

void fuzz_answer(const std::string &text)
{
    char *p = sai_extract_program(text.c_str());
    if (p) {
        size_t n = strlen(p);
        if (!n || p[n - 1] != '\n' || (n > 1 && p[n - 2] == '\n') || strchr(p, '\r')) abort();
    }
    free(p);
}

void fuzz_file(int kind, const std::string &text)
{
    std::string dir = fuzz_folder(), file = dir + (kind == 0 ? "/claude_desktop_config.json" : "/config.toml");
    FILE *f = fopen(file.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    char msg[2000];
    int done = sai_client_run(kind, msg, sizeof msg);
    std::string now = fuzz_read(file);
    if (!done) {
        if (now != text || !msg[0]) abort();   // a refusal leaves the file as it was
        return;
    }
    if (kind == 1) {
        if (now.size() < 8 || now.compare(now.size() - 8, 8, "--mcp\"]\n")) abort();
        return;
    }
    char err[300];
    json_node *root = json_parse(now.c_str(), err, sizeof err);
    bool ours = false;
    for (size_t i = 0; root && root->kind == JSON_OBJECT && i < root->count; i++)
        if (!strcmp(root->keys[i], "mcpServers")) ours = ours || json_get(root->items[i], "ferrowvale");
    if (!ours) abort();
    json_free(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 100000) return 0;
    std::string text((const char *)data + 1, size - 1);
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));   // a C text either way
    switch (data[0] % 3) {
    case 0: fuzz_answer(text); break;
    case 1: fuzz_file(0, text); break;
    default: fuzz_file(1, text); break;
    }
    return 0;
}
