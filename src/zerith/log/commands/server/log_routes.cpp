// A section's log, a page at a time: bytes, lines or (for a Robot section)
// messages.
#include "routes.h"

#include "content.h"
#include "json.h"
#include "paging.h"

#include <string>
#include <utility>

namespace zerith::server {

using pyhost::Globals;

namespace {

// A byte page ends inside a line unless it reaches the slice's end: give
// back only whole lines, so that the next page starts on a line. The kept
// text re-encodes to the bytes read (only the cut tail can hold a partial
// character), which moves next_offset to the first byte not shown.
void keep_whole_lines(py::object page) {
  py::object content = pyhost::get(page, "file_content");
  if (!PyUnicode_Check(content.ptr()) || !pyhost::truthy(pyhost::get(page, "more"))) return;
  py::str text = py::reinterpret_borrow<py::str>(content);
  Py_ssize_t cut = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), -1);
  if (cut < 0) return;  // one line longer than a page: shown in pieces
  py::object kept = pyhost::own(PyUnicode_Substring(text.ptr(), 0, cut + 1));
  Py_ssize_t kept_bytes = 0;
  if (PyUnicode_AsUTF8AndSize(kept.ptr(), &kept_bytes) == nullptr) throw py::error_already_set();
  long long offset = pyhost::get(page, "offset").cast<long long>();
  pyhost::put(page, py::str("file_content"), kept);
  pyhost::put(page, py::str("next_offset"), py::int_(offset + kept_bytes));
}

// The page of a section without a log: empty, and saying so.
py::dict no_log_page(bool lines, long long limit) {
  py::dict page;
  page["unit"] = lines ? "lines" : "bytes";
  page["offset"] = 0;
  page["limit"] = limit;
  page["file_content"] = lines ? py::object(py::list()) : py::object(py::str(""));
  if (!lines) page["count"] = 0;
  page["more"] = false;
  page["next_offset"] = 0;
  page["no_log"] = true;
  return page;
}

}  // namespace

// A section's log, one page: by bytes (offset and limit in bytes from the
// slice's start; the page's reading time does not depend on where in the log
// it lies) or, with unit=lines, by lines. A line page holds at most as many
// bytes as the largest byte page, a longer line cut.
pyhost::Coro section_log(Globals g, py::object self, py::object request) {
  std::string unit = py::str(request.attr("query").attr("get")("unit", "bytes"));
  if (unit != "bytes" && unit != "lines" && unit != "messages") {
    http_error(g, self, "HTTPBadRequest", "'unit' must be bytes, lines or messages, not '" + unit + "'");
  }
  bool lines = unit == "lines";
  long long offset = query_count(g, self, request, "offset", 0);
  py::object finding = pyhost::to_python(section_of(g, self, request));
  py::object section = co_await pyhost::await(std::move(finding));
  // A Robot section's log is its messages, whatever the unit asked.
  bool robot = robot_section(section);
  long long limit = page_limit(g, self, request, robot ? kMessagesPage : lines ? kLogLinesPage : kLogBytesPage);
  if (!robot && !pyhost::truthy(section.attr("logfile"))) co_return json_response(g, self, no_log_page(lines, limit));
  if (!robot && unit == "messages") {
    http_error(g, self, "HTTPBadRequest",
               "Section " + match(request, "section_id") + " holds no messages: 'unit' must be bytes or lines");
  }
  py::object page;
  try {
    py::object reading = robot ? pyhost::to_python(content::robot_messages(section, offset, limit))
                         : lines ? section.attr("read_log_lines")(py::arg("offset") = offset, py::arg("limit") = limit,
                                                                  py::arg("max_bytes") = kLogBytesPage.maximum)
                                 : section.attr("read_logs")(py::arg("offset") = offset, py::arg("limit") = limit);
    page = co_await pyhost::await(std::move(reading));
  } catch (py::error_already_set& e) {
    unreadable(g, self, request, e);
  }
  if (!robot) {
    if (!lines) keep_whole_lines(page);
    pyhost::put(page, py::str("unit"), py::str(unit));
    pyhost::put(page, py::str("limit"), py::int_(limit));
  }
  co_return json_response(g, self, page);
}

}  // namespace zerith::server
