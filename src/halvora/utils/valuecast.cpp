// halvora.utils.valuecast: tolerant conversion of untrusted input values.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

#include <datetime.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

using glue::failed;
using glue::failed_absorbing;
using glue::ok;

// The parameters: every method takes `value` first; fDate's second is
// `fmt`, fEnum's `choices`.
enum { VALUE, FMT, CHOICES = FMT };

// `except (ValueError, TypeError): return (False, None)` for the pending
// error; anything else goes on.
py::object failed_value_or_type() {
    return failed_absorbing(PyErr_ExceptionMatches(PyExc_ValueError) ? PyExc_ValueError : PyExc_TypeError);
}

bool num_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// int(text) for plain ASCII text, to the letter of the interpreter's base-10
// grammar (surrounding " \t\n\v\f\r", a sign, digits with single
// underscores between them). 1: parsed into `out`; 0: not an integer
// literal; -1: too long for the fast path (the interpreter decides).
int ascii_int(PyObject* text, long long& out) {
    // The text must be ASCII, as it is read one byte per character. `out` is written only when the
    // result is 1.
    const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), i = 0;
    while (n > 0 && num_space(s[n - 1])) --n;
    while (i < n && num_space(s[i])) ++i;
    bool neg = false;
    // Takes a single sign. In "+-5" the '-' then reaches the digit loop and is refused there.
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // Empty text, blanks alone and a lone sign end here.
    if (i >= n) return 0;
    long long v = 0;
    int digits = 0;
    bool prev_digit = false;
    for (; i < n; ++i) {
        char ch = s[i];
        if (ch >= '0' && ch <= '9') {
            // Eighteen significant digits fit in a long long, so neither the step below nor the
            // final negation can overflow. A nineteenth returns -1 before the rest of the text has
            // been looked at, so -1 says nothing about its validity.
            if (digits >= 18) return -1;
            v = v * 10 + (ch - '0');
            // Leading zeros leave v at 0 and are not counted, so "0007" uses up one digit of the
            // limit.
            if (v) ++digits;
            prev_digit = true;
        } else if (ch == '_' && prev_digit && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9') {
            // An underscore passes only between two digits: "1_000" gives 1000, while "_1", "1_"
            // and "1__0" return 0.
            prev_digit = false;
        } else {
            return 0;
        }
    }
    if (!prev_digit) return 0;
    out = neg ? -v : v;
    return 1;
}

py::object f_int(glue::Call& c) {
    PyObject* v = c[VALUE].ptr();
    py::object conv = c.g("int");
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v) &&
        conv.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        long long n;
        int r = ascii_int(v, n);
        if (r == 0) return failed();
        if (r == 1) {
            PyObject* out = PyLong_FromLongLong(n);
            if (!out) throw py::error_already_set();
            return ok(out);
        }
    }
    PyObject* r = conv.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)
                      ? PyNumber_Long(v)
                      : PyObject_CallOneArg(conv.ptr(), v);
    if (!r) return failed_value_or_type();
    return ok(r);
}

// float(text) for the plain decimal spellings that one exact operation
// rounds correctly: an optional sign, at most 15 digits with at most one
// point among them (at least one digit), an optional exponent "e"/"E" with
// an optional sign and digits, the scale within 22 powers of ten.
// 1: parsed into `out`; 0: anything else (longer or larger spellings,
// underscores, inf/nan), for the interpreter's own parser to read.
int plain_decimal(const char* s, const char* end, double& out) {
    // Exact powers of ten: with at most 15 digits the digits are an exact
    // double too, and one multiplication or division rounds once,
    // correctly (the classic fast path of decimal parsing).
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    auto is_digit = [](char ch) { return static_cast<unsigned char>(ch - '0') < 10; };
    const char* p = s;
    const bool neg = *p == '-';
    if (neg || *p == '+') ++p;
    const char* num = p;
    uint64_t mant = 0;  // wraps past 19 digits; used only up to 15
    while (p < end && is_digit(*p)) mant = mant * 10 + static_cast<unsigned>(*p++ - '0');
    Py_ssize_t digits = p - num, frac = 0;
    if (p < end && *p == '.') {
        const char* f = ++p;
        while (p < end && is_digit(*p)) mant = mant * 10 + static_cast<unsigned>(*p++ - '0');
        frac = p - f;
        digits += frac;
    }
    if (!digits) return 0;
    long long scale = -frac;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool eneg = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) ++p;
        const char* exp = p;
        long long e = 0;
        while (p < end && is_digit(*p)) {
            if (e < 1000000) e = e * 10 + (*p - '0');
            ++p;
        }
        if (p == exp) return 0;
        scale += eneg ? -e : e;
    }
    if (p != end) return 0;
    if (digits > 15 || scale < -22 || scale > 22) return 0;
    double d = static_cast<double>(mant);
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    out = neg ? -d : d;
    return 1;
}

