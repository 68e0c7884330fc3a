// The house log record: numbered per process, tagged with process and thread,
// named after its logger, and split into one numbered part per message line.
#include <optional>
#include <string>
#include <string_view>

#include "hot_path.h"

namespace zerith::norvane {

py::object draw_seqnum(PyObject* globals, py::handle process) {
  py::object table = global(globals, names().LOG_SEQUENCE_COUNTER);
  py::object counter = own(PyObject_GetItem(table.ptr(), process.ptr()));
  if (!PyIter_Check(counter.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                 Py_TYPE(counter.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject* value = PyIter_Next(counter.ptr());
  if (value == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::stop_iteration();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Number of lines as str.splitlines() counts them, when it is at most one;
// -1 when there may be more. Saves building a list for every one-line record.
Py_ssize_t lines_if_at_most_one(py::handle message) {
  PyObject* text = message.ptr();
  if (!PyUnicode_CheckExact(text)) return -1;
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (Py_UNICODE_ISLINEBREAK(PyUnicode_READ(kind, data, i))) return -1;
  }
  return length == 0 ? 0 : 1;
}

namespace {

// A logger name seen through the tests of the naming rules. Plain ASCII text
// is examined in place (the common case, on every record); anything else goes
// through the object's own str methods, so a name that is not text fails
// where those methods are missing.
class LoggerName {
 public:
  explicit LoggerName(py::handle name) : name_(name) {
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_IS_ASCII(name.ptr())) {
      text_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(name.ptr())),
                               static_cast<size_t>(PyUnicode_GET_LENGTH(name.ptr())));
    }
  }

  bool equals(const char* other) const {
    if (text_) return *text_ == other;
    return name_.equal(py::str(other));
  }

  bool starts_with(const char* prefix) const {
    if (text_) return text_->starts_with(prefix);
    return truthy(name_.attr("startswith")(prefix));
  }

  // name.split(".")[index].upper()
  py::object upper_field(size_t index) const {
    if (!text_) return name_.attr("split")(".")[py::int_(index)].attr("upper")();
    std::string_view rest = *text_;
    for (size_t i = 0; i < index; ++i) {
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) throw py::index_error("list index out of range");
      rest.remove_prefix(dot + 1);
    }
    std::string field(rest.substr(0, rest.find('.')));
    for (char& c : field) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // str.upper, ASCII
    }
    return py::str(field);
  }

 private:
  py::handle name_;
  std::optional<std::string_view> text_;
};

py::object application_name(const LoggerName& name) {
  if (name.equals("__main__")) return py::str("SCRIPT");
  if (name.starts_with("zerith.log.tcl.")) return py::str("TCL");
  if (name.starts_with("zerith.probata.testscript.")) return py::str("SCRIPT");
  for (const char* prefix : {"zerith.", "norvane_shared.", "regression.", "mrd_shared."}) {
    if (name.starts_with(prefix)) return name.upper_field(1);
  }
  return name.upper_field(0);
}

py::object severity(PyObject* globals, py::handle levelname) {
  const Names& n = names();
  py::object map = global(globals, n.NORVANE_MSG_SEV_MAP);
  // The fallback is read first, as `map.get(levelname, map["INFO"])` reads it.
  py::object fallback = pyhost::item(map, n.INFO);
  return pyhost::get(map, levelname, fallback);
}

bool more_than_one(const py::object& count) {
  if (PyLong_CheckExact(count.ptr())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0 || (overflow == 0 && value > 1);
  }
  return count > py::int_(1);
}

// "%[key=value]...: " in key order, or "" without tags.
py::object tags_str(const Call& c) {
  auto [self] = c.bind("__str__", {"self"});
  const Names& n = names();
  if (!PyDict_Check(self)) throw py::type_error("__str__() needs a dict");
  // Keys are unique, so sorting the keys orders the items as sorting the
  // pairs would, without ever comparing values.
  py::object keys = own(PyDict_Keys(self));
  Py_ssize_t count = PyList_GET_SIZE(keys.ptr());
  if (count == 0) return borrow(n.empty);
  if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
  py::object pieces = own(PyList_New(2 + 5 * count));
  auto put = [&](Py_ssize_t at, PyObject* piece) { PyList_SET_ITEM(pieces.ptr(), at, piece); };
  put(0, Py_NewRef(n.percent));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
    PyObject* value = PyDict_GetItemWithError(self, key);  // borrowed
    if (value == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
      throw py::error_already_set();
    }
    Py_INCREF(value);  // str() may run code that drops it from the dict
    PyObject* value_text = PyObject_Str(value);
    Py_DECREF(value);
    if (value_text == nullptr) throw py::error_already_set();
    put(5 * i + 4, value_text);
    PyObject* key_text = PyObject_Str(key);
    if (key_text == nullptr) throw py::error_already_set();
    put(5 * i + 1, Py_NewRef(n.open_bracket));
    put(5 * i + 2, key_text);
    put(5 * i + 3, Py_NewRef(n.equals));
    put(5 * i + 5, Py_NewRef(n.close_bracket));
  }
  put(1 + 5 * count, Py_NewRef(n.colon_space));
  return own(PyUnicode_Join(n.empty, pieces.ptr()));
}

