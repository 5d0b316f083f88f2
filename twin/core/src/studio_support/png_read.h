// The picture viewer's own PNG reader: the file read whole, every colour type and depth brought
// to 8-bit RGB with transparency composed over the viewer's light grey.
#pragma once

#include <cstddef>
#include <cstdint>

struct img_t;

// The file's bytes (64 MiB at most; the caller frees them with free()) and their number in *len,
// or null with a sentence in msg.
uint8_t *read_file(const char *path, size_t *len, char *msg, size_t msglen);
// The picture of a PNG file's bytes (the caller frees it with img_free), or null with a sentence.
img_t *siv_decode(const uint8_t *data, size_t len, char *msg, size_t msglen);
// read_file, then siv_decode.
img_t *siv_load(const char *path, char *msg, size_t msglen);
