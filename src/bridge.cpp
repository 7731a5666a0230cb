// The Python module libpelmor: its definition, its table of functions and their argument guards.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "main.hpp"

namespace py = pybind11;

namespace {

// A text argument as the caller gave it: str as UTF-8, bytes or bytearray raw, None as null.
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

// None as null; str, bytes and bytearray as the string caster takes them.
inline bool loadText(handle src, bool convert, textArg &value) {
  if (src.is_none()) {
    if (!convert) return false;
    value = textArg{};
    return true;
  }
  // The view keeps the str's UTF-8 form or the bytes object alive for the call.
  make_caster<std::string_view> text;
  if (!text.load(src, convert)) return false;
  const std::string_view view = cast_op<std::string_view>(text);
  value = textArg{view.data(), view.size()};
  return true;
}

template <>
struct type_caster<textArg> {
  PYBIND11_TYPE_CASTER(textArg, const_name("str"));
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

}  // namespace pybind11::detail

namespace {

// The interpreter lock let go for the length of a scope; the calling thread takes it back only
// to look for signals, whose Python handlers may raise.
class withoutGil {
 public:
  withoutGil() : state_(PyEval_SaveThread()) {}
  withoutGil(const withoutGil &) = delete;
  withoutGil &operator=(const withoutGil &) = delete;
  ~withoutGil() { PyEval_RestoreThread(state_); }

  // A check for the core's long calls: true when a handler raised; the exception stays set.
  interruptCheck signalCheck() {
    return interruptCheck{[](void *self) { return static_cast<withoutGil *>(self)->signals(); },
                          this};
  }

 private:
  bool signals() {
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() != 0;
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
    if (storeHeldHere()) {
      throw std::runtime_error(
          "libpelmor: the store is busy with a call on this same thread (a finalizer or a signal "
          "handler called libpelmor during a libpelmor call)");
    }
    if (storeLockFor(0)) return;
    PyThreadState *state = PyEval_SaveThread();
    while (!storeLockFor(pollIntervalNs)) {
      PyEval_RestoreThread(state);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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

PYBIND11_MODULE(libpelmor, m, py::multiple_interpreters::not_supported()) {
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
        if (status == scanInterrupted) throw py::error_already_set();
        return status;
      },
      "Scan directory and load metadata");
  m.def(
      "get_file_count", [] { return locked(getFileCount); }, "Return number of loaded files");
  m.def(
      "get_total_bytes", [] { return locked(getTotalBytes); },
      "Return total byte size of loaded files");
  m.def(
      "sort_file_on_byte",
      [] {
        const storeAccess access;
        const withoutGil unlocked;
        sortFileOnByte();
      },
      "Sort files by size(Ascending)");
  m.def(
      "sort_file_on_name",
      [] {
        const storeAccess access;
        const withoutGil unlocked;
        sortFileOnName();
      },
      "Sort files by name(a-z)");
  m.def(
      "search_file",
      [](textArg name) -> int64_t {
        // No stored name holds a NUL byte, so such a name is simply not found.
        if (name.data != nullptr && std::memchr(name.data, 0, name.size) != nullptr) return -3;
        return locked([&] { return searchFile(name.data); });
      },
      "Search a file by name");
  m.def(
      "max_file", [] { return locked(maxFile); }, "Return largest file(based on size)");
  m.def(
      "line_count",
      [](pathArg path) {
        const char *p = path.cString();
        intptr_t lines;
        {
          withoutGil unlocked;
          lines = lineCount(p, unlocked.signalCheck());
        }
        if (lines == lineInterrupted) throw py::error_already_set();
        return lines;
      },
      "Count lines in a file");
  m.def(
      "get_file_name",
      [](int32_t index) {
        // The lock is held while the str is made: a finalizer that the allocation sets off
        // cannot change the store under it.
        const storeAccess access;
        const char *name = getFileName(checkedIndex(index));
        return py::reinterpret_steal<py::str>(decodeName(name, std::strlen(name)));
      },
      "Returns the name of the file");
  m.def(
      "get_file_size",
      [](int32_t index) { return locked([&] { return getFileSize(checkedIndex(index)); }); },
      "Returns the size of the file");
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
