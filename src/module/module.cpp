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
#include "module/module_load.hpp"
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

void defineModule(py::module_ &m);

int execModule(PyObject *module) { return moduleLoad::exec(module, "libpelmor", defineModule); }

}  // namespace

// The entry point (module/module_load.hpp). Every call on the store takes the store lock, and the
// line counter shares nothing, so the module runs without the GIL where it can.
extern "C" PYBIND11_EXPORT PyObject *PyInit_libpelmor() {
  return moduleLoad::init("libpelmor", execModule);
}

namespace {

void defineModule(py::module_ &m) {
  moduleLoad::prepare();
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
