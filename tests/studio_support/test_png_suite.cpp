// The PNG reader on Debian's PNG test images against two peers in one run: Pillow's pixels
// (brought to the viewer's rules by png_expect.py) and netpbm's pngtopnm, colour and alpha
// apart. The files the reader refuses must be the damaged ones, each with its sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "foundation/img.h"
#include "png_make.h"
#include "studio_support/png_read.h"
#include "test_files.h"

namespace {

std::vector<std::string> suite_files()
{
    std::vector<std::string> out;
    for (const char *sub : {"/pngsuite", "/pngsuite/interlaced", "/testpngs", "/testpngs/crashers"}) {
        std::string dir = std::string(PNG_SUITE_DIR) + sub;
        DIR *d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A binary PNM (P5 or P6) as 8-bit samples by the rule of the viewer (the high byte of 16 bits,
// small maxvals scaled to 255); false when it is none.
bool suite_pnm(const std::string &s, int *w, int *h, int *chans, std::vector<int> *v)
{
    int maxval = 0, used = 0;
    char kind = 0;
    if (sscanf(s.c_str(), "P%c %d %d %d%n", &kind, w, h, &maxval, &used) != 4 || (kind != '5' && kind != '6'))
        return false;
    *chans = kind == '6' ? 3 : 1;
    size_t at = (size_t)used + 1, n = (size_t)*w * *h * *chans, wide = maxval > 255 ? 2 : 1;
    if (s.size() < at + n * wide) return false;
    v->resize(n);
    for (size_t i = 0; i < n; i++) {
        int x = (uint8_t)s[at + i * wide];
        (*v)[i] = wide == 2 ? x : maxval == 255 ? x : x * 255 / maxval;
    }
    return true;
}

// pngtopnm's picture (N.pnm, and N.alpha for the kinds with an alpha channel) composed over the
// grey as the viewer does; empty when it could not read it.
std::vector<uint8_t> suite_netpbm(const std::string &dir, size_t n, int colour_type)
{
    int w, h, ch, aw, ah, ach;
    std::vector<int> c, a;
    auto text = [&](const char *ext) {
        std::vector<uint8_t> b = file_bytes(dir + "/" + std::to_string(n) + ext);
        return std::string(b.begin(), b.end());
    };
    if (!suite_pnm(text(".pnm"), &w, &h, &ch, &c)) return {};
    bool alpha = colour_type == 4 || colour_type == 6;
    if (alpha && (!suite_pnm(text(".alpha"), &aw, &ah, &ach, &a) || aw != w)) return {};
    static const int bg[3] = {232, 234, 237};
    std::vector<uint8_t> out((size_t)w * h * 3);
    for (size_t p = 0; p < (size_t)w * h; p++)
        for (int k = 0; k < 3; k++) {
            int v = c[p * ch + (ch == 3 ? k : 0)], al = alpha ? a[p] : 255;
            out[p * 3 + k] = (uint8_t)(al == 255 ? v : (bg[k] * (255 - al) + v * al + 127) / 255);
        }
    return out;
}

std::string suite_base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Where the picture differs from the wanted bytes, or the empty text.
std::string suite_diff(const img_t *im, const std::vector<uint8_t> &want)
{
    if (want.size() != (size_t)im->w * im->h * 3) return "size differs";
    for (size_t i = 0; i < want.size(); i++)
        if (im->px[i] != want[i])
            return "pixel " + std::to_string(i / 3 % im->w) + "," + std::to_string(i / 3 / im->w) + " channel " +
                   std::to_string(i % 3) + ": " + std::to_string(im->px[i]) + " want " + std::to_string(want[i]);
    return "";
}

} // namespace

TEST(PngSuite, DecodesAsPillowAndNetpbmDo)
{
    std::vector<std::string> files = suite_files();
    ASSERT_GT(files.size(), 150u) << "run scripts/install-deps.sh for the PNG test images in " << PNG_SUITE_DIR;
    TempDir dir;
    // Both peers at once, pngtopnm over several processes: starting them is most of the time.
    std::string list = dir / "files", names;
    std::vector<int> kinds;
    std::string netpbm;   // the PngSuite proper only: a process a file is the time this test takes
    for (size_t n = 0; n < files.size(); n++) {
        std::vector<uint8_t> head = file_bytes(files[n]);
        kinds.push_back(head.size() > 25 ? head[25] : 0);
        names += files[n] + "\n";
        if (files[n].find("/pngsuite/pngsuite/") != std::string::npos)
            netpbm += std::to_string(n) + " " + (kinds[n] == 4 || kinds[n] == 6 ? "1 " : "0 ") + files[n] + "\n";
    }
    write_text(dir / "netpbm", netpbm);
    write_text(list, names);
    std::string cmd = "cd '" + dir.path + "' && (/usr/bin/python3 '" PNG_EXPECT_PY "' . $(cat files) > pil) & "
                      "cd '" + dir.path + "' && xargs -P 4 -L 1 sh -c 'pngtopnm \"$2\" > $0.pnm 2>/dev/null; "
                      "[ $1 = 0 ] || pngtopnm -alpha \"$2\" > $0.alpha 2>/dev/null' < netpbm; wait";
    ASSERT_EQ(0, system(cmd.c_str()));
    std::vector<uint8_t> pil_out = file_bytes(dir / "pil");
    std::string listing = "\n" + std::string(pil_out.begin(), pil_out.end());
    // The damaged files, refused whole: chunks longer than the file, an absurd width.
    auto refused = [](const std::string &name) -> std::string {
        if (name.rfind("huge_", 0) == 0) return "the PNG is cut short";
        if (name == "bad_iCCP.png") return "a PNG of 8363 x 1 pixels: none, or too big (4096 x 4096 at most)";
        return "";
    };
    int compared = 0, netpbm_compared = 0, refusals = 0;
    std::string report;
    for (size_t n = 0; n < files.size(); n++) {
        const std::string &f = files[n], name = suite_base(f);
        char msg[300] = "";
        img_t *im = siv_load(f.c_str(), msg, sizeof msg);
        std::string tag = "\n" + std::to_string(n) + " ";
        size_t at = listing.find(tag);
        bool pil = at != std::string::npos && listing.compare(at + tag.size(), 1, "-") != 0;
        if (!im) {
            if (msg != refused(name)) report += name + " refused: " + msg + "\n";
            refusals++;
            continue;
        }
        EXPECT_EQ(refused(name), "") << name << " decoded";
        if (pil) {
            std::string d = suite_diff(im, file_bytes(dir / (std::to_string(n) + ".rgb").c_str()));
            if (!d.empty()) report += name + " differs from Pillow: " + d + "\n";
            compared++;
        }
        std::vector<uint8_t> nb = suite_netpbm(dir.path, n, kinds[n]);
        if (!nb.empty()) {
            std::string d = suite_diff(im, nb);
            if (!d.empty()) report += name + " differs from pngtopnm: " + d + "\n";
            netpbm_compared++;
        }
        img_free(im);
    }
    EXPECT_EQ(report, "");
    EXPECT_EQ(refusals, 20);
    EXPECT_GT(compared, 150);
    EXPECT_GE(netpbm_compared, 50);
    printf("compared %d with Pillow, %d with pngtopnm; %d refused\n", compared, netpbm_compared, refusals);
}
