// Support tickets against our own stand-in of the support service (fake_support.py): what a
// report carries and how it arrives, the service's answers and their sentences, kept ZIP files
// checked by outside readers, the ticket store and threads files, polls and replies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ai/ai_http.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "foundation/sha256.h"
#include "studio_support/studio_tickets.h"
#include "test_files.h"

// The process environment, including the variables set by stk_test_root, is handed to each child
// started with posix_spawnp.
extern char **environ;

namespace {

// One private state, documents and log folder for the process: their places are fixed on first use.
const std::string &stk_test_root(void)
{
    // The static TempDir and the lambda-initialised flag make the three variables and folders get
    // set up on the first call only; later calls return the same path, and the folders last until
    // the process exits.
    static TempDir dir;
    static bool set = [] {
        setenv("FERROWVALE_STATE_DIR", (dir.path + "/state").c_str(), 1);
        setenv("FERROWVALE_WORKDIR", (dir.path + "/work").c_str(), 1);
        setenv("FERROWVALE_LOGDIR", (dir.path + "/logs").c_str(), 1);
        mkdir((dir.path + "/state").c_str(), 0700);
        mkdir((dir.path + "/work").c_str(), 0700);
        mkdir((dir.path + "/logs").c_str(), 0700);
        return true;
    }();
    (void)set;
    return dir.path;
}

std::string stk_test_state(const char *name) { return stk_test_root() + "/state/" + name; }
// The Reports folder is where stk_test_zips looks for kept report files.
std::string stk_test_reports(void) { return stk_test_root() + "/work/Reports"; }

std::string stk_test_read(const std::string &path)
{
    auto v = file_bytes(path);
    return std::string(v.begin(), v.end());
}

// Output and exit status of a shell command.
int stk_test_sh(const std::string &cmd, std::string *out = nullptr)
{
    // Standard error is merged into the captured text so failures show it; the result is the exit
    // status, or -1 when popen fails or the command did not exit normally.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    std::string text;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void stk_test_wait(void)
{
    // Polls every 10 ms up to 3000 times, about 30 seconds, before the test fails.
    for (int k = 0; k < 3000 && stk_busy(); k++) usleep(10000);
    ASSERT_FALSE(stk_busy()) << "the support job did not end";
}

std::vector<std::string> stk_test_zips(void)
{
    std::vector<std::string> names;
    // Only names starting with "problem-" are counted as kept reports.
    plat_list_dir(stk_test_reports().c_str(), [](const char *name, long long, void *u) {
        if (strncmp(name, "problem-", 8) == 0) ((std::vector<std::string> *)u)->push_back(name);
    }, &names);
    return names;
}

stk_report_t *stk_test_report(const char *text, unsigned kind = 0)
{
    // One static report is reset and refilled on each call and the same pointer returned, so a
    // second call overwrites what an earlier caller still holds; text longer than the buffer is
    // cut by snprintf.
    static stk_report_t r;
    r = stk_report_t();
    r.kind = kind;
    snprintf(r.text, sizeof r.text, "%s", text);
    // The doubled percent sign prints one, so the screen value later read back from report JSON
    // ends in a single percent sign.
    snprintf(r.screen, sizeof r.screen, "1920x1080@100%%");
    return &r;
}

// A store of n open tickets, T0 newest.
void stk_test_store(int n, const char *status = "new")
{
    // Builds tickets T0 to Tn-1 with tokens k0 to kn-1, each unread 1, one ticket per line, then
    // stk_reload makes the module read the file again.
    std::string s = "{\"tickets\":[";
    for (int k = 0; k < n; k++)
        s += std::string(k ? ",\n" : "\n") + "{\"id\":\"T" + std::to_string(k) + "\",\"token\":\"k" + std::to_string(k) +
             "\",\"title\":\"t\",\"kind\":\"problem\",\"status\":\"" + status + "\",\"updated_at\":\"u\",\"unread\":1}";
    write_text(stk_test_state("support.json"), s + "\n]}\n");
    stk_reload();
}

}   // namespace

// The stand-in service, one for the suite, reset before each case.
struct Stk : testing::Test {
    // Stays 0 when python3 cannot be spawned, which SetUp turns into a failure for every case.
    static pid_t server;
    static std::string base;

