// The control port's rules: which requests change the window's machine, the gate's refusals,
// the files a control client may write, the control file and the settings a client may change.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loopback.h"
#include "foundation/json.h"
#include "ui/api_control.h"
#include "../foundation/audit_fixture.h"
#include "ui/bridge.h"
#include "ui/ui_state.h"
#include "ui/ui_cmd.h"

namespace {

struct Req {
    json_node *root;
    explicit Req(const char *text)
    {
        char err[200];
        root = json_parse(text, err, sizeof err);
    }
    ~Req() { json_free(root); }
};

// The message is copied into a static string so the pointer outlives the parsed tree. A null
// refusal becomes "", which EXPECT_STREQ can compare. Each call overwrites the last result.
const char *refusal(const char *text, api_ctl_who who)
{
    static std::string keep;
    Req r(text);
    // The parsed request goes along so the gate can read fields besides "cmd", such as "byte",
    // "value", "on" or a file path.
    const char *m = api_control_refusal(json_str(json_get(r.root, "cmd"), ""), r.root, &who);
    keep = m ? m : "";
    return keep.c_str();
}

const char *const UNCONFIRMED = "not confirmed: ask the user first ({\"cmd\":\"confirm\",\"text\":\"what and why\"})";

TEST(ControlGate, StopsAndStatusPassReleasesAndChangesNeedConfirmation)
{
    // Three sets of the who flags: all false; only the first set; only the second set.
    api_ctl_who ai = {false, false, false}, own = {true, false, false}, yes = {false, true, false};
    struct {
        const char *request;
        const char *error;
    } cases[] = {
        {"{\"cmd\":\"line\",\"text\":\"G0 X1\"}", UNCONFIRMED},
        {"{\"cmd\":\"rt\",\"byte\":\"!\"}", ""},
        {"{\"cmd\":\"rt\",\"byte\":\"0x85\"}", ""},
        {"{\"cmd\":\"rt\",\"byte\":\"~\"}", UNCONFIRMED},
        {"{\"cmd\":\"input\",\"name\":\"estop\",\"value\":true}", ""},
        {"{\"cmd\":\"input\",\"name\":\"estop\",\"value\":false}", UNCONFIRMED},
        {"{\"cmd\":\"input\",\"name\":\"estop\"}", UNCONFIRMED},
        {"{\"cmd\":\"pause\"}", ""},
        {"{\"cmd\":\"pause\",\"on\":0}", UNCONFIRMED},
        {"{\"cmd\":\"panel\",\"button\":\"feed_hold\"}", ""},
        {"{\"cmd\":\"panel\",\"button\":\"cycle_start\"}", UNCONFIRMED},
        {"{\"cmd\":\"restart\",\"line\":3}", ""},
        {"{\"cmd\":\"restart\",\"line\":3,\"start\":1}", UNCONFIRMED},
        {"{\"cmd\":\"to_end\"}", UNCONFIRMED},
        {"{\"cmd\":\"probe_cal\"}", ""},
        {"{\"cmd\":\"state\"}", ""},
        {"{\"cmd\":\"fmi_step\",\"t\":0,\"h\":1}",
         "not on the window's control port (it would take the window's time, wiring or link)"},
        {"{\"cmd\":\"fault\",\"wire\":\"x_min\"}",
         "not on the window's control port (it would take the window's time, wiring or link)"},
        {"{\"cmd\":\"export\",\"png\":\"-\"}", ""},
        {"{\"cmd\":\"export\",\"png\":\"/etc/x.png\"}", "the control port writes files only in the temporary directory"},
        {"{\"cmd\":\"stock_save\",\"file\":\"/tmp/../etc/x\"}",
         "the control port writes files only in the temporary directory"},
    };
    // Without TMPDIR, the temporary-directory rule does not depend on the environment the tests
    // run in.
    unsetenv("TMPDIR");
    for (auto &c : cases) EXPECT_STREQ(refusal(c.request, ai), c.error) << c.request;
    // The same request that needed confirmation for `ai` passes once either the first or the
    // second flag is set.
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", own), "");
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", yes), "");
}

TEST(ControlGate, AnAttachedMachineMakesThePortReadOnly)
{
    // With the third flag set, the port refuses changes even with the second flag set.
    api_ctl_who shadow = {false, true, true};
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", shadow),
                 "a real machine is attached (shadow mode): the control port only reads");
    // A stop passes the ordinary gate, yet here it is refused with a longer message; a plain read
    // like "state" still passes.
    EXPECT_STREQ(refusal("{\"cmd\":\"rt\",\"byte\":\"!\"}", shadow),
                 "a real machine is attached (shadow mode): the control port only reads - a stop here would stop "
                 "only the twin, not the machine (stop it at its own controls or in its sender)");
    EXPECT_STREQ(refusal("{\"cmd\":\"state\"}", shadow), "");
}