py::object f_float(glue::Call& c) {
    PyObject* v = c[VALUE].ptr();
    py::object conv = c.g("float");
    PyObject* r;
    if (conv.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
        if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
            // The interpreter's own steps for ASCII text: strip, then the
            // whole rest must be one number.
            const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(v));
            Py_ssize_t n = PyUnicode_GET_LENGTH(v), i = 0;
            while (n > 0 && num_space(s[n - 1])) --n;
            while (i < n && num_space(s[i])) ++i;
            if (i == n) return failed();
            double d;
            if (plain_decimal(s + i, s + n, d)) {
                PyObject* out = PyFloat_FromDouble(d);
                if (!out) throw py::error_already_set();
                return ok(out);
            }
            if (!memchr(s + i, '_', n - i) && !memchr(s + i, 0, n - i)) {
                // Other spellings without underscores (long or large
                // decimals, inf, nan): the interpreter's own correctly
                // rounded parser, PyOS_string_to_double, over the whole rest.
                std::string buf(s + i, n - i);
                char* end = nullptr;
                d = PyOS_string_to_double(buf.c_str(), &end, nullptr);
                if (d == -1.0 && PyErr_Occurred()) return failed_value_or_type();
                if (end != buf.c_str() + buf.size()) return failed();
                PyObject* out = PyFloat_FromDouble(d);
                if (!out) throw py::error_already_set();
                return ok(out);
            }
        }
        r = PyUnicode_CheckExact(v) ? PyFloat_FromString(v) : PyNumber_Float(v);
    } else {
        r = PyObject_CallOneArg(conv.ptr(), v);
    }
    if (!r) return failed_value_or_type();
    return ok(r);
}

// The C API's comparison covers the whole text, NULs included.
bool is_word(PyObject* s, const char* const* words) {
    for (; *words; ++words)
        if (PyUnicode_CompareWithASCIIString(s, *words) == 0) return true;
    return false;
}

py::object f_bool(glue::Call& c) {
    static const char* const kTrue[] = {"1", "true", "yes", "y", nullptr};
    static const char* const kFalse[] = {"0", "false", "no", "n", nullptr};
    PyObject* v = c[VALUE].ptr();
    if (PyBool_Check(v)) return ok(Py_NewRef(v));
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v)) {
        // strip() and lower() of plain ASCII text, done in place.
        const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(v));
        Py_ssize_t n = PyUnicode_GET_LENGTH(v), i = 0;
        auto space = [](char ch) { return num_space(ch) || (ch >= 0x1c && ch <= 0x1f); };
        while (n > 0 && space(s[n - 1])) --n;
        while (i < n && space(s[i])) ++i;
        char word[8];
        Py_ssize_t len = n - i;
        if (len <= 0 || len > 5) return failed();
        for (Py_ssize_t k = 0; k < len; ++k) {
            char ch = s[i + k];
            word[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
        }
        // Compared with its length: a NUL inside the text is a character
        // like any other ("0\0" is no word).
        const std::string_view got(word, static_cast<size_t>(len));
        for (const char* const* w = kTrue; *w; ++w)
            if (got == *w) return ok(Py_NewRef(Py_True));
        for (const char* const* w = kFalse; *w; ++w)
            if (got == *w) return ok(Py_NewRef(Py_False));
        return failed();
    }
    if (PyUnicode_Check(v)) {
        py::object keep = glue::method(c, glue::method(c, v, "strip"), "lower");
        PyObject* low = keep.ptr();
        if (PyUnicode_CheckExact(low)) {
            if (is_word(low, kTrue)) return ok(Py_NewRef(Py_True));
            if (is_word(low, kFalse)) return ok(Py_NewRef(Py_False));
            return failed();
        }
        // A str subclass may define its own equality: ask the word sets.
        for (int truth = 1; truth >= 0; --truth) {
            const char* const* words = truth ? kTrue : kFalse;
            py::set set;
            for (const char* const* w = words; *w; ++w) set.add(py::str(*w));
            int has = PySet_Contains(set.ptr(), low);
            if (has < 0) throw py::error_already_set();
            if (has) return ok(Py_NewRef(truth ? Py_True : Py_False));
        }
        return failed();
    }
    if (PyLong_Check(v) || PyFloat_Check(v)) return ok(Py_NewRef(glue::truth(v) ? Py_True : Py_False));
    return failed();
}

