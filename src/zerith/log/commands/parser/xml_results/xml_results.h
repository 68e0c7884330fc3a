// The results-details reader's parts: the names it uses, the reading of
// ResultsDetails.xml elements by namespaced tag, and the work of one reader
// method call (job information, summaries, scripts, sections and steps).
#pragma once

#include "pyhost/fields.h"
#include "pyhost/pyhost.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zerith::xml_results {

namespace py = pybind11;
using py::handle;
using py::object;

// Every text the reader uses as a key or a fixed value, interned once per
// module so that the per-record work does no string building.
#define ZERITH_DETAILS_KEYS(X)                                                                    \
  X(applicable_tasks) X(archive) X(archive_location) X(begin) X(branch) X(component)             \
  X(created_by) X(description) X(exec_host) X(file) X(get) X(getroot) X(id) X(job) X(log_file)   \
  X(log_size) X(log_start) X(lower) X(meta) X(meta_info) X(name) X(parent_id) X(parents) X(path) \
  X(related_id) X(result) X(result_format) X(result_id) X(results) X(run_time) X(scripts)        \
  X(section_id) X(section_name) X(section_type) X(sections) X(sequence_number) X(size) X(skip)   \
  X(source_file) X(source_line) X(start_time) X(step_id) X(step_name) X(steps) X(stop_time)      \
  X(submitter) X(success_rate) X(suite_name) X(summary) X(tag) X(task_id) X(testbed) X(text)      \
  X(total) X(total_tasks) X(user) X(zet_tree)

class Namespace;
using NamespacePtr = std::shared_ptr<const Namespace>;

struct Names {
  // `element_type`: the standard library's element class, whose tag and text
  // are read through their getters.
  explicit Names(handle element_type)
      : tag_of(element_type, "tag"), text_of(element_type, "text") {}

#define ZERITH_DECLARE(n) py::str n = pyhost::interned(#n);
  ZERITH_DETAILS_KEYS(ZERITH_DECLARE)
#undef ZERITH_DECLARE
  py::str sequence_counter = pyhost::interned("_sequence_number");
  py::str ns_attr = pyhost::interned("NS");
  py::str prefix = pyhost::interned("x");
  py::str empty = pyhost::interned("");
  py::str varda = pyhost::interned("varda");
  py::str testscript = pyhost::interned("testscript");
  py::str testcase = pyhost::interned("testcase");
  py::str subtest = pyhost::interned("subtest");
  py::str subsection = pyhost::interned("subsection");
  py::str testsection = pyhost::interned("testsection");
  py::str common_setup = pyhost::interned("commonSetup");
  py::str common_cleanup = pyhost::interned("commonCleanup");
  py::str step = pyhost::interned("step");
  py::int_ zero = py::int_(0);
  py::int_ one = py::int_(1);
  py::int_ minus_one = py::int_(-1);
  // The module's own uuid.uuid4 as imported: while the module's `uuid` still
  // hands it out, step ids are made natively.
  object uuid4;
  pyhost::FieldReader tag_of, text_of;
  // The namespace the last call saw; calls that see the same value share it.
  mutable NamespacePtr last_namespace;
};
using NamesPtr = std::shared_ptr<Names>;

// The elements of the results-details namespace that the reader looks for.
// kOther is every other tag.
#define ZERITH_DETAILS_TAGS(X)                                                                   \
  X(testsuite) X(initinfo) X(name) X(jobid) X(submitter) X(user) X(testbed) X(zet) X(path)       \
  X(host) X(runtime) X(starttime) X(stoptime) X(summary) X(jobexecution) X(testscript) X(taskid) \
  X(script) X(logfile) X(description) X(commonSetup) X(commonCleanup) X(testcase) X(subtest)      \
  X(subSection) X(result) X(id) X(xref) X(file) X(line) X(step)

enum class Tag : std::uint8_t {
#define ZERITH_ENUM(n) n,
  ZERITH_DETAILS_TAGS(ZERITH_ENUM)
#undef ZERITH_ENUM
      kOther,
};
constexpr size_t kTagCount = static_cast<size_t>(Tag::kOther);

// What a child's tag is to the reader: the namespaced element it names (what
// an "x:" step of a path matches), and whether the tag without the namespace
// is "step" or "subtest" (which is how steps and subtests are told apart).
// A tag that is no text, or one in another namespace, is left `unsure`: only
// where the reader needs its local name is remove_ns asked.
struct Kind {
  Tag exact = Tag::kOther;
  bool step = false;
  bool subtest = false;
  bool unsure = false;
};

// The results-details namespace in use and its tags, "{uri}local", built
// for one value of the namespace.
class Namespace {
 public:
  Namespace(const Names& k, object uri);

