// Chat agent: a turn sends the whole conversation and the tool list to the provider, runs the
// tools the model asks for, feeds the results back and repeats until the model answers in plain
// text or a limit is reached. Messages are kept provider-neutral and written in the format of the
// provider of the moment, so a conversation may switch provider in its middle.
#include "ai/ai_agent.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_fnv.h"
#include "ai/ai_host.h"
#include "ai/ai_mcp.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "ai/ai_http.h"
#include "foundation/audit.h"
#include "foundation/i18n.h"
#include "foundation/plat.h"

// Limits in bytes: the history is trimmed while above HISTORY_MAX, each tool result's text is cut
// to RESULT_MAX, and the first paragraph passed to the event callback is cut to EVENT_MAX.
enum : size_t { HISTORY_MAX = 400000, RESULT_MAX = 12000, EVENT_MAX = 599 };
// The most model requests in one turn; each step is one request plus the tools that request asked
// for.
enum { STEPS_MAX = 24 };

// Placed before the user's text only when the context differs from the one last sent (see
// user_message).
static const char CONTEXT_HEAD[] = "What the twin's window shows now (the machine, the setup, the program with its "
                                   "line numbers, what the checks found):\n\n";

// Picks the request and answer format: any provider name other than exactly "anthropic" is written
// and read in the chat-completions format.
static bool is_anthropic(const ai_agent *a)
{
    return !strcmp(a->cfg.provider, "anthropic");
}

// Back to the start of a UTF-8 character at or before n.
static size_t utf8_cut(const char *s, size_t n)
{
    while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) n--;
    // Steps back only while s[n] is a continuation byte, so a cut never splits a character: with a
    // two-byte character starting at 179, n=180 gives 179. s[n] must be readable, so n is at most
    // the string's length.
    return n;
}

// ---- tool lists and the system text ---------------------------------------------------------------

static void tools_build(ai_agent *a)
{
    // One pass over the MCP tool list fills two arrays: the messages format (name, description,
    // input_schema) and the function-calling format (a "function" object with name, description,
    // parameters).
    jb_buf list{}, an{}, oa{};
    ai_tools_list(&list, "2025-06-18");
    // An empty list buffer parses as "", so listed is null, n is 0 and both arrays come out as
    // "[]".
    json_node *root = json_parse(list.text ? list.text : "", nullptr, 0);
    json_node *listed = json_get(root, "tools");
    jb_puts(&an, "[");
    jb_puts(&oa, "[");
    size_t n = listed ? listed->count : 0;
    for (size_t i = 0; i < n; i++) {
        json_node *t = json_at(listed, i);
        json_node *schema = json_get(t, "inputSchema");
        const char *comma = i ? "," : "";
        jb_putf(&an, "%s{\"name\":", comma);
        jb_str(&an, json_str(json_get(t, "name")));
        jb_puts(&an, ",\"description\":");
        jb_str(&an, json_str(json_get(t, "description")));
        jb_puts(&an, ",\"input_schema\":");
        // A tool with no inputSchema gets a bare object schema, so every entry has one.
        if (schema) jb_json(&an, schema);
        else jb_puts(&an, "{\"type\":\"object\"}");
        // Only the last tool carries a cache mark, so one cache breakpoint covers the whole tool
        // list.
        if (i + 1 == n) jb_puts(&an, ",\"cache_control\":{\"type\":\"ephemeral\"}");
        jb_puts(&an, "}");
        jb_putf(&oa, "%s{\"type\":\"function\",\"function\":{\"name\":", comma);
        jb_str(&oa, json_str(json_get(t, "name")));
        jb_puts(&oa, ",\"description\":");
        jb_str(&oa, json_str(json_get(t, "description")));
        jb_puts(&oa, ",\"parameters\":");
        if (schema) jb_json(&oa, schema);
        else jb_puts(&oa, "{\"type\":\"object\"}");
        jb_puts(&oa, "}}");
    }
    jb_puts(&an, "]");
    jb_puts(&oa, "]");
    json_free(root);
    jb_free(&list);
    // The agent owns both strings; ai_agent_new treats a null from either as failure.
    a->tools_anthropic = jb_take(&an);
    a->tools_openai = jb_take(&oa);
}

// Builds the system prompt in t, then writes it into b as one JSON string through jb_str, so
// quotes and newlines in the instructions stay valid JSON.
static void put_system(jb_buf *b)
{
    jb_buf t{};
    jb_puts(&t, "You are the assistant built into Ferrowvale Studio's window - a CNC machine's digital twin, here the "
                "KR-5 desktop mill - with the twin's own tools (the same as its MCP server's). Work with the tools "
                "rather than guessing, and say what the twin found, with line numbers. ");
    // With a current catalogue that has an English name, the model is told to answer in that
    // language; otherwise it answers in the user's.
    const i18n_catalog *lang = i18n_current();
    if (lang && lang->english_name[0])
        jb_putf(&t, "The window shows %s: answer in %s unless the user writes in another language. ",
                lang->english_name, lang->english_name);
    else
        jb_puts(&t, "Answer in the language the user writes in. ");
    jb_puts(&t, "Keep answers short.\n\n");
    // Both request formats call put_system, so the prompt is the same whichever provider is in
    // use.
    jb_puts(&t, ai_instructions());
    jb_puts(&t, "\n\n");
    jb_str(b, t.text);
    jb_free(&t);
}

