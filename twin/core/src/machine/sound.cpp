// Machine sound synthesis: the sound model from the archive, the frame taken from the plant, the
// voices and click edges of a frame, and the block synthesiser with its oscillators, filters,
// resonators, panning, room and output limiter. Noise is a function of the sample index, so the
// same frames always give the same samples.
#include "machine/sound.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/json.h"
#include "machine/drive.h"
#include "machine/hy.h"
#include "machine/plant.h"

sound_hooks sound_hook;

// The order matters: indices 0–2 are the axis motors, matching the axis numbers, and 3–7 match the
// SRC_ constants below.
static const char *const SOURCE_NAMES[SOUND_SOURCES] = {"x_motor", "y_motor", "z_motor", "spindle",
                                                        "tool_tip", "box",     "setter",  "pump"};
enum { SRC_SPINDLE = 3, SRC_TOOL = 4, SRC_BOX = 5, SRC_SETTER = 6, SRC_PUMP = 7 };
// MOVES_FRAME (0) is a source fixed to the frame. The others follow one axis of the machine
// position in source_pos.
enum { MOVES_FRAME = 0, MOVES_X, MOVES_Y, MOVES_Z };

struct sound_mode_t {
    // Describes one structural mode: natural frequency, damping ratio, and the share of the
    // radiated force it carries.
    double hz, zeta, share;
};

// Holds the model loaded by sound_load. Positions are in metres. The defaults put the listener at
// (0, -1, 0) m looking at the origin, with 0.005 Pa per newton and the room off.
static struct {
    double at[SOUND_SOURCES][3];   // m
    int moves[SOUND_SOURCES];
    double listen_at[3], looks_at[3];   // m
    double mid_x, mid_y, low_z;         // mm
    double pa_per_n;
    int n_modes;
    sound_mode_t modes[3];
    int room;
} M = {{}, {}, {0, -1, 0}, {0, 0, 0}, 0, 0, 0, 0.005, 0, {}, 0};

// ---- the model ----------------------------------------------------------------------------------

static void read_mm3(json_node *n, double out[3])
{
    // Converts a three-number millimetre array to metres. A missing entry reads as 0.
    for (int k = 0; k < 3; k++) out[k] = json_num(json_at(n, (size_t)k), 0) / 1000;
}

static void read_radiation(json_node *root)
{
    json_node *rad = json_path(root, "sound.radiation");
    M.pa_per_n = json_num(json_get(rad, "pa_per_n"), 0.005);
    // n_modes is cleared before the early return, so a model without sound.radiation has no modes
    // and response() stays flat.
    M.n_modes = 0;
    if (!rad) return;
    static const struct {
        const char *name, *hz, *zeta;
    } MODES[3] = {{"structure_x", "cutting.dynamics.structure_fn_hz.0", "cutting.dynamics.zeta.0"},
                  {"structure_y", "cutting.dynamics.structure_fn_hz.1", "cutting.dynamics.zeta.0"},
                  {"tool", "cutting.dynamics.tool_fn_hz", "cutting.dynamics.zeta.1"}};
    for (auto &m : MODES) {
        double hz = json_num(json_path(root, m.hz), 0);
        // A mode is added only when its frequency is positive. A missing zeta defaults to 0.03 and
        // a missing share to 0.
        if (!(hz > 0)) continue;
        M.modes[M.n_modes++] = {hz, json_num(json_path(root, m.zeta), 0.03), json_num(json_get(rad, m.name), 0)};
    }
}

void sound_load(json_node *root)
{
    json_node *sources = json_path(root, "sound.sources");
    for (int i = 0; i < SOUND_SOURCES; i++) {
        json_node *s = json_get(sources, SOURCE_NAMES[i]);
        read_mm3(json_get(s, "at"), M.at[i]);
        const char *moves = json_str(json_get(s, "moves"), "frame");
        // Any value other than "X", "Y" or "Z", including the default "frame", gives MOVES_FRAME.
        M.moves[i] = !strcmp(moves, "X") ? MOVES_X : !strcmp(moves, "Y") ? MOVES_Y : !strcmp(moves, "Z") ? MOVES_Z : 0;
    }
    json_node *listener = json_path(root, "sound.listener");
    if (listener) {
        read_mm3(json_get(listener, "at"), M.listen_at);
        read_mm3(json_get(listener, "looks_at"), M.looks_at);
    } else {
        M.listen_at[0] = 0, M.listen_at[1] = -1, M.listen_at[2] = 0;
        M.looks_at[0] = M.looks_at[1] = M.looks_at[2] = 0;
    }
    double x0 = json_num(json_path(root, "axes.0.travel.0"), 0), x1 = json_num(json_path(root, "axes.0.travel.1"), 0);
    double y0 = json_num(json_path(root, "axes.1.travel.0"), 0), y1 = json_num(json_path(root, "axes.1.travel.1"), 0);
    double z0 = json_num(json_path(root, "axes.2.travel.0"), 0), z1 = json_num(json_path(root, "axes.2.travel.1"), 0);
    // Moving sources are offset from the middle of the X and Y travel and from the lowest Z.
    M.mid_x = (x0 + x1) / 2;
    M.mid_y = (y0 + y1) / 2;
    M.low_z = fmin(z0, z1);
    read_radiation(root);
}

