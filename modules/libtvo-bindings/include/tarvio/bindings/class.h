#pragma once
// The bound classes of every tarvio module: pybind11::class_ with two guarantees.
//
//   tarvio::bindings::class_<Motor, IMotor>(m, "Motor").def("off", &Motor::off) ...
//
// 1. No member ever runs on None or on a half-made object. pybind11 hands a member
//    bound from a C++ member pointer a null `this` when Python passes None as the
//    object (Motor.off(None)), and every member of an object made by
//    Cls.__new__(Cls) works on storage no constructor ever ran on. Here every
//    member (def, def_property*, def_readwrite, def_readonly) takes its object
//    through a check that refuses None, objects of another type and objects whose
//    constructor never ran; a refused object is an argument mismatch, so the
//    binding layer raises its TypeError before any native code runs. Signatures,
//    documentation and return value policies stay those pybind11 gives the
//    unwrapped member.
// 2. Such objects are not made in the first place: Cls.__new__(Cls) (and every
//    other route to the instance allocator but calling the class) raises
//    TypeError, so a half-made object can reach no argument either. Calling the
//    class, from Python or from native code, and objects that native code hands
//    to Python are unaffected; a class without a constructor stays impossible to
//    create in every way.
//
// String fields bound with def_readwrite take str only (see text.h), so what
// they hold always reads back.

#include <tarvio/bindings/required.h>
#include <tarvio/bindings/text.h>

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace tarvio::bindings {
namespace detail {

// ---- Construction: only calling the class makes an object -------------------

inline constexpr const char* kNewRefused = "%.200s.__new__() cannot create an object: its constructor would not run";
inline constexpr const char* kGateKey = "tarvio.bindings.construction_gate";

// The metaclass of every tarvio class and the allocator every tarvio class
// installs. The metaclass's call marks the class being called and the allocator
// reads that mark, so both come from one module: whichever binds a class first
// makes them and shares them through pybind11's cross-module data. (One
// metaclass also lets a Python class derive from classes of several modules.)
struct ConstructionGate {
  PyTypeObject* metaclass;
  newfunc allocate;
};

inline const ConstructionGate& constructionGate();

// The class whose call is under way on this thread, until its allocator ran.
inline thread_local PyTypeObject* tClassBeingCalled = nullptr;

// The metaclass call: marks the class as being called, then does what pybind11's
// own metaclass does (allocate, run __init__, check that it constructed the object).
inline PyObject* callClass(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyTypeObject* const enclosing = std::exchange(tClassBeingCalled, reinterpret_cast<PyTypeObject*>(cls));
  PyObject* const object = pybind11::detail::get_internals().default_metaclass->tp_call(cls, args, kwargs);
  tClassBeingCalled = enclosing;
  return object;
}

// The allocator: serves only the call of that very class (a Python subclass's
// __new__ reaching it through super() included). A class bound elsewhere with
// pybind11's own metaclass inherits this allocator from a base bound here
// without passing through callClass: it allocates as pybind11 does (the members
// bound here still refuse its half-made objects).
inline PyObject* allocateInstance(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  if (PyObject_TypeCheck(cls, constructionGate().metaclass) != 0) {
    if (tClassBeingCalled != cls) {
      PyErr_Format(PyExc_TypeError, kNewRefused, cls->tp_name);
      return nullptr;
    }
    tClassBeingCalled = nullptr;
  }
  return pybind11::detail::pybind11_object_new(cls, args, kwargs);
}

// pybind11's metaclass with callClass as its call; never destroyed.
inline PyTypeObject* makeConstructingMetaclass() {
  PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&callClass)}, {0, nullptr}};
  PyType_Spec spec{"tarvio.bindings.class_type", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  auto* base = reinterpret_cast<PyObject*>(pybind11::detail::get_internals().default_metaclass);
  PyObject* const created = PyType_FromSpecWithBases(&spec, base);
  if (created == nullptr) {
    throw pybind11::error_already_set();
  }
  return reinterpret_cast<PyTypeObject*>(created);
}

inline const ConstructionGate& constructionGate() {
  static const ConstructionGate* const gate = [] {
    if (void* shared = pybind11::get_shared_data(kGateKey)) {
      return static_cast<const ConstructionGate*>(shared);
    }
    static ConstructionGate own{makeConstructingMetaclass(), &allocateInstance};
    pybind11::set_shared_data(kGateKey, &own);
    return static_cast<const ConstructionGate*>(&own);
  }();
  return *gate;
}

// ---- The object of a member ---------------------------------------------------

