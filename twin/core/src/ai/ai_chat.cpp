// Stand-in until the chat agent is built: refuses its mode.
#include "ai/ai_chat.h"

#include "foundation/unbuilt.h"

int ai_chat_main(int, char **) { return unbuilt("the chat agent (--ai-chat)"); }