void sound_listener_at(double x, double y, double z)
{
    M.listen_at[0] = x / 1000, M.listen_at[1] = y / 1000, M.listen_at[2] = z / 1000;
}

void sound_listener_mm(double out[3])
{
    for (int k = 0; k < 3; k++) out[k] = M.listen_at[k] * 1000;
}

void sound_room_set(int n) { M.room = n < 0 ? 0 : n > 2 ? 2 : n; }
int sound_room(void) { return M.room; }
const char *sound_room_name(int n) { return n == 1 ? "small" : n == 2 ? "workshop" : "off"; }

static double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void sound_listener_wav(sound_listener_t *l)
{
    double f[3] = {M.looks_at[0] - M.listen_at[0], M.looks_at[1] - M.listen_at[1], M.looks_at[2] - M.listen_at[2]};
    double n = sqrt(dot(f, f));
    // If the listener stands on the point it looks at, it faces +Y instead.
    if (n <= 1e-12) f[0] = 0, f[1] = 1, f[2] = 0, n = 1;
    for (int k = 0; k < 3; k++) l->pos[k] = M.listen_at[k], l->fwd[k] = f[k] / n;
    // right is fwd turned a quarter turn about the vertical and flattened to horizontal, so fwd =
    // (0, 1, 0) gives right = (1, 0, 0). If fwd points straight up or down, right falls back to
    // +X.
    double r[3] = {l->fwd[1], -l->fwd[0], 0}, rn = sqrt(dot(r, r));
    if (rn <= 1e-12) r[0] = 1, r[1] = 0, rn = 1;
    for (int k = 0; k < 3; k++) l->right[k] = r[k] / rn;
}

// The 3D view's listener: single writer, odd sequence while it writes.
static struct {
    std::atomic<uint32_t> seq{0};
    bool set = false;
    sound_listener_t l{};
} view;

void sound_listener_view(const double pos[3], const double fwd[3], const double right[3])
{
    // The writer makes seq odd before writing and even again after, so a reader can tell whether
    // it saw a torn copy.
    view.seq.fetch_add(1, std::memory_order_acq_rel);
    for (int k = 0; k < 3; k++) view.l.pos[k] = pos[k], view.l.fwd[k] = fwd[k], view.l.right[k] = right[k];
    view.set = true;
    view.seq.fetch_add(1, std::memory_order_acq_rel);
}

void sound_listener_live(sound_listener_t *out)
{
    // The reader retries up to 8 times when seq is odd or changed during the copy. If it never
    // gets a clean copy, or the view has not been set, it uses the model's listener.
    for (int tries = 0; tries < 8; tries++) {
        uint32_t a = view.seq.load(std::memory_order_acquire);
        if (a & 1) continue;
        sound_listener_t copy = view.l;
        bool set = view.set;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (view.seq.load(std::memory_order_relaxed) != a) continue;
        if (!set) break;
        *out = copy;
        return;
    }
    sound_listener_wav(out);
}

static void source_pos(int i, const double mpos[3], double out[3])
{
    for (int k = 0; k < 3; k++) out[k] = M.at[i][k];
    int mv = M.moves[i];
    // X- and Z-moving sources both follow machine X, and Z-moving sources also follow Z from its
    // lowest point. Y-moving sources move opposite to machine Y. Positions arrive in millimetres
    // and are converted to metres.
    if (mv == MOVES_X || mv == MOVES_Z) out[0] += (mpos[0] - M.mid_x) / 1000;
    if (mv == MOVES_Z) out[2] += (mpos[2] - M.low_z) / 1000;
    if (mv == MOVES_Y) out[1] += (M.mid_y - mpos[1]) / 1000;
}

static double pan_of(const sound_listener_t *l, const double src[3], double *d_out)
{
    double d[3] = {src[0] - l->pos[0], src[1] - l->pos[1], src[2] - l->pos[2]};
    double dist = sqrt(dot(d, d));
    *d_out = dist;
    if (dist <= 1e-9) return 0;
    // The pan is the cosine of the angle between the source direction and the listener's right: -1
    // is full left and +1 full right. A source at the listener's position pans to the centre.
    double p = dot(d, l->right) / dist;
    return p < -1 ? -1 : p > 1 ? 1 : p;
}

void sound_gains(const sound_listener_t *l, const double src[3], double out[2])
{
    double d;
    // Uses a constant-power pan: th runs from 0 to π/2, so the centre (pan 0) gives cos = sin =
    // 0.707. The gain falls as 1/d, with d held at 0.2 m or more, which caps it at 5. For example,
    // a source 2 m away in the centre gets 0.354 on each side.
    double th = (pan_of(l, src, &d) + 1) * std::numbers::pi / 4;
    double att = 1 / fmax(d, 0.2);
    out[0] = cos(th) * att;
    out[1] = sin(th) * att;
}

