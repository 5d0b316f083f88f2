// The sound's options of a run, the level meter's one-shot mode and the play run of a recording
// (its sound into a WAV, or the recording in the browser view): each reads its value, says what
// is wrong with it in the run's own words, and opens its output.
#include "entry/sound_opts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry/cli.h"
#include "foundation/i18n.h"
#include "foundation/unbuilt.h"
#include "machine/sndmeter.h"
#include "machine/sound_out.h"
#include "ui/player.h"

static bool three_numbers(const char *v, double out[3])
{
    char *end;
    const char *p = v;
    for (int k = 0; k < 3; k++, p = end + 1) {
        out[k] = strtod(p, &end);
        if (end == p || !std::isfinite(out[k]) || *end != (k < 2 ? ',' : 0)) return false;
    }
    return true;
}

// --sound-listener and --sound-room, which the play run takes too.
static int listener_and_room(const cli_opts *o)
{
    double at[3];
    if (o->sound_listener) {
        if (!three_numbers(o->sound_listener, at)) {
            cli_complain(i18n_gettext("cli", "--sound-listener X,Y,Z (model mm), not %s"), o->sound_listener);
            return 2;
        }
        sound_listener_at(at[0], at[1], at[2]);
    }
    if (o->sound_room) {
        static const char *const ROOMS[3] = {"off", "small", "workshop"};
        int room = -1;
        for (int i = 0; i < 3; i++)
            if (!strcmp(o->sound_room, ROOMS[i])) room = i;
        if (room < 0) {
            cli_complain(i18n_gettext("cli", "--sound-room off|small|workshop, not %s"), o->sound_room);
            return 2;
        }
        sound_room_set(room);
    }
    return -1;
}

static int open_wav(const cli_opts *o)
{
    char msg[700];
    if (!o->wav || sound_wav_open(o->wav, msg, sizeof msg)) return -1;
    cli_complain("--wav %s", msg);
    return 2;
}

int sound_outputs(const cli_opts *o)
{
    int status = listener_and_room(o);
    if (status >= 0 || (status = open_wav(o)) >= 0) return status;
    if (!o->sound_player) return -1;
    // FILE[,FACTOR]: the factor after the last comma.
    char path[1024], msg[1200];
    snprintf(path, sizeof path, "%s", o->sound_player);
    double factor = 1;
    if (char *comma = strrchr(path, ',')) {
        *comma = 0;
        factor = strtod(comma + 1, nullptr);
    }
    if (sound_player_open(path, msg, sizeof msg, factor)) return -1;
    cli_complain("--sound-player %s", msg);
    return 2;
}

int sound_outputs_failed(const cli_opts *o)
{
    if (!sound_failed()) return 0;
    // TRANSLATORS: %s is a file's path.
    if (o->wav) cli_complain(i18n_gettext("cli", "cannot write %s"), o->wav);
    if (o->sound_player) cli_complain(i18n_gettext("cli", "cannot write %s"), o->sound_player);
    return 2;
}

int sound_analyse(const char *arg)
{
    char msg[1400];
    if (sndmeter_file(arg, stdout, msg, sizeof msg)) return 0;
    cli_complain("--sound-analyse %s", msg);
    return 2;
}

// The recording shown in the browser view, on this thread until Ctrl-C.
static int play_live(const cli_opts *o)
{
    if (o->window) return unbuilt("the window");
    sound_live_start();
    player_opts po = {o->ws, o->www, o->factor, o->bind_any, o->open, false};
    return player_run(&po) ? 0 : 2;
}

int play_main(const cli_opts *o)
{
    char msg[1400];
    if (!player_load(o->play, msg, sizeof msg)) {
        cli_complain("%s", msg);
        return 2;
    }
    player_args(o->argc, o->argv);
    if (!cli_read_machine(o)) return 2;
    int status = listener_and_room(o);
    if (status >= 0) return status;
    if (!o->wav) return play_live(o);
    if ((status = open_wav(o)) >= 0) return status;
    player_render_wav();
    sound_close();
    printf("{\n");
    sound_summary(stdout);
    printf("  \"played_s\": %.3f\n}\n", player_end());
    fflush(stdout);
    return sound_outputs_failed(o);
}
