#include "python/logging_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "log/log.hpp"
#include "python/binding.hpp"

namespace orvik::python {

namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
    case log::Level::Off: break;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// Bumped every time Python clears its loggers' level caches (setLevel, logging.disable,
// dictConfig and fileConfig all do), after the new levels are in place. A level seen under an
// older generation is stale.
std::atomic<std::uint64_t> g_levels_generation{1};

// Manager._clear_cache as installed on logging's manager: the original, then the bump.
PyObject* clear_cache_and_bump(PyObject* original, PyObject*) {
  GilHeld held;
  Ref r = Ref::steal(PyObject_CallObject(original, nullptr));
  g_levels_generation.fetch_add(1, std::memory_order_acq_rel);
  return r.release();
}

PyMethodDef g_clear_cache_def{"_clear_cache", clear_cache_and_bump, METH_NOARGS,
                              "Clears the loggers' level caches (and the SDK's view of them)."};

// Wraps manager._clear_cache on the instance, which every Logger.setLevel and logging.disable
// call through. Returns false (nothing installed) with an error set.
bool hook_clear_cache(PyObject* manager) {
  Ref original = Ref::steal(PyObject_GetAttrString(manager, "_clear_cache"));
  if (!original) return false;
  Ref hook = Ref::steal(PyCFunction_NewEx(&g_clear_cache_def, original.get(), nullptr));
  if (!hook) return false;
  return PyObject_SetAttrString(manager, "_clear_cache", hook.get()) == 0;
}

// One Python logger and the lowest level it accepted when its generation was current: what
// Logger.isEnabledFor caches (manager.disable and the effective level). `disabled` is not part
// of it: Python reads that flag on every record, and so does Logger.log.
struct CachedLogger {
  PyObject* logger = nullptr;  // kept for the process
  bool cacheable = false;      // its manager is the one whose cache clears are seen
  std::atomic<std::uint64_t> generation{0};
  std::atomic<int> lowest{0};

  bool known_to_drop(int level) const {
    if (!cacheable) return false;
    if (generation.load(std::memory_order_acquire) != g_levels_generation.load(std::memory_order_acquire))
      return false;
    return level < lowest.load(std::memory_order_relaxed);
  }
};

// Transparent lookup by target text, so a check allocates nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class PythonLogger final : public log::Logger {
 public:
  PythonLogger(PyObject* get_logger, PyObject* manager) : get_logger_(get_logger), manager_(manager) {}

  // A parent thread may have held the lock (or been changing the table) at the fork: if the lock
  // cannot be taken, a fresh lock and an empty table replace them; the old table is left behind,
  // not freed, since it may be half-changed. Loggers are looked up again on their next record.
  void forget_locks_after_fork() {
    if (mu_.try_lock()) {
      mu_.unlock();
      return;
    }
    std::construct_at(&mu_);
    std::construct_at(&loggers_);
  }

  // No interpreter lock: the cached levels answer, or true when they are unknown or stale.
  bool would_log(log::Level level, std::string_view target) override {
    const CachedLogger* entry = find(target);
    return entry == nullptr || !entry->known_to_drop(python_level(level));
  }

  void log(const log::Record& record) override {
    const int level = python_level(record.level);
    if (const CachedLogger* entry = find(record.target); entry != nullptr && entry->known_to_drop(level)) return;
    Gil gil;
    if (!gil) return;  // the interpreter is exiting: the record is dropped
    // A record may be written while an exception is being raised; keep it intact.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    emit(record.target, level, record.message);
    // Python code ran on this thread, and on the main thread that runs the signal handlers: a
    // Ctrl-C that arrived meanwhile raised there, and a record cannot pass it on. It is raised
    // again at the next check instead of being lost with the record's error.
    const bool interrupted = PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (interrupted) PyErr_SetInterrupt();
  }

 private:
  void emit(std::string_view target, int level, std::string_view message) {
    CachedLogger* entry = logger_for(target);
    if (entry == nullptr) return;
    if (entry->cacheable && !refresh(*entry)) return;
    if (entry->known_to_drop(level)) return;
    // Logger.log checks isEnabledFor itself (the `disabled` flag included).
    Ref r = call_method(entry->logger, "log", level, message);
  }

