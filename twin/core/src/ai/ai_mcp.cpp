// MCP message handling: one incoming JSON text becomes at most one reply text. Checks the
// JSON-RPC envelope, tells session requests (a version negotiated by initialize) from stateless
// "2026-07-28" ones (version and client facts in params._meta), answers the methods and runs
// tool calls in the connection's call slots, whose cancel words the client can raise.
#include "ai/ai_mcp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

// The one version a request may name in params._meta to be answered statelessly. handle sends any
// request with a string there to mcp_stateless, which refuses every other value with -32022.
static const char MCP_STATELESS[] = "2026-07-28";
// Versions a session may negotiate in initialize. The first entry is what an unknown or missing
// protocolVersion gets, and what tools/list assumes before initialize has run.
static const char *const MCP_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
static const char MCP_SERVER_INFO[] = "{\"name\":\"ferrowvale\",\"title\":\"Ferrowvale Studio\",\"version\":\"1.2.1\"}";
// Advertised by server/discover and returned as "supported" in the -32022 error data. It lists
// MCP_STATELESS and every entry of MCP_VERSIONS, so the three change together.
static const char MCP_SUPPORTED[] =
    "[\"2026-07-28\",\"2025-11-25\",\"2025-06-18\",\"2025-03-26\",\"2024-11-05\"]";
static const char MCP_META_VERSION[] = "io.modelcontextprotocol/protocolVersion";

// ---- the registry of live connections ---------------------------------------------------------

static plat_mutex *mcp_live_lock;
// Each connection mcp_new managed to place, with null marking a free place. It is guarded by
// mcp_live_lock and read by ai_mcp_describe.
static mcp_conn *mcp_live[MCP_LIVE];

void ai_mcp_init(void)
{
    static std::once_flag once;
    // call_once makes concurrent first callers create exactly one mutex. mcp_new and
    // ai_mcp_describe both call this before touching the registry, so no separate start-up step is
    // needed.
    std::call_once(once, [] { mcp_live_lock = plat_mutex_new(); });
}

mcp_conn *mcp_new(const char *drive, const char *window_file)
{
    ai_mcp_init();
    mcp_conn *c = new (std::nothrow) mcp_conn();
    if (!c) return nullptr;
    // Empty strings are passed on as null, so "" and null mean the same to the session.
    c->session = ai_session_new(drive && *drive ? drive : nullptr, window_file && *window_file ? window_file : nullptr);
    c->lock = plat_mutex_new();
    // If either allocation fails, both and the connection are undone, so a caller gets a complete
    // connection or null.
    if (!c->session || !c->lock) {
        ai_session_free(c->session);
        plat_mutex_free(c->lock);
        delete c;
        return nullptr;
    }
    c->sock = -1;
    // started is UTC and is what ai_mcp_describe formats as "since" with plat_time_iso.
    c->started = plat_utc();
    c->last_active = plat_now();
    plat_mutex_lock(mcp_live_lock);
    // When all MCP_LIVE places are taken, the connection is still returned and used. It stays out
    // of the registry and so out of ai_mcp_describe.
    for (mcp_conn *&place : mcp_live)
        if (!place) {
            place = c;
            break;
        }
    plat_mutex_unlock(mcp_live_lock);
    return c;
}

void mcp_free(mcp_conn *c)
{
    if (!c) return;
    // Leaving the registry first, under mcp_live_lock, keeps ai_mcp_describe from locking c->lock
    // after the connection is deleted below.
    plat_mutex_lock(mcp_live_lock);
    for (mcp_conn *&place : mcp_live)
        if (place == c) place = nullptr;
    plat_mutex_unlock(mcp_live_lock);
    plat_mutex_lock(c->lock);
    for (mcp_slot &s : c->slots)
        if (s.running) s.cancel = 2;
    plat_mutex_unlock(c->lock);
    ai_session_free(c->session);
    plat_mutex_free(c->lock);
    delete c;
}

// ---- answers ------------------------------------------------------------------------------------

