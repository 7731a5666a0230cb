// The Python module libpelmor: its definition, its table of functions and their argument guards.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "libpelmor.hpp"
#include "module/arguments.hpp"
#include "module/gil.hpp"
#include "module/store_access.hpp"
#include "threads/fork_handlers.hpp"
#include "threads/worker_threads.hpp"

namespace {

int32_t checkedIndex(int32_t index) {
  if (index < 0 || index >= getFileCount()) throw py::index_error("file index out of range");
  return index;
}

// Results are made here, as Python objects, so that memory running out raises MemoryError from
// inside the call: a result pybind11 cannot convert makes it build an error message outside its
// handlers, where a std::bad_alloc would end the process.
py::int_ newInt(long long value) {
  PyObject *number = PyLong_FromLongLong(value);
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(number);
}

py::int_ newInt(unsigned long long value) {
  PyObject *number = PyLong_FromUnsignedLongLong(value);
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(number);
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
  PyErr_SetString(PyExc_ImportError,
                  "module libpelmor does not support loading in subinterpreters");
  return false;
}

void defineModule(py::module_ &m);

// Every load makes a module of its own and fills it (no cache of modules, which threads loading
// the module at once could see before it is filled); one at a time.
int execModule(PyObject *module) {
  if (!inMainInterpreter()) return -1;
  static std::mutex loading;
  PyThreadState *const saved = PyEval_SaveThread();  // never wait for a lock with the GIL held
  loading.lock();
  PyEval_RestoreThread(saved);
  const std::lock_guard<std::mutex> hold(loading, std::adopt_lock);
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    defineModule(m);
    return 0;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return -1;
}

}  // namespace

// The entry point. Every call on the store takes the store lock, and the line counter shares
// nothing, so the module runs without the GIL where it can. It does what pybind11's
// PYBIND11_MODULE does (the version gate, pybind11's internals made first, init exceptions turned
// into ImportError) with two differences that macro cannot give: sub-interpreters are refused
// here, before anything else touches the interpreter state (the slot alone is not enforced
// before 3.12, and 3.13.0 runs a legacy sub-interpreter's entry with the main one's state), and
// no module is cached between loads (see execModule).
extern "C" PYBIND11_EXPORT PyObject *PyInit_libpelmor() {
  PYBIND11_CHECK_PYTHON_VERSION
  if (!inMainInterpreter()) return nullptr;
  try {
    py::detail::ensure_internals();
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void *>(&execModule)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if defined(Py_mod_gil) && defined(Py_GIL_DISABLED)
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
        {0, nullptr}};
    static PyModuleDef def{
        PyModuleDef_HEAD_INIT, "libpelmor", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

namespace {

void defineModule(py::module_ &m) {
  // Made now, while memory is to be had, a first exception (bad_alloc) under exhausted memory
  // cannot end the process.
  makeExceptionState();
  // A thread that CPython ends with pthread_exit (one that takes the interpreter lock back while
  // the interpreter finalizes, up to 3.13) is unwound by force, and the unwinding can go through
  // a call's binding code (a path's __fspath__ that sleeps). With libstdc++ the dispatcher of
  // pybind11 throws it on, as abi::__forced_unwind. With libc++ (the wheels' runtime) it has no
  // such type: its catch (...) takes the unwinding as a foreign exception, which cannot be thrown
  // on, and the C library aborts the process once that exception is dropped. Handed such an
  // exception, which nothing else in the module throws, this translator keeps the thread where
  // it is until the process ends, as a thread that would take the lock back after the module's
  // exit handler does (gilGate). The frames below the dispatcher's, with the call's locks, have
  // been unwound by then.
  py::register_local_exception_translator([](std::exception_ptr thrown) {
    if (!thrown) gilGate::waitForTheEnd();  // a foreign exception: no pointer to it
    std::rethrow_exception(thrown);         // for the translators after this one
  });
  static std::atomic<bool> once{false};
  if (!once.exchange(true)) {
    mainThread.store(
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    addForkChildStep(gilAfterForkChild);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { gilGate::closeAtExit(); }));
  }
  m.doc() = "Python bindings for libpelmor file metadata analyzer";

  m.def(
      "populate_data",
      [](pathArg root) {
        const char *path = root.cString();
        const int32_t status = lockedWithoutGil(
            [&](const interruptCheck &check) { return populateData(path, check); });
        if (status == scanInterrupted || PyErr_Occurred() != nullptr) throw py::error_already_set();
        return newInt(static_cast<long long>(status));
      },
      "Scan directory and load metadata", py::arg("root"), py::pos_only());
  m.def(
      "get_file_count", [] { return newInt(static_cast<long long>(locked(getFileCount))); },
      "Return number of loaded files");
  m.def(
      "get_total_bytes",
      []() -> py::int_ {
        const byteTotal total = locked(getTotalBytes);
        const py::int_ low = newInt(static_cast<unsigned long long>(total.low));
        if (total.high == 0) return low;
        // Past 64 bits: high * 2**64 + low, exactly.
        const py::int_ high = newInt(static_cast<unsigned long long>(total.high));
        const py::int_ shift = newInt(64LL);
        const auto shifted =
            py::reinterpret_steal<py::object>(PyNumber_Lshift(high.ptr(), shift.ptr()));
        if (!shifted) throw py::error_already_set();
        auto sum = py::reinterpret_steal<py::int_>(PyNumber_Add(shifted.ptr(), low.ptr()));
        if (!sum) throw py::error_already_set();
        return sum;
      },
      "Return total byte size of loaded files");
  m.def(
      "sort_file_on_byte", [] { sortWithoutGil(sortFileOnByte); }, "Sort files by size(Ascending)");
  m.def("sort_file_on_name", [] { sortWithoutGil(sortFileOnName); }, "Sort files by name(a-z)");
  m.def(
      "search_file",
      [](textArg name) {
        // No stored name holds a NUL byte, so such a name is simply not found.
        if (name.hasNul()) return newInt(static_cast<long long>(searchAbsent));
        return newInt(static_cast<long long>(locked([&] { return searchFile(name.cString()); })));
      },
      "Search a file by name", py::arg("name"), py::pos_only());
  m.def(
      "max_file", [] { return newInt(static_cast<long long>(locked(maxFile))); },
      "Return largest file(based on size)");
  m.def(
      "line_count",
      [](pathArg path) {
        const char *p = path.cString();
        makeExceptionState();
        const uint64_t generation = forkGeneration();
        intptr_t lines;
        {
          withoutGil unlocked;
          lines = lineCount(p, unlocked.signalCheck());
        }
        raiseIfWorkersLost(generation, false);
        if (lines == lineInterrupted || PyErr_Occurred() != nullptr) throw py::error_already_set();
        return newInt(static_cast<long long>(lines));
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
        return newInt(
            static_cast<long long>(locked([&] { return getFileSize(checkedIndex(index.value)); })));
      },
      "Returns the size of the file", py::arg("index"), py::pos_only());
  m.def(
      "get_files",
      []() -> py::typing::List<py::str> {
        const storeAccess access;  // held while the list is made, as for get_file_name
        int32_t count = 0;
        const fileStructure *records = getFiles(&count);
        const Py_ssize_t size = records != nullptr && count > 0 ? count : 0;
        PyObject *list = PyList_New(size);
        if (list == nullptr) throw py::error_already_set();
        auto names = py::reinterpret_steal<py::list>(list);
        for (Py_ssize_t i = 0; i < size; ++i) {
          const char *name = records[i].name;
          PyList_SET_ITEM(list, i, decodeName(name, std::strlen(name)));
        }
        return names;
      },
      "Returns a list of scanned files");
}

}  // namespace