TEST(ControlFile, OneLinePrivateAndReplaced)
{
    char dir[] = "/tmp/kr5-ctl-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string folder = std::string(dir) + "/state", path = folder + "/ai.json";
    // The "state" folder does not exist yet, so the first call must create it. The second write
    // must replace the first, so 4322 is the port expected.
    for (int port : {4321, 4322}) ASSERT_TRUE(api_control_write_file(path.c_str(), port, "t\"ok"));
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // A match at position 0 proves the file starts with these fields in this order, with the quote
    // in the token escaped.
    EXPECT_EQ(text.find("{\"port\":4322,\"token\":\"t\\\"ok\",\"pid\":" + std::to_string(getpid()) + ",\"api\":2,\"exe\":\""),
              0u) << text;
    // The whole record is one line, ending in its only newline.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The writer's ".tmp" file must not be left beside the result.
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(ControlSettings, OnlyTheWindowsOwnKeys)
{
    // Pairs are key=value separated by ';', and a trailing ';' is optional.
    EXPECT_TRUE(api_control_settings_ok("ui.language=de;ui.units=inch;"));
    EXPECT_TRUE(api_control_settings_ok("cost.rate=80"));
    EXPECT_FALSE(api_control_settings_ok(""));
    EXPECT_FALSE(api_control_settings_ok("ui.language"));
    // A key outside the window's own set, a pair without '=', an empty string and a 400-byte
    // string are all refused.
    EXPECT_FALSE(api_control_settings_ok("ai.key=x"));
    EXPECT_FALSE(api_control_settings_ok(std::string(400, 'a').c_str()));
}

// ---- the live port, served in this process ---------------------------------------------------------

double g_now = 1000;
// The port reads this clock, so a test moves time by changing g_now instead of sleeping.
double fake_now(void) { return g_now; }

// A loopback client of the control port; every wait serves the port until a line comes.
struct CtlClient {
    int fd = -1;
    std::string buf;
    explicit CtlClient(int port)
    {
        fd = loopback_connect(port);
        EXPECT_GE(fd, 0);
    }
    // Tests that close fd themselves set it to -1 first, so it is not closed twice.
    ~CtlClient()
    {
        if (fd >= 0) close(fd);
    }
    void send_line(const std::string &line)
    {
        // The port reads requests as lines, so each needs its newline.
        std::string l = line + "\n";
        EXPECT_EQ(send(fd, l.data(), l.size(), 0), (ssize_t)l.size());
    }
    // The next answer line, or "" when none came while the port was served a while.
    std::string answer()
    {
        // The port runs in this process, so nothing arrives unless the loop calls
        // api_control_poll. Up to 2000 rounds run, with a 200 µs sleep only when nothing came.
        for (int i = 0; i < 2000 && buf.find('\n') == std::string::npos; i++) {
            api_control_poll();
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) buf.append(b, (size_t)n);
            else usleep(200);
        }
        size_t lf = buf.find('\n');
        if (lf == std::string::npos) return "";
        // Only the first line is returned and the rest stays in buf. Two answers sent together can
        // then be read by two calls, as after the user's yes.
        std::string line = buf.substr(0, lf);
        buf.erase(0, lf + 1);
        return line;
    }
    std::string ask(const std::string &line)
    {
        send_line(line);
        return answer();
    }
    // Serves the port a little and says whether an answer is waiting.
    bool quiet()
    {
        // Serves for about 20 × 200 µs, then takes any bytes in one non-blocking read. Leftovers
        // from an earlier read also count as an answer.
        for (int i = 0; i < 20; i++) {
            api_control_poll();
            usleep(200);
        }
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) buf.append(b, (size_t)n);
        return buf.empty();
    }
};