void mcp_error(jb_buf *b, const char *id, int code, const char *message, const char *data)
{
    // id is already JSON text, with quotes kept for a string id. Null becomes the JSON null used
    // when no id could be read. data is spliced in as it is, so it must already be JSON.
    jb_putf(b, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"error\":{\"code\":%d,\"message\":", id ? id : "null", code);
    jb_str(b, message);
    if (data) jb_putf(b, ",\"data\":%s", data);
    jb_puts(b, "}}");
}

static void mcp_result(jb_buf *b, const char *id, const char *result)
{
    // A null or empty result becomes an empty object, so a method that wrote nothing still answers
    // with an object.
    jb_putf(b, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}", id, result && *result ? result : "{}");
}

// The stateless form: the method's result members after the fixed ones.
static void mcp_stateless_result(jb_buf *b, const char *id, bool cacheable, const char *result)
{
    jb_putf(b, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"resultType\":\"complete\"", id);
    // 3600000 ms is one hour. mcp_stateless asks for these hints on everything except tools/call
    // and prompts/get.
    if (cacheable) jb_puts(b, ",\"ttlMs\":3600000,\"cacheScope\":\"public\"");
    jb_putf(b, ",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":%s}", MCP_SERVER_INFO);
    // The method's result is an object text whose members are moved into this result after
    // resultType, the cache hints and _meta. Example: {"tools":[]} gives
    // ...,"_meta":{...},"tools":[]}}. A non-object or {} adds nothing.
    const char *r = result ? result : "";
    while (*r == ' ' || *r == '\n' || *r == '\r' || *r == '\t') r++;
    if (*r == '{') {
        const char *end = r + strlen(r);
        while (end > r + 1 && end[-1] != '}') end--;
        const char *in = r + 1, *in_end = end - 1;
        while (in < in_end && (*in == ' ' || *in == '\n')) in++;
        // An empty object leaves in equal to in_end. Without this test it would add a lone comma.
        if (in < in_end) {
            jb_puts(b, ",");
            jb_put(b, in, (size_t)(in_end - in));
        }
    }
    jb_puts(b, "}}");
}

static void mcp_set_status(mcp_request *rq, int status)
{
    // Callers that pass no request have no status to set, and the call does nothing for them.
    if (rq) rq->status = status;
}

// A node as JSON text (an id or a progress token); "null" for none.
static void mcp_json_text(const json_node *n, char *out, size_t size)
{
    if (!n) {
        snprintf(out, size, "null");
        return;
    }
    jb_buf b{};
    jb_json(&b, n);
    // Longer texts are cut to size - 1 characters.
    snprintf(out, size, "%s", b.text ? b.text : "null");
    jb_free(&b);
}

static void mcp_copy(char *dst, size_t size, const char *src)
{
    // null copies as an empty string, and longer text is cut to fit dst.
    snprintf(dst, size, "%s", src ? src : "");
}

// ---- tool calls -----------------------------------------------------------------------------------

struct mcp_prog_ctx {
    // The connection whose send function carries the progress notifications.
    mcp_conn *conn;
    // The progress token as JSON text, with quotes kept for a string token. It stays empty when
    // the call gave none, which turns progress off.
    char token[121];
    // Reports sent so far; progress raises it before each report, so the values go 1, 2, 3 and so
    // on.
    int sent;
};

void progress(const void *ctx, const char *text)
{
    mcp_prog_ctx *p = (mcp_prog_ctx *)ctx;
    // If there is no send function or no token, the report is dropped.
    if (!p || !p->conn->send || !p->token[0]) return;
    // The dispatcher reports only a text: the count of reports is the value, which only rises.
    jb_buf b{};
    jb_putf(&b, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":%s,"
                "\"progress\":%d,\"message\":", p->token, ++p->sent);
    jb_str(&b, text);
    jb_puts(&b, "}}");
    p->conn->send(p->conn, b.text, b.len);
    jb_free(&b);
}

