// Reading ResultsDetails.xml elements: tags of the results-details namespace,
// children by tag, texts, run times, step ids, and the entity guard of the load.
//
// The reader's paths ("./x:a/x:b") match direct children by their full tag,
// as ElementTree's own path search does with the reader's NS map; they are
// matched here by one pass over each element's children instead of one path
// search per field, which is what keeps the walk over a large document cheap.
#include "xml_results.h"

#include "pyhost/breathing.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

namespace zerith::xml_results {

using pyhost::borrow;
using pyhost::own;

namespace {

long pack(const Kind& kind) {
  return static_cast<long>(kind.exact) | (kind.step ? 0x100 : 0) | (kind.subtest ? 0x200 : 0);
}

Kind unpack(long packed) {
  return Kind{static_cast<Tag>(packed & 0xff), (packed & 0x100) != 0, (packed & 0x200) != 0};
}

const char* const kLocalNames[] = {
#define ZERITH_NAME(n) #n,
    ZERITH_DETAILS_TAGS(ZERITH_NAME)
#undef ZERITH_NAME
};

}  // namespace

Namespace::Namespace(const Names& k, object uri)
    : uri_(std::move(uri)), step_(k.step), subtest_(k.subtest) {
  // "{" + uri + "}": a namespace that is no text fails here as it would in
  // Python.
  object open = own(PyUnicode_FromString("{"));
  object braced = own(PyNumber_Add(open.ptr(), uri_.ptr()));
  braced = own(PyNumber_Add(braced.ptr(), py::str("}").ptr()));
  braced_ = py::reinterpret_borrow<py::str>(braced);
  // A path's "{}tag" is the plain tag, as in ElementTree's path search: with
  // an empty namespace the reader's paths match elements of no namespace.
  bool plain = PyUnicode_Check(uri_.ptr()) && PyUnicode_GET_LENGTH(uri_.ptr()) == 0;
  // A tag without a namespace is left as it is by remove_ns: a plain "step"
  // or "subtest" counts as one, although no "x:" path of another namespace
  // matches it.
  pyhost::put(kinds_, step_, py::int_(pack(Kind{Tag::kOther, true, false})));
  pyhost::put(kinds_, subtest_, py::int_(pack(Kind{Tag::kOther, false, true})));
  for (size_t i = 0; i < kTagCount; ++i) {
    auto tag = static_cast<Tag>(i);
    py::str local = pyhost::interned(kLocalNames[i]);
    object full = plain ? object(local) : own(PyNumber_Add(braced_.ptr(), local.ptr()));
    Kind kind{tag, tag == Tag::step, tag == Tag::subtest};
    pyhost::put(kinds_, full, py::int_(pack(kind)));
  }
}

object Namespace::remove_ns(handle tag) const {
  if (PyUnicode_CheckExact(tag.ptr())) {
    return own(PyUnicode_Replace(tag.ptr(), braced_.ptr(), py::str("").ptr(), -1));
  }
  return tag.attr("replace")(braced_, py::str(""));
}

Kind Namespace::kind(handle tag) const {
  if (PyUnicode_Check(tag.ptr())) {
    PyObject* packed = PyDict_GetItemWithError(kinds_.ptr(), tag.ptr());  // borrowed
    if (packed) return unpack(PyLong_AsLong(packed));
    if (PyErr_Occurred()) throw py::error_already_set();
    // Neither a tag of the namespace nor a plain step or subtest: only a tag
    // that still holds the namespace somewhere can become one of them.
    if (PyUnicode_FindChar(tag.ptr(), '{', 0, PyUnicode_GET_LENGTH(tag.ptr()), 1) < 0) return {};
  }
  return Kind{Tag::kOther, false, false, true};
}

Kind Namespace::resolve(handle tag) const {
  object local = remove_ns(tag);
  return Kind{Tag::kOther, local.equal(step_), local.equal(subtest_)};
}

NamespacePtr namespace_of(handle self, const Names& k) {
  object uri = pyhost::item(pyhost::getattr(self, k.ns_attr.ptr()), k.prefix);
  const NamespacePtr& last = k.last_namespace;
  if (last && (last->uri().is(uri) ||
               (PyUnicode_CheckExact(uri.ptr()) && PyUnicode_CheckExact(last->uri().ptr()) &&
                PyUnicode_Compare(uri.ptr(), last->uri().ptr()) == 0))) {
    return last;
  }
  k.last_namespace = std::make_shared<const Namespace>(k, uri);
  return k.last_namespace;
}

// ---------------------------------------------------------------------------
// Elements.

Element element_of(handle given) {
  if (const Tree* tree = tree_of(given)) return Element(tree, 0);
  return Element(pyhost::borrow(given.ptr()));
}

object Reading::tag_of(const Element& element) const {
  if (const Tree* tree = element.tree()) return tree->tags[element.node().name];
  return k_.tag_of(element.py());
}

object Reading::text_of(const Element& element) const {
  if (const Tree* tree = element.tree()) {
    const Tree::Node& node = element.node();
    if (node.text_size == 0) return py::none();
    std::string_view text = tree->text_of(node);
    return own(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  }
  return k_.text_of(element.py());
}

// element.get(name, fallback)
object Reading::attribute(const Element& element, const py::str& name, handle fallback) const {
  const Tree* tree = element.tree();
  if (!tree) return call(k_.get, element.py(), name, fallback);
  Py_ssize_t size = 0;
  const char* wanted = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!wanted) throw py::error_already_set();
  const Tree::Node& node = element.node();
  for (std::uint32_t i = node.attributes; i < node.attributes + node.attribute_count; ++i) {
    const Tree::Attribute& attribute = tree->attributes[i];
    if (tree->names[attribute.name] != std::string_view(wanted, static_cast<size_t>(size))) continue;
    return own(PyUnicode_DecodeUTF8(tree->chars.data() + attribute.value,
                                    static_cast<Py_ssize_t>(attribute.size), nullptr));
  }
  return borrow(fallback.ptr());
}

Children Reading::children(const Element& element) const {
  pyhost::breathe();
  Children out;
  for_each_child(element, [&](Element child) {
    Kind kind = ns_->kind(tag_of(child));
    if (kind.exact != Tag::kOther) {
      Element& first = out.first[static_cast<size_t>(kind.exact)];
      if (!first) first = child;
    }
    out.all.push_back({std::move(child), kind});
    return false;
  });
  return out;
}

bool Reading::has_child(const Element& element, Tag tag) const {
  bool found = false;
  for_each_child(element, [&](const Element& child) {
    return found = ns_->kind(tag_of(child)).exact == tag;
  });
  return found;
}

// Calls `found` for each element that the path [step, end) matches under
// `element`, in document order, until it answers true.
template <typename F>
bool Reading::walk(const Element& element, const Tag* step, const Tag* end, F& found) const {
  bool done = false;
  for_each_child(element, [&](const Element& child) {
    if (ns_->kind(tag_of(child)).exact != *step) return false;
    done = step + 1 == end ? found(child) : walk(child, step + 1, end, found);
    return done;
  });
  return done;
}

Element Reading::find(const Element& element, std::initializer_list<Tag> path) const {
  Element match;
  auto first = [&match](const Element& e) {
    match = e;
    return true;
  };
  walk(element, path.begin(), path.end(), first);
  return match;
}

std::vector<Element> Reading::find_all(const Element& element,
                                       std::initializer_list<Tag> path) const {
  std::vector<Element> matches;
  auto every = [&matches](const Element& e) {
    matches.push_back(e);
    return false;
  };
  walk(element, path.begin(), path.end(), every);
  return matches;
}

object Reading::text(const Element& element, handle fallback) const {
  if (!element) return borrow(fallback.ptr());
  object value = text_of(element);
  if (PyUnicode_CheckExact(value.ptr())) {
    return PyUnicode_GET_LENGTH(value.ptr()) ? value : borrow(fallback.ptr());
  }
  return pyhost::truthy(value) ? value : borrow(fallback.ptr());
}

// A document names a handful of results thousands of times: equal exact texts
// share one lowered text within a call.
object Reading::lower(handle text) const {
  if (!PyUnicode_CheckExact(text.ptr())) return call(k_.lower, text);
  for (const auto& [given, lowered] : lowered_) {
    if (given.ptr() == text.ptr() || PyUnicode_Compare(given.ptr(), text.ptr()) == 0) {
      return lowered;
    }
  }
  object lowered = call(k_.lower, text);
  if (lowered_.size() < 16) lowered_.emplace_back(borrow(text.ptr()), lowered);
  return lowered;
}

// ---------------------------------------------------------------------------
// Values.

namespace {

// The seconds of "h:m:s" written with plain ASCII digits only, the form every
// document uses; anything else (blanks, signs, other digits) is left to int().
std::optional<double> plain_runtime(handle runtime) {
  if (!PyUnicode_CheckExact(runtime.ptr()) || !PyUnicode_IS_ASCII(runtime.ptr())) return {};
  Py_ssize_t size = PyUnicode_GET_LENGTH(runtime.ptr());
  const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(runtime.ptr()));
  long long parts[3] = {0, 0, 0};
  int part = 0, digits = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned char c = chars[i];
    if (c == ':') {
      if (digits == 0 || ++part > 2) return {};
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 9) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits;
    } else {
      return {};
    }
  }
  if (part != 2 || digits == 0) return {};
  return static_cast<double>(parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

}  // namespace

