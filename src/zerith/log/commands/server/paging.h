// Paging of the viewer's server: the page sizes a request may ask for, and
// the query parameters that choose a page.
#pragma once

#include "pyhost/pyhost.h"

namespace zerith::server {

namespace py = pybind11;

// A page size: what a request that names no `limit` gets, and the most it
// may ask for. A page costs memory and time in proportion to its size, so
// none is unbounded; a larger `limit` is the client's error (400).
// The values here are the defaults of the module's PAGE_SIZES mapping (by
// `key`), which a host may change: each request reads it.
struct PageSize {
  const char* key;
  long long fallback, maximum;
};

inline constexpr PageSize kArchivesPage{"archives", 10, 100};                // archives per list page
inline constexpr PageSize kLogBytesPage{"log_bytes", 64 * 1024, 1024 * 1024};  // bytes of a log page
inline constexpr PageSize kLogLinesPage{"log_lines", 500, 5000};             // lines of a log page
inline constexpr PageSize kMessagesPage{"messages", 500, 5000};              // Robot messages per page
inline constexpr PageSize kExecutionsPage{"executions", 500, 5000};          // executions per list page
inline constexpr PageSize kExecutionLinesPage{"execution_lines", 500, 5000};  // lines of an execution page

// A non-negative integer query parameter, `fallback` when absent; anything
// else is the client's error (400).
long long query_count(const pyhost::Globals& g, const py::object& self, const py::object& request,
                      const char* name, long long fallback);

// The request's `limit`: the page size's fallback when absent; 0 or more
// than its maximum is the client's error (400, naming the maximum). Both
// come from the module's PAGE_SIZES entry while it holds two whole numbers
// 1 <= default <= maximum, else from `size`.
long long page_limit(const pyhost::Globals& g, const py::object& self, const py::object& request,
                     PageSize size);

}  // namespace zerith::server
