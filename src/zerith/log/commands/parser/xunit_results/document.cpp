// The document's trip from the worker process: the worker parses xunit.xml
// with the standard library's ElementTree and sends the tree back flattened
// into one bytes object; the reader rebuilds the same tree here.
//
// Pickled as they stand, ElementTree elements cost ten times the parse
// itself on the way back (each element is reduced, its state built into a
// mapping and rebuilt from one), and the hundreds of thousands of containers
// that makes keep the cyclic collector busy in both processes. One bytes
// object pickles as a copy, and is unpickled without the interpreter's help
// on the executor's own thread, where it would otherwise hold up the loop.
//
// Layout, element by element in document order (pre-order): tag, number of
// attributes, that many name and value pairs, text, tail, number of
// children. Counts are unsigned LEB128 numbers. Texts are UTF-8: a value is
// 0 for None or 1, its length and its bytes; a name (tag or attribute name)
// is 0, its length and its bytes the first time, then 1 + its number among
// the names met so far. Both walks keep their own stack, so no depth of
// nesting reaches the C stack.
#include "xunit_results.h"

#include "pyhost/breathing.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zerith::xunit_results {

namespace {

using pyhost::borrow;
using pyhost::getattr;
using pyhost::own;

class FlatWriter {
 public:
  void count(size_t value) {
    do {
      unsigned char byte = value & 0x7f;
      value >>= 7;
      out_.push_back(static_cast<char>(value ? byte | 0x80 : byte));
    } while (value);
  }
  void value(py::handle text) {
    if (text.is_none()) {
      count(0);
      return;
    }
    count(1);
    bytes(text);
  }
  void name(py::handle text) {
    auto [at, added] = names_.try_emplace(text.ptr(), names_.size());
    if (!added) {
      count(1 + at->second);
      return;
    }
    count(0);
    bytes(text);
  }
  py::bytes finish() const { return py::bytes(out_.data(), out_.size()); }

 private:
  void bytes(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
      PyErr_Format(PyExc_TypeError, "the document holds a %s where text belongs",
                   Py_TYPE(text.ptr())->tp_name);
      throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    count(static_cast<size_t>(size));
    out_.append(data, static_cast<size_t>(size));
  }

