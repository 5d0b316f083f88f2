// The manual's readers: any bytes as a language's index, search index and page load or are
// refused; a search of the input's first line never writes a snippet over its size or cuts a
// character the text had whole; page text and page HTML always end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "manual/studio_help.h"

static std::string fzm_dir;

static void fzm_put(const std::string &name, const std::string &text)
{
    std::string path = fzm_dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char t[] = "/tmp/kr5-fuzz-manual-XXXXXX";
    if (!mkdtemp(t)) abort();
    fzm_dir = t;
    if (mkdir((fzm_dir + "/en").c_str(), 0700)) abort();
    fzm_put("manifest.json", "{\"languages\":[\"en\"]}");
    setenv("FERROWVALE_MANUAL_DIR", fzm_dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    size_t line = text.find('\n');
    std::string query = text.substr(0, line), body = line == std::string::npos ? "" : text.substr(line + 1);
    char *plain = shp_page_text(body.c_str());
    free(plain);
    fzm_put("en/index.json", body);
    fzm_put("en/search.json", body);
    fzm_put("en/p.html", body);
    shp_free();
    if (!shp_load("en")) return 0;
    shp_hit_t hits[4];
    int n = shp_search(query.c_str(), hits, 4, nullptr, nullptr);
    for (int i = 0; i < n; i++)
        if (strlen(hits[i].snippet) > 359) abort();
    const char *names[] = {"note-bg", query.c_str()}, *values[] = {"#0B2A35", "@x@"};
    free(shp_page_html("p.html", names, values, 2, query.c_str(), "#FFE58F"));
    char crumb[600];
    shp_crumb(query.c_str(), query.c_str(), crumb, sizeof crumb);
    shp_help(query.c_str());
    return 0;
}