// Set by sound_out for the pan query: the latest live frame's machine position, if any.
extern bool sound_live_mpos(double out[3]);

bool sound_source_pan(const char *name, double *pan)
{
    for (int i = 0; i < SOUND_SOURCES; i++) {
        if (strcmp(name, SOURCE_NAMES[i])) continue;
        // The machine position starts at the centre of travel, so a moving source sits at its
        // model position unless sound_live_mpos supplies a live one.
        double mpos[3] = {M.mid_x, M.mid_y, M.low_z}, src[3], d;
        sound_live_mpos(mpos);
        sound_listener_t l;
        sound_listener_live(&l);
        source_pos(i, mpos, src);
        *pan = pan_of(&l, src, &d);
        return true;
    }
    return false;
}

// ---- levels and noise ---------------------------------------------------------------------------

double sound_amp(double db) { return pow(10, (db - 114) / 20) * sqrt(2.0); }
// 114 dB maps to an RMS of 1. A sine needs peak √2 for that RMS, and noise uniform on [-1, 1] has
// RMS 1/√3, hence the two factors. For example, 94 dB gives an RMS of 0.1.
double sound_amp_noise(double db) { return pow(10, (db - 114) / 20) * sqrt(3.0); }

double sound_noise(uint64_t index, uint64_t offset)
{
    // Hashes index and offset with multiplies and xor-shifts, so the same pair always gives the
    // same value. The 53-bit result scaled by 2^-52 lies in [0, 2), and subtracting 1 gives [-1,
    // 1).
    uint64_t x = index * 0x9e3779b97f4a7c15ull + offset;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return (double)((x >> 11) ^ (x >> 42)) * 0x1p-52 - 1;
}

// Offsets from the sample's hash seed t = index × golden; the axis seed adds its own.
static uint64_t axis_seed(int a) { return 0x46d528cb464bb40cull - (uint64_t)a * 0x2e4ab5cd2e6d12fdull; }

// ---- capture ------------------------------------------------------------------------------------

static struct {
    double pos[3];
    int64_t pulses[3];
    double rps[3];
    double tpf, harm[7];
    bool have;
} cap;

static void capture_axes(sound_frame_t *f, int n, bool fresh)
{
    // A lead of zero or below falls back to 4. The pull-out force is only queried when the drive
    // config sets n_pullout.
    double lead = drive_cfg.lead_mm > 0 ? drive_cfg.lead_mm : 4;
    double pull = drive_cfg.n_pullout > 0 ? drive_pullout_force(0) : 0;
    for (int a = 0; a < 3; a++) {
        double p = plant_pos(a);
        if (!fresh && cap.have) {
            // rps follows the distance moved per capture, divided by n and the lead, through a
            // one-pole smoother with factor 0.3. steps is the change in pulse count divided by n.
            // A fresh start or the first capture zeroes both.
            cap.rps[a] += 0.3 * (fabs(p - cap.pos[a]) * 1000 / n / lead - cap.rps[a]);
            f->steps[a] = (double)(plant.pulses[a] - cap.pulses[a]) / n;
        } else {
            cap.rps[a] = 0;
            f->steps[a] = 0;
        }
        f->rps[a] = cap.rps[a];
        if (!drive_cfg.modelled) {
            // Without a drive model, a moving axis gets a fixed load of 0.3 and never holds. With
            // one, load is the drive force as a fraction of the pull-out force, capped at 1.
            f->load[a] = f->rps[a] > 0.01 ? 0.3 : 0;
            f->hold[a] = 0;
        } else {
            f->load[a] = pull > 0 ? fmin(fabs(drive[a].force) / pull, 1) : 0;
            f->hold[a] = drive_holds(a) ? 1 : 0;
        }
        cap.pos[a] = p;
        cap.pulses[a] = plant.pulses[a];
        f->mpos[a] = p;
    }
}

static const double CARRIER_KHZ[16] = {0.7, 1, 1.5, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 15, 17, 20};

static void capture_spindle(sound_frame_t *f)
{
    vfd_status_t v;
    hy_status(&v);
    if (!v.present) return;
    f->frot = fabs(v.rpm) / 60;
    f->f1 = fabs(v.f_out_hz);
    f->amps = v.load_pct / 100;
    double p8 = hy_param(8);
    f->m = p8 > 0 ? fmin(hy_vout() / p8, 1) : 0;
    double p41 = hy_param(41);
    // Parameter 41 indexes CARRIER_KHZ, clamped to 0..15. The carrier is only set when the VFD
    // reports state 2, is running and outputs more than 0.5 Hz.
    int c = p41 >= 15 ? 15 : p41 > 0 ? (int)p41 : 0;
    f->fc = v.state == 2 && v.run && f->f1 > 0.5 ? 1000 * CARRIER_KHZ[c] : 0;
    f->pump = v.pump ? 1 : 0;
}

