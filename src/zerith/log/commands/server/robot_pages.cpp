// A Robot section's log is its messages, not a file: pages count messages,
// read through the section's get_robot_log_content(offset, limit), which
// answers {"count", "file_content": [(time, level, text), ...]}.
#include "content.h"

#include <utility>

namespace zerith::server::content {

pyhost::Coro robot_messages(py::object section, long long offset, long long limit) {
  py::object reading = section.attr("get_robot_log_content")(py::arg("offset") = offset,
                                                             py::arg("limit") = limit);
  py::object content = co_await pyhost::await(std::move(reading));
  py::list messages;
  for (auto item : pyhost::get(content, "file_content", py::list())) {
    py::dict message;
    message["time"] = item[py::int_(0)];
    message["level"] = item[py::int_(1)];
    py::object text = item[py::int_(2)];
    // A message element without text is an empty message.
    message["text"] = text.is_none() ? py::str("") : text;
    messages.append(message);
  }
  long long total = pyhost::get(content, "count").cast<long long>();
  long long next = offset + static_cast<long long>(py::len(messages));
  py::dict page;
  page["unit"] = "messages";
  page["offset"] = offset;
  page["limit"] = limit;
  page["total"] = total;
  page["more"] = py::bool_(next < total);
  page["next_offset"] = next;
  page["messages"] = messages;
  co_return page;
}

}  // namespace zerith::server::content
