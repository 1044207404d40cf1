// The host-inventory class shape (see inventory.hpp).
#include "inventory.hpp"
#include "ops.hpp"

namespace glue::detail {

// self._info = self.<info_method>(**{name: argument for each forwarded name})
py::object inventory_init(Call& c, const Inventory& s) {
    py::handle self = c[0];
    py::object fn = attr(self, c.name(s.info_method));
    PyObject* args[6];
    Py_ssize_t n = 0;
    while (n < 6 && s.forward[n]) {
        args[n] = c[n + 1].ptr();
        ++n;
    }
    py::object info;
    if (n == 0) {
        info = call0(fn);
    } else {
        py::tuple names(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(c.name(s.forward[i])));
        info = own(PyObject_Vectorcall(fn.ptr(), args, 0, names.ptr()));
    }
    set_attr(c, self, "_info", info);
    return py::none();
}

// None while there is no record, else json.dumps(self._info).
py::object inventory_str(Call& c) {
    py::object info = attr(c, c[0], "_info");
    if (info.is_none()) return py::none();
    return method(c, c.g("json"), "dumps", info);
}

// copy.deepcopy(self._info)
py::object inventory_get_data(Call& c, const Inventory& s) {
    py::object info = attr(c, c[0], "_info");
    if (s.get_data_none && info.is_none()) return py::none();
    return method(c, c.g("copy"), "deepcopy", info);
}

}  // namespace glue::detail