// Ids as the messages API takes them.
static void put_id(jb_buf *b, const char *id)
{
    // Every byte other than a letter, digit, '_' or '-' becomes '_', and the id is cut at 99
    // bytes: "call:1.a" gives "call_1_a", and an empty id gives "call". Calls and results both go
    // through here, so each pair keeps matching ids.
    char out[100];
    size_t n = 0;
    for (const char *p = id; *p && n < 99; p++)
        out[n++] = isalnum((unsigned char)*p) || *p == '_' || *p == '-' ? *p : '_';
    out[n] = 0;
    jb_str(b, n ? out : "call");
}

// ---- the conversation -----------------------------------------------------------------------------

static void msg_free(ai_agent_msg *m)
{
    // Frees every string the message owns, then zeroes it, so the counts read 0 afterwards.
    free(m->text);
    for (int i = 0; i < m->ncalls; i++) free(m->calls[i].args);
    for (int i = 0; i < m->nresults; i++) {
        free(m->results[i].text);
        free(m->results[i].picture);
    }
    free(m->calls);
    free(m->results);
    *m = ai_agent_msg{};
}

// Appends a zeroed message, doubling capacity from 32. A null return leaves count unchanged. A
// grow may move msgs, so pointers to earlier messages go stale.
static ai_agent_msg *msg_add(ai_agent *a, int kind)
{
    if (a->count == a->cap) {
        int cap = a->cap ? a->cap * 2 : 32;
        ai_agent_msg *p = (ai_agent_msg *)realloc(a->msgs, (size_t)cap * sizeof *p);
        if (!p) return nullptr;
        a->msgs = p;
        a->cap = cap;
    }
    ai_agent_msg *m = &a->msgs[a->count++];
    *m = ai_agent_msg{};
    m->kind = kind;
    return m;
}

// Counts only text, argument, result and picture strings, not ids, names or JSON framing, so the
// request sent is larger than this sum.
static size_t history_bytes(const ai_agent *a)
{
    size_t sum = 0;
    for (int i = 0; i < a->count; i++) {
        const ai_agent_msg *m = &a->msgs[i];
        if (m->text) sum += strlen(m->text);
        for (int k = 0; k < m->ncalls; k++) sum += m->calls[k].args ? strlen(m->calls[k].args) : 0;
        for (int k = 0; k < m->nresults; k++) {
            if (m->results[k].text) sum += strlen(m->results[k].text);
            if (m->results[k].picture) sum += strlen(m->results[k].picture);
        }
    }
    return sum;
}

// Drops the oldest exchanges while the history is over its size and a later user message exists.
static void trim(ai_agent *a)
{
    // Each pass drops everything before the first user message after index 0. With
    // [U0,A1,R2,A3,U4,A5] over the limit, next=4 frees 0..3 and moves U4 to the front.
    while (history_bytes(a) > HISTORY_MAX) {
        int next = -1;
        for (int i = 1; i < a->count && next < 0; i++)
            if (a->msgs[i].kind == AI_MSG_USER) next = i;
        // With one user message left, at the front, the history stays even when over the limit, so
        // the current exchange is never cut.
        if (next < 0) return;
        for (int i = 0; i < next; i++) msg_free(&a->msgs[i]);
        // Cutting only at a user message keeps each tool-call message together with its results
        // message.
        memmove(a->msgs, a->msgs + next, (size_t)(a->count - next) * sizeof *a->msgs);
        a->count -= next;
        // The message that carried the context may be gone, so the next user message sends it
        // again.
        a->context_hash = 0;
    }
}

// Copies cfg, the key included, and builds both tool arrays once, so the agent is ready for either
// format. Returns null if any allocation fails.
ai_agent *ai_agent_new(ai_session *s, const ai_model_cfg *cfg)
{
    ai_agent *a = (ai_agent *)calloc(1, sizeof *a);
    if (!a) return nullptr;
    a->session = s;
    // Without cfg the config stays zeroed, and ai_agent_turn refuses to run until ai_agent_model
    // sets a model and a base.
    if (cfg) a->cfg = *cfg;
    tools_build(a);
    if (!a->tools_anthropic || !a->tools_openai) {
        ai_agent_free(a);
        return nullptr;
    }
    return a;
}

// A tool function set here takes the place of the session's own tools in run_call; host_tool is
// one such function.
void ai_agent_tools(ai_agent *a, ai_agent_tool_fn fn, void *user)
{
    a->tool_fn = fn;
    a->tool_user = user;
}

// A new provider works mid-conversation, since the stored messages are rendered anew in its format
// at each request.
void ai_agent_model(ai_agent *a, const ai_model_cfg *cfg)
{
    a->cfg = *cfg;
}

// Keeps the array's capacity. Resetting the hash makes the next user message carry the context
// again.
void ai_agent_clear(ai_agent *a)
{
    for (int i = 0; i < a->count; i++) msg_free(&a->msgs[i]);
    a->count = 0;
    a->context_hash = 0;
}

