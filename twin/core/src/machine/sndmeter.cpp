// Sound level meter: Welch spectrum with its own 16,384-point FFT, LZeq, LAeq, third-octave
// bands and spectral peaks, and the WAV reader behind --sound-analyse.
#include "machine/sndmeter.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "foundation/i18n.h"
#include "foundation/plat.h"
#include "foundation/tr_format.h"

// N is the transform length. BINS counts the one-sided bins from DC to N/2 inclusive, 8,193 here.
// BANDS and PEAKS size the third-octave list and the peak list.
constexpr int N = SNDMETER_N, HALF = N / 2, BINS = HALF + 1, BANDS = 30, PEAKS = 10;

struct sndmeter {
    double rate;
    // The channel count is fixed by the first sndmeter_add call, to 1 or 2.
    int channels;   // 0 until the first samples
    // Holds the current segment for each channel. Only channel 0 is used when the meter is mono.
    float buf[2][N];
    // Counts the samples now in buf. After each full segment it drops to HALF, so each segment
    // shares its first half with the previous segment's second half.
    int fill;
    double re[N], im[N];
    // Holds the twiddle factors e^(-2πik/N) for k below HALF, filled once by sndmeter_new.
    double cs[HALF], sn[HALF];
    // Holds the one-sided power per bin, summed over channels and segments. sndmeter_json turns
    // the sum into a mean.
    double p[BINS];
    long segments;
    // Counts every frame fed in, including frames that never completed a segment. It gives the
    // "seconds" field.
    uint64_t frames;
};

sndmeter *sndmeter_new(double rate)
{
    // calloc zeroes the whole struct, so channels, fill, p, segments and frames all start at zero.
    sndmeter *m = (sndmeter *)calloc(1, sizeof(sndmeter));
    if (!m) return nullptr;
    m->rate = rate;
    // Only the first half of the circle is needed, because the butterflies index k*step, which is
    // always below HALF.
    for (int k = 0; k < HALF; k++) {
        m->cs[k] = cos(2 * std::numbers::pi * k / N);
        m->sn[k] = -sin(2 * std::numbers::pi * k / N);
    }
    return m;
}

void sndmeter_free(sndmeter *m) { free(m); }

void sndmeter_fft(sndmeter *m, double *re, double *im)
{
    // Builds the bit-reversal permutation. j is kept as the bit-reversed value of i by adding one
    // from the top bit down. Each pair is swapped once, when i < j.
    for (int i = 1, j = 0; i < N; i++) {
        int bit = N >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            double t = re[i];
            re[i] = re[j], re[j] = t;
            t = im[i], im[i] = im[j], im[j] = t;
        }
    }
    // Runs the iterative radix-2 butterflies. A stage of length len uses every step-th twiddle:
    // len = 2 uses only k = 0 (w = 1), and len = N uses all HALF of them.
    for (int len = 2; len <= N; len <<= 1) {
        int step = N / len, h = len / 2;
        for (int i = 0; i < N; i += len)
            for (int k = 0; k < h; k++) {
                double wr = m->cs[k * step], wi = m->sn[k * step];
                int a = i + k, b = a + h;
                double xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
                re[b] = re[a] - xr, im[b] = im[a] - xi;
                re[a] += xr, im[a] += xi;
            }
    }
}

static void analyse(sndmeter *m, int n)
{
    // S is the energy of the Hann window over n samples. Dividing by S*N makes the sum of p equal
    // the signal's mean square. With n = 1 the only weight is 0, so S is 0 and no segment is
    // counted.
    double S = 0;
    for (int l = 0; l < n; l++) {
        double w = 0.5 - 0.5 * cos(2 * std::numbers::pi * l / n);
        S += w * w;
    }
    if (S <= 0) return;
    for (int c = 0; c < m->channels; c++) {
        for (int l = 0; l < N; l++) {
            // A short final segment (n < N) gets a window stretched over its n samples and is
            // zero-padded up to N.
            m->re[l] = l < n ? m->buf[c][l] * (0.5 - 0.5 * cos(2 * std::numbers::pi * l / n)) : 0;
            m->im[l] = 0;
        }
        sndmeter_fft(m, m->re, m->im);
        for (int k = 0; k < BINS; k++)
            m->p[k] += (m->re[k] * m->re[k] + m->im[k] * m->im[k]) * (k == 0 || k == HALF ? 1 : 2) / (S * N);
    }
    m->segments++;
}

