// The machine's sound synthesis on its own: voices of a frame, clicks, panning and distance,
// the structure's shaping of the tooth harmonics, the output limiter, and that the same voices
// always give the same samples.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "machine/sndmeter.h"
#include "machine/sound.h"
#include "machine_util.h"

namespace {

// Parses the JSON text and hands the tree to sound_load. An ASSERT inside a void helper returns
// only from the helper, so a parse failure marks the test failed while the caller carries on.
void load_sound(const std::string &text)
{
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    ASSERT_NE(root, nullptr) << err;
    sound_load(root);
    json_free(root);
}

// Renders blocks of constant voices and returns the meter's peaks (Hz) of the sum of both ears.
std::vector<double> peaks_of(const double v[SOUND_VOICES], int blocks)
{
    // The synth is created with new, set up by sound_synth_init before the first render, and
    // deleted before returning.
    sound_synth_t *s = new sound_synth_t;
    sound_synth_init(s);
    sound_listener_t l;
    sound_listener_wav(&l);
    // All edges stay zero, so no block receives an edge event.
    double e[SOUND_EDGES] = {};
    sndmeter *m = sndmeter_new(SOUND_RATE);
    float out[2 * SOUND_BLOCK], mono[SOUND_BLOCK];
    for (int b = 0; b < blocks; b++) {
        // The same voice array is passed as both arguments, so every block renders the same
        // voices.
        sound_render(s, v, v, e, &l, out);
        // The output is interleaved stereo as left, right pairs, and both ears are summed into one
        // channel for the meter.
        for (int i = 0; i < SOUND_BLOCK; i++) mono[i] = out[2 * i] + out[2 * i + 1];
        sndmeter_add(m, mono, SOUND_BLOCK, 1);
    }
    char *text = nullptr;
    size_t len = 0;
    // open_memstream gathers the meter's JSON in a growing buffer. text and len are valid only
    // after fclose, which is why parsing comes after it.
    FILE *f = open_memstream(&text, &len);
    sndmeter_json(m, f, -20);
    fclose(f);
    sndmeter_free(m);
    delete s;
    char err[200];
    json_node *root = json_parse(text, err, sizeof err);
    std::vector<double> hz;
    json_node *peaks = json_get(root, "peaks");
    // Each peak is an array whose element 0 is read as the frequency, defaulting to 0. When there
    // is no "peaks" member, hz stays empty.
    for (size_t i = 0; peaks && i < peaks->count; i++) hz.push_back(json_num(json_at(json_at(peaks, i), 0), 0));
    json_free(root);
    // The buffer came from open_memstream, so it is released with free.
    free(text);
    return hz;
}

// True when some peak lies strictly within 2 Hz of f. For example, 498.5 matches 500, but 502 does
// not.
bool has_line(const std::vector<double> &hz, double f)
{
    for (double h : hz)
        if (fabs(h - f) < 2) return true;
    return false;
}

}  // namespace

TEST(Sound, AMotorAtTenRevolutionsASecondSoundsItsTones)
{
    load_sound(builtin_archive());
    // The zero-initialised frame leaves every other motor standing, so only motor 0 contributes.
    sound_frame_t f = {};
    f.rps[0] = 10;
    double v[SOUND_VOICES];
    sound_voices(&f, v);
    // At 10 rev/s, voice 3 at 500 Hz is 50 times the revolution rate and voice 6 at 2000 Hz is 200
    // times it.
    EXPECT_DOUBLE_EQ(v[3], 500);
    EXPECT_DOUBLE_EQ(v[6], 2000);
    EXPECT_DOUBLE_EQ(v[12], 65);
    std::vector<double> hz = peaks_of(v, 400);
    // Besides the voices, the spectrum must show lines at 1000 and 1500 Hz, the multiples of 500
    // that lie between them.
    for (double want : {65.0, 500.0, 1000.0, 1500.0, 2000.0}) EXPECT_TRUE(has_line(hz, want)) << want;
}

TEST(Sound, StepClicksFollowTheStepRate)
{
    const struct {
        double steps;
        int clicks;
        bool loud;
    } cases[] = {{0, 0, false}, {1, 1, true}, {4, 4, true}, {5, 5, false}, {12, 12, false}};
    for (auto &c : cases) {
        sound_frame_t f = {};
        f.steps[1] = c.steps;
        double v[SOUND_VOICES];
        sound_voices(&f, v);
        int at[SOUND_BLOCK];
        // The click buffer is a whole block long, and the return value is the number of click
        // offsets written into it.
        EXPECT_EQ(sound_click_samples(v[55], at), c.clicks) << c.steps;
        EXPECT_EQ(v[58] > 0, c.loud) << c.steps;
    }
    int at[SOUND_BLOCK];
    // A single click in a block falls at sample 24.
    ASSERT_EQ(sound_click_samples(1, at), 1);
    EXPECT_EQ(at[0], 24);
}

TEST(Sound, NearSourcesAreHeardAsAtTwentyCentimetresAndAheadInTheMiddle)
{
    // The listener sits at the origin, facing +y with +x to its right.
    sound_listener_t l = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    double g[2], far[2];
    const double at_10cm[3] = {0, 0.1, 0}, at_20cm[3] = {0, 0.2, 0};
    sound_gains(&l, at_10cm, g);
    sound_gains(&l, at_20cm, far);
    // Sources at 10 cm and at 20 cm get identical gains, so distance is treated as at least 20 cm.
    EXPECT_DOUBLE_EQ(g[0], far[0]);
    EXPECT_DOUBLE_EQ(g[1], far[1]);
    // Straight ahead, each ear gets cos(π/4) divided by the 0.2 m distance, about 3.54, and the
    // two are equal.
    EXPECT_NEAR(g[0], cos(M_PI / 4) / 0.2, 1e-12);
    EXPECT_NEAR(g[0], g[1], 1e-12);
    const double right[3] = {2, 0, 0};
    sound_gains(&l, right, g);
    EXPECT_NEAR(g[0], 0, 1e-12);
    // 2 m to the right, the left gain is 0 and the right gain is 1/2, that is cos(0) over 2 m.
    EXPECT_NEAR(g[1], 0.5, 1e-12);
}

