// Build-time converter of the Hershey single-stroke fonts (Debian's hershey-fonts-data .jhf files)
// into the glyph tables of the CAM's stroke text: 96 glyphs per font for codes 32 to 127, each
// kept in the Hershey text encoding (bounds pair, then point pairs, " R" lifting the pen).
// Usage: make_hershey OUT NAME=FILE... A missing file gives empty glyphs, which the text reader
// refuses character by character.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_glyphs(const char *path, std::vector<std::string> &out)
{
    FILE *f = fopen(path, "r");
    if (!f) return false;
    std::string pending;
    char line[4096];
    // A glyph is five columns of number, three of pair count, then 2 x count characters; long
    // glyphs may continue on the next lines.
    while (fgets(line, sizeof line, f) && out.size() < 96) {
        line[strcspn(line, "\r\n")] = 0;
        pending += line;
        if (pending.size() < 8) continue;
        int pairs = atoi(pending.substr(5, 3).c_str());
        if ((int)pending.size() - 8 < 2 * pairs) continue;
        out.push_back(pending.substr(8, (size_t)(2 * pairs)));
        pending.clear();
    }
    fclose(f);
    return out.size() == 96;
}

void put_c_string(FILE *o, const std::string &s)
{
    fputc('"', o);
    for (char c : s) {
        if (c == '"' || c == '\\') fputc('\\', o);
        fputc(c, o);
    }
    fputc('"', o);
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: make_hershey OUT NAME=FILE...\n");
        return 2;
    }
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *o = fopen(tmp.c_str(), "w");
    if (!o) {
        fprintf(stderr, "make_hershey: cannot write %s\n", tmp.c_str());
        return 1;
    }
    fprintf(o, "// Made by make_hershey from the Hershey font files; not edited by hand.\n");
    for (int i = 2; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (!eq) {
            fprintf(stderr, "make_hershey: expected NAME=FILE: %s\n", argv[i]);
            fclose(o);
            return 2;
        }
        std::string name(argv[i], (size_t)(eq - argv[i]));
        std::vector<std::string> glyphs;
        if (!read_glyphs(eq + 1, glyphs)) {
            fprintf(stderr, "make_hershey: %s is missing or not 96 glyphs: its text cannot be drawn\n", eq + 1);
            glyphs.assign(96, "");
        }
        fprintf(o, "extern const char *const cam_font_%s[96];\nconst char *const cam_font_%s[96] = {\n",
                name.c_str(), name.c_str());
        for (const std::string &g : glyphs) {
            fputs("    ", o);
            put_c_string(o, g);
            fputs(",\n", o);
        }
        fputs("};\n", o);
    }
    if (fclose(o) != 0 || rename(tmp.c_str(), argv[1]) != 0) {
        fprintf(stderr, "make_hershey: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