// False for an instance whose constructor never ran: nothing allocated yet, or
// storage pybind11 allocated lazily for an owned instance without a holder.
// Views of native objects (not owned, no holder) are constructed objects.
inline bool isConstructed(pybind11::handle object) {
  auto* const instance = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
  if (instance->simple_layout) {
    return instance->simple_value_holder[0] != nullptr && (instance->simple_holder_constructed || !instance->owned);
  }
  pybind11::detail::values_and_holders parts(instance);
  for (auto part = parts.begin(); part != parts.end(); ++part) {
    if (parts.is_redundant_value_and_holder(*part)) {
      continue;
    }
    if (part->value_ptr() == nullptr || (instance->owned && !part->holder_constructed())) {
      return false;
    }
  }
  return true;
}

inline bool isBoundInstance(pybind11::handle object) {
  return PyObject_TypeCheck(object.ptr(),
                            reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base)) != 0;
}

// The object parameter of a member of class Bound, declared as Param by the
// bound function (Bound&, const Base&, a pointer, or a Python object handle).
// Its caster refuses what the member must not see, then converts as Param does.
template <class Bound, class Param>
class SelfArgument {
 public:
  using Stored = std::conditional_t<std::is_reference_v<Param>, std::remove_reference_t<Param>*, Param>;

  explicit SelfArgument(Param value) {
    if constexpr (std::is_reference_v<Param>) {
      stored_ = &value;
    } else {
      stored_ = std::move(value);
    }
  }

  Param get() {
    if constexpr (std::is_reference_v<Param>) {
      return static_cast<Param>(*stored_);
    } else {
      return std::move(stored_);
    }
  }

 private:
  Stored stored_{};
};

template <class Bound, class Param>
bool isUsableObject(pybind11::handle object) {
  if (!object || object.is_none()) {
    return false;
  }
  if (isBoundInstance(object) && !isConstructed(object)) {
    return false;
  }
  if constexpr (pybind11::detail::is_pyobject<Param>::value) {
    // A handle parameter converts anything: the type is checked here.
    return pybind11::isinstance<Bound>(object);
  } else {
    return true;
  }
}

// A member function as a function of the object (by reference, as the bound class).
template <class Bound, class Return, class Owner, class... Args>
auto asFunction(Return (Owner::*member)(Args...)) {
  return [member](Bound& self, Args... args) -> Return { return (self.*member)(std::forward<Args>(args)...); };
}
template <class Bound, class Return, class Owner, class... Args>
auto asFunction(Return (Owner::*member)(Args...) const) {
  return [member](const Bound& self, Args... args) -> Return { return (self.*member)(std::forward<Args>(args)...); };
}
template <class Bound, class Return, class Owner, class... Args>
auto asFunction(Return (Owner::*member)(Args...) noexcept) {
  return [member](Bound& self, Args... args) -> Return { return (self.*member)(std::forward<Args>(args)...); };
}
template <class Bound, class Return, class Owner, class... Args>
auto asFunction(Return (Owner::*member)(Args...) const noexcept) {
  return [member](const Bound& self, Args... args) -> Return { return (self.*member)(std::forward<Args>(args)...); };
}

template <class Bound, class Signature>
struct Guard;

template <class Bound, class Return, class Param, class... Rest>
struct Guard<Bound, Return(Param, Rest...)> {
  template <class Function>
  static auto wrap(Function function) {
    return [function = std::move(function)](SelfArgument<Bound, Param> self, Rest... rest) -> Return {
      return function(self.get(), std::forward<Rest>(rest)...);
    };
  }
};

// The member `function` of class Bound with its object parameter guarded.
template <class Bound, class Function>
auto guarded(Function function) {
  if constexpr (std::is_member_function_pointer_v<Function>) {
    return guarded<Bound>(asFunction<Bound>(function));
  } else {
    static_assert(!std::is_base_of_v<pybind11::cpp_function, Function> && !std::is_null_pointer_v<Function>,
                  "bind members as callables: a ready-made cpp_function cannot be guarded");
    return Guard<Bound, pybind11::detail::function_signature_t<Function>>::wrap(std::move(function));
  }
}

// String fields take str only (Text), so what they hold reads back.
template <class Field>
using SetterValue = std::conditional_t<std::is_same_v<Field, std::string>, Text, const Field&>;

template <class Field>
void assign(Field& field, const Field& value) {
  field = value;
}
inline void assign(std::string& field, Text value) { field = std::move(value.value); }

}  // namespace detail

template <class Bound, class... Options>
class class_ : public pybind11::class_<Bound, Options...> {
  using Base = pybind11::class_<Bound, Options...>;

