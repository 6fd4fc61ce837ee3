/*
 * Moves values, errors and control between CPython and the SDK's C++ code. A thread enters Python
 * through Gil and steps out through ReleaseGil; both consult a per-thread depth and share an
 * in-flight count and an exiting flag, so that interpreter exit and late threads can see each
 * other. Signatures are parsed from text, extract_arguments then sorts a call's arguments into one
 * slot per parameter, and the loaders turn Python objects into C++ values. Failures travel as the
 * Python error indicator plus a false, null or -1 result, and Error lifts them out of the
 * indicator when they must be kept, reworded or logged.
 */
#include "python/binding.hpp"

#include "log/log.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace orvik::python {

namespace detail {
// Once this is true, a new outermost Gil stays unheld and a returning ReleaseGil parks its thread,
// unless that thread is the one in g_exit_thread.
std::atomic<bool> g_exiting{false};
// An outermost Gil is counted for as long as it holds the lock, a ReleaseGil just while it takes
// the lock back. Nested Gils add nothing, because the outer one already stands for the thread.
std::atomic<int> g_inflight{0};
// A default-constructed id equals that of no running thread, so until an id is stored here the
// exiting flag turns back every returning ReleaseGil.
std::atomic<std::thread::id> g_exit_thread{};
// Zero means that this layer knows of no hold on the current thread. Gil then goes through
// PyGILState_Ensure, which itself copes with a thread that already has the lock.
thread_local int t_gil_depth = 0;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Interpreter lock

Gil::Gil() {
  // A nested Gil succeeds even after exit has begun: the thread already holds the lock, so
  // refusing it would just make inner code skip work it can still do.
  if (detail::t_gil_depth > 0) {
    nested_ = true;
    held_ = true;
    ++detail::t_gil_depth;
    return;
  }
  // The check sits below the nested branch because just an outermost acquisition can block waiting
  // for the interpreter lock.
  log::expect_no_registry_lock("the interpreter lock was taken");
  // Counted before the flag is read, so the exit hook either sees us or we see its flag.
  detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
  if (detail::g_exiting.load(std::memory_order_seq_cst)) {
    // The count must be undone here, since the destructor returns at once when held_ is false.
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  state_ = PyGILState_Ensure();
  held_ = true;
  ++detail::t_gil_depth;
}

Gil::~Gil() {
  if (!held_) return;
  --detail::t_gil_depth;
  // An inner Gil gives back its depth step and nothing else; the outermost one owns state_ and the
  // in-flight count.
  if (nested_) return;
  PyGILState_Release(state_);
  // Lowered after the release, so a count of zero means that no counted thread is still inside
  // PyGILState_Release.
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
}

// Requires the GIL. The depth is remembered and set to zero so that code run meanwhile takes the
// lock for real; with the old depth left in place, Ref::reset would change a reference count
// without holding the GIL.
ReleaseGil::ReleaseGil() : depth_(detail::t_gil_depth) {
  detail::t_gil_depth = 0;
  saved_ = PyEval_SaveThread();
}

ReleaseGil::~ReleaseGil() {
  // Counted before the flag is read, as in Gil: the exit hook waits for a thread that is
  // already taking the GIL back, and every later one sees the flag.
  detail::g_inflight.fetch_add(1, std::memory_order_seq_cst);
  // The finalising thread must pass even though the flag is set, as it still needs the interpreter
  // to complete the exit.
  if (detail::g_exiting.load(std::memory_order_seq_cst) &&
      detail::g_exit_thread.load(std::memory_order_seq_cst) != std::this_thread::get_id()) {
    detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
    // A thread other than the finalising one that took the GIL back now would be ended by
    // the interpreter from inside PyEval_RestoreThread, and that unwinding through this
    // destructor (noexcept) terminates the process. It holds no SDK lock here, so it waits
    // for the process to end instead.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(saved_);
  detail::g_inflight.fetch_sub(1, std::memory_order_seq_cst);
  // The depth comes back after the lock does, so it does not claim a hold that the thread lacks.
  detail::t_gil_depth = depth_;
}

// ---------------------------------------------------------------------------------------------
// References

void Ref::reset() {
  // The pointer is cleared before the decrement, because dropping the last reference can run
  // Python code that reaches this same Ref; it then finds null and cannot release twice.
  PyObject* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  if (detail::t_gil_depth > 0) {
    Py_DECREF(p);
    return;
  }
  Gil gil;
  if (gil) Py_DECREF(p);
  // Otherwise the interpreter is exiting: the object is left to the process's end.
}

// An empty result means that the import or the lookup failed, with the Python error left set. The
// attribute has a reference of its own, so dropping the module here does not affect it.
Ref import_attr(const char* module, const char* attr) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return {};
  return Ref::steal(PyObject_GetAttrString(mod.get(), attr));
}

// Failures are swallowed so that the name can go into another message. PyErr_Clear would also drop
// an error that was already pending, so fetch such an error before calling this.
std::string type_name(PyObject* obj) {
  if (obj == nullptr) return "NULL";
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t n = 0;
  // The UTF-8 buffer belongs to the name object, so the text is copied out before that Ref goes
  // away.
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::string str_of(PyObject* obj) {
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// Gives for instance "ValueError: bad id". If str() on the exception fails, the type name is still
// reported, so a log line does not lose the kind of error.
std::string describe_exception(PyObject* exc) {
  if (exc == nullptr) return "SystemError: error return without exception set";
  Ref text = Ref::steal(PyObject_Str(exc));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return type_name(exc) + ": <exception str() failed>";
  }
  return type_name(exc) + ": " + std::string(s, static_cast<std::size_t>(n));
}

// Empties the error indicator as a side effect, since fetch moves the error out of it.
std::string take_error_text() {
  Error e = Error::fetch();
  return describe_exception(e.exception.get());
}

void log_callback_error(std::string_view name) {
  log::error("orvik_sdk::python::callbacks", "Error calling {}: {}", name, take_error_text());
}

// ---------------------------------------------------------------------------------------------
// Errors

Error Error::fetch() {
  // PyErr_Fetch clears the indicator and hands over three references. The value goes into the
  // returned Ref; the other two are dropped below.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // An Error has two forms: a finished exception object, or a type with a message from which one
  // is made later. This is the second form, used when a call reported failure without setting an
  // error.
  if (type == nullptr) return Error{PyExc_SystemError, "error return without exception set", Ref{}};
  // The fetched value may be a bare argument or null; normalising makes it an instance of the
  // type. The traceback comes separately and has to be attached, or it would be lost with tb.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Error{nullptr, {}, Ref::steal(value)};
}

// The interpreter takes references of its own, so this Error still owns its exception afterwards
// and can be raised again.
void Error::raise() const {
  if (exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return;
  }
  PyErr_SetString(type != nullptr ? type : PyExc_RuntimeError, message.c_str());
}

// Builds the exception object without raising it. An empty result means that building it failed,
// with the Python error set.
Ref Error::to_exception() const {
  if (exception) return exception;
  Ref text = Ref::steal(to_python(message));
  if (!text) return {};
  return Ref::steal(
      PyObject_CallFunctionObjArgs(type != nullptr ? type : PyExc_RuntimeError, text.get(), nullptr));
}

namespace {

PyObject* make_exception_type(const char* name, PyObject* base, const char* doc) {
  return PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
}

}  // namespace

// The exception types are made once with the GIL held and kept for the process. No C++
// static guard: creating them may let another thread in, which would then block on the
// guard while holding the GIL.
PyObject* fault_exception() {
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null with the Python error set, so the next call tries
  // again.
  if (type == nullptr)
    type = make_exception_type(
        "orvik_sdk.InternalFault", PyExc_BaseException,
        "An internal fault stopped an SDK call. It derives from BaseException so that handlers "
        "for Exception do not swallow it.");
  return type;
}

PyObject* async_fault_exception() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = make_exception_type("orvik_sdk.AsyncInternalFault", PyExc_Exception,
                               "An internal fault stopped an awaitable SDK operation; set on its future.");
  return type;
}

void raise_fault(const std::string& message) {
  PyObject* type = fault_exception();
  if (type == nullptr) return;  // the interpreter's error (no memory) is already set
  PyErr_SetString(type, message.c_str());
}

void raise_borrow_error(bool mutable_borrow_running) {
  PyErr_SetString(PyExc_RuntimeError,
                  mutable_borrow_running ? "Already mutably borrowed" : "Already borrowed");
}

// ---------------------------------------------------------------------------------------------
// Conversions

bool conversion_error(PyObject* obj, const char* target) {
  // Returning false lets a loader write the failure as one return statement. The temporary from
  // type_name lives until the full expression ends, so its c_str() is valid during the call.
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(obj).c_str(), target);
  return false;
}

// Recognises the type by its module and name, which avoids importing numpy. Both spellings of the
// scalar's name are accepted.
bool is_numpy_bool(PyObject* obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

bool FromPy<std::string>::load(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) return conversion_error(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // A str with lone surrogates has no UTF-8 form; Python's own encoding error stays set.
  if (s == nullptr) return false;
  // The explicit length keeps embedded null characters.
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool load_i64(PyObject* o, long long& out) {
  if (PyLong_Check(o)) {  // the common case needs no new reference
    long long v = PyLong_AsLongLong(o);
    // -1 is both a valid value and the failure mark, so the indicator decides. This needs a clean
    // indicator on entry: with an older error pending, a plain -1 would be reported as a failure.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  // Accepts objects with __index__ and refuses floats with a TypeError, so 1.5 is not silently cut
  // to 1.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool load_u64(PyObject* o, unsigned long long& out) {
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // The largest 64-bit value doubles as the failure mark here. A negative int reaches this line
    // with OverflowError set.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool integer_overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

// The pointers in items are borrowed: they stay valid while both o and keep are alive, so the
// caller must hold both until the last item is converted.
bool sequence_items(PyObject* o, std::vector<PyObject*>& items, std::vector<Ref>& keep) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of values");
    return false;
  }
  if (PyList_Check(o)) {
    Py_ssize_t n = PyList_Size(o);
    items.reserve(static_cast<std::size_t>(n));
    keep.reserve(static_cast<std::size_t>(n));
    // Converting an item may run Python code (__index__, __float__) that shrinks the
    // list, so such items are held; exact ints, floats and strs run none.
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyList_GetItem(o, i);
      if (item == nullptr) return false;
      if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyUnicode_CheckExact(item))
        keep.push_back(Ref::borrow(item));
      items.push_back(item);
    }
    return true;
  }
  if (PyTuple_Check(o)) {
    Py_ssize_t n = PyTuple_Size(o);
    items.reserve(static_cast<std::size_t>(n));
    // A tuple cannot change and owns its items, so nothing needs to go into keep.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(PyTuple_GetItem(o, i));
    return true;
  }
  if (!PySequence_Check(o)) return conversion_error(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  items.reserve(static_cast<std::size_t>(n));
  keep.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    // A general sequence may create the item on request, leaving keep as its sole owner. The
    // pointer is read before the move, which empties item.
    items.push_back(item.get());
    keep.push_back(std::move(item));
  }
  return true;
}

// Copies the bytes, so the result does not depend on the Python object afterwards. If an item of a
// general sequence fails to load, out is left with the bytes converted so far.
bool FromPy<Bytes>::load(PyObject* o, Bytes& out) {
  if (PyBytes_Check(o)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return false;
    out.data.assign(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
    return true;
  }
  if (PyByteArray_Check(o)) {
    const char* data = PyByteArray_AsString(o);
    Py_ssize_t n = PyByteArray_Size(o);
    out.data.assign(reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + n);
    return true;
  }
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as bytes");
    return false;
  }
  std::vector<PyObject*> items;
  std::vector<Ref> keep;
  if (!sequence_items(o, items, keep)) return false;
  out.data.clear();
  out.data.reserve(items.size());
  for (PyObject* item : items) {
    std::uint8_t b = 0;
    if (!FromPy<std::uint8_t>::load(item, b)) return false;
    out.data.push_back(b);
  }
  return true;
}

bool tuple_length_error(PyObject* o, std::size_t expected, std::size_t got) {
  PyErr_Format(PyExc_ValueError, "expected a sequence of %zu items, got %zu", expected, got);
  return false;
}

bool class_argument_error(PyObject* obj, const char* class_name) {
  // None is named as a value, since the message would otherwise speak of a 'NoneType' object.
  if (obj == Py_None)
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
  else
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name(obj).c_str(),
                 class_name);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Signatures

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'; the comma appears from
// three names on.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string utf8_of(PyObject* text) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text, &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

}  // namespace

