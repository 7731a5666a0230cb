// The Python module libpelmor: its definition, its table of functions and their argument guards.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstring>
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
      "populate_data", [](pathArg root) { return populateData(root.cString()); },
      "Scan directory and load metadata");
  m.def("get_file_count", &getFileCount, "Return number of loaded files");
  m.def("get_total_bytes", &getTotalBytes, "Return total byte size of loaded files");
  m.def("sort_file_on_byte", &sortFileOnByte, "Sort files by size(Ascending)");
  m.def("sort_file_on_name", &sortFileOnName, "Sort files by name(a-z)");
  m.def(
      "search_file",
      [](textArg name) -> int64_t {
        // No stored name holds a NUL byte, so such a name is simply not found.
        if (name.data != nullptr && std::memchr(name.data, 0, name.size) != nullptr) return -3;
        return searchFile(name.data);
      },
      "Search a file by name");
  m.def("max_file", &maxFile, "Return largest file(based on size)");
  m.def(
      "line_count", [](pathArg path) { return lineCount(path.cString()); },
      "Count lines in a file");
  m.def(
      "get_file_name",
      [](int32_t index) {
        const char *name = getFileName(checkedIndex(index));
        return py::reinterpret_steal<py::str>(decodeName(name, std::strlen(name)));
      },
      "Returns the name of the file");
  m.def(
      "get_file_size", [](int32_t index) { return getFileSize(checkedIndex(index)); },
      "Returns the size of the file");
  m.def(
      "get_files",
      []() -> py::typing::List<py::str> {
        int32_t count = 0;
        const fileStructure *records = getFiles(&count);
        py::list names(records != nullptr ? static_cast<size_t>(count) : 0);
        for (size_t i = 0; i < names.size(); ++i) {
          const nameString &name = records[i].name;
          PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                          decodeName(name.data(), name.size()));
        }
        return names;
      },
      "Returns a list of scanned files");
}
