// The host-inventory class shape (see inventory.hpp).
#include "inventory.hpp"

namespace glue::detail {

// self._info = self.<info_method>(**{name: argument for each forwarded name})
py::object inventory_init(Call& c, const Inventory& s) {
    py::handle self = c[0];
    py::object fn = own(PyObject_GetAttr(self.ptr(), c.name(s.info_method)));
    PyObject* args[6];
    Py_ssize_t n = 0;
    while (n < 6 && s.forward[n]) {
        args[n] = c[n + 1].ptr();
        ++n;
    }
    py::object info;
    if (n == 0) {
        info = own(PyObject_CallNoArgs(fn.ptr()));
    } else {
        py::tuple names(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(c.name(s.forward[i])));
        info = own(PyObject_Vectorcall(fn.ptr(), args, 0, names.ptr()));
    }
    if (PyObject_SetAttr(self.ptr(), c.name("_info"), info.ptr()) < 0) throw_pending();
    return py::none();
}

// None while there is no record, else json.dumps(self._info).
py::object inventory_str(Call& c) {
    py::object info = own(PyObject_GetAttr(c[0].ptr(), c.name("_info")));
    if (info.is_none()) return py::none();
    py::object dumps = own(PyObject_GetAttr(c.g("json").ptr(), c.name("dumps")));
    return own(PyObject_CallOneArg(dumps.ptr(), info.ptr()));
}

// copy.deepcopy(self._info)
py::object inventory_get_data(Call& c, const Inventory& s) {
    py::object info = own(PyObject_GetAttr(c[0].ptr(), c.name("_info")));
    if (s.get_data_none && info.is_none()) return py::none();
    py::object deepcopy = own(PyObject_GetAttr(c.g("copy").ptr(), c.name("deepcopy")));
    return own(PyObject_CallOneArg(deepcopy.ptr(), info.ptr()));
}

}  // namespace glue::detail
