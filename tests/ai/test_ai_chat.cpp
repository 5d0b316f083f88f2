// `kr5sim --ai-chat` against a scripted provider: model lists, conversations of several prompts,
// the step limit with a real tool on a practice machine, the messages format and a switch to it in
// mid-conversation, and the command line's refusals.
#include <gtest/gtest.h>

#include <csignal>

#include "../support/loopback.h"
#include "ai_fake_provider.h"

namespace {

std::string first_line(const std::string &s)
{
    return s.substr(0, s.find('\n'));
}

TEST(AiChat, ListsModels)
{
    FakeProvider fake("{\"by_path\":{\"/v1/models\":{\"body\":{\"object\":\"list\",\"data\":[{\"id\":\"a1\"},"
                      "{\"id\":\"b2\"},{\"id\":\"my-embedder\"},{\"id\":\"c3\",\"type\":\"embeddings\"}]}},"
                      "\"/bad/models\":{\"status\":401,\"body\":{\"error\":{\"message\":\"invalid key sk-test-4711\"}}}}}");
    ChatFolder f;
    f.env["KR5_AI_KEY"] = "sk-test-4711";
    ChatRun r = f.run({"--provider", "openai", "--base", fake.base(), "--list-models"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[\"a1\",\"b2\"]\n");
    EXPECT_EQ(r.err.find("sk-test-4711"), std::string::npos);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test-4711");
    r = f.run({"--base", "http://127.0.0.1:" + std::to_string(fake.port) + "/bad/", "--list-models"});
    EXPECT_EQ(r.code, 1);
    // The server quoted the key back: it is masked.
    EXPECT_EQ(r.err, "kr5sim --ai-chat --list-models: the server answered 401: invalid key ***\n");
    EXPECT_EQ(r.out, "");
}

TEST(AiChat, PromptsShareOneConversation)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"A<think>x</think> B\"") + "," +
                      "{\"chunked\":true,\"body\":{\"choices\":[{\"message\":{\"content\":\"Ok <think>unfinished\"}}]}}]}");
    ChatFolder f;
    ChatRun r = f.run({"--base", fake.base(), "--model", "m7", "--prompt", "first", "--prompt", "second"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want = {
        "{\"event\":\"wait\",\"name\":\"m7\",\"text\":\"\"}", "{\"event\":\"text\",\"name\":\"\",\"text\":\"A B\"}",
        "{\"event\":\"wait\",\"name\":\"m7\",\"text\":\"\"}", "{\"event\":\"text\",\"name\":\"\",\"text\":\"Ok\"}",
        "{\"event\":\"done\",\"ok\":true,\"messages\":4}"};
    EXPECT_EQ(r.lines, want);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "no key: no authorization";
    for (auto &q : seen) {
        json_node *msgs = json_get(q.json.get(), "messages");
        std::string system = json_str(json_get(json_at(msgs, 0), "content"));
        EXPECT_EQ(system.rfind("You are the assistant built into Ferrowvale Studio's window - ", 0), 0u) << system;
        json_node *tools = json_get(q.json.get(), "tools");
        ASSERT_EQ(tools ? tools->count : 0, 46u);
        for (size_t i = 0; i < tools->count; i++)
            EXPECT_EQ(json_str(json_get(json_at(tools, i), "type")), std::string("function"));
    }
    json_node *msgs = json_get(seen[1].json.get(), "messages");
    EXPECT_EQ(json_text(msgs).substr(json_text(msgs).find("},{") + 2),
              "{\"role\":\"user\",\"content\":\"first\"},{\"role\":\"assistant\",\"content\":\"A B\"},"
              "{\"role\":\"user\",\"content\":\"second\"}]");
    std::string audit = f.audit_text();
    EXPECT_NE(audit.find("\"act\":\"ai.chat.user\",\"who\":{\"kind\":\"user\",\"name\":\"operator\"},\"via\":\"panel\","
                         "\"msg\":\"User: first\",\"data\":{\"text\":\"first\",\"chars\":5}"),
              std::string::npos) << audit;
    EXPECT_NE(audit.find("\"act\":\"ai.chat.reply\",\"who\":{\"kind\":\"ai\",\"name\":\"m7\",\"model\":\"m7\"},"
                         "\"via\":\"panel\",\"msg\":\"AI: A B\""),
              std::string::npos) << audit;
}

TEST(AiChat, StopsAfterTwentyFourSteps)
{
    FakeProvider fake("{\"replies\":[" +
                      openai_reply("null", "[{\"type\":\"function\",\"function\":{\"name\":\"machine_status\","
                                           "\"arguments\":\"{}\"}}]") + "]}");
    ChatFolder f;
    ChatRun r = f.run({"--base", fake.base(), "--model", "m", "--workdir", f.dir / "work", "--prompt", "status?"});
    EXPECT_EQ(r.code, 1) << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[r.lines.size() - 2],
              "{\"event\":\"error\",\"name\":\"\",\"text\":\"the model went on calling tools past 24 steps: stopped "
              "(ask it to go on)\"}");
    EXPECT_EQ(r.lines.back(), "{\"event\":\"done\",\"ok\":false,\"messages\":49}");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 24u);
    std::string status;
    for (size_t k = 1; k < seen.size(); k++) {
        json_node *msgs = json_get(seen[k].json.get(), "messages");
        json_node *last = json_at(msgs, msgs->count - 1);
        EXPECT_EQ(json_str(json_get(last, "role")), std::string("tool"));
        EXPECT_EQ(json_str(json_get(last, "tool_call_id")), "call_" + std::to_string(k - 1) + "_0");
        std::string text = json_str(json_get(last, "content"));
        if (k == 1) status = first_line(text);
        EXPECT_EQ(first_line(text), status) << k;
    }
    EXPECT_NE(status.find("sandbox"), std::string::npos) << status;
    // The result event shows the status's first paragraph.
    EXPECT_NE(r.out.find("{\"event\":\"result\",\"name\":\"machine_status\",\"text\":"), std::string::npos);
    // Without the twin host the practice machine ended with the command.
    std::vector<int> left = f.live_here();
    for (double end = plat_now() + 5; !left.empty() && plat_now() < end; left = f.live_here()) plat_sleep(0.05);
    EXPECT_TRUE(left.empty()) << "a process of the chat is still running: " << left[0];
    for (int pid : left) kill(pid, SIGKILL);
    std::string audit = f.audit_text();
    EXPECT_NE(audit.find("\"act\":\"machine.created\""), std::string::npos);
    EXPECT_NE(audit.find("\"act\":\"machine.ended\""), std::string::npos);
}

