// The sound level meter: calibrated levels of sines, A-weighting, third octaves and peaks, and
// WAV files of each sample format measured alike, with the refusals of --sound-analyse.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "machine/sndmeter.h"
#include "test_files.h"

namespace {

// Tests the sound level meter on sines and on WAV files written here, at 48 kHz throughout. The
// meter gets its samples from sndmeter_add or from the files through sndmeter_file, then writes
// JSON that read turns into the Z and A levels, the 1 kHz third octave and the first peak's
// frequency. Results are written with 0.1 rms as -20 dBFS, so such a sine reads as 94 dB. For
// sndmeter_file, the argument takes FILE[,DBFS_AT_94[,T0,T1]].
const double RATE = 48000;

std::vector<float> sine(double hz, double rms, int frames, int channels)
{
    std::vector<float> x((size_t)frames * channels);
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++) x[(size_t)i * channels + c] = (float)(rms * sqrt(2.0) * sin(2 * M_PI * hz * i / RATE));
    return x;
}

std::string result(sndmeter *m)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    // -20 is the dBFS that stands for 94 dB in the output.
    sndmeter_json(m, f, -20);
    fclose(f);
    std::string s(text, len);
    free(text);
    return s;
}

struct levels {
    double z, a, band_1k, peak_hz;
};

levels read(const std::string &text)
{
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    EXPECT_NE(root, nullptr) << text;
    // Levels are read either under "sound_meter" or at the top level, and an absent value becomes
    // NaN.
    json_node *m = json_get(root, "sound_meter") ? json_get(root, "sound_meter") : root;
    levels l = {json_num(json_get(m, "lzeq_db"), NAN), json_num(json_get(m, "laeq_db"), NAN),
                json_num(json_at(json_at(json_get(m, "third_octave_db"), 16), 1), NAN),
                json_num(json_at(json_at(json_get(m, "peaks"), 0), 0), NAN)};
    json_free(root);
    return l;
}

levels measure(double hz, int channels)
{
    sndmeter *m = sndmeter_new(RATE);
    // One second of a 0.1 rms sine, 48,000 frames.
    std::vector<float> x = sine(hz, 0.1, 48000, channels);
    sndmeter_add(m, x.data(), 48000, channels);
    levels l = read(result(m));
    sndmeter_free(m);
    return l;
}

