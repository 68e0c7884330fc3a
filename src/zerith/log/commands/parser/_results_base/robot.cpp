// LogSection.get_robot_log_content: a Robot Framework run's messages of one
// section, read from the archive's output.xml, a page at a time.
//
// Every message of the run is gathered in one walk of output.xml on a worker
// thread (a run may hold hundreds of thousands), and the result is kept on
// the archive's reader with each section's selection once made: a reader
// stands for one parse of an unchanged archive, so what it keeps holds for as
// long as it lives, and a page is then a slice.
#include "results_base.h"

#include <vector>

#include "pyhost/collector.h"
#include "pyhost/breathing.h"
#include "../robot_results/suite_teardowns.h"

namespace zerith::results_base {

namespace {

using pyhost::truthy;

const char kLxmlMissing[] =
    "Optional package 'lxml' is not found. \nTo view robot result, please run 'pip install lxml'.";

// Where a reader keeps the run's messages: the index, or the task building it.
const char kIndexAttribute[] = "_robot_messages";

py::object attrib(const py::handle& element, const char* name) {
  return element.attr("get")(name);
}

bool tag_is(const py::handle& tag, const char* name) {
  return PyUnicode_Check(tag.ptr()) && PyUnicode_CompareWithASCIIString(tag.ptr(), name) == 0;
}

// The first child of an element with the tag, or None.
py::object first_child(const py::handle& element, const char* tag) {
  py::object children = element.attr("iterchildren")(tag);
  PyObject* child = PyIter_Next(children.ptr());
  if (child == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(child);
}

// (time, level, text) of a `msg`. Robot Framework 7 writes `time` where
// older versions wrote `timestamp`. A message that lacks either is shown
// with what it has (no time: None, no level: the empty text) rather than
// costing every section of the run its messages.
py::object message_item(const py::handle& msg) {
  py::object stamp = attrib(msg, "timestamp");
  if (stamp.is_none()) stamp = attrib(msg, "time");
  py::object level = attrib(msg, "level");
  return py::make_tuple(stamp, level.is_none() ? py::str("") : level, msg.attr("text"));
}

// When an item ended, in the form of its messages' times; None when it has
// no time (never started, merged from several outputs, or times that cannot
// be read).
py::object end_time(const py::handle& status) {
  py::object end = attrib(status, "endtime");
  if (!end.is_none()) return tag_is(end, "N/A") ? py::object(py::none()) : end;
  py::object start = attrib(status, "start");
  py::object elapsed = attrib(status, "elapsed");
  if (start.is_none() || elapsed.is_none()) return py::none();
  try {
    py::module_ datetime = py::module_::import("datetime");
    py::object length =
        datetime.attr("timedelta")(py::arg("seconds") = pyhost::builtin("float")(elapsed));
    py::object stop = datetime.attr("datetime").attr("fromisoformat")(start) + length;
    return stop.attr("isoformat")(py::arg("timespec") = "microseconds");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_OverflowError)) {
      throw;
    }
    return py::none();
  }
}

// Why a test or suite ended as it did: the text of its status (a failure,
// a skip, a suite setup that failed), which no message holds. As an item,
// with the end time and the status word as its level; None without text.
py::object status_item(const py::handle& element) {
  py::object status = first_child(element, "status");
  if (status.is_none()) return py::none();
  py::object text = status.attr("text");
  if (!truthy(text)) return py::none();
  py::object word = attrib(status, "status");
  return py::make_tuple(end_time(status), word.is_none() ? py::str("") : word, text);
}

// A test's messages and how it ended, kept until the suites above it have
// ended: a failed suite teardown changes how each test below it ended.
struct TestEnd {
  py::object id;
  Py_ssize_t first, end;
  py::object time = py::none(), word = py::str(""), text = py::str("");

  TestEnd(py::object test_id, const py::handle& element, Py_ssize_t first_message,
          Py_ssize_t end_message)
      : id(std::move(test_id)), first(first_message), end(end_message) {
    py::object status = first_child(element, "status");
    if (status.is_none()) return;
    py::object said = status.attr("text");
    if (truthy(said)) text = said;
    py::object status_word = attrib(status, "status");
    if (!status_word.is_none()) word = status_word;
    time = end_time(status);
  }

