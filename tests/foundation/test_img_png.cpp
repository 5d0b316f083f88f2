// The zlib compressor and the PNG writer against outside peers: python3's zlib, pngcheck and a
// python3 PNG decoder; and the raw stream against our own decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/cam_zip.h"
#include "foundation/img.h"
#include "py_peer.h"

namespace {

// Runs img_zlib on the bytes, copies the returned buffer into a string and frees the C buffer.
std::string zlib_of(const std::string &in)
{
    uint8_t *out = nullptr;
    size_t len = 0;
    EXPECT_EQ(img_zlib((const uint8_t *)in.data(), in.size(), &out, &len), 1);
    // A failed call may leave out null; the empty literal keeps the copy well-defined in that
    // case.
    std::string s(out ? (const char *)out : "", len);
    free(out);
    return s;
}

// Same seed, same bytes: each step advances a 32-bit linear congruential state and keeps bits 23
// to 30, skipping the low bits, which repeat with short periods.
std::string noise(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    for (char &c : s) c = (char)((seed = seed * 1103515245u + 12345u) >> 23);
    return s;
}

// Rows as a PNG writer hands them over: a filter byte, then Sub-filtered smooth pixels.
std::string picture_rows(int w, int h)
{
    std::string s;
    for (int y = 0; y < h; y++) {
        s += (char)1;
        // The first pixel of a row holds x*40+y; later bytes are Sub deltas of 3 where (x/3 + y/7)
        // % 5 == 0, else 0. For y = 0, pixel 5 (bytes 15 to 17) gets 3 and pixels 1 to 4 get 0,
        // and the pattern shifts every 7 rows.
        for (int x = 0; x < w * 3; x++) s += (char)(x < 3 ? (x * 40 + y) : ((x / 3 + y / 7) % 5 == 0 ? 3 : 0));
    }
    return s;
}

// LSB-first bits of a deflate stream, enough to read a dynamic block's code lengths.
struct BitIn {
    const std::string &s;
    size_t bit = 0;
    unsigned get(int n)
    {
        unsigned v = 0;
        // Stream bit k is bit k%8 of byte k/8, and the i-th bit read lands at bit i of the result,
        // the way deflate packs header fields and extra bits; callers must stay inside s.
        for (int i = 0; i < n; i++, bit++) v |= ((unsigned)(uint8_t)s[bit / 8] >> (bit % 8) & 1u) << i;
        return v;
    }
};

// Kraft sum of a set of code lengths, in units of 2^-15: 32768 for a complete code.
long kraft(const std::vector<int> &lens)
{
    long k = 0;
    // Each nonzero length l adds 2^(15-l); deflate lengths are at most 15. Example: lengths {1, 2,
    // 2} give 16384 + 8192 + 8192 = 32768, a complete code, while {1, 2} gives only 24576.
    for (int l : lens)
        if (l) k += 1L << (15 - l);
    return k;
}

}  // namespace

TEST(ImgZlib, StreamsInflateToTheInputInPythonAndInOurDecoder)
{
    std::string text;
    // 2000 short lines whose numbers cycle with periods 97 and 301, giving many repeated
    // substrings at varying distances.
    for (int i = 0; i < 2000; i++) text += "G1 X" + std::to_string(i % 97) + ".125 Y" + std::to_string(i * 7 % 301) + " F800\n";
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"one byte", "Q"},
        {"text", text},
        {"random", noise(200000, 7)},
        {"picture rows", picture_rows(300, 200)},
        {"zeros", std::string(100000, '\0')},
        {"long repeats", text + noise(70000, 3) + text},
    };
    Scratch dir;
    std::string names;
    for (size_t i = 0; i < cases.size(); i++) {
        const std::string &in = cases[i].second;
        std::string z = zlib_of(in);
        // A zlib stream is at least a 2-byte header and a 4-byte Adler-32 trailer, even for empty
        // input.
        ASSERT_GE(z.size(), 6u) << cases[i].first;
        // 0x78 marks deflate with a 32 KiB window, and 0x7801 = 30721 = 31 * 991 passes zlib's
        // check that the two header bytes form a multiple of 31.
        EXPECT_EQ((uint8_t)z[0], 0x78) << cases[i].first;
        EXPECT_EQ((uint8_t)z[1], 0x01) << cases[i].first;
        // Filled with 1s, so the all-zero case passes only if the decoder really writes every
        // byte.
        std::string back(in.size(), '\1');
        char msg[200] = "";
        // Header and trailer are cut off, so cam_inflate gets the bare deflate data with in.size()
        // bytes of room; on failure it writes its reason into msg.
        EXPECT_EQ(cam_inflate((const uint8_t *)z.data() + 2, z.size() - 6, (uint8_t *)back.data(), back.size(),
                              msg, sizeof msg), 1)
            << cases[i].first << ": " << msg;
        EXPECT_TRUE(back == in) << cases[i].first;
        // Each stream goes to its own file, c0 to c6, and the quoted paths are gathered as
        // arguments for a single python3 run.
        write_file(dir / ("c" + std::to_string(i)).c_str(), z);
        names += " '" + (dir / ("c" + std::to_string(i)).c_str()) + "'";
    }
    int status = 0;
    // zlib.decompress checks the header and the Adler-32 trailer as well as the deflate data and
    // raises on any mismatch, which makes the status non-zero; each result is written beside its
    // input as .out.
    python(dir,
           "import sys, zlib\n"
           "for p in sys.argv[1:]:\n"
           "    open(p + '.out', 'wb').write(zlib.decompress(open(p, 'rb').read()))\n",
           names, &status);
    ASSERT_EQ(status, 0);
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_TRUE(read_file(dir / ("c" + std::to_string(i) + ".out").c_str()) == cases[i].second)
            << cases[i].first;
    // Compresses: the zeros become a handful of 258-byte matches.
    EXPECT_LT(zlib_of(std::string(100000, '\0')).size(), 200u);
}

