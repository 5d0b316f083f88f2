// Protection of the assistant's provider keys (skey_): a key goes into the desktop keyring (the
// Secret Service through libsecret, loaded at run time) and only a reference to it is kept, or,
// without a keyring, it is sealed with a per-user random key in "ai_keys.key" of the state folder.
// No toolkit: the window hands these to the chat model as its key hooks. Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The protected form of a key (a keyring reference or a sealed key); *out is the caller's to free.
bool skey_protect(const uint8_t *key, size_t len, uint8_t **out, size_t *out_len);
// The key again, with one spare byte after it; the caller wipes and frees *out.
bool skey_unprotect(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len);
// Whether the last skey_protect stored the key in the keyring.
bool skey_in_keyring(void);
// Removes the keyring item a protected form refers to; true when there was none to remove.
bool skey_forget(const uint8_t *in, size_t len);
// The libraries to load instead of libsecret and GLib (tests); loading is tried again afterwards.
void skey_libraries(const char *secret, const char *glib);

// The sealing itself, for readers that check the stored form.
void skey_stream(const uint8_t user_key[32], const uint8_t nonce[16], uint8_t *buf, size_t len);
void skey_tag(const uint8_t user_key[32], const uint8_t *data, size_t len, uint8_t out[16]);