  const object& uri() const { return uri_; }
  // tag.replace("{uri}", "")
  object remove_ns(handle tag) const;
  Kind kind(handle tag) const;
  // The kind of an `unsure` tag, from what remove_ns makes of it.
  Kind resolve(handle tag) const;

 private:
  object uri_;
  py::str braced_;  // "{uri}"
  py::dict kinds_;  // full tag -> packed Kind
  py::str step_, subtest_;
};

// The children of one element, read once: each child with its kind, and the
// first child of every namespaced tag the reader knows.
struct Children {
  struct Child {
    object element;
    Kind kind;
  };
  std::vector<Child> all;
  std::array<object, kTagCount> first;

  const object& operator[](Tag tag) const { return first[static_cast<size_t>(tag)]; }
};

// The seconds of a run time "h:m:s", or the value itself when it is no
// such text.
object process_runtime(const pyhost::Globals& g, handle runtime);

// The work of one call of a reader method: the reader, the module's names and
// the namespace that the reader's NS gives at the start of the call.
class Reading {
 public:
  Reading(object self, const pyhost::Globals& g, const NamesPtr& names);

  // Job level.
  void parse_job_info(handle root_element) const;
  void parse_job_summary(handle element) const;
  object parse_summary(handle element) const;
  void parse_job(handle root_element) const;

  // Scripts and sections.
  object parse_script_info(handle script_element) const;
  object parse_script(handle element) const;
  object parse_common_section(handle element, handle section_type, handle parent,
                              handle parents) const;
  object parse_testcase(handle element, handle parent, handle parents) const;
  object parse_subtest(handle element, handle parent, handle parents) const;
  object parse_testsections(handle element, handle parent, handle parents) const;
  object parse_section(handle element, bool with_initinfo, handle parent, handle section_type,
                       handle parents) const;
  object parse_init_info(handle element, handle section_type) const;
  object parse_step_info(handle element) const;

  // Text helpers.
  object process_runtime(handle runtime) const {
    return xml_results::process_runtime(g_, runtime);
  }
  object remove_ns(handle tag) const { return ns_->remove_ns(tag); }

 private:
  Children children(handle element) const;
  // Whether `element` has a child of that namespaced tag.
  bool has_child(handle element, Tag tag) const;
  // The first element that a path of namespaced steps ("./x:a/x:b") matches
  // under `element`, in document order, or a null object.
  object find(handle element, std::initializer_list<Tag> path) const;
  std::vector<object> find_all(handle element, std::initializer_list<Tag> path) const;
  object text(handle element, handle fallback) const;
  object text(handle element) const { return text(element, k_.empty); }
  object lower(handle text) const;
  py::str described(handle element) const;
  void common_section_into(handle records, handle element, handle section_type, handle parent,
                           handle parents) const;
  void case_into(handle records, handle element, const py::str& section_type, handle parent,
                 handle parents) const;
  void testsections_into(handle records, const Children& container, handle parent,
                         handle parents) const;
  bool is_step(const Children::Child& child) const;
  bool is_subtest(const Children::Child& child) const;
  object section_from(handle element, const Children& own, bool with_initinfo, handle parent,
                      handle section_type, handle parents) const;
  void init_info_into(handle record, handle element, const Children& own,
                      handle section_type) const;
  void log_and_source_into(handle record, const Children& own) const;
  void steps_into(handle steps, handle step) const;
  void step_fields_into(handle record, const Children& own) const;
  object number_record(handle record) const;
  object next_step_id() const;
  void refill_random() const;
  object lineage(handle record) const;
  object results() const { return self_.attr(k_.results); }

  object self_;
  const pyhost::Globals& g_;
  const Names& k_;
  NamespacePtr ns_;
  // Step ids: random bytes drawn in batches for the native ids, or the
  // module's replacement of uuid4 when a host set one.
  mutable std::optional<bool> native_ids_;
  mutable std::vector<unsigned char> random_;
  mutable size_t random_used_ = 0;
  mutable std::vector<std::pair<object, object>> lowered_;
};

// The namespace of the reader's NS, shared by the calls that see the same
// value.
NamespacePtr namespace_of(handle self, const Names& k);

// The leftmost run of six or more digits of `text`, or `text` itself.
object parse_result_id(const pyhost::Globals& g, handle text);

// Refuses a document that declares entities when this interpreter's XML
// parser has no limits on entity expansion of its own.
void check_entity_limits(const pyhost::Globals& g, handle path);

// obj.name(args...) for the reader's own interned method names.
template <typename... Args>
object call(const py::str& name, handle obj, Args... args) {
  return pyhost::call_method(name.ptr(), obj, args...);
}

}  // namespace zerith::xml_results
