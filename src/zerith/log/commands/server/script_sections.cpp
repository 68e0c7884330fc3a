// A section's record as its route answers it. A script's own section is
// listed on the overview by what its script gives where its record has
// nothing (an xUnit suite's record holds neither a name nor a result: the
// suite's path names it and its cases' counts judge it), so its answer
// carries that script, for its page to read it as the overview does.
#include "content.h"

namespace zerith::server::content {

py::object section_record(const py::object& section) {
  py::object record = section.attr("data");
  py::object reader = section.attr("archive").attr("results");
  py::object scripts = pyhost::truthy(reader) ? pyhost::optional_attr(reader, "scripts") : py::object();
  if (!scripts || !PyList_Check(scripts.ptr()) || !PyDict_Check(record.ptr())) return record;
  py::str key("script");
  if (pyhost::has(record, key)) return record;  // a key of the record's own stays as read
  // Each script lists its own section first, the very record the section
  // view holds: found by identity, no id of another script can stand for it.
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(scripts.ptr()); ++at) {
    py::object entry = pyhost::borrow(PyList_GET_ITEM(scripts.ptr(), at));
    if (!PyDict_Check(entry.ptr())) continue;
    py::object sections = pyhost::get(entry, "sections");
    if (!PyList_Check(sections.ptr()) || PyList_GET_SIZE(sections.ptr()) == 0 ||
        PyList_GET_ITEM(sections.ptr(), 0) != record.ptr()) {
      continue;
    }
    py::dict script;
    script["meta"] = pyhost::get(entry, "meta");
    script["summary"] = pyhost::get(entry, "summary");
    // The reader's record stays as read: the answer is a copy.
    py::object answer = pyhost::own(PyDict_Copy(record.ptr()));
    pyhost::put(answer, key, script);
    return answer;
  }
  return record;
}

}  // namespace zerith::server::content