 public:
  template <class... Extra>
  class_(pybind11::handle scope, const char* name, const Extra&... extra)
      : Base(scope, name, extra...,
             pybind11::metaclass(reinterpret_cast<PyObject*>(detail::constructionGate().metaclass)),
             pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
               heapType->ht_type.tp_new = detail::constructionGate().allocate;
             })) {}

  template <class Function, class... Extra>
  class_& def(const char* name, Function&& function, const Extra&... extra) {
    Base::def(name, detail::guarded<Bound>(std::forward<Function>(function)), extra...);
    return *this;
  }

  // Constructors: pybind11's own (they receive the object being made).
  template <class Init, class... Extra>
    requires(!std::is_convertible_v<Init, const char*>)
  class_& def(Init&& init, const Extra&... extra) {
    Base::def(std::forward<Init>(init), extra...);
    return *this;
  }

  template <class... Args>
  class_& def_static(Args&&... args) {
    Base::def_static(std::forward<Args>(args)...);
    return *this;
  }

  template <class Getter, class... Extra>
  class_& def_property_readonly(const char* name, const Getter& getter, const Extra&... extra) {
    Base::def_property_readonly(name, detail::guarded<Bound>(getter), extra...);
    return *this;
  }

  template <class Getter, class Setter, class... Extra>
  class_& def_property(const char* name, const Getter& getter, const Setter& setter, const Extra&... extra) {
    Base::def_property(name, detail::guarded<Bound>(getter), detail::guarded<Bound>(setter), extra...);
    return *this;
  }

  // As pybind11's def_readwrite: reading gives the field (a view into the object
  // for class types), writing copies a value in.
  template <class Owner, class Field, class... Extra>
  class_& def_readwrite(const char* name, Field Owner::*field, const Extra&... extra) {
    static_assert(std::is_base_of_v<Owner, Bound>, "def_readwrite() requires a member of the class or of a base");
    Base::def_property(
        name, fieldGetter(field),
        pybind11::cpp_function(detail::guarded<Bound>([field](Bound& self, detail::SetterValue<Field> value) {
                                 detail::assign(self.*field, std::move(value));
                               }),
                               pybind11::is_method(*this)),
        pybind11::return_value_policy::reference_internal, extra...);
    return *this;
  }

  // def_readwrite for a field of a value-object type whose setter refuses None
  // with the binding layer's reference-cast error (RuntimeError), as `required`
  // does for arguments, instead of the TypeError of a mismatched argument.
  template <class Owner, class Field, class... Extra>
  class_& def_readwrite_required(const char* name, Field Owner::*field, const Extra&... extra) {
    static_assert(std::is_base_of_v<Owner, Bound>,
                  "def_readwrite_required() requires a member of the class or of a base");
    Base::def_property(name, fieldGetter(field),
                       pybind11::cpp_function(detail::guarded<Bound>([field](Bound& self, const Field* value) {
                                                self.*field = required(value);
                                              }),
                                              pybind11::is_method(*this)),
                       pybind11::return_value_policy::reference_internal, extra...);
    return *this;
  }

  template <class Owner, class Field, class... Extra>
  class_& def_readonly(const char* name, const Field Owner::*field, const Extra&... extra) {
    static_assert(std::is_base_of_v<Owner, Bound>, "def_readonly() requires a member of the class or of a base");
    Base::def_property_readonly(name, fieldGetter(field), pybind11::return_value_policy::reference_internal,
                                extra...);
    return *this;
  }

 private:
  template <class Owner, class Field>
  pybind11::cpp_function fieldGetter(Field Owner::*field) {
    return pybind11::cpp_function(
        detail::guarded<Bound>([field](const Bound& self) -> const Field& { return self.*field; }),
        pybind11::is_method(*this));
  }
};

}  // namespace tarvio::bindings

namespace pybind11::detail {

template <class Bound, class Param>
class type_caster<tarvio::bindings::detail::SelfArgument<Bound, Param>> {
  using Value = tarvio::bindings::detail::SelfArgument<Bound, Param>;

 public:
  // Shown in signatures as the parameter it stands for.
  static constexpr auto name = make_caster<Param>::name;

  bool load(handle source, bool convert) {
    return tarvio::bindings::detail::isUsableObject<Bound, Param>(source) && inner_.load(source, convert);
  }

  template <class>
  using cast_op_type = Value;

  operator Value() { return Value(cast_op<Param>(std::move(inner_))); }

 private:
  make_caster<Param> inner_;
};

}  // namespace pybind11::detail
