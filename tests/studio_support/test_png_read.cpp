// The picture viewer's PNG reader on files made here: every colour kind brought to RGB over the
// grey, the passes of Adam7, joined and trailing data, and each refusal with its sentence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/img.h"
#include "png_make.h"
#include "studio_support/png_read.h"
#include "test_files.h"

namespace {

// Decodes a whole file with siv_decode when built and frees the picture when destroyed. msg keeps
// the reader's sentence when it refuses. px reads one pixel as three 0–255 values from the
// row-major RGB buffer, and it needs a decoded picture.
struct PngDecoded {
    img_t *im = nullptr;
    char msg[200] = "";
    explicit PngDecoded(const std::string &file)
    {
        im = siv_decode((const uint8_t *)file.data(), file.size(), msg, sizeof msg);
    }
    ~PngDecoded() { img_free(im); }
    std::vector<int> px(int x, int y) const
    {
        const uint8_t *p = im->px + ((size_t)y * im->w + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// A zlib stream of one stored block, as some writers leave small data.
std::string png_stored_zlib(const std::string &raw)
{
    // 0x78 0x01 is a zlib header whose check holds, since 0x7801 = 30721 = 31 × 991. The byte 0x01
    // opens a final stored block, followed by its length and that length's ones' complement, both
    // little-endian, then the bytes themselves and their big-endian Adler-32. The length field
    // allows at most 65535 bytes.
    std::string z("\x78\x01\x01", 3);
    z += (char)(raw.size() & 255), z += (char)(raw.size() >> 8);
    z += (char)(~raw.size() & 255), z += (char)((~raw.size() >> 8) & 255);
    z += raw;
    pngmk_be32(z, img_adler32((const uint8_t *)raw.data(), raw.size()));
    return z;
}

// Like pngmk_file, but takes the IDAT data already compressed, so a test can put in handmade or
// broken zlib streams.
std::string png_with_idat(const std::string &ihdr, const std::string &zdata, const std::string &plte = {})
{
    std::string out("\x89PNG\r\n\x1a\n", 8);
    pngmk_chunk(out, "IHDR", ihdr);
    if (!plte.empty()) pngmk_chunk(out, "PLTE", plte);
    pngmk_chunk(out, "IDAT", zdata);
    pngmk_chunk(out, "IEND", "");
    return out;
}

// A 2 × 1 8-bit RGB picture: filter byte 0, then a red pixel and a blue pixel, as the split-data
// test checks.
const std::string png_red_blue = pngmk_file(pngmk_ihdr(2, 1, 8, 2), std::string("\0\xff\0\0\0\0\xff", 7));

} // namespace

TEST(PngRead, EveryKindComesToRgbOverTheGrey)
{
    // Alpha lays colours over the grey 232, 234, 237. White at alpha 128 gives (232 × 127 + 255 ×
    // 128 + 127) / 255 = 244 in red, and alpha 0 gives the grey itself. Grey 100 at alpha 200
    // gives 128, 129, 130, and the 16-bit pair gives the same from its high bytes. For the low
    // depths, 0xa0 holds the bits 1, 0, 1 and 0x1b the 2-bit samples 0 to 3, which come out in
    // steps of 85.
    struct Row {
        const char *what;
        std::string file;
        std::vector<std::vector<int>> want;   // pixels left to right of the first row
    } rows[] = {
        {"grey and alpha", pngmk_file(pngmk_ihdr(1, 1, 8, 4), std::string("\0\x64\xc8", 3)), {{128, 129, 130}}},
        {"white at alpha 128, alpha 0",
         pngmk_file(pngmk_ihdr(2, 1, 8, 6), std::string("\0\xff\xff\xff\x80\x10\x20\x30\x00", 9)),
         {{244, 245, 246}, {232, 234, 237}}},
        {"16-bit grey and alpha takes the high bytes",
         pngmk_file(pngmk_ihdr(1, 1, 16, 4), std::string("\0\x64\x99\xc8\x01", 5)), {{128, 129, 130}}},
        {"16-bit RGB", pngmk_file(pngmk_ihdr(1, 1, 16, 2), std::string("\0\x12\xff\x34\x00\x56\x80", 7)),
         {{0x12, 0x34, 0x56}}},
        {"1-bit grey", pngmk_file(pngmk_ihdr(3, 1, 1, 0), std::string("\0\xa0", 2)), {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}}},
        {"2-bit grey", pngmk_file(pngmk_ihdr(4, 1, 2, 0), std::string("\0\x1b", 2)),
         {{0, 0, 0}, {85, 85, 85}, {170, 170, 170}, {255, 255, 255}}},
        {"palette, index past it black, tRNS ignored",
         [] {
             // Indexes 1 and 5 against a two-entry palette: 1 picks the second entry, and 5 lies
             // past the palette and comes out black. The tRNS chunk goes just before the IDAT
             // chunk's length field, 4 bytes ahead of its type, and its zero alphas must not make
             // the entries transparent.
             std::string f = pngmk_file(pngmk_ihdr(2, 1, 8, 3), std::string("\0\x01\x05", 3), std::string("\1\2\3\x40\x50\x60", 6));
             std::string t;
             pngmk_chunk(t, "tRNS", std::string("\0\0", 2));
             return f.insert(f.find("IDAT") - 4, t);
         }(),
         {{0x40, 0x50, 0x60}, {0, 0, 0}}},
        {"stored block", png_with_idat(pngmk_ihdr(1, 1, 8, 0), png_stored_zlib(std::string("\0\x2a", 2))), {{42, 42, 42}}},
    };
    for (const Row &r : rows) {
        PngDecoded d(r.file);
        ASSERT_TRUE(d.im) << r.what << ": " << d.msg;
        ASSERT_EQ(d.im->w, (int)r.want.size()) << r.what;
        for (size_t x = 0; x < r.want.size(); x++) EXPECT_EQ(d.px((int)x, 0), r.want[x]) << r.what << " at " << x;
    }
    // 4-bit grey 0 to 15: steps of 17.
    std::string raw(1, '\0');
    // Each byte packs two 4-bit samples, i in the high nibble and i + 1 in the low, so 8 bytes
    // give the 16 pixels 0 to 15.
    for (int i = 0; i < 16; i += 2) raw += (char)(i << 4 | (i + 1));
    PngDecoded g(pngmk_file(pngmk_ihdr(16, 1, 4, 0), raw));
    ASSERT_TRUE(g.im) << g.msg;
    for (int x = 0; x < 16; x++) EXPECT_EQ(g.px(x, 0), std::vector<int>(3, 17 * x));
}

TEST(PngRead, InterlacedEqualsItsTwinAndOnePixelDecodes)
{
    // Size 1 uses only the first pass. Size 3 skips the passes whose start lies past the picture,
    // and size 9 crosses an 8-pixel Adam7 block. The flat file and the interlaced file must both
    // give back px exactly.
    for (int size : {1, 3, 9}) {
        std::vector<uint8_t> px((size_t)size * size * 3);
        // i × 37 + 11 gives neighbouring bytes different values, so a pixel taken from the wrong
        // pass would show.
        for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 37 + 11);
        PngDecoded flat(pngmk_file(pngmk_ihdr(size, size, 8, 2, 0), pngmk_rgb_rows(px, size, size, false)));
        PngDecoded laced(pngmk_file(pngmk_ihdr(size, size, 8, 2, 1), pngmk_rgb_rows(px, size, size, true)));
        ASSERT_TRUE(flat.im && laced.im) << flat.msg << laced.msg;
        EXPECT_EQ(0, memcmp(flat.im->px, px.data(), px.size())) << size;
        EXPECT_EQ(0, memcmp(laced.im->px, px.data(), px.size())) << size;
    }
}

TEST(PngRead, SplitDataTrailingBytesAndChecksumsChangeNothing)
{
    // The compressed stream is split after 3 bytes over two IDAT chunks with a tEXt chunk between
    // them, so the reader must join the IDAT data across it.
    std::string raw("\0\xff\0\0\0\0\xff", 7), z = pngmk_zlib(raw);
    std::string f("\x89PNG\r\n\x1a\n", 8);
    pngmk_chunk(f, "IHDR", pngmk_ihdr(2, 1, 8, 2));
    pngmk_chunk(f, "IDAT", z.substr(0, 3));
    pngmk_chunk(f, "tEXt", std::string("Comment\0between", 15));
    pngmk_chunk(f, "IDAT", z.substr(3));
    pngmk_chunk(f, "IEND", "");
    std::string after_end = png_red_blue + "trailing bytes that are no chunk";
    // Bytes after IEND, a changed Adler-32 and a changed CRC must all still give the red and blue
    // pixels. IEND's 4-byte length and the IDAT's 4-byte CRC lie before IEND's type, which puts
    // the Adler-32's last byte 9 bytes back.
    std::string bad_adler = png_red_blue, bad_crc = png_red_blue;
    bad_adler[png_red_blue.find("IEND") - 9] ^= 0x55;   // the Adler-32 ends the IDAT data, before its CRC
    // 8 signature bytes, a 4-byte length, a 4-byte type and 13 data bytes put IHDR's CRC at byte
    // 29.
    bad_crc[29] ^= 1;                                   // IHDR's CRC
    for (const std::string &file : {f, after_end, bad_adler, bad_crc}) {
        PngDecoded d(file);
        ASSERT_TRUE(d.im) << d.msg;
        EXPECT_EQ(d.px(0, 0), (std::vector<int>{255, 0, 0}));
        EXPECT_EQ(d.px(1, 0), (std::vector<int>{0, 0, 255}));
    }
}

TEST(PngRead, RefusalsSayWhy)
{
    const std::string sig("\x89PNG\r\n\x1a\n", 8), one("\0\x2a", 2);
    std::string gap_ihdr = pngmk_ihdr(1, 1, 8, 0);
    // IHDR data runs width, height, depth, colour, compression, filter, interlace, so byte 12 sets
    // the interlace method to 2.
    gap_ihdr[12] = 2;
    std::string cut = png_red_blue;
    // Byte 11 is the low byte of IHDR's big-endian length, so the chunk claims more bytes than the
    // file holds.
    cut[8 + 3] = 100;   // IHDR claims 100 bytes
    std::string zmethod = pngmk_zlib(one);
    // 0x77 gives compression method 7 in place of deflate's 8. The second byte keeps the header
    // check: 0x7700 % 31 = 22, so 31 − 22 = 9 makes 0x7709 a multiple of 31, and only the method
    // is wrong.
    zmethod[0] = 0x77, zmethod[1] = (char)(31 - (0x7700 % 31));
    // One row of a 1 × 1 8-bit grey picture is 2 bytes, so 3 bytes are too many and 1 is too few.
    std::string long_z = pngmk_zlib(std::string("\0\x2a\x2b", 3)), short_z = pngmk_zlib(std::string("\0", 1));
    // cut_z holds the 203 bytes of a 202-pixel row, and its compressed stream is cut in half.
    std::string cut_z = pngmk_zlib(std::string(201, '\0') + "\x01\x02"); cut_z.resize(cut_z.size() / 2);
    std::string no_ihdr = sig;
    pngmk_chunk(no_ihdr, "IDAT", pngmk_zlib(one));
    pngmk_chunk(no_ihdr, "IEND", "");
    std::string no_idat = sig;
    pngmk_chunk(no_idat, "IHDR", pngmk_ihdr(1, 1, 8, 0));
    pngmk_chunk(no_idat, "IEND", "");
    // Each file must be refused with exactly its sentence. 0 and 4097 lie outside 1 to 4096. 0x78
    // 0x20 passes the header check but sets the preset-dictionary bit. 0x07 after a zlib header
    // opens a block of the reserved type 3. Filters run from 0 to 4.
    struct Row {
        std::string file;
        const char *msg;
    } rows[] = {
        {"", "not a PNG"},
        {"\x89PNG\r\n\x1a", "not a PNG"},
        {"GIF89a........................", "not a PNG"},
        {sig + "0123456", "a PNG without its header"},
        {no_ihdr, "a PNG without its header"},
        {pngmk_file(pngmk_ihdr(5, 0, 8, 0), one), "a PNG of 5 x 0 pixels: none, or too big (4096 x 4096 at most)"},
        {pngmk_file(pngmk_ihdr(4097, 1, 8, 0), one), "a PNG of 4097 x 1 pixels: none, or too big (4096 x 4096 at most)"},
        {pngmk_file(pngmk_ihdr(1, 1, 4, 2), one), "a PNG of an unknown kind (colour type 2, 4 bits)"},
        {pngmk_file(pngmk_ihdr(1, 1, 8, 3), one), "a PNG of an unknown kind (colour type 3, 8 bits, no palette)"},
        {pngmk_file(pngmk_ihdr(1, 1, 16, 3), one, "\1\2\3"), "a PNG of an unknown kind (colour type 3, 16 bits)"},
        {pngmk_file(pngmk_ihdr(1, 1, 8, 5), one), "a PNG of an unknown kind (colour type 5, 8 bits)"},
        {pngmk_file(gap_ihdr, one), "a PNG of an unknown kind (compression 0, filters 0, interlace 2)"},
        {pngmk_file(pngmk_ihdr(2, 1, 8, 2), std::string(7, '\0')).substr(0, 15), "a PNG without its header"},
        {cut, "the PNG is cut short"},
        {no_idat, "a PNG without its image data"},
        {png_with_idat(pngmk_ihdr(1, 1, 8, 0), zmethod), "the PNG's image data is not zlib"},
        {png_with_idat(pngmk_ihdr(1, 1, 8, 0), std::string("\x78\x20\0\0", 4)), "the PNG's image data is not zlib"},
        {pngmk_file(pngmk_ihdr(1, 1, 8, 0), std::string("\x05\x2a", 2)), "a scanline of the PNG has an unknown filter (5)"},
        {png_with_idat(pngmk_ihdr(1, 1, 8, 0), long_z), "the PNG's image data is damaged"},
        {png_with_idat(pngmk_ihdr(1, 1, 8, 0), short_z), "the PNG's image data is damaged"},
        {png_with_idat(pngmk_ihdr(202, 1, 8, 0), cut_z), "the PNG's image data is damaged"},
        {png_with_idat(pngmk_ihdr(1, 1, 8, 0), std::string("\x78\x01\x07\0", 4)), "the PNG's image data is damaged"},
    };
    for (const Row &r : rows) {
        PngDecoded d(r.file);
        EXPECT_FALSE(d.im) << r.msg;
        EXPECT_STREQ(d.msg, r.msg);
    }
}

TEST(PngRead, FilesAreReadWholeOrRefused)
{
    TempDir dir;
    char msg[300];
    // len starts at 7 so the test sees read_file set it to 0 on failure.
    size_t len = 7;
    EXPECT_FALSE(read_file("", &len, msg, sizeof msg));
    EXPECT_STREQ(msg, "cannot open (no file)");
    EXPECT_EQ(len, 0u);
    std::string missing = dir / "none.png";
    EXPECT_FALSE(siv_load(missing.c_str(), msg, sizeof msg));
    EXPECT_EQ(msg, "cannot open " + missing);
    std::string empty = dir / "empty.png";
    write_text(empty, "");
    EXPECT_FALSE(siv_load(empty.c_str(), msg, sizeof msg));
    EXPECT_EQ(msg, "cannot read " + empty);
    std::string big = dir / "big.png";
    write_text(big, png_red_blue);
    // truncate grows the file to 65 MiB without writing those bytes, and the reader must refuse it
    // by its size.
    ASSERT_EQ(0, truncate(big.c_str(), 65L << 20));   // sparse: no 65 MiB written
    EXPECT_FALSE(siv_load(big.c_str(), msg, sizeof msg));
    EXPECT_EQ(msg, big + " is too big for a picture");
    std::string good = dir / "good.png";
    write_text(good, png_red_blue);
    img_t *im = siv_load(good.c_str(), msg, sizeof msg);
    ASSERT_TRUE(im) << msg;
    EXPECT_EQ(im->px[0], 255);
    img_free(im);
    // read_file gives the whole file in memory, released with free, and sets len to its size.
    uint8_t *bytes = read_file(good.c_str(), &len, msg, sizeof msg);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string((const char *)bytes, len), png_red_blue);
    free(bytes);
}

