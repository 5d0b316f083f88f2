// The background machines' records: taken over once from the older files, an end recorded once
// and audited every time, only in the twin host.
#include <gtest/gtest.h>

#include <string>

#include "../foundation/audit_fixture.h"
#include "ai/ai_bgm.h"
#include "ai/ai_gen_state.h"
#include "ai/ai_tools.h"

class AiBgm : public AuditTest {
protected:
    std::string state() const { return scratch.dir + "/state"; }
    void SetUp() override
    {
        AuditTest::SetUp();
        plat_mkdir(state().c_str());
        audit_init("bgm");
        ai_tools_host(0);
    }
    void TearDown() override
    {
        ai_tools_host(0);
        AuditTest::TearDown();
    }
    int ended_records()
    {
        int n = 0;
        for (auto &r : records()) n += r.str("act") == "machine.ended";
        return n;
    }
};

// The first call of a process takes the older files over: it must run in a process of its own.
TEST_F(AiBgm, OlderRecordsTakenOverOnce)
{
    audit_spit(state() + "/machines.json", "{\"sandbox-a\":{\"gen\":2},\"current\":\"m1\",\"sandbox-c\":{\"gen\":4}}");
    audit_spit(state() + "/machines-kernel.json", "{\"sandbox-a\":{\"gen\":9},\"sandbox-b\":{\"gen\":1},\"sandbox-c\":{\"gen\":4,\"k\":1}}");
    json_node *before = gen_update("sandbox-a", nullptr);
    ASSERT_NE(before, nullptr);
    json_free(before);
    EXPECT_EQ(audit_slurp(state() + "/background-machines.json"),
              "{\"sandbox-a\":{\"gen\":9},\"sandbox-c\":{\"gen\":4},\"sandbox-b\":{\"gen\":1}}\n");
    // Gone and written again: not taken over a second time.
    plat_remove((state() + "/background-machines.json").c_str());
    EXPECT_EQ(gen_update("x", nullptr), nullptr);
    EXPECT_FALSE(plat_file_exists((state() + "/background-machines.json").c_str()));
}

TEST_F(AiBgm, AnEndIsRecordedOnceAndAuditedEachTime)
{
    json_free(gen_update("sandbox", "{\"gen\":3,\"started\":\"2025-01-02T03:04:05Z\",\"host\":1}"));
    json_free(gen_update("sandbox-b", "{\"gen\":1}"));
    gen_ended("sandbox", 3, "not here");
    EXPECT_EQ(ended_records(), 1);
    json_node *j = gen_update("sandbox", nullptr);
    EXPECT_EQ(json_path_num(j, "sandbox.gen", 0), 3);
    EXPECT_FALSE(json_path(j, "sandbox.ended")) << "outside the host only the audit";
    json_free(j);

    ai_tools_host(1);
    gen_ended("sandbox", 3, "restarted on request");
    std::string first = audit_slurp(state() + "/background-machines.json");
    gen_ended("sandbox", 3, "again");
    gen_ended("sandbox", 2, "an older one");
    EXPECT_EQ(audit_slurp(state() + "/background-machines.json"), first);
    EXPECT_EQ(ended_records(), 4);
    j = json_parse(first.c_str(), nullptr, 0);
    ASSERT_NE(j, nullptr) << first;
    EXPECT_EQ(j->keys[0], std::string("sandbox-b")) << "the changed record goes last";
    EXPECT_STREQ(json_str(json_path(j, "sandbox.started")), "2025-01-02T03:04:05Z");
    EXPECT_STREQ(json_str(json_path(j, "sandbox.why")), "restarted on request");
    EXPECT_EQ(json_path_num(j, "sandbox.host", 0), plat_pid());
    EXPECT_EQ(strlen(json_str(json_path(j, "sandbox.ended"))), 20u);
    json_free(j);
    for (auto &r : records())
        if (r.str("act") == "machine.ended" && r.str("msg").find("restarted") != std::string::npos) {
            EXPECT_EQ(r.str("mc"), "sandbox#3");
            EXPECT_EQ(r.str("msg"), "Background machine sandbox#3 ended: restarted on request");
            EXPECT_EQ(r.str("data.why"), "restarted on request");
            EXPECT_EQ(r.str("cat"), "system");
        }
}

TEST_F(AiBgm, GenerationStatesFreeTheirFiles)
{
    std::string tmp = scratch.dir + "/entry.tmp", extra = scratch.dir + "/extra.tmp";
    audit_spit(tmp, "x");
    audit_spit(extra, "y");
    gen_setups *s = (gen_setups *)calloc(1, sizeof(gen_setups));
    s->count = 2;
    s->entries = (gen_setup_entry *)calloc(2, sizeof(gen_setup_entry));
    s->entries[0].value = json_parse("{\"a\":1}", nullptr, 0);
    s->entries[0].bufs[2] = strdup("text");
    snprintf(s->entries[1].tmp, sizeof s->entries[1].tmp, "%s", tmp.c_str());
    snprintf(s->temps[4], sizeof s->temps[4], "%s", extra.c_str());
    gen_setups_free(s);
    EXPECT_FALSE(plat_file_exists(tmp.c_str()));
    EXPECT_FALSE(plat_file_exists(extra.c_str()));
    gen_loop *l = (gen_loop *)calloc(1, sizeof(gen_loop));
    l->values[1] = json_parse("[1]", nullptr, 0);
    l->bufs[0] = strdup("b");
    gen_loop_free(l);
    gen_setups_free(nullptr);
    gen_loop_free(nullptr);
}