bool has(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// The port open with the window attached, asking the user, on a clock the test moves.
class ControlPort : public AuditTest {
protected:
    int port = 0;
    // The audit log starts before the port opens, so the port's records land in the log the tests
    // read. The fake clock is set before the port exists.
    void SetUp() override
    {
        AuditTest::SetUp();
        audit_init("control");
        bridge_attach();
        api_control_set_clock(fake_now);
        api_control_policy(0);
        // Port 0 lets the port pick a free one and return it; the client token is "tok-1" and no
        // control file is written.
        port = api_control_open(0, "tok-1", nullptr);
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // The port is closed before its clock is reset, so no poll runs on a null clock.
        api_control_close();
        api_control_set_clock(nullptr);
        AuditTest::TearDown();
    }
    void hello(CtlClient &c, const char *name)
    {
        ASSERT_TRUE(has(c.ask(std::string("{\"cmd\":\"hello\",\"token\":\"tok-1\",\"client\":\"") + name + "\"}"),
                        "\"ok\":true"));
    }
    void answer_yes(void)
    {
        uint32_t id = 0;
        // A question must be pending; its id is what the answer has to name.
        ASSERT_NE(api_control_asking(&id, nullptr, nullptr), nullptr);
        api_control_answer(id, true);
    }
};

TEST_F(ControlPort, ChangesPassOnlyFor120sAfterTheUserSaidYes)
{
    CtlClient c(port);
    // A wrong token gets an error answer; the port stays open for the next client.
    EXPECT_TRUE(has(c.ask("{\"cmd\":\"hello\",\"token\":\"wrong\"}"), "with the right token"));
    CtlClient a(port);
    hello(a, "bot");
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"line\",\"text\":\"G0 X1\"}"), "not confirmed: ask the user first"));
    a.send_line("{\"cmd\":\"confirm\",\"text\":\"move X\"}");
    // Sent before any answer, this line gets no reply until the question is settled, as `quiet`
    // shows.
    a.send_line("{\"cmd\":\"line\",\"text\":\"G0 X1\"}");   // waits behind the question
    EXPECT_TRUE(a.quiet());
    const char *loc = nullptr;
    uint32_t id = 0;
    EXPECT_STREQ(api_control_asking(&id, &loc, nullptr), "move X");
    api_control_answer(id, true);
    std::string yes = a.answer();
    EXPECT_TRUE(has(yes, "\"yes\":true,\"by\":\"user\"")) << yes;
    EXPECT_TRUE(has(a.answer(), "\"queued\":")) << "the waiting line went on after the answer";
    // The yes came at 1000 s, so at 1119 s a change still passes, and at 1121 s it needs a new
    // confirmation. A stop passes either way.
    g_now += 119;
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"rt\",\"byte\":\"~\"}"), "\"ok\":true"));
    g_now += 2;
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"rt\",\"byte\":\"~\"}"), "not confirmed"));
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"rt\",\"byte\":\"!\"}"), "\"ok\":true"));

    bool refused = false, acted = false;
    // The refused line must be logged with the client's name and the port it came through, next to
    // at least one logged action.
    for (auto &r : records()) {
        if (r.str("act") == "ai.window.refused") {
            refused = true;
            EXPECT_TRUE(has(r.str("who.name"), "bot")) << r.str("who.name");
            EXPECT_TRUE(has(r.str("via"), "control port")) << r.str("via");
        }
        acted |= r.str("act") == "ai.window.action";
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(acted);
}