void sndmeter_add(sndmeter *m, const float *x, size_t frames, int channels)
{
    if (!m || channels <= 0) return;
    // Any channel count above 1 is metered as stereo. A later call with fewer channels than the
    // meter repeats its channel 0.
    if (!m->channels) m->channels = channels == 1 ? 1 : 2;
    for (size_t f = 0; f < frames; f++) {
        for (int c = 0; c < m->channels; c++) m->buf[c][m->fill] = x[f * channels + (c < channels ? c : 0)];
        // When the buffer is full, it is analysed and then its second half becomes the first half
        // of the next segment.
        if (++m->fill == N) {
            analyse(m, N);
            for (int c = 0; c < m->channels; c++) memmove(m->buf[c], m->buf[c] + HALF, HALF * sizeof(float));
            m->fill = HALF;
        }
    }
    m->frames += frames;
}

// ---- the result ---------------------------------------------------------------------------------

static void level(FILE *out, double p, double cal)
{
    // cal is the dBFS reading that corresponds to 94 dB SPL. For example, with cal = -20 and p =
    // 0.01 (-20 dBFS), the output is 94.00. A power of zero or below prints JSON null.
    if (p <= 0) fputs("null", out);
    else fprintf(out, "%.2f", 10 * log10(p / pow(10, cal / 10)) + 94);
}

// Computes the magnitude of the A-weighting filter from its four standard pole frequencies. The
// caller squares it for power and adds the +2 dB offset.
static double a_weight(double f)
{
    double f2 = f * f, a = 12194.0 * 12194.0;
    double r = a * f2 * f2 / ((f2 + 20.6 * 20.6) * sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + a));
    return r;
}

struct peak_t {
    int j;
    double e;
};

static int find_peaks(const double *P, peak_t out[PEAKS])
{
    int n = 0;
    while (n < PEAKS) {
        int best = -1;
        double be = 0;
        for (int j = 3; j <= 8188; j++) {
            if (!(P[j - 1] < P[j] && P[j] >= P[j + 1])) continue;
            bool near = false;
            for (int k = 0; k < n; k++) near = near || abs(j - out[k].j) <= 3;
            if (near) continue;
            double e = P[j - 2] + P[j - 1] + P[j] + P[j + 1] + P[j + 2];
            if (best < 0 || e > be) best = j, be = e;
        }
        if (best < 0 || !(n == 0 ? be > 0 : be > 1e-6 * out[0].e)) break;
        out[n++] = {best, be};
    }
    return n;
}

