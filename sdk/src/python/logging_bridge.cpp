#include "python/logging_bridge.hpp"

#include <memory>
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

class PythonLogger final : public log::Logger {
 public:
  explicit PythonLogger(PyObject* get_logger) : get_logger_(get_logger) {}

  void log(const log::Record& record) override {
    Gil gil;
    if (!gil) return;  // the interpreter is exiting: the record is dropped
    // A record may be written while an exception is being raised; keep it intact.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    emit(record);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }

 private:
  void emit(const log::Record& record) {
    PyObject* logger = logger_for(record.target);
    if (logger == nullptr) return;
    int level = python_level(record.level);
    Ref enabled = call_method(logger, "isEnabledFor", level);
    if (!enabled || PyObject_IsTrue(enabled.get()) != 1) return;
    Ref r = call_method(logger, "log", level, record.message);
  }

  // Loggers by target, kept for the process (the cache is guarded by the GIL).
  PyObject* logger_for(std::string_view target) {
    auto it = loggers_->find(std::string(target));
    if (it != loggers_->end()) return it->second;
    std::string name = logger_name(target);
    PyObject* logger = call(get_logger_, name).release();
    if (logger == nullptr) return nullptr;
    // getLogger may have let another thread in, which may have cached the same logger.
    auto [pos, inserted] = loggers_->try_emplace(std::string(target), logger);
    if (!inserted) Py_DECREF(logger);
    return pos->second;
  }

  PyObject* get_logger_;
  std::unordered_map<std::string, PyObject*>* loggers_ = new std::unordered_map<std::string, PyObject*>();
};

}  // namespace

int install_logging_bridge() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  Ref get_logger;
  if (logging) get_logger = Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) {
    Error e = Error::fetch();
    raise_fault("Failed to initialize python logging: " + describe_exception(e.exception.get()));
    return -1;
  }
  if (!log::set_logger(std::make_unique<PythonLogger>(get_logger.release()))) {
    raise_fault("Failed to initialize python logging: a logger is already installed in this process");
    return -1;
  }
  log::set_max_level(log::Level::Debug);
  return 0;
}

}  // namespace orvik::python