// Claims a free call slot, then runs the tool through ai_tools_call with the slot's cancel word
// and this connection's progress reporter, then frees the slot. code stays -32602 except for
// -32000 when no slot is free. reason is never left empty when it returns false.
bool call_tool(mcp_conn *c, const char *id, json_node *params, jb_buf *result, char *reason, size_t size, int *code)
{
    *code = -32602;
    const char *name = json_str(json_get(params, "name"), nullptr);
    mcp_prog_ctx ctx{};
    ctx.conn = c;
    json_node *token = json_path(params, "_meta.progressToken");
    // MCP progress tokens are strings or numbers; any other kind leaves the token empty and
    // progress off.
    if (token && (token->kind == JSON_STRING || token->kind == JSON_NUMBER)) mcp_json_text(token, ctx.token, sizeof ctx.token);
    i18n_follow_prefs();
    mcp_slot *slot = nullptr;
    plat_mutex_lock(c->lock);
    // The slot is claimed, and its id and cancel word reset, under c->lock, so mcp_notification
    // never sees a half-set slot.
    for (mcp_slot &s : c->slots)
        if (!s.running) {
            slot = &s;
            s.running = 1;
            s.cancel = 0;
            // The id is kept in the JSON text form that handle made, the same form
            // mcp_notification builds to compare against.
            mcp_copy(s.id, sizeof s.id, id);
            break;
        }
    plat_mutex_unlock(c->lock);
    reason[0] = 0;
    if (!slot) {
        // A call no slot can cancel would outlive its client's wish: refused at once instead.
        snprintf(reason, size, "too many calls at once on this connection (%d): wait for an answer", MCP_SLOTS);
        *code = -32000;
        return false;
    }
    bool ok = false;
    if (!name) {
        snprintf(reason, size, "tools/call wants params.name");
    } else {
        plat_mutex_lock(c->lock);
        // Counters change only for a named call. They change under the lock because
        // ai_mcp_describe reads them under that lock.
        c->calls++;
        mcp_copy(c->last_tool, sizeof c->last_tool, name);
        c->last_call = plat_utc();
        plat_mutex_unlock(c->lock);
        // &slot->cancel stays this call's alone while running is 1, since no other call can claim
        // the slot until it is cleared below.
        ok = ai_tools_call(c->session, name, json_get(params, "arguments"), result, progress, &ctx, &slot->cancel,
                           reason, size);
    }
    plat_mutex_lock(c->lock);
    // Cleared on every path that claimed a slot, the missing-name one included, so a refused call
    // does not keep a slot taken.
    slot->running = 0;
    plat_mutex_unlock(c->lock);
    if (!ok && !reason[0]) snprintf(reason, size, "the tool failed");
    return ok;
}

// ---- notifications --------------------------------------------------------------------------------

static void mcp_notification(mcp_conn *c, const char *method, json_node *params)
{
    // Only cancellation is acted on; every other notification is dropped without an answer.
    if (strcmp(method, "notifications/cancelled")) return;
    json_node *req = json_get(params, "requestId");
    if (!req) return;
    char id[80];
    // The id is made into JSON text the same way handle made the stored one. So a numeric 5
    // matches only a call with numeric id 5, not one with the string "5", whose text keeps its
    // quotes.
    mcp_json_text(req, id, sizeof id);
    plat_mutex_lock(c->lock);
    for (mcp_slot &s : c->slots)
        if (s.running && !strcmp(s.id, id)) s.cancel = 1;
    plat_mutex_unlock(c->lock);
}

// The methods whose answer is the same in both kinds of request; false for the others.
static bool mcp_common(mcp_conn *c, const char *id, const char *method, json_node *params, jb_buf *r, jb_buf *reply,
                       bool *done)
{
    char reason[400];
    // -32602 is the code for a failed prompts/get; call_tool overwrites it for tools/call.
    int code = -32602;
    if (!strcmp(method, "tools/call")) {
        *done = call_tool(c, id, params, r, reason, sizeof reason, &code);
    } else if (!strcmp(method, "prompts/get")) {
        *done = ai_prompts_get(json_str(json_get(params, "name"), ""), json_get(params, "arguments"), r, reason,
                               sizeof reason);
    } else if (!strcmp(method, "resources/list")) {
        // List methods leave done as the caller set it, true in both callers, so they answer with
        // a result.
        ai_resources_list(r);
    } else if (!strcmp(method, "resources/templates/list")) {
        // No resource templates are offered; the list is always empty.
        jb_puts(r, "{\"resourceTemplates\":[]}");
    } else if (!strcmp(method, "prompts/list")) {
        ai_prompts_list(r);
    } else {
        return false;
    }
    // On failure the error is written to reply. The caller sees done false and so adds no result
    // of its own.
    if (!*done) mcp_error(reply, id, code, reason, nullptr);
    return true;
}