TEST(ImgZlib, ARepeatedByteStillGivesCompleteCodes)
{
    // A single repeated byte uses very few symbols, so completeness of each Huffman code has to
    // hold with only a handful of entries.
    for (size_t n : {100000u, 1000000u}) {
        std::string z = zlib_of(std::string(n, 'a'));
        BitIn in{z};
        // Skips the two zlib header bytes; the deflate block header starts at bit 16.
        in.bit = 16;
        ASSERT_EQ(in.get(1), 1u);   // one final block
        // BTYPE 2 means the Huffman codes are sent inside the block, which is what lets their
        // lengths be checked here.
        ASSERT_EQ(in.get(2), 2u) << "a dynamic block";
        // Counts of literal/length codes, distance codes and code-length codes, each stored minus
        // its minimum.
        int hlit = (int)in.get(5) + 257, hdist = (int)in.get(5) + 1, hclen = (int)in.get(4) + 4;
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::vector<int> cl(19, 0);
        // Code-length code lengths are 3 bits each, in deflate's fixed order; entries past hclen
        // stay 0.
        for (int i = 0; i < hclen; i++) cl[order[i]] = (int)in.get(3);
        EXPECT_EQ(kraft(cl), 32768);
        // Canonical decoding of the code-length symbols, one bit at a time.
        std::vector<int> lens;
        while ((int)lens.size() < hlit + hdist) {
            int code = 0, sym = -1;
            // Codes are matched most significant bit first, one more bit per round, up to the
            // 7-bit maximum of the code-length code.
            for (int l = 1; l <= 7 && sym < 0; l++) {
                code = code << 1 | (int)in.get(1);
                // first becomes the canonical first code of length l, ((c1 << 1) + c2) << 1 and so
                // on, where cb counts symbols of length b. Example: sym0 = 1, sym1 = 2, sym2 = 2
                // give codes 0, 10 and 11.
                int first = 0;
                for (int b = 1; b < l; b++) {
                    for (int s = 0; s < 19; s++) first += cl[s] == b;
                    first <<= 1;
                }
                int k = 0;
                // Symbols of length l take first, first + 1, ... in symbol order; k only advances
                // for them, because k++ is evaluated only when cl[s] == l.
                for (int s = 0; s < 19 && sym < 0; s++)
                    if (cl[s] == l && first + k++ == code) sym = s;
            }
            ASSERT_GE(sym, 0);
            // 0 to 15 are lengths; 16 repeats the previous length 3 to 6 times (2 extra bits), 17
            // gives 3 to 10 zeros (3 bits), 18 gives 11 to 138 zeros (7 bits).
            if (sym < 16) lens.push_back(sym);
            else if (sym == 16) lens.insert(lens.end(), 3 + in.get(2), lens.back());
            else if (sym == 17) lens.insert(lens.end(), 3 + in.get(3), 0);
            else lens.insert(lens.end(), 11 + in.get(7), 0);
        }
        // Repeats may run across the boundary, so the lengths are read as one sequence and split
        // here: the first hlit for literals/lengths, the rest for distances.
        std::vector<int> lit(lens.begin(), lens.begin() + hlit), dist(lens.begin() + hlit, lens.end());
        EXPECT_EQ(kraft(lit), 32768) << n;
        EXPECT_EQ(kraft(dist), 32768) << n;
    }
}

