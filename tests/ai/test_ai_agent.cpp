// The chat agent in this process against a scripted provider, with tools of the test's own: what
// tool results look like to each provider, the window context, the provider's failures, and the
// refusals that keep keys and the user's window safe.
#include <gtest/gtest.h>

#include <cstring>

#include "ai/ai_agent.h"
#include "ai/ai_session.h"
#include "ai_fake_provider.h"

namespace {

struct Events {
    std::vector<std::string> seen;   // "kind name: text"
    static void on(void *user, int kind, const char *name, const char *text)
    {
        ((Events *)user)->seen.push_back(std::to_string(kind) + " " + name + ": " + text);
    }
};

// "big" answers 20,000 bytes whose first paragraph is "first part"; "pic" a text and a picture.
bool test_tool(void *, const char *tool, const json_node *, jb_buf *result, const std::atomic<int> *, char *msg,
               size_t size)
{
    if (!strcmp(tool, "big")) {
        std::string text = "first part\n\n" + std::string(20000 - 12, 'b');
        jb_puts(result, "{\"content\":[{\"type\":\"text\",\"text\":");
        jb_str(result, text.c_str());
        jb_puts(result, "}],\"isError\":false}");
        return true;
    }
    if (!strcmp(tool, "pic")) {
        jb_puts(result, "{\"content\":[{\"type\":\"text\",\"text\":\"shot\"},{\"type\":\"image\",\"data\":\"iVBORw0\","
                        "\"mimeType\":\"image/png\"}],\"isError\":false}");
        return true;
    }
    snprintf(msg, size, "no tool %s", tool);
    return false;
}

struct Agent {
    ai_session *session = ai_session_new(nullptr, nullptr);
    ai_agent *a = nullptr;
    Events ev;
    Agent(const std::string &provider, const std::string &base, const char *key = "")
    {
        ai_model_cfg c{};
        snprintf(c.provider, sizeof c.provider, "%s", provider.c_str());
        snprintf(c.base, sizeof c.base, "%s", base.c_str());
        snprintf(c.model, sizeof c.model, "m1");
        snprintf(c.key, sizeof c.key, "%s", key);
        c.timeout_s = 20;
        a = ai_agent_new(session, &c);
        ai_agent_tools(a, test_tool, nullptr);
    }
    ~Agent()
    {
        ai_agent_free(a);
        ai_session_free(session);
    }
    bool turn(const char *text, std::string *err = nullptr, const char *context = nullptr)
    {
        char msg[600] = "";
        bool ok = ai_agent_turn(a, text, context, Events::on, &ev, nullptr, msg, sizeof msg);
        if (err) *err = msg;
        return ok;
    }
};

TEST(AiAgent, ToolResultsAsTheModelSeesThem)
{
    FakeProvider fake("{\"replies\":[" +
                      openai_reply("\"\"", "[{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"big\","
                                           "\"arguments\":\"{}\"}},{\"id\":\"c2\",\"type\":\"function\",\"function\":"
                                           "{\"name\":\"pic\",\"arguments\":\"{oops\"}},{\"id\":\"\",\"type\":"
                                           "\"function\",\"function\":{\"name\":\"pic\",\"arguments\":{}}}]") +
                      "," + openai_reply("\"seen\"") + "]}");
    Agent g("openai", fake.base());
    std::string err;
    ASSERT_TRUE(g.turn("go", &err)) << err;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    json_node *msgs = json_get(seen[1].json.get(), "messages");
    ASSERT_EQ(msgs->count, 6u);   // system, user, assistant, three tool results
    std::string big = json_str(json_get(json_at(msgs, 3), "content"));
    EXPECT_EQ(json_str(json_get(json_at(msgs, 3), "tool_call_id")), std::string("c1"));
    EXPECT_EQ(big, "first part\n\n" + std::string(12000 - 12, 'b') +
                       "\n... (8000 more characters left out: ask for less, e.g. a smaller limit)");
    std::string bad = json_str(json_get(json_at(msgs, 4), "content"));
    EXPECT_EQ(bad.rfind("the arguments are not JSON (", 0), 0u) << bad;
    EXPECT_NE(bad.find("): call pic again with an object"), std::string::npos) << bad;
    EXPECT_EQ(json_str(json_get(json_at(msgs, 5), "tool_call_id")), std::string("call_0_2"));
    EXPECT_EQ(json_str(json_get(json_at(msgs, 5), "content")),
              std::string("shot\n(a picture: shown to the user, not to you)"));
    json_node *calls = json_get(json_at(msgs, 2), "tool_calls");
    EXPECT_EQ(json_str(json_path(json_at(calls, 2), "function.arguments")), std::string("{}"));
    ASSERT_GE(g.ev.seen.size(), 8u);
    EXPECT_EQ(g.ev.seen[0], "4 m1: ");
    EXPECT_EQ(g.ev.seen[1], "1 big: {}");
    EXPECT_EQ(g.ev.seen[2], "2 big: first part");
    EXPECT_EQ(g.ev.seen[3], "1 pic: {oops");
    EXPECT_EQ(g.ev.seen[4].rfind("3 pic: the arguments are not JSON", 0), 0u);
    EXPECT_EQ(g.ev.seen.back(), "0 : seen");
    EXPECT_EQ(ai_agent_messages(g.a), 4);
}

TEST(AiAgent, AnthropicGetsPicturesAndBlocks)
{
    FakeProvider fake("{\"replies\":[{\"body\":{\"content\":[{\"type\":\"text\",\"text\":\"looking\"},"
                      "{\"type\":\"tool_use\",\"id\":\"t/1\",\"name\":\"pic\",\"input\":{\"a\":1}}]}},"
                      "{\"body\":{\"content\":[{\"type\":\"text\",\"text\":\"a square\"}]}}]}");
    Agent g("anthropic", fake.base(), "sk-ant");
    std::string err;
    ASSERT_TRUE(g.turn("what is it", &err)) << err;
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/v1/messages");
    EXPECT_EQ(seen[1].headers["x-api-key"], "sk-ant");
    EXPECT_EQ(seen[1].headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
    json_node *body = seen[1].json.get();
    EXPECT_EQ(json_path_num(body, "max_tokens"), 4096);
    json_node *msgs = json_get(body, "messages");
    ASSERT_EQ(msgs->count, 3u);
    EXPECT_EQ(json_text(json_get(json_at(msgs, 1), "content")),
              "[{\"type\":\"text\",\"text\":\"looking\"},{\"type\":\"tool_use\",\"id\":\"t_1\",\"name\":\"pic\","
              "\"input\":{\"a\":1}}]");
    EXPECT_EQ(json_text(json_get(json_at(msgs, 2), "content")),
              "[{\"type\":\"tool_result\",\"tool_use_id\":\"t_1\",\"content\":[{\"type\":\"text\",\"text\":\"shot\"},"
              "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"iVBORw0\"}}],"
              "\"is_error\":false,\"cache_control\":{\"type\":\"ephemeral\"}}]");
    // The first request ends with the user's text marked for the cache.
    EXPECT_EQ(json_text(json_get(json_at(json_get(seen[0].json.get(), "messages"), 0), "content")),
              "[{\"type\":\"text\",\"text\":\"what is it\",\"cache_control\":{\"type\":\"ephemeral\"}}]");
}

TEST(AiAgent, WindowContextOnlyWhenItChanged)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    Agent g("openai", fake.base());
    ASSERT_TRUE(g.turn("one", nullptr, "line 1: G0 X0"));
    ASSERT_TRUE(g.turn("two", nullptr, "line 1: G0 X0"));
    ASSERT_TRUE(g.turn("three", nullptr, "line 1: G1 X5"));
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    json_node *msgs = json_get(seen[2].json.get(), "messages");
    const char *head = "What the twin's window shows now (the machine, the setup, the program with its line numbers, "
                       "what the checks found):\n\n";
    EXPECT_EQ(json_str(json_get(json_at(msgs, 1), "content")), std::string(head) + "line 1: G0 X0\n\n---\n\none");
    EXPECT_EQ(json_str(json_get(json_at(msgs, 3), "content")), std::string("two"));
    EXPECT_EQ(json_str(json_get(json_at(msgs, 5), "content")), std::string(head) + "line 1: G1 X5\n\n---\n\nthree");
}

TEST(AiAgent, ProviderFailuresSayWhat)
{
    struct {
        std::string reply, want;
    } cases[] = {
        {"{\"status\":500,\"body\":{\"error\":{\"message\":\"overloaded\"}}}", "the model server answered 500: overloaded"},
        {"{\"status\":400,\"body\":{\"error\":\"bad model\"}}", "the model server answered 400: bad model"},
        {"{\"status\":502,\"raw\":true,\"body\":\"gateway down\"}", "the model server answered 502: gateway down"},
        {"{\"raw\":true,\"body\":\"not json\"}", "the model's answer is not JSON ("},
        {"{\"body\":{\"id\":7}}", "the model's answer has no message: {\"id\": 7}"},
    };
    std::string paths;
    for (size_t i = 0; i < sizeof cases / sizeof *cases; i++)
        paths += (i ? ",\"/c" : "\"/c") + std::to_string(i) + "/chat/completions\":" + cases[i].reply;
    FakeProvider fake("{\"by_path\":{" + paths + "}}");
    for (auto &c : cases) {
        std::string base = "http://127.0.0.1:" + std::to_string(fake.port) + "/c" + std::to_string(&c - cases);
        Agent g("openai", base);
        std::string err;
        EXPECT_FALSE(g.turn("hi", &err));
        EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
        ASSERT_EQ(g.ev.seen.size(), 2u) << c.want;
        EXPECT_EQ(g.ev.seen[1], "3 : " + err);
        EXPECT_EQ(ai_agent_messages(g.a), 1) << "the user's message stays";
    }
}

TEST(AiAgent, OldestExchangesDroppedPastTheSize)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    Agent g("openai", fake.base());
    std::string big(150000, 'q');
    for (const char *mark : {"A", "B", "C", "D"}) ASSERT_TRUE(g.turn((mark + big).c_str(), nullptr, "ctx"));
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Before the fourth turn 450,000 bytes were kept: the first exchange went, and the context with it.
    json_node *msgs = json_get(seen[3].json.get(), "messages");
    ASSERT_EQ(msgs->count, 6u);
    std::string first = json_str(json_get(json_at(msgs, 1), "content"));
    EXPECT_EQ(first.substr(0, 2), "B" + std::string(1, 'q'));
    std::string last = json_str(json_get(json_at(msgs, 5), "content"));
    EXPECT_EQ(last.rfind("What the twin's window shows now", 0), 0u) << "the context is sent again after a trim";
    EXPECT_EQ(json_get(seen[2].json.get(), "messages")->count, 6u) << "300,000 bytes stay whole";
}