// ---- stateless requests ---------------------------------------------------------------------------

static bool mcp_headers_agree(const mcp_request *rq, const char *version, const char *method, json_node *params)
{
    // rq's version, method and name come from HTTP headers and must equal the body's exactly.
    if (strcmp(rq->version, version) || strcmp(rq->method, method)) return false;
    // The name header is compared with params.name for tools and prompts, and with params.uri for
    // resources/read. Other methods have no name to check.
    if (!strcmp(method, "tools/call") || !strcmp(method, "prompts/get"))
        return !strcmp(rq->name, json_str(json_get(params, "name"), ""));
    if (!strcmp(method, "resources/read")) return !strcmp(rq->name, json_str(json_get(params, "uri"), ""));
    return true;
}

static void mcp_discover(jb_buf *b)
{
    // Answers without a session: the supported versions, capabilities with no change
    // notifications, and the instructions text.
    jb_putf(b, "{\"supportedVersions\":%s,\"capabilities\":{\"tools\":{\"listChanged\":false},\"resources\":"
               "{\"listChanged\":false},\"prompts\":{\"listChanged\":false}},\"instructions\":", MCP_SUPPORTED);
    jb_str(b, ai_instructions());
    jb_puts(b, "}");
}

static void mcp_listen(mcp_conn *c, const char *id, jb_buf *reply, mcp_request *rq)
{
    jb_buf note{}, res{};
    // The subscription id is the request's own id text. The acknowledgement has to reach the
    // client before the result that closes the request.
    jb_putf(&note, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/acknowledged\",\"params\":"
                   "{\"notifications\":{},\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":%s}}}", id);
    jb_putf(&res, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"resultType\":\"complete\",\"_meta\":{"
                  "\"io.modelcontextprotocol/subscriptionId\":%s,\"io.modelcontextprotocol/serverInfo\":%s}}}",
            id, id, MCP_SERVER_INFO);
    // Over HTTP, both go as two server-sent events in one reply body, and rq->sse tells the
    // transport to send it that way. Otherwise the notification goes through send at once and only
    // the result is the reply.
    if (rq && rq->is_http) {
        jb_putf(reply, "event: message\ndata: %s\n\nevent: message\ndata: %s\n\n", note.text, res.text);
        rq->sse = 1;
    } else {
        if (c->send) c->send(c, note.text, note.len);
        jb_puts(reply, res.text);
    }
    jb_free(&note);
    jb_free(&res);
}

