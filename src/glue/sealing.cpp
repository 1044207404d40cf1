// Sealing with the library's AES-GCM (see sealing.hpp).
#include "sealing.hpp"

#include "fastpath.hpp"
#include "ops.hpp"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#if defined(_M_X64) || defined(_M_IX86) || defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GLUE_SEAL_PAUSE() _mm_pause()
#else
#define GLUE_SEAL_PAUSE() ((void)0)
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif


namespace glue::seal {

namespace {

PyTypeObject* as_type(py::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

// The descriptor `name` found on `t` (borrowed; no Python code runs).
PyObject* on_class(const Call& c, PyTypeObject* t, const char* name) { return _PyType_Lookup(t, c.name(name)); }

// True when `d` is a method defined in C by the class `t` itself under `name`.
bool own_method(PyObject* d, PyTypeObject* t, const char* name) {
    if (!d || Py_TYPE(d) != &PyMethodDescr_Type) return false;
    auto* m = reinterpret_cast<PyMethodDescrObject*>(d);
    return m->d_common.d_type == t && m->d_method && std::strcmp(m->d_method->ml_name, name) == 0;
}

bool own_getter(PyObject* d, PyTypeObject* t, const char* name) {
    if (!d || Py_TYPE(d) != &PyGetSetDescr_Type) return false;
    auto* g = reinterpret_cast<PyGetSetDescrObject*>(d);
    return g->d_common.d_type == t && g->d_getset && g->d_getset->get && std::strcmp(g->d_getset->name, name) == 0;
}

// The module `name` from sys.modules (a literal), or an empty object.
py::object loaded(const Call& c, const char* name) {
    PyObject* m = PyImport_GetModule(c.name(name));
    if (!m) absorb();
    return maybe(m);
}

// getattr(o, name) or an empty object when o has no such attribute.
py::object member(const Call& c, py::handle o, const char* name) { return attr_or(o, c.name(name), py::handle()); }

// The module `name` (a literal), imported when it is not loaded yet.
py::object module(const Call& c, const char* name) {
    py::object m = loaded(c, name);
    return m ? m : own(PyImport_ImportModule(name));
}

// Cipher(AES(key), GCM(nonce)), built as a caller of the library would.
py::object cipher_of(const Call& c, py::handle key, py::handle nonce) {
    py::object aes = call0(attr(c, module(c, "cryptography.hazmat.primitives.ciphers.algorithms"), "AES"), key);
    py::object gcm = call0(attr(c, module(c, "cryptography.hazmat.primitives.ciphers.modes"), "GCM"), nonce);
    return call0(attr(c, module(c, "cryptography.hazmat.primitives.ciphers"), "Cipher"), aes, gcm);
}

// o.<name>(args...) for a method already proven to be the class's own.
template <class... A>
py::object run(const Call& c, py::handle o, const char* name, const A&... args) {
    return method(c, o, name, args...);
}

// A slice view[start:stop] (a new memoryview on the same exporter).
py::object slice(py::handle view, Py_ssize_t start, Py_ssize_t stop) {
    return own(PySequence_GetSlice(view.ptr(), start, stop));
}

// A private bytearray of n zero bytes.
py::object zeroed(Py_ssize_t n) {
    py::object b = own(PyByteArray_FromStringAndSize(nullptr, n));
    std::memset(PyByteArray_AS_STRING(b.ptr()), 0, static_cast<size_t>(n));
    return b;
}

// The int a library method returned, as a size (-1 when it is anything else).
Py_ssize_t size_of(py::handle r) {
    if (!PyLong_CheckExact(r.ptr())) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(r.ptr());
    if (n == -1) absorb();
    return n;
}

// A writable memoryview of n bytes at p with no owner, handed to one call of
// a library C method. close() drops it and reports whether it was the only
// holder of that memory: when it was not (something kept the view, a view
// made from it, or a buffer of it), the memory must outlive every such
// holder, so the caller then keeps the object that owns it for ever.
class Window {
public:
    Window(char* p, Py_ssize_t n) : view_(own(PyMemoryView_FromMemory(p, n, PyBUF_WRITE))) {}
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    ~Window() { close(); }
    py::handle get() const { return view_; }
    bool close() {
        if (!view_) return alone_;
        auto* mv = reinterpret_cast<PyMemoryViewObject*>(view_.ptr());
        alone_ = Py_REFCNT(view_.ptr()) == 1 && mv->exports == 0 && mv->mbuf && mv->mbuf->exports == 1;
        if (alone_) {
            view_ = py::object();
        } else {
            view_.release();  // held by whoever kept it
        }
        return alone_;
    }

private:
    py::object view_;
    bool alone_ = true;
};

// Keeps `owner` alive for ever (a window into it escaped).
void keep_for_ever(py::object& owner) { owner.release(); }

// Up to N private zero-filled buffers of one size, each with a view and its
// memory: the chunk buffers of a streaming pass, which only the library's
// own C code gets a view of.
template <int N>
struct ChunkBuffers {
    py::object bufs[N], views[N];
    unsigned char* raws[N] = {};

    void make(int count, Py_ssize_t size) {
        for (int i = 0; i < count; ++i) {
            bufs[i] = zeroed(size);
            raws[i] = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(bufs[i].ptr()));
            views[i] = own(PyMemoryView_FromObject(bufs[i].ptr()));
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The library's own objects
// ---------------------------------------------------------------------------

py::object large_bytes(Py_ssize_t n) {
    py::object out = own(PyBytes_FromStringAndSize(nullptr, n));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr Py_ssize_t kHuge = 2 * 1024 * 1024;
    // glibc's largest threshold for mapping an allocation on its own.
    constexpr Py_ssize_t kMappedFrom = 32 * 1024 * 1024;
    if (n >= kMappedFrom) {
        const auto at = reinterpret_cast<uintptr_t>(PyBytes_AS_STRING(out.ptr()));
        const uintptr_t first = (at + kHuge - 1) & ~static_cast<uintptr_t>(kHuge - 1);
        const uintptr_t last = (at + static_cast<uintptr_t>(n)) & ~static_cast<uintptr_t>(kHuge - 1);
        // Only whole huge pages inside the object's own bytes; a refusal
        // just leaves the usual pages.
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    return out;
}

py::object library_class(const Call& c, const char* sub, const char* name) {
    py::object rust = loaded(c, "cryptography.hazmat.bindings._rust");
    if (!rust) return py::object();
    py::object openssl = member(c, rust, "openssl");
    if (!openssl) return py::object();
    py::object mod = member(c, openssl, sub);
    if (!mod) return py::object();
    py::object cls = member(c, mod, name);
    if (!cls || !PyType_Check(cls.ptr())) return py::object();
    return cls;
}

bool own_methods(const Call& c, py::handle obj, py::handle cls, std::initializer_list<const char*> methods,
                 std::initializer_list<const char*> attrs) {
    if (!cls || !PyType_Check(cls.ptr())) return false;
    PyTypeObject* t = as_type(cls);
    if (Py_TYPE(obj.ptr()) != t || t->tp_dictoffset != 0) return false;
    for (const char* m : methods)
        if (!own_method(on_class(c, t, m), t, m)) return false;
    for (const char* a : attrs)
        if (!own_getter(on_class(c, t, a), t, a)) return false;
    return true;
}

bool library_aesgcm(const Call& c, py::handle cipher, std::initializer_list<const char*> methods) {
    py::object cls = library_class(c, "aead", "AESGCM");
    if (!cls || !own_methods(c, cipher, cls, methods)) return false;
    // The constructor that made it: the class's own (not one assigned to it).
    PyObject* ctor = on_class(c, as_type(cls), "__new__");
    return ctor && PyCFunction_Check(ctor) && PyCFunction_GET_SELF(ctor) == cls.ptr();
}

// ---------------------------------------------------------------------------
// Output written by the cipher
// ---------------------------------------------------------------------------

namespace {

// An exact bytes or bytearray, or a memoryview of one (memoryview is a type
// no class derives from): its buffer is the interpreter's, so taking it
// runs no Python code and the size read from it is the cipher's.
bool plain_bytes(PyObject* o) { return PyBytes_CheckExact(o) || PyByteArray_CheckExact(o); }
bool plain_buffer(PyObject* o) {
    return plain_bytes(o) || (PyMemoryView_Check(o) && PyMemoryView_GET_BASE(o) && plain_bytes(PyMemoryView_GET_BASE(o)));
}

// The buffer of a plain_buffer object, held for the object's life: the
// data cannot change size meanwhile. ok() is false when it was refused.
class HeldBuffer {
public:
    explicit HeldBuffer(py::handle o) : ok_(PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) == 0) {
        if (!ok_) absorb();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (ok_) PyBuffer_Release(&view_);
    }
    bool ok() const { return ok_; }
    Py_ssize_t len() const { return view_.len; }

private:
    Py_buffer view_;
    bool ok_;
};

// cipher.<name>(nonce, data, aad, window) for the library's own one-shot
// method writing `len` bytes at `at` in the new bytes object `out`: true
// when it wrote all of them and kept no view of them. A refusal (an error
// derived from Exception) gives false, so that the caller's own method
// raises the library's error; when a view escaped, `out` lives for ever.
bool written_into(const Call& c, py::handle cipher, const char* name, py::handle nonce, py::handle data,
                  py::handle aad, py::object& out, Py_ssize_t at, Py_ssize_t len) {
    Window window(PyBytes_AS_STRING(out.ptr()) + at, len);
    py::object wrote;
    try {
        wrote = method(c, cipher, name, nonce, data, aad, window.get());
    } catch (py::error_already_set& e) {
        if (!window.close()) keep_for_ever(out);
        if (!is_exception(e)) throw;
        return false;
    }
    if (!window.close()) {
        keep_for_ever(out);
        return false;
    }
    return size_of(wrote) == len;
}

}  // namespace

py::object aesgcm_encrypt_into(const Call& c, py::handle cipher, py::handle nonce, py::handle data,
                               py::handle aad, Py_ssize_t before, Py_ssize_t after) {
    const bool plain_data = plain_bytes(data.ptr());
    const bool plain_aad = aad.is_none() || plain_bytes(aad.ptr());
    if (!plain_data || !plain_aad || !PyBytes_CheckExact(nonce.ptr())) return py::object();
    if (!library_aesgcm(c, cipher, {"encrypt", "encrypt_into"})) return py::object();

    HeldBuffer held(data);
    if (!held.ok() || held.len() > PY_SSIZE_T_MAX - 16 - before - after) return py::object();
    const Py_ssize_t sealed = held.len() + 16;
    py::object out = large_bytes(before + sealed + after);
    // A refusal (a nonce of another length, say): the caller's
    // cipher.encrypt raises the library's own error.
    if (!written_into(c, cipher, "encrypt_into", nonce, data, aad, out, before, sealed)) return py::object();
    return out;
}

py::object aesgcm_decrypt_into(const Call& c, py::handle cipher, py::handle nonce, py::handle data,
                               py::handle aad) {
    const bool plain_aad = aad.is_none() || plain_bytes(aad.ptr());
    if (!plain_buffer(data.ptr()) || !plain_aad || !PyBytes_CheckExact(nonce.ptr())) return py::object();
    if (!library_aesgcm(c, cipher, {"decrypt", "decrypt_into"})) return py::object();

    HeldBuffer held(data);
    if (!held.ok() || held.len() < 16) return py::object();
    const Py_ssize_t opened = held.len() - 16;
    py::object out = large_bytes(opened);
    // A refusal (a tag that does not verify, say): the caller's
    // cipher.decrypt raises the library's own error for it.
    if (!written_into(c, cipher, "decrypt_into", nonce, data, aad, out, 0, opened)) return py::object();
    return out;
}

// ---------------------------------------------------------------------------
// Streaming AES-GCM with Base64 text
// ---------------------------------------------------------------------------

namespace {

constexpr Py_ssize_t kMinChunk = 48 * 1024, kMaxChunk = 768 * 1024;
static_assert(kMinChunk % 48 == 0 && kMaxChunk % kMinChunk == 0, "a chunk's text must stand alone");

// From this much text on, the text is written past the caches: it is larger
// than a core's cache, so written the usual way every line of it would
// first be read from memory, only to be pushed out again.
constexpr Py_ssize_t kPastCacheFrom = 4 * 1024 * 1024;

// ---------------------------------------------------------------------------
// A second core for the coder
// ---------------------------------------------------------------------------
//
// For a large input the Base64 text is coded by a thread of its own beside
// the cipher, chunk by chunk through private buffers: while the cipher
// writes one, the coder reads another (sealing), or while the cipher reads
// one, the coder decodes the next text into another (opening). The thread
// only ever touches raw memory that no Python code can see (the private
// buffers, the text of a result not returned yet, the bytes of an
// immutable envelope the call holds) and never the interpreter; it lives
// only for the one call: a Coder's destructor stops and joins it on every
// way out of the call, so that nothing is returned, raised or freed while
// it runs.

// From this many bytes of data on, the coding gets a thread of its own:
// below it starting and waking the thread (tens of microseconds when the
// other core is busy) costs about what the overlap gains.
constexpr Py_ssize_t kPipedFrom = 8 * 1024 * 1024;

// Plaintext bytes per chunk when piped: a multiple of 48, an eighth of the
// data, between 48 KiB and 384 KiB, so that the buffers in flight stay in a
// core's cache beside the data streaming through.
constexpr Py_ssize_t kMaxPipedChunk = 384 * 1024;
static_assert(kMaxPipedChunk % 48 == 0, "a chunk's text must stand alone");

// A count one thread raises and the other waits for; kQuit tells the waiter
// to stop.
constexpr int kQuit = INT_MAX;

// The value of `a` once it is at least `want` (or kQuit): a short spin, as
// the other side is usually a few microseconds away, then a sleep.
int await_count(const std::atomic<int>& a, int want) {
    int v = a.load(std::memory_order_acquire);
    for (int i = 0; v < want && i < 4096; ++i) {
        GLUE_SEAL_PAUSE();
        v = a.load(std::memory_order_acquire);
    }
    while (v < want) {
        a.wait(v, std::memory_order_acquire);
        v = a.load(std::memory_order_acquire);
    }
    return v;
}

void raise_count(std::atomic<int>& a, int v) {
    a.store(v, std::memory_order_release);
    a.notify_one();
}

// At most this many chunks are in flight between the two threads.
constexpr int kSlots = 4;

// The chunks of one call and the thread that codes them. Either side codes
// a chunk: whoever claims it first (the chunks are claimed in order), so
// that when the coder's thread gets no core (the machine busy with other
// work) the calling thread does the coding itself instead of waiting.
// `cipher` counts the chunks the cipher is done with (written when
// sealing, read when opening), which the coder's thread waits on;
// finished[k % kSlots] is k + 1 once chunk k is coded.
class Coder {
public:
    std::atomic<int> cipher{0}, claimed{0};
    std::atomic<int> finished[kSlots] = {};

    // True when this thread is the one to code chunk k (no one has yet).
    bool claim(int k) { return claimed.compare_exchange_strong(k, k + 1, std::memory_order_acq_rel); }
    void done(int k) { raise_count(finished[k % kSlots], k + 1); }
    // Waits until chunk k is coded by the other thread.
    void await_done(int k) const { await_count(finished[k % kSlots], k + 1); }
    // The cipher is done with chunk k.
    void passed(int k) { raise_count(cipher, k + 1); }

    Coder() = default;
    Coder(const Coder&) = delete;
    Coder& operator=(const Coder&) = delete;
    ~Coder() { stop(); }

    // Starts `body` on a thread of its own, which sleeps on `cipher`; false
    // (nothing started) when the system gives no thread.
    template <class F>
    bool start(F body) noexcept {
        try {
            thread_ = std::thread(std::move(body));
        } catch (...) {
            return false;
        }
        return true;
    }
    // Stops the thread (it finishes the chunk it is coding) and joins it.
    void stop() noexcept {
        if (!thread_.joinable()) return;
        raise_count(cipher, kQuit);
        thread_.join();
    }

private:
    std::thread thread_;
};

Py_ssize_t piped_chunk_for(Py_ssize_t n) {
    const Py_ssize_t c = n / 8 / 48 * 48;
    return c < kMinChunk ? kMinChunk : c > kMaxPipedChunk ? kMaxPipedChunk : c;
}

// The text of in[0..n) at out, past the caches when `past_cache`.
void encode(const unsigned char* in, Py_ssize_t n, char* out, bool past_cache) {
    if (past_cache) {
        glue::fast::b64_encode_past_cache(in, n, out);
    } else {
        glue::fast::b64_encode_into(in, n, out);
    }
}

}  // namespace

Py_ssize_t chunk_for(Py_ssize_t n) {
    const Py_ssize_t c = n / 8 / kMinChunk * kMinChunk;
    return c < kMinChunk ? kMinChunk : c > kMaxChunk ? kMaxChunk : c;
}

void encode_into(const Call&, py::handle data, char* out) {
    const auto* raw = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
    const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    encode(raw, n, out, n >= kPastCacheFrom);
}

namespace {

// The context's own update_into, bound, once the additional data (if any)
// is authenticated; empty when the context is not the library's own.
py::object library_update(const Call& c, py::handle ctx, py::handle aad) {
    py::object ctx_cls = library_class(c, "ciphers", "AEADEncryptionContext");
    if (!own_methods(c, ctx, ctx_cls, {"authenticate_additional_data", "update_into", "finalize"}, {"tag"}))
        return py::object();
    if (!aad.is_none()) run(c, ctx, "authenticate_additional_data", aad);
    return attr(c, ctx, "update_into");  // the class's own C method, bound
}

// The cipher writes each chunk into one of these buffers, small enough to
// stay in the core's cache, and our coder writes its text straight into
// `out` (on a second core for a large input, from the other buffer
// meanwhile); only the library's own C code (the context) ever gets a view
// of them.
class ChunkText {
public:
    ChunkText(Py_ssize_t n, char* out)
        : piped_(n >= kPipedFrom),
          step_(piped_ ? piped_chunk_for(n) : chunk_for(n)),
          past_cache_(n >= kPastCacheFrom),
          out_(out) {
        bufs_.make(piped_ ? 2 : 1, step_ + 32);
        if (piped_ && n / step_ < kQuit / 2) piped_ = start_coder();
        else piped_ = false;
    }

    Py_ssize_t step() const { return step_; }
    // The buffer for the next chunk (free once the text of the chunk two
    // before it is written), its view and its memory.
    int buffer() {
        if (!piped_) return 0;
        if (k_ >= 2) finish(k_ - 2);
        return k_ & 1;
    }
    py::handle view(int slot) const { return bufs_.views[slot]; }
    unsigned char* raw(int slot) const { return bufs_.raws[slot]; }
    // The text of the chunk in `slot` (len bytes), written here or handed
    // to the coder's thread.
    void code(int slot, Py_ssize_t len) {
        if (piped_) {
            jobs_[slot] = Job{len, out_};
            coder_.passed(k_);
        } else {
            encode(bufs_.raws[slot], len, out_, past_cache_);
        }
        out_ += step_ / 3 * 4;
        ++k_;
    }
    // Every chunk's text written; the coder's thread joined.
    void drain() {
        if (!piped_) return;
        if (k_ >= 2) finish(k_ - 2);
        finish(k_ - 1);
        coder_.stop();
    }

private:
    // Chunk k's text: bufs_.raws[k % 2][0 .. len) to at.
    struct Job {
        Py_ssize_t len;
        char* at;
    };

    bool start_coder() {
        return coder_.start([this]() noexcept {
            for (;;) {
                int k = coder_.claimed.load(std::memory_order_acquire);
                if (await_count(coder_.cipher, k + 1) == kQuit) return;
                if (!coder_.claim(k)) continue;  // the calling thread took it
                encode(bufs_.raws[k & 1], jobs_[k & 1].len, jobs_[k & 1].at, past_cache_);
                coder_.done(k);
            }
        });
    }
    // Chunk j's text written, by whichever thread claims it first.
    void finish(int j) {
        if (coder_.claim(j)) {
            encode(bufs_.raws[j & 1], jobs_[j & 1].len, jobs_[j & 1].at, past_cache_);
        } else {
            coder_.await_done(j);
        }
    }

    bool piped_;
    const Py_ssize_t step_;
    const bool past_cache_;
    char* out_;
    int k_ = 0;
    ChunkBuffers<2> bufs_;
    Job jobs_[2] = {};
    Coder coder_;  // last: its thread is joined before anything it touches goes
};

}  // namespace

bool encrypt_b64(const Call& c, py::handle key, py::handle nonce, py::handle data, py::handle aad, char* out) {
    py::object ctx = call0(attr(c, cipher_of(c, key, nonce), "encryptor"));
    py::object update = library_update(c, ctx, aad);
    if (!update) return false;
    const Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
    py::object input = own(PyMemoryView_FromObject(data.ptr()));
    ChunkText text(n, out);
    const Py_ssize_t step = text.step();
    Py_ssize_t pos = 0;
    while (n - pos > step) {
        const int slot = text.buffer();
        if (size_of(call0(update, slice(input, pos, pos + step), text.view(slot))) != step) return false;
        text.code(slot, step);
        pos += step;
    }
    const Py_ssize_t rest = n - pos;
    const int slot = text.buffer();
    if (size_of(call0(update, slice(input, pos, n), text.view(slot))) != rest) return false;
    py::object tail = run(c, ctx, "finalize");
    if (!PyBytes_CheckExact(tail.ptr()) || PyBytes_GET_SIZE(tail.ptr()) != 0) return false;
    py::object tag = attr(c, ctx, "tag");
    if (!PyBytes_CheckExact(tag.ptr()) || PyBytes_GET_SIZE(tag.ptr()) != 16) return false;
    std::memcpy(text.raw(slot) + rest, PyBytes_AS_STRING(tag.ptr()), 16);
    text.code(slot, rest + 16);
    text.drain();
    return true;
}

namespace {

// Where the chunks of a streamed text lie: n characters of Base64 for
// `plain` bytes of plaintext and the 16-byte tag, `pads` of them "=".
struct TextChunks {
    Py_ssize_t pads, plain, step, step_text;
};

// False when text[0..n) cannot be the text of at least the tag.
bool chunks_of(const char* text, Py_ssize_t n, TextChunks& t) {
    if (n % 4 != 0 || n < 24) return false;
    t.pads = (text[n - 1] == '=') + (text[n - 1] == '=' && text[n - 2] == '=');
    t.plain = n / 4 * 3 - t.pads - 16;
    if (t.plain < 0) return false;
    t.step = t.plain >= kPipedFrom ? piped_chunk_for(t.plain) : chunk_for(t.plain);
    t.step_text = t.step / 3 * 4;
    return true;
}

// Decodes the chunk text[s..e) of a text of n characters into out: true
// when it is exact Base64 and the part of a whole exact text it stands for
// (padding only in the last chunk), with `got` the bytes written.
bool decode_chunk(const char* text, Py_ssize_t s, Py_ssize_t e, Py_ssize_t n, const TextChunks& t,
                  unsigned char* out, Py_ssize_t& got) {
    const Py_ssize_t want = e < n ? t.step : (e - s) / 4 * 3 - t.pads;
    got = glue::fast::b64_decode_into(reinterpret_cast<const unsigned char*>(text) + s, e - s, out);
    return got == want;
}

// Each chunk of the text is decoded into one of these private buffers,
// small enough to stay in the core's cache while the cipher reads it; only
// the library's own C code (the context) gets a view of them. For a large
// text the decoding runs on a second core, up to kSlots - 1 chunks ahead of
// the cipher.
class ChunkPlain {
public:
    ChunkPlain(const char* text, Py_ssize_t n, const TextChunks& t)
        : text_(text),
          n_(n),
          t_(t),
          chunks_((n + t.step_text - 1) / t.step_text),
          piped_(t.plain >= kPipedFrom && chunks_ < kQuit / 2) {
        bufs_.make(piped_ ? kSlots : 1, t.step + 64);
        if (piped_) piped_ = start_coder();
    }

    int chunks() const { return static_cast<int>(chunks_); }
    // Chunk k decoded, by whichever thread claimed it first: false when it
    // is not exact Base64 (the part of an exact text it stands for), else
    // with `got` the bytes in raw(k).
    bool decoded(int k, Py_ssize_t& got) {
        if (!piped_ || coder_.claim(k)) {
            decode(k);
        } else {
            coder_.await_done(k);
        }
        got = got_[slot(k)];
        return ok_[slot(k)];
    }
    py::handle view(int k) const { return bufs_.views[slot(k)]; }
    const unsigned char* raw(int k) const { return bufs_.raws[slot(k)]; }
    // The cipher has read chunk k: its buffer may take the next one.
    void passed(int k) {
        if (piped_) coder_.passed(k);
    }

private:
    int slot(int k) const { return piped_ ? k % kSlots : 0; }
    void decode(int k) {
        const Py_ssize_t s = static_cast<Py_ssize_t>(k) * t_.step_text;
        const Py_ssize_t e = n_ - s > t_.step_text ? s + t_.step_text : n_;
        ok_[slot(k)] = decode_chunk(text_, s, e, n_, t_, bufs_.raws[slot(k)], got_[slot(k)]);
    }
    bool start_coder() {
        return coder_.start([this]() noexcept {
            for (;;) {
                const int k = coder_.claimed.load(std::memory_order_acquire);
                if (k >= chunks_) return;
                // Chunk k's buffer is free once the cipher has read chunk k - kSlots.
                if (await_count(coder_.cipher, k - kSlots + 1) == kQuit) return;
                if (!coder_.claim(k)) continue;  // the calling thread took it
                decode(k);
                coder_.done(k);
            }
        });
    }

    const char* text_;
    const Py_ssize_t n_;
    const TextChunks t_;
    const Py_ssize_t chunks_;
    bool piped_;
    ChunkBuffers<kSlots> bufs_;
    Py_ssize_t got_[kSlots] = {};
    bool ok_[kSlots] = {};
    Coder coder_;  // last: its thread is joined before anything it touches goes
};

}  // namespace

Opened decrypt_b64(const Call& c, py::handle key, py::handle nonce, py::handle blob, Py_ssize_t start,
                   Py_ssize_t n, py::handle aad, py::object& out) {
    const char* text = PyBytes_AS_STRING(blob.ptr()) + start;
    TextChunks t;
    if (!chunks_of(text, n, t)) return Opened::Refused;
    const Py_ssize_t plain = t.plain;

    py::object ctx = call0(attr(c, cipher_of(c, key, nonce), "decryptor"));
    py::object ctx_cls = library_class(c, "ciphers", "AEADDecryptionContext");
    if (!own_methods(c, ctx, ctx_cls, {"authenticate_additional_data", "update_into", "finalize_with_tag"}))
        return Opened::NotOwn;
    if (!aad.is_none()) run(c, ctx, "authenticate_additional_data", aad);
    py::object update = attr(c, ctx, "update_into");  // the class's own C method, bound

    py::object result = large_bytes(plain);
    char* dst = PyBytes_AS_STRING(result.ptr());
    ChunkPlain chunks(text, n, t);
    // The cipher wants 15 bytes of room beyond what it writes: the last few
    // bytes of the plaintext go through this small private buffer.
    py::object spare = zeroed(64);
    py::object spare_view = own(PyMemoryView_FromObject(spare.ptr()));
    unsigned char tag[16];
    Py_ssize_t tagged = 0, fed = 0;
    for (int k = 0; k < chunks.chunks(); ++k) {
        Py_ssize_t got = 0;
        if (!chunks.decoded(k, got)) return Opened::Refused;
        py::handle decoded_view = chunks.view(k);
        const unsigned char* raw = chunks.raw(k);
        const Py_ssize_t feed = got < plain - fed ? got : plain - fed;
        // Straight into the result as far as it has room for; the rest (at
        // most 15 bytes) through the spare buffer.
        const Py_ssize_t room = plain - fed - 15;
        const Py_ssize_t direct = room <= 0 ? 0 : room < feed ? room : feed;
        if (direct > 0) {
            py::object input = slice(decoded_view, 0, direct);
            Window window(dst + fed, plain - fed);
            const Py_ssize_t wrote = size_of(call0(update, input, window.get()));
            if (!window.close()) {
                keep_for_ever(result);
                return Opened::NotOwn;
            }
            if (wrote != direct) return Opened::NotOwn;
            fed += direct;
        }
        if (feed > direct) {
            const Py_ssize_t rest = feed - direct;
            py::object input = slice(decoded_view, direct, feed);
            if (size_of(call0(update, input, spare_view)) != rest) return Opened::NotOwn;
            std::memcpy(dst + fed, PyByteArray_AS_STRING(spare.ptr()), static_cast<size_t>(rest));
            fed += rest;
        }
        const Py_ssize_t extra = got - feed;
        if (extra > 16 - tagged) return Opened::Refused;
        std::memcpy(tag + tagged, raw + feed, static_cast<size_t>(extra));
        tagged += extra;
        chunks.passed(k);
    }
    if (fed != plain || tagged != 16) return Opened::Refused;
    py::object tag_bytes = own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(tag), 16));
    // Raises the library's InvalidTag when the data or the tag was changed.
    py::object tail = run(c, ctx, "finalize_with_tag", tag_bytes);
    if (!PyBytes_CheckExact(tail.ptr()) || PyBytes_GET_SIZE(tail.ptr()) != 0) return Opened::NotOwn;
    out = std::move(result);
    return Opened::Plaintext;
}

bool b64_valid(const Call&, py::handle blob, Py_ssize_t start, Py_ssize_t n) {
    const char* text = PyBytes_AS_STRING(blob.ptr()) + start;
    if (n % 4 != 0) return false;
    if (n == 0) return true;
    // The same judgement as decrypt_b64's, in the same chunks, into a
    // scratch buffer.
    const Py_ssize_t pads = (text[n - 1] == '=') + (text[n - 1] == '=' && text[n - 2] == '=');
    const Py_ssize_t plain = n / 4 * 3 - pads - 16;
    TextChunks t{pads, plain, chunk_for(plain), chunk_for(plain) / 3 * 4};
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[static_cast<size_t>(t.step + 64)]);
    for (Py_ssize_t s = 0; s < n; s += t.step_text) {
        const Py_ssize_t e = s + t.step_text < n ? s + t.step_text : n;
        Py_ssize_t got = 0;
        if (!decode_chunk(text, s, e, n, t, scratch.get(), got)) return false;
    }
    return true;
}

}  // namespace glue::seal
