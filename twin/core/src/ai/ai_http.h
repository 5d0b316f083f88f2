// Outgoing HTTP/1.1: the chat agent's requests to model providers and the support window's
// reports. Plain http on our own sockets; https through the system's libcurl, loaded when the
// first https request comes so the program starts without it.
#pragma once

#include <atomic>
#include <cstddef>

// The answer of one request; the caller releases the body with ai_http_resp_free.
struct ai_http_resp {
    int status;          // 0 until an answer was read
    char *body;          // always NUL-terminated; null after a failure or a free
    size_t length;       // without the NUL
    int retry_after;     // seconds of a numeric Retry-After, 0 when absent
};

// True when an HTTP answer came, whatever its status; false with the reason in err. Extra headers
// are header lines each ended by "\r\n"; a body goes with its content type ("application/json" when
// null). The cancel flag may be raised from another thread; every wait watches it.
bool ai_http_request_raw(const char *method, const char *url, const char *headers, const void *body,
                         size_t body_len, const char *content_type, double timeout_s,
                         const std::atomic<int> *cancel, ai_http_resp *out, char *err, size_t size);
// The same for a NUL-terminated body (or null) of type "application/json".
bool ai_http_request(const char *method, const char *url, const char *headers, const char *body,
                     const std::atomic<int> *cancel, ai_http_resp *out, double timeout_s, char *err, size_t size);
void ai_http_resp_free(ai_http_resp *r);
// Loads the transfer library when not done yet; whether https can be had.
bool ai_http_https(void);

// The library files tried in order, null-terminated; a test may replace it before the first https
// request of its process.
extern const char *ai_http_curl_names[4];
