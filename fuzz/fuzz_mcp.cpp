// libFuzzer target for what an MCP client sends: any bytes, cut into lines, are answered with
// JSON replies only (never a broken reply, never a crash), over the line transport and with the
// request facts of HTTP. Tool handlers are replaced by one that refuses, so no twin starts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ai/ai_helpers.h"
#include "ai/ai_mcp.h"
#include "ai/ai_tools.h"
#include "foundation/json.h"

static int fuzz_mcp_refuse(ai_call *c)
{
    return fail(c, "refused by the fuzzer");
}

static void fuzz_mcp_check(const char *bytes, size_t len)
{
    std::string text(bytes, len);
    json_node *n = json_parse(text.c_str(), nullptr, 0);
    if (!n) abort();
    json_free(n);
}

static void fuzz_mcp_send(mcp_conn *, const char *bytes, size_t len)
{
    fuzz_mcp_check(bytes, len);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static mcp_conn *conn = [] {
        for (ai_tool &t : tools) t.handler = fuzz_mcp_refuse;
        mcp_conn *c = mcp_new(nullptr, nullptr);
        c->send = fuzz_mcp_send;
        c->transport = "stdio";
        return c;
    }();
    if (size > 8192 || !size) return 0;
    if (data[0] & 1) {
        // One HTTP request: the first line holds the three headers' values, the rest the body.
        std::string all((const char *)data + 1, size - 1);
        size_t nl = all.find('\n');
        std::string head = nl == std::string::npos ? "" : all.substr(0, nl);
        std::string body = nl == std::string::npos ? all : all.substr(nl + 1);
        mcp_request rq{};
        rq.is_http = 1;
        rq.status = 200;
        snprintf(rq.version, sizeof rq.version, "%s", head.substr(0, head.find(' ')).c_str());
        snprintf(rq.method, sizeof rq.method, "%s", head.find(' ') == std::string::npos ? "" : head.substr(head.find(' ') + 1).c_str());
        jb_buf reply{};
        handle_text(conn, body.c_str(), &reply, &rq);
        if (reply.len && !rq.sse) fuzz_mcp_check(reply.text, reply.len);
        if (rq.status != 200 && rq.status != 400 && rq.status != 404) abort();
        jb_free(&reply);
        return 0;
    }
    mcp_reader *r = new mcp_reader();
    r->conn = mcp_new(nullptr, nullptr);
    r->conn->send = fuzz_mcp_send;
    r->conn->transport = "stdio";
    lines_feed(r, (const char *)data + 1, size - 1);
    lines_end(r, 1);
    delete r;
    return 0;
}