void ai_agent_free(ai_agent *a)
{
    if (!a) return;
    ai_agent_clear(a);
    free(a->msgs);
    free(a->tools_anthropic);
    free(a->tools_openai);
    // The copy of the key is zeroed before its memory is released.
    memset(a->cfg.key, 0, sizeof a->cfg.key);
    free(a);
}

int ai_agent_messages(const ai_agent *a)
{
    return a ? a->count : 0;
}

// Fits the tool callback shape: user must point to an ai_host_client, and the call is made through
// ai_host_client_call.
bool host_tool(void *user, const char *tool, const json_node *args, jb_buf *result, const std::atomic<int> *cancel,
               char *msg, size_t size)
{
    return ai_host_client_call((ai_host_client *)user, tool, args, result, cancel, msg, size);
}

// ---- addresses and headers --------------------------------------------------------------------------

static void url_of(const ai_model_cfg *c, const char *what, char *out, size_t size)
{
    size_t n = strlen(c->base);
    while (n && c->base[n - 1] == '/') n--;
    snprintf(out, size, "%.*s/%s", (int)n, c->base, what);
}

static void headers_of(const ai_model_cfg *c, char *out, size_t size)
{
    // The "anthropic" provider always gets the x-api-key header, even with an empty key; the
    // others get a bearer header only when a key is set, and no header otherwise.
    if (!strcmp(c->provider, "anthropic"))
        snprintf(out, size, "x-api-key: %s\r\nanthropic-version: 2023-06-01\r\n", c->key);
    else if (c->key[0])
        snprintf(out, size, "Authorization: Bearer %s\r\n", c->key);
    else
        out[0] = 0;
}

bool ai_key_route_ok(const char *base)
{
    if (!strncmp(base, "https://", 8)) return true;
    if (strncmp(base, "http://", 7)) return false;
    const char *h = base + 7;
    for (const char *own : {"127.0.0.1", "localhost", "[::1]"}) {
        size_t n = strlen(own);
        if (!strncasecmp(h, own, n) && (h[n] == 0 || h[n] == ':' || h[n] == '/')) return true;
    }
    return false;
}

static bool key_refused(const ai_model_cfg *c, char *err, size_t size)
{
    // With no key nothing secret is sent, so any address is allowed.
    if (!c->key[0] || ai_key_route_ok(c->base)) return false;
    snprintf(err, size, "an API key is sent only over https (or to this computer's own address)");
    return true;
}

// ---- audit ------------------------------------------------------------------------------------------

static void audit_say(const ai_agent *a, bool user, const char *text)
{
    // Emitted only when level 2 of "ai" is wanted. The one-line message shows the first 180 bytes,
    // cut on a character boundary, with "..." when cut.
    if (!text || !*text || !audit_wants(2, "ai")) return;
    size_t len = strlen(text), shown = len > 180 ? utf8_cut(text, 180) : len;
    char msg[260];
    snprintf(msg, sizeof msg, len > 180 ? "%s: %.*s..." : "%s: %.*s", user ? "User" : "AI", (int)shown, text);
    // Line breaks become spaces, so the message stays on one line.
    for (char *p = msg; *p; p++)
        if (*p == '\n' || *p == '\r') *p = ' ';
    // The data keeps up to 1 MiB of text at level 3, else 2000 bytes; "chars" records the full
    // length, so a cut shows.
    size_t keep = audit_wants(3, "ai") ? 1048576 : 2000;
    keep = len > keep ? utf8_cut(text, keep) : len;
    jb_buf data{};
    jb_puts(&data, "{\"text\":");
    jb_strn(&data, text, keep);
    jb_putf(&data, ",\"chars\":%lu}", (unsigned long)len);
    // A reply is credited to the model name, or to the provider when no model is set.
    const char *who = a->cfg.model[0] ? a->cfg.model : a->cfg.provider;
    audit_event ev{};
    ev.level = 2;
    ev.category = "ai";
    ev.action = user ? "ai.chat.user" : "ai.chat.reply";
    ev.who_kind = user ? "user" : "ai";
    ev.who_name = user ? "operator" : who;
    ev.who_model = user ? nullptr : a->cfg.model;
    ev.via = "panel";
    ev.vt = -1;
    ev.msg = msg;
    ev.data = data.text;
    ev.ok = -1;
    ev.ms = -1;
    audit_emit(&ev);
    jb_free(&data);
}

// ---- requests ---------------------------------------------------------------------------------------

