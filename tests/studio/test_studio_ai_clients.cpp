// Connecting AI clients: the Claude Desktop and Codex configuration merges on fixtures of our own
// (what stays byte for byte, what goes, the backup, the modes, the refusals), the install links
// decoded back, the copies on a recording clipboard, the dialog's rows and texts, and the written
// files read by outside readers: jq, python's tomllib and the official MCP client starting the
// server the Claude file names.
#include <sys/wait.h>

#include <cstring>

#include "sai_ui_fixture.h"
#include "studio/studio_ai_clients.h"

std::vector<std::string> SaiUi::log, SaiUi::clips, SaiUi::urls;
bool SaiUi::clip_ok, SaiUi::url_ok;

namespace {

std::string here(void)
{
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}

std::string replace(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

std::string prepare(int kind, int *result)
{
    char buf[6000];
    *result = sai_client_prepare(kind, buf, sizeof buf);
    return buf;
}

std::string run(int kind, int *result)
{
    char buf[2000];
    *result = sai_client_run(kind, buf, sizeof buf);
    return buf;
}

std::string link(int kind)
{
    char buf[2400];
    sai_deeplink(kind, buf, sizeof buf);
    return buf;
}

std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string base64_decode(const std::string &s)
{
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0, n = 0;
    for (char c : s) {
        size_t v = abc.find(c);
        if (v == std::string::npos) break;
        bits = bits << 6 | (int)v;
        if ((n += 6) >= 8) out += (char)(bits >> (n -= 8) & 0xFF);
    }
    return out;
}

std::string base64(const std::string &s)
{
    jb_buf b{};
    jb_base64(&b, s.data(), s.size());
    char *t = jb_take(&b);
    std::string out = t ? t : "";
    free(t);
    return out;
}

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

// ---- Claude Desktop --------------------------------------------------------------------------------------

// Every other member keeps its own text (the 20-digit number, "0.10", the escape) in the two-blank
// layout; our entry follows "files" and the old name is gone; the old text is the backup.
TEST_F(SaiUi, ClaudeMergeKeepsEverythingElseAsWritten)
{
    std::string file = dir + "/claude_desktop_config.json", old = read(here() + "/sai_golden/claude_old.json");
    write(file, old);
    chmod(file.c_str(), 0640);
    int r;
    std::string shown = prepare(0, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(read(file), old) << "preparing writes nothing";
    EXPECT_EQ(shown, "Add to the mcpServers of Claude Desktop's configuration\n" + file + "\n\n\"ferrowvale\": {\"command\":" +
                         json_string(plat_exe_path_kept()) + ",\"args\":[\"--mcp\"]}\n\nEverything else in the file stays; the old "
                         "file is kept as .bak-kr5. Then quit Claude Desktop completely (tray icon → Quit) and open it again.");
    std::string said = run(0, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(said, "Written to " + file + ". Quit Claude Desktop completely and open it again; then ask it to \"check this "
                    "program on the KR-5 twin\".");
    EXPECT_EQ(read(file), replace(read(here() + "/sai_golden/claude_new.json"), "@EXE@", json_string(plat_exe_path_kept())));
    EXPECT_EQ(read(file + ".bak-kr5"), old);
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(mode_of(file + ".bak-kr5"), 0640u);
    EXPECT_FALSE(plat_file_exists((file + ".tmp").c_str()));
}

TEST_F(SaiUi, ClaudeMergeOfMissingBlankAndOddFiles)
{
    std::string file = dir + "/claude_desktop_config.json", exe = json_string(plat_exe_path_kept());
    std::string fresh = "{\n  \"mcpServers\": {\n    \"ferrowvale\": {\n      \"command\": " + exe +
                        ",\n      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}\n";
    struct {
        const char *old;   // null: no file
        std::string want;
    } cases[] = {
        {nullptr, fresh},
        {"  \n\n \n", fresh},
        {"{}", fresh},
        {"{\"mcpServers\":[1,2],\"theme\":\"dark\"}",
         "{\n  \"mcpServers\": [\n    1,\n    2\n  ],\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"ferrowvale\": {\n      "
         "\"command\": " + exe + ",\n      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}\n"},
        {"{\"mcpServers\":{\"ferrowvale\":{\"command\":\"old\"}}}", fresh},
    };
    for (auto &c : cases) {
        remove(file.c_str());
        remove((file + ".bak-kr5").c_str());
        if (c.old) write(file, c.old);
        int r;
        std::string shown = prepare(0, &r);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(shown.find("the old file is kept as .bak-kr5") != std::string::npos, c.old != nullptr) << shown;
        run(0, &r);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(read(file), c.want) << (c.old ? c.old : "(no file)");
        EXPECT_EQ(read(file + ".bak-kr5"), c.old ? c.old : "<missing>");
        if (!c.old) {
            EXPECT_EQ(mode_of(file), 0600u);
        }
    }
}

TEST_F(SaiUi, ClaudeFileThatIsNoJsonObjectIsLeftAlone)
{
    std::string file = dir + "/claude_desktop_config.json";
    for (const char *old : {"{\"theme\":", "[1,2]", "\"text\"", "{\"a\":1} trailing"}) {
        write(file, old);
        write(file + ".bak-kr5", "an older backup");
        int r;
        std::string why = prepare(0, &r);
        EXPECT_EQ(r, 2) << old;
        EXPECT_EQ(why.rfind(file + " is not valid JSON (", 0), 0u) << why;
        EXPECT_NE(why.find("): nothing changed. Fix it first, or add the entry by hand (\"copy the configuration\")."),
                  std::string::npos) << why;
        EXPECT_EQ(run(0, &r), why);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(read(file), old);
        EXPECT_EQ(read(file + ".bak-kr5"), "an older backup");
    }
    write(file, "[1,2]");
    int r;
    EXPECT_NE(prepare(0, &r).find("(not an object)"), std::string::npos);
}

// A backup that cannot be written stops the write before the file is touched.
TEST_F(SaiUi, ClaudeBackupThatCannotBeWrittenLeavesTheFile)
{
    std::string file = dir + "/claude_desktop_config.json";
    write(file, "{\"theme\":\"dark\"}");
    ASSERT_EQ(mkdir((file + ".bak-kr5").c_str(), 0700), 0);
    int r;
    EXPECT_EQ(run(0, &r), "Could not write " + file + ".bak-kr5.");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(read(file), "{\"theme\":\"dark\"}");
}

// A configuration kept as a link (a dotfile manager's) stays a link; the file behind it is written.
TEST_F(SaiUi, ClaudeFileBehindALinkIsWrittenThroughIt)
{
    std::string file = dir + "/claude_desktop_config.json", real = dir + "/dotfiles.json";
    write(real, "{\"theme\":\"dark\"}");
    ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0);
    int r;
    run(0, &r);
    EXPECT_EQ(r, 1);
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(read(real).find("\"ferrowvale\""), std::string::npos);
    EXPECT_EQ(read(file + ".bak-kr5"), "{\"theme\":\"dark\"}");
}

// Outside the test folder the file lives under XDG_CONFIG_HOME or HOME, and only once Claude is there.
TEST_F(SaiUi, ClaudeAndCodexFoldersFromTheEnvironment)
{
    struct env_kept {
        std::string home, xdg;
        bool had_home, had_xdg;
        env_kept() : had_home(getenv("HOME")), had_xdg(getenv("XDG_CONFIG_HOME"))
        {
            if (had_home) home = getenv("HOME");
            if (had_xdg) xdg = getenv("XDG_CONFIG_HOME");
        }
        ~env_kept()
        {
            if (had_home) setenv("HOME", home.c_str(), 1);
            else unsetenv("HOME");
            if (had_xdg) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
            else unsetenv("XDG_CONFIG_HOME");
        }
    } kept;
    sai_test_dir("");
    int r;
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", "", 1);   // empty counts as unset
    EXPECT_EQ(prepare(0, &r), "Claude Desktop does not seem to be installed (there is no folder for " + dir +
                                  "/.config/Claude/claude_desktop_config.json). Connect it here once it is installed.");
    EXPECT_EQ(r, 2);
    setenv("XDG_CONFIG_HOME", (dir + "/xdg").c_str(), 1);
    ASSERT_EQ(system(("mkdir -p '" + dir + "/xdg/Claude'").c_str()), 0);
    EXPECT_NE(prepare(0, &r).find(dir + "/xdg/Claude/claude_desktop_config.json"), std::string::npos);
    EXPECT_EQ(r, 1);
    run(1, &r);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(plat_file_exists((dir + "/.codex/config.toml").c_str())) << "the folder is made";
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(prepare(0, &r), "Claude Desktop's settings folder was not found (XDG_CONFIG_HOME or HOME)");
    EXPECT_EQ(r, 2);
    EXPECT_EQ(prepare(1, &r), "The user folder (HOME) was not found.");
    EXPECT_EQ(r, 2);
    sai_test_dir(dir.c_str());
}

// ---- Codex ---------------------------------------------------------------------------------------------------

TEST_F(SaiUi, CodexMergeDropsOurSectionsWhateverTheirQuotes)
{
    std::string exe = exe_as("kr5sim"), file = dir + "/config.toml";
    std::string old = "model = \"gpt-6\"\n\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.ferrowvale.env]\nA = \"1\"\n\n"
                      "[mcp_servers.ferrowvale-dev]\ncommand = \"dev\"\n\n[ mcp_servers.'kr5-twin' ]\ncommand = 'old'\nargs = "
                      "[\"--mcp\"]\n\n[[ mcp_servers.kr5-twin ]]\nnote = \"an array of tables stays\"\n\n\t[ mcp_servers.\"ferrowvale\" ]\n"
                      "command = 'older'\n[profiles.fast]\nmodel = \"o5\"\n\n\n";
    write(file, old);
    std::string section = "[mcp_servers.ferrowvale]\ncommand = '" + exe + "'\nargs = [\"--mcp\"]\n";
    int r;
    EXPECT_EQ(prepare(1, &r), "Add to ChatGPT desktop's (Codex) MCP configuration\n" + file + "\n\n" + section +
                                  "\nEverything else in the file stays; the old file is kept as .bak-kr5. Then restart ChatGPT "
                                  "desktop; Settings → MCP servers lists ferrowvale.");
    EXPECT_EQ(run(1, &r), "Written to " + file + ". Restart ChatGPT desktop (its Codex and Work modes use local MCP servers).");
    EXPECT_EQ(read(file), "model = \"gpt-6\"\n\n[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.ferrowvale-dev]\ncommand = "
                          "\"dev\"\n\n[[ mcp_servers.kr5-twin ]]\nnote = \"an array of tables stays\"\n\n[profiles.fast]\nmodel = "
                          "\"o5\"\n\n" + section);
    EXPECT_EQ(read(file + ".bak-kr5"), old);
    remove(file.c_str());
    EXPECT_NE(prepare(1, &r).find("\nEverything else in the file stays. Then restart"), std::string::npos);
    run(1, &r);
    EXPECT_EQ(read(file), section) << "a new file holds the section alone";
}

// A literal string cannot hold a quote or a line break: such paths go in a basic string, escaped.
TEST_F(SaiUi, CodexPathsThatNeedABasicString)
{
    std::string file = dir + "/config.toml";
    struct {
        const char *name, *quoted;
    } cases[] = {
        {"it's \"x\" \\ y", "it's \\\"x\\\" \\\\ y\""},
        {"line\nbreak", "line\\u000Abreak\""},
    };
    for (auto &c : cases) {
        exe_as(c.name);
        remove(file.c_str());
        int r;
        run(1, &r);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(read(file), "[mcp_servers.ferrowvale]\ncommand = \"" + dir + "/" + c.quoted + "\nargs = [\"--mcp\"]\n");
    }
}

// ---- links --------------------------------------------------------------------------------------------------------

TEST_F(SaiUi, InstallLinksDecodeToTheEntry)
{
    std::string exe = exe_as("kr5 100%+sim"), p = json_string(exe.c_str());
    std::string vs = link(3);
    ASSERT_EQ(vs.rfind("vscode:mcp/install?%7B%22name%22%3A%22ferrowvale%22", 0), 0u) << vs;
    EXPECT_NE(vs.find("%2525"), std::string::npos);
    std::string query = vs.substr(strlen("vscode:mcp/install?"));
    // VS Code reads "%25" once more than the rest.
    EXPECT_EQ(percent_decode(replace(query, "%2525", "%25")), "{\"name\":\"ferrowvale\",\"command\":" + p + ",\"args\":[\"--mcp\"]}");
    struct {
        int kind;
        const char *head;
    } cases[] = {{2, "cursor://anysphere.cursor-deeplink/mcp/install?name=ferrowvale&config="},
                 {4, "lmstudio://add_mcp?name=ferrowvale&config="}};
    for (auto &c : cases) {
        std::string l = link(c.kind);
        ASSERT_EQ(l.rfind(c.head, 0), 0u) << l;
        EXPECT_EQ(l.find("%2525"), std::string::npos);
        std::string b64 = percent_decode(l.substr(strlen(c.head)));
        EXPECT_EQ(b64.find('+'), std::string::npos) << b64;
        std::string json = base64_decode(b64);
        size_t blanks = json.find_first_not_of(' ', 1) - 1;
        EXPECT_EQ(json, "{" + std::string(blanks, ' ') + "\"command\":" + p + ",\"args\":[\"--mcp\"]}");
        for (size_t fewer = 0; fewer < blanks; fewer++)
            EXPECT_NE(base64("{" + std::string(fewer, ' ') + json.substr(1 + blanks)).find('+'), std::string::npos) << fewer;
    }
    EXPECT_EQ(link(5), "");
}

// A path whose entry encodes with "+" gets the blanks that keep it out.
TEST_F(SaiUi, CursorLinkAddsBlanksThatKeepPlusOut)
{
    std::string name = "k", p;
    for (; name.size() < 40; name += ">") {
        p = json_string((dir + "/" + name).c_str());
        if (base64("{\"command\":" + p + ",\"args\":[\"--mcp\"]}").find('+') != std::string::npos) break;
    }
    ASSERT_LT(name.size(), 40u) << "no path of the series encodes with a plus";
    exe_as(name);
    std::string b64 = percent_decode(link(2).substr(strlen("cursor://anysphere.cursor-deeplink/mcp/install?name=ferrowvale&config=")));
    EXPECT_EQ(b64.find('+'), std::string::npos);
    std::string json = base64_decode(b64);
    EXPECT_EQ(json.rfind("{ ", 0), 0u) << json;
    json_node *n = json_parse(json.c_str(), nullptr, 0);
    EXPECT_EQ(json_string(json_str(json_get(n, "command"))), p);
    json_free(n);
}

TEST_F(SaiUi, LinksOpenThroughTheHookOnlyOutsideTheTestFolder)
{
    int r;
    EXPECT_EQ(run(2, &r), "");
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(urls.empty()) << "the test folder opens no link";
    sai_test_dir("");
    EXPECT_EQ(run(3, &r), "");
    EXPECT_EQ(r, 1);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0], link(3));
    url_ok = false;
    EXPECT_EQ(run(4, &r), "Could not open the link: LM Studio does not seem to be installed. You can also add it by hand with "
                          "\"copy the configuration\".");
    EXPECT_EQ(r, 0);
    hooks(false);
    EXPECT_NE(run(2, &r).find("Could not open the link: Cursor does not"), std::string::npos);
    EXPECT_EQ(r, 0);
    sai_test_dir(dir.c_str());
}

// ---- copies and the dialog ----------------------------------------------------------------------------------------

TEST_F(SaiUi, CopiesTheConfigurationAndTheUrlWithItsToken)
{
    std::string exe = json_string(exe_as("kr5sim").c_str());
    int r;
    EXPECT_EQ(run(5, &r), "The configuration is copied. Paste it into the client's MCP settings (some want only the command: it is "
                          "under \"The command and configuration\" above).");
    EXPECT_EQ(r, 1);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0], "{\n  \"mcpServers\": {\n    \"ferrowvale\": {\n      \"command\": " + exe +
                            ",\n      \"args\": [\n        \"--mcp\"\n      ]\n    }\n  }\n}");
    EXPECT_EQ(run(6, &r), "Could not copy.") << "the endpoint is closed";
    EXPECT_EQ(r, 0);
    open_endpoint();
    EXPECT_EQ(run(6, &r), "The URL and its token are copied (the second line is the header).");
    EXPECT_EQ(r, 1);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[1], "http://127.0.0.1:40123/mcp\nAuthorization: Bearer 0123456789abcdef0123456789abcdef");
    clip_ok = false;
    EXPECT_EQ(run(5, &r), "Could not copy.");
    EXPECT_EQ(r, 0);
    hooks(false);
    EXPECT_EQ(run(6, &r), "Could not copy.");
    for (const std::string &line : log) EXPECT_EQ(line.find("0123456789abcdef0123"), std::string::npos) << line;
}

