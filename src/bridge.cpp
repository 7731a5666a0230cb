// The Python module libpelmor: its definition, its table of functions and their argument guards.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "main.hpp"
#include "worker_threads.hpp"

namespace py = pybind11;

namespace {

// A text argument as the caller gave it: str as os.fsencode gives it (UTF-8, with surrogate
// escapes turned back into their bytes), bytes or bytearray raw, None as null.
struct textArg {
  const char *data = nullptr;
  size_t size = 0;

  // The text as a C string. A NUL byte would silently cut the text short, so it raises.
  const char *cString() const {
    if (data != nullptr && std::memchr(data, 0, size) != nullptr) {
      throw py::value_error("embedded null byte");
    }
    return data;
  }
};

// A path argument: a text argument, or any os.PathLike, taken through os.fspath.
struct pathArg : textArg {};

}  // namespace

namespace pybind11::detail {

// None as null; str as os.fsencode encodes it; bytes and bytearray raw.
inline bool loadText(handle src, bool convert, textArg &value) {
  if (src.is_none()) {
    if (!convert) return false;
    value = textArg{};
    return true;
  }
  if (PyUnicode_Check(src.ptr())) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);  // kept by the str
    if (utf8 != nullptr) {
      value = textArg{utf8, static_cast<size_t>(size)};
      return true;
    }
    // Not UTF-8 as it stands: a name from os.listdir with the bytes it could not decode
    // escaped. Those bytes go back as they were; a str that is not such a name is refused.
    PyErr_Clear();
    object raw = reinterpret_steal<object>(
        PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape"));
    if (!raw) {
      PyErr_Clear();
      return false;
    }
    loader_life_support::add_patient(raw);
    value = textArg{PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))};
    return true;
  }
  // The view keeps the bytes object alive for the call.
  make_caster<std::string_view> text;
  if (!text.load(src, convert)) return false;
  const std::string_view view = cast_op<std::string_view>(text);
  value = textArg{view.data(), view.size()};
  return true;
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
    loader_life_support::add_patient(path);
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

#ifndef Py_GIL_DISABLED
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
#endif

// Taking the interpreter lock back at the end of a call. Threads that make short calls in a
// loop (line_count over many small files) each hold the lock only a moment between two calls,
// but a thread that finds it held sleeps, and its wake-up costs many such moments; so does the
// wake-up of every thread that lost the lock to another after it was woken. So a returning
// thread first waits its turn among returning threads, and then for a holder that came back
// from one of our calls moments ago to let go, spinning for a few microseconds at most before it
// sleeps in the interpreter's own wait as always. A free-threaded build has no lock to wait for.
class gilReturn {
 public:
  // Called with the lock held, just before it is let go.
  static void leaving() {
#ifndef Py_GIL_DISABLED
    heldSince_.store(0, std::memory_order_relaxed);
#endif
  }

  static void takeBack(PyThreadState *state) {
#ifndef Py_GIL_DISABLED
    const turn mine;
    if (mine.held()) {
      for (;;) {
        const int64_t since = heldSince_.load(std::memory_order_relaxed);
        if (since == 0 || nowNs() - since >= spinNs) break;
        cpuRelax();
      }
    }
    PyEval_RestoreThread(state);
    heldSince_.store(nowNs(), std::memory_order_relaxed);
#else
    PyEval_RestoreThread(state);
#endif
  }

 private:
#ifndef Py_GIL_DISABLED
  static constexpr int64_t spinNs = 10 * 1000;

  // The returning threads' turn, held across the take; given up however the take ends.
  class turn {
   public:
    turn() {
      int64_t start = 0;
      for (;;) {
        bool expected = false;
        if (!taken_.load(std::memory_order_relaxed) &&
            taken_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
          held_ = true;
          return;
        }
        const int64_t now = nowNs();
        if (start == 0) start = now;
        if (now - start >= spinNs) return;  // the holder sleeps in the take: so do we
        cpuRelax();
      }
    }
    turn(const turn &) = delete;
    turn &operator=(const turn &) = delete;
    ~turn() {
      if (held_) taken_.store(false, std::memory_order_release);
    }
    bool held() const { return held_; }

   private:
    bool held_ = false;
    static inline std::atomic<bool> taken_{false};
  };

  // When the lock was last taken back by takeBack, while its taker holds it still; 0 once that
  // taker let it go through leaving(). Written only with the lock held.
  static inline std::atomic<int64_t> heldSince_{0};
#endif
};

