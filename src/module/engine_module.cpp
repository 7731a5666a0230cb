// The Python module pelmor._engine: the survey's walk for the package pelmor, and nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/survey_walk.hpp"
#include "module/gil.hpp"
#include "module/module_load.hpp"
#include "status.hpp"
#include "threads/fork_handlers.hpp"
#include "threads/fork_park.hpp"
#include "threads/worker_threads.hpp"

namespace py = pybind11;

// Declared outside the unnamed namespace, since the definition is in another source file and must
// link to this name.
void defineExport(py::module_ &m);

namespace {

// Takes over the new reference a C API call returns. Null means the call has set a Python
// exception, which is thrown on, so `made` must come straight from such a call.
py::object steal(PyObject *made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object newInt(long long value) { return steal(PyLong_FromLongLong(value)); }
py::object newUnsigned(unsigned long long value) {
  return steal(PyLong_FromUnsignedLongLong(value));
}

// Builds high * 2**64 + low exactly, as a Python int. Sums below 2**64 return early with a single
// object made; high 2 and low 7 become (2 << 64) + 7.
py::object newWide(const wideSum &sum) {
  const py::object low = newUnsigned(sum.low);
  if (sum.high == 0) return low;
  const py::object high = newUnsigned(sum.high);
  const py::object shifted = steal(PyNumber_Lshift(high.ptr(), newInt(64).ptr()));
  return steal(PyNumber_Add(shifted.ptr(), low.ptr()));
}

// Names go out as bytes because a file name need not be valid UTF-8.
py::object newBytes(const std::string &text) {
  return steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The copy lets the walk read the argument without the interpreter lock. Its length is taken from
// the object, so a NUL byte inside is kept and can be checked for.
std::string ownBytes(const py::handle &value, const char *what) {
  if (!PyBytes_Check(value.ptr())) throw py::type_error(std::string(what) + " must be bytes");
  return std::string(PyBytes_AS_STRING(value.ptr()),
                     static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
}

// Whether `path` is as a walk hands a frontier back: names joined by "/", none empty, "." or "..".
bool isFrontierPath(const std::string &path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    // With no further slash, find gives npos and min turns it into the path's end. "a/b" yields
    // "a" then "b" and passes; "a/" yields "a" then an empty part and is refused, as is "/a" at
    // its first part.
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

// There is no default case, so a compiler can warn when a new kind lacks one. The last return
// covers values outside the enumerators.
const char *kindName(failureKind kind) {
  switch (kind) {
    case failureKind::open:
      return "open";
    case failureKind::read:
      return "read";
    case failureKind::entry:
      return "entry";
    case failureKind::changed:
      return "changed";
  }
  return "entry";
}

const char *rootName(surveyResult::rootKind kind) {
  switch (kind) {
    case surveyResult::rootKind::directory:
      return "directory";
    case surveyResult::rootKind::file:
      return "file";
    case surveyResult::rootKind::other:
      return "other";
    case surveyResult::rootKind::missing:
      return "missing";
    case surveyResult::rootKind::failed:
      return "failed";
  }
  return "failed";
}

// Needs the interpreter lock. Running out of memory in the walk is not raised but flagged in the
// dict, beside whatever aggregates the walk left; a failure to make these objects does raise.
py::dict resultObject(const surveyResult &r, int32_t status) {
  py::dict out;
  out["root"] = py::str(rootName(r.root));
  out["out_of_memory"] = py::bool_(status == scanOtherError);
  out["files"] = newUnsigned(r.files);
  out["bytes"] = newWide(r.bytes);
  out["max_size"] = newInt(r.maxSize);
  py::list largest;
  for (const largeFile &f : r.largest) {
    largest.append(py::make_tuple(newBytes(f.name), newInt(f.size), newUnsigned(f.records)));
  }
  out["largest"] = largest;
  py::list classes;
  for (size_t k = 0; k < sizeClasses; ++k) {
    // Empty classes are left out, so a tuple's place in the list says nothing: its first item is
    // the class index.
    if (r.classes[k].files == 0) continue;
    classes.append(py::make_tuple(newInt(static_cast<long long>(k)),
                                  newUnsigned(r.classes[k].files), newWide(r.classes[k].bytes)));
  }
  out["histogram"] = classes;
  py::list dirs;
  for (const auto &d : r.dirs) {
    // Callers read these by position, so the order is part of the interface: path, level, files
    // and bytes, then the directory's own files and bytes.
    dirs.append(py::make_tuple(newBytes(d.path), newInt(d.level), newUnsigned(d.files),
                               newWide(d.bytes), newUnsigned(d.ownFiles), newWide(d.ownBytes)));
  }
  out["dirs"] = dirs;
  py::list failures;
  for (const auto &f : r.failures) {
    failures.append(py::make_tuple(newBytes(f.path), newInt(f.error), py::str(kindName(f.kind))));
  }
  out["failures"] = failures;
  py::list frontier;
  for (const auto &f : r.frontier) {
    // The same (path, dev, ino) shape that walk takes as its frontier argument, so an entry can be
    // passed to a later call as it is.
    frontier.append(py::make_tuple(newBytes(f.path), newUnsigned(f.dev), newUnsigned(f.ino)));
  }
  out["frontier"] = frontier;
  return out;
}

// Checks and copies the arguments, walks with the interpreter lock let go, then, with it held
// again, raises what is pending or builds the result. No Python object may be touched in the
// middle part except through the signal check.
py::dict walk(const py::bytes &root, bool followLinks, bool countLinks, bool diskUsage,
              bool oneFileSystem, const py::list &exclude, size_t top, uint32_t depth,
              const py::object &budget, const py::list &frontier,
              const std::shared_ptr<surveyProgress> &progress) {
  // Every argument's bytes are ours before the interpreter lock goes.
  surveyRequest request;
  request.root = ownBytes(root, "root");
  // As a C string the root would end at the NUL and name another path.
  if (request.root.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  request.options.followLinks = followLinks;
  request.options.countLinks = countLinks;
  request.options.diskUsage = diskUsage;
  request.options.oneFileSystem = oneFileSystem;
  for (const py::handle pattern : exclude)
    request.options.excludes.push_back(ownBytes(pattern, "a pattern"));
  request.top = top;
  request.depth = depth;
  // None leaves the request's default budget. Otherwise seconds become nanoseconds, 1.5 giving
  // 1500000000, and zero or less gives 0.
  if (!budget.is_none()) {
    const double seconds = budget.cast<double>();
    request.budgetNs = seconds <= 0 ? 0 : static_cast<int64_t>(seconds * 1e9);
  }
  for (const py::handle item : frontier) {
    // The shape is checked before the borrow below, which checks nothing itself. A list of three
    // items is refused too.
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 3) {
      throw py::type_error("a frontier entry is a tuple (path, dev, ino)");
    }
    const auto entry = py::reinterpret_borrow<py::tuple>(item);
    std::string path = ownBytes(entry[0], "a frontier path");
    if (!isFrontierPath(path)) {
      throw py::value_error(
          "a frontier path is a directory's names below the root, joined by "
          "\"/\", with no \".\" or \"..\" among them");
    }
    // The path is moved only after its check. A negative or non-integer dev or ino fails its cast,
    // so the call raises before the walk starts.
    request.starts.push_back(frontierDir{std::move(path),
                                         static_cast<dev_t>(entry[1].cast<unsigned long long>()),
                                         static_cast<ino_t>(entry[2].cast<unsigned long long>())});
  }
  // Null when the caller gave no Progress.
  request.progress = progress.get();  // the argument keeps it for the call
  makeExceptionState();
  // Must be read before the lock goes, or a fork early in the walk would be missed.
  const uint64_t generation = forkGeneration();
  surveyResult result;
  int32_t status;
  {
    // The lock is back once this scope closes, before any PyErr call. Catching bad_alloc inside
    // keeps what `result` holds so far, and resultObject reports it with the flag set.
    withoutGil unlocked;
    try {
      status = surveyWalk(request, unlocked.signalCheck(), result);
    } catch (const std::bad_alloc &) {
      status = scanOtherError;
    }
  }
  // Checked ahead of the status, since in a forked child the walk's result is incomplete. An
  // exception already set is kept rather than replaced.
  if (forkPark::workersLostSince(generation)) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_RuntimeError,
                      "pelmor: the process forked during this walk, which goes on in the parent: "
                      "it was given up in the child");
    }
    throw py::error_already_set();
  }
  if (PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (status == scanInterrupted) throw py::error_already_set();
  return resultObject(result, status);
}

void defineModule(py::module_ &m) {
  moduleLoad::prepare();
  m.doc() = "The survey's walk of pelmor: aggregates made in one walk on every CPU";
#ifdef PELMOR_VERSION
  m.attr("__version__") = PELMOR_VERSION;
#endif
  // Registered before walk is defined, because the default of walk's progress argument is
  // converted at that point and needs the type known. The two counters are read separately with
  // relaxed loads, so files and bytes may come from slightly different moments.
  py::class_<surveyProgress, std::shared_ptr<surveyProgress>>(
      m, "Progress", "What a walk given it has counted so far, to be read while it walks")
      .def(py::init<>())
      .def_property_readonly(
          "files", [](const surveyProgress &p) { return p.files.load(std::memory_order_relaxed); })
      .def_property_readonly(
          "bytes", [](const surveyProgress &p) { return p.bytes.load(std::memory_order_relaxed); });
  // Everything after root is keyword-only. The default lists are made once and shared by the
  // calls, which is harmless as long as walk only reads them.
  m.def("walk", &walk, "Walk a tree and return its aggregates, failures and frontier",
        py::arg("root"), py::kw_only(), py::arg("follow_links") = false,
        py::arg("count_links") = false, py::arg("disk_usage") = false,
        py::arg("one_file_system") = false, py::arg("exclude") = py::list(), py::arg("top") = 10,
        py::arg("depth") = 1, py::arg("budget") = py::none(), py::arg("frontier") = py::list(),
        py::arg("progress") = std::shared_ptr<surveyProgress>());
  defineExport(m);
}

// Passes defineModule to the shared loader; the name must match the one given in PyInit__engine.
int execModule(PyObject *module) {
  return moduleLoad::exec(module, "pelmor._engine", defineModule);
}

}  // namespace

// The entry point (module/module_load.hpp).
extern "C" PYBIND11_EXPORT PyObject *PyInit__engine() {
  // Python looks for PyInit_ followed by the last part of the module's name, here _engine, hence
  // the double underscore.
  return moduleLoad::init("pelmor._engine", execModule);
}
