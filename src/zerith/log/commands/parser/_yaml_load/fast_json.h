// The job report's fast JSON load: the text of results.json built straight
// into the objects json.loads gives for it.
#pragma once

#include <pybind11/pybind11.h>

namespace zerith::yaml_load {

// The document in `text` (a str), or a null object when this load leaves it
// to json.loads: text that is not ASCII, a \u escape of a surrogate, nesting
// deeper than a fixed limit, and anything json.loads refuses (it then gives
// the error). Never raises for the document's content.
pybind11::object load_json(pybind11::handle text);

}  // namespace zerith::yaml_load