static void mcp_stateless(mcp_conn *c, const char *id, const char *method, json_node *params, jb_buf *reply,
                          mcp_request *rq)
{
    json_node *meta = json_get(params, "_meta");
    const char *version = json_str(json_get(meta, MCP_META_VERSION), "");
    // Checks run in this order: headers against the body (HTTP only), capabilities present, then
    // version accepted. Each failure answers HTTP 400.
    if (rq && rq->is_http && !mcp_headers_agree(rq, version, method, params)) {
        mcp_error(reply, id, -32020, "the MCP-Protocol-Version, Mcp-Method and Mcp-Name headers must match the request's body",
                  nullptr);
        return mcp_set_status(rq, 400);
    }
    json_node *caps = json_get(meta, "io.modelcontextprotocol/clientCapabilities");
    if (!caps || caps->kind != JSON_OBJECT) {
        mcp_error(reply, id, -32602,
                  "params._meta must carry io.modelcontextprotocol/clientCapabilities (an object; {} will do)", nullptr);
        return mcp_set_status(rq, 400);
    }
    // Any version other than MCP_STATELESS is refused here. The error data names both the
    // supported list and what was asked.
    if (strcmp(version, MCP_STATELESS)) {
        jb_buf data{};
        jb_putf(&data, "{\"supported\":%s,\"requested\":", MCP_SUPPORTED);
        jb_str(&data, version);
        jb_puts(&data, "}");
        mcp_error(reply, id, -32022, "Unsupported protocol version", data.text);
        jb_free(&data);
        return mcp_set_status(rq, 400);
    }
    // Client facts ride on each stateless request. So a name, when present, is passed to the
    // session and kept for ai_mcp_describe on every request.
    const char *client = json_str(json_get(json_get(meta, "io.modelcontextprotocol/clientInfo"), "name"), nullptr);
    if (client) {
        ai_session_client(c->session, client);
        plat_mutex_lock(c->lock);
        mcp_copy(c->client, sizeof c->client, client);
        plat_mutex_unlock(c->lock);
    }
    jb_buf r{};
    char reason[400];
    // Everything except tools/call and prompts/get is answered with the cache hints of
    // mcp_stateless_result.
    bool cache = strcmp(method, "tools/call") && strcmp(method, "prompts/get"), done = true;
    if (mcp_common(c, id, method, params, &r, reply, &done)) {
    } else if (!strcmp(method, "server/discover")) {
        mcp_discover(&r);
    } else if (!strcmp(method, "tools/list")) {
        ai_tools_list(&r, MCP_STATELESS);
    } else if (!strcmp(method, "resources/read")) {
        const char *uri = json_str(json_get(params, "uri"), "");
        // A failed read answers -32602 with the uri as error data.
        done = ai_resources_read(uri, &r, reason, sizeof reason);
        if (!done) {
            jb_buf data{};
            jb_puts(&data, "{\"uri\":");
            jb_str(&data, uri);
            jb_puts(&data, "}");
            mcp_error(reply, id, -32602, reason, data.text);
            jb_free(&data);
        }
    } else if (!strcmp(method, "subscriptions/listen")) {
        mcp_listen(c, id, reply, rq);
        // mcp_listen writes the whole reply itself, so no result is wrapped around it.
        done = false;
    } else {
        char msg[400];
        snprintf(msg, sizeof msg, "method not found in %s: %.300s", MCP_STATELESS, method);
        mcp_error(reply, id, -32601, msg, nullptr);
        // Unknown methods also set HTTP status 404.
        mcp_set_status(rq, 404);
        done = false;
    }
    // done is still true only for a method that succeeded; every failure has already written its
    // error into reply.
    if (done) mcp_stateless_result(reply, id, cache, r.text);
    jb_free(&r);
}

// ---- session requests -----------------------------------------------------------------------------

void mcp_audit_client(const char *action, const char *client, const char *english, const char *data)
{
    // The level and category here match what mcp_audit_connect checks with audit_wants before
    // building its data. msg keeps the English text, and msg_loc its translation from the "audit"
    // domain.
    audit_event ev{};
    ev.level = 2;
    ev.category = "ai";
    ev.action = action;
    ev.who_kind = "ai";
    ev.who_name = client;
    ev.via = "mcp";
    ev.vt = -1;
    ev.msg = english;
    ev.msg_loc = i18n_gettext("audit", english);
    ev.data = data;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
}

static void mcp_audit_connect(mcp_conn *c, const char *client, const char *version)
{
    // Nothing is built when audit events of this level and category are not wanted.
    if (!audit_wants(2, "ai")) return;
    char name[200], ver[120];
    audit_str(name, sizeof name, client, 120);
    audit_str(ver, sizeof ver, version, 60);
    jb_buf data{};
    jb_putf(&data, "{\"client\":%s,\"version\":%s,\"protocol\":", name, ver);
    jb_str(&data, c->protocol);
    jb_puts(&data, ",\"transport\":");
    jb_str(&data, c->transport ? c->transport : "?");
    jb_puts(&data, "}");
    mcp_audit_client("ai.connect", client, i18n_mark("audit", "AI client connected (MCP)"), data.text);
    jb_free(&data);
}

