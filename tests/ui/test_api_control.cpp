// The control port's rules: which requests change the window's machine, the gate's refusals,
// the files a control client may write, the control file and the settings a client may change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/json.h"
#include "ui/api_control.h"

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

const char *refusal(const char *text, api_ctl_who who)
{
    static std::string keep;
    Req r(text);
    const char *m = api_control_refusal(json_str(json_get(r.root, "cmd"), ""), r.root, &who);
    keep = m ? m : "";
    return keep.c_str();
}

const char *const UNCONFIRMED = "not confirmed: ask the user first ({\"cmd\":\"confirm\",\"text\":\"what and why\"})";

}  // namespace

TEST(ControlGate, StopsAndStatusPassReleasesAndChangesNeedConfirmation)
{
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
    unsetenv("TMPDIR");
    for (auto &c : cases) EXPECT_STREQ(refusal(c.request, ai), c.error) << c.request;
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", own), "");
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", yes), "");
}

TEST(ControlGate, AnAttachedMachineMakesThePortReadOnly)
{
    api_ctl_who shadow = {false, true, true};
    EXPECT_STREQ(refusal("{\"cmd\":\"line\",\"text\":\"G0 X1\"}", shadow),
                 "a real machine is attached (shadow mode): the control port only reads");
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
    for (int port : {4321, 4322}) ASSERT_TRUE(api_control_write_file(path.c_str(), port, "t\"ok"));
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    EXPECT_EQ(text.find("{\"port\":4322,\"token\":\"t\\\"ok\",\"pid\":" + std::to_string(getpid()) + ",\"api\":2,\"exe\":\""),
              0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(ControlSettings, OnlyTheWindowsOwnKeys)
{
    EXPECT_TRUE(api_control_settings_ok("ui.language=de;ui.units=inch;"));
    EXPECT_TRUE(api_control_settings_ok("cost.rate=80"));
    EXPECT_FALSE(api_control_settings_ok(""));
    EXPECT_FALSE(api_control_settings_ok("ui.language"));
    EXPECT_FALSE(api_control_settings_ok("ai.key=x"));
    EXPECT_FALSE(api_control_settings_ok(std::string(400, 'a').c_str()));
}
