// pyhost classes: Python classes on Python bases with C++ method bodies,
// explicit super() calls, and module names looked up when a function runs.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace pyhost {
namespace py = pybind11;

// A module's names, read when a function runs and never cached in C++: a host
// that replaces a module attribute changes what the next call uses. Holding
// the module's dict (not a copy) keeps that true.
class Globals {
 public:
  explicit Globals(const py::module_& m);
  // The module-level name, or NameError as Python would raise it.
  py::object operator[](const char* name) const;
  // The module-level name, or `fallback` when the module has no such name.
  py::object get(const char* name, py::object fallback) const;
  const py::dict& dict() const { return dict_; }

 private:
  py::dict dict_;
};

// The class a method body belongs to, set once the class exists; it plays the
// part of the __class__ cell of a Python class body.
class ClassCell {
 public:
  const py::object& get() const;
  void set(py::object cls) const { *cls_ = std::move(cls); }

 private:
  std::shared_ptr<py::object> cls_ = std::make_shared<py::object>();
};

// super(cls, self): the next class after `cls` in the MRO of type(self).
py::object super(py::handle cls, py::handle self);
inline py::object super(const ClassCell& cell, py::handle self) { return super(cell.get(), self); }

// Python-style docstrings, with no generated signature lines in front of
// them, for every function defined while this object lives (a module's init).
class PlainDocstrings {
 public:
  PlainDocstrings() { options_.disable_function_signatures(); }

 private:
  py::options options_;
};

py::object function(py::object impl, const char* name, const char* qualname, py::handle module_name,
                    const char* doc);
bool is_pybind11_constructor_name(const char* name);

// Builds a class the way a class statement does: the bases' metaclass, its
// __prepare__ namespace filled in definition order (enum members included),
// then metaclass(name, bases, ns). Instance state stays in the instance
// __dict__, as for any Python class.
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc = nullptr);

  const ClassCell& cell() const { return cell_; }
  const py::module_& module() const { return module_; }
  const std::string& qualname() const { return qualname_; }

  // An instance method; `f` takes the instance first. `__init__` works too.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    if (is_pybind11_constructor_name(name)) {
      // pybind11 takes any function of these names for the constructor of
      // one of its own classes and rejects every other `self`; so the body
      // gets another name and a pyhost function carries the real ones.
      std::string qualname = qualname_ + "." + name;
      py::cpp_function impl(std::forward<F>(f), py::name(qualname.c_str()),
                            py::is_method(py::none()), extra...);
      py::object doc = impl.attr("__doc__");
      py::object fn = function(impl, name, qualname.c_str(), module_.attr("__name__"), nullptr);
      if (PyObject_IsTrue(doc.ptr()) == 1) fn.attr("__doc__") = doc;
      return attr(name, std::move(fn));
    }
    return attr(name, py::cpp_function(std::forward<F>(f), py::name(name),
                                       py::is_method(py::none()), extra...));
  }
  // A class method; `f` takes the class first.
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    return attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
  }
  template <typename F, typename... Extra>
  ClassBuilder& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
    return attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
  }
  // A property; pass py::none() as setter for a read-only one.
  template <typename G>
  ClassBuilder& def_property(const char* name, G&& getter, py::object setter = py::none(),
                             const char* doc = nullptr) {
    py::cpp_function fget(std::forward<G>(getter), py::name(name));
    return attr(name, property(fget, std::move(setter), doc));
  }
  // Any ready-made attribute: a constant, an enum member's value, a descriptor.
  ClassBuilder& attr(const char* name, py::object value);

  // Creates the class, fills cell(), sets `module.<name>` and returns it.
  py::object finish();
  // finish(), with warnings of `category` that creating the class raises
  // (a base's __init_subclass__ frowning on subclasses) ignored.
  py::object finish_ignoring(py::handle category);

 private:
  static py::object property(py::object fget, py::object fset, const char* doc);

  py::module_ module_;
  std::string name_;
  std::string qualname_;
  py::tuple bases_;
  py::object meta_;
  py::object ns_;
  ClassCell cell_;
};

// A callable with a Python function's names (`__name__`, `__qualname__`,
// `__module__`, `__doc__`) that binds like a method when set on a class.
py::object function(py::object impl, const char* name, const char* qualname, py::handle module_name,
                    const char* doc = nullptr);

// A module-level function with the module as its __module__.
template <typename F, typename... Extra>
py::object def_function(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(m),
                      py::sibling(py::getattr(m, name, py::none())), extra...);
  m.add_object(name, fn, /*overwrite=*/true);
  return fn;
}

}  // namespace pyhost