static void mcp_initialize(mcp_conn *c, json_node *params, jb_buf *r)
{
    // The asked version is used when it is one of MCP_VERSIONS, otherwise the first entry.
    // Example: an unlisted "1.0" gets MCP_VERSIONS[0], and the reply's protocolVersion names it.
    const char *asked = json_str(json_get(params, "protocolVersion"), "");
    const char *use = MCP_VERSIONS[0];
    for (const char *v : MCP_VERSIONS)
        if (!strcmp(asked, v)) use = v;
    // A missing client name becomes "AI", which is what the session and the audit record see.
    const char *client = json_str(json_path(params, "clientInfo.name"), "AI");
    const char *version = json_str(json_path(params, "clientInfo.version"), "");
    ai_session_client(c->session, client);
    plat_mutex_lock(c->lock);
    // protocol, client and version are written together under the lock. tools/list reads protocol
    // back through the same lock.
    mcp_copy(c->protocol, sizeof c->protocol, use);
    mcp_copy(c->client, sizeof c->client, client);
    mcp_copy(c->client_version, sizeof c->client_version, version);
    plat_mutex_unlock(c->lock);
    // The audit data reads c->protocol, so this must run after the copy above.
    mcp_audit_connect(c, client, version);
    jb_puts(r, "{\"protocolVersion\":");
    jb_str(r, use);
    jb_putf(r, ",\"capabilities\":{\"tools\":{\"listChanged\":false},\"resources\":{\"listChanged\":false,"
               "\"subscribe\":false},\"prompts\":{\"listChanged\":false},\"logging\":{}},\"serverInfo\":%s,"
               "\"instructions\":", MCP_SERVER_INFO);
    jb_str(r, ai_instructions());
    jb_puts(r, "}");
}

static void mcp_session(mcp_conn *c, const char *id, const char *method, json_node *params, jb_buf *reply,
                        mcp_request *rq)
{
    // This request's header claims MCP_STATELESS, but its body has no string version under _meta.
    // It is refused rather than answered as a session request.
    if (rq && rq->is_http && !strcmp(rq->version, MCP_STATELESS)) {
        mcp_error(reply, id, -32602, "params._meta must carry io.modelcontextprotocol/protocolVersion", nullptr);
        return mcp_set_status(rq, 400);
    }
    jb_buf r{};
    char reason[400];
    bool done = true;
    if (mcp_common(c, id, method, params, &r, reply, &done)) {
    } else if (!strcmp(method, "initialize")) {
        mcp_initialize(c, params, &r);
    } else if (!strcmp(method, "ping") || !strcmp(method, "logging/setLevel")) {
        jb_puts(&r, "{}");
    } else if (!strcmp(method, "tools/list")) {
        char protocol[16];
        plat_mutex_lock(c->lock);
        // Before initialize has run, protocol is empty and the first session version stands in.
        mcp_copy(protocol, sizeof protocol, c->protocol[0] ? c->protocol : MCP_VERSIONS[0]);
        plat_mutex_unlock(c->lock);
        ai_tools_list(&r, protocol);
    } else if (!strcmp(method, "resources/read")) {
        done = ai_resources_read(json_str(json_get(params, "uri"), ""), &r, reason, sizeof reason);
        // Sessions answer a failed read with -32002, while stateless requests use -32602 with the
        // uri.
        if (!done) mcp_error(reply, id, -32002, reason, nullptr);
    } else {
        char msg[400];
        snprintf(msg, sizeof msg, "method not found: %.300s", method);
        mcp_error(reply, id, -32601, msg, nullptr);
        done = false;
    }
    if (done) mcp_result(reply, id, r.text);
    jb_free(&r);
}

// ---- messages -------------------------------------------------------------------------------------