static void capture_cut(sound_frame_t *f)
{
    sound_cut_t c = {};
    // If there is no cut hook, the hook fails, or teeth pass at 1 Hz or less, the frame's cut
    // fields stay at the zeros set by sound_capture.
    if (!sound_hook.cut || !sound_hook.cut(&c) || !(c.tpf > 1)) return;
    f->tpf = c.tpf;
    f->mrr = c.mrr;
    for (int k = 0; k < 7; k++) f->harm[k] = c.harm[k];
    if (c.chat_ratio > 1 && c.chat_hz > 20) {
        f->chat_hz = c.chat_hz;
        // The chatter depth is 2·(ratio - 1), capped at 1. A ratio of 1.25 gives 0.5, and 1.5 or
        // more gives 1.
        f->chat = fmin(2 * (c.chat_ratio - 1), 1);
    }
}

void sound_capture(sound_frame_t *f, int n, bool fresh)
{
    // n is held at 1 or more because capture_axes divides by it.
    if (n < 1) n = 1;
    *f = sound_frame_t{};
    capture_axes(f, n, fresh);
    capture_spindle(f);
    capture_cut(f);
    bool prev = !fresh && cap.have;
    // A hit is produced when a cut starts (from the new frame's first four harmonics) or ends
    // (from the previous frame's). It needs a previous capture in the same run.
    if (prev && cap.tpf <= 1 && f->tpf > 1) f->hit = f->harm[0] + f->harm[1] + f->harm[2] + f->harm[3];
    if (prev && cap.tpf > 1 && f->tpf <= 1) f->hit = cap.harm[0] + cap.harm[1] + cap.harm[2] + cap.harm[3];
    cap.tpf = f->tpf;
    memcpy(cap.harm, f->harm, sizeof cap.harm);
    cap.have = true;
    f->km1 = drive_cfg.modelled ? drive_km1() : false;
    f->estop = plant_estop_pressed();
    f->probe = plant.probe_contact != 0;
}

// ---- voices and edges ---------------------------------------------------------------------------

static double k_pa(void) { return M.pa_per_n / 20e-6 * pow(10, -114.0 / 20) * sqrt(2.0); }

static double response(double f)
{
    if (!M.n_modes) return 1;
    double r = 0, shares = 0;
    for (int j = 0; j < M.n_modes; j++) {
        const sound_mode_t &m = M.modes[j];
        double rho = f / m.hz, a = 1 - rho * rho, b = 2 * m.zeta * rho;
        // Each mode contributes share·ρ²/√((1-ρ²)² + (2ζρ)²), and the share not given to modes
        // passes flat. At resonance (ρ = 1) with ζ = 0.03, a mode contributes its share times
        // 16.7. With no modes the response is 1.
        r += m.share * rho * rho / sqrt(a * a + b * b);
        shares += m.share;
    }
    return r + fmax(1 - shares, 0);
}

static void axis_voices(const sound_frame_t *f, int a, double *v)
{
    double r = f->rps[a];
    // At 0.005 rps or below, the amplitudes stay zero but the frequencies at 3+a, 6+a and 12+a are
    // still written.
    if (r > 0.005) {
        v[0 + a] = sound_amp(4 * f->load[a] + 12 * log10(4 * r + 1) + 44);
        v[9 + a] = sound_amp(15 * log10(r + 1) + 38);
        v[15 + a] = sound_amp_noise(18 * log10(r + 1) + 28);
    }
    v[3 + a] = 50 * r;
    v[6 + a] = 200 * r;
    v[12 + a] = 6.5 * r;
    v[18 + a] = f->hold[a] > 0.5 ? sound_amp_noise(26) : 0;
    double s = f->steps[a];
    v[54 + a] = s;
    // The click amplitude fades as the step count rises. s = 1 gives full level, s = 3 gives half,
    // and s ≥ 5 gives silence.
    double c = (5000 - 1000 * s) / 4000;
    v[57 + a] = s > 0 ? sound_amp(52) * (c < 0 ? 0 : c > 1 ? 1 : c) : 0;
    v[60 + a] = f->mpos[a];
}