static void put_openai(const ai_agent *a, jb_buf *b)
{
    // Chat-completions body: the system prompt is the first message, then every stored message in
    // order, with each results message spread into one "tool" message per result.
    jb_puts(b, "{\"model\":");
    jb_str(b, a->cfg.model);
    jb_puts(b, ",\"tools\":");
    jb_puts(b, a->tools_openai);
    jb_puts(b, ",\"messages\":[{\"role\":\"system\",\"content\":");
    put_system(b);
    jb_puts(b, "}");
    for (int i = 0; i < a->count; i++) {
        const ai_agent_msg *m = &a->msgs[i];
        if (m->kind == AI_MSG_USER) {
            jb_puts(b, ",{\"role\":\"user\",\"content\":");
            jb_str(b, m->text ? m->text : "");
            jb_puts(b, "}");
        } else if (m->kind == AI_MSG_ASSISTANT) {
            jb_puts(b, ",{\"role\":\"assistant\",\"content\":");
            jb_str(b, m->text ? m->text : "");
            if (m->ncalls) {
                jb_puts(b, ",\"tool_calls\":[");
                for (int k = 0; k < m->ncalls; k++) {
                    // Arguments go as a JSON string in this format; a missing or empty one is sent
                    // as "{}".
                    jb_puts(b, k ? ",{\"id\":" : "{\"id\":");
                    jb_str(b, m->calls[k].id);
                    jb_puts(b, ",\"type\":\"function\",\"function\":{\"name\":");
                    jb_str(b, m->calls[k].name);
                    jb_puts(b, ",\"arguments\":");
                    const char *args = m->calls[k].args;
                    jb_str(b, args && *args ? args : "{}");
                    jb_puts(b, "}}");
                }
                jb_puts(b, "]");
            }
            jb_puts(b, "}");
        } else {
            // Only result text is sent here. read_result keeps pictures only for the messages
            // format, so none are stored while this format is in use.
            for (int k = 0; k < m->nresults; k++) {
                jb_puts(b, ",{\"role\":\"tool\",\"tool_call_id\":");
                jb_str(b, m->results[k].id);
                jb_puts(b, ",\"content\":");
                jb_str(b, m->results[k].text ? m->results[k].text : "");
                jb_puts(b, "}");
            }
        }
    }
    jb_puts(b, "]}");
}

static void put_anthropic_call(jb_buf *b, const ai_agent_call *c)
{
    // Arguments are stored as text, but this block takes an object: they are parsed and written
    // back, and anything that does not parse to an object (an array, a string, bad JSON) becomes
    // {}.
    jb_puts(b, "{\"type\":\"tool_use\",\"id\":");
    put_id(b, c->id);
    jb_puts(b, ",\"name\":");
    jb_str(b, c->name);
    jb_puts(b, ",\"input\":");
    json_node *in = json_parse(c->args ? c->args : "", nullptr, 0);
    if (in && in->kind == JSON_OBJECT) jb_json(b, in);
    else jb_puts(b, "{}");
    json_free(in);
    jb_puts(b, "}");
}