TEST(AiChat, AnthropicFormatAndSwitchingToIt)
{
    FakeProvider fake("{\"by_path\":{\"/v1/messages\":{\"body\":{\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}},"
                      "\"replies\":[" +
                      openai_reply("\"trying\"", "[{\"id\":\"c/9\",\"type\":\"function\",\"function\":{\"name\":"
                                                 "\"no_such_tool\",\"arguments\":\"{\\\"x\\\":1}\"}}]") +
                      "," + openai_reply("\"it failed\"") + "]}");
    ChatFolder f;
    f.env["KR5_AI_KEY"] = "sk-ant-1";
    ChatRun r = f.run({"--base", fake.base(), "--model", "m", "--switch", "anthropic", "--prompt", "one", "--prompt",
                       "two"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.lines.back(), "{\"event\":\"done\",\"ok\":true,\"messages\":6}");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-ant-1");
    FakeRequest &q = seen[2];
    EXPECT_EQ(q.path, "/v1/messages");
    EXPECT_EQ(q.headers["x-api-key"], "sk-ant-1");
    EXPECT_EQ(q.headers["anthropic-version"], "2023-06-01");
    EXPECT_EQ(q.headers.count("authorization"), 0u);
    json_node *body = q.json.get();
    EXPECT_EQ(json_path_num(body, "max_tokens"), 4096);
    json_node *system = json_at(json_get(body, "system"), 0);
    EXPECT_EQ(std::string(json_str(json_get(system, "text"))).rfind("You are the assistant built into", 0), 0u);
    EXPECT_EQ(json_text(json_get(system, "cache_control")), "{\"type\":\"ephemeral\"}");
    json_node *tools = json_get(body, "tools");
    ASSERT_EQ(tools ? tools->count : 0, 46u);
    EXPECT_EQ(json_text(json_get(json_at(tools, 45), "cache_control")), "{\"type\":\"ephemeral\"}");
    EXPECT_EQ(json_get(json_at(tools, 0), "cache_control"), nullptr);
    EXPECT_NE(json_get(json_at(tools, 0), "input_schema"), nullptr);
    json_node *msgs = json_get(body, "messages");
    ASSERT_EQ(msgs->count, 5u);
    EXPECT_EQ(json_text(json_get(json_at(msgs, 1), "content")),
              "[{\"type\":\"text\",\"text\":\"trying\"},{\"type\":\"tool_use\",\"id\":\"c_9\",\"name\":\"no_such_tool\","
              "\"input\":{\"x\":1}}]");
    json_node *result = json_at(json_get(json_at(msgs, 2), "content"), 0);
    EXPECT_EQ(json_str(json_get(result, "type")), std::string("tool_result"));
    EXPECT_EQ(json_str(json_get(result, "tool_use_id")), std::string("c_9"));
    EXPECT_TRUE(json_flag(json_get(result, "is_error"), false));
    EXPECT_EQ(json_str(json_get(json_at(msgs, 3), "role")), std::string("assistant"));
    EXPECT_EQ(r.err.find("sk-ant-1"), std::string::npos);
    EXPECT_EQ(r.out.find("sk-ant-1"), std::string::npos);
    EXPECT_EQ(f.audit_text().find("sk-ant-1"), std::string::npos);
}

TEST(AiChat, CommandLineRefusals)
{
    const char *usage =
        "kr5sim --ai-chat --provider openai|anthropic [--base URL] --model M [--key K | KR5_AI_KEY] [--workdir DIR] "
        "[--drive L0..L3] [--window-file F] [--context TEXT] [--switch PROVIDER] [--via-host] --prompt TEXT "
        "[--prompt ...]\nkr5sim --ai-chat --provider P [--base URL] [--key K] --list-models\n";
    struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"--provider", "gemini", "--model", "m", "--prompt", "x"}, 2,
         "--provider: openai (and APIs like it: LM Studio, Ollama, DeepSeek...) or anthropic\n"},
        {{"--model", "m"}, 2, usage},
        {{"--prompt", "x"}, 2, usage},
        {{"--base", "http://ai.example.invalid/v1", "--model", "m", "--key", "sk-9", "--prompt", "x"}, 1,
         "kr5sim --ai-chat: --key shows the key to everyone who lists this computer's processes; KR5_AI_KEY keeps it "
         "out of sight\n"},
    };
    ChatFolder f;
    for (auto &c : cases) {
        ChatRun r = f.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    ChatRun r = f.run({"--base", "http://ai.example.invalid/v1", "--model", "m", "--key", "sk-9", "--prompt", "x"});
    EXPECT_EQ(r.lines.back(), "{\"event\":\"done\",\"ok\":false,\"messages\":0}");
    EXPECT_NE(r.out.find("an API key is sent only over https (or to this computer's own address)"), std::string::npos);
    EXPECT_EQ(r.out.find("sk-9"), std::string::npos);
}