static void spindle_voices(const sound_frame_t *f, double *v)
{
    if (f->f1 > 0.5) {
        v[21] = sound_amp(20 * log10(0.3 + f->amps) + 48);
        v[22] = f->f1;
        if (f->fc > 0) {
            // t is the modulation depth in dB, with depth floored at 0.05, so a low output voltage
            // still leaves the sidebands about 26 dB down rather than silent.
            double fc = f->fc, f1 = f->f1, t = 20 * log10(fmax(f->m, 0.05));
            // These are the carrier, its sidebands at ±2·f1 and ±4·f1, and the second carrier
            // harmonic ±f1. For example, fc = 8000 and f1 = 200 give 8000, 7600, 8400, 7200, 8800,
            // 15800 and 16200 Hz. Lines outside 20–21600 Hz keep their frequency but get zero
            // amplitude.
            const double hz[7] = {fc, fc - 2 * f1, fc + 2 * f1, fc - 4 * f1, fc + 4 * f1, 2 * fc - f1, 2 * fc + f1};
            const double db[7] = {46 - 6 * f->m, 44 + t, 44 + t, 38 + t, 38 + t, 36 + t, 36 + t};
            for (int k = 0; k < 7; k++) {
                v[30 + k] = hz[k];
                v[23 + k] = hz[k] >= 20 && hz[k] <= 21600 ? sound_amp(db[k]) : 0;
            }
        }
    }
    if (f->frot > 0.5) {
        v[37] = sound_amp(20 * log10(f->frot / 400 + 0.05) + 36);
        v[39] = sound_amp_noise(25 * log10(f->frot / 400 + 0.001) + 56);
        v[38] = f->frot;
    }
}

void sound_voices(const sound_frame_t *f, double v[SOUND_VOICES])
{
    for (int i = 0; i < SOUND_VOICES; i++) v[i] = 0;
    for (int a = 0; a < 3; a++) axis_voices(f, a, v);
    spindle_voices(f, v);
    if (f->tpf > 1) {
        double k = k_pa();
        // Harmonic h of the tooth-passing frequency goes to entry 40+h (41..47), weighted by the
        // structural response at that frequency.
        for (int h = 1; h <= 7; h++) v[40 + h] = k * f->harm[h - 1] * response(h * f->tpf);
        v[49] = sound_amp_noise(10 * log10(f->mrr / 50 + 1) + 52);
        v[48] = f->tpf;
    }
    v[51] = f->chat_hz;
    v[50] = f->chat > 0 ? sound_amp(12 * f->chat + 68) : 0;
    v[52] = sound_amp(42) * f->pump;
    v[53] = sound_amp_noise(36) * f->pump;
    if (f->hit > 0)
        for (int j = 0; j < M.n_modes; j++) v[63 + j] = f->hit * k_pa() * M.modes[j].share;
}

void sound_edges(const sound_frame_t *p, const sound_frame_t *f, double e[SOUND_EDGES])
{
    for (int i = 0; i < SOUND_EDGES; i++) e[i] = 0;
    // With no previous frame there are no edges. Each event fills a pair of entries, one for each
    // of the two click resonators it drives.
    if (!p) return;
    if (p->km1 != f->km1) {
        e[0] = sound_amp(f->km1 ? 76 : 70);
        e[1] = sound_amp(f->km1 ? 66 : 60);
    }
    if (f->estop && !p->estop) e[2] = sound_amp(72), e[3] = sound_amp(64);
    if (f->probe && !p->probe) e[4] = sound_amp(56), e[5] = sound_amp(50);
    if ((p->pump > 0.5) != (f->pump > 0.5)) e[6] = sound_amp(60), e[7] = sound_amp(52);
}

bool sound_silent(const double v[SOUND_VOICES], const double e[SOUND_EDGES])
{
    // The sum skips the frequency and position entries, so a frame with only frequencies set still
    // counts as silent.
    static const int AMPS[] = {0,  1,  2,  9,  10, 11, 15, 16, 17, 21, 23, 24, 25, 26, 27, 28, 29, 37, 39,
                               41, 42, 43, 44, 45, 46, 47, 49, 50, 52, 53, 54, 55, 56};
    double sum = 0;
    for (int i : AMPS) sum += fabs(v[i]);
    for (int i = 0; i < SOUND_EDGES; i++) sum += fabs(e[i]);
    return sum < 1e-5;
}

// ---- filters ------------------------------------------------------------------------------------

static double biquad(sound_biquad_t *q, double x)
{
    // This is a transposed direct-form II biquad. States below 1e-25 are flushed to zero so a
    // decaying tail does not linger in denormal values.
    double y = q->b0 * x + q->s1;
    q->s1 = q->b1 * x - q->a1 * y + q->s2;
    q->s2 = q->b2 * x - q->a2 * y;
    if (fabs(q->s1) < 1e-25) q->s1 = 0;
    if (fabs(q->s2) < 1e-25) q->s2 = 0;
    return y;
}

static void highpass(sound_biquad_t *q, double fc)
{
    // An RBJ high-pass with Q = 1/√2. k raises the gain by the fraction of the band to 24,000 Hz
    // that is removed, so white noise keeps about its power. For fc = 6000, k = 1.155.
    double w = 2 * std::numbers::pi * fc / SOUND_RATE, al = sin(w) / (2 / sqrt(2.0)), a0 = 1 + al, c = cos(w);
    double k = sqrt(24000 / (24000 - fc));
    *q = {(1 + c) / 2 / a0 * k, -(1 + c) / a0 * k, (1 + c) / 2 / a0 * k, -2 * c / a0, (1 - al) / a0, 0, 0};
}