TEST(ImgPng, PicturesPassPngcheckAndDecodeToTheCanvas)
{
    Scratch dir;
    std::vector<img_t *> pics;
    pics.push_back(img_new(1, 1, 0x336699));
    // A canvas drawn with many different calls, so its rows are neither uniform nor random.
    img_t *a = img_new(157, 93, 0xF4F4F0);
    img_zbuffer(a);
    img_line(a, 0x202080, 3, 4, 150, 88, 2.5);
    img_line_a(a, 0xC00000, 150, 5, 10, 80, 0.7, 0.6);
    double phase = 0;
    img_dashed(a, 0x008000, &phase, 5, 60, 150, 60, 1.5, 6, 3);
    img_disc(a, 0xFFCC00, 0x000000, 40, 40, 15.3, 2);
    const img_pt star[5] = {{100, 10}, {120, 70}, {70, 30}, {130, 30}, {80, 70}};
    img_polygon(a, star, 5, 0x8040C0, 0.8);
    const img_pt3 tri[3] = {{60, 80, 1}, {140, 60, 2}, {90, 20, 3}};
    img_tri(a, tri, 0x40A0A0);
    img_label(a, 1, 0xFFFFFF, 0x000000, 1, "Depth 0.25 \xC2\xB5m 90\xC2\xB0 mm\xC2\xB3 gjpqy", 78, 80);
    img_colorbar(a, "mm", nullptr, 140, 20, 148, 70, -0.2, 1.3);
    pics.push_back(a);
    // Noise fills every pixel byte; px holds w*h*3 bytes, the same count the comparison below
    // uses.
    img_t *b = img_new(300, 41, 0);
    std::string n = noise(300 * 41 * 3, 11);
    memcpy(b->px, n.data(), n.size());
    pics.push_back(b);

    for (size_t i = 0; i < pics.size(); i++) {
        ASSERT_NE(pics[i], nullptr);
        uint8_t *png = nullptr;
        size_t len = 0;
        ASSERT_EQ(img_png(pics[i], &png, &len), 1);
        std::string file((const char *)png, len);
        free(png);
        std::string path = dir / ("p" + std::to_string(i) + ".png").c_str();
        write_file(path, file);
        int status = 0;
        // pngcheck exits 0 for a file it accepts; stderr is merged so its complaint shows when it
        // does not.
        std::string said = run("pngcheck '" + path + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << said;
        // One IDAT: the file is its zlib stream plus 57 bytes.
        uint32_t idat = (uint8_t)file[33] << 24 | (uint8_t)file[34] << 16 | (uint8_t)file[35] << 8 | (uint8_t)file[36];
        EXPECT_EQ(file.substr(37, 4), "IDAT");
        EXPECT_EQ(len, idat + 57u);
        // The decoder checks the signature and every chunk CRC, joins all IDAT bodies and undoes
        // the row filters with 3 bytes per pixel, so it prints raw RGB rows; filter 0 rows are
        // left as they are.
        std::string pixels = python(dir,
            "import sys, zlib, struct\n"
            "d = open(sys.argv[1], 'rb').read()\n"
            "assert d[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
            "p, idat = 8, b''\n"
            "while p < len(d):\n"
            "    n, t = struct.unpack('>I4s', d[p:p + 8])\n"
            "    body = d[p + 8:p + 8 + n]\n"
            "    assert struct.unpack('>I', d[p + 8 + n:p + 12 + n])[0] == zlib.crc32(t + body)\n"
            "    if t == b'IHDR': w, h, depth, ct = struct.unpack('>IIBB', body[:10])\n"
            "    if t == b'IDAT': idat += body\n"
            "    p += 12 + n\n"
            "raw, s, out, prev = zlib.decompress(idat), 3 * w, bytearray(), bytearray(3 * w)\n"
            "for y in range(h):\n"
            "    f, row = raw[y * (s + 1)], bytearray(raw[y * (s + 1) + 1:(y + 1) * (s + 1)])\n"
            "    for x in range(s):\n"
            "        a = row[x - 3] if x >= 3 else 0\n"
            "        b = prev[x]\n"
            "        c = prev[x - 3] if x >= 3 else 0\n"
            "        if f == 1: row[x] = (row[x] + a) & 255\n"
            "        elif f == 2: row[x] = (row[x] + b) & 255\n"
            "        elif f == 3: row[x] = (row[x] + (a + b) // 2) & 255\n"
            "        elif f == 4:\n"
            "            q = a + b - c\n"
            "            pa, pb, pc = abs(q - a), abs(q - b), abs(q - c)\n"
            "            row[x] = (row[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255\n"
            "    out += row\n"
            "    prev = row\n"
            "sys.stdout.buffer.write(out)\n",
            "'" + path + "'", &status);
        EXPECT_EQ(status, 0);
        // The decoded bytes must equal the canvas exactly, w * h * 3 bytes row after row.
        EXPECT_TRUE(pixels == std::string((const char *)pics[i]->px, (size_t)pics[i]->w * pics[i]->h * 3))
            << "picture " << i;
        img_free(pics[i]);
    }
}