// The text block comes first, then an optional PNG picture; mark adds a cache breakpoint.
static void put_anthropic_result(jb_buf *b, const ai_agent_result *r, bool mark)
{
    jb_puts(b, "{\"type\":\"tool_result\",\"tool_use_id\":");
    put_id(b, r->id);
    jb_puts(b, ",\"content\":[{\"type\":\"text\",\"text\":");
    jb_str(b, r->text ? r->text : "");
    jb_puts(b, "}");
    if (r->picture) {
        jb_puts(b, ",{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":");
        jb_str(b, r->picture);
        jb_puts(b, "}}");
    }
    jb_puts(b, r->is_error ? "],\"is_error\":true" : "],\"is_error\":false");
    if (mark) jb_puts(b, ",\"cache_control\":{\"type\":\"ephemeral\"}");
    jb_puts(b, "}");
}

// Messages-format body: a system block with a cache mark, the tools, then the messages. max_tokens
// falls back to 4096 when below 1.
static void put_anthropic(const ai_agent *a, jb_buf *b)
{
    jb_puts(b, "{\"model\":");
    jb_str(b, a->cfg.model);
    jb_putf(b, ",\"max_tokens\":%d,\"system\":[{\"type\":\"text\",\"text\":",
            a->cfg.max_tokens < 1 ? 4096 : a->cfg.max_tokens);
    put_system(b);
    jb_puts(b, ",\"cache_control\":{\"type\":\"ephemeral\"}}],\"tools\":");
    jb_puts(b, a->tools_anthropic);
    jb_puts(b, ",\"messages\":[");
    for (int i = 0; i < a->count; i++) {
        const ai_agent_msg *m = &a->msgs[i];
        // The final message carries the moving cache mark. A final user message is therefore
        // written as a block array; earlier user messages stay plain strings.
        bool last = i + 1 == a->count;
        if (i) jb_puts(b, ",");
        if (m->kind == AI_MSG_USER) {
            jb_puts(b, last ? "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
                            : "{\"role\":\"user\",\"content\":");
            jb_str(b, m->text ? m->text : "");
            jb_puts(b, last ? ",\"cache_control\":{\"type\":\"ephemeral\"}}]}" : "}");
        } else if (m->kind == AI_MSG_ASSISTANT) {
            jb_puts(b, "{\"role\":\"assistant\",\"content\":[");
            bool any = false;
            if (m->text && *m->text) {
                jb_puts(b, "{\"type\":\"text\",\"text\":");
                jb_str(b, m->text);
                jb_puts(b, "}");
                any = true;
            }
            for (int k = 0; k < m->ncalls; k++) {
                if (any) jb_puts(b, ",");
                put_anthropic_call(b, &m->calls[k]);
                any = true;
            }
            // An assistant message with neither text nor calls gets a "(nothing)" block, so its
            // content is never an empty array.
            if (!any) jb_puts(b, "{\"type\":\"text\",\"text\":\"(nothing)\"}");
            jb_puts(b, "]}");
        } else {
            // Results go back as one user message of tool_result blocks, in the order of the calls
            // they answer.
            jb_puts(b, "{\"role\":\"user\",\"content\":[");
            for (int k = 0; k < m->nresults; k++) {
                if (k) jb_puts(b, ",");
                // Only the last result of the final message is marked.
                put_anthropic_result(b, &m->results[k], last && k + 1 == m->nresults);
            }
            jb_puts(b, "]}");
        }
    }
    jb_puts(b, "]}");
}

// ---- answers ----------------------------------------------------------------------------------------

// The provider's own error text: "error" as a string, else "error"."message"; null when none.
static const char *provider_error(json_node *root)
{
    // {"error":"bad"} gives "bad", and {"error":{"message":"x"}} gives "x".
    json_node *e = json_get(root, "error");
    if (e && e->kind == JSON_STRING) return e->text;
    json_node *m = json_get(e, "message");
    return m && m->kind == JSON_STRING ? m->text : nullptr;
}

static void text_join(jb_buf *t, json_node *n)
{
    // Nodes that are not strings (null content, numbers) add nothing.
    if (n && n->kind == JSON_STRING) jb_puts(t, n->text);
}

// Takes ownership of args: freed on failure, kept on success. id and name are cut to their fixed
// fields by snprintf.
static bool call_add(ai_agent_msg *m, const char *id, const char *name, char *args)
{
    ai_agent_call *p = (ai_agent_call *)realloc(m->calls, (size_t)(m->ncalls + 1) * sizeof *p);
    if (!p) {
        free(args);
        return false;
    }
    m->calls = p;
    ai_agent_call *c = &m->calls[m->ncalls++];
    *c = ai_agent_call{};
    snprintf(c->id, sizeof c->id, "%s", id);
    snprintf(c->name, sizeof c->name, "%s", name);
    c->args = args;
    return true;
}

// Writes a node back out as JSON text, "{}" when absent; the caller owns the result.
static char *node_text(json_node *n)
{
    jb_buf b{};
    if (n) jb_json(&b, n);
    else jb_puts(&b, "{}");
    return jb_take(&b);
}

// Reads choices[0].message, whose content is a string or an array of parts with "text"; calls come
// from tool_calls. Returns false only when there is no message object.
static bool read_openai(json_node *root, ai_agent_msg *m, jb_buf *text, int step)
{
    json_node *msg = json_get(json_at(json_get(root, "choices"), 0), "message");
    if (!msg || msg->kind != JSON_OBJECT) return false;
    json_node *content = json_get(msg, "content");
    if (content && content->kind == JSON_ARRAY)
        for (size_t i = 0; i < content->count; i++) text_join(text, json_get(json_at(content, i), "text"));
    else text_join(text, content);
    json_node *calls = json_get(msg, "tool_calls");
    for (size_t i = 0; calls && calls->kind == JSON_ARRAY && i < calls->count; i++) {
        json_node *c = json_at(calls, i);
        char id[96];
        snprintf(id, sizeof id, "%s", json_str(json_get(c, "id")));
        // A call without an id gets one from the step and the index, e.g. "call_2_0" for the first
        // call at step 2, so its result can still be paired.
        if (!id[0]) snprintf(id, sizeof id, "call_%d_%d", step, (int)i);
        json_node *args = json_path(c, "function.arguments");
        // A string of arguments is kept as it is; any other node is written out as JSON. A failed
        // copy leaves that call out.
        char *a = args && args->kind == JSON_STRING ? strdup(args->text) : node_text(args);
        if (a) call_add(m, id, json_str(json_path(c, "function.name")), a);
    }
    return true;
}

// Joins text blocks in order with no separator. Each tool_use input is written back to text, so
// calls are stored the same way for both formats.
static bool read_anthropic(json_node *root, ai_agent_msg *m, jb_buf *text)
{
    json_node *content = json_get(root, "content");
    if (!content || content->kind != JSON_ARRAY) return false;
    for (size_t i = 0; i < content->count; i++) {
        json_node *e = json_at(content, i);
        const char *type = json_str(json_get(e, "type"));
        if (!strcmp(type, "text")) text_join(text, json_get(e, "text"));
        else if (!strcmp(type, "tool_use")) {
            char *a = node_text(json_get(e, "input"));
            if (a) call_add(m, json_str(json_get(e, "id")), json_str(json_get(e, "name")), a);
        }
    }
    return true;
}

// Removes the model's thinking ("<think>" ... "</think>"; an unclosed one cuts the text there) and
// the white space at both ends.
static char *clean_text(const char *in)
{
    jb_buf b{};
    jb_puts(&b, "");
    for (const char *p = in;;) {
        const char *open = strstr(p, "<think>");
        if (!open) {
            jb_puts(&b, p);
            break;
        }
        // Keeps the text before each block: "a<think>x</think>b" gives "ab", and "a<think>x" gives
        // "a".
        jb_put(&b, p, (size_t)(open - p));
        const char *close = strstr(open, "</think>");
        if (!close) break;
        // 8 is the length of "</think>".
        p = close + 8;
    }
    char *t = jb_take(&b);
    if (!t) return nullptr;
    char *s = t;
    while (*s && isspace((unsigned char)*s)) s++;
    size_t n = strlen(s);
    while (n && isspace((unsigned char)s[n - 1])) n--;
    // The trimmed text moves to the start of the same buffer.
    memmove(t, s, n);
    t[n] = 0;
    return t;
}

// ---- running the tools ------------------------------------------------------------------------------

static void result_set(ai_agent_result *r, const char *text, bool error)
{
    // Replaces any earlier text. A failed strdup leaves text null, which run_call then reports as
    // out of memory.
    free(r->text);
    r->text = strdup(text);
    r->is_error = error;
}

// Reads an MCP tool result into r.
static void read_result(const ai_agent *a, ai_agent_result *r, const char *json)
{
    // Joins the text parts. In the messages format the first image's base64 data is kept as the
    // picture; any other image, or any image in the chat-completions format, becomes a note
    // telling the model it cannot see it.
    json_node *root = json_parse(json ? json : "", nullptr, 0);
    jb_buf t{};
    jb_puts(&t, "");
    json_node *content = json_get(root, "content");
    for (size_t i = 0; content && i < content->count; i++) {
        json_node *e = json_at(content, i);
        const char *type = json_str(json_get(e, "type"));
        if (!strcmp(type, "text")) text_join(&t, json_get(e, "text"));
        else if (!strcmp(type, "image")) {
            if (is_anthropic(a) && !r->picture) r->picture = strdup(json_str(json_get(e, "data")));
            else jb_puts(&t, "\n(a picture: shown to the user, not to you)");
        }
    }
    // The error flag defaults to false when isError is absent.
    r->is_error = json_flag(json_get(root, "isError"), false);
    json_free(root);
    size_t len = t.len;
    // Cut on a character boundary with a note of the bytes left out: 15000 bytes keep 12000 and
    // report 3000.
    if (len > RESULT_MAX) {
        size_t keep = utf8_cut(t.text, RESULT_MAX);
        t.len = keep;
        t.text[keep] = 0;
        jb_putf(&t, "\n... (%lu more characters left out: ask for less, e.g. a smaller limit)",
                (unsigned long)(len - keep));
    }
    free(r->text);
    r->text = jb_take(&t);
}

// The first paragraph of a tool's text, at most EVENT_MAX bytes.
static void first_paragraph(const char *text, char *out, size_t size)
{
    // Stops at the first blank line, then applies EVENT_MAX and size; with size EVENT_MAX+1, as in
    // run_call, the two limits agree.
    const char *end = strstr(text, "\n\n");
    size_t n = end ? (size_t)(end - text) : strlen(text);
    if (n > EVENT_MAX) n = utf8_cut(text, EVENT_MAX);
    if (n >= size) n = utf8_cut(text, size - 1);
    memcpy(out, text, n);
    out[n] = 0;
}

// Fills r for one call. It copies the id and name, then either refuses (cancelled, arguments not
// JSON, no tool route) or runs the tool, and reports the start and the outcome through ev. Every
// path leaves a result, and refusals go back to the model as errors it can act on.
static void run_call(ai_agent *a, const ai_agent_call *c, ai_agent_result *r, std::atomic<int> *cancel,
                     ai_agent_event_fn ev, void *ev_user)
{
    snprintf(r->id, sizeof r->id, "%s", c->id);
    snprintf(r->name, sizeof r->name, "%s", c->name);
    // After a cancel the remaining calls still get results, so every call in the history has its
    // answer.
    if (cancel && cancel->load()) {
        result_set(r, "not run: the user stopped the turn", true);
        return;
    }
    const char *args = c->args && *c->args ? c->args : "{}";
    if (ev) ev(ev_user, AI_EV_CALL, c->name, args);
    char perr[200] = "", msg[400] = "";
    json_node *parsed = json_parse(args, perr, sizeof perr);
    if (!parsed) {
        char text[600];
        snprintf(text, sizeof text, "the arguments are not JSON (%s): call %s again with an object", perr, c->name);
        result_set(r, text, true);
    } else if (!a->tool_fn && !a->session) {
        result_set(r, "no tool session: the chat was started without one", true);
    } else {
        jb_buf out{};
        // A set tool_fn takes precedence over the session.
        bool ok = a->tool_fn ? a->tool_fn(a->tool_user, c->name, parsed, &out, cancel, msg, sizeof msg)
                             : ai_tools_call(a->session, c->name, parsed, &out, nullptr, nullptr, cancel, msg, sizeof msg);
        if (ok) read_result(a, r, out.text);
        else result_set(r, msg[0] ? msg : "the tool failed", true);
        jb_free(&out);
    }
    json_free(parsed);
    if (!r->text) result_set(r, "out of memory", true);
    if (ev) {
        char first[EVENT_MAX + 1];
        first_paragraph(r->text ? r->text : "", first, sizeof first);
        // The event kind follows is_error, carrying the result's first paragraph.
        ev(ev_user, r->is_error ? AI_EV_ERROR : AI_EV_RESULT, c->name, first);
    }
}

// ---- a turn -----------------------------------------------------------------------------------------

// A server's error text may quote the key back (some show it whole): it never goes on from here.
static void mask_key(char *msg, const char *key)
{
    // Keys shorter than 4 bytes are left alone. Each match becomes "***" and the rest shifts left,
    // so "key abcd1234." gives "key ***."; the search goes on after the stars, and the text only
    // shrinks.
    size_t n = strlen(key);
    if (n < 4) return;
    for (char *at = strstr(msg, key); at; at = strstr(at + 3, key)) {
        memcpy(at, "***", 3);
        memmove(at + 3, at + n, strlen(at + n) + 1);
    }
}

// Copies msg into err with the key masked. Only provider failures also go out as an error event;
// the others reach the caller through err alone.
static bool turn_fail(const ai_agent *a, char *err, size_t size, const char *msg, ai_agent_event_fn ev,
                      void *ev_user, bool provider)
{
    snprintf(err, size, "%s", msg);
    mask_key(err, a->cfg.key);
    if (provider && ev) ev(ev_user, AI_EV_ERROR, "", err);
    return false;
}

// The context is hashed; when it is new or changed, the stored text is CONTEXT_HEAD, the context,
// a separator and the user's text, otherwise the user's text alone. The audit records only the
// user's text.
static bool user_message(ai_agent *a, const char *user_text, const char *context)
{
    ai_agent_msg *m = msg_add(a, AI_MSG_USER);
    if (!m) return false;
    // An empty or null context hashes as 0, is never new, and leaves context_hash as it was.
    uint64_t h = context && *context ? ai_fnv(context, strlen(context)) : 0;
    if (h && h != a->context_hash) {
        jb_buf t{};
        jb_puts(&t, CONTEXT_HEAD);
        jb_puts(&t, context);
        jb_puts(&t, "\n\n---\n\n");
        jb_puts(&t, user_text);
        m->text = jb_take(&t);
        a->context_hash = h;
    } else {
        m->text = strdup(user_text);
    }
    audit_say(a, true, user_text);
    return m->text != nullptr;
}

// One request and its answer read into a new assistant message; false with the message.
static bool ask_once(ai_agent *a, int n, const char *url, const char *headers, std::atomic<int> *cancel, char *err,
                     size_t size, bool *provider)
{
    *provider = true;
    // provider stays true for HTTP and answer errors, which are shown as events, and becomes false
    // for a local out-of-memory.
    jb_buf body{};
    if (is_anthropic(a)) put_anthropic(a, &body);
    else put_openai(a, &body);
    if (!body.text) {
        *provider = false;
        snprintf(err, size, "out of memory");
        return false;
    }
    // With no timeout set, 300 seconds.
    double timeout = a->cfg.timeout_s > 0 ? a->cfg.timeout_s : 300;
    ai_http_resp r{};
    bool ok = ai_http_request("POST", url, headers, body.text, cancel, &r, timeout, err, size);
    jb_free(&body);
    if (!ok) return false;
    char perr[200] = "";
    json_node *root = json_parse(r.body, perr, sizeof perr);
    // Any status above 299 is a failure worded from the provider's error text, or from the first
    // 300 bytes of the body; no assistant message is added.
    if (r.status > 299) {
        const char *e = provider_error(root);
        snprintf(err, size, "the model server answered %d: %.300s", r.status, e ? e : r.body);
        ok = false;
    } else if (!root) {
        snprintf(err, size, "the model's answer is not JSON (%s): %.200s", perr, r.body);
        ok = false;
    } else {
        ai_agent_msg *m = msg_add(a, AI_MSG_ASSISTANT);
        jb_buf text{};
        jb_puts(&text, "");
        // n is the step used for generated call ids.
        ok = m && (is_anthropic(a) ? read_anthropic(root, m, &text) : read_openai(root, m, &text, n));
        if (m && ok) m->text = clean_text(text.text ? text.text : "");
        if (m && ok && !m->text) {
            *provider = false;
            snprintf(err, size, "out of memory");
            msg_free(m);
            // Removing the new message again leaves the history as it was before the request.
            a->count--;
            ok = false;
        } else if (!ok) {
            if (m) {
                msg_free(m);
                a->count--;
            }
            snprintf(err, size, "the model's answer has no message: %.300s", r.body);
        }
        jb_free(&text);
    }
    json_free(root);
    ai_http_resp_free(&r);
    return ok;
}

// Checks the model, session and key route, trims, adds the user message, then loops: request, show
// any text, stop when there are no calls, else add a results message, run every call and ask
// again. The history grows as U, A, R, A, R, ..., A. Returns true only when the model answers
// without calls.
bool ai_agent_turn(ai_agent *a, const char *user_text, const char *context, ai_agent_event_fn ev, void *ev_user,
                   std::atomic<int> *cancel, char *err, size_t size)
{
    if (!a->cfg.model[0] || !a->cfg.base[0])
        return turn_fail(a, err, size, "no model chosen (provider, address, model)", ev, ev_user, false);
    // The window's own user interface acts as the user: a model never gets that without the user's yes.
    if (a->session && a->session->window_ui)
        return turn_fail(a, err, size, "the chat agent does not act as the window's user: give it a session of its own",
                         ev, ev_user, false);
    char why[120];
    if (key_refused(&a->cfg, why, sizeof why)) return turn_fail(a, err, size, why, ev, ev_user, false);
    // Trimming before the user message is added means the new message is never dropped, and the
    // context check sees any reset hash.
    trim(a);
    if (!user_message(a, user_text ? user_text : "", context))
        return turn_fail(a, err, size, "out of memory", ev, ev_user, false);
    char url[340], headers[480];
    url_of(&a->cfg, is_anthropic(a) ? "messages" : "chat/completions", url, sizeof url);
    headers_of(&a->cfg, headers, sizeof headers);
    bool ok = false;
    for (int n = 0; n < STEPS_MAX; n++) {
        if (cancel && cancel->load()) {
            ok = turn_fail(a, err, size, "cancelled", ev, ev_user, false);
            break;
        }
        if (ev) ev(ev_user, AI_EV_WAIT, a->cfg.model, "");
        char msg[700] = "";
        bool provider = false;
        if (!ask_once(a, n, url, headers, cancel, msg, sizeof msg, &provider)) {
            ok = turn_fail(a, err, size, msg, ev, ev_user, provider);
            break;
        }
        // On success ask_once has appended the assistant message, with non-null text, as the last
        // one.
        ai_agent_msg *m = &a->msgs[a->count - 1];
        // The text may be empty when the model only calls tools.
        if (m->text[0] && ev) ev(ev_user, AI_EV_TEXT, "", m->text);
        if (!m->ncalls) {
            audit_say(a, false, m->text);
            ok = true;
            break;
        }
        int ncalls = m->ncalls;
        ai_agent_msg *res = msg_add(a, AI_MSG_RESULTS);
        // msg_add may have moved msgs, so the assistant message is fetched again as the
        // second-to-last.
        m = &a->msgs[a->count - 2];
        if (!res || !(res->results = (ai_agent_result *)calloc((size_t)ncalls, sizeof *res->results))) {
            // Removes the results message that got no array.
            if (res) a->count--;
            // The calls stay unanswered: drop them so the history stays whole for the next turn.
            for (int k = 0; k < m->ncalls; k++) free(m->calls[k].args);
            m->ncalls = 0;
            ok = turn_fail(a, err, size, "out of memory", ev, ev_user, false);
            break;
        }
        res->nresults = ncalls;
        for (int k = 0; k < ncalls; k++) run_call(a, &m->calls[k], &res->results[k], cancel, ev, ev_user);
        // On the last step the results are stored but not sent, and the turn fails with a note.
        // The history ends with results, so the next user message follows a complete exchange.
        if (n + 1 == STEPS_MAX) {
            char text[120];
            snprintf(text, sizeof text, "the model went on calling tools past %d steps: stopped (ask it to go on)",
                     (int)STEPS_MAX);
            ok = turn_fail(a, err, size, text, ev, ev_user, false);
        }
    }
    return ok;
}

// ---- the model list -----------------------------------------------------------------------------------

bool ai_models_list(const ai_model_cfg *cfg, jb_buf *out, const std::atomic<int> *cancel, char *err, size_t size)
{
    // GET on base/models with a 20-second timeout, under the same key-route rule as a turn.
    if (key_refused(cfg, err, size)) return false;
    char url[340], headers[480];
    url_of(cfg, "models", url, sizeof url);
    headers_of(cfg, headers, sizeof headers);
    ai_http_resp r{};
    if (!ai_http_request("GET", url, headers, nullptr, cancel, &r, 20, err, size)) return false;
    json_node *root = json_parse(r.body, nullptr, 0);
    // A failed status or a body that is not JSON gives the error below, with the key masked.
    bool ok = r.status <= 299 && root;
    if (ok) {
        jb_puts(out, "[");
        json_node *data = json_get(root, "data");
        int n = 0;
        for (size_t i = 0; data && i < data->count; i++) {
            json_node *e = json_at(data, i);
            const char *id = json_str(json_get(e, "id"));
            // Skips entries with no id, ids containing "embed" and entries of type "embeddings";
            // the output is a JSON array of ids, e.g. ["a","b"].
            if (!*id || strstr(id, "embed") || !strcmp(json_str(json_get(e, "type")), "embeddings")) continue;
            if (n++) jb_puts(out, ",");
            jb_str(out, id);
        }
        jb_puts(out, "]");
    } else {
        const char *e = provider_error(root);
        snprintf(err, size, "the server answered %d: %.300s", r.status, e ? e : r.body);
        mask_key(err, cfg->key);
    }
    json_free(root);
    ai_http_resp_free(&r);
    return ok;
}
