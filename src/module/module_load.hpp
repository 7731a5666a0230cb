// How each of the two modules loads: its entry point and exec slot, and what every load
// prepares before it defines its functions.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "module/gil.hpp"
#include "threads/fork_handlers.hpp"
#include "threads/worker_threads.hpp"

namespace py = pybind11;

namespace moduleLoad {

// A module keeps state of its own per process and refuses sub-interpreters, in the entry point
// and again in the exec slot: CPython 3.13.0 runs the entry point of a legacy sub-interpreter
// with the main interpreter's state. Before 3.12, interpreters do not enforce the slot's
// declaration. False, with ImportError set, in another interpreter.
inline bool inMainInterpreter(const char *name) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_SetString(
      PyExc_ImportError,
      ("module " + std::string(name) + " does not support loading in subinterpreters").c_str());
  return false;
}

// What a load prepares first. Made now, while memory is to be had, a first exception (bad_alloc)
// under exhausted memory cannot end the process.
//
// A thread that CPython ends with pthread_exit (one that takes the interpreter lock back while
// the interpreter finalizes, up to 3.13) is unwound by force, and the unwinding can go through a
// call's binding code (a path's __fspath__ that sleeps). With libstdc++ the dispatcher of
// pybind11 throws it on, as abi::__forced_unwind. With libc++ (the wheels' runtime) it has no
// such type: its catch (...) takes the unwinding as a foreign exception, which cannot be thrown
// on, and the C library aborts the process once that exception is dropped. Handed such an
// exception, which nothing else in a module throws, the translator keeps the thread where it is
// until the process ends, as a thread that would take the lock back after the module's exit
// handler does (gilGate). The frames below the dispatcher's, with the call's locks, have been
// unwound by then.
inline void prepare() {
  makeExceptionState();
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
}

// The exec slot: every load makes a module of its own and fills it with define() (no cache of
// modules, which threads loading the module at once could see before it is filled); one at a
// time. 0, or -1 with an exception set.
inline int exec(PyObject *module, const char *name, void (*define)(py::module_ &)) {
  if (!inMainInterpreter(name)) return -1;
  static std::mutex loading;
  PyThreadState *const saved = PyEval_SaveThread();  // never wait for a lock with the GIL held
  loading.lock();
  PyEval_RestoreThread(saved);
  const std::lock_guard<std::mutex> hold(loading, std::adopt_lock);
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    define(m);
    return 0;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return -1;
}

// The entry point's body: the definition of module `name`, filled by its exec slot `exec`. It
// does what pybind11's PYBIND11_MODULE does (the version gate, pybind11's internals made first,
// init exceptions turned into ImportError) with two differences that macro cannot give:
// sub-interpreters are refused here, before anything else touches the interpreter state (the
// slot alone is not enforced before 3.12, and 3.13.0 runs a legacy sub-interpreter's entry with
// the main one's state), and no module is cached between loads (see exec). Each module file
// has one entry point, so the statics here are its own.
inline PyObject *init(const char *name, int (*exec)(PyObject *)) {
  PYBIND11_CHECK_PYTHON_VERSION
  if (!inMainInterpreter(name)) return nullptr;
  try {
    py::detail::ensure_internals();
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void *>(exec)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if defined(Py_mod_gil) && defined(Py_GIL_DISABLED)
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
        {0, nullptr}};
    static PyModuleDef def{
        PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}

}  // namespace moduleLoad