TEST(AiChat, SeventeenthPromptIgnored)
{
    FakeProvider fake("{\"replies\":[" + openai_reply("\"ok\"") + "]}");
    ChatFolder f;
    std::vector<std::string> args = {"--base", fake.base(), "--model", "m"};
    for (int i = 1; i <= 17; i++) {
        args.push_back("--prompt");
        args.push_back("p" + std::to_string(i));
    }
    ChatRun r = f.run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.lines.back(), "{\"event\":\"done\",\"ok\":true,\"messages\":32}");
    EXPECT_EQ(fake.requests().size(), 16u);
}

// One admin line to the twin host of a state folder and its answer ("" when none).
std::string host_ask(const std::string &state, const std::string &request, int *pid)
{
    json_ptr f = json_of(text_of(state + "/host.json"));
    *pid = (int)json_num(json_get(f.get(), "pid"), 0);
    int fd = loopback_connect((int)json_num(json_get(f.get(), "port"), 0));
    if (fd < 0) return "";
    std::string lines = "{\"kr5host\":1,\"token\":\"" + std::string(json_str(json_get(f.get(), "token"))) +
                        "\",\"role\":\"admin\",\"client\":\"test\"}\n" + request + "\n";
    std::string got;
    if (write(fd, lines.data(), lines.size()) == (ssize_t)lines.size()) {
        char buf[65536];
        for (double end = plat_now() + KR5_CHILD_WAIT_S; std::count(got.begin(), got.end(), '\n') < 2 && plat_now() < end;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
        }
    }
    close(fd);
    size_t first = got.find('\n');
    return first == std::string::npos ? "" : got.substr(first + 1);
}

TEST(AiChat, ToolsRunInTheTwinHost)
{
    FakeProvider fake("{\"replies\":[" +
                      openai_reply("\"\"", "[{\"id\":\"s1\",\"type\":\"function\",\"function\":{\"name\":"
                                           "\"machine_status\",\"arguments\":\"{\\\"machine\\\":\\\"sandbox-kept\\\"}\"}}]") +
                      "," + openai_reply("\"it is idle\"") + "]}");
    ChatFolder f;
    ChatRun r = f.run({"--base", fake.base(), "--model", "m", "--via-host", "--prompt", "status?"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.lines.back(), "{\"event\":\"done\",\"ok\":true,\"messages\":4}");
    EXPECT_NE(r.out.find("{\"event\":\"result\",\"name\":\"machine_status\""), std::string::npos) << r.out;
    int pid = 0;
    std::string status = host_ask(f.dir / "state", "{\"cmd\":\"status\"}", &pid);
    EXPECT_NE(status.find("\"name\":\"sandbox-kept\""), std::string::npos) << status;
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, getpid());
    host_ask(f.dir / "state", "{\"cmd\":\"quit\",\"why\":\"the test ended\"}", &pid);
    for (double end = plat_now() + KR5_CHILD_WAIT_S; pid > 0 && kill(pid, 0) == 0 && plat_now() < end;) plat_sleep(0.05);
    if (pid > 0 && kill(pid, 0) == 0) {
        std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] != 'Z') {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the twin host did not end";
        }
    }
}

}   // namespace