static void bandpass(sound_biquad_t *q, double f0, double Q)
{
    double w = 2 * std::numbers::pi * f0 / SOUND_RATE, al = sin(w) / (2 * Q), a0 = 1 + al, c = cos(w);
    // An RBJ band-pass with 0 dB peak gain. Its bandwidth is about f0/Q, and k = √(24000·Q/f0)
    // restores white noise to about full-band power. For 3000 Hz and Q = 0.7, k = 2.37.
    double k = sqrt(24000 * Q / f0);
    *q = {al / a0 * k, 0, -al / a0 * k, -2 * c / a0, (1 - al) / a0, 0, 0};
}

static void reson_set(sound_reson_t *r, double f, double tau)
{
    // The pole radius e^(-1/(rate·τ)) gives an envelope that decays by 1/e in τ seconds. Gain
    // sin(w) makes a unit impulse ring as rr^n·sin((n+1)w), so it peaks near 1.
    double rr = exp(-1 / (SOUND_RATE * tau)), w = 2 * std::numbers::pi * f / SOUND_RATE;
    *r = {2 * rr * cos(w), rr * rr, sin(w), 0, 0};
}

static double reson(sound_reson_t *r, double x)
{
    double y = r->c1 * r->y1 - r->c2 * r->y2 + r->g * x;
    if (fabs(y) < 1e-25) y = 0;
    r->y2 = r->y1;
    r->y1 = y;
    return y;
}

void sound_synth_init(sound_synth_t *s)
{
    // room = -1 makes the first sound_render call set up the room. The mode resonators are set up
    // later, by setup_modes.
    memset((void *)s, 0, sizeof *s);
    for (int a = 0; a < 3; a++) {
        highpass(&s->motor_hp[a], 2000);
        highpass(&s->hiss_hp[a], 6000);
        reson_set(&s->step[a], 2000, 0.0008);
    }
    bandpass(&s->air_bp, 3000, 0.7);
    bandpass(&s->cut_bp, 4000, 0.8);
    bandpass(&s->pump_bp, 600, 0.7);
    static const double CLICKS[8][2] = {{150, 0.06},   {1200, 0.02},  {800, 0.04},  {2500, 0.015},
                                        {4000, 0.005}, {6500, 0.003}, {3000, 0.008}, {5200, 0.004}};
    for (int i = 0; i < 8; i++) reson_set(&s->click[i], CLICKS[i][0], CLICKS[i][1]);
    s->room = -1;
}

// ---- rendering ----------------------------------------------------------------------------------

static double osc(double *ph, double f, double amp)
{
    // Returns 0 without advancing the phase when f is 21600 Hz or more, or NaN. The phase is in
    // cycles, wrapped to [0, 1).
    if (!(f < 21600)) return 0;
    double y = sin(2 * std::numbers::pi * *ph) * amp;
    *ph += f / SOUND_RATE;
    *ph -= floor(*ph);
    return y;
}

static void room_setup(sound_synth_t *s, int room)
{
    s->room = room;
    // Changing the room clears the delay lines, so no tail of the old room carries over.
    memset(s->line, 0, sizeof s->line);
    static const int LEN[4] = {1013, 1277, 1559, 1801};
    double rt = room == 1 ? 16800 : 33600, level = room == 1 ? 0.32 : 0.5;
    s->damping = room == 1 ? 0.35 : 0.25;
    double gg = 0;
    for (int i = 0; i < 4; i++) {
        s->idx[i] = 0;
        s->y[i] = 0;
        s->len[i] = LEN[i];
        // Each line's gain is set so a signal loses 60 dB over rt samples. For the 1013 line in
        // the small room, g = 10^(-3·1013/16800) = 0.659.
        s->g[i] = pow(10, -3.0 * LEN[i] / rt);
        gg += s->g[i] * s->g[i];
    }
    // The wet level is √((1 - mean g²)·level). Room 0 gives no wet signal.
    s->wet = room ? sqrt((1 - gg / 4) * level) : 0;
}

static void room_sample(sound_synth_t *s, double *l, double *r)
{
    // The room is fed the mono average of both channels.
    double in = (*l + *r) * 0.5, d[4], sum = 0;
    for (int i = 0; i < 4; i++) sum += d[i] = s->line[i][s->idx[i]];
    for (int i = 0; i < 4; i++) {
        // The mix d - 0.5·sum is the orthogonal 4×4 Householder matrix. Each output then passes
        // through a one-pole low-pass set by damping. Values below 1e-30 are flushed to zero.
        double y = (d[i] - 0.5 * sum) * s->g[i] * (1 - s->damping) + s->damping * s->y[i];
        if (fabs(y) < 1e-30) y = 0;
        s->y[i] = y;
        s->line[i][s->idx[i]] = (float)(y + in);
        s->idx[i] = (s->idx[i] + 1) % s->len[i];
    }
    *l += (d[0] - d[1] + d[2] - d[3]) * 0.5 * s->wet;
    *r += (d[0] + d[1] - d[2] - d[3]) * 0.5 * s->wet;
}