// type(self)(**self)
py::object tags_copy(const Call& c) {
  auto [self] = c.bind("copy", {"self"});
  py::object items = own(PyDict_New());
  if (PyDict_Update(items.ptr(), self) < 0) throw py::error_already_set();
  py::object no_args = own(PyTuple_New(0));
  return own(PyObject_Call(reinterpret_cast<PyObject*>(Py_TYPE(self)), no_args.ptr(), items.ptr()));
}

void define_tags(py::module_& m, const Globals& g) {
  auto dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  ClassBuilder cls(m, "NorvaneLogTags", py::make_tuple(dict_type));
  py::list context = fast_context(g);
  cls.attr("__str__", fast_method<tags_str>("__str__", context, m));
  cls.attr("copy", fast_method<tags_copy>("copy", context, m));
  context[1] = cls.finish();
}

// NorvaneLogRecordPart.__init__ on `self`, a part not yet initialised.
void init_part(py::handle self, py::handle record, py::handle message, py::handle index,
               py::handle total, PyObject* globals) {
  const Names& n = names();
  py::object own_dict = getattr(self, n.dunder_dict);
  py::object record_dict = getattr(record, n.dunder_dict);
  if (PyDict_CheckExact(record_dict.ptr()) && PyDict_CheckExact(own_dict.ptr()) &&
      PyDict_GET_SIZE(own_dict.ptr()) == 0) {
    // Updating an empty dict with the record's is copying it: one copy of
    // the whole table in place of an insertion per attribute.
    setattr(self, n.dunder_dict, own(PyDict_Copy(record_dict.ptr())));
  } else if (PyDict_Update(own_dict.ptr(), record_dict.ptr()) < 0) {
    throw py::error_already_set();
  }
  if (index > py::int_(1)) setattr(self, n.seqnum, draw_seqnum(globals, getattr(self, n.process)));
  py::object tags = call_method(n.copy, getattr(record, n.tags));
  setattr(self, n.tags, tags);
  py::object seqnum = getattr(record, n.seqnum);
  py::object text;
  if (PyLong_CheckExact(seqnum.ptr()) && PyLong_CheckExact(index.ptr()) &&
      PyLong_CheckExact(total.ptr())) {
    // str.format of plain ints is their decimal text, as str() gives it
    text = own(PyUnicode_FromFormat("%S.%S/%S", seqnum.ptr(), index.ptr(), total.ptr()));
  } else {
    text = py::str("{}.{}/{}").format(seqnum, index, total);
  }
  PyObject* update_args[] = {tags.ptr(), text.ptr()};
  own(PyObject_VectorcallMethod(n.update, update_args, 1, n.kw_part));
  setattr(self, n.message, message);
}

py::object part_init(const Call& c) {
  auto [self, record, message, index, total] =
      c.bind("__init__", {"self", "record", "message", "index", "total"});
  init_part(self, record, message, index, total, c.globals());
  return py::none();
}

void define_record_part(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "NorvaneLogRecordPart", py::make_tuple(g["logging"].attr("LogRecord")));
  py::list context = fast_context(g);
  cls.attr("__init__", fast_method<part_init>("__init__", context, m));
  context[1] = cls.finish();
}