TEST_F(ControlPort, AnUnansweredQuestionTimesOutAndHoldsOffOthersMeanwhile)
{
    CtlClient a(port), b(port);
    hello(a, "first");
    hello(b, "second");
    a.send_line("{\"cmd\":\"confirm\",\"text\":\"cut it\"}");
    EXPECT_TRUE(a.quiet());
    // While one question is pending, another client's confirm is refused at once instead of being
    // queued.
    EXPECT_TRUE(has(b.ask("{\"cmd\":\"confirm\",\"text\":\"mine\"}"),
                    "the window is asking the user something else: try again in a moment"));
    // At 1059 s the question still waits; at 1061 s it is answered no by timeout and nothing is
    // asked any more.
    g_now += 59;
    EXPECT_TRUE(a.quiet());
    g_now += 2;
    std::string t = a.answer();
    EXPECT_TRUE(has(t, "\"yes\":false,\"by\":\"timeout\"")) << t;
    EXPECT_EQ(api_control_asking(nullptr, nullptr, nullptr), nullptr);
    // A timed-out question gives no confirmation.
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"line\",\"text\":\"G0 X1\"}"), "not confirmed"));
    // The second client may ask now; its leaving ends its question.
    b.send_line("{\"cmd\":\"confirm\",\"text\":\"mine\"}");
    EXPECT_TRUE(b.quiet());
    EXPECT_NE(api_control_asking(nullptr, nullptr, nullptr), nullptr);
    // Closing by hand with fd set to -1 lets the port see the client leave while the destructor
    // skips the close.
    close(b.fd);
    b.fd = -1;
    EXPECT_TRUE(a.quiet());
    EXPECT_EQ(api_control_asking(nullptr, nullptr, nullptr), nullptr);
}

TEST_F(ControlPort, WindowRequestsAndRefusals)
{
    CtlClient a(port);
    hello(a, "bot");
    // Settings is a change, so the user's yes comes first and the cases below run inside its 120
    // s.
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"settings\",\"set\":\"ui.units=inch\"}"), "not confirmed"));
    a.send_line("{\"cmd\":\"confirm\",\"text\":\"units\"}");
    EXPECT_TRUE(a.quiet());
    answer_yes();
    EXPECT_TRUE(has(a.answer(), "\"yes\":true"));
    struct {
        const char *request, *answer;
    } cases[] = {
        {"{\"cmd\":\"settings\",\"set\":\"ui.units=inch;\"}", "\"ok\":true"},
        {"{\"cmd\":\"settings\",\"set\":\"ui.password=x\"}", "set: \\\"key=value;...\\\""},
        {"{\"cmd\":\"show\",\"what\":\"the spindle load\"}", "\"ok\":true"},
        {"{\"cmd\":\"show\",\"what\":\"\"}", "what: 1 to 511 bytes"},
        {"{\"cmd\":\"report_draft\",\"text\":\"it stalls\",\"kind\":\"idea\"}", "\"ok\":true"},
        {"{\"cmd\":\"report_draft\"}", "text: 1 to 4000 bytes"},
        {"{\"cmd\":\"note\",\"text\":\"looking at the chips\",\"text_zh\":\"x\"}", "\"ok\":true"},
        {"{\"cmd\":\"fmi_step\",\"t\":0,\"h\":0.01}", "not on the window's control port"},
        {"{\"cmd\":\"export\",\"png\":\"/etc/x.png\"}", "only in the temporary directory"},
    };
    for (auto &k : cases) EXPECT_TRUE(has(a.ask(k.request), k.answer)) << k.request;
    int32_t seq = 0, kind = 0;
    const char *client = nullptr, *lang = nullptr, *loc = nullptr;
    // The window reads back what the port accepted. seq 1 counts the one accepted settings
    // request, since the ui.password one was refused.
    EXPECT_STREQ(api_control_settings(&seq), "ui.units=inch;");
    EXPECT_EQ(seq, 1);
    EXPECT_STREQ(api_control_show(&seq), "the spindle load");
    EXPECT_STREQ(api_control_draft(&seq, &kind, &client), "it stalls");
    // "idea" comes back as kind 2, and "howto" as kind 1 in the state-record test.
    EXPECT_EQ(kind, 2);
    EXPECT_STREQ(client, "bot");
    EXPECT_STREQ(api_control_activity(&client, &loc, &lang), "looking at the chips");
    // A note given with "text_zh" is reported as "zh-CN".
    EXPECT_STREQ(lang, "zh-CN");
    // "quit" ends only this connection.
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"quit\"}"), "\"ok\":true"));
    // After "quit" the port still has its number, so it stays open.
    EXPECT_EQ(api_control_port(), port);
}