void handle(mcp_conn *c, json_node *msg, jb_buf *reply, mcp_request *rq)
{
    // A non-object, or a jsonrpc member other than "2.0", answers -32600 with a null id, as no id
    // is read from such a message.
    if (!msg || msg->kind != JSON_OBJECT || strcmp(json_str(json_get(msg, "jsonrpc"), ""), "2.0")) {
        mcp_error(reply, nullptr, -32600, "invalid request (JSON-RPC 2.0 object expected)", nullptr);
        return;
    }
    json_node *method = json_get(msg, "method");
    // A message without a string method gets no answer at all, even one that has an id.
    if (!method || method->kind != JSON_STRING) return;
    json_node *params = json_get(msg, "params");
    json_node *idn = json_get(msg, "id");
    // No id means a notification: it is handled but never answered, so reply stays empty.
    if (!idn) return mcp_notification(c, method->text, params);
    jb_buf id{};
    // The id travels as JSON text into every answer, so a string id comes back a string and a
    // number a number.
    jb_json(&id, idn);
    json_node *version = json_get(json_get(params, "_meta"), MCP_META_VERSION);
    // The kind of request is chosen by the body alone. A string version under params._meta makes
    // it stateless; a missing or non-string one makes it a session request.
    if (version && version->kind == JSON_STRING) mcp_stateless(c, id.text, method->text, params, reply, rq);
    else mcp_session(c, id.text, method->text, params, reply, rq);
    jb_free(&id);
}

void handle_text(mcp_conn *c, const char *text, jb_buf *reply, mcp_request *rq)
{
    char err[300];
    // Text that does not parse is answered with a null id, since no id could be read.
    json_node *root = json_parse(text, err, sizeof err);
    if (!root) {
        char msg[400];
        snprintf(msg, sizeof msg, "parse error: %s", err);
        mcp_error(reply, nullptr, -32700, msg, nullptr);
        return;
    }
    // A single message is answered as it is; only an array is treated as a batch.
    if (root->kind != JSON_ARRAY) {
        handle(c, root, reply, rq);
        json_free(root);
        return;
    }
    size_t answered = 0;
    // Each member is handled into its own buffer, so members that write nothing leave no empty
    // entry. The rest are joined with commas in order.
    for (size_t i = 0; i < root->count; i++) {
        jb_buf one{};
        handle(c, root->items[i], &one, rq);
        if (one.len) {
            jb_puts(reply, answered++ ? "," : "[");
            jb_put(reply, one.text, one.len);
        }
        jb_free(&one);
    }
    // A batch with nothing to answer leaves reply empty rather than "[]". Example: a notification
    // plus a ping gives "[" + the ping's result + "]".
    if (answered) jb_puts(reply, "]");
    json_free(root);
}

// ---- the host's view of its clients -------------------------------------------------------------

void ai_mcp_describe(jb_buf *b)
{
    ai_mcp_init();
    jb_puts(b, "[");
    int n = 0;
    plat_mutex_lock(mcp_live_lock);
    // mcp_live_lock is held throughout. Since mcp_free takes a connection out under it before
    // freeing, every pointer read here stays valid.
    for (mcp_conn *c : mcp_live) {
        if (!c) continue;
        plat_mutex_lock(c->lock);
        // Closed connections, and ones with neither a client name nor any calls yet, are left out.
        if (!c->closed && (c->client[0] || c->calls)) {
            int running = 0;
            for (const mcp_slot &s : c->slots) running += s.running;
            char since[48], last[48] = "";
            plat_time_iso(since, sizeof since, c->started);
            // last_call stays empty until the first named tool call.
            if (c->last_call > 0) plat_time_iso(last, sizeof last, c->last_call);
            jb_puts(b, n++ ? ",{\"client\":" : "{\"client\":");
            jb_str(b, c->client[0] ? c->client : "?");
            jb_puts(b, ",\"version\":");
            jb_str(b, c->client_version);
            jb_puts(b, ",\"transport\":");
            jb_str(b, c->transport ? c->transport : "?");
            jb_puts(b, ",\"protocol\":");
            jb_str(b, c->protocol);
            jb_puts(b, ",\"since\":");
            jb_str(b, since);
            jb_putf(b, ",\"calls\":%u,\"running\":%d,\"last_tool\":", c->calls, running);
            jb_str(b, c->last_tool);
            jb_puts(b, ",\"last_call\":");
            jb_str(b, last);
            jb_puts(b, "}");
        }
        plat_mutex_unlock(c->lock);
    }
    plat_mutex_unlock(mcp_live_lock);
    jb_puts(b, "]");
}

// ---- the server's instructions ------------------------------------------------------------------