// With owner "KeyConfig", the text "start_dfu($self, a, b)" gives the display name
// "KeyConfig.start_dfu()", has_self set, two parameters and required 2. The text must contain both
// parentheses.
Signature Signature::parse(std::string_view text, std::string_view owner) {
  Signature sig;
  sig.text = std::string(text);
  auto open = text.find('(');
  auto close = text.rfind(')');
  sig.name = std::string(trim(text.substr(0, open)));
  sig.display = owner.empty() ? sig.name + "()" : std::string(owner) + "." + sig.name + "()";
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!trim(inner).empty()) {
    // The split ignores nesting, so a default such as (1, 2) would be read as two parameters;
    // defaults must be free of commas.
    auto comma = inner.find(',');
    std::string_view item = trim(inner.substr(0, comma));
    inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
    // The receiver is left out of params, so it counts neither towards required nor towards the
    // slot indexes.
    if (item == "$self" || item == "$module" || item == "$type") {
      sig.has_self = true;
      continue;
    }
    Param p;
    auto eq = item.find('=');
    p.name = std::string(trim(item.substr(0, eq)));
    if (eq != std::string_view::npos) {
      p.optional = true;
      p.default_text = std::string(trim(item.substr(eq + 1)));
    } else {
      ++sig.required;
    }
    sig.params.push_back(std::move(p));
  }
  return sig;
}