    static void SetUpTestSuite()
    {
        stk_test_root();
        std::string port_file = stk_test_root() + "/port";
        // The script writes its port into port_file; that file is polled for up to 500 × 10 ms and
        // its contents form the base URL.
        const char *argv[] = {"python3", FAKE_SUPPORT_PY, port_file.c_str(), nullptr};
        if (posix_spawnp(&server, "python3", nullptr, nullptr, (char **)argv, environ) != 0) server = 0;
        for (int k = 0; k < 500 && !plat_file_exists(port_file.c_str()); k++) usleep(10000);
        base = "http://127.0.0.1:" + stk_test_read(port_file);
        setenv("FERROWVALE_SUPPORT_SERVER", (base + "/").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // Only a server that was started is stopped and reaped.
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    // Sends one request with a 10-second limit and returns the parsed body, or null after
    // recording a failure; the response is freed before returning and the caller frees the node.
    static json_node *call(const char *method, const char *path, const char *body = nullptr)
    {
        ai_http_resp r;
        char err[300];
        if (!ai_http_request(method, (base + path).c_str(), nullptr, body, nullptr, &r, 10, err, sizeof err)) {
            ADD_FAILURE() << "the stand-in service: " << err;
            return nullptr;
        }
        json_node *n = json_parse(r.body ? r.body : "", err, sizeof err);
        if (!n) ADD_FAILURE() << "the stand-in service's answer: " << err;
        ai_http_resp_free(&r);
        return n;
    }
    // Posts a JSON list of answers to /_script, which the cases use to choose what the service
    // replies to the following requests.
    static void script(const std::string &answers) { json_free(call("POST", "/_script", answers.c_str())); }
    // The stand-in's log of requests; the caller frees it.
    static json_node *requests(void) { return call("GET", "/_log"); }
    // Runs before every case: the server variable is set again because some cases change or unset
    // it, the service is reset, and the Reports folder and both store files are deleted before
    // stk_reload so the module starts from an empty store.
    void SetUp() override
    {
        ASSERT_GT(server, 0) << "python3 could not be started";
        setenv("FERROWVALE_SUPPORT_SERVER", (base + "/").c_str(), 1);
        json_free(call("POST", "/_reset", "{}"));
        stk_test_sh("rm -rf '" + stk_test_reports() + "' '" + stk_test_state("support.json") + "' '" +
                    stk_test_state("support-threads.json") + "'");
        stk_reload();
    }
};
pid_t Stk::server;
std::string Stk::base;

// Hex SHA-256 of a file's bytes, compared against the digest the service reports for each received
// part.
static std::string stk_test_sha(const std::string &path)
{
    std::string s = stk_test_read(path);
    char hex[65];
    sha256_hex(s.data(), s.size(), hex);
    return hex;
}

// report.json without its client reference, written back in one form.
static std::string stk_test_without_ref(const char *text, std::string *ref = nullptr)
{
    char err[100];
    json_node *n = json_parse(text, err, sizeof err);
    if (!n) return std::string("not JSON: ") + text;
    jb_buf b = {};
    for (size_t k = 0; k < n->count; k++)
        if (strcmp(n->keys[k], "client_ref") == 0) {
            if (ref) *ref = n->items[k]->text;
        } else {
            jb_str(&b, n->keys[k]);
            jb_json(&b, n->items[k]);
        }
    std::string out = b.text ? b.text : "";
    jb_free(&b);
    json_free(n);
    return out;
}

// One line per received part as name|filename (or -)|content type|sha256, a compact form for
// comparing whole requests.
static std::string stk_test_parts(json_node *req)
{
    std::string s;
    json_node *parts = json_get(req, "parts");
    for (size_t k = 0; parts && k < parts->count; k++) {
        json_node *p = json_at(parts, k);
        s += std::string(json_str(json_get(p, "name"))) + "|" + json_str(json_get(p, "filename"), "-") + "|" +
             json_str(json_get(p, "content_type")) + "|" + json_str(json_get(p, "sha256")) + "\n";
    }
    return s;
}

TEST_F(Stk, ReportWithPackageAndPictureArrivesInItsPartsAndMakesATicket)
{
    std::string bundle = stk_test_root() + "/pack.zip", shot = stk_test_root() + "/shot.png";
    std::string bytes;
    // 70000 bytes of varying values; the bundle then ends with CR LF and two dashes, the same
    // bytes that open a multipart delimiter line, so the body must travel intact past them.
    for (int k = 0; k < 70000; k++) bytes += (char)(k * 7 + k / 13);
    write_text(bundle, bytes + "\r\n--");
    write_text(shot, "\x89PNG\r\n\x1a\n" + bytes.substr(0, 999));
    stk_report_t *r = stk_test_report("The spindle stops after 3 s.");
    snprintf(r->bundle, sizeof r->bundle, "%s", bundle.c_str());
    snprintf(r->screenshot, sizeof r->screenshot, "%s", shot.c_str());
    // The expected report JSON is rendered before sending and later compared with the received
    // report part, minus client_ref.
    char *expect = stk_report_json(r);
    ASSERT_TRUE(stk_send(r));
    stk_test_wait();
    stk_view_t *v = stk_view();
    EXPECT_EQ(v->result, 1) << v->error;
    // After a reset the service hands out ticket T1 with token tok-1; the title is the report
    // text, and a successful send leaves no kept ZIP.
    EXPECT_STREQ(v->ticket, "T1");
    ASSERT_EQ(v->count, 1);
    EXPECT_STREQ(v->tickets[0].token, "tok-1");
    EXPECT_STREQ(v->tickets[0].title, "The spindle stops after 3 s.");
    EXPECT_TRUE(stk_test_zips().empty());

    json_node *log = requests();
    json_node *req = json_at(json_get(log, "requests"), 0);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(json_str(json_get(req, "path")), "/api/support/report");
    EXPECT_TRUE(json_flag(json_get(req, "complete"), false));
    std::string type = json_str(json_path(req, "headers.Content-Type"));
    // The boundary is the fixed prefix followed by exactly 24 characters.
    EXPECT_EQ(type.size(), strlen("multipart/form-data; boundary=----ferrowvale-") + 24) << type;
    EXPECT_EQ(type.rfind("multipart/form-data; boundary=----ferrowvale-", 0), 0u) << type;
    json_node *parts = json_get(req, "parts");
    // Exactly three parts arrive, in the order report, bundle, screenshot.
    ASSERT_EQ(json_at(parts, 0) && parts->count == 3, true) << stk_test_parts(req);
    EXPECT_EQ(stk_test_without_ref(json_str(json_get(json_at(parts, 0), "text"))), stk_test_without_ref(expect));
    EXPECT_EQ(stk_test_parts(req),
              "report|-|application/json|" + std::string(json_str(json_get(json_at(parts, 0), "sha256"))) +
                  "\nbundle|bundle.zip|application/zip|" + stk_test_sha(bundle) +
                  "\nscreenshot|screenshot.png|image/png|" + stk_test_sha(shot) + "\n");
    std::string sent = stk_test_parts(req), report = json_str(json_get(json_at(parts, 0), "text"));
    json_free(log);
    free(expect);

    // curl's own writer, posting the same parts, gives the same parse.
    std::string json_file = stk_test_root() + "/report.json";
    write_text(json_file, report);
    json_free(call("POST", "/_reset", "{}"));
    std::string out;
    // curl -F builds the same three parts; its fingerprint from the service must equal what the
    // module sent.
    ASSERT_EQ(stk_test_sh("curl -sS -o /dev/null -F 'report=<" + json_file + ";type=application/json' -F 'bundle=@" +
                          bundle + ";filename=bundle.zip;type=application/zip' -F 'screenshot=@" + shot +
                          ";filename=screenshot.png;type=image/png' " + base + "/api/support/report", &out), 0) << out;
    log = requests();
    EXPECT_EQ(stk_test_parts(json_at(json_get(log, "requests"), 0)), sent);
    json_free(log);
}

TEST_F(Stk, AnswersThatAreNotATicketGiveTheirSentenceAndKeepTheReport)
{
    // Each scripted answer is paired with the sentence expected in v->error; a Retry-After header
    // wins over the body's retry_after (7 over 12), the body value is used without the header, and
    // 60 s is used when neither gives a number; null means the connection closes, where only a
    // non-empty error that is not one of the service-answer sentences is required.
    struct Case {
        const char *answer, *error;
    } cases[] = {
        {R"({"status":429,"headers":{"Retry-After":"7"},"body":{"retry_after":12}})",
         "rate_limited: too many reports from here - try again in 7 s"},
        {R"({"status":429,"body":{"retry_after":12}})", "rate_limited: too many reports from here - try again in 12 s"},
        {R"({"status":429,"body":"busy"})", "rate_limited: too many reports from here - try again in 60 s"},
        {R"({"status":413,"body":{"error":"big"}})",
         "too_large: the attachments are too large - keep it as a file and upload it on the website's support page"},
        {R"({"status":503,"body":{"error":"maintenance"}})", "maintenance (HTTP 503)"},
        {R"({"status":404})", "the support service answered HTTP 404"},
        {R"({"status":200,"body":{"ticket":"A7"}})", "the support service's answer has no ticket"},
        {R"({"status":200,"body":"","chunked":true})", "the support service's answer has no ticket"},
        {R"({"close":true})", nullptr},
    };
    std::vector<std::string> kept;
    for (const Case &c : cases) {
        script(std::string("[") + c.answer + "]");
        ASSERT_TRUE(stk_send(stk_test_report("It stalls.")));
        stk_test_wait();
        stk_view_t *v = stk_view();
        EXPECT_EQ(v->result, -1) << c.answer;
        if (c.error) EXPECT_STREQ(v->error, c.error);
        else EXPECT_TRUE(v->error[0] && strncmp(v->error, "the support service", 19) != 0) << v->error;
        EXPECT_STREQ(v->ticket, "");
        // Every failure keeps the report as a ZIP with a name of its own, so the number of problem
        // files equals the number of cases.
        EXPECT_TRUE(plat_file_exists(v->kept)) << c.answer << ": " << v->kept;
        for (const std::string &k : kept) EXPECT_NE(k, v->kept);
        kept.push_back(v->kept);
        EXPECT_EQ(v->count, 0);
    }
    EXPECT_EQ(stk_test_zips().size(), kept.size());

    // A chunked answer with a ticket is a success.
    script(R"([{"status":200,"chunked":true,"body":{"ticket":"C1","token":"x","status":"answered"}}])");
    ASSERT_TRUE(stk_send(stk_test_report("It stalls.")));
    stk_test_wait();
    EXPECT_EQ(stk_view()->result, 1) << stk_view()->error;
    EXPECT_STREQ(stk_view()->tickets[0].status, "answered");
    // A successful send leaves kept empty.
    EXPECT_STREQ(stk_view()->kept, "");
}

TEST_F(Stk, StoreDropsTheOldestAndKnowsItsTickets)
{
    // The store is already at 64 tickets, so adding N1 at the front drops T63; kind 1 shows as
    // "howto", status defaults to "new", and unread sums T0 to T62 at 1 each, giving 63.
    stk_test_store(64);
    script(R"([{"status":200,"body":{"ticket":"N1","token":"n"}}])");
    ASSERT_TRUE(stk_send(stk_test_report("new one", 1)));
    stk_test_wait();
    stk_view_t *v = stk_view();
    ASSERT_EQ(v->count, 64);
    EXPECT_STREQ(v->tickets[0].id, "N1");
    EXPECT_STREQ(v->tickets[0].kind, "howto");
    EXPECT_STREQ(v->tickets[0].status, "new");
    EXPECT_STREQ(v->tickets[1].id, "T0");
    EXPECT_STREQ(v->tickets[63].id, "T62");   // T63, the oldest, went
    EXPECT_EQ(v->unread, 63);

    // An answer repeating a known id adds nothing and succeeds.
    script(R"([{"status":200,"body":{"ticket":"T5","token":"k5"}}])");
    ASSERT_TRUE(stk_send(stk_test_report("again")));
    stk_test_wait();
    // v is the pointer from stk_view, which still shows the module's current state after later
    // jobs and reloads; the count after stk_reload shows the store on disk was unchanged by the
    // repeated id.
    EXPECT_EQ(v->result, 1);
    EXPECT_STREQ(v->ticket, "T5");
    EXPECT_EQ(v->count, 64);
    EXPECT_STREQ(v->tickets[0].id, "N1");
    stk_reload();
    EXPECT_EQ(v->count, 64);
}

TEST_F(Stk, StoreLoadsWhatItCanAndWritesOneTicketALine)
{
    // Entries without an id, with an empty id or without a token are skipped, so A comes first;
    // with 70 B entries the limit keeps A plus B0 to B62, giving 64 tickets and 63 × 2 = 126
    // unread, and A gets status "new", unread 0 and an empty kind.
    std::string s = "{\"tickets\":[{\"token\":\"x\"},{\"id\":\"\",\"token\":\"x\"},{\"id\":\"n\"},"
                    "{\"id\":\"A\",\"token\":\"a\",\"title\":\"Tab \\\"q\\\"\"}";
    for (int k = 0; k < 70; k++) s += ",{\"id\":\"B" + std::to_string(k) + "\",\"token\":\"b\",\"status\":\"solved\",\"unread\":2}";
    write_text(stk_test_state("support.json"), s + "]}");
    stk_reload();
    stk_view_t *v = stk_view();
    ASSERT_EQ(v->count, 64);
    EXPECT_STREQ(v->tickets[0].id, "A");
    EXPECT_STREQ(v->tickets[0].status, "new");
    EXPECT_EQ(v->tickets[0].unread, 0);
    EXPECT_STREQ(v->tickets[0].kind, "");
    EXPECT_STREQ(v->tickets[63].id, "B62");
    EXPECT_EQ(v->unread, 126);

    // A poll copies status, unread and updated_at onto the stored ticket and rewrites the file one
    // ticket per line with mode 0600.
    stk_test_store(1);
    script(R"([{"status":200,"body":{"tickets":[{"id":"T0","status":"answered","unread":3,"updated_at":"2026-12-01"}]}}])");
    ASSERT_TRUE(stk_status());
    stk_test_wait();
    EXPECT_EQ(stk_test_read(stk_test_state("support.json")),
              "{\"tickets\":[\n{\"id\":\"T0\",\"token\":\"k0\",\"title\":\"t\",\"kind\":\"problem\",\"status\":\"answered\","
              "\"updated_at\":\"2026-12-01\",\"unread\":3}\n]}\n");
    struct stat st;
    ASSERT_EQ(stat(stk_test_state("support.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(v->unread, 3);

    // A write that fails leaves the old file and no temporary.
    std::string before = stk_test_read(stk_test_state("support.json"));
    script(R"([{"status":200,"body":{"tickets":[{"id":"T0","title":")" + std::string(100, 'x') + R"("}]}}])");
    {
        // The cap is scoped to this block, so it ends before the file is read back.
        FileSizeCap cap(40);
        ASSERT_TRUE(stk_status());
        stk_test_wait();
    }
    EXPECT_EQ(stk_test_read(stk_test_state("support.json")), before);
    EXPECT_FALSE(plat_file_exists(stk_test_state("support.json.tmp").c_str()));
}

TEST_F(Stk, StatusAsksOnlyAboutOpenTicketsAndCutsTitles)
{
    // With every ticket solved, stk_status starts no job and sends nothing.
    stk_test_store(3, "solved");
    EXPECT_FALSE(stk_status());
    EXPECT_FALSE(stk_busy());
    json_node *log = requests();
    EXPECT_EQ(json_get(log, "requests")->count, 0u);
    json_free(log);

    // With 64 open tickets the poll sends only the first 50, T0 to T49 with their tokens; the
    // 200-byte title is cut to 120 bytes and stays valid UTF-8, while untouched tickets keep their
    // titles.
    stk_test_store(64);
    std::string title;
    for (int k = 0; k < 100; k++) title += "\xc3\xa9";   // 200 bytes of two-byte characters
    script(R"([{"status":200,"body":{"tickets":[{"id":"T2","title":")" + title + R"("}]}}])");
    ASSERT_TRUE(stk_status());
    stk_test_wait();
    log = requests();
    json_node *req = json_at(json_get(log, "requests"), 0);
    char err[100];
    EXPECT_STREQ(json_str(json_get(req, "path")), "/api/support/status");
    std::string raw;   // the request body, decoded by the shell's base64
    // The service logs the body as base64, decoded here with the shell's base64 tool.
    write_text(stk_test_root() + "/b64", json_str(json_get(req, "body_b64")));
    stk_test_sh("base64 -d '" + stk_test_root() + "/b64'", &raw);
    json_node *sent = json_parse(raw.c_str(), err, sizeof err);
    ASSERT_NE(sent, nullptr) << raw;
    json_node *list = json_get(sent, "tickets");
    ASSERT_EQ(list->count, 50u);
    EXPECT_STREQ(json_str(json_get(json_at(list, 49), "id")), "T49");
    EXPECT_STREQ(json_str(json_get(json_at(list, 0), "token")), "k0");
    json_free(sent);
    json_free(log);
    EXPECT_EQ(strlen(stk_view()->tickets[2].title), 120u);
    EXPECT_TRUE(utf8_valid_text(stk_view()->tickets[2].title));
    EXPECT_STREQ(stk_view()->tickets[1].title, "t");

    // A failed poll changes nothing and records no error.
    stk_view()->result = 7;
    script(R"([{"status":500,"body":{"error":"down"}}])");
    ASSERT_TRUE(stk_status());
    stk_test_wait();
    EXPECT_EQ(stk_view()->result, 7);
    EXPECT_STREQ(stk_view()->error, "");
    EXPECT_EQ(stk_view()->tickets[2].unread, 1);
}

TEST_F(Stk, ThreadKeepsOtherStoredThreadsAndClearsUnread)
{
    // The threads file holds T0, T1 and Z9, which has no ticket; fetching T1 writes T1 first,
    // keeps T0, drops Z9, clears T1's unread and leaves the total at T0's 1.
    stk_test_store(2);
    write_text(stk_test_state("support-threads.json"),
               R"({"threads":{"T0":[{"from":"support","text":"old"}],"T1":[],"Z9":[{"text":"gone"}]}})");
    script(R"([{"status":200,"body":{"messages":[{"from":"support","at":"now","text":"Try this."}]}}])");
    ASSERT_TRUE(stk_thread("T1"));
    stk_test_wait();
    stk_view_t *v = stk_view();
    EXPECT_STREQ(v->thread_id, "T1");
    ASSERT_NE(v->thread, nullptr);
    EXPECT_STREQ(v->thread, R"([{"from":"support","at":"now","text":"Try this."}])");
    EXPECT_EQ(v->tickets[1].unread, 0);
    EXPECT_EQ(v->tickets[0].unread, 1);
    EXPECT_EQ(v->unread, 1);
    EXPECT_EQ(stk_test_read(stk_test_state("support-threads.json")),
              "{\"threads\":{\n\"T1\":[{\"from\":\"support\",\"at\":\"now\",\"text\":\"Try this.\"}],\n"
              "\"T0\":[{\"from\":\"support\",\"text\":\"old\"}]\n}}\n");

    // A failed fetch: no thread, its sentence.
    script(R"([{"status":404}])");
    ASSERT_TRUE(stk_thread("T0"));
    stk_test_wait();
    EXPECT_STREQ(v->thread_id, "T0");
    // On a failed fetch thread_id still names the ticket, thread is null and error holds the HTTP
    // sentence.
    EXPECT_EQ(v->thread, nullptr);
    EXPECT_STREQ(v->error, "the support service answered HTTP 404");
}

TEST_F(Stk, ReplyToASolvedTicketReopensIt)
{
    // A reply to solved T1 marks it in_progress in memory and on disk while T0 stays solved; it
    // goes as multipart with a 12-character boundary suffix and one "reply" part carrying id,
    // token, text and a 36-character client_ref.
    stk_test_store(2, "solved");
    ASSERT_TRUE(stk_reply("T1", "Still there.", nullptr, nullptr));
    stk_test_wait();
    stk_view_t *v = stk_view();
    EXPECT_EQ(v->result, 1) << v->error;
    EXPECT_STREQ(v->ticket, "T1");
    EXPECT_STREQ(v->tickets[1].status, "in_progress");
    EXPECT_STREQ(v->tickets[0].status, "solved");
    json_node *log = requests();
    json_node *req = json_at(json_get(log, "requests"), 0);
    std::string type = json_str(json_path(req, "headers.Content-Type"));
    EXPECT_EQ(type.size(), strlen("multipart/form-data; boundary=----ferrowvale-") + 12) << type;
    json_node *part = json_at(json_get(req, "parts"), 0);
    EXPECT_STREQ(json_str(json_get(part, "name")), "reply");
    char err[100];
    json_node *reply = json_parse(json_str(json_get(part, "text")), err, sizeof err);
    EXPECT_STREQ(json_str(json_get(reply, "id")), "T1");
    EXPECT_STREQ(json_str(json_get(reply, "token")), "k1");
    EXPECT_STREQ(json_str(json_get(reply, "text")), "Still there.");
    EXPECT_EQ(strlen(json_str(json_get(reply, "client_ref"))), 36u);
    json_free(reply);
    json_free(log);
    EXPECT_NE(stk_test_read(stk_test_state("support.json")).find("\"in_progress\""), std::string::npos);
}

// Not due with no open ticket; due at once for an open store; not due while the poll runs;
// afterwards not due at 1799 s and due at 1801 s, bracketing 1800 s.
TEST_F(Stk, PollIsDueAtFirstAndThenEveryHalfHour)
{
    stk_test_store(1, "solved");
    EXPECT_FALSE(stk_due(plat_now()));
    stk_test_store(1);
    double now = plat_now();
    EXPECT_TRUE(stk_due(now));
    ASSERT_TRUE(stk_status());
    EXPECT_FALSE(stk_due(now)) << "busy";
    stk_test_wait();
    EXPECT_FALSE(stk_due(now + 1799));
    EXPECT_TRUE(stk_due(now + 1801));
}

TEST_F(Stk, KeptZipOpensEverywhereAndIsSentWithItsReference)
{
    // Kind 2 is stored as "idea"; both unzip -t and Python's zipfile must read the kept ZIP, which
    // holds only report.json stored with compression type 0, uncompressed in zipfile's terms.
    char path[1200], err[400];
    ASSERT_TRUE(stk_keep(stk_test_report("An idea: a dark theme.", 2), path, sizeof path, err, sizeof err)) << err;
    std::string out;
    EXPECT_EQ(stk_test_sh(std::string("unzip -t '") + path + "'", &out), 0) << out;
    std::string py = std::string("python3 -c \"import zipfile,sys,json\nz=zipfile.ZipFile(sys.argv[1])\n"
                                 "print(z.testzip(), [(i.filename,i.compress_type,i.flag_bits) for i in z.infolist()], "
                                 "json.loads(z.read('report.json'))['kind'])\" '") + path + "'";
    EXPECT_EQ(stk_test_sh(py, &out), 0) << out;
    EXPECT_EQ(out, "None [('report.json', 0, 2048)] idea\n");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // The kept file has no group or other permission bits.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Kept again within the second: a name of its own.
    char second[1200];
    ASSERT_TRUE(stk_keep(stk_test_report("again"), second, sizeof second, err, sizeof err)) << err;
    EXPECT_STRNE(second, path);
    EXPECT_EQ(stk_test_zips().size(), 2u);

    std::string zip = stk_test_read(path), ref;
    // Because report.json is stored uncompressed, its JSON can be cut straight out of the ZIP
    // bytes between the opening {"v":1 and the next ]}.
    size_t at = zip.find("{\"v\":1");
    size_t end = zip.find("]}", at);
    ASSERT_NE(end, std::string::npos);
    stk_test_without_ref(zip.substr(at, end + 2 - at).c_str(), &ref);
    ASSERT_EQ(ref.size(), 36u);
    // A 36-character reference with 4 at index 14 and one of 8, 9, a or b at index 19 matches the
    // version and variant positions of a random UUID.
    EXPECT_EQ(ref[14], '4');
    EXPECT_TRUE(strchr("89ab", ref[19])) << ref;
    // Sending the kept file must reuse the reference stored in it.
    ASSERT_TRUE(stk_send_file(path));
    stk_test_wait();
    EXPECT_EQ(stk_view()->result, 1) << stk_view()->error;
    json_node *log = requests();
    std::string sent;
    stk_test_without_ref(json_str(json_get(json_at(json_get(json_at(json_get(log, "requests"), 0), "parts"), 0), "text")),
                         &sent);
    EXPECT_EQ(sent, ref);
    json_free(log);
    EXPECT_STREQ(stk_view()->tickets[0].kind, "idea");
}

TEST_F(Stk, KeptZipWithAttachmentsIsSentWithThem)
{
    std::string bundle = stk_test_root() + "/b.zip", shot = stk_test_root() + "/s.jpg";
    write_text(bundle, "PK bundle bytes");
    write_text(shot, "\xff\xd8 jpeg bytes");
    stk_report_t *r = stk_test_report("with files");
    snprintf(r->bundle, sizeof r->bundle, "%s", bundle.c_str());
    snprintf(r->screenshot, sizeof r->screenshot, "%s", shot.c_str());
    char path[1200], err[400];
    ASSERT_TRUE(stk_keep(r, path, sizeof path, err, sizeof err)) << err;
    std::string out;
    EXPECT_EQ(stk_test_sh(std::string("unzip -Z1 '") + path + "'", &out), 0);
    // The kept ZIP lists report.json, bundle.zip and screenshot.jpg in that order; sending it
    // carries the original digests and takes the JPEG content type from the .jpg name.
    EXPECT_EQ(out, "report.json\nbundle.zip\nscreenshot.jpg\n");
    ASSERT_TRUE(stk_send_file(path));
    stk_test_wait();
    EXPECT_EQ(stk_view()->result, 1) << stk_view()->error;
    json_node *log = requests();
    std::string parts = stk_test_parts(json_at(json_get(log, "requests"), 0));
    json_free(log);
    EXPECT_NE(parts.find("bundle|bundle.zip|application/zip|" + stk_test_sha(bundle)), std::string::npos) << parts;
    EXPECT_NE(parts.find("screenshot|screenshot.jpg|image/jpeg|" + stk_test_sha(shot)), std::string::npos) << parts;
    // The extracted copies went with the job.
    EXPECT_EQ(stk_test_sh(std::string("ls '") + plat_private_dir() + "' | grep -c ferrowvale-report", &out), 1) << out;
}

TEST_F(Stk, BadInputStartsNothing)
{
    // Empty text, a null report, an unknown ticket, an empty reply, an unknown thread and an empty
    // path are all refused before any job starts.
    stk_test_store(1);
    EXPECT_FALSE(stk_send(stk_test_report("")));
    EXPECT_FALSE(stk_send(nullptr));
    EXPECT_FALSE(stk_reply("nope", "text", nullptr, nullptr));
    EXPECT_FALSE(stk_reply("T0", "", nullptr, nullptr));
    EXPECT_FALSE(stk_thread("nope"));
    EXPECT_FALSE(stk_send_file(""));
    EXPECT_FALSE(stk_busy());

    // A missing bundle is found only inside the job: it ends with a "cannot read" sentence and
    // keeps no ZIP, and stk_keep fails with the same sentence.
    stk_report_t *r = stk_test_report("with a lost file");
    snprintf(r->bundle, sizeof r->bundle, "%s/none.zip", stk_test_root().c_str());
    ASSERT_TRUE(stk_send(r));
    stk_test_wait();
    EXPECT_EQ(stk_view()->error, "cannot read " + stk_test_root() + "/none.zip");
    EXPECT_STREQ(stk_view()->kept, "");
    EXPECT_TRUE(stk_test_zips().empty());
    char path[1200], err[400];
    EXPECT_FALSE(stk_keep(r, path, sizeof path, err, sizeof err));
    EXPECT_EQ(std::string(err), "cannot read " + stk_test_root() + "/none.zip");

    // A ZIP without report.json fails before any request reaches the service.
    std::string odd = stk_test_root() + "/odd.zip";
    ASSERT_EQ(stk_test_sh("cd '" + stk_test_root() + "' && rm -f odd.zip && echo hi > x.txt && python3 -c "
                          "\"import zipfile; zipfile.ZipFile('odd.zip','w').write('x.txt')\""), 0);
    ASSERT_TRUE(stk_send_file(odd.c_str()));
    stk_test_wait();
    EXPECT_EQ(stk_view()->error, odd + " holds no report.json");
    EXPECT_EQ(stk_view()->result, -1);
    json_node *log = requests();
    EXPECT_EQ(json_get(log, "requests")->count, 0u);
    json_free(log);
}

TEST_F(Stk, SecondJobWhileOneRunsIsRefused)
{
    // The 0.5 s delay holds the first job open, so the second send finds it busy and is refused,
    // and only one request is logged.
    script(R"([{"status":200,"delay":0.5,"body":{"ticket":"S1","token":"s"}}])");
    ASSERT_TRUE(stk_send(stk_test_report("first")));
    EXPECT_TRUE(stk_busy());
    EXPECT_FALSE(stk_send(stk_test_report("second")));
    stk_test_wait();
    EXPECT_STREQ(stk_view()->ticket, "S1");
    json_node *log = requests();
    EXPECT_EQ(json_get(log, "requests")->count, 1u);
    json_free(log);
}

TEST_F(Stk, PlainHttpGoesOnlyToThisComputer)
{
    // Trailing slashes are stripped; plain http to this host is refused with an "only over https"
    // sentence and the report is kept, and with the variable unset the server falls back to an
    // https address.
    setenv("FERROWVALE_SUPPORT_SERVER", "http://support.example.invalid//", 1);
    EXPECT_STREQ(stk_server(), "http://support.example.invalid");
    ASSERT_TRUE(stk_send(stk_test_report("over plain http")));
    stk_test_wait();
    EXPECT_NE(std::string(stk_view()->error).find("only over https"), std::string::npos) << stk_view()->error;
    EXPECT_TRUE(plat_file_exists(stk_view()->kept));
    unsetenv("FERROWVALE_SUPPORT_SERVER");
    EXPECT_EQ(std::string(stk_server()).rfind("https://", 0), 0u);
}

TEST_F(Stk, UntrustedCertificateFailsAndKeepsTheReport)
{
    if (!ai_http_https()) GTEST_SKIP() << "no libcurl on this system (scripts/install-deps.sh installs libcurl4)";
    TempDir dir;
    std::string out;
    ASSERT_EQ(stk_test_sh("cd '" + dir.path + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout k.pem -out c.pem",
                          &out), 0) << out;
    int fd = plat_listen(0, false);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    int port = ntohs(a.sin_port);
    close(fd);
    pid_t pid;
    std::string accept = std::to_string(port), cert = dir / "c.pem", key = dir / "k.pem";
    const char *argv[] = {"openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
                          "-key", key.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, (char **)argv, environ), 0);
    usleep(400000);
    setenv("FERROWVALE_SUPPORT_SERVER", ("https://127.0.0.1:" + accept).c_str(), 1);
    ASSERT_TRUE(stk_send(stk_test_report("over an untrusted line")));
    stk_test_wait();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(stk_view()->result, -1);
    EXPECT_NE(stk_view()->error[0], 0);
    EXPECT_TRUE(plat_file_exists(stk_view()->kept)) << stk_view()->error;
}

TEST_F(Stk, AuditSummaryIsTheNewestFiftyScrubbed)
{
    const char *dir = audit_dir();
    ASSERT_NE(dir, nullptr);
    // Day files are cleared first; the home folder is taken as the parent of the documents folder
    // and written in upper case, so its replacement must not depend on case.
    stk_test_sh(std::string("rm -f '") + dir + "'/audit-*.jsonl");
    std::string home = plat_docs_dir();
    home = home.substr(0, home.rfind('/'));
    std::string upper;
    for (char c : home) upper += (char)toupper((unsigned char)c);
    std::string act400;
    for (int k = 0; k < 133; k++) act400 += "\xe2\x82\xac";   // 399 bytes of three-byte characters
    // Three day files of 30 records each; on day 3, record 26 gets a 399-byte action, 27 an
    // ai.chat message and 28 a path, and a half record follows, while audit-notes.jsonl is not a
    // day file and is ignored.
    for (int day = 1; day <= 3; day++) {
        std::string text;
        for (int k = 0; k < 30; k++) {
            std::string msg = "record " + std::to_string(day) + "." + std::to_string(k);
            if (day == 3 && k == 28) msg = "opened " + upper + "/jobs/x.nc";
            std::string act = day == 3 && k == 27 ? "ai.chat" : day == 3 && k == 26 ? act400 : "program.open";
            if (day == 3 && k == 27) msg = "please mill my secret part";
            text += "{\"ts\":\"2026-12-0" + std::to_string(day) + "T10:00:" + std::to_string(10 + k) + "\",\"act\":\"" + act +
                    "\",\"msg\":\"" + msg + "\"}\n";
        }
        if (day == 3) text += "{\"ts\":\"half";   // a record still being written
        write_text(std::string(dir) + "/audit-2026-12-0" + std::to_string(day) + ".jsonl", text);
    }
    write_text(std::string(dir) + "/audit-notes.jsonl", "{\"ts\":\"x\",\"act\":\"a\",\"msg\":\"not a day file\"}\n");
    char *text = stk_report_json(stk_test_report("x"));
    char err[100];
    json_node *n = json_parse(text, err, sizeof err);
    free(text);
    json_node *audit = json_get(n, "audit");
    // Fifty lines are taken and the half-written one is then passed over.
    ASSERT_EQ(audit->count, 49u);
    // The newest 50 lines are day 3's 31 plus 19 from day 2, records 2.11 to 2.29; dropping the
    // half line leaves 49, so index 19 is 3.0 and index 48 is 3.29, stamped 10:00:39.
    EXPECT_STREQ(json_str(json_get(json_at(audit, 0), "r")), "record 2.11");
    EXPECT_STREQ(json_str(json_get(json_at(audit, 18), "r")), "record 2.29");
    EXPECT_STREQ(json_str(json_get(json_at(audit, 19), "r")), "record 3.0");
    EXPECT_STREQ(json_str(json_get(json_at(audit, 48), "r")), "record 3.29");
    EXPECT_STREQ(json_str(json_get(json_at(audit, 48), "t")), "2026-12-03T10:00:39");
    std::string opened = json_str(json_get(json_at(audit, 47), "r"));
    EXPECT_EQ(opened, "opened <path>") << plat_docs_dir();   // the home folder first became "~", then the path went
    // The ai.chat message becomes "<message>", and the 399-byte action is cut to 300 bytes of
    // valid UTF-8.
    EXPECT_STREQ(json_str(json_get(json_at(audit, 46), "r")), "<message>");
    std::string act = json_str(json_get(json_at(audit, 45), "a"));
    EXPECT_EQ(act.size(), 300u);
    EXPECT_TRUE(utf8_valid_text(act));
    // Kind 0 gives "problem" and so does kind 5; reply_to is JSON null and the screen value is
    // passed through.
    EXPECT_STREQ(json_str(json_get(n, "kind")), "problem");
    EXPECT_EQ(json_get(n, "reply_to")->kind, JSON_NULL);
    EXPECT_STREQ(json_str(json_path(n, "system.screen")), "1920x1080@100%");
    json_free(n);
    text = stk_report_json(stk_test_report("x", 5));
    EXPECT_NE(std::string(text).find("\"kind\":\"problem\""), std::string::npos);
    free(text);
}
