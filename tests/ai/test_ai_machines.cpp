// The machines of a tool call: which names are machines, sixteen slots, waiting for a busy one
// and the busy sentence, a real practice machine whose twin was killed coming back as a new
// generation (here and in the twin host), and the machine block.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "ai/ai_bgm.h"
#include "ai_pool_fixture.h"
#include "foundation/plat.h"

namespace {

// Tests how the pool hands machines to tool calls. acquire_slot_as checks a name and marks the
// slot busy with the call number, release_twin clears that mark, and use_twin also starts a twin,
// or starts it again if it is dead. All sixteen slots are filled to reach the limit, and a thread
// lets go of a held machine to show a caller waiting for it. Generation records, both local and
// from gen_update, show a killed or abandoned twin coming back as a new generation, with the
// notice and the machine block carrying that news into the answer. MACH_NOT_OPEN is the sentence
// the "no machine" errors here are expected to contain.
const char *const MACH_NOT_OPEN = "the Ferrowvale Studio window is not open - ask the user to open it and switch AI on";

bool mach_has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}   // namespace

using AiMachines = AiPoolTest;

TEST_F(AiMachines, WhichNamesAreMachines)
{
    // "sandbox-" with 12 lowercase letters is taken but 13 is not; an empty suffix, underscore,
    // capital or dot is refused. A "~" name is only valid as a hidden copy, and a hidden copy
    // needs the "~" and no space.
    struct {
        const char *name;
        bool hidden, taken;
        const char *error;
    } cases[] = {
        {"sandbox-abcdefghijkl", false, true, nullptr},
        {"sandbox-abcdefghijklm", false, false, "there is no machine"},
        {"sandbox-", false, false, "there is no machine"},
        {"sandbox_2", false, false, "there is no machine"},
        {"Sandbox", false, false, "there is no machine"},
        {"sandbox-a.b", false, false, "there is no machine"},
        {"~tmp", false, false, "there is no machine"},
        {"~tmp", true, true, nullptr},
        {"~a b", true, false, "a hidden copy's name ~a b"},
        {"sandbox", true, false, "a hidden copy's name sandbox"},
    };
    // Each case gets its own call number, so the busy mark can be checked against this call's
    // number.
    uint32_t no = 1;
    for (auto &k : cases) {
        PoolCall call(no++);
        EXPECT_EQ(acquire_slot_as(&call.c, k.name, k.hidden), k.taken) << k.name;
        if (k.taken) {
            EXPECT_STREQ(call.c.machine->name, k.name);
            EXPECT_EQ(call.c.machine->busy, call.c.call_no);
            release_twin(&call.c);
            EXPECT_EQ(call.c.machine->busy, 0u);
        } else {
            EXPECT_TRUE(mach_has(call.c.error, k.error)) << k.name << ": " << call.c.error;
            // Only the "there is no machine" errors must also carry the sentence about the closed
            // window.
            if (!strcmp(k.error, "there is no machine")) {
                EXPECT_TRUE(mach_has(call.c.error, MACH_NOT_OPEN)) << call.c.error;
            }
        }
    }
}

TEST_F(AiMachines, SixteenMachinesAtOnce)
{
    // Every slot is filled with a distinct name and released again, so the slots stay occupied but
    // are not busy.
    for (int i = 0; i < AI_MACHINES; i++) {
        PoolCall call(1);
        std::string name = "sandbox-m" + std::to_string(i);
        ASSERT_TRUE(acquire_slot_as(&call.c, name.c_str(), false)) << call.c.error;
        release_twin(&call.c);
    }
    PoolCall again(2);
    // A name that already has a slot is reused even with the pool full.
    EXPECT_TRUE(acquire_slot_as(&again.c, "sandbox-m3", false)) << "a named one is taken again";
    PoolCall more(3);
    // A new name finds no free slot among the 16, so it is refused with the message below.
    EXPECT_FALSE(acquire_slot_as(&more.c, "sandbox", false));
    EXPECT_STREQ(more.c.error, "too many machines at once (16): use one of them again (machine_status lists them)");
}

