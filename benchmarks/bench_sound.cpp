// Speed of the machine's sound: one 48-sample block with every source sounding, the clicks and
// the workshop room on, as "x_realtime" (the millisecond a block covers over its wall time; far
// above 1 for live sound), and the level meter's 16,384-point FFT.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "foundation/builtin.h"
#include "foundation/json.h"
#include "machine/sndmeter.h"
#include "machine/sound.h"

namespace {

void load_archive(void)
{
    const builtin_file *f = builtin_find("/twin/machine/kr5.machine.json");
    if (!f) return;
    std::string text(f->begin, f->end);
    char err[200];
    json_node *root = json_parse(text.c_str(), err, sizeof err);
    sound_load(root);
    json_free(root);
}

void BM_SoundBlock(benchmark::State &state)
{
    load_archive();
    sound_room_set(2);
    sound_frame_t f = {};
    for (int a = 0; a < 3; a++) f.rps[a] = 5 + a, f.steps[a] = 2, f.load[a] = 0.4, f.hold[a] = 1, f.mpos[a] = 50;
    f.f1 = 300, f.m = 0.6, f.amps = 0.4, f.fc = 8000, f.frot = 300;
    f.tpf = 600, f.mrr = 200, f.chat_hz = 1800, f.chat = 0.5, f.pump = 1, f.hit = 20;
    for (int k = 0; k < 7; k++) f.harm[k] = 40.0 / (k + 1);
    double v[SOUND_VOICES], e[SOUND_EDGES] = {1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3};
    sound_voices(&f, v);
    sound_synth_t *s = new sound_synth_t;
    sound_synth_init(s);
    sound_listener_t l;
    sound_listener_wav(&l);
    float out[2 * SOUND_BLOCK];
    double wall = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        sound_render(s, v, v, e, &l, out);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out);
    }
    state.counters["x_realtime"] = wall > 0 ? 0.001 * (double)state.iterations() / wall : 0;
    delete s;
    sound_room_set(0);
}
BENCHMARK(BM_SoundBlock);

void BM_MeterFft(benchmark::State &state)
{
    sndmeter *m = sndmeter_new(48000);
    std::vector<double> re(SNDMETER_N), im(SNDMETER_N);
    for (auto _ : state) {
        for (int i = 0; i < SNDMETER_N; i++) re[i] = (i % 97) * 0.01, im[i] = 0;
        sndmeter_fft(m, re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
    }
    sndmeter_free(m);
}
BENCHMARK(BM_MeterFft);

}  // namespace