PyObject* Signature::param_object(std::size_t i) const {
  // Created on first use with the GIL held; kept for the process.
  if (interned_.size() != params.size()) {
    interned_.assign(params.size(), nullptr);
    for (std::size_t j = 0; j < params.size(); ++j) interned_[j] = PyUnicode_InternFromString(params[j].name.c_str());
    // A name that could not be interned stays null in the table. It then matches no key by
    // identity, and extract_arguments falls back to comparing text, so the error can be dropped.
    PyErr_Clear();
  }
  return interned_[i];
}

// Follows the vectorcall layout: args holds nargs positional values, then the keyword values in
// the order of kwnames. The caller must pass one null slot per parameter, because null is read
// here as "not given". Slots receive borrowed pointers, and one that is still null on success
// belongs to an omitted optional parameter.
bool extract_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** slots) {
  const std::size_t n = sig.params.size();
  if (static_cast<std::size_t>(nargs) > n) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (sig.required == n)
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   sig.display.c_str(), n, nargs, verb);
    else
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   sig.display.c_str(), sig.required, n, nargs, verb);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      std::size_t found = n;
      // Keyword names are interned by the compiler, so identity usually decides.
      for (std::size_t i = 0; i < n; ++i) {
        if (key == sig.param_object(i)) {
          found = i;
          break;
        }
      }
      // Reached without a match when the key is a different object with the same text, for example
      // a name built at run time and passed through **kwargs.
      for (std::size_t i = 0; found == n && i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name.c_str()) == 0) found = i;
      }
      if (found == n) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", sig.display.c_str(),
                     utf8_of(key).c_str());
        return false;
      }
      // For a first parameter a, the call f(1, a=2) fails here: the positional 1 already filled
      // slot 0.
      if (slots[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display.c_str(),
                     sig.params[found].name.c_str());
        return false;
      }
      slots[found] = args[nargs + k];
    }
  }
  // The missing names are gathered first so that one error lists them together, as in "f() missing
  // 2 required positional arguments: 'a' and 'b'".
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (slots[i] == nullptr && !sig.params[i].optional) missing.push_back(sig.params[i].name);
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display.c_str(),
                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                 quoted_list(missing).c_str());
    return false;
  }
  return true;
}