TEST(AiAgent, RefusesBeforeSending)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    struct {
        std::string base, key;
        bool window_ui;
        std::string want;
    } cases[] = {
        {"http://ai.example.invalid/v1", "sk-1", false,
         "an API key is sent only over https (or to this computer's own address)"},
        {"", "", false, "no model chosen (provider, address, model)"},
        {fake.base(), "", true, "the chat agent does not act as the window's user: give it a session of its own"},
    };
    for (auto &c : cases) {
        Agent g("openai", c.base, c.key.c_str());
        ai_session_window_ui(g.session, c.window_ui);
        std::string err;
        EXPECT_FALSE(g.turn("hi", &err));
        EXPECT_EQ(err, c.want);
    }
    EXPECT_EQ(fake.requests().size(), 0u);
    ai_model_cfg c{};
    snprintf(c.provider, sizeof c.provider, "openai");
    snprintf(c.base, sizeof c.base, "http://ai.example.invalid/v1");
    snprintf(c.key, sizeof c.key, "sk-1");
    jb_buf out{};
    char err[300] = "";
    EXPECT_FALSE(ai_models_list(&c, &out, nullptr, err, sizeof err));
    EXPECT_STREQ(err, "an API key is sent only over https (or to this computer's own address)");
    jb_free(&out);
    for (const char *ok : {"https://api.example.invalid/v1", "http://localhost:1234/v1", "http://127.0.0.1/v1",
                           "http://[::1]:8080/v1"})
        EXPECT_TRUE(ai_key_route_ok(ok)) << ok;
    for (const char *no : {"http://127.0.0.1.example.invalid/v1", "http://localhostx/v1", "ftp://127.0.0.1/"})
        EXPECT_FALSE(ai_key_route_ok(no)) << no;
}

