// pyhost internals shared by its own files; modules never include this.
#pragma once

#include <Python.h>

namespace pyhost {

// Gives a pyhost coroutine object the names of the function that made it and
// of that function's module; any other object is left alone.
void name_coroutine(PyObject* obj, PyObject* name, PyObject* qualname, PyObject* module);

}  // namespace pyhost
