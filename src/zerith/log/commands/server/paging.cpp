// Choosing a page: the query's offset and limit, checked against the
// module's page sizes.
#include "paging.h"

#include "json.h"

#include <algorithm>
#include <string>

namespace zerith::server {

using pyhost::Globals;

// Only 1 to 15 ASCII digits pass, so stoll never sees a sign, space or more than 999999999999999,
// which fits in long long and never throws. "007" gives 7; "", "-1", "+5" and "1.0" give 400.
long long query_count(const Globals& g, const py::object& self, const py::object& request,
                      const char* name, long long fallback) {
  py::object value = request.attr("query").attr("get")(name);
  if (value.is_none()) return fallback;
  std::string text = py::str(value);
  bool digits = !text.empty() && text.size() <= 15 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    http_error(g, self, "HTTPBadRequest",
               std::string("'") + name + "' must be a non-negative integer, not '" + text + "'");
  }
  return std::stoll(text);
}

namespace {

// The module's PAGE_SIZES entry for `size`, when it is a sound pair.
PageSize configured(const Globals& g, PageSize size) {
  // Any malformed entry quietly falls back to the compiled-in pair. {"log_lines": (1000, 500)}
  // fails m < f and keeps (500, 5000). The exact-int check also turns away True and False.
  py::object sizes = g.get("PAGE_SIZES", py::none());
  if (!PyDict_Check(sizes.ptr())) return size;
  PyObject* entry = PyDict_GetItemString(sizes.ptr(), size.key);
  if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return size;
  PyObject* fallback = PyTuple_GET_ITEM(entry, 0);
  PyObject* maximum = PyTuple_GET_ITEM(entry, 1);
  if (!PyLong_CheckExact(fallback) || !PyLong_CheckExact(maximum)) return size;
  long long f = PyLong_AsLongLong(fallback), m = PyLong_AsLongLong(maximum);
  // A value past long long sets an overflow error, cleared here so the defaults hold.
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return size;
  }
  if (f < 1 || m < f) return size;
  return PageSize{size.key, f, m};
}

}  // namespace

long long page_limit(const Globals& g, const py::object& self, const py::object& request, PageSize wanted) {
  PageSize size = configured(g, wanted);
  long long limit = query_count(g, self, request, "limit", size.fallback);
  // With the log_lines defaults, limit=0 gives "'limit' must be between 1 and 5000, not 0". An
  // absent limit takes the fallback, which configured keeps within range.
  if (limit < 1 || limit > size.maximum) {
    http_error(g, self, "HTTPBadRequest",
               "'limit' must be between 1 and " + std::to_string(size.maximum) + ", not " +
                   std::to_string(limit));
  }
  return limit;
}

}  // namespace zerith::server
