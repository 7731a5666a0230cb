// The Python module libpelmor: its definition, its table of functions and their argument guards.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "main.hpp"
#include "worker_threads.hpp"

namespace py = pybind11;

namespace {

// A text argument as the caller gave it: str as os.fsencode gives it (UTF-8, with surrogate
// escapes turned back into their bytes), bytes or bytearray raw, None as null. The bytes are a
// copy of our own, made while the interpreter lock is held: a bytearray can be resized, and its
// buffer moved, by another thread once the lock is let go (at any moment, without a GIL).
struct textArg {
  std::string bytes;
  bool none = true;

  bool hasNul() const { return bytes.find('\0') != std::string::npos; }

  // The text as a C string. A NUL byte would silently cut the text short, so it raises.
  const char *cString() const {
    if (none) return nullptr;
    if (hasNul()) throw py::value_error("embedded null byte");
    return bytes.c_str();
  }
};

// A path argument: a text argument, or any os.PathLike, taken through os.fspath.
struct pathArg : textArg {};

}  // namespace

namespace pybind11::detail {

// None as null; str as os.fsencode encodes it; bytes and bytearray raw.
inline bool loadText(handle src, bool convert, textArg &value) {
  value = textArg{};
  if (src.is_none()) return convert;
  PyObject *obj = src.ptr();
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(obj, &size);  // kept by the str
    if (utf8 != nullptr) {
      value.bytes.assign(utf8, static_cast<size_t>(size));
      value.none = false;
      return true;
    }
    // Not UTF-8 as it stands: a name from os.listdir with the bytes it could not decode
    // escaped. Those bytes go back as they were; a str that is not such a name is refused.
    PyErr_Clear();
    object raw = reinterpret_steal<object>(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
    if (!raw) {
      PyErr_Clear();
      return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    value.none = false;
    return true;
  }
  if (PyBytes_Check(obj)) {
    value.bytes.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    value.none = false;
    return true;
  }
  if (PyByteArray_Check(obj)) {
    bool copied = true;
#ifdef Py_GIL_DISABLED
    // Other threads run meanwhile: the copy is made in the object's critical section, which
    // a resize takes too.
    Py_BEGIN_CRITICAL_SECTION(obj);
#endif
    try {
      value.bytes.assign(PyByteArray_AS_STRING(obj), static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    } catch (const std::exception &) {  // bad_alloc: raised once out of the section
      copied = false;
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    if (!copied) throw std::bad_alloc();
    value.none = false;
    return true;
  }
  return false;
}

template <>
struct type_caster<textArg> {
  PYBIND11_TYPE_CASTER(textArg, const_name("str | bytes | bytearray | None"));
  bool load(handle src, bool convert) { return loadText(src, convert, value); }
};

template <>
struct type_caster<pathArg> {
  PYBIND11_TYPE_CASTER(
      pathArg,
      const_name("str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None"));

  bool load(handle src, bool convert) {
    if (loadText(src, convert, value)) return true;
    if (!convert || !hasattr(type::handle_of(src), "__fspath__")) return false;
    // What __fspath__ raises reaches the caller, as from os functions.
    object path = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
    if (!path) throw error_already_set();
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr())) return false;
    return loadText(path, convert, value);
  }
};

// An index as sequence indexing takes it: an int, or an object with __index__ (whose own
// exception passes through), within the signed 32-bit range.
struct indexArg {
  int32_t value = 0;
};

template <>
struct type_caster<indexArg> {
  PYBIND11_TYPE_CASTER(indexArg, const_name("typing.SupportsIndex"));

  bool load(handle src, bool) {
    if (!PyIndex_Check(src.ptr())) return false;
    object number = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!number) throw error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw error_already_set();
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    value.value = static_cast<int32_t>(v);
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the interpreter lock may still be taken back. Once the interpreter begins to finalize,
// CPython ends a thread that takes it back (with pthread_exit, which unwinds the thread's stack
// through the call, up to 3.13) or keeps it waiting (3.14). So from the module's exit handler on
// (closeAtExit, run by atexit with the lock held, before the interpreter begins to finalize), a
// thread that would take the lock back waits for ever instead, holding nothing of the store;
// and that handler first waits out the threads that were already on their way to it.
class gilGate {
 public:
  static void takeBack(PyThreadState *state) {
    if (!tryTakeBack(state)) {
      for (;;) ::pause();  // the process ends around this thread
    }
  }

  // Takes the lock back, unless the process is ending; returns whether it did.
  static bool tryTakeBack(PyThreadState *state) {
    returning_.fetch_add(1);
    if (closed()) {
      returning_.fetch_sub(1);
      return false;
    }
    PyEval_RestoreThread(state);
    returning_.fetch_sub(1);
    return true;
  }

  // True once the process is ending, on every thread but the one that ends it: a call stops at
  // its next look at its interruptCheck.
  static bool closed() { return (closed_.load() || interpreterFinalizing()) && !closer_; }

  // Called by atexit, with the interpreter lock held.
  static void closeAtExit() {
    closer_ = true;
    closed_.store(true);
    while (returning_.load() > 0) {
      Py_BEGIN_ALLOW_THREADS
      ::usleep(1000);
      Py_END_ALLOW_THREADS
    }
  }

  // In a forked child: the other threads, and their takes, stayed in the parent.
  static void afterForkChild() { returning_.store(0); }

 private:
  static inline std::atomic<bool> closed_{false};
  static inline std::atomic<int> returning_{0};  // threads between closed() and the lock
  static inline thread_local bool closer_ = false;
};

// Signal handlers run on the main thread only; other threads have no reason to look for them.
std::atomic<unsigned long> mainThread{0};

[[maybe_unused]] const int childReset = ::pthread_atfork(nullptr, nullptr, [] {
  gilGate::afterForkChild();
  mainThread.store(PyThread_get_thread_ident());  // the interpreter's main thread from now on
});

// The interpreter lock let go for the length of a scope; the calling thread takes it back only
// to look for signals, whose Python handlers may raise, and then only on the main thread.
class withoutGil {
 public:
  withoutGil() : onMain_(PyThread_get_thread_ident() == mainThread.load()) {
    storeWithoutGil();
    state_ = PyEval_SaveThread();
  }
  withoutGil(const withoutGil &) = delete;
  withoutGil &operator=(const withoutGil &) = delete;
  // May unwind (a thread ended by the interpreter), so not noexcept.
  ~withoutGil() noexcept(false) { gilGate::takeBack(state_); }

  // A check for the core's long calls: true when a handler raised (the exception stays set),
  // or when the process is ending.
  interruptCheck signalCheck() {
    return interruptCheck{[](void *self) { return static_cast<withoutGil *>(self)->signals(); },
                          this};
  }

 private:
  bool signals() {
    if (gilGate::closed()) return true;
    // A fork waiting for the store lock holds the interpreter lock: the holder goes on without.
    if (!onMain_ || !storeMayTakeGil()) return false;
    if (!gilGate::tryTakeBack(state_)) {
      storeWithoutGil();
      return true;  // the process is ending: the call stops and gives the store back
    }
    const bool raised = PyErr_CheckSignals() != 0;
    storeWithoutGil();
    state_ = PyEval_SaveThread();
    return raised;
  }
  const bool onMain_;
  PyThreadState *state_;
};

// Holds the store lock for one call, or until release(). A call from another thread waits
// without the interpreter lock, looking for signals as it waits; a call from the thread that
// holds it already (a finalizer or a signal handler run in the middle of a call) is refused.
class storeAccess {
 public:
  storeAccess() {
    makeExceptionState();  // this thread's, if its first call here comes when memory is short
    if (storeHeldHere()) {
      throw std::runtime_error(
          "libpelmor: the store is busy with a call on this same thread (a finalizer or a signal "
          "handler called libpelmor during a libpelmor call)");
    }
    // Taken only with the interpreter lock held (see storeTryLock).
    while (!storeTryLock()) {
      {
        withoutGil unlocked;
        storeWaitFree(pollIntervalNs);
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  storeAccess(const storeAccess &) = delete;
  storeAccess &operator=(const storeAccess &) = delete;
  ~storeAccess() { release(); }

  void release() {
    if (held_) storeUnlock();
    held_ = false;
  }

 private:
  bool held_ = true;
};

// Runs fn with the store lock held.
template <class F>
auto locked(F fn) {
  const storeAccess access;
  return fn();
}

// Runs fn(check) with the store lock held and the interpreter lock let go; the store lock is
// given back before the interpreter lock is taken again, on every way out.
template <class F>
auto lockedWithoutGil(F fn) {
  storeAccess access;
  withoutGil unlocked;
  struct giveBack {
    storeAccess &access;
    ~giveBack() { access.release(); }
  } back{access};
  return fn(unlocked.signalCheck());
}

// Runs one of the sorts with the store lock held and the interpreter lock let go; raises what
// a signal's handler raised meanwhile.
void sortWithoutGil(bool (*sort)(const interruptCheck &)) {
  const bool done = lockedWithoutGil(sort);
  if (!done || PyErr_Occurred() != nullptr) throw py::error_already_set();
}

int32_t checkedIndex(int32_t index) {
  if (index < 0 || index >= getFileCount()) throw py::index_error("file index out of range");
  return index;
}

// A stored name as a new str, decoded strictly: a name that is not UTF-8 raises UnicodeDecodeError.
PyObject *decodeName(const char *name, size_t size) {
  PyObject *s = PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(size), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

// The module keeps one store per process and refuses sub-interpreters, in the entry point and
// again in the exec slot: CPython 3.13.0 runs the entry point of a legacy sub-interpreter with
// the main interpreter's state. Before 3.12, interpreters do not enforce the slot's declaration.
bool inMainInterpreter() {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_SetString(PyExc_ImportError, "module libpelmor does not support loading in subinterpreters");
  return false;
}

void defineModule(py::module_ &m);

// Every load makes a module of its own and fills it (no cache of modules, which threads loading
// the module at once could see before it is filled); one at a time.
int execModule(PyObject *module) {
  if (!inMainInterpreter()) return -1;
  static std::mutex loading;
  Py_BEGIN_ALLOW_THREADS
  loading.lock();
  Py_END_ALLOW_THREADS
  const std::lock_guard<std::mutex> hold(loading, std::adopt_lock);
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    defineModule(m);
    return 0;
  } catch (py::error_already_set &e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace

// The entry point. Every call on the store takes the store lock, and the line counter shares
// nothing, so the module runs without the GIL where it can. The refusal of sub-interpreters
// comes before anything else touches the interpreter state.
extern "C" PYBIND11_EXPORT PyObject *PyInit_libpelmor() {
  PYBIND11_CHECK_PYTHON_VERSION
  if (!inMainInterpreter()) return nullptr;
  static PyModuleDef_Slot slots[] = {
      {Py_mod_exec, reinterpret_cast<void *>(&execModule)},
#ifdef Py_mod_multiple_interpreters
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if defined(Py_mod_gil) && defined(Py_GIL_DISABLED)
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
      {0, nullptr}};
  static PyModuleDef def{PyModuleDef_HEAD_INIT, "libpelmor", nullptr, 0, nullptr,
                         slots,                 nullptr,     nullptr, nullptr};
  return PyModuleDef_Init(&def);
}

namespace {

void defineModule(py::module_ &m) {
  // Made now, while memory is to be had, a first exception (bad_alloc) under exhausted memory
  // cannot end the process.
  makeExceptionState();
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    mainThread.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    py::module_::import("atexit").attr("register")(py::cpp_function([] { gilGate::closeAtExit(); }));
  }
  m.doc() = "Python bindings for libpelmor file metadata analyzer";

  m.def(
      "populate_data",
      [](pathArg root) {
        const char *path = root.cString();
        const int32_t status =
            lockedWithoutGil([&](const interruptCheck &check) { return populateData(path, check); });
        if (status == scanInterrupted || PyErr_Occurred() != nullptr) throw py::error_already_set();
        return status;
      },
      "Scan directory and load metadata", py::arg("root"), py::pos_only());
  m.def(
      "get_file_count", [] { return locked(getFileCount); }, "Return number of loaded files");
  m.def(
      "get_total_bytes",
      []() -> py::int_ {
        const byteTotal total = locked(getTotalBytes);
        if (total.high == 0) return py::int_(total.low);
        // Past 64 bits: high * 2**64 + low, exactly.
        const py::int_ high(total.high), low(total.low), shift(64);
        const auto shifted =
            py::reinterpret_steal<py::object>(PyNumber_Lshift(high.ptr(), shift.ptr()));
        if (!shifted) throw py::error_already_set();
        auto sum = py::reinterpret_steal<py::int_>(PyNumber_Add(shifted.ptr(), low.ptr()));
        if (!sum) throw py::error_already_set();
        return sum;
      },
      "Return total byte size of loaded files");
  m.def(
      "sort_file_on_byte",
      [] { sortWithoutGil(sortFileOnByte); },
      "Sort files by size(Ascending)");
  m.def(
      "sort_file_on_name",
      [] { sortWithoutGil(sortFileOnName); },
      "Sort files by name(a-z)");
  m.def(
      "search_file",
      [](textArg name) -> int64_t {
        // No stored name holds a NUL byte, so such a name is simply not found.
        if (name.hasNul()) return -3;
        return locked([&] { return searchFile(name.cString()); });
      },
      "Search a file by name", py::arg("name"), py::pos_only());
  m.def(
      "max_file", [] { return locked(maxFile); }, "Return largest file(based on size)");
  m.def(
      "line_count",
      [](pathArg path) {
        const char *p = path.cString();
        makeExceptionState();
        intptr_t lines;
        {
          withoutGil unlocked;
          lines = lineCount(p, unlocked.signalCheck());
        }
        if (lines == lineInterrupted || PyErr_Occurred() != nullptr) throw py::error_already_set();
        return lines;
      },
      "Count lines in a file", py::arg("path"), py::pos_only());
  m.def(
      "get_file_name",
      [](py::detail::indexArg index) {
        // The lock is held while the str is made: a finalizer that the allocation sets off
        // cannot change the store under it.
        const storeAccess access;
        const char *name = getFileName(checkedIndex(index.value));
        return py::reinterpret_steal<py::str>(decodeName(name, std::strlen(name)));
      },
      "Returns the name of the file", py::arg("index"), py::pos_only());
  m.def(
      "get_file_size",
      [](py::detail::indexArg index) {
        return locked([&] { return getFileSize(checkedIndex(index.value)); });
      },
      "Returns the size of the file", py::arg("index"), py::pos_only());
  m.def(
      "get_files",
      []() -> py::typing::List<py::str> {
        const storeAccess access;  // held while the list is made, as for get_file_name
        int32_t count = 0;
        const fileStructure *records = getFiles(&count);
        py::list names(records != nullptr && count > 0 ? static_cast<size_t>(count) : 0);
        for (size_t i = 0; i < names.size(); ++i) {
          const char *name = records[i].name;
          PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                          decodeName(name, std::strlen(name)));
        }
        return names;
      },
      "Returns a list of scanned files");
}

}  // namespace