bool ascii_digit(Py_UCS4 ch) { return ch >= '0' && ch <= '9'; }

// strptime(text, "%Y-%m-%d") for ASCII text, to the letter of the
// standard library's pattern (month 1[0-2]|0[1-9]|[1-9], day
// 3[01]|[12]\d|0[1-9]|[1-9]| [1-9], nothing after it). Returns 1 with the
// fields, 0 when the text does not match, -1 when it is not plain ASCII
// (the caller then takes the library's own path).
int parse_iso_date(PyObject* text, int& y, int& m, int& d) {
    if (!PyUnicode_IS_ASCII(text)) return -1;
    const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), i = 0;
    // The shortest match is "2024-1-5" with eight characters. This check also covers the fixed
    // reads of the year and the first '-'.
    if (n < 8) return 0;
    for (; i < 4; ++i)
        if (!ascii_digit(s[i])) return 0;
    y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    if (s[i++] != '-') return 0;
    // Two digits are tried before one. "2024-1-5" falls to the single digit branch; in
    // "2024-13-01" that branch takes 1 as the month and the '3' then fails the test for '-'.
    if (i + 1 < n && ((s[i] == '1' && s[i + 1] >= '0' && s[i + 1] <= '2') ||
                      (s[i] == '0' && s[i + 1] >= '1' && s[i + 1] <= '9'))) {
        m = (s[i] - '0') * 10 + (s[i + 1] - '0');
        i += 2;
    } else if (i < n && s[i] >= '1' && s[i] <= '9') {
        m = s[i] - '0';
        i += 1;
    } else {
        return 0;
    }
    if (i >= n || s[i++] != '-') return 0;
    // The day must use up all that is left, so three or more characters here return 0.
    Py_ssize_t rest = n - i;
    if (rest == 2) {
        char a = s[i], b = s[i + 1];
        // Checks the shape only: "2024-02-31" returns 1 with d = 31, and valid_date has to turn it
        // down.
        if ((a == '3' && (b == '0' || b == '1')) || ((a == '1' || a == '2') && ascii_digit(b)) ||
            (a == '0' && b >= '1' && b <= '9')) {
            d = (a - '0') * 10 + (b - '0');
            return 1;
        }
        // A blank before a single digit is part of the library's pattern: "2024-01- 5" gives day
        // 5.
        if (a == ' ' && b >= '1' && b <= '9') {
            d = b - '0';
            return 1;
        }
        return 0;
    }
    if (rest == 1 && s[i] >= '1' && s[i] <= '9') {
        d = s[i] - '0';
        return 1;
    }
    return 0;
}

bool valid_date(int y, int m, int d) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Four digits allow year 0, which Python dates do not have. The month test must also come
    // before kDays is indexed.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    int md = kDays[m - 1];
    // 2024 and 2000 are leap years, 1900 is not: it divides by 100 but not by 400.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) md = 29;
    return d <= md;
}

py::object f_date(glue::Call& c) {
    PyObject* v = c[VALUE].ptr();
    PyObject* fmt = c[FMT].ptr();
    py::object date_cls = c.g("date");
    int is = PyObject_IsInstance(v, date_cls.ptr());
    if (is < 0) return failed_absorbing();
    if (is) return ok(Py_NewRef(v));
    py::object owned = glue::try_str(c, v);
    if (!owned) return failed_absorbing();
    PyObject* text = owned.ptr();
    py::object dt_cls = c.g("datetime");
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    if (dt_cls.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) &&
        PyUnicode_CheckExact(fmt) && PyUnicode_CompareWithASCIIString(fmt, "%Y-%m-%d") == 0 &&
        PyUnicode_CheckExact(text)) {
        int y, m, d;
        int r = parse_iso_date(text, y, m, d);
        if (r == 0) return failed();
        if (r == 1) {
            if (!valid_date(y, m, d)) return failed();
            PyObject* out = PyDate_FromDate(y, m, d);
            if (!out) return failed_absorbing();
            return ok(out);
        }
    }
    py::object parsed = glue::try_method(c, dt_cls, "strptime", owned, c[FMT]);
    if (!parsed) return failed_absorbing();
    py::object day = glue::try_method(c, parsed, "date");
    if (!day) return failed_absorbing();
    return ok(std::move(day));
}

py::object f_enum(glue::Call& c) {
    py::object text = glue::try_str(c, c[VALUE]);
    if (!text) return failed_absorbing();
    py::object stripped = glue::try_method(c, text, "strip");
    if (!stripped) return failed_absorbing();
    int has = PySequence_Contains(c[CHOICES].ptr(), stripped.ptr());
    if (has < 0) return failed_absorbing();
    if (!has) return failed();
    return ok(std::move(stripped));
}

