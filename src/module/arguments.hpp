// The module's argument types and their conversions from Python: text, paths and indices.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace py = pybind11;

// A text argument as the caller gave it: str as UTF-8, with surrogate escapes turned back into
// their bytes (as os.fsencode gives it where the file-system encoding is UTF-8, whatever the
// locale says), bytes or bytearray raw, None as null. The bytes are a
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

namespace pybind11::detail {

// None as null; str as UTF-8 with surrogate escapes; bytes and bytearray raw.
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
    object raw =
        reinterpret_steal<object>(PyUnicode_AsEncodedString(obj, "utf-8", "surrogateescape"));
    if (!raw) {
      PyErr_Clear();
      return false;
    }
    value.bytes.assign(PyBytes_AS_STRING(raw.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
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
      value.bytes.assign(PyByteArray_AS_STRING(obj),
                         static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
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
