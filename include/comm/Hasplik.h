/* The cipher entry points: Blowfish over a buffer under a key given as
 * text. Exported by the communications library (liblurva.so) and, with the
 * same three names, by libhasplik.so, which the script packer links.
 *
 * Cipher: Blowfish, 16 rounds, standard tables and key schedule, ECB (each
 * 8-byte block on its own). Key: the bytes of the key text up to its NUL,
 * cycled over the P-array (four bytes per entry, most significant first);
 * an empty key text leaves the P-array as it is (the same schedule as a key
 * of one zero byte). Block layout: each block is two 32-bit halves read
 * little-endian, left half first, and stored back the same way; files made
 * with big-endian halves are not readable here, nor the other way round.
 *
 * The caller's data is never changed. A buffer returned through `out`
 * belongs to the caller until it hands it to __AA_3v; it is never NULL
 * after a call that succeeded, even when it holds no bytes. Nothing is kept
 * between calls; every call may run on any thread.
 *
 * Lengths are byte counts up to HASPLIK_MAX_LENGTH (the largest multiple of
 * 8 that a signed 32-bit result can carry).
 */
#ifndef HASPLIK_COMM_HASPLIK_H
#define HASPLIK_COMM_HASPLIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HASPLIK_API __attribute__((visibility("default")))
#else
#define HASPLIK_API
#endif

#define HASPLIK_MAX_LENGTH 0x7FFFFFF8u

/* Deciphers the first (length rounded down to a multiple of 8) bytes of
 * `data` into a new buffer stored in *out; a tail of fewer than 8 bytes is
 * left out. 13 bytes in -> 8 bytes out.
 * Results: 0; -1 when key, out or (for a non-zero length) data is NULL,
 * when length is above HASPLIK_MAX_LENGTH or when memory runs out (then
 * *out, when out is given, is NULL). */
HASPLIK_API int32_t __AA_1v(const char* key, const void* data, uint32_t length, void** out);

/* Enciphers `data` into a new buffer stored in *out, padded with zero bytes
 * to the next multiple of 8 (a length that already is one stays).
 * Results: the enciphered length (5 -> 8, 8 -> 8, 0 -> 0); -1 as for
 * __AA_1v. */
HASPLIK_API int32_t __AA_2v(const char* key, const void* data, uint32_t length, void** out);

/* Frees a buffer returned by __AA_1v or __AA_2v; NULL is allowed.
 * Result: 0. */
HASPLIK_API int32_t __AA_3v(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
