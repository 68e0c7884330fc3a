// The results document that the results-details reader builds: the job
// information and summaries, one script entry per test script with its
// section records numbered across the job, and the flat step lists.
#include "xml_results.h"

#include "pyhost/lists.h"
#include "../reader_errors.h"

namespace zerith::xml_results {

using pyhost::append;
using pyhost::borrow;
using pyhost::item;
using pyhost::own;
using pyhost::put;
using pyhost::truthy;

namespace {

// Each refusal reason built in this file begins with this name, so the message points at the
// document rather than at the reader's internals.
const char kDocument[] = "ResultsDetails.xml";

using reader_errors::reason;

// The element found, or IndexError (what findall(path)[0] raises on no
// match) saying that `owner` lacks an element of that tag.
template <typename Owner>
const Element& required(const Element& element, Owner&& owner, const char* tag) {
  // An empty Element tests false. `owner` is a callable so that the reason text, which may search
  // the element for a name, is only built when the element is missing.
  if (!element) {
    reader_errors::missing_element(reason("{}: {} lacks {} element", kDocument, owner(), tag));
  }
  return element;
}

// A parsed document is searched from its root element, as its find() does.
Element root_of(const Element& document, const Names& k) {
  // A value for which tree() is true is searched as it stands. Otherwise the object's getroot,
  // when it has one, supplies the root element, and an object without getroot is taken as the root
  // itself.
  if (document.tree()) return document;
  object getroot = pyhost::optional_attr(document.py(), k.getroot.ptr());
  return getroot ? Element(getroot()) : document;
}

}  // namespace

// ns_ is resolved once, here, from the reader's NS. Since each bound method builds a new Reading,
// each call sees the namespace as it is at that moment.
Reading::Reading(object self, const pyhost::Globals& g, const NamesPtr& names)
    : self_(std::move(self)), g_(g), k_(*names), ns_(namespace_of(self_, k_)) {}

// ---------------------------------------------------------------------------
// Job level.

void Reading::parse_job_info(const Element& root_element) const {
  Element root = root_of(root_element, k_);
  py::dict meta;
  put(meta, k_.suite_name, text(find(root, {Tag::testsuite, Tag::initinfo, Tag::name})));
  object job_id = text(find(root, {Tag::testsuite, Tag::initinfo, Tag::jobid}));
  object own_id = self_.attr(k_.result_id);
  // A result_id already set on the reader wins. Only when it is falsy (None or empty) is one
  // derived from the document's <jobid>.
  put(meta, k_.result_id, truthy(own_id) ? own_id : parse_result_id(g_, job_id));
  put(meta, k_.result_format, k_.varda);
  put(meta, k_.submitter, text(find(root, {Tag::testsuite, Tag::initinfo, Tag::submitter})));
  put(meta, k_.user, text(find(root, {Tag::testsuite, Tag::initinfo, Tag::user})));
  put(meta, k_.testbed, text(find(root, {Tag::testsuite, Tag::initinfo, Tag::testbed})));
  // The <testsuite> element is passed along so that a malformed <runtime> is reported as belonging
  // to it.
  put(meta, k_.run_time, runtime_of(find(root, {Tag::testsuite}),
                                    text(find(root, {Tag::testsuite, Tag::runtime}))));
  put(meta, k_.start_time, text(find(root, {Tag::testsuite, Tag::starttime})));
  put(meta, k_.stop_time, text(find(root, {Tag::testsuite, Tag::stoptime})));
  put(meta, k_.zet_tree,
      text(find(root, {Tag::testsuite, Tag::initinfo, Tag::zet, Tag::path})));
  put(meta, k_.exec_host, text(find(root, {Tag::testsuite, Tag::initinfo, Tag::host})));
  object file = self_.attr(k_.archive).attr(k_.file);
  // archive.file may be a path object; anything that is not already a str is converted, so the
  // meta always holds text.
  put(meta, k_.archive_location, PyUnicode_Check(file.ptr()) ? file : pyhost::as_str(file));
  // job repeats suite_name; item reads back the value just stored.
  put(meta, k_.job, item(meta, k_.suite_name));
  // These fields come from the reader's own attributes as they stand, not from the document.
  put(meta, k_.related_id, self_.attr(k_.related_id));
  put(meta, k_.component, self_.attr(k_.component));
  put(meta, k_.branch, self_.attr(k_.branch));
  put(meta, k_.created_by, self_.attr(k_.created_by));
  put(meta, k_.meta_info, self_.attr(k_.meta_info));
  // meta is stored in results only after every field above has been read, so a failure part-way
  // leaves results without a partial meta.
  put(results(), k_.meta, meta);
}

void Reading::parse_job_summary(const Element& element) const {
  Element root = root_of(element, k_);
  Element suite = find(root, {Tag::testsuite});
  // A missing <testsuite> is refused here with the root's tag and the namespace URI that was
  // searched. This points at a document whose namespace differs from the class's NS.
  if (!suite) {
    reader_errors::missing_element(
        reason("{}: <{}> lacks a <testsuite> element of the namespace {!r}", kDocument,
               remove_ns(tag_of(root)), ns_->uri()));
  }
  put(results(), k_.summary, parse_summary(suite));
}

// How a reason names an element: its tag without the namespace, with its
// name when it has one ("the <testscript> 'routes.py'").
py::str Reading::described(const Element& element) const {
  object tag = remove_ns(tag_of(element));
  // Names are tried from most to least specific: initinfo/script/name (a test script), then
  // initinfo/name (a case), then a direct <name>. The first that is found wins.
  Element name = find(element, {Tag::initinfo, Tag::script, Tag::name});
  if (!name) name = find(element, {Tag::initinfo, Tag::name});
  if (!name) name = find(element, {Tag::name});
  object label = name ? text(name) : object(k_.empty);
  // An empty label gives the tag alone, e.g. "the <testcase>".
  if (truthy(label)) return reason("the <{}> {!r}", tag, label);
  return reason("the <{}>", tag);
}

object Reading::runtime_of(const Element& owner, handle runtime) const {
  try {
    return process_runtime(runtime);
  } catch (py::error_already_set& e) {
    // Only failures that plain_failure classifies are rewritten into a reason naming the owner and
    // the raw text. For anything else it returns null and the original error propagates unchanged.
    PyObject* type = reader_errors::plain_failure(e);
    if (type == nullptr) throw;
    reader_errors::wrong_value(
        type, reason("{}: {} has a <runtime> that is not hours:minutes:seconds: {}", kDocument,
                     described(owner), reader_errors::quoted(runtime)));
  }
}

object Reading::count_of(const Element& owner, handle tag, handle text, bool whole) const {
  // `whole` picks int() semantics, otherwise float(). For example, "3" gives 3; "97.5" gives 97.5
  // as a float but fails as a whole number.
  PyObject* count = whole ? PyNumber_Long(text.ptr()) : PyNumber_Float(text.ptr());
  if (count) return own(count);
  // Fetches the pending Python error into e, clearing the indicator, so it can be classified and
  // then either rethrown or replaced by a reason.
  py::error_already_set e;
  PyObject* type = reader_errors::plain_failure(e);
  if (type == nullptr) throw e;
  py::str counter = reason("{}: the <summary> of {}", kDocument, described(owner));
  // An element with no text yields None, which int() and float() reject. It gets its own wording
  // instead of a quoted None.
  if (text.is_none()) {
    reader_errors::wrong_value(type, reason("{} has an empty <{}> element", counter, tag));
  }
  reader_errors::wrong_value(type, reason("{} has a <{}> element that is not {}: {}", counter, tag,
                                          whole ? "a whole number" : "a number",
                                          reader_errors::quoted(text)));
}

object Reading::parse_summary(const Element& element) const {
  Element counters =
      required(find(element, {Tag::summary}), [&] { return described(element); }, "a <summary>");
  py::dict summary;
  object total = k_.zero;
  for_each_child(counters, [&](const Element& child) {
    object tag = remove_ns(tag_of(child));
    object value = text_of(child);
    // success_rate is kept as a float and left out of the total. A <total> in the document is
    // skipped and the total is recomputed from every other counter: passed 3, failed 1, skip 2,
    // success_rate 50.0 gives total_tasks 6.
    if (tag.equal(k_.success_rate)) {
      put(summary, tag, count_of(element, tag, value, false));
    } else if (!tag.equal(k_.total)) {
      object count = count_of(element, tag, value, true);
      put(summary, tag, count);
      total = own(PyNumber_Add(total.ptr(), count.ptr()));
    }
    return false;
  });
  put(summary, k_.total_tasks, total);
  // The lookup returns a borrowed reference, and returns null both for an absent key and on error;
  // PyErr_Occurred tells the two apart.
  PyObject* skipped = PyDict_GetItemWithError(summary.ptr(), k_.skip.ptr());  // borrowed
  if (!skipped) {
    if (PyErr_Occurred()) throw py::error_already_set();
    reader_errors::missing_key(k_.skip, reason("{}: the <summary> of {} lacks a <skip> element",
                                               kDocument, described(element)));
  }
  object skip = own(PyNumber_Long(skipped));
  // applicable_tasks is total_tasks minus skip: with the counters above, 6 − 2 = 4.
  put(summary, k_.applicable_tasks, own(PyNumber_Subtract(total.ptr(), skip.ptr())));
  return summary;
}

void Reading::parse_job(const Element& root_element) const {
  // Scripts are read in document order. A document without any testscript under jobexecution
  // yields an empty scripts list.
  std::vector<Element> scripts =
      find_all(root_of(root_element, k_), {Tag::testsuite, Tag::jobexecution, Tag::testscript});
  py::list entries;
  // The list goes into results before it is filled, so entries already appended stay in results if
  // a later script fails.
  put(results(), k_.scripts, entries);
  for (const Element& script : scripts) {
    // parse_script advances the record counter, so sequence numbers follow the document order of
    // the scripts.
    object meta = parse_script_info(script);
    object sections = parse_script(script);
    object summary = parse_summary(script);
    py::dict entry;
    put(entry, k_.meta, meta);
    put(entry, k_.sections, sections);
    put(entry, k_.summary, summary);
    append(entries, entry);
  }
}

// ---------------------------------------------------------------------------
// Scripts.

object Reading::parse_script_info(const Element& script_element) const {
  py::dict meta;
  put(meta, k_.task_id, text(find(script_element, {Tag::initinfo, Tag::taskid})));
  put(meta, k_.name, text(find(script_element, {Tag::initinfo, Tag::script, Tag::name})));
  put(meta, k_.path, text(find(script_element, {Tag::initinfo, Tag::script, Tag::path})));
  return meta;
}

object Reading::parse_script(const Element& element) const {
  Children own_children = children(element);
  py::dict record;
  put(record, k_.start_time, text(own_children[Tag::starttime]));
  put(record, k_.stop_time, text(own_children[Tag::stoptime]));
  put(record, k_.run_time, runtime_of(element, text(own_children[Tag::runtime])));
  object name = text(find(element, {Tag::initinfo, Tag::script, Tag::name}));
  put(record, k_.section_name, name);
  // When <taskid> is absent, the script name given as the fallback becomes the section_id.
  put(record, k_.section_id, text(find(element, {Tag::initinfo, Tag::taskid}), name));
  put(record, k_.section_type, k_.testscript);
  put(record, k_.log_file, text(find(element, {Tag::initinfo, Tag::logfile})));
  // A script record has no log slice of its own: begin 0 and size -1 match the defaults that a
  // <logfile> without those attributes gets.
  put(record, k_.log_start, k_.zero);
  put(record, k_.log_size, k_.minus_one);
  put(record, k_.result, k_.empty);
  put(record, k_.description, text(find(element, {Tag::initinfo, Tag::description})));
  put(record, k_.parent_id, py::none());
  put(record, k_.parents, py::list());
  object path = text(find(element, {Tag::initinfo, Tag::script, Tag::path}));
  put(record, k_.source_file, g_["os"].attr("path").attr("join")(path, name));
  put(record, k_.source_line, k_.zero);
  // The script is numbered before any of its sections, so its sequence number is the lowest in its
  // subtree. With the counter at 2 it becomes 3, and its id is "3".
  object number = number_record(record);
  put(record, k_.steps, k_.empty);
  put(record, k_.id, pyhost::as_str(number));