  py::object item() const {
    if (!truthy(text)) return py::none();
    return py::make_tuple(time, word, text);
  }
};

// Appends `value` to the list under `key`, made on first use.
void add_to(const py::dict& map, const py::object& key, const py::object& value) {
  PyObject* list = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (list == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list made;
    made.append(value);
    map[key] = made;
    return;
  }
  if (PyList_Append(list, value.ptr()) < 0) throw py::error_already_set();
}

// The run's messages, gathered in one walk of the document, in document order:
//   messages  every `msg` at any depth below the top-level suites
//   stream    the same, each suite whose status has text followed by its
//             status item
//   scripts   [(first, end)] per top-level suite, in document order: its
//             range of the stream (what its script's section shows)
//   tests     test id -> [(first, end, status item or None)], ranges of messages
//   keywords  (test id, name, n) -> [(first, end)], the test's n-th
//             documented child of that name (a test section of the reader)
//   selected  section id -> the section's items, filled as sections are read
// Walked with an explicit stack: however deep keywords nest, no C stack is
// used up.
enum class Kind { suite, test, keyword, other };
struct Frame {
  py::object children, element;
  py::object parent;  // the element that holds this one: the root for a top-level suite
  Kind kind;
  Py_ssize_t first;
  py::object key;  // a test's id, a keyword's (test id, name, n)
  py::object names = py::none();  // a test's: its documented children counted by name
  size_t first_test = 0;  // a suite's: its first test's place among the tests walked
  robot_results::Teardown teardown{};  // a suite's, when it failed or skipped
};

py::dict index_of(const py::object& tree) {
  py::list messages, stream, scripts;
  py::dict tests, keywords;
  Py_ssize_t script_first = 0;
  std::vector<Frame> stack;
  std::vector<TestEnd> ended;
  py::object root = tree.attr("getroot")();
  // Only robot's own output still holds each test's status before its
  // suites' teardowns; rebot writes them applied.
  bool apply_teardowns = robot_results::written_by_robot(root);
  py::object suites = root.attr("iterchildren")("suite");
  std::vector<py::object> tops;
  for (py::handle suite : suites) tops.push_back(py::reinterpret_borrow<py::object>(suite));
  // The first suite on top: suites are walked in document order.
  for (auto top = tops.rbegin(); top != tops.rend(); ++top) {
    stack.push_back({py::iter(*top), *top, root, Kind::suite, 0, py::none()});
  }
  while (!stack.empty()) {
    pyhost::breathe();
    Frame& frame = stack.back();
    PyObject* next_ptr = PyIter_Next(frame.children.ptr());
    if (next_ptr == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      Py_ssize_t end = PyList_GET_SIZE(messages.ptr());
      if (frame.kind == Kind::suite) {
        py::object item = status_item(frame.element);
        if (!item.is_none()) stream.append(item);
        if (frame.parent.is(root)) {
          Py_ssize_t script_end = PyList_GET_SIZE(stream.ptr());
          scripts.append(py::make_tuple(script_first, script_end));
          script_first = script_end;
        }
        if (frame.teardown.kind != robot_results::Teardown::none) {
          for (size_t i = frame.first_test; i < ended.size(); ++i) {
            ended[i].word = robot_results::word_after(frame.teardown, ended[i].word);
            ended[i].text = robot_results::message_after(frame.teardown, ended[i].text);
          }
        }
      } else if (frame.kind == Kind::test) {
        ended.emplace_back(frame.key, frame.element, frame.first, end);
      } else if (frame.kind == Kind::keyword) {
        add_to(keywords, frame.key, py::make_tuple(frame.first, end));
      }
      // Taken out of the tree once walked, so that its memory goes back
      // bit by bit during the walk: a whole large tree freed at once holds
      // the GIL for as long as that takes. The parent's iterator has
      // already moved past it.
      py::object done = std::move(frame.element), parent = std::move(frame.parent);
      stack.pop_back();
      parent.attr("remove")(done);
      // The next top-level suite, pushed before any was walked, begins here.
      if (parent.is(root) && !stack.empty()) stack.back().first_test = ended.size();
      continue;
    }
    py::object child = py::reinterpret_steal<py::object>(next_ptr);
    py::object tag = child.attr("tag");  // not text for comments and the like
    if (!PyUnicode_Check(tag.ptr()) || tag_is(tag, "status") || tag_is(tag, "doc")) continue;
    if (tag_is(tag, "msg")) {
      py::object item = message_item(child);
      messages.append(item);
      stream.append(item);
      frame.element.attr("remove")(child);
      continue;
    }
    Frame inner{py::iter(child), child, frame.element, Kind::other,
                PyList_GET_SIZE(messages.ptr()), py::none()};
    if (tag_is(tag, "suite")) {
      inner.kind = Kind::suite;
      inner.first_test = ended.size();
    } else if (tag_is(tag, "test")) {
      inner.kind = Kind::test;
      inner.key = attrib(child, "id");
      inner.names = py::dict();
    } else if (frame.kind == Kind::suite && apply_teardowns && tag_is(tag, "kw")) {
      robot_results::Teardown teardown = robot_results::teardown_of(child);
      if (teardown.kind != robot_results::Teardown::none) frame.teardown = std::move(teardown);
    } else if (frame.kind == Kind::test && !first_child(child, "doc").is_none()) {
      inner.kind = Kind::keyword;
      py::object name = attrib(child, "name");
      py::object seen = frame.names.attr("get")(name, 0);
      pyhost::put(frame.names, name, seen + py::int_(1));
      inner.key = py::make_tuple(frame.key, name, seen);
    }
    stack.push_back(std::move(inner));
  }
  for (const TestEnd& test : ended) {
    if (!test.id.is_none()) add_to(tests, test.id, py::make_tuple(test.first, test.end, test.item()));
  }
  py::dict index;
  index["messages"] = messages;
  index["stream"] = stream;
  index["scripts"] = scripts;
  index["tests"] = tests;
  index["keywords"] = keywords;
  index["selected"] = py::dict();
  return index;
}

// The task that reads output.xml into the index on a thread of its own.
pyhost::Coro build_index(py::object etree, py::object path) {
  pyhost::OffLoop building(
      [etree, path]() {
        // output.xml comes from the archive: no entities, no network.
        py::object parser = etree.attr("XMLParser")(py::arg("resolve_entities") = false,
                                                    py::arg("no_network") = true);
        py::object tree = etree.attr("parse")(path, py::arg("parser") = parser);
        py::object index;
        {
          // Collections walking the growing index again and again would
          // each hold the GIL for long.
          pyhost::CollectorPause pause;
          index = index_of(tree);
        }
        pyhost::settle_as_old();
        return index;
      },
      {});
  py::object index = co_await building.job();
  building.finished();
  co_return index;
}

// A testsection record names its keyword, not its test: the test is the one
// of its parent testcase record, found through the reader. The reader makes a
// record of each documented child of a test, in order, so the keyword is the
// test's n-th documented child of that name when the record is the n-th of
// its parent's records of that name.
py::object keyword_key(const py::object& reader, const py::object& section) {
  if (reader.is_none()) return py::none();
  py::object parent_id = section.attr("get")("parent_id");
  if (parent_id.is_none()) return py::none();
  py::object sections = reader.attr("sections_dict");
  py::object parent = sections.attr("get")(parent_id);
  if (parent.is_none()) return py::none();
  py::object name = section.attr("get")("section_name");
  py::object id = section.attr("get")("id");
  long before = 0;
  bool found = false;
  for (py::handle other : sections.attr("values")()) {
    py::object other_id = other.attr("get")("id");
    if (other_id.equal(id)) {
      found = true;
      break;
    }
    if (other.attr("get")("parent_id").equal(parent_id) &&
        other.attr("get")("section_type").equal(py::str("testsection")) &&
        other.attr("get")("section_name").equal(name)) {
      ++before;
    }
  }
  if (!found) return py::none();
  return py::make_tuple(parent.attr("get")("section_id"), name, before);
}

// The position of a testscript record among the reader's testscript
// records: the reader makes one per top-level suite, in document order.
// None when the record is not the reader's.
py::object script_position(const py::object& reader, const py::object& section) {
  if (reader.is_none()) return py::none();
  py::object id = section.attr("get")("id");
  py::str type("testscript");
  Py_ssize_t before = 0;
  for (py::handle other : reader.attr("sections_dict").attr("values")()) {
    if (other.attr("get")("id").equal(id)) return py::int_(before);
    if (other.attr("get")("section_type").equal(type)) ++before;
  }
  return py::none();
}

// The items of one section, in document order.
py::list select(const py::dict& index, const py::object& reader, const py::object& section) {
  py::object type = section[py::str("section_type")];
  py::list kept;
  py::list messages = index["messages"];
  auto add_range = [&](const py::handle& range) {
    py::object first = range[py::int_(0)], end = range[py::int_(1)];
    kept.attr("extend")(messages[py::slice(first, end, py::none())]);
  };
  if (type.equal(py::str("testscript"))) {
    // The messages of the record's top-level suite; with one (as robot
    // writes a run), every message of the run: the list itself, never changed.
    py::list scripts = index["scripts"];
    py::object position = scripts.size() > 1 ? script_position(reader, section) : py::none();
    if (position.is_none() || py::int_(position).cast<size_t>() >= scripts.size()) {
      return index["stream"];
    }
    py::object range = scripts[position];
    return index["stream"][py::slice(range[py::int_(0)], range[py::int_(1)], py::none())];
  }
  if (type.equal(py::str("testcase"))) {
    py::object ranges = py::dict(index["tests"]).attr("get")(section[py::str("section_id")]);
    if (ranges.is_none()) return kept;
    for (py::handle range : ranges) {
      add_range(range);
      py::object item = range[py::int_(2)];
      if (!item.is_none()) kept.append(item);
    }
  } else if (type.equal(py::str("testsection"))) {
    py::object key = keyword_key(reader, section);
    if (key.is_none()) return kept;
    py::object ranges = py::dict(index["keywords"]).attr("get")(key);
    if (ranges.is_none()) return kept;
    for (py::handle range : ranges) add_range(range);
  }
  return kept;
}

// The index built for a reader, kept on it and counted with its archive:
// an index holds about 150 bytes per message, tens of megabytes for a large
// run, and goes with the reader when the cache drops it.
pyhost::Coro index_for_reader(Globals g, py::object reader, py::object archive, py::object etree,
                              py::object path) {
  py::object task = g["asyncio"].attr("current_task")();
  // Built in turn with the parses of large documents (the archive's
  // build_turn): its peak is a parse's.
  py::object turn = pyhost::turn_of(archive, "build_turn");
  pyhost::Acquire entering(turn);
  co_await entering;
  pyhost::LockHeld held(turn);
  py::object building = pyhost::to_python(build_index(etree, path), "build_index");
  py::object index = co_await pyhost::await(std::move(building));
  if (!py::getattr(reader, kIndexAttribute, py::none()).is(task)) co_return index;
  py::setattr(reader, kIndexAttribute, index);
  // An archive that does not count (a stand-in) keeps no account.
  py::object counting = pyhost::optional_attr(archive, "count_built");
  if (counting) {
    py::object counted = counting(reader, index);
    co_await pyhost::await(std::move(counted));
  }
  co_return index;
}

// The index of the reader's run, built once and shared by concurrent reads.
// A build that failed stays the answer: each read raises its error again
// rather than parsing the whole document anew (the archive does not change
// while its reader lives); one that was cancelled is started again. A reader
// that is not to be found (a bare stand-in archive) gets a fresh index per
// read.
pyhost::Coro run_index(Globals g, py::object reader, py::object archive, py::object etree,
                       py::object path) {
  if (reader.is_none()) {
    py::object building = pyhost::to_python(build_index(etree, path), "build_index");
    py::object index = co_await pyhost::await(std::move(building));
    co_return index;
  }
  py::object held = py::getattr(reader, kIndexAttribute, py::none());
  if (PyDict_Check(held.ptr())) co_return held;
  py::object asyncio = g["asyncio"];
  if (held.is_none() || (truthy(held.attr("done")()) && truthy(held.attr("cancelled")()))) {
    py::object loop = asyncio.attr("get_running_loop")();
    held = loop.attr("create_task")(
        pyhost::to_python(index_for_reader(g, reader, archive, etree, path), "index_for_reader"));
    py::setattr(reader, kIndexAttribute, held);
  }
  py::object task = held;
  // A reader that gave up waiting leaves the build to the others.
  py::object shielded = asyncio.attr("shield")(task);
  py::object index = co_await pyhost::await(std::move(shielded));
  co_return index;
}

pyhost::Coro get_robot_log_content(Globals g, py::object self, py::object offset,
                                   py::object limit) {
  py::object section = self.attr("data");
  py::object path = pyhost::joined_path(self.attr("archive").attr("dir"), "output.xml");
  py::object etree;
  try {
    etree = py::module_::import("lxml.etree");
  } catch (py::error_already_set&) {
    g["logger"].attr("error")(kLxmlMissing);
    throw;
  }
  py::object archive = self.attr("archive");
  py::object reader = py::getattr(archive, "results", py::none());
  if (!reader.is_none() && !py::hasattr(reader, "sections_dict")) reader = py::none();
  py::object indexing = pyhost::to_python(run_index(g, reader, archive, etree, path), "run_index");
  py::dict index = co_await pyhost::await(std::move(indexing));

  py::object id = section.attr("get")("id");
  py::dict selected = index["selected"];
  py::object kept = id.is_none() ? py::object(py::none()) : selected.attr("get")(id);
  if (kept.is_none()) {
    kept = select(index, reader, section);
    if (!id.is_none() && !reader.is_none()) selected[id] = kept;
  }
  py::object count = py::int_(py::len(kept));
  py::object page;
  if (limit.equal(py::int_(-1)) || py::bool_(offset + limit >= count)) {
    page = kept[py::slice(offset, py::none(), py::none())];
  } else {
    page = kept[py::slice(offset, offset + limit, py::none())];
  }
  py::dict result;
  result["count"] = count;
  result["file_content"] = page;
  co_return result;
}

}  // namespace

void define_section_robot(ClassBuilder& cls, const Globals& g) {
  pyhost::def_coroutine(
      cls, "get_robot_log_content",
      [g](py::object self, py::object offset, py::object limit) {
        return get_robot_log_content(g, std::move(self), std::move(offset), std::move(limit));
      },
      py::arg("self"), py::arg("offset"), py::arg("limit"));
}

}  // namespace zerith::results_base