TEST_F(AiMachines, WaitingForABusyMachine)
{
    PoolCall holder(1), waiter(2);
    ASSERT_TRUE(acquire_slot_as(&holder.c, "sandbox", false));
    // The holder lets go after one second, from another thread, while the waiter blocks in
    // acquire_slot_as.
    std::thread let_go([&] {
        plat_sleep(1);
        release_twin(&holder.c);
    });
    double t0 = plat_now();
    EXPECT_TRUE(acquire_slot_as(&waiter.c, "sandbox", false)) << waiter.c.error;
    // A waiting time of at least 0.9 s shows the waiter was held up until the release.
    EXPECT_GE(plat_now() - t0, 0.9);
    let_go.join();
    // The waiter's client becomes the slot's last client.
    EXPECT_STREQ(waiter.c.machine->last_client, "claude");

    // Held by a run: a cancelled call stops at once and names the run and its starter.
    ai_run *r = (ai_run *)calloc(1, sizeof(ai_run));
    snprintf(r->id, sizeof r->id, "r1");
    snprintf(r->client, sizeof r->client, "cursor");
    r->machine = waiter.c.machine;
    pool.runs[0] = r;
    PoolCall late(3);
    // With cancel set, acquire_slot_as gives up at once instead of waiting, which the 0.5 s bound
    // checks.
    late.cancel = 1;
    t0 = plat_now();
    EXPECT_FALSE(acquire_slot_as(&late.c, "sandbox", false));
    EXPECT_LT(plat_now() - t0, 0.5);
    EXPECT_STREQ(late.c.error, "the machine 'sandbox' is busy with the run r1 (started by cursor): call run_status with "
                               "it (stop: true ends it), or use another machine");
    // Once the run is done it is no longer named, but the machine is still busy because waiter
    // never released it.
    r->done = 1;
    PoolCall later(4);
    later.cancel = 1;
    EXPECT_FALSE(acquire_slot_as(&later.c, "sandbox", false));
    EXPECT_STREQ(later.c.error, "the machine 'sandbox' is busy") << "a finished run holds nothing";
    EXPECT_EQ(waiter.c.machine->busy, 2u) << "the holder keeps its mark";
}

