// Provider key protection: the keyring first (libsecret, opened once per process and never
// linked, so the program runs where it is missing), else a sealed form whose keystream and tag
// are SHA-256 over a per-user random key. Every copy of a key in the clear is wiped before it
// is freed.
#include "studio/studio_keys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/plat.h"
#include "foundation/sha256.h"

namespace {

// The parts of libsecret's and GLib's records these calls need.
struct ss_attribute {
    // Type 0 is libsecret's string attribute type, the only kind this schema uses.
    const char *name;
    int type;   // 0: a string
};
// Mirrors libsecret's schema record field for field, since the library reads it as its own: a
// name, flags, up to 32 attributes ended by a null name, then the reserved members.
struct ss_schema_t {
    const char *name;
    int flags;
    ss_attribute attributes[32];
    int reserved;
    void *reserved1, *reserved2, *reserved3, *reserved4, *reserved5, *reserved6, *reserved7;
};
struct ss_gerror;

typedef int (*store_fn)(const ss_schema_t *, const char *collection, const char *label, const char *password,
                        void *cancellable, ss_gerror **error, ...);
typedef char *(*lookup_fn)(const ss_schema_t *, void *cancellable, ss_gerror **error, ...);
typedef void (*free_fn)(char *);
typedef int (*clear_fn)(const ss_schema_t *, void *cancellable, ss_gerror **error, ...);
typedef void (*error_free_fn)(ss_gerror *);

// Filled once by ss_open. tried stops a second load attempt, and usable is set only when the
// store, lookup, free and GLib error-free entries were all found.
struct ss_state {
    bool tried, usable;
    store_fn store;
    lookup_fn lookup;
    free_fn free_password;
    clear_fn clear;
    error_free_fn error_free;
};

// Tests replace these names to reach the key file form.
char ss_libs[2][256] = {"libsecret-1.so.0", "libglib-2.0.so.0"};
ss_state ss;
// Set by each skey_protect: true when that call put the key in the keyring, false when it sealed
// the key or failed.
bool keyring_used;

// One string attribute, "handle", identifies each stored key; the {nullptr, 0} entry ends the
// attribute list.
const ss_schema_t ss_schema = {"org.ferrowvale.Studio.AIKey", 0, {{"handle", 0}, {nullptr, 0}}, 0,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const char k_label[] = "Ferrowvale Studio AI key";
const char k_ref[] = "secret:";
// A reference is "secret:" (7 bytes) followed by the 32 hex digits of a 16-byte random handle, so
// 7 + 32 = 39 bytes, with no terminating zero.
enum { REF_LEN = 39, USER_KEY = 32, NONCE = 16, TAG = 16 };

// Loads libsecret, then GLib, with RTLD_LOCAL so their symbols stay out of the global namespace; a
// missing library or entry leaves ss.usable false, and the keyring is then skipped.
void ss_open(void)
{
    if (ss.tried) return;
    ss.tried = true;
    void *secret = dlopen(ss_libs[0], RTLD_NOW | RTLD_LOCAL);
    // GLib is opened only after libsecret loads. tried is already set, so a failure here is not
    // retried until skey_libraries resets the state.
    void *glib = secret ? dlopen(ss_libs[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!secret || !glib) return;
    ss.store = (store_fn)dlsym(secret, "secret_password_store_sync");
    ss.lookup = (lookup_fn)dlsym(secret, "secret_password_lookup_sync");
    ss.free_password = (free_fn)dlsym(secret, "secret_password_free");
    ss.clear = (clear_fn)dlsym(secret, "secret_password_clear_sync");
    ss.error_free = (error_free_fn)dlsym(glib, "g_error_free");
    // clear is not required here; skey_forget checks it on its own.
    ss.usable = ss.store && ss.lookup && ss.free_password && ss.error_free;
}

void wipe_free(void *p, size_t len)
{
    if (!p) return;
    explicit_bzero(p, len);
    free(p);
}

// out needs room for 2 * len + 1 bytes; each byte becomes two lower-case digits, high nibble
// first, so 0x3c gives "3c".
void to_hex(const uint8_t *b, size_t len, char *out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    out[2 * len] = 0;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key file must be ours alone: a regular file of this user that no one else may read.
bool private_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && !(st.st_mode & 077);
}

// Reads an existing key file: 1 with the key, 0 when it is missing or short, -1 when it is refused.
int read_user_key(const char *path, uint8_t key[USER_KEY])
{
    // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps open from waiting on a
    // FIFO, which private_file then refuses as not regular.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file means "make one"; any other open error refuses.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    if (!private_file(fd)) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < USER_KEY) {
        ssize_t n = read(fd, key + got, USER_KEY - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    // A short file yields 0, so user_key replaces it with a new key; the partial bytes are wiped
    // first.
    if (got == USER_KEY) return 1;
    explicit_bzero(key, USER_KEY);
    return 0;
}

// A new key file, written whole under a name of its own and only then given the real name, so
// no reader ever sees part of a key.
bool make_user_key(const char *path, uint8_t key[USER_KEY])
{
    char tmp[1200];
    // The temporary name carries the process id, so concurrent processes write different files; a
    // stale file of this pid is removed before the O_EXCL create.
    snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, plat_pid());
    if (!plat_random(key, USER_KEY)) return false;
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The umask may have narrowed the mode given to open, so fchmod sets exactly 0600; fsync puts
    // the key on disk before the file gets its real name.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, key, USER_KEY) == USER_KEY && fsync(fd) == 0;
    // close's result counts too; ok needs both.
    ok = close(fd) == 0 && ok;
    if (ok && !plat_link_new(tmp, path)) {
        // Another process made one meanwhile: that one counts, or a short one of ours goes.
        uint8_t theirs[USER_KEY];
        int r = read_user_key(path, theirs);
        if (r == 1) memcpy(key, theirs, USER_KEY);
        explicit_bzero(theirs, sizeof theirs);
        // A full key written by another process wins and is copied into key. When the existing
        // file is missing or short, ours is renamed over it. A refused file fails the call.
        ok = r == 1 || (r == 0 && rename(tmp, path) == 0);
    }
    // After a link or rename the temporary name is no longer needed; on failure this removes the
    // half-made file.
    unlink(tmp);
    // On failure key is wiped, so no caller holds a random key that was never stored.
    if (!ok) explicit_bzero(key, USER_KEY);
    return ok;
}

bool user_key(uint8_t key[USER_KEY])
{
    // Without a state folder there is nowhere to keep the key, so sealing and unsealing both fail.
    const char *state = plat_state_dir();
    if (!state) return false;
    char path[1200];
    snprintf(path, sizeof path, "%s/ai_keys.key", state);
    int r = read_user_key(path, key);
    // A refused file (-1) fails outright and is not replaced; only a missing or short file leads
    // to a new key.
    if (r != 0) return r == 1;
    return make_user_key(path, key);
}

// Tags are compared without an early exit, so the time taken tells nothing about them.
bool same_tag(const uint8_t *a, const uint8_t *b)
{
    unsigned diff = 0;
    for (int i = 0; i < TAG; i++) diff |= (unsigned)(a[i] ^ b[i]);
    return diff == 0;
}

bool keyring_store(const uint8_t *key, size_t len, uint8_t **out, size_t *out_len)
{
    ss_open();
    // The keyring stores hex text, so a binary key survives as a C string; a 20-byte key needs 41
    // bytes here.
    char *hex = (char *)malloc(2 * len + 1);
    uint8_t handle_bytes[16];
    if (!hex || !ss.usable || !plat_random(handle_bytes, sizeof handle_bytes)) {
        free(hex);
        return false;
    }
    char handle[33];
    to_hex(handle_bytes, sizeof handle_bytes, handle);
    to_hex(key, len, hex);
    ss_gerror *error = nullptr;
    // The attributes are name/value pairs ended by a null pointer; "default" is libsecret's alias
    // for the default collection.
    int stored = ss.store(&ss_schema, "default", k_label, hex, nullptr, &error, "handle", handle, (char *)nullptr);
    // The hex copy of the key is wiped before any later step can return.
    wipe_free(hex, 2 * len + 1);
    if (error) ss.error_free(error);
    // Either a false result or a set error pointer counts as failure.
    if (!stored || error) return false;
    uint8_t *ref = (uint8_t *)malloc(REF_LEN);
    if (!ref) return false;
    // Only the reference goes back to the caller; the key itself stays in the keyring under the
    // handle.
    memcpy(ref, k_ref, 7);
    memcpy(ref + 7, handle, 32);
    *out = ref;
    *out_len = REF_LEN;
    return true;
}

bool is_reference(const uint8_t *in, size_t len)
{
    return len == REF_LEN && !memcmp(in, k_ref, 7);
}

bool keyring_lookup(const uint8_t *in, uint8_t **out, size_t *out_len)
{
    ss_open();
    if (!ss.usable) return false;
    char handle[33];
    // in + 7 skips "secret:". skey_unprotect calls this only after is_reference has checked the
    // length, so 32 handle digits follow.
    memcpy(handle, in + 7, 32);
    handle[32] = 0;
    ss_gerror *error = nullptr;
    char *secret = ss.lookup(&ss_schema, nullptr, &error, "handle", handle, (char *)nullptr);
    if (error) ss.error_free(error);
    if (!secret) return false;
    // Two hex digits make one byte, so a 64-digit secret gives a 32-byte key; the extra allocated
    // byte holds a terminating zero.
    size_t hex_len = strlen(secret), len = hex_len / 2;
    uint8_t *key = (uint8_t *)malloc(len + 1);
    bool ok = key != nullptr;
    for (size_t i = 0; ok && i < len; i++) {
        int hi = hex_digit(secret[2 * i]), lo = hex_digit(secret[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        if (ok) key[i] = (uint8_t)(hi << 4 | lo);
    }
    // The keyring's copy is wiped before libsecret frees it, whether or not decoding succeeded.
    explicit_bzero(secret, hex_len);
    ss.free_password(secret);
    if (!ok) {
        wipe_free(key, len + 1);
        return false;
    }
    key[len] = 0;
    *out = key;
    *out_len = len;
    return true;
}

}  // namespace

// Keystream block i is SHA-256(user key, nonce, i as 8 little-endian bytes), XORed into buf. A
// 40-byte key takes blocks 0 and 1, and the second contributes 8 bytes. Because of the XOR, the
// same call both seals and unseals.
void skey_stream(const uint8_t user_key_bytes[32], const uint8_t nonce[16], uint8_t *buf, size_t len)
{
    for (uint64_t i = 0; i * 32 < len; i++) {
        uint8_t counter[8], block[32];
        for (int b = 0; b < 8; b++) counter[b] = (uint8_t)(i >> (8 * b));
        sha256_ctx c;
        sha256_init(&c);
        sha256_add(&c, user_key_bytes, USER_KEY);
        sha256_add(&c, nonce, NONCE);
        sha256_add(&c, counter, sizeof counter);
        sha256_end(&c, block);
        for (size_t k = 0; k < 32 && i * 32 + k < len; k++) buf[i * 32 + k] ^= block[k];
        explicit_bzero(block, sizeof block);
        explicit_bzero(&c, sizeof c);
    }
}

// The tag is the first 16 bytes of SHA-256(user key, data); callers pass the nonce and the sealed
// bytes together as data.
void skey_tag(const uint8_t user_key_bytes[32], const uint8_t *data, size_t len, uint8_t out[16])
{
    uint8_t digest[32];
    sha256_ctx c;
    sha256_init(&c);
    sha256_add(&c, user_key_bytes, USER_KEY);
    sha256_add(&c, data, len);
    sha256_end(&c, digest);
    memcpy(out, digest, TAG);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&c, sizeof c);
}

bool skey_protect(const uint8_t *key, size_t len, uint8_t **out, size_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    // The keyring is tried first; the key is sealed only when that fails.
    if (keyring_store(key, len, out, out_len)) {
        keyring_used = true;
        return true;
    }
    keyring_used = false;
    uint8_t uk[USER_KEY];
    if (!user_key(uk)) return false;
    // Sealed layout: 16-byte nonce, the encrypted key, 16-byte tag; a 40-byte key gives 72 bytes.
    uint8_t *sealed = (uint8_t *)malloc(len + NONCE + TAG);
    bool ok = sealed && plat_random(sealed, NONCE);
    if (ok) {
        memcpy(sealed + NONCE, key, len);
        // The random bytes at the start of sealed are the keystream's nonce.
        skey_stream(uk, sealed, sealed + NONCE, len);
        // The tag covers both the nonce and the encrypted key, so altering either makes
        // skey_unprotect fail.
        skey_tag(uk, sealed, len + NONCE, sealed + NONCE + len);
        *out = sealed;
        *out_len = len + NONCE + TAG;
    } else {
        free(sealed);
    }
    explicit_bzero(uk, sizeof uk);
    return ok;
}

bool skey_unprotect(const uint8_t *in, size_t len, uint8_t **out, size_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    // A 39-byte input starting with "secret:" is read as a keyring reference; anything else is
    // taken as sealed.
    if (is_reference(in, len)) return keyring_lookup(in, out, out_len);
    // Fewer than 32 bytes cannot hold both nonce and tag; exactly 32 bytes give an empty key.
    if (len < NONCE + TAG) return false;
    uint8_t uk[USER_KEY];
    if (!user_key(uk)) return false;
    uint8_t want[TAG];
    // The tag is checked before any decryption, over the same nonce-plus-ciphertext span that
    // skey_protect tagged.
    skey_tag(uk, in, len - TAG, want);
    bool ok = same_tag(want, in + len - TAG);
    size_t n = len - NONCE - TAG;
    // On a tag mismatch nothing is allocated, and false is returned with *out null.
    uint8_t *key = ok ? (uint8_t *)malloc(n + 1) : nullptr;
    if (key) {
        memcpy(key, in + NONCE, n);
        skey_stream(uk, in, key, n);
        key[n] = 0;
        *out = key;
        *out_len = n;
    }
    explicit_bzero(uk, sizeof uk);
    return key != nullptr;
}

bool skey_in_keyring(void)
{
    return keyring_used;
}

bool skey_forget(const uint8_t *in, size_t len)
{
    // Null or sealed input has no keyring item, so there is nothing to remove and the call
    // succeeds.
    if (!in || !is_reference(in, len)) return true;
    ss_open();
    if (!ss.usable || !ss.clear) return false;
    char handle[33];
    memcpy(handle, in + 7, 32);
    handle[32] = 0;
    ss_gerror *error = nullptr;
    ss.clear(&ss_schema, nullptr, &error, "handle", handle, (char *)nullptr);
    if (error) ss.error_free(error);
    // The result follows the GLib error alone.
    return !error;
}

void skey_libraries(const char *secret, const char *glib)
{
    snprintf(ss_libs[0], sizeof ss_libs[0], "%s", secret ? secret : "");
    snprintf(ss_libs[1], sizeof ss_libs[1], "%s", glib ? glib : "");
    // Zeroing ss clears tried, so the next call loads the new names.
    ss = ss_state{};
    keyring_used = false;
}