object process_runtime(const pyhost::Globals& g, handle runtime) {
  if (std::optional<double> seconds = plain_runtime(runtime)) {
    return own(PyFloat_FromDouble(*seconds));
  }
  if (!PyUnicode_Check(runtime.ptr())) return borrow(runtime.ptr());
  object parts = own(PyUnicode_Split(runtime.ptr(), py::str(":").ptr(), -1));
  if (PyList_GET_SIZE(parts.ptr()) != 3) return borrow(runtime.ptr());
  // int() of each part: blanks, a sign and digit separators allowed.
  object hours = own(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 0)));
  object minutes = own(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 1)));
  object seconds = own(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 2)));
  // Within timedelta's range its total_seconds() is exactly this sum; outside
  // it, timedelta itself raises its overflow error.
  constexpr long long kPartLimit = 1LL << 40;
  constexpr long long kMin = -999999999LL * 86400, kMax = 999999999LL * 86400 + 86399;
  long long h = PyLong_AsLongLong(hours.ptr()), m = PyLong_AsLongLong(minutes.ptr()),
            s = PyLong_AsLongLong(seconds.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
  } else if (h > -kPartLimit && h < kPartLimit && m > -kPartLimit && m < kPartLimit &&
             s > -kPartLimit && s < kPartLimit) {
    long long total = h * 3600 + m * 60 + s;
    if (total >= kMin && total <= kMax) return own(PyFloat_FromDouble(static_cast<double>(total)));
  }
  py::dict span;
  span["hours"] = hours;
  span["minutes"] = minutes;
  span["seconds"] = seconds;
  return g["datetime"].attr("timedelta")(**span).attr("total_seconds")();
}