// The files these tests make are real PNG files: pngcheck finds their CRCs and streams right.
TEST(PngRead, MadeFilesPassPngcheck)
{
    TempDir dir;
    std::vector<uint8_t> px(27);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 37 + 11);
    // The palette file here uses indexes 1 and 0, both inside its two entries.
    const std::string files[] = {
        png_red_blue,
        pngmk_file(pngmk_ihdr(1, 1, 8, 4), std::string("\0\x64\xc8", 3)),
        pngmk_file(pngmk_ihdr(4, 1, 2, 0), std::string("\0\x1b", 2)),
        pngmk_file(pngmk_ihdr(2, 1, 8, 3), std::string("\0\x01\x00", 3), std::string("\1\2\3\x40\x50\x60", 6)),
        pngmk_file(pngmk_ihdr(3, 3, 8, 2, 1), pngmk_rgb_rows(px, 3, 3, true)),
        png_with_idat(pngmk_ihdr(1, 1, 8, 0), png_stored_zlib(std::string("\0\x2a", 2))),
    };
    // pngcheck must be on the PATH, and system returns 0 only when pngcheck -q accepts every
    // listed file.
    std::string cmd = "pngcheck -q";
    for (size_t i = 0; i < sizeof files / sizeof files[0]; i++) {
        std::string path = dir / ("made" + std::to_string(i) + ".png").c_str();
        write_text(path, files[i]);
        cmd += " '" + path + "'";
    }
    EXPECT_EQ(0, system(cmd.c_str())) << cmd;
}
