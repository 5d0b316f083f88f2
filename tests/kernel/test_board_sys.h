// Asking the test board a "$" command and taking its whole answer, however many foreground
// passes its listing job needs; the transmit ring is drained after every pass.
#pragma once

#include <string>

#include "kn_init.h"
#include "test_board.h"

inline std::string ask(test_board &b, int ch, const std::string &line, int max_passes = 5000)
{
    b.send(ch, line + "\n");
    std::string out;
    for (int i = 0; i < max_passes; i++) {
        kn_poll(b.k);
        std::string got = b.drain(ch);
        out += got;
        if (got.empty() && !b.k->ch[ch].job.handler && i >= 3) break;
    }
    return out;
}

// How often part occurs in text.
inline int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The text starts (ends) with the wanted part; a failure shows as much of the text as the part.
#define EXPECT_HEAD(text, part)                                          \
    do {                                                                 \
        std::string part_ = (part), text_ = (text);                      \
        EXPECT_EQ(text_.substr(0, part_.size()), part_);                 \
    } while (0)

#define EXPECT_TAIL(text, part)                                                              \
    do {                                                                                     \
        std::string part_ = (part), text_ = (text);                                          \
        EXPECT_EQ(text_.substr(text_.size() < part_.size() ? 0 : text_.size() - part_.size()), \
                  part_);                                                                    \
    } while (0)