// A configuration cut to the clipboard's 1,199 bytes would be no configuration: it is not copied.
TEST_F(SaiUi, AConfigurationTooLongToCopyWhole)
{
    std::string name;
    for (int i = 0; i < 6; i++) {
        name += std::string(200, 'd') + "/";
        ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0700), 0);
    }
    exe_as(name + "kr5sim");
    int r;
    EXPECT_EQ(run(5, &r), "Could not copy.");
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(clips.empty());
}

TEST_F(SaiUi, RowsFollowTheEndpoint)
{
    int rows[8];
    EXPECT_EQ(sai_connect_entries(rows, 2), 2);
    EXPECT_EQ(rows[1], 1);
    EXPECT_EQ(sai_connect_entries(rows, 7), 6);
    open_endpoint();
    EXPECT_EQ(sai_connect_entries(rows, 7), 7);
    EXPECT_EQ(rows[6], 6);
    EXPECT_EQ(sai_connect_entries(rows, 6), 6);
    char url[80];
    EXPECT_EQ(sai_local_url(url, sizeof url), 1);
    EXPECT_STREQ(url, "http://127.0.0.1:40123/mcp");
    std::string details = sai_connect_details();
    EXPECT_NE(details.find("\n\nLocal URL: http://127.0.0.1:40123/mcp\nHeader: Authorization: Bearer (the token: \"Copy the local "
                           "URL (HTTP)\" copies it)"), std::string::npos) << details;
    EXPECT_EQ(details.find("0123456789abcdef"), std::string::npos) << "the token is never shown";
    sai_switch(false);
    EXPECT_EQ(sai_local_url(url, sizeof url), 0);
    EXPECT_STREQ(url, "");
    EXPECT_EQ(std::string(sai_connect_details()).find("Local URL"), std::string::npos);
}