py::object f_json(glue::Call& c) {
    PyObject* v = c[VALUE].ptr();
    if (PyDict_Check(v)) return ok(Py_NewRef(v));
    py::object json = c.g("json");
    // The library's own decoder, unless someone swapped the module or its
    // loads (then theirs is called).
    glue::fast::Json how = glue::fast::Json::Library;
    if (PyUnicode_CheckExact(v)) {
        py::object value;
        how = glue::fast::json_loads_str(c, json, v, value);
        if (how == glue::fast::Json::Value) return ok(std::move(value));
        if (how == glue::fast::Json::Refused) return failed();
    }
    py::object out = glue::try_call0(glue::attr(c, json, "loads"), c[VALUE]);
    if (!out) return failed_absorbing();
    return ok(std::move(out));
}

}  // namespace

// The converters look up json, datetime and date by these names at call time, so renaming an
// attribute here means changing the lookups too.
HALVORA_MODULE(valuecast) {
    m.attr("json") = glue::import("json");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("datetime") = glue::import_from("datetime", "datetime");
    m.attr("date") = glue::import_from("datetime", "date");

    m.attr("ValueCast") = glue::make_class(m, "ValueCast", py::tuple(), [&](py::object ns) {
        // The converters are static methods, so c[0] is the value itself and not an instance.
        ns["fInt"] = glue::staticmethod(glue::function(
            m, "ValueCast.fInt", "(value: Any) -> tuple[bool, Optional[int]]", f_int,
            "尝试将 value 转换为整数。\n\n"
            "Args:\n    value (Any): 任意输入值（整数、浮点数、文本、字节等）。\n\n"
            "Returns:\n    tuple[bool, Optional[int]]: 成功时为 (True, 整数)，失败时为 (False, None)。"));
        ns["fFloat"] = glue::staticmethod(glue::function(
            m, "ValueCast.fFloat", "(value: Any) -> tuple[bool, Optional[float]]", f_float,
            "尝试将 value 转换为浮点数。\n\n"
            "Args:\n    value (Any): 任意输入值（数字、文本、字节等）。\n\n"
            "Returns:\n    tuple[bool, Optional[float]]: 成功时为 (True, 浮点数)，失败时为 (False, None)。"));
        ns["fBool"] = glue::staticmethod(glue::function(
            m, "ValueCast.fBool", "(value: Any) -> tuple[bool, Optional[bool]]", f_bool,
            "尝试将 value 转换为布尔值。\n\n"
            "Args:\n    value (Any): 布尔值、数字或文本（1/true/yes/y 与 0/false/no/n，不区分大小写）。\n\n"
            "Returns:\n    tuple[bool, Optional[bool]]: 成功时为 (True, 布尔值)，失败时为 (False, None)。"));
        ns["fDate"] = glue::staticmethod(glue::function(
            m, "ValueCast.fDate", "(value: Any, fmt: str = '%Y-%m-%d') -> tuple[bool, Optional[date]]",
            f_date,
            "尝试按指定格式解析日期。\n\n"
            "Args:\n    value (Any): date/datetime 对象，或其文本形式可按 fmt 解析的值。\n"
            "    fmt (str): strptime 格式，默认 \"%Y-%m-%d\"。\n\n"
            "Returns:\n    tuple[bool, Optional[date]]: 成功时为 (True, 日期)，失败时为 (False, None)。"));
        ns["fEnum"] = glue::staticmethod(glue::function(
            m, "ValueCast.fEnum", "(value: Any, choices: set[str] | list[str]) -> tuple[bool, Optional[str]]",
            f_enum,
            "校验值是否在允许集合内（用于枚举字段）。\n\n"
            "Args:\n    value (Any): 任意输入值，取其去除首尾空白的文本形式。\n"
            "    choices (set[str] | list[str]): 允许的取值集合。\n\n"
            "Returns:\n    tuple[bool, Optional[str]]: 命中时为 (True, 文本)，否则为 (False, None)。"));
        ns["fJSON"] = glue::staticmethod(glue::function(
            m, "ValueCast.fJSON", "(value: Any) -> tuple[bool, Optional[dict]]", f_json,
            "尝试解析为 JSON 对象。\n\n"
            "Args:\n    value (Any): dict（原样返回）或 JSON 文本/字节。\n\n"
            "Returns:\n    tuple[bool, Optional[dict]]: 成功时为 (True, 解析结果)，失败时为 (False, None)。"));
    });
}