// super(cls, self).__init__(*args, **kwargs), where the next initialiser in
// the MRO is called straight away when it is a plain Python function (as the
// logging package's is), sparing the super and bound-method objects.
void call_next_init(const Call& c) {
  const Names& n = names();
  PyObject* self = c.args[0];
  PyObject* mro = Py_TYPE(self)->tp_mro;
  Py_ssize_t size = mro ? PyTuple_GET_SIZE(mro) : 0;
  Py_ssize_t i = 0;
  while (i < size && PyTuple_GET_ITEM(mro, i) != c.cls()) ++i;
  for (++i; i < size; ++i) {
    py::object dict = pyhost::type_dict(PyTuple_GET_ITEM(mro, i));
    PyObject* init = PyDict_GetItemWithError(dict.ptr(), n.dunder_init);  // borrowed
    if (init == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    if (PyFunction_Check(init)) {
      py::object function = borrow(init);
      own(PyObject_Vectorcall(function.ptr(), c.args, c.nargs, c.kwnames));
      return;
    }
    break;
  }
  py::object base_init = getattr(pyhost::super(c.cls(), self), n.dunder_init);
  own(PyObject_Vectorcall(base_init.ptr(), c.args + 1, c.nargs - 1, c.kwnames));
}

py::object record_init(const Call& c) {
  if (c.nargs < 1) throw py::type_error("__init__() needs the record");
  const Names& n = names();
  py::handle self(c.args[0]);
  PyObject* globals = c.globals();
  if (!set_standard_fields(c, PyList_GET_ITEM(c.context, 4), PyList_GET_ITEM(c.context, 5))) {
    call_next_init(c);
  }

  py::object process = getattr(self, n.process);
  setattr(self, n.seqnum, draw_seqnum(globals, process));
  setattr(self, n.hostname, call_method(n.gethostname, global(globals, n.socket)));
  py::object process_name = getattr(self, n.processName);
  PyObject* tag_args[] = {process.ptr(), process_name.ptr()};
  py::object tags = own(
      PyObject_Vectorcall(global(globals, n.NorvaneLogTags).ptr(), tag_args, 0, n.kw_pid_pname));
  setattr(self, n.tags, tags);
  if (more_than_one(call_method(n.active_count, global(globals, n.threading)))) {
    py::object thread = getattr(self, n.thread);
    py::object thread_name = getattr(self, n.threadName);
    PyObject* update_args[] = {tags.ptr(), thread.ptr(), thread_name.ptr()};
    own(PyObject_VectorcallMethod(n.update, update_args, 1, n.kw_tid_tname));
  }
  py::object name = getattr(self, n.name);
  // logging.makeLogRecord builds its record with no logger name: the names
  // derive from the empty name then, so that stays usable under this factory.
  if (name.is_none()) name = borrow(n.empty);
  LoggerName logger_name(name);
  setattr(self, n.norvane_appname, application_name(logger_name));
  py::object levelname = getattr(self, n.levelname);
  setattr(self, n.norvane_sev, severity(globals, levelname));
  setattr(self, n.norvane_msgname,
          logger_name.starts_with("zerith.log.tcl.") ? logger_name.upper_field(3) : levelname);
  return py::none();
}

// A generator in spirit: the record itself for a message of at most one
// line, else its parts, built on the first such iteration and kept, so every
// handler shows the same numbers.
py::object record_iter(const Call& c) {
  auto [self_ptr] = c.bind("__iter__", {"self"});
  const Names& n = names();
  py::handle self(self_ptr);
  py::object message = getattr(self, n.message);
  Py_ssize_t count = lines_if_at_most_one(message);
  py::object lines;
  if (count < 0) {
    lines = call_method(n.splitlines, message);
    count = PyObject_Length(lines.ptr());
    if (count < 0) throw py::error_already_set();
  }
  if (count <= 1) return own(PyObject_GetIter(py::make_tuple(self).ptr()));
  if (!PyObject_HasAttr(self.ptr(), n.parts)) {
    py::object part_class = global(c.globals(), n.NorvaneLogRecordPart);
    // The module's own part class, with its own __init__ and the plain
    // object allocation, is built in place; any other is called.
    auto* part_type = reinterpret_cast<PyTypeObject*>(part_class.ptr());
    bool own_part = part_class.ptr() == PyList_GET_ITEM(c.context, 2) &&
                    _PyType_Lookup(part_type, n.dunder_init) == PyList_GET_ITEM(c.context, 3) &&
                    part_type->tp_new == PyBaseObject_Type.tp_new;
    py::object no_args = own(PyTuple_New(0));
    py::object total = py::int_(count);
    py::tuple parts(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::object line = own(PySequence_GetItem(lines.ptr(), i));
      py::object index = py::int_(i + 1);
      if (own_part) {
        py::object part = own(part_type->tp_new(part_type, no_args.ptr(), nullptr));
        init_part(part, self, line, index, total, c.globals());
        parts[i] = part;
      } else {
        PyObject* part_args[] = {self.ptr(), line.ptr(), index.ptr(), total.ptr()};
        parts[i] = own(PyObject_Vectorcall(part_class.ptr(), part_args, 0, n.kw_part_args));
      }
    }
    setattr(self, n.parts, parts);
  }
  return own(PyObject_GetIter(getattr(self, n.parts).ptr()));
}

void define_record(py::module_& m, const Globals& g) {
  ClassBuilder cls(m, "NorvaneLogRecord", py::make_tuple(g["logging"].attr("LogRecord")));
  py::list context = fast_context(g);
  // The part class that iteration may build in place, and its __init__.
  context.append(g["NorvaneLogRecordPart"]);
  context.append(g["NorvaneLogRecordPart"].attr("__dict__")["__init__"]);
  // The interpreter's record initialiser and the helpers it calls, as they
  // were at import, which the record may stand in for (standard_fields.cpp).
  context.append(g["logging"].attr("LogRecord").attr("__dict__")["__init__"]);
  py::object os_path = py::module_::import("os").attr("path");
  context.append(py::make_tuple(g["logging"].attr("getLevelName"), os_path.attr("basename"),
                                os_path.attr("splitext"),
                                py::module_::import("threading").attr("current_thread")));
  cls.attr("__init__", fast_method<record_init>("__init__", context, m));
  cls.attr("__iter__", fast_method<record_iter>("__iter__", context, m));
  context[1] = cls.finish();
}

}  // namespace

void define_records(py::module_& m, const Globals& g) {
  define_tags(m, g);
  define_record_part(m, g);
  define_record(m, g);
}

}  // namespace zerith::norvane