  std::string out_;
  // Keyed by identity: the parser hands out one text object per distinct
  // name, and the tree keeps them alive while it is written.
  std::unordered_map<PyObject*, size_t> names_;
};

Py_ssize_t length(py::handle sized) {
  Py_ssize_t size = PyObject_Length(sized.ptr());
  if (size < 0) throw py::error_already_set();
  return size;
}

// Writes one element's own part; gives its number of children.
Py_ssize_t flatten_element(FlatWriter& out, py::handle el) {
  const Names& n = names();
  out.name(getattr(el, n.tag));
  py::object attrib = getattr(el, n.attrib);
  py::object pairs = PyDict_Check(attrib.ptr()) ? py::object(attrib) : py::list(attrib.attr("items")());
  if (PyDict_Check(pairs.ptr())) {
    out.count(static_cast<size_t>(PyDict_GET_SIZE(pairs.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(pairs.ptr(), &pos, &key, &value)) {
      out.name(key);
      out.value(value);
    }
  } else {
    out.count(static_cast<size_t>(PyList_GET_SIZE(pairs.ptr())));
    for (auto pair : pairs) {
      out.name(own(PySequence_GetItem(pair.ptr(), 0)));
      out.value(own(PySequence_GetItem(pair.ptr(), 1)));
    }
  }
  out.value(getattr(el, n.text));
  out.value(getattr(el, n.tail));
  Py_ssize_t children = length(el);
  out.count(static_cast<size_t>(children));
  return children;
}

struct Open {
  py::object element;
  Py_ssize_t next;
  Py_ssize_t count;
};

py::bytes flatten(py::handle root) {
  FlatWriter out;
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
  return out.finish();
}

// Reads the bytes back, refusing anything that is not laid out as above.
class FlatReader {
 public:
  explicit FlatReader(py::handle flat) {
    if (!PyBytes_CheckExact(flat.ptr())) throw py::type_error("the worker sent no document");
    at_ = PyBytes_AS_STRING(flat.ptr());
    end_ = at_ + PyBytes_GET_SIZE(flat.ptr());
  }
  bool done() const { return at_ == end_; }
  size_t count() {
    size_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) malformed();
      unsigned char byte = static_cast<unsigned char>(*at_++);
      value |= static_cast<size_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    malformed();
  }
  py::object value() {
    size_t marker = count();
    if (marker == 0) return py::none();
    if (marker != 1) malformed();
    return shared_text();
  }
  py::object name() {
    size_t ref = count();
    if (ref == 0) {
      names_.push_back(text());
      return names_.back();
    }
    if (ref > names_.size()) malformed();
    return names_[ref - 1];
  }

 private:
  py::object text() {
    size_t size = count();
    if (size > static_cast<size_t>(end_ - at_)) malformed();
    py::object text = own(PyUnicode_DecodeUTF8(at_, static_cast<Py_ssize_t>(size), "strict"));
    at_ += size;
    return text;
  }
  // A short value that recurs (a class name for each case of a suite, a
  // time, a status word) is one text object however often the document
  // repeats it; the cases and records that keep it keep that one.
  py::object shared_text() {
    size_t size = count();
    if (size > static_cast<size_t>(end_ - at_)) malformed();
    if (size > kShortValue) return text_of_size(size);
    std::string_view bytes(at_, size);
    auto found = recent_.find(bytes);
    if (found != recent_.end()) {
      at_ += size;
      return found->second;
    }
    if (recent_.size() >= kRecentValues) recent_.clear();
    py::object text = text_of_size(size);
    recent_.emplace(bytes, text);
    return text;
  }
  py::object text_of_size(size_t size) {
    py::object text = own(PyUnicode_DecodeUTF8(at_, static_cast<Py_ssize_t>(size), "strict"));
    at_ += size;
    return text;
  }
  static constexpr size_t kShortValue = 64;
  static constexpr size_t kRecentValues = 1 << 14;

  [[noreturn]] static void malformed() { throw py::value_error("the worker's document is malformed"); }

  const char* at_;
  const char* end_;
  std::vector<py::object> names_;
  // Keyed by the bytes they were read from, which the caller keeps alive.
  std::unordered_map<std::string_view, py::object> recent_;
};

// One element from its part of the bytes, made by `make(tag, attrib)` (a null
// attrib for an element without attributes); gives it and its number of
// children.
template <typename Make>
std::pair<py::object, size_t> rebuild_element(FlatReader& in, Make&& make) {
  const Names& n = names();
  py::object tag = in.name();
  size_t attributes = in.count();
  py::object element;
  if (attributes == 0) {
    element = make(tag, py::handle());
  } else {
    py::dict attrib;
    for (size_t i = 0; i < attributes; ++i) {
      py::object key = in.name();
      py::object value = in.value();
      if (PyDict_SetItem(attrib.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    element = make(tag, attrib);
  }
  py::object text = in.value();
  if (!text.is_none()) pyhost::setattr(element, n.text, text);
  py::object tail = in.value();
  if (!tail.is_none()) pyhost::setattr(element, n.tail, tail);
  return {std::move(element), in.count()};
}

py::object flat_document(const Call& c) {
  auto [path] = c.bind("_flat_document", {"path"});
  const Names& n = names();
  PyObject* globals = PyModule_GetDict(c.context);
  py::object tree = pyhost::call(getattr(pyhost::global(globals, n.element_tree), n.parse), path);
  return flatten(pyhost::call_method(n.getroot, tree));
}

// The worker's tie to the viewer. A worker started through a forkserver is
// the forkserver's child, and holds the pipe whose end tells the forkserver
// that its clients are gone: a viewer that is killed leaves both running for
// good unless the worker itself notices. It waits, on a thread of its own
// that never touches the interpreter, for the viewer's end, and then ends at
// once; the forkserver, left without clients, ends after it.
[[noreturn]] void viewer_gone() { _exit(1); }

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

void watch(pid_t viewer) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, viewer, 0));
  if (fd < 0 && errno == ESRCH) viewer_gone();
  if (fd >= 0) {
    // Readable once the process has ended.
    pollfd ended{fd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    viewer_gone();
  }
#endif
  // No process descriptors (an old kernel, a filter that refuses them): ask.
  while (alive(viewer)) usleep(200 * 1000);
  viewer_gone();
}

py::object watch_viewer(const Call& c) {
  auto [pid] = c.bind("_watch_viewer", {"pid"});
  long viewer = PyLong_AsLong(pid);
  if (viewer == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (viewer <= 0) throw py::value_error("_watch_viewer() needs the viewer's process id");
  if (!alive(static_cast<pid_t>(viewer))) viewer_gone();
  std::thread(watch, static_cast<pid_t>(viewer)).detach();
  return py::none();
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
  std::vector<std::pair<py::object, size_t>> open;  // element, children still to come
  if (children) open.emplace_back(root, children);
  while (!open.empty()) {
    if (open.back().second == 0) {
      open.pop_back();
      continue;
    }
    --open.back().second;
    pyhost::breathe();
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

void define_worker(py::module_& m) {
  m.add_object("_watch_viewer",
               module_function<watch_viewer>(
                   m, "_watch_viewer",
                   "Ends this worker process as soon as the viewer process `pid` has ended."));

  m.add_object("_flat_document",
               module_function<flat_document>(
                   m, "_flat_document",
                   "Parses an xUnit document (in the worker) into the bytes the reader rebuilds it "
                   "from."));
}

}  // namespace zerith::xunit_results