float sound_limit(double x, bool *clipped)
{
    double a = fabs(x);
    *clipped = a > 1;
    if (a > 0.89) x = (x < 0 ? -1 : 1) * (0.89 + 0.11 * tanh((a - 0.89) / 0.11));
    return (float)x;
}

int sound_click_samples(double steps, int at[SOUND_BLOCK])
{
    if (!(steps > 0)) return 0;
    // The step count is rounded to the nearest whole number and capped at SOUND_BLOCK. The clicks
    // are spread evenly at (k + 0.5)/c of the block, so two clicks land at one quarter and three
    // quarters.
    int c = steps + 0.5 >= SOUND_BLOCK ? SOUND_BLOCK : (int)floor(steps + 0.5);
    for (int k = 0; k < c; k++) at[k] = (int)floor((k + 0.5) * SOUND_BLOCK / c);
    return c;
}

// A value moving from its old to its new voice across the block.
struct lerp_t {
    const double *v0, *v1;
    double w;
    // The weight w is (i+1)/SOUND_BLOCK, so the last sample of a block reaches the new value
    // exactly.
    double operator()(int i) const { return v0[i] + (v1[i] - v0[i]) * w; }
};

// PWM lines and chatter: interpolated when both frequencies are set, else the one that is.
static double either_hz(const lerp_t &L, int i)
{
    // Using only the frequency that is set stops a line from sweeping up from, or down to, 0 Hz.
    if (L.v0[i] > 0 && L.v1[i] > 0) return L(i);
    return L.v1[i] > 0 ? L.v1[i] : L.v0[i];
}

static double tooth_hz(const lerp_t &L)
{
    double a = L.v0[48], b = L.v1[48];
    // Tooth frequencies of 1 or less count as no cut. This avoids sweeping from 0 when a cut
    // starts or stops.
    if (b > 1) return a > 0 ? L(48) : b;
    if (a > 1) return b > 0 ? L(48) : a;
    return 0;
}

static bool either(const lerp_t &L, int i) { return L.v0[i] > 0 || L.v1[i] > 0; }

static double motor_sample(sound_synth_t *s, const lerp_t &L, int a, const bool click)
{
    double y = 0;
    double A = L(0 + a);
    // The oscillators run while the axis sounds now or will by the block's end. Otherwise their
    // phases hold still.
    if (A > 0 || L.v1[0 + a] > 0) {
        static const double EL[4] = {1, 0.5, 0.32, 0.2}, FS[3] = {0.7, 0.35, 0.18}, BP[4] = {1, 0.5, 0.3, 0.2};
        double fe = L(3 + a), ff = L(6 + a), fb = L(12 + a), B = L(9 + a);
        for (int k = 0; k < 4; k++) y += osc(&s->ph_el[a][k], fe * (k + 1), A * EL[k]);
        for (int k = 0; k < 3; k++) y += osc(&s->ph_fs[a][k], ff * (k + 1), A * FS[k]);
        for (int k = 0; k < 4; k++)
            if (fb * (k + 1) >= 20 && fb * (k + 1) <= 2000) y += osc(&s->ph_bp[a][k], fb * (k + 1), B * BP[k]);
        // The noise offset differs from the one used for hiss, so the two noise sources are not
        // the same signal.
        y += biquad(&s->motor_hp[a], sound_noise(s->n, axis_seed(a) - 0x751fde9874b8c709ull)) * L(15 + a);
    }
    // A click is a single-sample impulse at the block's target amplitude. Without a click, the
    // resonator keeps ringing down.
    y += reson(&s->step[a], click ? L.v1[57 + a] : 0);
    if (either(L, 18 + a)) y += biquad(&s->hiss_hp[a], sound_noise(s->n, axis_seed(a))) * L(18 + a);
    return y;
}

static double spindle_sample(sound_synth_t *s, const lerp_t &L)
{
    double y = 0;
    if (either(L, 21)) {
        double f1 = L(22), h = L(21);
        // The hum is the 2nd, 4th and 6th multiples of the output frequency f1, at levels 1, 0.4
        // and 0.2.
        y += osc(&s->ph_hum[0], 2 * f1, h) + osc(&s->ph_hum[1], 4 * f1, 0.4 * h) + osc(&s->ph_hum[2], 6 * f1, 0.2 * h);
        for (int k = 0; k < 7; k++)
            if (either(L, 23 + k)) y += osc(&s->ph_pwm[k], either_hz(L, 30 + k), L(23 + k));
    }
    if (either(L, 37) || either(L, 39)) {
        y += osc(&s->ph_rot, L(38), L(37));
        y += biquad(&s->air_bp, sound_noise(s->n, (uint64_t)0 - 0x440af89c44fb84ebull)) * L(39);
    }
    return y;
}

