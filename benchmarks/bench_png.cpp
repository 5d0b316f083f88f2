// The picture viewer's PNG reader beside libpng through wxImage's PNG handler on the same
// 4096 x 4096 RGBA files, 8 and 16 bits, with and without Adam7. The reader decodes its codes bit
// by bit without tables: it may take at most ten times libpng's time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>
#include <zlib.h>

#include "foundation/img.h"
#include "studio_support/png_read.h"

namespace {

constexpr int BPNG_SIZE = 4096;

// Appends v as four bytes, most significant first, as PNG stores lengths and CRCs.
void bpng_be32(std::string &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out += (char)(v >> s);
}

// Writes one chunk as length, then type and data, then a CRC-32 over type and data but not the
// length; type must hold four characters.
void bpng_chunk(std::string &out, const char *type, const std::string &data)
{
    bpng_be32(out, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    out += body;
    bpng_be32(out, (uint32_t)crc32(0, (const Bytef *)body.data(), (uInt)body.size()));
}

// A picture of soft gradients with some noise, so that the codes vary as in a photograph; every
// row with the Paeth filter, as writers choose for such pictures.
std::string bpng_file(int depth, bool adam7)
{
    // Each row is a pass's start column, start row, column step and row step: row 0 covers the
    // whole picture, rows 1 to 7 are the Adam7 passes.
    static const int passes[8][4] = {{0, 0, 1, 1}, {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                     {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    // bpp is the Paeth left distance in bytes: 4 for 8-bit samples, 8 for 16-bit.
    int bytes = depth / 8, bpp = 4 * bytes;
    // A fixed seed makes every call write the same file.
    uint32_t noise = 12345;
    std::string raw;
    for (int p = adam7 ? 1 : 0; p <= (adam7 ? 7 : 0); p++) {
        // prev starts empty for each pass, so a pass's first row predicts from zeros above.
        std::vector<uint8_t> prev;
        for (int y = passes[p][1]; y < BPNG_SIZE; y += passes[p][3]) {
            std::vector<uint8_t> row;
            for (int x = passes[p][0]; x < BPNG_SIZE; x += passes[p][2])
                for (int c = 0; c < 4; c++) {
                    // The top three bits add 0 to 7 to each colour; in 16-bit samples the low byte
                    // is noise.
                    noise = noise * 1103515245u + 12345u;
                    int v = c == 3 ? 255 - (x + y) / 64 : (x * (c + 1) + y * (3 - c)) / 16 + (int)(noise >> 29);
                    for (int b = 0; b < bytes; b++) row.push_back((uint8_t)(b ? noise >> 8 : v));
                }
            // Filter type 4 is Paeth.
            raw += '\4';
            for (size_t i = 0; i < row.size(); i++) {
                // a is left, b above, c above-left; each is zero beyond the left edge or on a
                // pass's first row.
                int a = i >= (size_t)bpp ? row[i - bpp] : 0, b = prev.empty() ? 0 : prev[i];
                int c = i >= (size_t)bpp && !prev.empty() ? prev[i - bpp] : 0;
                int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
                // Picks the neighbour nearest a + b - c, ties going to a, then b: a = 10, b = 20,
                // c = 15 gives pa = 5, pb = 5, pc = 0, so c.
                int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                raw += (char)(row[i] - pred);
            }
            prev = row;
        }
    }
    // Level 6 zlib stream for IDAT; zlen becomes its real length.
    uLongf zlen = compressBound((uLong)raw.size());
    std::string z(zlen, '\0');
    compress2((Bytef *)z.data(), &zlen, (const Bytef *)raw.data(), (uLong)raw.size(), 6);
    z.resize(zlen);
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    bpng_be32(ihdr, BPNG_SIZE);
    bpng_be32(ihdr, BPNG_SIZE);
    // Bit depth, colour type 6 (RGBA), compression 0, filter 0, interlace 1 for Adam7.
    ihdr += (char)depth, ihdr += '\6', ihdr += '\0', ihdr += '\0', ihdr += (char)(adam7 ? 1 : 0);
    bpng_chunk(out, "IHDR", ihdr);
    bpng_chunk(out, "IDAT", z);
    bpng_chunk(out, "IEND", "");
    return out;
}

// Indexed by [16-bit][Adam7] and built on first use, so generation is not timed.
const std::string &bpng_cached(int depth, bool adam7)
{
    static std::string files[2][2];
    std::string &f = files[depth == 16][adam7];
    if (f.empty()) f = bpng_file(depth, adam7);
    return f;
}

void BM_siv_decode(benchmark::State &state)
{
    const std::string &f = bpng_cached((int)state.range(0), state.range(1) != 0);
    char msg[200];
    for (auto _ : state) {
        img_t *im = siv_decode((const uint8_t *)f.data(), f.size(), msg, sizeof msg);
        if (!im) state.SkipWithError(msg);
        img_free(im);
    }
}

void BM_wximage_png(benchmark::State &state)
{
    // Statics initialise wxWidgets and add the PNG handler once, before any LoadFile.
    static wxInitializer init;
    static bool handler = (wxImage::AddHandler(new wxPNGHandler), true);
    (void)handler;
    const std::string &f = bpng_cached((int)state.range(0), state.range(1) != 0);
    for (auto _ : state) {
        wxMemoryInputStream in(f.data(), f.size());
        wxImage im;
        if (!im.LoadFile(in, wxBITMAP_TYPE_PNG)) state.SkipWithError("wxImage did not read the file");
        benchmark::DoNotOptimize(im.GetData());
    }
}

} // namespace

// Four cases each: depths 8 and 16, without and with Adam7, two iterations apiece.
BENCHMARK(BM_siv_decode)->ArgsProduct({{8, 16}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_wximage_png)->ArgsProduct({{8, 16}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
