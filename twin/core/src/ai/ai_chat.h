// The chat agent: the assistant talking to a language model.
#pragma once

int ai_chat_main(int argc, char **argv);   // --ai-chat, with the rest of the command line