static double tool_sample(sound_synth_t *s, const lerp_t &L, int i)
{
    double y = 0, F = tooth_hz(L);
    if (F > 0) {
        for (int k = 0; k < 7; k++)
            if (either(L, 41 + k)) y += osc(&s->ph_tooth[k], F * (k + 1), L(41 + k));
        // The cutting noise is amplitude-modulated between 0.5 and 1.5 at the tooth frequency.
        double mod = 1 + 0.5 * osc(&s->ph_f, F, 1);
        y += mod * biquad(&s->cut_bp, sound_noise(s->n, (uint64_t)0 - 0x7255ae69736897e8ull)) * L(49);
    }
    if (either(L, 50)) {
        // The chatter tone is amplitude-modulated at 70 Hz with a depth of 0.6.
        double am = 1 + 0.6 * osc(&s->ph_70, 70, 1);
        y += am * osc(&s->ph_chat, either_hz(L, 51), L(50));
    }
    for (int j = 0; j < 3; j++)
        if (s->mode[j].c1 != 0 || s->mode[j].c2 != 0) y += reson(&s->mode[j], i == 0 ? L.v1[63 + j] : 0);
    return y;
}

static double pump_sample(sound_synth_t *s, const lerp_t &L)
{
    if (!either(L, 52)) return 0;
    double a = L(52);
    double y = osc(&s->ph_100, 100, a) + osc(&s->ph_200, 200, 0.3 * a);
    return y + biquad(&s->pump_bp, sound_noise(s->n, 0x5f5f9bc95e2a551bull)) * L(53);
}

static void block_gains(sound_synth_t *s, const double v1[SOUND_VOICES], const sound_listener_t *l,
                        double g[SOUND_SOURCES][2])
{
    for (int i = 0; i < SOUND_SOURCES; i++) {
        double p[3];
        // Gains are computed from the block's target machine position, entries 60..62 of v1.
        source_pos(i, v1 + 60, p);
        sound_gains(l, p, g[i]);
    }
    // On the first block the old gains are set equal to the new ones, so the pan does not sweep
    // from zero.
    if (!s->started) memcpy(s->gains, g, sizeof s->gains);
    s->started = true;
}

static void setup_modes(sound_synth_t *s)
{
    if (s->modes_set) return;
    s->modes_set = true;
    for (int j = 0; j < M.n_modes; j++)
        reson_set(&s->mode[j], M.modes[j].hz, 1 / (M.modes[j].zeta * 2 * std::numbers::pi * M.modes[j].hz));
}

void sound_render(sound_synth_t *s, const double v0[SOUND_VOICES], const double v1[SOUND_VOICES],
                  const double e[SOUND_EDGES], const sound_listener_t *l, float out[2 * SOUND_BLOCK])
{
    int room = M.room;
    if (room != s->room) room_setup(s, room);
    setup_modes(s);
    double g[SOUND_SOURCES][2];
    block_gains(s, v1, l, g);
    // Marks, for each axis, the samples in this block where a step click starts.
    bool clicks[3][SOUND_BLOCK] = {};
    for (int a = 0; a < 3; a++) {
        int at[SOUND_BLOCK], c = sound_click_samples(v1[54 + a], at);
        for (int k = 0; k < c; k++) clicks[a][at[k]] = true;
    }
    for (int i = 0; i < SOUND_BLOCK; i++) {
        lerp_t L = {v0, v1, (i + 1) / (double)SOUND_BLOCK};
        double src[SOUND_SOURCES] = {};
        for (int a = 0; a < 3; a++) src[a] = motor_sample(s, L, a, clicks[a][i]);
        src[SRC_SPINDLE] = spindle_sample(s, L);
        src[SRC_TOOL] = tool_sample(s, L, i);
        src[SRC_PUMP] = pump_sample(s, L);
        for (int c = 0; c < 8; c++) {
            // Edge impulses enter the eight click resonators at the first sample only. Resonators
            // 4 and 5, driven by the probe edge, sound from the setter, and the others from the
            // box.
            double y = reson(&s->click[c], i == 0 ? e[c] : 0);
            src[c == 4 || c == 5 ? SRC_SETTER : SRC_BOX] += y;
        }
        double left = 0, right = 0, w = L.w;
        for (int k = 0; k < SOUND_SOURCES; k++) {
            // Each source's gain moves linearly from the previous block's value to this block's.
            left += src[k] * (s->gains[k][0] + (g[k][0] - s->gains[k][0]) * w);
            right += src[k] * (s->gains[k][1] + (g[k][1] - s->gains[k][1]) * w);
        }
        if (s->room > 0) room_sample(s, &left, &right);
        double lr[2] = {left, right};
        for (int c = 0; c < 2; c++) {
            bool clipped;
            float x = sound_limit(lr[c], &clipped);
            s->clipped += clipped;
            out[2 * i + c] = x;
            s->peak = fmax(s->peak, fabs((double)x));
            s->sumsq += (double)x * x;
        }
        // The sample counter n seeds the noise, so the same frames always give the same samples.
        s->n++;
    }
    // The gains are saved so the next block starts its move from where this one ended.
    memcpy(s->gains, g, sizeof s->gains);
}
