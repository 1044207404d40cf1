// Sealing data with the cryptography package's AES-GCM so that no Python
// code ever sees a buffer that becomes a result: which objects are the
// library's own C objects, writable windows handed only to them, and the
// streaming cipher the envelopes are written and read with (one pass over
// chunks that stay in the core's cache, the Base64 text coded chunk by chunk
// by the glue's coder straight into the envelope and out of it).
#pragma once

#include "glue.hpp"

#include <initializer_list>

namespace glue::seal {

// ---------------------------------------------------------------------------
// The library's own objects
// ---------------------------------------------------------------------------

// The class openssl.<sub>.<name> of the cryptography package's compiled
// binding (cryptography.hazmat.bindings._rust) as loaded in sys.modules; an
// empty object when the binding is not loaded or has no such class.
py::object library_class(const Call& c, const char* sub, const char* name);

// True when `obj` is an instance of exactly `cls` without an instance
// dictionary and each of `methods` resolves on `cls` to the class's own C
// method of that name: calling them runs the library's C code, never Python
// code, whatever was assigned elsewhere. `attrs` are getters (properties
// defined in C) that must be the class's own in the same way.
bool own_methods(const Call& c, py::handle obj, py::handle cls, std::initializer_list<const char*> methods,
                 std::initializer_list<const char*> attrs = {});

// True when `cipher` is the library's own AESGCM object (exact class, the
// class's own constructor) whose `methods` are the library's own.
bool library_aesgcm(const Call& c, py::handle cipher, std::initializer_list<const char*> methods);

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

// Writes the Base64 text of the exact bytes `data` at `out`
// (b64_text_size(len(data)) characters) with the glue's coder, past the
// caches when it is large.
void encode_into(const Call& c, py::handle data, char* out);

// ---------------------------------------------------------------------------
// Output written by the cipher
// ---------------------------------------------------------------------------

// cipher.encrypt(nonce, data, aad), written by the library's own
// encrypt_into straight into a new bytes object of
// before + len(data) + 16 + after bytes, at offset `before` (the caller
// fills the rest before the object is seen anywhere). Applies only when
// `cipher` is the library's own AESGCM with its own encrypt (which this
// stands in for) and encrypt_into (45 and later), `data` and `aad` are exact
// bytes or bytearray (aad also None) and the cipher reports every byte
// written; otherwise nothing observable has happened and the result is an
// empty object, so that the caller's cipher.encrypt gives the library's own
// result or error.
py::object aesgcm_encrypt_into(const Call& c, py::handle cipher, py::handle nonce, py::handle data,
                               py::handle aad, Py_ssize_t before, Py_ssize_t after);

// cipher.decrypt(nonce, data, aad), written by the library's own
// decrypt_into straight into a new bytes object of len(data) - 16 bytes,
// returned only once the tag has been verified. Applies only when `cipher`
// is the library's own AESGCM with its own decrypt (which this stands in
// for) and decrypt_into, `data` is exact bytes or bytearray or a memoryview
// of one, `aad` is None or exact bytes or bytearray, and the cipher opens
// the data and reports every byte written; otherwise, a refusal included
// (a tag that does not verify, say), nothing observable has happened and
// the result is an empty object, so that the caller's cipher.decrypt gives
// the library's own result or error.
py::object aesgcm_decrypt_into(const Call& c, py::handle cipher, py::handle nonce, py::handle data,
                               py::handle aad);

// ---------------------------------------------------------------------------
// Streaming AES-GCM with Base64 text
// ---------------------------------------------------------------------------

// Plaintext bytes per chunk of a streaming pass over n bytes: a multiple
// of 48 (of 3, so that its Base64 text stands alone, and of 16); an eighth
// of the data, between 48 KiB and 768 KiB: few enough chunks that the calls
// per chunk (a slice, a window, the cipher's own call: about 1.5 us) cost
// little beside the work, small enough that the chunk the cipher and the
// coder pass between them stays in the core's own cache (1 MiB here) while
// the data streams through, and that what a call holds for the moment stays
// well below the result's size (the C library gives memory back to the
// system when much more than that lies free after the call, and the next
// call faults it in again).
Py_ssize_t chunk_for(Py_ssize_t n);

// A new bytes object of n bytes for a large result. From the size at which
// the C library maps every allocation afresh (and the kernel faults in and
// zeroes each 4 KiB page of it on first write), the kernel is asked to back
// it with huge pages where it offers them, so that writing it costs one
// fault per 2 MiB.
py::object large_bytes(Py_ssize_t n);

// Writes the Base64 text of AES-GCM(key, nonce) over `data` with `aad`
// (None or bytes) as associated data (ciphertext followed by the 16-byte
// tag, what AESGCM(key).encrypt(nonce, data, aad) returns) at `out`:
// exactly b64_text_size(len(data) + 16) characters. `data`, `key`, `nonce`
// are exact bytes. One pass: the library's streaming encryptor
// (Cipher(AES(key), GCM(nonce)).encryptor()) writes each chunk into a
// private zero-filled bytearray and the glue's coder writes the chunk's
// text straight to `out` (past the caches for a large text); for large data
// the coder runs on a thread of its own, one chunk behind the cipher, which
// writes into a second buffer meanwhile; the thread touches only those
// buffers and `out`, never the interpreter, and has ended when this returns
// or raises. False when the streaming objects are not the library's own C
// objects (`out` is then to be written afresh).
bool encrypt_b64(const Call& c, py::handle key, py::handle nonce, py::handle data, py::handle aad, char* out);

enum class Opened {
    Plaintext,  // `out` holds the plaintext; the tag has been verified
    NotOwn,     // the streaming objects are not the library's own; nothing was read
    Refused,    // the text is not exact Base64 (nothing returned)
};

// The inverse for the Base64 text blob[start .. start + n) (blob an exact
// bytes): decoded chunk by chunk by the glue's exact decoder (what
// b64_decode_exact accepts, which is what pybase64's validating decoder
// accepts) into a private buffer that stays in the core's cache, fed from
// there to the library's streaming decryptor, the plaintext written once
// into the result, which is returned only after the tag (the last 16
// decoded bytes) has been verified. A tag that does not verify raises the
// library's InvalidTag. The text must decode to at least 16 bytes (else
// Refused).
Opened decrypt_b64(const Call& c, py::handle key, py::handle nonce, py::handle blob, Py_ssize_t start,
                   Py_ssize_t n, py::handle aad, py::object& out);

// True when blob[start .. start + n) is exact Base64 (the judgement
// decrypt_b64 makes), decoded chunk by chunk and dropped.
bool b64_valid(const Call& c, py::handle blob, Py_ssize_t start, Py_ssize_t n);

}  // namespace glue::seal
