// `kr5sim --ai-chat`: the chat agent without the window. Sends prompts in one conversation to a
// model provider, lets the model use the tools on background machines (here, or in the twin host)
// and prints every event as one JSON line, for scripts and tests; or lists a provider's models.
#include "ai/ai_chat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ai/ai_agent.h"
#include "ai/ai_host.h"
#include "ai/ai_session.h"
#include "ai/ai_tools.h"
#include "foundation/audit.h"
#include "foundation/json.h"
#include "foundation/plat.h"
#include "prog/progstore.h"

// At most 16 prompts; further --prompt values are dropped without notice.
enum { PROMPTS_MAX = 16 };

static const char USAGE[] =
    "kr5sim --ai-chat --provider openai|anthropic [--base URL] --model M [--key K | KR5_AI_KEY] [--workdir DIR] "
    "[--drive L0..L3] [--window-file F] [--context TEXT] [--switch PROVIDER] [--via-host] --prompt TEXT "
    "[--prompt ...]\nkr5sim --ai-chat --provider P [--base URL] [--key K] --list-models\n";

// Zero-initialized in ai_chat_main, so options not given stay null, zero or false.
struct chat_opts {
    ai_model_cfg cfg;
    const char *workdir, *drive, *window_file, *context, *switch_to;
    const char *prompts[PROMPTS_MAX];
    int nprompts;
    bool list_models, via_host, key_on_line;
};

// Each provider's public endpoint when no address is given.
static const char *default_base(const char *provider)
{
    // Any provider other than "anthropic" gets the OpenAI address. ai_chat_main only lets the two
    // known names through.
    return !strcmp(provider, "anthropic") ? "https://api.anthropic.com/v1" : "https://api.openai.com/v1";
}

// The value options and where each goes.
static void take_value(chat_opts *o, const char *name, const char *v)
{
    // Each text is truncated to its field, e.g. the provider to 15 characters. Names not listed
    // here are ignored.
    if (!strcmp(name, "--provider")) snprintf(o->cfg.provider, sizeof o->cfg.provider, "%s", v);
    else if (!strcmp(name, "--base")) snprintf(o->cfg.base, sizeof o->cfg.base, "%s", v);
    else if (!strcmp(name, "--model")) snprintf(o->cfg.model, sizeof o->cfg.model, "%s", v);
    else if (!strcmp(name, "--key")) {
        snprintf(o->cfg.key, sizeof o->cfg.key, "%s", v);
        // Remembered so ai_chat_main can warn that the key is visible in the process list.
        o->key_on_line = true;
    } else if (!strcmp(name, "--timeout")) o->cfg.timeout_s = atof(v);
    else if (!strcmp(name, "--workdir")) o->workdir = v;
    else if (!strcmp(name, "--drive")) o->drive = v;
    else if (!strcmp(name, "--window-file")) o->window_file = v;
    else if (!strcmp(name, "--context")) o->context = v;
    else if (!strcmp(name, "--switch")) o->switch_to = v;
    else if (!strcmp(name, "--prompt") && o->nprompts < PROMPTS_MAX) o->prompts[o->nprompts++] = v;
}

static void chat_parse(int argc, char **argv, chat_opts *o)
{
    // These options consume the next argument. One given last, with no value after it, is ignored,
    // as is any unknown argument.
    static const char *const with_value[] = {"--provider", "--base",   "--model",       "--key",
                                             "--timeout",  "--workdir", "--drive",      "--window-file",
                                             "--context",  "--switch",  "--prompt"};
    snprintf(o->cfg.provider, sizeof o->cfg.provider, "openai");
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // A consumed value is never parsed as an option, so "--prompt --list-models" makes
        // "--list-models" the prompt text.
        if (!strcmp(a, "--list-models")) o->list_models = true;
        else if (!strcmp(a, "--via-host")) o->via_host = true;
        for (const char *name : with_value)
            if (!strcmp(a, name) && i + 1 < argc) {
                take_value(o, name, argv[++i]);
                break;
            }
    }
}

static void print_event(void *, int kind, const char *name, const char *text)
{
    // Kinds outside 0..4 are printed as "error", and null name or text as "". Each line is flushed
    // at once so a reading script sees events as they happen.
    static const char *const kinds[] = {"text", "call", "result", "error", "wait"};
    jb_buf b{};
    jb_puts(&b, "{\"event\":");
    jb_str(&b, kind >= 0 && kind <= 4 ? kinds[kind] : "error");
    jb_puts(&b, ",\"name\":");
    jb_str(&b, name ? name : "");
    jb_puts(&b, ",\"text\":");
    jb_str(&b, text ? text : "");
    jb_puts(&b, "}\n");
    fputs(b.text, stdout);
    fflush(stdout);
    jb_free(&b);
}

