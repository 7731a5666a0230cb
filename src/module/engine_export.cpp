// The binding of the ncdu export: pelmor._engine.export_ncdu, which owns its arguments' bytes
// before the interpreter lock goes and turns the export's failures into Python's exceptions.
#include <pybind11/pybind11.h>

#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "engine/ncdu_export.hpp"
#include "module/gil.hpp"
#include "status.hpp"
#include "threads/fork_handlers.hpp"
#include "threads/fork_park.hpp"
#include "threads/worker_threads.hpp"

namespace py = pybind11;

namespace {

// By failureKind: open, read, entry, changed.
const char *const failureKinds[] = {"open", "read", "entry", "changed"};

// Accepts bytes and its subclasses, and raises TypeError naming `what` for anything else, so str
// is refused rather than encoded. The string returned is a copy that needs no Python object, and
// it keeps its length, so a NUL byte survives for the caller to find.
std::string bytesOf(const py::handle &value, const char *what) {
  if (!PyBytes_Check(value.ptr())) throw py::type_error(std::string(what) + " must be bytes");
  return std::string(py::reinterpret_borrow<py::bytes>(value));
}

// The C API builds the exception from errno, so the saved code is put there first. OSError then
// picks its own subclass: ENOENT, for example, reaches Python as FileNotFoundError. A null
// `filename` leaves the name out.
[[noreturn]] void raiseErrno(int error, const py::handle &filename) {
  errno = error;
  if (filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  } else {
    PyErr_SetFromErrno(PyExc_OSError);
  }
  throw py::error_already_set();
}

py::dict exportNcduCall(const py::bytes &root, int fd, bool followLinks, bool countLinks,
                        bool diskUsage, bool oneFileSystem, const py::list &exclude) {
  exportRequest request;
  request.root = bytesOf(root, "root");
  if (request.root.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  // As the survey walks: every failure named and passed, each directory checked once opened.
  request.options = walkOptions{followLinks, countLinks, diskUsage, oneFileSystem, true, true, {}};
  for (const py::handle pattern : exclude)
    request.options.excludes.push_back(bytesOf(pattern, "a pattern"));
  // Looked up while the lock is still held, so a failed import raises before the export has begun.
  request.progver = py::module_::import("pelmor._version").attr("version")().cast<std::string>();
  request.timestamp = static_cast<int64_t>(std::time(nullptr));

  makeExceptionState();
  // Taken before the lock goes, to be compared after the call: a fork in between shows in the
  // child.
  const uint64_t forkedFrom = forkGeneration();
  exportOutcome outcome;
  int32_t status;
  {
    // The inner scope matters: its end takes the lock back, and the Python calls below need it. A
    // bad_alloc becomes a status so that the fork and signal checks still come first.
    withoutGil unlocked;
    try {
      status = exportNcdu(request, fd, unlocked.signalCheck(), outcome);
    } catch (const std::bad_alloc &) {
      status = scanOtherError;
    }
  }
  // The output is the parent's too: a child that a handler forked never writes on to it.
  if (forkPark::workersLostSince(forkedFrom) && PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "pelmor: the process forked during this export, which goes on in the parent: "
                    "the child gave it up");
  }
  // A pending Python exception, such as a signal handler's, goes ahead of the export's own errors.
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (status == scanInterrupted) throw py::error_already_set();
  // Only a root error carries a file name; a write error belongs to a descriptor, which has none.
  if (outcome.rootError != 0) raiseErrno(outcome.rootError, root);
  if (outcome.writeError != 0) raiseErrno(outcome.writeError, py::handle());
  if (status == scanOtherError) throw std::bad_alloc();

  py::list failures;
  for (const exportFailure &f : outcome.failures) {
    // The kind's number indexes failureKinds, so that table must keep the enum's order.
    failures.append(
        py::make_tuple(py::bytes(f.path), f.error, failureKinds[static_cast<size_t>(f.kind)]));
  }
  py::dict result;
  // The byte total is high * 2**64 + low: high 1 and low 5 give 18446744073709551621.
  result["files"] = py::int_(outcome.files);
  result["bytes"] =
      (py::int_(outcome.bytes.high).attr("__lshift__")(64)) | py::int_(outcome.bytes.low);
  result["failures"] = failures;
  return result;
}

}  // namespace

void defineExport(py::module_ &m) {
  m.def("export_ncdu", &exportNcduCall,
        "Write the tree's export in ncdu's JSON format to a descriptor; return what the survey "
        "counts by the same options (files, bytes) and the failures passed",
        py::arg("root"), py::arg("fd"), py::kw_only(), py::arg("follow_links") = false,
        py::arg("count_links") = false, py::arg("disk_usage") = false,
        py::arg("one_file_system") = false, py::arg("exclude") = py::list());
}