  // Reads the levels again when Python has cleared its caches since (GIL held). False when
  // they cannot be read; the record is then dropped as Python would fail to log it.
  static bool refresh(CachedLogger& entry) {
    const std::uint64_t generation = g_levels_generation.load(std::memory_order_acquire);
    if (entry.generation.load(std::memory_order_relaxed) == generation) return true;
    Ref effective = call_method(entry.logger, "getEffectiveLevel");
    Ref manager = effective ? Ref::steal(PyObject_GetAttrString(entry.logger, "manager")) : Ref();
    Ref disable = manager ? Ref::steal(PyObject_GetAttrString(manager.get(), "disable")) : Ref();
    if (!disable) return false;
    long eff = PyLong_AsLong(effective.get());
    long off = PyLong_AsLong(disable.get());
    if (PyErr_Occurred()) return false;
    // isEnabledFor: not disabled by manager.disable (level > disable) and level >= effective.
    long lowest = std::max(eff, off + 1);
    entry.lowest.store(static_cast<int>(std::min<long>(lowest, 1 << 30)), std::memory_order_relaxed);
    entry.generation.store(generation, std::memory_order_release);
    return true;
  }

  const CachedLogger* find(std::string_view target) const {
    std::shared_lock lock(mu_);
    auto it = loggers_.find(target);
    return it == loggers_.end() ? nullptr : it->second.get();
  }

  // The logger of a target, created on its first record and kept for the process (GIL held).
  CachedLogger* logger_for(std::string_view target) {
    {
      std::shared_lock lock(mu_);
      auto it = loggers_.find(target);
      if (it != loggers_.end()) return it->second.get();
    }
    Ref logger = call(get_logger_, logger_name(target));
    if (!logger) return nullptr;
    Ref manager = Ref::steal(PyObject_GetAttrString(logger.get(), "manager"));
    if (!manager) return nullptr;
    auto entry = std::make_unique<CachedLogger>();
    entry->cacheable = manager.get() == manager_;
    entry->logger = logger.release();
    std::unique_lock lock(mu_);
    // getLogger may have let another thread in, which may have cached the same logger.
    auto [pos, inserted] = loggers_.try_emplace(std::string(target), std::move(entry));
    if (!inserted) Py_DECREF(entry->logger);
    return pos->second.get();
  }

  PyObject* get_logger_;
  PyObject* manager_;  // logging.Logger.manager, whose _clear_cache is hooked
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<CachedLogger>, TextHash, std::equal_to<>> loggers_;
};

PythonLogger* g_bridge = nullptr;  // the installed bridge, kept by the log facade for the process

}  // namespace

void forget_logging_bridge_locks_after_fork() {
  if (g_bridge != nullptr) g_bridge->forget_locks_after_fork();
}

int install_logging_bridge() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref get_logger;
  if (logging) get_logger = Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) {
    Error e = Error::fetch();
    raise_fault("Failed to initialize python logging: " + describe_exception(e.exception.get()));
    return -1;
  }
  if (log::has_logger()) {
    raise_fault("Failed to initialize python logging: a logger is already installed in this process");
    return -1;
  }
  // Without the hook every record takes the interpreter lock, as Python is asked each time.
  Ref logger_class = Ref::steal(PyObject_GetAttrString(logging.get(), "Logger"));
  Ref manager = logger_class ? Ref::steal(PyObject_GetAttrString(logger_class.get(), "manager")) : Ref();
  if (!manager || !hook_clear_cache(manager.get())) {
    PyErr_Clear();
    manager = Ref();
  }
  auto bridge = std::make_unique<PythonLogger>(get_logger.release(), manager.release());
  PythonLogger* installed = bridge.get();
  if (!log::set_logger(std::move(bridge))) {
    raise_fault("Failed to initialize python logging: a logger is already installed in this process");
    return -1;
  }
  g_bridge = installed;
  log::set_max_level(log::Level::Debug);
  return 0;
}

}  // namespace orvik::python