static int list_models(const chat_opts *o)
{
    jb_buf ids{};
    char msg[600];
    // No cancel flag is passed. On success the JSON array is printed with exit 0; on failure the
    // message goes to stderr with exit 1.
    if (!ai_models_list(&o->cfg, &ids, nullptr, msg, sizeof msg)) {
        fprintf(stderr, "kr5sim --ai-chat --list-models: %s\n", msg);
        jb_free(&ids);
        return 1;
    }
    printf("%s\n", ids.text);
    fflush(stdout);
    jb_free(&ids);
    return 0;
}

// The prompts in order in one conversation; true when every turn succeeded.
static bool chat_turns(ai_agent *agent, chat_opts *o)
{
    for (int i = 0; i < o->nprompts; i++) {
        // The provider is switched just before the second prompt and the conversation carries
        // over. The base address is not changed, so without --base a switch from openai to
        // anthropic still targets the OpenAI endpoint.
        if (i == 1 && o->switch_to) {
            snprintf(o->cfg.provider, sizeof o->cfg.provider, "%s", o->switch_to);
            ai_agent_model(agent, &o->cfg);
        }
        char msg[600] = "";
        // The window context goes only with the first prompt. The first failed turn ends the loop
        // after its message is printed as an error event.
        if (!ai_agent_turn(agent, o->prompts[i], i == 0 ? o->context : nullptr, print_event, nullptr, nullptr, msg,
                           sizeof msg)) {
            print_event(nullptr, AI_EV_ERROR, "", msg);
            return false;
        }
    }
    return true;
}

static int chat(chat_opts *o)
{
    // Session first, then agent. Each failure releases whatever already exists before returning 1.
    ai_session *s = ai_session_new(o->drive, o->window_file);
    if (!s) {
        fprintf(stderr, "kr5sim --ai-chat: no session\n");
        return 1;
    }
    ai_agent *agent = ai_agent_new(s, &o->cfg);
    if (!agent) {
        fprintf(stderr, "kr5sim --ai-chat: out of memory\n");
        ai_session_free(s);
        return 1;
    }
    ai_session_client(s, "kr5sim --ai-chat");
    ai_session_via(s, "cli");
    audit_init("ai-chat");
    ai_host_client *host = nullptr;
    if (o->via_host) {
        // Without a window file the first element is null, so no arguments are passed; otherwise
        // "--window-file" and the file.
        const char *args[] = {o->window_file ? "--window-file" : nullptr, o->window_file, nullptr};
        char msg[600];
        host = ai_host_client_open("kr5sim --ai-chat", args, msg, sizeof msg);
        if (!host) {
            fprintf(stderr, "kr5sim --ai-chat --via-host: %s\n", msg);
            ai_agent_free(agent);
            ai_session_free(s);
            audit_close();
            return 1;
        }
        // Tool calls then go through the host client. Without --via-host the agent keeps its own
        // tool setup.
        ai_agent_tools(agent, host_tool, host);
    }
    bool ok = chat_turns(agent, o);
    // The done line is printed whether or not every turn succeeded, with the conversation's
    // message count.
    printf("{\"event\":\"done\",\"ok\":%s,\"messages\":%d}\n", ok ? "true" : "false", ai_agent_messages(agent));
    fflush(stdout);
    ai_agent_free(agent);
    ai_host_client_close(host);
    ai_session_free(s);
    ai_tools_shutdown("kr5sim --ai-chat ended");
    audit_close();
    return ok ? 0 : 1;
}

int ai_chat_main(int argc, char **argv)
{
    chat_opts o{};
    chat_parse(argc, argv, &o);
    // A --key on the line takes precedence; the environment variable is read only when no key was
    // given.
    if (!o.cfg.key[0]) plat_getenv("KR5_AI_KEY", o.cfg.key, sizeof o.cfg.key);
    // Exit 2 marks a usage error, 1 a failure at run time.
    if (strcmp(o.cfg.provider, "openai") && strcmp(o.cfg.provider, "anthropic")) {
        fputs("--provider: openai (and APIs like it: LM Studio, Ollama, DeepSeek...) or anthropic\n", stderr);
        return 2;
    }
    if (o.switch_to && strcmp(o.switch_to, "openai") && strcmp(o.switch_to, "anthropic")) {
        fputs("--switch: openai (and APIs like it: LM Studio, Ollama, DeepSeek...) or anthropic\n", stderr);
        return 2;
    }
    // The default base follows the first provider only, not --switch.
    if (!o.cfg.base[0]) snprintf(o.cfg.base, sizeof o.cfg.base, "%s", default_base(o.cfg.provider));
    if (o.key_on_line)
        fputs("kr5sim --ai-chat: --key shows the key to everyone who lists this computer's processes; "
              "KR5_AI_KEY keeps it out of sight\n",
              stderr);
    plat_init();
    if (o.workdir) progstore_set_root(o.workdir);
    // Listing models needs neither a model nor a prompt, so it runs before that check.
    if (o.list_models) return list_models(&o);
    if (!o.cfg.model[0] || !o.nprompts) {
        fputs(USAGE, stderr);
        return 2;
    }
    return chat(&o);
}