TEST_F(SaiUi, TitlesNotesAndDialogTexts)
{
    struct {
        int kind;
        const char *title, *note, *box;
    } cases[] = {
        {0, "Claude Desktop", "Write the command into Claude Desktop's configuration (shown to you first), then restart Claude Desktop",
         "Connect Claude Desktop"},
        {1, "ChatGPT desktop (Codex and Work modes)", "Write the command into its MCP configuration, config.toml (shown to you first), "
         "then restart ChatGPT desktop", "Connect ChatGPT desktop"},
        {4, "LM Studio (local open models)", "Open LM Studio's install link", "Connect AI clients"},
        {6, "Copy the local URL (HTTP)", "For clients that only take a URL: the URL and its token", "Connect AI clients"},
        {7, "", "", "Connect AI clients"},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(sai_client_title(c.kind), c.title);
        EXPECT_STREQ(sai_client_note(c.kind), c.note);
        EXPECT_STREQ(sai_client_box_title(c.kind), c.box);
    }
    const char *held[4] = {sai_client_title(2), sai_client_note(2), sai_client_title(3), sai_client_note(5)};
    EXPECT_STREQ(held[0], "Cursor") << "four results stay valid at once";
    EXPECT_STREQ(held[2], "VS Code (GitHub Copilot)");
    char buf[100];
    sai_client_cancel(1, buf, sizeof buf);
    EXPECT_STREQ(buf, "Nothing changed.");
    sai_client_cancel(3, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
    int r;
    for (int kind : {2, 6}) {
        EXPECT_EQ(prepare(kind, &r), "");
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(prepare(9, &r), "");
    EXPECT_EQ(r, 2);
    exe_as("kr5sim-x86_64.AppImage");
    EXPECT_NE(std::string(sai_connect_text(2)).find("(kr5sim-x86_64.AppImage --mcp)"), std::string::npos);
    EXPECT_STREQ(sai_connect_text(5), "");
    EXPECT_EQ(std::string(sai_command(buf, sizeof buf)), "\"" + dir + "/kr5sim-x86_64.AppImage\" --mcp");
}

TEST_F(SaiUi, CopiesTranslateInTheirContext)
{
    ASSERT_TRUE(i18n_select("de"));
    char buf[100];
    sai_client_cancel(0, buf, sizeof buf);
    EXPECT_STRNE(buf, "Nothing changed.");
    EXPECT_STRNE(sai_client_title(0), "") << "the title is the first line of the translation";
    EXPECT_EQ(strchr(sai_client_title(1), '\n'), nullptr);
    i18n_select("en");
}

// ---- outside readers ----------------------------------------------------------------------------------------------

// jq and python's TOML reader take the written files; the official MCP client starts the server
// the Claude file names and lists its tools.
TEST_F(SaiUi, WrittenFilesReadByOutsideReaders)
{
    std::string self = plat_exe_path();
    setenv("APPDIR", self.substr(0, self.rfind('/')).c_str(), 1);
    setenv("APPIMAGE", KR5SIM_EXE, 1);
    std::string claude = dir + "/claude_desktop_config.json", codex = dir + "/config.toml";
    write(claude, read(here() + "/sai_golden/claude_old.json"));
    write(codex, "model = \"gpt-6\"\n[mcp_servers.other]\ncommand = \"x\"\n[mcp_servers.kr5-twin.env]\nA = \"1\"\n[profiles.fast]\n"
                 "model = \"o5\"\n");
    int r;
    run(0, &r);
    ASSERT_EQ(r, 1);
    run(1, &r);
    ASSERT_EQ(r, 1);
    int skipped = 0;
    if (system("command -v jq >/dev/null 2>&1") == 0) {
        EXPECT_EQ(system(("jq -e '.mcpServers.ferrowvale.args == [\"--mcp\"] and .mcpServers.files.command == \"npx\" and "
                          "(.mcpServers | has(\"kr5-twin\") | not) and .ui.title == \"café\"' '" + claude + "' >/dev/null").c_str()), 0);
    } else {
        skipped++;
    }
    std::string py = "import sys, tomllib\nd = tomllib.load(open(sys.argv[1], 'rb'))\ns = d['mcp_servers']\n"
                     "ok = s['ferrowvale']['args'] == ['--mcp'] and s['ferrowvale']['command'] == sys.argv[2] and "
                     "s['other'] == {'command': 'x'} and 'kr5-twin' not in s and d['profiles']['fast']['model'] == 'o5' and "
                     "d['model'] == 'gpt-6'\nsys.exit(0 if ok else 1)\n";
    write(dir + "/check.py", py);
    // Debian's own python3 (3.11 has tomllib), without a version manager's shims in front of it.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (system((python + " -c 'import tomllib' >/dev/null 2>&1").c_str()) == 0) {
        EXPECT_EQ(system((python + " '" + dir + "/check.py' '" + codex + "' '" + KR5SIM_EXE + "'").c_str()), 0);
    } else {
        skipped++;
    }
    int rc = 77;
    struct host_end {   // the server asks a twin host to come up; it goes with the test
        ~host_end() { sai_host_quit(); }
    } ending;
    if (system("command -v node >/dev/null 2>&1") == 0) {
        rc = system(("node '" + here() + "/sai_claude_peer.mjs' '" + claude + "'").c_str());
        rc = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
        if (rc != 77) {
            EXPECT_EQ(rc, 0) << "the MCP client's checks failed";
        }
    }
    if (rc == 77 || skipped) GTEST_SKIP() << "node with twin/web's packages, jq or python3's tomllib is missing";
}
