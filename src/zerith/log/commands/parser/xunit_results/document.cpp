// The document's trip from the worker process: the worker parses xunit.xml
// with the standard library's ElementTree and sends the tree back as one
// flat list of texts and counts; the reader rebuilds the same tree here.
//
// Pickled as they stand, ElementTree elements cost ten times the parse
// itself on the way back (each element is reduced, its state built into a
// mapping and rebuilt from one), and the hundreds of thousands of containers
// that makes keep the cyclic collector busy in both processes. A flat list
// of texts is one container.
//
// Layout, element by element in document order (pre-order): tag, number of
// attributes, that many name and value pairs, text, tail, number of
// children. Both walks keep their own stack, so no depth of nesting reaches
// the C stack.
#include "xunit_results.h"

#include <vector>

namespace zerith::xunit_results {

namespace {

using pyhost::borrow;
using pyhost::getattr;
using pyhost::own;

void add(py::list& out, py::handle value) {
  if (PyList_Append(out.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void add_count(py::list& out, Py_ssize_t count) { add(out, own(PyLong_FromSsize_t(count))); }

Py_ssize_t length(py::handle sized) {
  Py_ssize_t size = PyObject_Length(sized.ptr());
  if (size < 0) throw py::error_already_set();
  return size;
}

// Writes one element's own part; gives its number of children.
Py_ssize_t flatten_element(py::list& out, py::handle el) {
  const Names& n = names();
  add(out, getattr(el, n.tag));
  py::object attrib = getattr(el, n.attrib);
  if (PyDict_Check(attrib.ptr())) {
    add_count(out, PyDict_GET_SIZE(attrib.ptr()));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(attrib.ptr(), &pos, &key, &value)) {
      add(out, key);
      add(out, value);
    }
  } else {
    py::list pairs = py::list(attrib.attr("items")());
    add_count(out, PyList_GET_SIZE(pairs.ptr()));
    for (auto pair : pairs) {
      add(out, own(PySequence_GetItem(pair.ptr(), 0)));
      add(out, own(PySequence_GetItem(pair.ptr(), 1)));
    }
  }
  add(out, getattr(el, n.text));
  add(out, getattr(el, n.tail));
  Py_ssize_t children = length(el);
  add_count(out, children);
  return children;
}

struct Open {
  py::object element;
  Py_ssize_t next;
  Py_ssize_t count;
};

py::list flatten(py::handle root) {
  py::list out;
  std::vector<Open> open;
  Py_ssize_t children = flatten_element(out, root);
  if (children) open.push_back({borrow(root.ptr()), 0, children});
  while (!open.empty()) {
    if (open.back().next == open.back().count) {
      open.pop_back();
      continue;
    }
    py::object child = own(PySequence_GetItem(open.back().element.ptr(), open.back().next++));
    children = flatten_element(out, child);
    if (children) open.push_back({std::move(child), 0, children});
  }
  return out;
}

// Reads the flat list back, refusing anything that is not laid out as above.
class FlatReader {
 public:
  explicit FlatReader(py::handle flat) : flat_(flat) {
    if (!PyList_CheckExact(flat.ptr())) throw py::type_error("the worker sent no document");
  }
  bool done() const { return at_ == PyList_GET_SIZE(flat_.ptr()); }
  PyObject* next() {
    if (at_ >= PyList_GET_SIZE(flat_.ptr())) throw py::value_error("the worker's document ends early");
    return PyList_GET_ITEM(flat_.ptr(), at_++);
  }
  Py_ssize_t count() {
    PyObject* value = next();
    Py_ssize_t count = PyLong_Check(value) ? PyLong_AsSsize_t(value) : -1;
    if (count < 0) {
      PyErr_Clear();
      throw py::value_error("the worker's document is malformed");
    }
    return count;
  }

 private:
  py::handle flat_;
  Py_ssize_t at_ = 0;
};

// One element from its part of the list: made by `make(tag[, attrib])`.
template <typename Make>
std::pair<py::object, Py_ssize_t> rebuild_element(FlatReader& in, Make&& make) {
  const Names& n = names();
  py::handle tag = in.next();
  Py_ssize_t attributes = in.count();
  py::object element;
  if (attributes == 0) {
    element = make(tag, py::handle());
  } else {
    py::dict attrib;
    for (Py_ssize_t i = 0; i < attributes; ++i) {
      PyObject* key = in.next();
      if (PyDict_SetItem(attrib.ptr(), key, in.next()) < 0) throw py::error_already_set();
    }
    element = make(tag, attrib);
  }
  PyObject* text = in.next();
  if (text != Py_None) pyhost::setattr(element, n.text, text);
  PyObject* tail = in.next();
  if (tail != Py_None) pyhost::setattr(element, n.tail, tail);
  return {std::move(element), in.count()};
}

py::object flat_document(const Call& c) {
  auto [path] = c.bind("_flat_document", {"path"});
  // Called through the module (see define_flat_document), not a class.
  const Names& n = names();
  PyObject* globals = PyModule_GetDict(c.context);
  py::object tree = pyhost::call(getattr(pyhost::global(globals, n.element_tree), n.parse), path);
  return flatten(pyhost::call_method(n.getroot, tree));
}

}  // namespace

py::object rebuild_document(const Globals& g, py::handle flat) {
  py::object et = g["ElementTree"];
  py::object element_class = et.attr("Element");
  py::object sub_element = et.attr("SubElement");
  FlatReader in(flat);
  auto [root, children] = rebuild_element(in, [&](py::handle tag, py::handle attrib) {
    return attrib ? pyhost::call(element_class, tag, attrib) : pyhost::call(element_class, tag);
  });
  std::vector<std::pair<py::object, Py_ssize_t>> open;  // element, children still to come
  if (children) open.emplace_back(root, children);
  while (!open.empty()) {
    if (open.back().second == 0) {
      open.pop_back();
      continue;
    }
    --open.back().second;
    py::object parent = open.back().first;
    auto [element, count] = rebuild_element(in, [&](py::handle tag, py::handle attrib) {
      return attrib ? pyhost::call(sub_element, parent, tag, attrib)
                    : pyhost::call(sub_element, parent, tag);
    });
    if (count) open.emplace_back(std::move(element), count);
  }
  if (!in.done()) throw py::value_error("the worker's document has more than one root");
  return root;
}

void define_flat_document(py::module_& m) {
  m.add_object("_flat_document",
               module_function<flat_document>(
                   m, "_flat_document",
                   "Parses an xUnit document (in the worker) into the flat list the reader rebuilds it "
                   "from."));
}

}  // namespace zerith::xunit_results