void sndmeter_json(sndmeter *m, FILE *out, double cal)
{
    // If no full segment was completed, the partial fill is analysed so that a short input still
    // gives levels.
    if (!m->segments && m->fill > 0) analyse(m, m->fill);
    if (m->segments > 1)
        for (int k = 0; k < BINS; k++) m->p[k] /= (double)m->segments;
    // Setting segments to 1 after dividing means a second call neither divides again nor
    // re-analyses, so it prints the same object.
    if (m->segments) m->segments = 1;
    const double df = m->rate / N, *P = m->p;
    double z = 0, a = 0;
    // The loop starts at k = 1, so DC is left out of both LZeq and LAeq.
    for (int k = 1; k < BINS; k++) {
        double w = a_weight(k * df);
        z += P[k];
        // pow(10, 0.2) is the +2 dB A-weighting offset expressed as a power ratio, applied on top
        // of the squared magnitude.
        a += w * w * pow(10, 0.2) * P[k];
    }
    fprintf(out, "{\"seconds\": %.3f, \"dbfs_at_94\": %g, \"lzeq_db\": ", (double)m->frames / m->rate, cal);
    level(out, z, cal);
    fputs(", \"laeq_db\": ", out);
    level(out, a, cal);
    fputs(", \"third_octave_db\": [", out);
    static const double NOMINAL[BANDS] = {25,   31.5, 40,   50,   63,   80,   100,  125,  160,   200,
                                          250,  315,  400,  500,  630,  800,  1000, 1250, 1600,  2000,
                                          2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
    for (int i = 0; i < BANDS; i++) {
        // The band centre is 1000·10^((i-16)/10), with edges at 10^(±0.05) times the centre. For i
        // = 16 the centre is 1000 Hz and the band runs 891–1122 Hz. For i = 0 the centre is 25.1
        // Hz. Each bin is counted in the band whose lower edge it meets.
        double fc = 1000 * pow(10, (i - 16) / 10.0), lo = fc * pow(10, -0.05), hi = fc * pow(10, 0.05), sum = 0;
        for (int k = 1; k < BINS; k++)
            if (k * df >= lo && k * df < hi) sum += P[k];
        fprintf(out, "%s[%g, ", i ? ", " : "", NOMINAL[i]);
        level(out, sum, cal);
        fputs("]", out);
    }
    fputs("], \"peaks\": [", out);
    peak_t pk[PEAKS];
    int n = find_peaks(P, pk);
    for (int i = 0; i < n; i++) {
        int j = pk[i].j;
        // Refines the peak frequency with a parabola fitted through the log powers of the peak bin
        // and its two neighbours. Equal neighbours give d = 0. The 1e-300 floor keeps log away
        // from zero.
        double la = log(fmax(P[j - 1], 1e-300)), lb = log(fmax(P[j], 1e-300)), lc = log(fmax(P[j + 1], 1e-300));
        double den = 2 * (la - 2 * lb + lc), d = den != 0 ? (la - lc) / den : 0;
        fprintf(out, "%s[%.2f, ", i ? ", " : "", (j + d) * df);
        level(out, pk[i].e, cal);
        fputs("]", out);
    }
    fputs("]}", out);
}

// ---- WAV files ----------------------------------------------------------------------------------

static uint32_t le(const uint8_t *b, int n)
{
    uint32_t v = 0;
    // Reads n bytes as a little-endian integer, starting from the highest byte.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
    return v;
}

struct wav_fmt {
    unsigned tag, channels, bits;
    double rate;
    bool seen;
};

// Walks the chunks to "data"; its length in *len, the file at its first byte. 0 not a WAV,
// 1 ready, 2 a format this reader does not take.
static int wav_open(FILE *f, wav_fmt *w, uint32_t *len)
{
    uint8_t h[40];
    if (fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) return 0;
    for (;;) {
        // Reaching the end of the file before a "data" chunk returns 2 (unsupported), not 0.
        if (fread(h, 1, 8, f) != 8) return 2;
        // RIFF pads chunks of odd length with one byte, so pad is added when skipping.
        uint32_t n = le(h + 4, 4), pad = n & 1;
        if (!memcmp(h, "data", 4)) {
            *len = n;
            // The accepted formats are integer PCM (tag 1) at 16, 24 or 32 bits, and float (tag 3)
            // at 32 bits. A "data" chunk that comes before any "fmt " chunk also returns 2.
            bool ok = w->seen && w->channels > 0 && n > 0 && w->rate > 0 &&
                      ((w->tag == 1 && (w->bits == 16 || w->bits == 24 || w->bits == 32)) ||
                       (w->tag == 3 && w->bits == 32));
            return ok ? 1 : 2;
        }
        if (!memcmp(h, "fmt ", 4) && n >= 16) {
            // Keeps at most 40 bytes of the fmt chunk in h. The remainder, plus any pad byte, is
            // skipped by the fseek below.
            size_t take = n < 40 ? n : 40;
            if (fread(h, 1, take, f) != take) return 2;
            w->seen = true;
            w->tag = le(h, 2), w->channels = le(h + 2, 2), w->rate = le(h + 4, 4), w->bits = le(h + 14, 2);
            // For the extensible format tag, the real format code is the first two bytes of the
            // sub-format field at offset 24.
            if (w->tag == 0xFFFE && take >= 26) w->tag = le(h + 24, 2);
            if (fseek(f, (long)(n - take + pad), SEEK_CUR)) return 2;
        } else if (fseek(f, (long)n + pad, SEEK_CUR)) {
            return 2;
        }
    }
}

static float sample(const uint8_t *b, const wav_fmt *w)
{
    if (w->tag == 3) {
        float x;
        memcpy(&x, b, 4);
        return x;
    }
    // Samples are scaled so that full scale maps to ±1. A 24-bit sample is shifted up by 8 so its
    // sign bit lands in bit 31 before the cast.
    if (w->bits == 16) return (float)((int16_t)le(b, 2) * 0x1p-15);
    if (w->bits == 24) return (float)((int32_t)(le(b, 3) << 8) * 0x1p-31);
    return (float)((int32_t)le(b, 4) * 0x1p-31);
}

static bool measure(FILE *f, const wav_fmt *w, uint32_t len, double cal, double t0, double t1, FILE *out, char *msg,
                    size_t size)
{
    sndmeter *m = sndmeter_new(w->rate);
    // Only the first one or two channels of each frame are converted. take is the count passed to
    // the meter.
    unsigned bps = w->bits / 8, ch = w->channels, take = ch < 2 ? 1 : 2;
    uint8_t *raw = (uint8_t *)malloc((size_t)4096 * bps * ch);
    float *x = (float *)malloc(sizeof(float) * 4096 * 2);
    if (!m || !raw || !x) {
        snprintf(msg, size, "%s", i18n_gettext("cli", "out of memory"));
        sndmeter_free(m), free(raw), free(x);
        return false;
    }
    // frames counts the whole frames in the data chunk. When t0 < t1, only [t0, t1) seconds are
    // read, clipped to the file. The defaults 0 and -1 skip this and read the whole file.
    uint64_t frames = len / (bps * ch), from = 0, to = frames;
    if (t0 < t1) {
        from = t0 > 0 ? (uint64_t)(t0 * w->rate) : 0;
        to = t1 > 0 ? (uint64_t)(t1 * w->rate) : 0;
        if (to > frames) to = frames;
    }
    // The seek is relative to the start of the data chunk, where wav_open left the file.
    if (from < to) fseek(f, (long)(from * bps * ch), SEEK_CUR);
    for (uint64_t at = from; at < to;) {
        size_t n = to - at < 4096 ? (size_t)(to - at) : 4096;
        // A short read near the end, or from a truncated file, is used as it is. A read of zero
        // frames ends the loop.
        n = fread(raw, (size_t)bps * ch, n, f);
        if (!n) break;
        for (size_t i = 0; i < n; i++)
            for (unsigned c = 0; c < take; c++) x[i * take + c] = sample(raw + (i * ch + c) * bps, w);
        sndmeter_add(m, x, n, (int)take);
        at += n;
    }
    fputs("{\"sound_meter\": ", out);
    sndmeter_json(m, out, cal);
    fputs("}\n", out);
    sndmeter_free(m), free(raw), free(x);
    return true;
}

bool sndmeter_file(const char *arg, FILE *out, char *msg, size_t size)
{
    char path[1024];
    // The defaults are DBFS_AT_94 = -20, T0 = 0 and T1 = -1, the last two meaning no time window.
    double v[3] = {-20, 0, -1};
    const char *comma = strchr(arg, ',');
    size_t plen = comma ? (size_t)(comma - arg) : strlen(arg);
    // A longer path is cut to 1023 bytes so it fits path with its terminator.
    if (plen > 1023) plen = 1023;
    memcpy(path, arg, plen);
    path[plen] = 0;
    // Values missing after the comma keep their defaults, but at least DBFS_AT_94 must parse.
    if (comma && sscanf(comma + 1, "%lf,%lf,%lf", &v[0], &v[1], &v[2]) < 1) {
        tr_snprintf(msg, size, i18n_gettext("cli", "FILE[,DBFS_AT_94[,T0,T1]], not %s"), arg);
        return false;
    }
    int why = 0;
    FILE *f = plat_fopen_regular(path, false, &why);
    wav_fmt w = {};
    uint32_t len = 0;
    int r = f ? wav_open(f, &w, &len) : 0;
    // A non-regular path is reported by plat_read_error. A failed header check is reported as "not
    // a WAV", and an unsupported format as the format message with its tag and bit depth.
    if (r != 1) {
        if (why == PLAT_NOT_REGULAR)
            plat_read_error(msg, size, path, why);
        else if (r == 0)
            // TRANSLATORS: %s is a file's path.
            tr_snprintf(msg, size, i18n_gettext("cli", "%s: not a WAV file"), path);
        else
            tr_snprintf(msg, size,
                        i18n_gettext("cli", "%s: a WAV of PCM 16/24/32-bit or 32-bit float only (format %u, %u bit)"),
                        path, w.tag, w.bits);
        if (f) fclose(f);
        return false;
    }
    bool ok = measure(f, &w, len, v[0], v[1], v[2], out, msg, size);
    fclose(f);
    return ok;
}
