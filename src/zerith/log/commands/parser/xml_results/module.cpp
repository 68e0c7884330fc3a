// zerith.log.commands.parser.xml_results: the reader of a run's results-details
// document (ResultsDetails.xml). It loads the document on a worker thread and
// turns it into the common results document: the job's facts and counters,
// and one script entry per test script with its sections and their steps.
#include "xml_results.h"

#include "../reader_draft.h"
#include "../reader_errors.h"

namespace zerith::xml_results {
namespace {

using pyhost::ClassBuilder;
using pyhost::Globals;

// The results-details namespace until a host sets another: the reader's
// paths and remove_ns both read the class's NS when they run.
constexpr const char* kDefaultNamespace = "urn:zerith:varda:ResultsDetails";

object document_path(const object& self) {
  return pyhost::joined_path(self.attr("archive").attr("dir"), "ResultsDetails.xml");
}

object get_root(const Globals& g, const object& self) {
  object path = document_path(self);
  check_entity_limits(g, path);
  return g["ElementTree"].attr("parse")(path);
}

// Whether `self.get_root` is the class's own: a host that replaced it gets
// what it loads handed to the reader methods; otherwise the document is
// loaded as a Tree (see load_tree), which its build reads alike.
bool own_get_root(const object& self, const object& own) {
  object bound = self.attr("get_root");
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own.ptr() &&
         PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// The load, then the build of the results document and its index, each on
// a thread of its own: a large document takes long to build, and the loop
// keeps serving meanwhile. The build works on a draft of the reader, which
// reaches the reader in one step once the build has ended. Everything the
// body needs comes as a parameter: a host may delete or replace the method
// while a parse waits.
pyhost::Coro parse(Globals g, pyhost::ClassCell cell, object self, object own_loader) {
  object document;
  {
    // Shut down however the coroutine leaves; a cancelled parse does not
    // hold the event loop for a load still running, which ends on its own.
    pyhost::ExecutorScope pool(g["concurrent"].attr("futures").attr("ThreadPoolExecutor")());
    object cls_get_root = cell.get().attr("get_root");
    object load = own_get_root(self, cls_get_root) ? g["partial"](own_loader, self)
                                                     : g["partial"](self.attr("get_root"));
    pyhost::Await loading = pool.run(load);
    document = co_await loading;
  }
  reader_draft::DraftBuild building(self, [cell, document](const object& draft) mutable {
    object root = std::move(document);
    draft.attr("_parse_job_info")(root);
    draft.attr("_parse_job_summary")(root);
    draft.attr("_parse_job")(root);
    root = object();
    // The records keep their log slices as the document gives them; what of
    // them the reader base would refuse as it indexes the records, in its
    // order, is refused here in the document's words.
    reader_errors::refuse_log_slices(draft.attr("results"), "begin", "size", nullptr,
                                     [](const object& record) {
                                       return reader_errors::reason(
                                           "ResultsDetails.xml: the <logfile> of the {} {!r}",
                                           pyhost::get(record, "section_type"),
                                           pyhost::get(record, "section_name"));
                                     });
    return object(pyhost::super(cell, draft).attr("parse")());
  });
  document = object();
  object built = co_await building.job();
  co_return building.finish(built);
}

void define_reader(py::module_& m, const Globals& g, const NamesPtr& names) {
  ClassBuilder cls(m, "VardaXMLResultParser", py::make_tuple(g["BaseResultsParser"]),
                   "Reads a run's results-details document (ResultsDetails.xml) into the results "
                   "document.");
  pyhost::ClassCell cell = cls.cell();
  py::dict ns;
  ns["x"] = py::str(kDefaultNamespace);
  cls.attr("BLANK", py::str(""));
  cls.attr("NS", ns);

  cls.def("get_root", [g](object self) { return get_root(g, self); });
  object own_loader = py::cpp_function([g](object self) {
    object path = document_path(self);
    check_entity_limits(g, path);
    return load_tree(g, path);
  });
  pyhost::def_coroutine(cls, "parse", [g, cell, own_loader](object self) {
    return parse(g, cell, std::move(self), own_loader);
  });

  auto reading = [g, names](object self) { return Reading(std::move(self), g, names); };
  cls.def("_parse_job_summary", [reading](object self, object element) {
    reading(std::move(self)).parse_job_summary(element_of(element));
  }, py::arg("element"));
  cls.def("_parse_job_info", [reading](object self, object root_element) {
    reading(std::move(self)).parse_job_info(element_of(root_element));
  }, py::arg("root_element"));
  cls.def("_parse_job", [reading](object self, object root_element) {
    reading(std::move(self)).parse_job(element_of(root_element));
  }, py::arg("root_element"));
  cls.def("_parse_script_info", [reading](object self, object script_element) {
    return reading(std::move(self)).parse_script_info(element_of(script_element));
  }, py::arg("script_element"));
  cls.def("_parse_script", [reading](object self, object element) {
    return reading(std::move(self)).parse_script(element_of(element));
  }, py::arg("element"));
  cls.def("_parse_common_section",
          [reading](object self, object element, object section_type, object parent,
                    object parents) {
            return reading(std::move(self))
                .parse_common_section(element_of(element), section_type, parent, parents);
          },
          py::arg("element"), py::arg("section_type"), py::arg("parent") = "script",
          py::arg("parents") = py::none());
  cls.def("_parse_testcase", [reading](object self, object element, object parent,
                                       object parents) {
    return reading(std::move(self)).parse_testcase(element_of(element), parent, parents);
  }, py::arg("element"), py::arg("parent") = "script", py::arg("parents") = py::none());
  cls.def("_parse_subtest", [reading](object self, object element, object parent,
                                      object parents) {
    return reading(std::move(self)).parse_subtest(element_of(element), parent, parents);
  }, py::arg("element"), py::arg("parent") = "testcase", py::arg("parents") = py::none());
  cls.def("_parse_testsections", [reading](object self, object element, object parent,
                                           object parents) {
    return reading(std::move(self)).parse_testsections(element_of(element), parent, parents);
  }, py::arg("element"), py::arg("parent") = "testcase", py::arg("parents") = py::none());
  cls.def("_parse_section",
          [reading](object self, object element, object with_initinfo, object parent,
                    object section_type, object parents) {
            return reading(std::move(self))
                .parse_section(element_of(element), pyhost::truthy(with_initinfo), parent, section_type,
                               parents);
          },
          py::arg("element"), py::arg("with_initinfo") = false, py::arg("parent") = py::none(),
          py::arg("section_type") = "testsection", py::arg("parents") = py::none());
  cls.def("_parse_step_info", [reading](object self, object element) {
    return reading(std::move(self)).parse_step_info(element_of(element));
  }, py::arg("element"));
  cls.def("_parse_init_info", [reading](object self, object element, object section_type) {
    return reading(std::move(self)).parse_init_info(element_of(element), section_type);
  }, py::arg("element"), py::arg("section_type") = "testsection");
  cls.def("_parse_summary", [reading](object self, object element) {
    return reading(std::move(self)).parse_summary(element_of(element));
  }, py::arg("element"));
  cls.def("_get_text", [](object self, object element, object path, object fallback) {
    object found = element.attr("find")(path, self.attr("NS"));
    if (found.is_none()) return fallback;
    object text = found.attr("text");
    return pyhost::truthy(text) ? text : fallback;
  }, py::arg("element"), py::arg("path"), py::arg("default") = "");
  cls.def("_remove_ns", [names](object self, object text) {
    return namespace_of(self, *names)->remove_ns(text);
  }, py::arg("text"));
  cls.def_staticmethod("_parse_result_id", [g](object text) { return parse_result_id(g, text); },
                       py::arg("str_"));
  cls.def("_process_runtime", [g](object, object runtime) {
    return process_runtime(g, runtime);
  }, py::arg("runtime"));
  cls.finish();
}

}  // namespace
}  // namespace zerith::xml_results

PYBIND11_MODULE(xml_results, m) {
  using namespace zerith::xml_results;
  pyhost::PlainDocstrings docstrings;
  for (const char* name : {"os", "re", "uuid", "datetime", "asyncio"}) {
    m.attr(name) = py::module_::import(name);
  }
  // Only the package is bound; parse() reaches its futures submodule, which
  // asyncio has loaded by then.
  m.attr("concurrent") = py::module_::import("concurrent");
  m.attr("ElementTree") = py::module_::import("xml.etree.ElementTree");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  m.attr("BaseResultsParser") =
      py::module_::import("zerith.log.commands.parser.base_parser").attr("BaseResultsParser");
  zerith::reader_errors::import_types();
  pyhost::Globals g(m);
  auto names = std::make_shared<Names>(m.attr("ElementTree").attr("Element"));
  names->uuid4 = g["uuid"].attr("uuid4");
  define_reader(m, g, names);
}
