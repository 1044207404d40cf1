// The one writer of JSON text for the plain values the modules write, in
// place of json.dumps while the json module is the library's own.
//
//   py::object text = glue::json::dumps(c, c.g("json"), value, glue::json::Seps::Compact);
//
// writes what json.dumps(value, separators=(",", ":")) gives: the writer's
// text when every part of `value` is plain and json.dumps with everything it
// calls is provably the library's, else json.dumps itself, called as Python
// code calls it. A front end that shapes the text itself (members one by
// one, Base64 members it codes into the result) uses library_dumps, the
// Writer and call_dumps.
#pragma once

#include "glue.hpp"

#include <cstddef>

namespace glue::json {

// What a caller passes json.dumps beside the value: nothing (items joined by
// ", ", keys followed by ": ", json.dumps then running its default encoder),
// or separators=(",", ":"). Every other argument stays at its default
// (ensure_ascii on, no sort_keys, allow_nan, check_circular).
enum class Seps { Default, Compact };

// Whether json.dumps(value) (Seps::Default) or json.dumps(value,
// separators=(",", ":")) (Seps::Compact), called on `json` as Python code
// calls it, runs the library's own code: `json` is the module loaded as
// "json"; dumps (its code and keyword defaults), the JSONEncoder class (its
// metaclass, creation, methods and class attributes), the C encoder maker,
// the C string escaper and the builtins that encode calls are the library's
// originals, by identity (glue::is_library_function(c, json, "json",
// "dumps")); and for Seps::Default json._default_encoder is an exact
// JSONEncoder holding the default settings and nothing else. Runs no Python
// code; what it finds is kept between calls as identities under
// glue::watch stamps.
bool library_dumps(const Call& c, py::handle json, Seps seps);

// json.dumps(value) or json.dumps(value, separators=(",", ":")) as Python
// code calls it: whatever json.dumps is now, its result or error.
py::object call_dumps(const Call& c, py::handle json, py::handle value, Seps seps);

// json.dumps(value[, separators=(",", ":")]): the Writer's text while
// library_dumps holds and `value` is plain, call_dumps otherwise.
py::object dumps(const Call& c, py::handle json, py::handle value, Seps seps);

// Writes the text json.dumps gives (ensure_ascii: every character outside
// printable ASCII escaped, so the text is ASCII) for plain values: None,
// True, False, an exact int within 64 bits, an exact finite float (its
// repr), an exact str, exact lists and tuples, exact dicts with exact str
// keys, nested at most kDepth deep and within the interpreter's recursion
// budget. Anything else (subclasses, other key types, bigger ints, NaN and
// the infinities, deeper nesting and so cycles) makes a step answer false:
// the text is then unfinished and the caller asks json.dumps. Reads the
// values without running Python code and keeps no reference to them.
class Writer {
public:
    static constexpr int kDepth = 32;
    static constexpr int kHoles = 6;

    explicit Writer(Seps seps);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The whole text: one value.
    bool value(py::handle v);

    // Or an object written member by member, in the order given:
    // begin(), member() and hole() calls, end().
    bool begin();
    bool member(py::handle key, py::handle v);  // false unless key is an exact str
    bool member(const char* key, py::handle v);  // key: ASCII text
    bool member(const char* key, const char* text);  // the str of ASCII text
    // A str member whose n characters, all printable ASCII other than '"'
    // and '\' (Base64 text, say), the caller writes into the result at
    // hole_at() of the answer; -1 when no more fit.
    int hole(const char* key, Py_ssize_t n);
    bool end();

    // Characters of the result, holes included; MemoryError when that
    // does not fit a Py_ssize_t.
    Py_ssize_t size() const;
    // Where the characters of hole i start in the result.
    Py_ssize_t hole_at(int i) const;
    // Writes the size() characters of the result into out, the holes left
    // as they are.
    void copy_into(char* out) const;
    // The result as a str or as bytes (its UTF-8, the same characters);
    // only for a text without holes.
    py::object str() const;
    py::object bytes() const;

private:
    bool write(PyObject* v, int depth);
    bool text(PyObject* s);
    void ascii_text(const char* s, size_t n);
    bool key(const char* k);
    bool enter();
    void leave();
    char* room(size_t n);
    void put(char ch) { *room(1) = ch; ++n_; }
    void put(const char* s, size_t n);
    void grow(size_t n);

    void item_sep();
    void key_sep();

    bool compact_;
    char* p_;
    size_t n_ = 0, cap_;
    int entered_ = 0;  // recursion levels taken, given back at the end
    bool first_ = true, failed_ = false;
    int nholes_ = 0;
    size_t hole_text_[kHoles];  // where each hole lies in the text
    Py_ssize_t hole_len_[kHoles];
    char small_[512];
};

namespace detail {
// Whether dict d holds exactly the settings of a default JSONEncoder
// (skipkeys, ensure_ascii, check_circular, allow_nan, sort_keys, indent)
// with their default values, and, with `call` set, also cls, separators
// and default: json.dumps's keyword defaults. Runs no Python code.
bool default_settings(PyObject* d, bool call);
}  // namespace detail

}  // namespace glue::json
