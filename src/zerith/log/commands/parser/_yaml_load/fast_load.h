// The job report's fast YAML load: libyaml's event stream built straight into
// the objects PyYAML's safe loader gives for the same document.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace zerith::yaml_load {

// The document in `data` (the file's bytes, in any encoding libyaml detects),
// or a null object when the document holds something this load does not
// build (explicit tags, several documents, syntax errors, nesting deeper
// than a fixed limit...): the caller then loads it with the safe loader,
// which gives the document or the error. Never raises for the document's
// content. `nan` is the safe loader's own NaN object, shared by every
// `.nan` as there.
pybind11::object load(const char* data, std::size_t size, pybind11::handle nan);

// load() of a bytes object, with the NaN of the safe loader of `yaml` (the
// PyYAML module the reader uses).
pybind11::object load_bytes(const pybind11::object& yaml, const pybind11::object& data);

}  // namespace zerith::yaml_load