// The interpreter lock let go for the length of a scope; the calling thread takes it back only
// to look for signals, whose Python handlers may raise.
class withoutGil {
 public:
  withoutGil() {
    gilReturn::leaving();
    state_ = PyEval_SaveThread();
  }
  withoutGil(const withoutGil &) = delete;
  withoutGil &operator=(const withoutGil &) = delete;
  ~withoutGil() { gilReturn::takeBack(state_); }

  // A check for the core's long calls: true when a handler raised; the exception stays set.
  interruptCheck signalCheck() {
    return interruptCheck{[](void *self) { return static_cast<withoutGil *>(self)->signals(); },
                          this};
  }

 private:
  bool signals() {
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() != 0;
    gilReturn::leaving();
    state_ = PyEval_SaveThread();
    return raised;
  }
  PyThreadState *state_;
};

// Holds the store lock for one call. A call from another thread waits without the interpreter
// lock, looking for signals as it waits; a call from the thread that holds it already (a
// finalizer or a signal handler run in the middle of a call) is refused.
class storeAccess {
 public:
  storeAccess() {
    makeExceptionState();  // this thread's, if its first call here comes when memory is short
    if (storeHeldHere()) {
      throw std::runtime_error(
          "libpelmor: the store is busy with a call on this same thread (a finalizer or a signal "
          "handler called libpelmor during a libpelmor call)");
    }
    if (storeLockFor(0)) return;
    gilReturn::leaving();
    PyThreadState *state = PyEval_SaveThread();
    while (!storeLockFor(pollIntervalNs)) {
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      gilReturn::leaving();
      state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
  }
  storeAccess(const storeAccess &) = delete;
  storeAccess &operator=(const storeAccess &) = delete;
  ~storeAccess() { storeUnlock(); }
};

// Runs fn with the store lock held.
template <class F>
auto locked(F fn) {
  const storeAccess access;
  return fn();
}

// Runs one of the sorts with the store lock held and the interpreter lock let go; raises what
// a signal's handler raised meanwhile.
void sortWithoutGil(bool (*sort)(const interruptCheck &)) {
  const storeAccess access;
  bool done;
  {
    withoutGil unlocked;
    done = sort(unlocked.signalCheck());
  }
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

}  // namespace

// The entry point, as pybind11's module macro makes it, with one check first: the module keeps
// one store per process and refuses sub-interpreters. Every call on the store takes the store
// lock, and the line counter shares nothing, so it runs without the GIL where it can. Interpreters before 3.12 do not enforce
// that declaration, and pybind11's set-up would wait there for an interpreter lock the thread
// already holds, so the refusal comes before anything else touches the interpreter state.
static int pybind11_exec_libpelmor(PyObject *);
extern "C" PYBIND11_EXPORT PyObject *PyInit_libpelmor() {
  PYBIND11_CHECK_PYTHON_VERSION
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "module libpelmor does not support loading in subinterpreters");
    return nullptr;
  }
  try {
    py::detail::ensure_internals();
    static py::detail::slots_array slots = py::detail::init_slots(
        &pybind11_exec_libpelmor, py::mod_gil_not_used(),
        py::multiple_interpreters::not_supported());
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "libpelmor", nullptr, 0, nullptr,
                           slots.data(),          nullptr,     nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

PYBIND11_MODULE_EXEC(libpelmor, m) {
  // Made now, while memory is to be had, a first exception (bad_alloc) under exhausted memory
  // cannot end the process.
  makeExceptionState();
  m.doc() = "Python bindings for libpelmor file metadata analyzer";

  m.def(
      "populate_data",
      [](pathArg root) {
        const char *path = root.cString();
        const storeAccess access;
        int32_t status;
        {
          withoutGil unlocked;
          status = populateData(path, unlocked.signalCheck());
        }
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
        return py::reinterpret_steal<py::int_>(PyNumber_Add(
            py::reinterpret_steal<py::object>(PyNumber_Lshift(high.ptr(), shift.ptr())).ptr(),
            low.ptr()));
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
        if (name.data != nullptr && std::memchr(name.data, 0, name.size) != nullptr) return -3;
        return locked([&] { return searchFile(name.data); });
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
        py::list names(records != nullptr ? static_cast<size_t>(count) : 0);
        for (size_t i = 0; i < names.size(); ++i) {
          const char *name = records[i].name;
          PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                          decodeName(name, std::strlen(name)));
        }
        return names;
      },
      "Returns a list of scanned files");
}