TEST_F(ControlPort, TheControlFileGoesWithThePort)
{
    std::string file = scratch.dir + "/ai/ai.json";
    // The port is already open from SetUp; this call returns a port and writes the file with that
    // port and the new token.
    int p = api_control_open(0, "tok-2", file.c_str());
    ASSERT_GT(p, 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(has(audit_slurp(file), "{\"port\":" + std::to_string(p) + ",\"token\":\"tok-2\""));
    api_control_close();
    // Closing the port removes its control file.
    EXPECT_NE(stat(file.c_str(), &st), 0);
}

TEST_F(ControlPort, AnOwnClientActsAsTheUser)
{
    api_own_init();
    char token[80], digest[65];
    // The own endpoint gives a port of its own and writes a 64-char token.
    int own = api_own_endpoint(token, sizeof token);
    ASSERT_GT(own, 0);
    EXPECT_EQ(strlen(token), 64u);
    api_own_digest(digest);
    EXPECT_EQ(strlen(digest), 64u);
    CtlClient wrong(own);
    // The control port's token does not open the own endpoint.
    EXPECT_TRUE(has(wrong.ask("{\"cmd\":\"hello\",\"token\":\"tok-1\"}"), "with the right token"));
    CtlClient c(own);
    ASSERT_TRUE(has(c.ask(std::string("{\"cmd\":\"hello\",\"token\":\"") + token + "\",\"client\":\"helper\"}"), "\"ok\":true"));
    // With the own token, a change is queued without a question, and a confirm is answered yes by
    // the user at once.
    EXPECT_TRUE(has(c.ask("{\"cmd\":\"line\",\"text\":\"G0 X1\"}"), "\"queued\":"));
    EXPECT_TRUE(has(c.ask("{\"cmd\":\"confirm\",\"text\":\"x\"}"), "\"yes\":true,\"by\":\"user\""));
    EXPECT_TRUE(has(c.ask("{\"cmd\":\"show\",\"what\":\"x\"}"), "no window to show it in"));
    // The own client is not counted among the port's clients.
    EXPECT_EQ(api_control_clients(), 0);
    bool user = false;
    // Its actions are logged with who.kind "user".
    for (auto &r : records())
        if (r.str("act") == "ai.window.action") user |= r.str("who.kind") == "user";
    EXPECT_TRUE(user);
    api_own_close();
}

// The window's state record carries what the port's clients ask of it, each time it is filled.
TEST_F(ControlPort, TheStateRecordCarriesThePortsRequests)
{
    CtlClient a(port);
    hello(a, "bot");
    a.send_line("{\"cmd\":\"confirm\",\"text\":\"show it\",\"text_loc\":\"zeig es\",\"lang\":\"de\"}");
    EXPECT_TRUE(a.quiet());
    bridge_state_t s;
    // The state record is filled while the confirm is pending, so it carries the question's id,
    // text, localized text and language.
    fill_state(&s, 1);
    EXPECT_EQ(s.ai.port, port);
    EXPECT_EQ(s.ai.clients, 1);
    uint32_t id = 0;
    ASSERT_NE(api_control_asking(&id, nullptr, nullptr), nullptr);
    EXPECT_EQ(s.ai.ask_id, (int32_t)id);
    EXPECT_STREQ(s.ai.ask_text, "show it");
    EXPECT_STREQ(s.ai.ask_loc, "zeig es");
    EXPECT_STREQ(s.ai.ask_lang, "de");
    EXPECT_STREQ(s.ai.activity_client, "bot");
    // The sequence numbers are kept so that later checks see each accepted request raise them by
    // exactly one.
    int32_t drafts = s.ai.draft_seq, shows = s.ai.show_seq;
    api_control_answer(id, true);
    EXPECT_TRUE(has(a.answer(), "\"yes\":true"));
    for (const char *r : {"{\"cmd\":\"show\",\"what\":\"the tool\"}", "{\"cmd\":\"settings\",\"set\":\"ui.units=mm\"}",
                          "{\"cmd\":\"report_draft\",\"text\":\"it squeals\",\"kind\":\"howto\"}",
                          "{\"cmd\":\"note\",\"text\":\"listening\"}"})
        EXPECT_TRUE(has(a.ask(r), "\"ok\":true")) << r;
    // After the yes, the question fields are cleared and the latest show, settings, draft and note
    // appear.
    fill_state(&s, 1);
    EXPECT_EQ(s.ai.ask_id, 0);
    EXPECT_STREQ(s.ai.ask_text, "");
    EXPECT_STREQ(s.ai.show, "the tool");
    EXPECT_EQ(s.ai.show_seq, shows + 1);
    EXPECT_STREQ(s.ai.settings, "ui.units=mm");
    EXPECT_GT(s.ai.settings_seq, 0);
    EXPECT_EQ(s.ai.draft_seq, drafts + 1);
    EXPECT_STREQ(s.ai.draft, "it squeals");
    EXPECT_EQ(s.ai.draft_kind, 1);
    EXPECT_STREQ(s.ai.draft_client, "bot");
    EXPECT_STREQ(s.ai.activity, "listening");
    api_control_close();
    // Once the port is closed, the record reports port 0 and an empty draft.
    fill_state(&s, 1);
    EXPECT_EQ(s.ai.port, 0);
    EXPECT_STREQ(s.ai.draft, "") << "a closed port tells the window nothing";
}

void window_control(const char *name, const char *text, double value, uint8_t flag = 0)
{
    bridge_cmd_t c = {};
    c.kind = (bridge_cmd_kind_t)26;
    snprintf(c.name, sizeof c.name, "%s", name);
    // exec_command gets a strdup'd copy of the text, and the copy is freed here after exec_command
    // returns.
    c.text = text ? strdup(text) : nullptr;
    c.value = value;
    c.flag = flag;
    exec_command(&c);
    free(c.text);
}

// The window's AI switch: "open" with the token and the control file on two lines and the policy,
// "policy", "answer" and "close".
TEST_F(ControlPort, TheWindowsSwitchOpensAnswersSetsThePolicyAndCloses)
{
    std::string file = scratch.dir + "/ai/ai.json";
    // The text is the token and the control file path on two lines. The value 1 given here makes
    // the first confirm come back yes by policy without asking.
    window_control("open", ("win-tok\n" + file).c_str(), 1);
    int p = api_control_port();
    ASSERT_GT(p, 0);
    EXPECT_TRUE(has(audit_slurp(file), ",\"token\":\"win-tok\",")) << audit_slurp(file);
    CtlClient a(p);
    // Opening from the window replaces the token, so "tok-1" from SetUp no longer works.
    EXPECT_TRUE(has(a.ask("{\"cmd\":\"hello\",\"token\":\"tok-1\"}"), "with the right token"));
    CtlClient b(p);
    ASSERT_TRUE(has(b.ask("{\"cmd\":\"hello\",\"token\":\"win-tok\",\"client\":\"bot\"}"), "\"ok\":true"));
    EXPECT_TRUE(has(b.ask("{\"cmd\":\"confirm\",\"text\":\"x\"}"), "\"yes\":true,\"by\":\"policy\""));
    // Policy 2 answers no by policy at once; policy 0 goes back to asking the user.
    window_control("policy", nullptr, 2);
    EXPECT_TRUE(has(b.ask("{\"cmd\":\"confirm\",\"text\":\"x\"}"), "\"yes\":false,\"by\":\"policy\""));
    window_control("policy", nullptr, 0);
    b.send_line("{\"cmd\":\"confirm\",\"text\":\"x\"}");
    EXPECT_TRUE(b.quiet());
    uint32_t id = 0;
    ASSERT_NE(api_control_asking(&id, nullptr, nullptr), nullptr);
    // An answer that names a different id leaves this question pending.
    window_control("answer", nullptr, id + 1, 1);
    EXPECT_TRUE(b.quiet()) << "another question's answer answered this one";
    // Flag 0 answers no, reported as the user's answer.
    window_control("answer", nullptr, id, 0);
    EXPECT_TRUE(has(b.answer(), "\"yes\":false,\"by\":\"user\""));
    // Closing sets the port to 0, removes the control file and closes the connected client, which
    // reads end of stream within 5 s.
    window_control("close", nullptr, 0);
    EXPECT_EQ(api_control_port(), 0);
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0) << "the control file outlived the port";
    pollfd pf = {b.fd, POLLIN, 0};
    char c;
    EXPECT_TRUE(poll(&pf, 1, 5000) == 1 && recv(b.fd, &c, 1, 0) == 0) << "the client was not let go";
    // A token alone opens the port without a control file.
    window_control("open", "tok-3", 0);
    EXPECT_GT(api_control_port(), 0);
    // An unknown name changes nothing, and the port stays open.
    window_control("frobnicate", nullptr, 0);
    EXPECT_GT(api_control_port(), 0);
}

}  // namespace