// Draws random bytes for many step ids at once from the source os.urandom
// uses; where there is none to call directly, ids come from uuid4 itself.
void Reading::refill_random() const {
  random_.resize(4096);
  size_t filled = 0;
#if defined(__linux__)
  while (filled < random_.size()) {
    ssize_t got = getrandom(random_.data() + filled, random_.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
#endif
  random_used_ = 0;
  if (filled < random_.size()) native_ids_ = false;
}

// The text of a new random version-4 UUID, as str(uuid.uuid4()) gives it.
object Reading::next_step_id() const {
  if (!native_ids_) native_ids_ = object(g_["uuid"].attr("uuid4")).is(k_.uuid4);
  if (*native_ids_ && random_used_ + 16 > random_.size()) refill_random();
  if (!*native_ids_) return pyhost::as_str(g_["uuid"].attr("uuid4")());
  unsigned char bytes[16];
  std::copy_n(random_.data() + random_used_, 16, bytes);
  random_used_ += 16;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  object out = own(PyUnicode_New(36, 127));
  auto* chars = static_cast<char*>(PyUnicode_DATA(out.ptr()));
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) chars[pos++] = '-';
    chars[pos++] = kHex[bytes[i] >> 4];
    chars[pos++] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

object parse_result_id(const pyhost::Globals& g, handle text) {
  object found = g["re"].attr("compile")(R"(\d{6,})").attr("search")(text);
  if (found.is_none()) return borrow(text.ptr());
  return found.attr("group")();
}

// ---------------------------------------------------------------------------
// The load's guard.

// Expat limits entity expansion (the "billion laughs" family) from 2.4.1 on;
// ElementTree never resolves external entities nor fetches a DTD. With an
// older expat the only safe reading of an untrusted document is one that
// declares no entities at all, which this pass makes sure of before the
// document is parsed for real.
void check_entity_limits(const pyhost::Globals& g, handle path) {
  object pyexpat = py::module_::import("pyexpat");
  object version = pyexpat.attr("version_info");
  if (py::bool_(own(PyObject_RichCompare(version.ptr(), py::make_tuple(2, 4, 1).ptr(), Py_GE)))) {
    return;
  }
  object parser = pyexpat.attr("ParserCreate")();
  object expat_version = pyexpat.attr("EXPAT_VERSION");
  py::cpp_function refuse([g, expat_version](py::args) {
    object error = g["ElementTree"].attr("ParseError")(py::str(
        "refusing an entity declaration: this interpreter's XML parser ({}) sets no limit on "
        "entity expansion").format(expat_version));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  });
  parser.attr("EntityDeclHandler") = refuse;
  object stream = pyhost::builtin("open")(path, "rb");
  try {
    parser.attr("ParseFile")(stream);
  } catch (py::error_already_set& e) {
    // A document that is no XML is left to ElementTree to report.
    if (!e.matches(pyexpat.attr("ExpatError").ptr())) {
      stream.attr("close")();
      throw;
    }
  }
  stream.attr("close")();
}

}  // namespace zerith::xml_results
