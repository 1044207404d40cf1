// halvora.message.message: the message class of the Redis queue.
//
// A message is an ordinary object whose public instance attributes are its
// fields: `text`, `priority`, `msg_id` and whatever extra keywords it was
// built with, in that order. Its JSON text is the object of those fields as
// the json module writes it by default, so any program can read it back.
#include "fastpath.hpp"
#include "glue.hpp"
#include "ops.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

constexpr int kMaxDepth = 64;

// Public field names: no leading underscore, and nothing that would hide
// the class's own model_* methods.
bool is_field_name(PyObject* key) {
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) == 0) return false;
    if (PyUnicode_READ_CHAR(key, 0) == '_') return false;
    return PyUnicode_Tailmatch(key, py::str("model_").ptr(), 0, 6, -1) == 0;
}

[[noreturn]] void field_error(PyObject* type, PyObject* field, const char* what) {
    PyErr_Format(type, "message field %R %s", field, what);
    throw py::error_already_set();
}

// Accepts exactly what survives a JSON round trip unchanged in kind: None,
// bool, int, finite float, str, list, tuple (read back as a list) and dict
// with str keys, nested up to kMaxDepth levels.
void check_json_value(PyObject* field, PyObject* v, int depth) {
    if (depth > kMaxDepth) field_error(PyExc_ValueError, field, "is nested too deeply");
    if (v == Py_None || PyBool_Check(v) || PyLong_Check(v) || PyUnicode_Check(v)) return;
    if (PyFloat_Check(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v)))
            field_error(PyExc_ValueError, field, "holds a float that is not finite");
        return;
    }
    if (PyList_Check(v) || PyTuple_Check(v)) {
        py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(v, ""));
        if (!seq) throw py::error_already_set();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = py::reinterpret_borrow<py::object>(
                PySequence_Fast_GET_ITEM(seq.ptr(), i));
            check_json_value(field, item.ptr(), depth + 1);
        }
        return;
    }
    if (PyDict_Check(v)) {
        py::object items = py::reinterpret_steal<py::object>(PyDict_Items(v));
        if (!items) throw py::error_already_set();
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            if (!PyUnicode_Check(PyTuple_GET_ITEM(kv, 0)))
                field_error(PyExc_TypeError, field, "holds a mapping whose keys are not all str");
            check_json_value(field, PyTuple_GET_ITEM(kv, 1), depth + 1);
        }
        return;
    }
    PyErr_Format(PyExc_TypeError, "message field %R holds a value of type %.200s, which JSON cannot carry",
                 field, Py_TYPE(v)->tp_name);
    throw py::error_already_set();
}

// The hex text of a random (version 4) UUID, as uuid.uuid4().hex gives it,
// from os.urandom.
py::object new_msg_id(glue::Call& c) {
    py::object urandom = glue::attr(c, c.g("os"), "urandom");
    py::object raw = urandom(16);
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != 16) {
        PyErr_SetString(PyExc_RuntimeError, "os.urandom(16) did not return 16 bytes");
        throw py::error_already_set();
    }
    unsigned char b[16];
    std::memcpy(b, PyBytes_AS_STRING(raw.ptr()), 16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    char out[32];
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[b[i] >> 4];
        out[2 * i + 1] = kHex[b[i] & 0x0F];
    }
    return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(out, 32));
}

// __init__(self, /, *, text, priority=0, msg_id=None, **fields)
py::object model_init(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* text = c[1].ptr();
    PyObject* priority = c[2].ptr();
    PyObject* msg_id = c[3].ptr();
    PyObject* fields = c[4].ptr();

    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "message text must be str, not %.200s", Py_TYPE(text)->tp_name);
        throw py::error_already_set();
    }
    if (priority != Py_None) {
        if (PyFloat_Check(priority)) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(priority))) {
                PyErr_SetString(PyExc_ValueError, "message priority must be a finite number");
                throw py::error_already_set();
            }
        } else if (!PyLong_Check(priority)) {
            PyErr_Format(PyExc_TypeError, "message priority must be int, float or None, not %.200s",
                         Py_TYPE(priority)->tp_name);
            throw py::error_already_set();
        }
    }
    py::object id;
    if (msg_id == Py_None) {
        id = new_msg_id(c);
    } else {
        if (!PyUnicode_Check(msg_id)) {
            PyErr_Format(PyExc_TypeError, "message msg_id must be str, not %.200s",
                         Py_TYPE(msg_id)->tp_name);
            throw py::error_already_set();
        }
        if (PyUnicode_GET_LENGTH(msg_id) == 0) {
            PyErr_SetString(PyExc_ValueError, "message msg_id must not be empty");
            throw py::error_already_set();
        }
        id = py::reinterpret_borrow<py::object>(msg_id);
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields, &pos, &key, &value)) {
        if (!is_field_name(key))
            field_error(PyExc_ValueError, key,
                        "is not allowed (names starting with '_' or 'model_' are reserved)");
        check_json_value(key, value, 0);
    }
    glue::set_attr(c, self, "text", text);
    glue::set_attr(c, self, "priority", priority);
    glue::set_attr(c, self, "msg_id", id);
    pos = 0;
    while (PyDict_Next(fields, &pos, &key, &value)) glue::set_attr(self, key, value);
    return py::none();
}

// The public fields of a message, in attribute order, as a new dict.
py::dict public_fields(PyObject* self) {
    py::dict out;
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return out;
    }
    py::object keep = py::reinterpret_steal<py::object>(dict);
    PyObject* d = dict;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (!is_field_name(key)) continue;
        // Held: a str subclass's __hash__ may change the instance dict.
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::object v = py::reinterpret_borrow<py::object>(value);
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::object model_dump(glue::Call& c) { return public_fields(c[0].ptr()); }