TEST(Sound, WithoutRadiationTheToothHarmonicsAreUnshapedAndNoKnockSounds)
{
    sound_frame_t f = {};
    f.tpf = 400;
    f.harm[0] = 10;
    f.hit = 5;
    // k_pa evaluates to 250 × 10^(-5.7) × √2, about 7.05e-4, and scales harmonic 0.
    double k_pa = 0.005 / 20e-6 * pow(10, -114.0 / 20) * sqrt(2.0), v[SOUND_VOICES];
    // This archive has an empty sound section and only the dynamics frequencies. Voice 41 must
    // then be exactly k_pa times harmonic 10, and voices 63 to 65 must all be zero.
    load_sound("{\"sound\": {}, \"cutting\": {\"dynamics\": {\"structure_fn_hz\": [185, 230], \"tool_fn_hz\": 2600}}}");
    sound_voices(&f, v);
    EXPECT_NEAR(v[41], k_pa * 10, 1e-12);
    EXPECT_EQ(v[63] + v[64] + v[65], 0);
    // With the built-in archive, voice 41 moves away from k_pa × 10 by more than 1e-6, and voice
    // 63 turns positive.
    load_sound(builtin_archive());
    sound_voices(&f, v);
    EXPECT_GT(fabs(v[41] - k_pa * 10), 1e-6);
    EXPECT_GT(v[63], 0);
}

TEST(Sound, LoudSamplesAreCompressedAndOnlyThoseAboveOneCountAsClipped)
{
    const struct {
        double in;
        bool clipped;
    } cases[] = {{0.5, false}, {0.95, false}, {-0.99, false}, {1.0, false}, {1.5, true}, {-3, true}, {1e9, true}};
    for (auto &c : cases) {
        bool clipped;
        float y = sound_limit(c.in, &clipped);
        EXPECT_EQ(clipped, c.clipped) << c.in;
        EXPECT_LE(fabs(y), 1.0f) << c.in;
        // Above magnitude 0.89 the output is smaller than the input. Below it the sample passes
        // unchanged, and the sign is kept in every case.
        if (fabs(c.in) > 0.89) EXPECT_LT(fabs(y), fabs(c.in)) << c.in;
        else EXPECT_FLOAT_EQ(y, (float)c.in);
        EXPECT_EQ(y < 0, c.in < 0);
    }
}

TEST(Sound, TheSameVoicesGiveTheSameSamples)
{
    load_sound(builtin_archive());
    sound_frame_t f = {};
    // Many frame fields are set at once so that many voices are non-zero.
    f.rps[2] = 3, f.steps[2] = 2, f.f1 = 200, f.fc = 8000, f.frot = 200, f.amps = 0.3, f.m = 0.5;
    f.tpf = 600, f.harm[0] = 20, f.mrr = 100, f.chat = 0.5, f.chat_hz = 900, f.pump = 1;
    // Only the first element of e is non-zero, and only the first block gets e; every later block
    // gets none.
    double v[SOUND_VOICES], e[SOUND_EDGES] = {1e-3, 0, 0, 0, 0, 0, 0, 0}, none[SOUND_EDGES] = {};
    sound_voices(&f, v);
    // Both runs render with room 2, and the setting goes back to 0 once they are done.
    sound_room_set(2);
    std::vector<float> a, b;
    // Two fresh synths render from identical inputs. memcmp on the float bytes demands
    // bit-identical samples.
    for (std::vector<float> *into : {&a, &b}) {
        sound_synth_t *s = new sound_synth_t;
        sound_synth_init(s);
        sound_listener_t l;
        sound_listener_wav(&l);
        float out[2 * SOUND_BLOCK];
        for (int k = 0; k < 50; k++) {
            sound_render(s, v, v, k ? none : e, &l, out);
            into->insert(into->end(), out, out + 2 * SOUND_BLOCK);
        }
        delete s;
    }
    sound_room_set(0);
    EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    float peak = 0;
    for (float x : a) peak = fmaxf(peak, fabsf(x));
    // A non-zero peak shows the equality check was not satisfied by silence alone.
    EXPECT_GT(peak, 0);
}

TEST(Sound, APanFollowsTheLiveListener)
{
    load_sound(builtin_archive());
    // The x motor sits to the left of the machine's front; seen from behind it is on the right.
    const double front[3] = {0, -0.9, 0.4}, ahead[3] = {0, 1, 0}, right[3] = {1, 0, 0};
    const double back[3] = {0, 0.9, 0.4}, behind[3] = {0, -1, 0}, left[3] = {-1, 0, 0};
    double pan;
    // sound_listener_view sets the listener that sound_source_pan then measures against. A
    // negative pan means the source is on the listener's left.
    sound_listener_view(front, ahead, right);
    ASSERT_TRUE(sound_source_pan("x_motor", &pan));
    EXPECT_LT(pan, -0.1);
    sound_listener_view(back, behind, left);
    ASSERT_TRUE(sound_source_pan("x_motor", &pan));
    EXPECT_GT(pan, 0.1);
    // An unknown source name returns false.
    EXPECT_FALSE(sound_source_pan("tailstock", &pan));
}