static const char MCP_INSTRUCTIONS_HEAD[] =
    "This server (Ferrowvale Studio) runs digital twins of CNC machines, here the KR-5 desktop mill: Ferrowvale's own "
    "controller firmware (the kernel) with physics models of the drives, the VFD spindle, cutting, workholding and "
    "switches. Nothing here reaches real hardware.\n";

static const char MCP_INSTRUCTIONS_REST[] =
    "Machines: \"window\" is the machine in the user's Ferrowvale Studio window - the one the user sees and means by "
    "\"the machine\"; it runs in real time, the user allows each change there, and it can be reached only while the "
    "window's AI switch is on. \"sandbox\" (and \"sandbox-<name>\") are invisible practice machines, faster than real "
    "time (hundreds of times moving, a few times cutting), shared by every AI client of this user; they last while "
    "the twin host runs (it ends after 30 minutes without use - a later call then gets a NEW machine, and the result "
    "says so in its notice). There are no other machines. Leave machine out unless you mean a sandbox: the server "
    "then takes the user's machine when the window's AI switch is on, else \"sandbox\". Every result's first line "
    "names its machine ([window: the user's machine], [sandbox: a practice machine - the user does not see it], [a "
    "hidden copy of ...: that machine did not change]): when you report, say which machine it was, never claim for "
    "the user's machine what happened on a sandbox, and pass a result's notice on to the user.\n"
    "What the practice machines are for: trying a setup or a tool the user's machine does not have. To verify a "
    "program, use program_check and program_simulate (hidden copies: nothing changes, and they start from the "
    "workpiece as it is) - not a sandbox. When you have used a sandbox, tell the user what you did there and what "
    "came of it: the window shows that an AI works on one, not what it found.\n"
    "To operate a machine: machine_status -> machine_control {action: \"home\"} -> setup_workpiece, setup_tool, "
    "setup_work_zero (or setup_example) -> program_run.\n"
    "To cut a shape (a heart, a logo, a plate with holes): give the shape, not points worked out by hand - "
    "geometry_import {name, svg_path: \"M .. Z\" (or curve formulas, basic shapes, text, an SVG), width_mm, center} "
    "-> look at its summary and picture -> program_generate {features: [{op: \"pocket\", geometry: name, depth}]} "
    "(or contour, engrave). The tool paths are worked out here.\n"
    "To verify a program without changing anything: program_check -> program_simulate (a hidden copy of the "
    "machine's setup) -> run_profile, result_compare, result_image; then program_load or program_run on the user's "
    "machine. The copies start from the machine's workpiece as it is, cuts and all: to carry on with a part already "
    "cut, check and simulate the next program on the user's machine itself - no practice machine needed (stock: "
    "\"fresh\" for a new blank).\n"
    "No call waits longer than 45 s: a longer run answers with a run id, and run_status waits for it (45 s at a "
    "time). A cancelled or timed-out call never stops a run; run_status {stop: true} does. A run's report is its "
    "own - chatter and peaks from its own lines, not the workpiece's so far - and says first how it ended and at "
    "which line.\n"
    "Units are mm. Travel X200 Y150 Z80; spindle 800 W up to 24,000 rpm, ER11 collets (1-7 mm). Report problems "
    "plainly with their program lines. The cutting figures are nominal until the machine is calibrated; a clean "
    "simulation is strong evidence, but the operator still checks the setup on the real machine.";

const char *ai_instructions(void)
{
    static const char *text;
    static std::once_flag once;
    std::call_once(once, [] {
        // The head's terminating NUL is not counted and the rest's is, giving room for both texts
        // and one NUL.
        size_t n = sizeof MCP_INSTRUCTIONS_HEAD - 1 + sizeof MCP_INSTRUCTIONS_REST;
        char *t = (char *)malloc(n);
        if (t) snprintf(t, n, "%s%s", MCP_INSTRUCTIONS_HEAD, MCP_INSTRUCTIONS_REST);
        // If malloc fails, only the rest of the text is served. The built text is made once and
        // never freed, so the returned pointer stays valid for every caller.
        text = t ? t : MCP_INSTRUCTIONS_REST;
    });
    return text;
}