// A killed twin comes back as a new generation with the news of why the one before ended.
TEST_F(AiMachines, AKilledPracticeMachineComesBackNew)
{
    PoolCall first(1);
    first.args("{\"machine\":\"sandbox-b\"}");
    ASSERT_TRUE(use_twin(&first.c, true)) << first.c.error;
    EXPECT_TRUE(mach_has(first.c.notice, "The practice machine \"sandbox-b\" (the user does not see it) was started "
                                         "just now (")) << first.c.notice;
    json_node *block = json_parse(first.c.machine_json.text, nullptr, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(json_str(json_get(block, "kind")), "background");
    EXPECT_EQ(json_num(json_get(block, "generation"), 0), 1);
    EXPECT_STREQ(json_str(json_get(block, "drive_model")), "archive default (L1)");
    json_free(block);
    release_twin(&first.c);

    // Kills the newest child twin outright; the 0.3 s pause gives the process time to end before
    // the machine is used again.
    int pid = pool_newest_child();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    plat_sleep(0.3);
    PoolCall second(2);
    second.args("{\"machine\":\"sandbox-b\"}");
    ASSERT_TRUE(use_twin(&second.c, true)) << second.c.error;
    std::string notice = second.c.notice;
    EXPECT_TRUE(mach_has(notice, "The practice machine \"sandbox-b\" is a NEW one (generation 2, started ")) << notice;
    EXPECT_TRUE(mach_has(notice, "The one before (generation 1) ended at ")) << notice;
    EXPECT_TRUE(mach_has(notice, ": it stopped answering or its process ended unexpectedly.")) << notice;
    EXPECT_EQ(notice.back(), '.');
    // The news is handed to the notice once and then cleared from the slot.
    EXPECT_EQ(second.c.machine->news[0], 0) << "passed on once";
    jb_buf listed = {};
    // The listing must show the window closed and sandbox-b as the only practice machine, now at
    // generation 2 and still held by this call.
    put_machines(&listed);
    json_node *all = json_parse(listed.text, nullptr, 0);
    jb_free(&listed);
    EXPECT_FALSE(json_flag(json_path(all, "window.open"), true));
    EXPECT_STREQ(json_str(json_path(all, "background.0.name")), "sandbox-b");
    EXPECT_EQ(json_path_num(all, "background.0.generation", 0), 2);
    EXPECT_TRUE(json_flag(json_path(all, "background.0.busy"), false));
    EXPECT_FALSE(json_path(all, "background.1"));
    json_free(all);

    // The workpiece as it is cannot be saved without one on the table.
    osrc source = {};
    // No workpiece is on the table, so snap_take leaves the snapshot empty, and say_started
    // explains why the program starts from a fresh blank.
    snap_take(&second.c, &source);
    EXPECT_STREQ(source.snapshot, "");
    say_started(&second.c, &source);
    EXPECT_STREQ(second.c.started_from,
                 "from a fresh blank: the workpiece as it is on sandbox-b could not be read (no workpiece on the table)");
    release_twin(&second.c);

    PoolCall idle(3);
    idle.args("{\"machine\":\"sandbox-c\"}");
    // false means the twin is not started, so an unknown name fails. The slot is still named, but
    // it has no twin and its busy mark is as it was before the call.
    EXPECT_FALSE(use_twin(&idle.c, false));
    EXPECT_STREQ(idle.c.error, "no machine 'sandbox-c' yet");
    EXPECT_EQ(idle.c.machine->twin, nullptr) << "named without a twin";
    EXPECT_EQ(idle.c.machine->busy, 0u) << "the mark as it was before the call";

    // /bin/false as the twin program makes the start fail; the real program is restored before the
    // checks, so a failed assertion cannot leave the wrong program in place for later tests.
    ai_twin_program("/bin/false");
    PoolCall broken(4);
    broken.args("{\"machine\":\"sandbox-d\"}");
    EXPECT_FALSE(use_twin(&broken.c, true));
    ai_twin_program(test_twin_exe());
    EXPECT_NE(broken.c.error[0], 0);
    EXPECT_STREQ(broken.c.machine->name, "sandbox-d");
    EXPECT_EQ(broken.c.machine->twin, nullptr);
    EXPECT_EQ(broken.c.machine->busy, 0u);
}

TEST_F(AiMachines, WhatAProgramStartsFrom)
{
    // A snapshot prints its removed volume with no decimals and its depth with two, so 1234.4
    // becomes "1234" and 2.5 becomes "2.50". Fresh stock and a read error get their own wording,
    // and with none of these the text is empty, which overwrites the "old" set before the call.
    struct {
        const char *snapshot;
        double removed, deepest;
        const char *machine, *error;
        uint8_t fresh;
        const char *words;
    } cases[] = {
        {"/tmp/s.bin", 1234.4, 2.5, "sandbox", "", 0,
         "from the workpiece as it is on sandbox (1234 mm3 already cut, 2.50 mm deep at most)"},
        {"", 0, 0, "", "", 1, "from a fresh blank (stock: fresh)"},
        {"", 0, 0, "window", "no answer", 0,
         "from a fresh blank: the workpiece as it is on window could not be read (no answer)"},
        {"", 0, 0, "sandbox", "", 0, ""},
    };
    for (auto &k : cases) {
        osrc source = {};
        snprintf(source.snapshot, sizeof source.snapshot, "%s", k.snapshot);
        source.removed_mm3 = k.removed;
        source.deepest_mm = k.deepest;
        snprintf(source.snapshot_machine, sizeof source.snapshot_machine, "%s", k.machine);
        snprintf(source.snapshot_error, sizeof source.snapshot_error, "%s", k.error);
        source.fresh = k.fresh;
        PoolCall call(1);
        snprintf(call.c.started_from, sizeof call.c.started_from, "old");
        say_started(&call.c, &source);
        EXPECT_STREQ(call.c.started_from, k.words);
    }
}

TEST_F(AiMachines, TheTwinHostTakesTheGenerationOver)
{
    // Turns this process into the twin host, so the generation records are read and taken over.
    ai_tools_host(1);
    // sandbox is recorded as generation 4, with an end time and a reason, and sandbox-k as
    // generation 2 with host 88 and no end. The next start must continue from each record.
    json_free(gen_update("sandbox", "{\"gen\":4,\"started\":\"2025-03-01T10:00:00Z\",\"host\":77,"
                                    "\"ended\":\"2025-03-01T11:00:00Z\",\"why\":\"restarted on request\"}"));
    json_free(gen_update("sandbox-k", "{\"gen\":2,\"started\":\"2025-03-01T10:00:00Z\",\"host\":88}"));
    struct {
        const char *name, *generation, *tail;
    } cases[] = {
        {"sandbox", "generation 5", "(generation 4) ended at 2025-03-01T11:00:00Z: restarted on request."},
        {"sandbox-k", "generation 3", "(generation 2) ended: the twin host that ran it (process 88) ended without "
                                      "closing it - it was killed or crashed."},
    };
    uint32_t no = 1;
    for (auto &k : cases) {
        PoolCall call(no++);
        snprintf(call.c.machine_override, sizeof call.c.machine_override, "%s", k.name);
        ASSERT_TRUE(use_twin(&call.c, true)) << call.c.error;
        std::string notice = call.c.notice;
        EXPECT_TRUE(mach_has(notice, k.generation)) << notice;
        EXPECT_TRUE(mach_has(notice, k.tail)) << notice;
        json_node *all = gen_update(k.name, nullptr);
        EXPECT_EQ(json_path_num(json_get(all, k.name), "host", 0), plat_pid());
        // "generation " is 11 characters long, so atoi reads the number after it; "generation 5"
        // gives 5.
        EXPECT_EQ(json_path_num(json_get(all, k.name), "gen", 0), atoi(k.generation + 11));
        json_free(all);
        release_twin(&call.c);
    }
    int created = 0;
    // Each of the two starts must write one machine.created audit record.
    for (auto &r : records()) created += r.str("act") == "machine.created";
    EXPECT_EQ(created, 2);
}

TEST_F(AiMachines, TheWindowsBlock)
{
    PoolCall call(1);
    // Slot 0 is named "window" by hand, so machine_block writes the window's kind, its visibility
    // and its note.
    ai_machine *m = &pool.machines[0];
    snprintf(m->name, sizeof m->name, "window");
    snprintf(m->news, sizeof m->news, "Something changed.");
    snprintf(call.c.notice, sizeof call.c.notice, "Before.");
    call.c.tool = "machine_status";
    machine_block(&call.c, m);
    EXPECT_STREQ(call.c.machine_json.text,
                 "{\"name\":\"window\",\"kind\":\"window\",\"visible_to_user\":true,\"note\":\"the machine in the "
                 "user's open window: it runs in real time, and the user allows changes there\"}");
    EXPECT_STREQ(call.c.machine_name, "window");
    // The slot's news is appended to the existing notice, separated by a space.
    EXPECT_STREQ(call.c.notice, "Before. Something changed.");
    EXPECT_STREQ(m->last_tool, "machine_status");
}

// The window open with its AI switch off: leaving machine out works on "sandbox", and the session
// is told why once; the window itself cannot be reached.
TEST_F(AiMachines, TheWindowOpenWithAIOff)
{
    // A window file carrying this process's own pid, so the window is seen as open but without AI
    // reachable.
    audit_spit(scratch.dir + "/state/ai-window.json", "{\"pid\":" + std::to_string(getpid()) + "}\n");
    ai_session *s = ai_session_new(nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    const char *told = "The user's window is open, but its AI switch is off: this was done on \"sandbox\", an "
                       "invisible practice machine the user does not see. To work on the machine the user is looking "
                       "at, ask them to switch AI on in the window (its toolbar button \"AI: off\").";
    // Two calls on one session: only the first is told why the work went to "sandbox".
    for (int i = 0; i < 2; i++) {
        PoolCall call(1);
        call.c.session = s;
        EXPECT_STREQ(machine_arg(&call.c), "sandbox");
        EXPECT_STREQ(call.c.notice, i ? "" : told);
    }
    PoolCall window(2);
    window.args("{\"machine\":\"window\"}");
    // Naming the window outright fails with the explanation, and the slot is not left marked busy.
    EXPECT_FALSE(use_twin(&window.c, true));
    EXPECT_TRUE(mach_has(window.c.error, ". The user's Ferrowvale Studio window is open but its AI switch is off: ask "
                                         "the user to switch AI on")) << window.c.error;
    EXPECT_EQ(window.c.machine->busy, 0u);
    ai_session_free(s);
}
