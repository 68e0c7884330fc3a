// Loading ResultsDetails.xml into a Tree: expat, as the interpreter's pyexpat
// module carries it (the parser ElementTree uses, with its version, its
// limits on entity expansion and its messages), driven the way ElementTree's
// own XMLParser drives it, building flat arrays instead of Python elements.
#include "xml_results.h"

#include <expat.h>
// After expat.h, which it needs.
#include <pyexpat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>
#include <unordered_map>

#include <unistd.h>

namespace zerith::xml_results {

using pyhost::own;

namespace {

const char kCapsuleName[] = "zerith.log.commands.parser.xml_results.Tree";

const PyExpat_CAPI& expat_api() {
  static const PyExpat_CAPI* api = [] {
    py::module_::import("pyexpat");
    auto* found = static_cast<const PyExpat_CAPI*>(PyCapsule_Import(PyExpat_CAPSULE_NAME, 0));
    if (!found) throw py::error_already_set();
    if (std::strcmp(found->magic, PyExpat_CAPI_MAGIC) != 0 ||
        static_cast<size_t>(found->size) < offsetof(PyExpat_CAPI, SetHashSalt)) {
      throw py::import_error("pyexpat's C interface is not the one this module was built for");
    }
    return found;
  }();
  return *api;
}

bool has_hash_salt(const PyExpat_CAPI& api) {
  return static_cast<size_t>(api.size) >= offsetof(PyExpat_CAPI, SetHashSalt) + sizeof(api.SetHashSalt) &&
         api.SetHashSalt != nullptr;
}

// A parse error as ElementTree reports it: "<what>: line L, column C", with
// the expat error code and the position as attributes.
struct Failure {
  std::string what;
  long code = 0;
  unsigned long long line = 0, column = 0;
};

class Loader {
 public:
  explicit Loader(const PyExpat_CAPI& api) : api_(api) {
    parser_ = api_.ParserCreate_MM(nullptr, nullptr, "}");
    if (!parser_) throw std::bad_alloc();
    if (has_hash_salt(api_)) {
      api_.SetHashSalt(parser_, static_cast<unsigned long>(std::random_device{}()));
    }
    api_.SetUserData(parser_, this);
    api_.SetElementHandler(parser_, &Loader::on_start, &Loader::on_end);
    api_.SetDefaultHandlerExpand(parser_, &Loader::on_default);
    api_.SetCharacterDataHandler(parser_, &Loader::on_data);
    api_.SetUnknownEncodingHandler(parser_, &Loader::on_unknown_encoding, this);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() { api_.ParserFree(parser_); }

  // One chunk of the document; false once the document is found wrong.
  bool feed(const char* data, size_t size, bool last) {
    if (api_.Parse(parser_, data, static_cast<int>(size), last ? 1 : 0) == XML_STATUS_ERROR &&
        !failure_) {
      auto code = api_.GetErrorCode(parser_);
      const char* what = api_.ErrorString(code);
      fail(what ? what : "unknown error", static_cast<long>(code));
    }
    return !failure_;
  }

  const std::optional<Failure>& failure() const { return failure_; }
  Tree take() { return std::move(tree_); }

 private:
  static Loader& of(void* data) { return *static_cast<Loader*>(data); }

  void fail(std::string what, long code) {
    failure_ = Failure{std::move(what), code, static_cast<unsigned long long>(api_.GetErrorLineNumber(parser_)),
                       static_cast<unsigned long long>(api_.GetErrorColumnNumber(parser_))};
  }

  // ElementTree's form of a name expat gives as "uri}local".
  std::uint32_t name_index(const char* name) {
    auto found = names_.find(name);
    if (found != names_.end()) return found->second;
    std::string full = std::strchr(name, '}') ? std::string("{") + name : std::string(name);
    auto index = static_cast<std::uint32_t>(tree_.names.size());
    tree_.names.push_back(std::move(full));
    names_.emplace(name, index);
    return index;
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    Loader& self = of(data);
    if (self.failure_) return;
    Tree& tree = self.tree_;
    if (tree.nodes.size() >= Tree::kNone - 1) {
      self.fail("document too large", XML_ERROR_NO_MEMORY);
      return;
    }
    auto index = static_cast<std::uint32_t>(tree.nodes.size());
    Tree::Node node;
    node.name = self.name_index(name);
    node.attributes = static_cast<std::uint32_t>(tree.attributes.size());
    for (const XML_Char** attribute = attributes; *attribute; attribute += 2) {
      size_t size = std::strlen(attribute[1]);
      tree.attributes.push_back({self.name_index(attribute[0]), tree.chars.size(), size});
      tree.chars.append(attribute[1], size);
      ++node.attribute_count;
    }
    if (!self.open_.empty()) {
      Tree::Node& parent = tree.nodes[self.open_.back()];
      if (parent.last_child == Tree::kNone) {
        parent.first_child = index;
      } else {
        tree.nodes[parent.last_child].next = index;
      }
      parent.last_child = index;
    }
    tree.nodes.push_back(node);
    self.open_.push_back(index);
  }

  static void on_end(void* data, const XML_Char*) {
    Loader& self = of(data);
    if (self.failure_ || self.open_.empty()) return;
    self.open_.pop_back();
  }

  // The text of an element is what comes before its first child; what
  // follows a child is that child's tail, which the reader never reads.
  static void on_data(void* data, const XML_Char* text, int size) {
    Loader& self = of(data);
    if (self.failure_ || self.open_.empty() || size <= 0) return;
    Tree::Node& node = self.tree_.nodes[self.open_.back()];
    if (node.first_child != Tree::kNone) return;
    if (node.text_size == 0) node.text = self.tree_.chars.size();
    self.tree_.chars.append(text, static_cast<size_t>(size));
    node.text_size += static_cast<size_t>(size);
  }

  // What reaches the default handler unexpanded: among the rest, a
  // reference to an entity that no declaration gave (one expat skips, in a
  // document with an external DTD), which ElementTree refuses as undefined.
  static void on_default(void* data, const XML_Char* text, int size) {
    Loader& self = of(data);
    if (self.failure_ || size < 2 || text[0] != '&') return;
    self.fail("undefined entity " + std::string(text, static_cast<size_t>(size < 100 ? size : 100)),
              XML_ERROR_UNDEFINED_ENTITY);
  }

  // pyexpat's own handler of the encodings expat does not know, which asks
  // the interpreter's codecs; an encoding they do not know either ends the
  // load with their error, as it ends ElementTree's.
  static int on_unknown_encoding(void* data, const XML_Char* name, XML_Encoding* info) {
    Loader& self = of(data);
    py::gil_scoped_acquire gil;
    int known = expat_api().DefaultUnknownEncodingHandler(nullptr, name, info);
    if (PyErr_Occurred()) {
      if (!self.python_error_) self.python_error_.emplace();
      PyErr_Clear();
      if (!self.failure_) self.fail("unknown encoding", XML_ERROR_UNKNOWN_ENCODING);
    }
    return known;
  }

  const PyExpat_CAPI& api_;
  XML_Parser parser_ = nullptr;
  Tree tree_;
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, std::uint32_t> names_;
  std::optional<Failure> failure_;

 public:
  // An error of the interpreter's own met during the load.
  std::optional<py::error_already_set> python_error_;
};

[[noreturn]] void raise_parse_error(const pyhost::Globals& g, const Failure& failure) {
  object message = py::str("{}: line {}, column {}").format(failure.what, failure.line, failure.column);
  object error = g["ElementTree"].attr("ParseError")(message);
  error.attr("code") = py::int_(failure.code);
  error.attr("position") = py::make_tuple(failure.line, failure.column);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

object load_tree(const pyhost::Globals& g, handle path) {
  const PyExpat_CAPI& api = expat_api();
  auto tree = std::make_shared<Tree>();
  std::optional<Failure> failure;
  {
    object stream = pyhost::builtin("open")(path, "rb");
    int fd = py::cast<int>(stream.attr("fileno")());
    int read_error = 0;
    {
      Loader loader(api);
      {
        py::gil_scoped_release released;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
          ssize_t got = ::read(fd, chunk.data(), chunk.size());
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            read_error = errno;
            break;
          }
          if (!loader.feed(chunk.data(), static_cast<size_t>(got), got == 0) || got == 0) break;
        }
      }
      failure = loader.failure();
      if (loader.python_error_) {
        stream.attr("close")();
        throw *loader.python_error_;
      }
      if (!failure && !read_error) *tree = loader.take();
    }
    stream.attr("close")();
    if (read_error) {
      errno = read_error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw py::error_already_set();
    }
  }
  if (failure) raise_parse_error(g, *failure);
  tree->tags.reserve(tree->names.size());
  for (const std::string& name : tree->names) {
    PyObject* tag = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (!tag) throw py::error_already_set();
    PyUnicode_InternInPlace(&tag);
    tree->tags.push_back(own(tag));
  }
  auto* held = new TreePtr(std::move(tree));
  PyObject* capsule = PyCapsule_New(held, kCapsuleName, [](PyObject* capsule) {
    delete static_cast<TreePtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  });
  if (!capsule) {
    delete held;
    throw py::error_already_set();
  }
  return own(capsule);
}

const Tree* tree_of(handle document) {
  if (!PyCapsule_CheckExact(document.ptr()) || !PyCapsule_IsValid(document.ptr(), kCapsuleName)) {
    return nullptr;
  }
  return static_cast<TreePtr*>(PyCapsule_GetPointer(document.ptr(), kCapsuleName))->get();
}

}  // namespace zerith::xml_results