void put(std::vector<uint8_t> &b, uint32_t v, int n)
{
    // Writes the low n bytes of v, least significant first, as WAV needs.
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A mono WAV of the samples in the format given (tag 1 PCM, 3 float).
std::string write_wav(const TempDir &dir, const char *name, const std::vector<float> &x, unsigned tag, unsigned bits)
{
    std::vector<uint8_t> data;
    for (float s : x) {
        if (tag == 3) {
            uint32_t u;
            memcpy(&u, &s, 4);
            put(data, u, 4);
        } else if (bits == 16) {
            // 16-bit samples are scaled by 32767, and 8-bit ones are unsigned around 128.
            put(data, (uint32_t)(int32_t)lrint(s * 32767.0), 2);
        } else {
            put(data, (uint32_t)(uint8_t)lrint(s * 127 + 128), 1);
        }
    }
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    // The RIFF size counts everything after the first 8 bytes: 36 header bytes plus the data.
    put(b, (uint32_t)(36 + data.size()), 4);
    for (char c : std::string("WAVEfmt ")) b.push_back((uint8_t)c);
    // fmt chunk of 16 bytes: format tag, 1 channel, 48 kHz, byte rate and block align for mono,
    // then the sample width.
    put(b, 16, 4), put(b, tag, 2), put(b, 1, 2), put(b, 48000, 4), put(b, 48000 * bits / 8, 4), put(b, bits / 8, 2);
    put(b, bits, 2);
    for (char c : std::string("data")) b.push_back((uint8_t)c);
    put(b, (uint32_t)data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    std::string path = dir / name;
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return path;
}

std::string analyse(const std::string &arg, bool *ok, std::string *msg = nullptr)
{
    char *text = nullptr, m[1400] = "";
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    *ok = sndmeter_file(arg.c_str(), f, m, sizeof m);
    fclose(f);
    std::string s(text, len);
    free(text);
    if (msg) *msg = m;
    return s;
}

}  // namespace

TEST(SoundMeter, SinesReadAsTheirCalibratedLevels)
{
    levels k = measure(1000, 1);
    EXPECT_NEAR(k.z, 94, 0.05);
    // A-weighting is 0 dB at 1 kHz, so Z and A agree there.
    EXPECT_NEAR(k.a, 94, 0.1);
    EXPECT_NEAR(k.band_1k, 94, 0.05);
    EXPECT_NEAR(k.peak_hz, 1000, 0.5);
    levels stereo = measure(1000, 2);
    // Two equal channels add in power, raising the level by 10·log10(2), about 3.01 dB.
    EXPECT_NEAR(stereo.z - k.z, 10 * log10(2.0), 0.01);
    levels low = measure(100, 1);
    // At 100 Hz, A-weighting takes off about 19.1 dB.
    EXPECT_NEAR(low.z - low.a, 19.1, 0.2);
}

TEST(SoundMeter, AskingTwiceGivesTheSameObject)
{
    sndmeter *m = sndmeter_new(RATE);
    std::vector<float> x = sine(440, 0.05, 40000, 2);
    sndmeter_add(m, x.data(), 40000, 2);
    std::string first = result(m);
    EXPECT_EQ(result(m), first);
    sndmeter_free(m);
    // 40,000 frames at 48 kHz are 0.833 s, and the dBFS given at 94 dB is echoed.
    EXPECT_EQ(first.rfind("{\"seconds\": 0.833, \"dbfs_at_94\": -20, \"lzeq_db\": ", 0), 0u) << first;
}

TEST(SoundMeter, PcmAndFloatFilesAgreeAndAWindowOutsideReadsNull)
{
    TempDir dir;
    std::vector<float> x = sine(1000, 0.1, 30000, 1);
    std::string pcm = write_wav(dir, "pcm.wav", x, 1, 16), flt = write_wav(dir, "float.wav", x, 3, 32);
    bool ok1, ok2, ok3;
    levels a = read(analyse(pcm, &ok1)), b = read(analyse(flt, &ok2));
    ASSERT_TRUE(ok1 && ok2);
    EXPECT_NEAR(a.z, b.z, 0.01);
    EXPECT_NEAR(a.a, b.a, 0.01);
    EXPECT_NEAR(a.z, 94, 0.05);
    // The file is 0.625 s long, so a window from 5 to 6 s holds no samples and its levels read
    // null.
    std::string none = analyse(flt + ",-20,5,6", &ok3);
    EXPECT_TRUE(ok3);
    EXPECT_NE(none.find("\"lzeq_db\": null, \"laeq_db\": null"), std::string::npos) << none;
}

TEST(SoundMeter, FilesItCannotMeasureAreRefused)
{
    TempDir dir;
    std::string eight = write_wav(dir, "eight.wav", sine(1000, 0.1, 1000, 1), 1, 8);
    std::string text = dir / "text.wav";
    FILE *f = fopen(text.c_str(), "w");
    fputs("not a sound at all", f);
    fclose(f);
    const struct {
        std::string arg, msg;
    } cases[] = {
        {eight, eight + ": a WAV of PCM 16/24/32-bit or 32-bit float only (format 1, 8 bit)"},
        {text, text + ": not a WAV file"},
        {dir / "missing.wav", dir / "missing.wav" + ": not a WAV file"},
        {text + ",loud", "FILE[,DBFS_AT_94[,T0,T1]], not " + text + ",loud"},
    };
    for (auto &c : cases) {
        bool ok;
        std::string msg;
        std::string out = analyse(c.arg, &ok, &msg);
        EXPECT_FALSE(ok) << c.arg;
        EXPECT_EQ(msg, c.msg);
        // A refused file writes nothing to the stream.
        EXPECT_TRUE(out.empty());
    }
}
