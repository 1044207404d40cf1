// Byte-exact fast paths shared by the modules: the one Base64 coder
// (RFC 4648 standard alphabet, "=" padding, one line, strict decoding) and
// the one stand-in for json.loads that runs the json module's own C scanner.
// Each gives exactly what the library gives; anything outside its grammar is
// left to the library.
#pragma once

#include "glue.hpp"

#include <cstdint>
#include <string>

namespace glue::fast {

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

// Whether `fn` is pybase64's compiled function `name` (a C function of the
// loaded pybase64._pybase64 module under that name), not a stand-in set on
// the package: only then may it do the coding our own coder would do.
// Calls no Python code.
bool is_pybase64_native(PyObject* fn, const char* name);

// Characters of the Base64 text of n bytes; MemoryError when that does not
// fit a Py_ssize_t.
Py_ssize_t b64_text_size(Py_ssize_t n);

// The coder's kernels below call no Python code (they run without the GIL)
// and are chosen once by what the processor offers: b64_isa() is 0 (tables
// only), 1 (SSSE3), 2 (AVX2) or 3 (AVX-512 F, BW and VBMI). The environment
// variable HALVORA_B64_ISA (scalar, ssse3, avx2, avx512), read at load, may
// lower the choice, so that every kernel can be checked on one machine.
int b64_isa();

// Writes the b64_text_size(n) characters of the text of in[0..n). `out`
// may overlap `in` when `in` starts at least (n + 2) / 3 bytes after `out`
// (an in-place expansion).
void b64_encode_into(const unsigned char* in, Py_ssize_t n, char* out);

// The same text for output that is not read again soon (larger than the
// caches): whole 64-byte lines of it are written with streaming stores
// where the processor has the kernel for it, ordered before the call
// returns. No overlap.
void b64_encode_past_cache(const unsigned char* in, Py_ssize_t n, char* out);

// Decodes exact Base64 s[0..n) (the standard alphabet, n a multiple of four,
// at most two "=" and only at the very end) into out, which has room for
// n / 4 * 3 bytes; the number of bytes written (n / 4 * 3 less one per
// "="), or -1 when the text is not exact Base64 (out then holds anything).
Py_ssize_t b64_decode_into(const unsigned char* s, Py_ssize_t n, unsigned char* out);

// The text of the bytes of a buffer object (bytes, bytearray) as a new str.
py::object b64_encode_str(py::handle obj);

// Exact Base64 (alphabet only, length a multiple of four, at most two "="
// and only at the very end) decoded into new bytes; a null object, with no
// error pending, when the text is not exact Base64. `obj` is the str that
// holds the n ASCII characters s[0..n).
py::object b64_decode_exact(py::handle obj, const unsigned char* s, Py_ssize_t n);

// Why s[0..n) (ASCII) is not exact Base64, empty when it is: the words of
// the library's validating decoder (binascii, strict mode, as on 3.11:
// "Only base64 data is allowed", "Leading padding not allowed",
// "Discontinuous padding not allowed", "Excess data after padding",
// "Incorrect padding", "Invalid base64-encoded string: number of data
// characters (N) cannot be 1 more than a multiple of 4") where it refuses
// the text, and "Excess padding not allowed" for "=" after a whole group,
// which only the exact rule refuses.
std::string b64_refusal(const unsigned char* s, Py_ssize_t n);

// The one refusal of a text that is not exact Base64: raises ValueError
// with `prefix` and the reason (b64_refusal, or the library's own words for
// text that is not ASCII), the library's kind of error (binascii.Error, or
// ValueError for non-ASCII text) as its cause.
[[noreturn]] void raise_b64_refusal(py::handle text, const char* prefix);

// ---------------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------------

enum class Json {
    Value,    // `out` holds the value json.loads gives
    Refused,  // json.loads raises for this text (the error is not kept)
    Library,  // this path does not apply: ask json.loads itself
};

// json.loads(text) for an exact str, by the default decoder's own steps
// (a BOM refused, leading blanks, one value from the C scanner, trailing
// blanks, nothing else; plain ASCII text is read without the scanner, to
// the same value). Applies only while `json` is the interpreter's json
// module and loads, the default decoder's decode and raw_decode and its
// scanner are the library's own, by identity, the scanner with none of its
// hooks set; what that check finds is kept between calls, validated by
// glue::watch stamps of what it read, as the glue's name cache is. Errors
// not derived from Exception propagate.
Json json_loads_str(const Call& c, py::handle json, PyObject* text, py::object& out);

// The same for bytes holding a JSON object as UTF-8 (what json.loads
// reads as UTF-8: starting with "{" and no NUL at the second byte).
Json json_loads_utf8(const Call& c, py::handle json, PyObject* bytes, py::object& out);

// ---------------------------------------------------------------------------
// Lookups kept between calls
// ---------------------------------------------------------------------------

// What module_attr found last: identities and a stamp (glue::watch), no
// references.
struct AttrSeen {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* value = nullptr;
};

// getattr(module, name) for a module object; while the module's namespace
// is in the state `seen` recorded (its stamp current), the value
// found then is given again without a lookup. `name` a literal.
py::object module_attr(const Call& c, py::handle module, const char* name, AttrSeen& seen);

}  // namespace glue::fast