TEST(AiAgent, CancelledTurnLeavesAWholeHistory)
{
    std::string call = "{\"id\":\"c%\",\"type\":\"function\",\"function\":{\"name\":\"big\",\"arguments\":\"{}\"}}";
    std::string c1 = call, c2 = call;
    c1.replace(c1.find('%'), 1, "1");
    c2.replace(c2.find('%'), 1, "2");
    FakeProvider fake("{\"replies\":[" + openai_reply("\"\"", "[" + c1 + "," + c2 + "]") + "," +
                      openai_reply("\"fine\"") + "]}");
    Agent g("openai", fake.base());
    // The user stops the turn while its first tool runs.
    struct Stop {
        std::atomic<int> flag{0};
        static void on(void *u, int kind, const char *, const char *)
        {
            if (kind == AI_EV_CALL) ((Stop *)u)->flag = 1;
        }
    } stop;
    char msg[300] = "";
    EXPECT_FALSE(ai_agent_turn(g.a, "go", nullptr, Stop::on, &stop, &stop.flag, msg, sizeof msg));
    EXPECT_STREQ(msg, "cancelled");
    ASSERT_EQ(ai_agent_messages(g.a), 3);
    ASSERT_EQ(g.a->msgs[2].nresults, 2);
    EXPECT_FALSE(g.a->msgs[2].results[0].is_error);
    EXPECT_STREQ(g.a->msgs[2].results[1].text, "not run: the user stopped the turn");
    EXPECT_TRUE(g.a->msgs[2].results[1].is_error);
    std::string err;
    ASSERT_TRUE(g.turn("again", &err)) << err;
    EXPECT_EQ(fake.requests().size(), 2u);
}

}   // namespace