void prefix_argument_error(const std::string& name) {
  if (!PyErr_Occurred()) {
    // A loader that returns false without setting an error would otherwise make the call return
    // null with no exception, which the interpreter rejects.
    PyErr_Format(PyExc_SystemError, "conversion of argument '%s' failed without an error", name.c_str());
    return;
  }
  // Other kinds, such as OverflowError or ValueError, reach the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Error e = Error::fetch();
  // Only a plain TypeError is reworded; a subclass keeps its own type and text.
  if (Py_TYPE(e.exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    e.raise();
    return;
  }
  // fetch has already emptied the indicator, so str_of can run Python code and clear its own
  // failures without losing the original error, which e holds.
  std::string text = "argument '" + name + "': " + str_of(e.exception.get());
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// ---------------------------------------------------------------------------------------------
// Functions and classes

const char* permanent_text(std::string text) {
  auto* kept = new std::string(std::move(text));  // lives for the process, like the objects using it
  return kept->c_str();
}

// The definition and its texts are not freed, because a function object keeps pointing to its
// PyMethodDef.
PyMethodDef* make_method_def(const Signature& sig, const char* doc, PyCFunction fn, int flags) {
  // CPython splits the docstring at the "--" line: the part before it becomes __text_signature__,
  // the rest __doc__. Changing this separator would make the signature show up as ordinary help
  // text.
  std::string full = sig.text + "\n--\n\n" + (doc != nullptr ? doc : "");
  return new PyMethodDef{permanent_text(sig.name), fn, flags, permanent_text(std::move(full))};
}

int add_functions(PyObject* module, const FunctionTable& table) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (const FunctionDef& f : table) {
    // Bound to the module like the interpreter's own module functions (__self__ is the module).
    Ref fn = Ref::steal(PyCFunction_NewEx(f.def, module, module_name.get()));
    if (!fn) return -1;
    // PyModule_AddObject takes over the reference just on success. On failure fn still owns it and
    // drops it on return, so release() has to come after the check.
    if (PyModule_AddObject(module, f.def->ml_name, fn.get()) < 0) return -1;
    fn.release();  // the module took it
  }
  return 0;
}

// Allocates permanent text on each call, so it suits names that are made once per type.
const char* qualified_name(const char* module, const char* name) {
  return permanent_text(std::string(module) + "." + name);
}

void class_creation_failed(const char* class_name) {
  // The cause is printed first because raise_fault replaces whatever error is pending.
  if (PyErr_Occurred()) PyErr_Print();
  std::string text = std::string("failed to create type object for `") + class_name + "`";
  raise_fault(text);
}

}  // namespace orvik::python
