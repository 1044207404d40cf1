// The shape every host-inventory class shares: the constructor gathers the
// record once through one of the class's own methods and keeps it as
// `_info`; str() is its JSON text and get_data() a deep copy of it.
//
//   constexpr glue::Inventory kCPU{.name = "CPUInfo", .info_method = "_get_cpu_info", ...};
//   m.attr("CPUInfo") = glue::inventory_class<kCPU>(m, [&](py::object ns) {
//       ns["_get_cpu_info"] = glue::function(m, "CPUInfo._get_cpu_info", ...);
//   });
// A class whose members come in another order builds itself with make_class
// and adds the three with inventory_init / inventory_str / inventory_get_data.
#pragma once

#include "glue.hpp"

#include <string>

namespace glue {

struct Inventory {
    const char* name;                 // the class's name
    const char* info_method;          // the method whose result becomes `_info`
    const char* init_sig = "(self)";  // __init__'s parameters...
    // ...of which these (string literals, at most 6) are passed on to the
    // info method by keyword, in this order.
    const char* forward[6] = {};
    const char* init_doc = nullptr;
    const char* str_sig = "(self)";
    const char* str_doc = nullptr;
    const char* get_data_sig = "(self)";
    const char* get_data_doc = nullptr;
    // get_data() gives None rather than deepcopy(None) while `_info` is None.
    bool get_data_none = false;
    const char* doc = nullptr;  // the class's docstring
};

namespace detail {
py::object inventory_init(Call& c, const Inventory& s);
py::object inventory_str(Call& c);
py::object inventory_get_data(Call& c, const Inventory& s);
template <const Inventory& S>
py::object inventory_init_of(Call& c) {
    return inventory_init(c, S);
}
template <const Inventory& S>
py::object inventory_get_data_of(Call& c) {
    return inventory_get_data(c, S);
}
inline std::string member(const Inventory& s, const char* name) {
    return std::string(s.name) + "." + name;
}
}  // namespace detail

// The three members, for a class whose namespace order puts them apart.
template <const Inventory& S>
void inventory_init(py::handle module, py::handle ns) {
    ns[py::str("__init__")] = function(module, detail::member(S, "__init__").c_str(), S.init_sig,
                                       detail::inventory_init_of<S>, S.init_doc);
}
template <const Inventory& S>
void inventory_str(py::handle module, py::handle ns) {
    ns[py::str("__str__")] = function(module, detail::member(S, "__str__").c_str(), S.str_sig,
                                      detail::inventory_str, S.str_doc);
}
template <const Inventory& S>
void inventory_get_data(py::handle module, py::handle ns) {
    ns[py::str("get_data")] = function(module, detail::member(S, "get_data").c_str(),
                                       S.get_data_sig, detail::inventory_get_data_of<S>,
                                       S.get_data_doc);
}

// Builds the class: __init__, __str__ and get_data as described by S, then
// `body(ns)` adds the class's own methods.
template <const Inventory& S, class Body>
py::object inventory_class(py::handle module, Body&& body) {
    return make_class(
        module, S.name, py::tuple(),
        [&](py::object ns) {
            inventory_init<S>(module, ns);
            inventory_str<S>(module, ns);
            inventory_get_data<S>(module, ns);
            body(ns);
        },
        S.doc);
}

}  // namespace glue