py::object model_dump_json(glue::Call& c) {
    py::dict fields = public_fields(c[0].ptr());
    // `_encode_fields` is the json module's own C encoder set up as
    // json.dumps() sets it up by default (None without the accelerator).
    py::object enc = c.g("_encode_fields");
    if (enc.is_none()) {
        py::object dumps = glue::attr(c, c.g("json"), "dumps");
        return dumps(fields);
    }
    py::object zero = py::int_(0);
    PyObject* chunks = PyObject_CallFunctionObjArgs(enc.ptr(), fields.ptr(), zero.ptr(), nullptr);
    if (!chunks) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(chunks);
    py::str empty("");
    PyObject* r = PyUnicode_Join(empty.ptr(), chunks);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// model_validate_json(cls, json_data): parses the JSON text of a message
// and builds it with the class's own constructor.
py::object model_validate_json(glue::Call& c) {
    PyObject* cls = c[0].ptr();
    PyObject* data = c[1].ptr();
    if (!PyUnicode_Check(data) && !PyBytes_Check(data) && !PyByteArray_Check(data)) {
        PyErr_Format(PyExc_TypeError, "message JSON must be str, bytes or bytearray, not %.200s",
                     Py_TYPE(data)->tp_name);
        throw py::error_already_set();
    }
    // The json module's own scanner when it applies; otherwise (and for
    // text it refuses, so that its error is the library's) json.loads.
    py::object json = c.g("json");
    py::object obj;
    if (!PyUnicode_CheckExact(data) ||
        glue::fast::json_loads_str(c, json, data, obj) != glue::fast::Json::Value) {
        py::object loads = glue::attr(c, json, "loads");
        obj = glue::own(PyObject_CallOneArg(loads.ptr(), data));
    }
    PyObject* parsed = obj.ptr();
    if (!PyDict_Check(parsed)) {
        PyErr_Format(PyExc_ValueError, "message JSON must be an object, not %.200s",
                     Py_TYPE(parsed)->tp_name);
        throw py::error_already_set();
    }
    int has = PyDict_Contains(parsed, c.name("text"));
    if (has < 0) throw py::error_already_set();
    if (!has) {
        PyErr_SetString(PyExc_ValueError, "message JSON lacks the field 'text'");
        throw py::error_already_set();
    }
    PyObject* r = PyObject_VectorcallDict(cls, nullptr, 0, parsed);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object model_eq(glue::Call& c) {
    PyObject* self = c[0].ptr();
    PyObject* other = c[1].ptr();
    if (Py_TYPE(self) != Py_TYPE(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::dict a = public_fields(self), b = public_fields(other);
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return py::bool_(eq != 0);
}

py::object model_repr(glue::Call& c) {
    PyObject* self = c[0].ptr();
    py::dict fields = public_fields(self);
    std::string out = Py_TYPE(self)->tp_name;
    if (const char* dot = std::strrchr(out.c_str(), '.')) out = dot + 1;
    out += "(";
    bool first = true;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
        if (!first) out += ", ";
        first = false;
        out += py::str(key).cast<std::string>();
        out += "=";
        out += py::repr(value).cast<std::string>();
    }
    out += ")";
    return py::str(out);
}

}  // namespace

HALVORA_MODULE(message) {
    m.attr("json") = glue::import("json");
    m.attr("os") = glue::import("os");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("Optional") = glue::import_from("typing", "Optional");
    m.attr("Union") = glue::import_from("typing", "Union");
    {
        // json.dumps()'s default encoder, without its per-call set-up.
        py::object enc = glue::import("json.encoder");
        py::object make = enc.attr("c_make_encoder");
        if (make.is_none()) {
            m.attr("_encode_fields") = py::none();
        } else {
            py::object dflt = m.attr("json").attr("JSONEncoder")().attr("default");
            m.attr("_encode_fields") = make(py::none(), dflt, enc.attr("encode_basestring_ascii"),
                                            py::none(), ": ", ", ", false, false, true);
        }
    }

    m.attr("MessageModel") = glue::make_class(m, "MessageModel", py::tuple(), [&](py::object ns) {
        ns["__init__"] = glue::function(
            m, "MessageModel.__init__",
            "(self, /, *, text: str, priority: Union[int, float, None] = 0, "
            "msg_id: Optional[str] = None, **fields: Any) -> None",
            model_init,
            "创建一条消息。\n\n"
            "Args:\n    text (str): 消息正文。\n"
            "    priority (int | float | None): 优先级，同时也是入队后延迟投递的秒数，默认 0。\n"
            "    msg_id (str | None): 消息标识，缺省时生成 uuid4 的十六进制文本。\n"
            "    **fields: 其他字段，值必须可以无损地写成 JSON。");
        ns["model_dump"] = glue::function(m, "MessageModel.model_dump", "(self) -> dict[str, Any]",
                                          model_dump, "以字典形式返回消息的全部字段。");
        ns["model_dump_json"] = glue::function(m, "MessageModel.model_dump_json", "(self) -> str",
                                               model_dump_json, "返回消息的 JSON 文本。");
        ns["model_validate_json"] = glue::classmethod(glue::function(
            m, "MessageModel.model_validate_json",
            "(cls, json_data: Union[str, bytes, bytearray]) -> 'MessageModel'", model_validate_json,
            "由 model_dump_json() 生成的 JSON 文本重建消息；文本无法解析时抛出 ValueError 或 TypeError。"));
        ns["__eq__"] = glue::function(m, "MessageModel.__eq__", "(self, other: object) -> bool",
                                      model_eq);
        ns["__hash__"] = py::none();
        ns["__repr__"] = glue::function(m, "MessageModel.__repr__", "(self) -> str", model_repr);
    }, "消息队列中的消息：字段 text、priority、msg_id 以及任意附加字段。");
}