  py::list records;
  append(records, record);
  object id = item(record, k_.id);
  // Records go in this order: the script, commonSetup with its subsections, each testcase in
  // document order, then commonCleanup, wherever setup and cleanup sit among the children.
  if (const Element& setup = own_children[Tag::commonSetup]) {
    // For a script with sequence number 3, the lineage is [] + [3] = [3].
    common_section_into(records, setup, k_.common_setup, id, lineage(record));
  }
  for (const auto& child : own_children.all) {
    if (child.kind.exact != Tag::testcase) continue;
    case_into(records, child.element, k_.testcase, id, lineage(record));
  }
  if (const Element& cleanup = own_children[Tag::commonCleanup]) {
    common_section_into(records, cleanup, k_.common_cleanup, id, lineage(record));
  }
  return records;
}

// ---------------------------------------------------------------------------
// Sections. Each kind of section appends its records to the caller's list as
// they are built: the same records in the same order as one list per level
// joined together, without the lists in between.

object Reading::parse_common_section(const Element& element, handle section_type, handle parent,
                                     handle parents) const {
  // The standalone form returns a fresh list holding only this section's records, so hosts can
  // still call each level by itself.
  py::list records;
  common_section_into(records, element, section_type, parent, parents);
  return records;
}

void Reading::common_section_into(handle records, const Element& element, handle section_type,
                                  handle parent, handle parents) const {
  Children own_children = children(element);
  object record = section_from(element, own_children, false, parent, section_type, parents);
  // A common section without a name or id in the document takes its section_type value for both.
  if (!truthy(item(record, k_.section_id))) put(record, k_.section_id, section_type);
  if (!truthy(item(record, k_.section_name))) put(record, k_.section_name, section_type);
  append(records, record);
  object id = item(record, k_.id);
  for (const auto& child : own_children.all) {
    // Only direct subSection children become records, each with the common section as parent.
    // Subsections within those are not looked for.
    if (child.kind.exact != Tag::subSection) continue;
    append(records, section_from(child.element, children(child.element), false, id,
                                 k_.subsection, lineage(record)));
  }
}

object Reading::parse_testcase(const Element& element, handle parent, handle parents) const {
  py::list records;
  case_into(records, element, k_.testcase, parent, parents);
  return records;
}

object Reading::parse_subtest(const Element& element, handle parent, handle parents) const {
  py::list records;
  case_into(records, element, k_.subtest, parent, parents);
  return records;
}

// A test case or subtest: its record, a test case's subtests with theirs, then
// its own test sections. No subtest is looked for below a subtest.
void Reading::case_into(handle records, const Element& element, const py::str& section_type,
                        handle parent, handle parents) const {
  Children own_children = children(element);
  if (!own_children[Tag::initinfo]) {
    // Named by its parent: a case without initinfo has no name of its own.
    py::str owner = reason("a <{}>", remove_ns(tag_of(element)));
    // The list is searched from its end, so the most recently appended record with the parent's id
    // supplies the owner's type and name for the reason.
    for (Py_ssize_t i = PyList_GET_SIZE(records.ptr()); i-- > 0;) {
      handle record = PyList_GET_ITEM(records.ptr(), i);
      if (item(record, k_.id).equal(parent)) {
        owner = reason("{} of the {} {!r}", owner, item(record, k_.section_type),
                       item(record, k_.section_name));
        break;
      }
    }
    // initinfo is known to be missing here, so required refuses it; the call only supplies the
    // reason built above.
    required(own_children[Tag::initinfo], [&] { return owner; }, "an <initinfo>");
  }
  object record = section_from(element, own_children, true, parent, section_type, parents);
  append(records, record);
  object id = item(record, k_.id);
  // This is an identity test: only a call passing the interned testcase name walks subtests, so
  // subtest records never descend into further subtests.
  if (section_type.is(k_.testcase)) {
    for (const auto& child : own_children.all) {
      if (child.kind.exact != Tag::subtest) continue;
      case_into(records, child.element, k_.subtest, id, lineage(record));
    }
  }
  // A case's test sections come after all of its subtests, even where the document interleaves
  // them.
  testsections_into(records, own_children, id, lineage(record));
}

object Reading::parse_testsections(const Element& element, handle parent, handle parents) const {
  py::list records;
  testsections_into(records, children(element), parent, parents);
  return records;
}

void Reading::testsections_into(handle records, const Children& container, handle parent,
                                handle parents) const {
  for (const auto& child : container.all) {
    // A child becomes a test section only if it is not a subtest and has a direct <result>.
    // Children such as initinfo, which lack one, are passed over.
    if (is_subtest(child) || !has_child(child.element, Tag::result)) continue;
    append(records, section_from(child.element, children(child.element), false, parent,
                                 k_.testsection, parents));
  }
}

object Reading::parse_section(const Element& element, bool with_initinfo, handle parent,
                              handle section_type, handle parents) const {
  return section_from(element, children(element), with_initinfo, parent, section_type, parents);
}

object Reading::section_from(const Element& element, const Children& own_children, bool with_initinfo,
                             handle parent, handle section_type, handle parents) const {
  // This check runs once per section, so a pending signal such as an interrupt stops a long build
  // between records.
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  py::dict record;
  put(record, k_.parent_id, parent);
  put(record, k_.result, lower(text(own_children[Tag::result])));
  put(record, k_.start_time, text(own_children[Tag::starttime]));
  put(record, k_.stop_time, text(own_children[Tag::stoptime]));
  put(record, k_.run_time, runtime_of(element, text(own_children[Tag::runtime])));
  put(record, k_.parents, parents);
  // A test case or subtest names itself in its initinfo; every other
  // section in its own element.
  Element identity = element;
  std::optional<Children> initinfo_children;
  if (with_initinfo) {
    // The reason names the section by its parent's id, since a case without initinfo has no name
    // of its own.
    identity = required(
        own_children[Tag::initinfo],
        [&] { return reason("a <{}> of section {}", remove_ns(tag_of(element)), parent); },
        "an <initinfo>");
    initinfo_children = children(identity);
  }
  // For a case, name, id, description, log, source and steps come from the initinfo; otherwise
  // from the element itself. Result and times are always read from the element.
  const Children& identity_children = initinfo_children ? *initinfo_children : own_children;
  // The section takes its number before its steps are read. Steps draw their ids from
  // next_step_id, not from this counter.
  object number = number_record(record);
  put(record, k_.id, pyhost::as_str(number));
  init_info_into(record, identity, identity_children, section_type);
  py::list steps;
  for (const auto& child : identity_children.all) {
    if (is_step(child)) steps_into(steps, child.element);
  }
  // A section without steps gets the same empty value as a script instead of an empty list.
  put(record, k_.steps, PyList_GET_SIZE(steps.ptr()) ? object(steps) : object(k_.empty));
  return record;
}

object Reading::parse_init_info(const Element& element, handle section_type) const {
  py::dict record;
  init_info_into(record, element, children(element), section_type);
  return record;
}

void Reading::init_info_into(handle record, const Element& element, const Children& own_children,
                             handle section_type) const {
  object name = text(own_children[Tag::name]);
  // A section with no name text is named by its tag without the namespace.
  if (name.equal(k_.empty)) name = remove_ns(tag_of(element));
  put(record, k_.section_name, name);
  object section_id = name;
  if (const Element& id = own_children[Tag::id]) {
    // An <id> element's name attribute overrides the name. Any ordinary error while reading it
    // leaves section_id equal to the name.
    pyhost::ignoring_errors([&] { section_id = attribute(id, k_.name, name); });
  }
  put(record, k_.section_id, section_id);
  put(record, k_.section_type, section_type);
  put(record, k_.description, text(own_children[Tag::description]));
  log_and_source_into(record, own_children);
}

// The log slice and the source reference of a section's identity or of a
// step; both elements are required, and what precedes a missing one stays.
void Reading::log_and_source_into(handle record, const Children& own_children) const {
  // A section by its type and name, a step by its name.
  auto owner = [&] {
    // Section records carry section_name before this runs, while step records only have step_name,
    // so None selects the step wording.
    object name = pyhost::get(record, k_.section_name);
    if (!name.is_none()) {
      return reason("the {} {!r}", pyhost::get(record, k_.section_type, k_.empty), name);
    }
    return reason("the step {!r}", pyhost::get(record, k_.step_name, k_.empty));
  };
  // log_file is stored before <logfile> is checked. A step refused here therefore still keeps its
  // log_file and the fields stored before it.
  put(record, k_.log_file, text(own_children[Tag::logfile]));
  const Element& logfile = required(own_children[Tag::logfile], owner, "a <logfile>");
  // A <logfile> without begin or size gets 0 and -1.
  put(record, k_.log_start, attribute(logfile, k_.begin, k_.zero));
  put(record, k_.log_size, attribute(logfile, k_.size, k_.minus_one));
  Children xref = children(required(own_children[Tag::xref], owner, "an <xref>"));
  put(record, k_.source_file, text(xref[Tag::file]));
  // source_line stays the <line> text, falling back to the zero value when it is absent.
  put(record, k_.source_line, text(xref[Tag::line], k_.zero));
}

// ---------------------------------------------------------------------------
// Steps.

object Reading::parse_step_info(const Element& element) const {
  py::list steps;
  steps_into(steps, element);
  return steps;
}

// The step and its sub-steps in pre-order. The nesting is walked with a list
// of pending steps rather than by recursion, so that no document can run the
// C stack out; nesting deeper than the interpreter's recursion limit ends in
// RecursionError as a recursive reading would.
void Reading::steps_into(handle steps, const Element& step) const {
  struct Pending {
    Element element;
    int depth;
  };
  // The start step has depth 1. With a limit of 1000, a chain of 1000 nested steps is read, and
  // the 1001st raises.
  const int limit = Py_GetRecursionLimit();
  std::vector<Pending> pending;
  pending.push_back({step, 1});
  while (!pending.empty()) {
    // The entry is moved out before pop_back, which would otherwise destroy it.
    Pending next = std::move(pending.back());
    pending.pop_back();
    if (next.depth > limit) {
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded while reading nested steps");
      throw py::error_already_set();
    }
    Children own_children = children(next.element);
    py::dict record;
    // A malformed step keeps what could be read of it. Only the ordinary
    // errors are dropped: an interrupt or a cancellation still stops the
    // reading.
    pyhost::ignoring_errors([&] { step_fields_into(record, own_children); });
    append(steps, record);
    // Children are pushed in reverse so the first one is popped next. A step A with sub-steps B
    // and C yields A, B, B's sub-steps, then C.
    for (auto child = own_children.all.rbegin(); child != own_children.all.rend(); ++child) {
      if (is_step(*child)) pending.push_back({child->element, next.depth + 1});
    }
  }
}

void Reading::step_fields_into(handle record, const Children& own_children) const {
  // This check runs once per step, so an interrupt is not swallowed by the ignoring in steps_into.
  if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  object step_id = text(own_children[Tag::id]);
  object step_name = text(own_children[Tag::name]);
  object start_time = text(own_children[Tag::starttime]);
  object stop_time = text(own_children[Tag::stoptime]);
  // Every value is read before any is stored, so a malformed <runtime> leaves the step record
  // empty rather than half filled.
  object run_time = process_runtime(text(own_children[Tag::runtime]));
  object result = lower(text(own_children[Tag::result]));
  put(record, k_.step_id, step_id);
  put(record, k_.step_name, step_name);
  put(record, k_.start_time, start_time);
  put(record, k_.stop_time, stop_time);
  put(record, k_.run_time, run_time);
  put(record, k_.result, result);
  log_and_source_into(record, own_children);
  // The step id is assigned last, so a step that fails in any earlier read gets no id and uses
  // none up.
  put(record, k_.id, next_step_id());
}

// ---------------------------------------------------------------------------
// Numbering.

bool Reading::is_step(const Children::Child& child) const {
  // A kind that could not be settled from the tag alone is resolved against the reader's namespace
  // when it is needed.
  if (!child.kind.unsure) return child.kind.step;
  return ns_->resolve(tag_of(child.element)).step;
}

bool Reading::is_subtest(const Children::Child& child) const {
  if (!child.kind.unsure) return child.kind.subtest;
  return ns_->resolve(tag_of(child.element)).subtest;
}

// Adds 1 to the reader's record counter and stores the new value as the
// record's sequence_number.
object Reading::number_record(handle record) const {
  // The counter lives on the reader object, so numbering runs across every Reading, script and
  // section of the job. A host that resets sequence_counter restarts it.
  object number = own(PyNumber_Add(self_.attr(k_.sequence_counter).ptr(), k_.one.ptr()));
  self_.attr(k_.sequence_counter) = number;
  put(record, k_.sequence_number, number);
  return number;
}

// record["parents"] + [record["sequence_number"]]
object Reading::lineage(handle record) const {
  // A record with parents [3] and sequence number 5 gives [3, 5] for its children.
  object number = item(record, k_.sequence_number);
  return pyhost::with_appended(item(record, k_.parents), number);
}

}  // namespace zerith::xml_results
