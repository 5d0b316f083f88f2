// Machine sound: the sound model read from the machine archive, the frame of machine state taken
// once a millisecond, the 66 voices and eight click edges computed from it, and the synthesiser
// that turns two voice sets into one block of 48 stereo samples at 48 kHz. Where frames come from
// and where the samples go is sound_out.
#pragma once

#include <cstdint>

struct json_node;

constexpr int SOUND_RATE = 48000;
constexpr int SOUND_BLOCK = 48;   // stereo samples a block: one millisecond
constexpr int SOUND_VOICES = 66;
constexpr int SOUND_EDGES = 8;
constexpr int SOUND_SOURCES = 8;
constexpr int SOUND_ROOM_LINE = 2048;

// The machine's state as it sounds, once a millisecond; a recorded frame has the same fields.
struct sound_frame_t {
    int64_t t_ms;                 // recorded frames only
    double rps[3], steps[3], load[3], hold[3], mpos[3];
    double f1, m, amps, fc, frot;
    double tpf, harm[7], mrr, chat_hz, chat;
    double pump;
    double hit;                   // knock energy of this millisecond, N
    bool km1, estop, probe;
};

// The cut as the workpiece reports it (filled through sound_hook); false when not cutting.
struct sound_cut_t {
    double tpf, mrr, harm[7];
    double chat_ratio, chat_hz;
};

struct sound_hooks {
    bool (*cut)(sound_cut_t *out);   // null: no workpiece
};
extern sound_hooks sound_hook;

struct sound_listener_t {
    double pos[3], fwd[3], right[3];   // m
};

struct sound_biquad_t {
    double b0, b1, b2, a1, a2, s1, s2;
};

struct sound_reson_t {
    double c1, c2, g, y1, y2;
};

// One renderer's synthesiser state (the WAV's and the live player's are separate).
struct sound_synth_t {
    uint64_t n;                           // sample index
    double ph_el[3][4], ph_fs[3][3], ph_bp[3][4];
    double ph_hum[3], ph_pwm[7], ph_rot, ph_tooth[7], ph_f, ph_70, ph_chat, ph_100, ph_200;
    sound_biquad_t motor_hp[3], hiss_hp[3], air_bp, cut_bp, pump_bp;
    sound_reson_t step[3], click[8], mode[3];
    bool modes_set, started;
    double gains[SOUND_SOURCES][2];
    float line[4][SOUND_ROOM_LINE];
    int idx[4], len[4];
    double g[4], y[4];
    int room;                             // the room the lines were set up for; -1 none yet
    double damping, wet;
    double peak, sumsq;                   // of the output
    uint64_t clipped;
};

// ---- the model ---------------------------------------------------------------------------------

// Reads "sound" (sources, listener, radiation) and the travel references; always, whatever else
// the load found.
void sound_load(json_node *root);
void sound_listener_at(double x_mm, double y_mm, double z_mm);
void sound_listener_mm(double out[3]);
// The 3D view's camera as the live listener (m); published for the live player's thread.
void sound_listener_view(const double pos[3], const double fwd[3], const double right[3]);
void sound_room_set(int n);
int sound_room(void);
const char *sound_room_name(int n);
// The pan (-1 left .. +1 right) of a source for the live listener at the latest live frame.
bool sound_source_pan(const char *name, double *pan);

// The listener records: the archive's (or --sound-listener's) and the live one.
void sound_listener_wav(sound_listener_t *out);
void sound_listener_live(sound_listener_t *out);

// ---- frames, voices, edges ---------------------------------------------------------------------

// Takes the frame from the plant; n milliseconds since the last capture; fresh: no previous
// capture counts (no rates, no knock).
void sound_capture(sound_frame_t *f, int n, bool fresh);
void sound_voices(const sound_frame_t *f, double v[SOUND_VOICES]);
// Edges between two flag sets; prev null gives none.
void sound_edges(const sound_frame_t *prev, const sound_frame_t *now, double e[SOUND_EDGES]);
bool sound_silent(const double v[SOUND_VOICES], const double e[SOUND_EDGES]);
double sound_amp(double db);         // a sine at db SPL, full scale 1
double sound_amp_noise(double db);   // uniform noise at db SPL

// ---- the synthesiser ---------------------------------------------------------------------------

void sound_synth_init(sound_synth_t *s);
// One block: 48 stereo frames (left, right) from the previous voices to the current.
void sound_render(sound_synth_t *s, const double v0[SOUND_VOICES], const double v1[SOUND_VOICES],
                  const double e[SOUND_EDGES], const sound_listener_t *l, float out[2 * SOUND_BLOCK]);

// Pieces of the synthesis that tests look at.
int sound_click_samples(double steps_per_ms, int at[SOUND_BLOCK]);
void sound_gains(const sound_listener_t *l, const double src[3], double out[2]);
float sound_limit(double x, bool *clipped);
double sound_noise(uint64_t index, uint64_t offset);
