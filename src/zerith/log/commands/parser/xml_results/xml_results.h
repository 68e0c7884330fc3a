// The results-details reader's parts: the names it uses, the reading of
// ResultsDetails.xml elements by namespaced tag, and the work of one reader
// method call (job information, summaries, scripts, sections and steps).
#pragma once

#include "pyhost/fields.h"
#include "pyhost/pyhost.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A document loaded here rather than by ElementTree: each element's tag, its
// text and its attributes, in document order, held in a few flat arrays and
// one block of text rather than as a Python object per element and per
// text. The reader makes Python texts only of what it keeps, so that a large
// document leaves no tree of small objects behind whose memory the records
// end up scattered over. What it holds is what ElementTree's default parser
// keeps: tags and attribute names "{uri}local" (or "local"), an element's
// text the character data before its first child (none when empty);
// comments, processing instructions and tails are dropped.
struct Tree {
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Node {
    std::uint32_t name = 0;  // index in `names`
    std::uint32_t first_child = kNone;
    std::uint32_t last_child = kNone;
    std::uint32_t next = kNone;
    std::uint32_t attributes = 0;  // first index in `attributes`
    std::uint32_t attribute_count = 0;
    std::size_t text = 0;  // offset in `chars`
    std::size_t text_size = 0;
  };
  struct Attribute {
    std::uint32_t name;
    std::size_t value;
    std::size_t size;
  };
  std::vector<Node> nodes;  // nodes[0] is the root element
  std::vector<Attribute> attributes;
  std::vector<std::string> names;
  std::string chars;
  // `names` as Python texts, made once the load is over.
  std::vector<object> tags;

  std::string_view text_of(const Node& node) const { return {chars.data() + node.text, node.text_size}; }
};
using TreePtr = std::shared_ptr<const Tree>;

// Loads the document at `path` as ElementTree.parse() would, with expat as
// the interpreter's own pyexpat has it, and the same errors: OSError for a
// file that cannot be read, ElementTree.ParseError (with its code and
// position) for one that is no well-formed XML. The parse itself runs
// without the GIL. Gives a capsule holding the tree.
object load_tree(const pyhost::Globals& g, handle path);
// The tree a capsule from load_tree() holds, or null for any other object.
const Tree* tree_of(handle document);

// An element the reader reads: one of ElementTree's, as a host's code or an
// overridden get_root() hands it over, or a node of a tree loaded here.
class Element {
 public:
  Element() = default;
  explicit Element(object element) : py_(std::move(element)) {}
  Element(const Tree* tree, std::uint32_t node) : tree_(tree), node_(node) {}

  explicit operator bool() const { return tree_ != nullptr || static_cast<bool>(py_); }
  const object& py() const { return py_; }
  const Tree* tree() const { return tree_; }
  const Tree::Node& node() const { return tree_->nodes[node_]; }
  std::uint32_t index() const { return node_; }

 private:
  object py_;
  const Tree* tree_ = nullptr;
  std::uint32_t node_ = 0;
};

// What a reader method is handed: a capsule of load_tree() stands for its
// root element, anything else is taken as an ElementTree element.
Element element_of(handle given);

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
    Element element;
    Kind kind;
  };
  std::vector<Child> all;
  std::array<Element, kTagCount> first;

  const Element& operator[](Tag tag) const { return first[static_cast<size_t>(tag)]; }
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
  void parse_job_info(const Element& root_element) const;
  void parse_job_summary(const Element& element) const;
  object parse_summary(const Element& element) const;
  void parse_job(const Element& root_element) const;

  // Scripts and sections.
  object parse_script_info(const Element& script_element) const;
  object parse_script(const Element& element) const;
  object parse_common_section(const Element& element, handle section_type, handle parent,
                              handle parents) const;
  object parse_testcase(const Element& element, handle parent, handle parents) const;
  object parse_subtest(const Element& element, handle parent, handle parents) const;
  object parse_testsections(const Element& element, handle parent, handle parents) const;
  object parse_section(const Element& element, bool with_initinfo, handle parent,
                       handle section_type, handle parents) const;
  object parse_init_info(const Element& element, handle section_type) const;
  object parse_step_info(const Element& element) const;

  // Text helpers.
  object process_runtime(handle runtime) const {
    return xml_results::process_runtime(g_, runtime);
  }
  object remove_ns(handle tag) const { return ns_->remove_ns(tag); }

 private:
  // An element's tag, its text (None when it has none) and an attribute.
  object tag_of(const Element& element) const;
  object text_of(const Element& element) const;
  object attribute(const Element& element, const py::str& name, handle fallback) const;
  // Calls `each(child)` for every child of `element` in document order.
  template <typename F>
  void for_each_child(const Element& element, F&& each) const;
  Children children(const Element& element) const;
  // Whether `element` has a child of that namespaced tag.
  bool has_child(const Element& element, Tag tag) const;
  // The first element that a path of namespaced steps ("./x:a/x:b") matches
  // under `element`, in document order, or a null element.
  Element find(const Element& element, std::initializer_list<Tag> path) const;
  std::vector<Element> find_all(const Element& element, std::initializer_list<Tag> path) const;
  template <typename F>
  bool walk(const Element& element, const Tag* step, const Tag* end, F& found) const;
  object text(const Element& element, handle fallback) const;
  object text(const Element& element) const { return text(element, k_.empty); }
  object lower(handle text) const;
  py::str described(const Element& element) const;
  // process_runtime() of the text of `owner`'s run time, and int() (float()
  // when not `whole`) of the text of a counter of `owner`'s summary: what
  // they refuse is said of the document.
  object runtime_of(const Element& owner, handle runtime) const;
  object count_of(const Element& owner, handle tag, handle text, bool whole) const;
  void common_section_into(handle records, const Element& element, handle section_type,
                           handle parent, handle parents) const;
  void case_into(handle records, const Element& element, const py::str& section_type,
                 handle parent, handle parents) const;
  void testsections_into(handle records, const Children& container, handle parent,
                         handle parents) const;
  bool is_step(const Children::Child& child) const;
  bool is_subtest(const Children::Child& child) const;
  object section_from(const Element& element, const Children& own, bool with_initinfo,
                      handle parent, handle section_type, handle parents) const;
  void init_info_into(handle record, const Element& element, const Children& own,
                      handle section_type) const;
  void log_and_source_into(handle record, const Children& own) const;
  void steps_into(handle steps, const Element& step) const;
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

template <typename F>
void Reading::for_each_child(const Element& element, F&& each) const {
  if (const Tree* tree = element.tree()) {
    for (std::uint32_t child = element.node().first_child; child != Tree::kNone;
         child = tree->nodes[child].next) {
      if (each(Element(tree, child))) return;
    }
    return;
  }
  Py_ssize_t size = PySequence_Size(element.py().ptr());
  if (size < 0) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (each(Element(pyhost::own(PySequence_GetItem(element.py().ptr(), i))))) return;
  }
}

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
