# shellcheck shell=bash
# Sourced by the CI scripts: CI's own Python tools at fixed versions, so that no verdict depends
# on the versions the machine happens to have (its pip, CMake, Ninja, clang-format) or on what
# PyPI serves newest.
#
# ci_venv NAME REQUIREMENT... sets ci_venv_dir to a virtual environment in the cache
# (PELMOR_CACHE, default /var/cache/libpelmor: venvs/NAME-HASH) that holds the requirements
# under ci_pins, with pip at ci_pip. HASH names the base interpreter's version, pip, the pins and
# the requirements, so an environment is made once and never changed afterwards: a run that
# pins otherwise makes its own beside it, and none is removed while another run uses it. One run
# at a time makes a given environment (a lock beside it); the others wait for it and use it. An
# environment left half-made (no .complete) is made again.
#
# ci_build_env exports what makes a build of the module on this machine (pip install ".[test]"
# in a job's own virtual environment) take CI's CMake and Ninja and the pinned build backend,
# not the machine's: CMAKE_EXECUTABLE, CMAKE_GENERATOR, CMAKE_MAKE_PROGRAM and PIP_CONSTRAINT.
# ci_pin_pip VENV-PYTHON puts the pinned pip into a job's own virtual environment.

ci_cache=${PELMOR_CACHE:-/var/cache/libpelmor}
# The last pip for CPython 3.9 (the oldest that the module supports), so every virtual
# environment, CI's own and the tests', has the same one.
ci_pip=pip==25.2
# Every package of CI's own environments, with what they pull in.
ci_pins=(
  auditwheel==6.8.2
  clang-format==21.1.8
  cmake==4.5.1
  ninja==1.13.2
  packaging==26.4
  pathspec==1.1.1
  pybind11==3.1.0
  pyelftools==0.33
  scikit-build-core==1.2.0
  tomli==2.5.0
  wheel==0.48.0
  ziglang==0.17.1
)
# The build backend for the module's own builds (PIP_CONSTRAINT reaches pip's isolated build
# environment); scikit-build-core 1.2 needs CPython 3.10, so 3.9 gets the last release for it.
ci_build_pins=(
  'scikit-build-core==1.2.0; python_version >= "3.10"'
  'scikit-build-core==1.1.2; python_version < "3.10"'
  'pybind11==3.1.0'
)

ci_base_python() { # the interpreter CI's environments are made from: CPython 3.10 or newer
  local py
  for py in python3 /usr/bin/python3 python3.13 python3.12 python3.11 python3.10; do
    command -v "$py" >/dev/null 2>&1 || continue
    if "$py" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
      command -v "$py"
      return 0
    fi
  done
  echo "CI needs a CPython 3.10 or newer with venv and ensurepip for its own tools" >&2
  return 1
}

ci_venv() { # NAME REQUIREMENT...
  local name=$1 base key dir log
  shift
  base=$(ci_base_python) || return 1
  key=$({
    "$base" -c 'import platform, sys; print(sys.version, platform.machine())'
    printf '%s\n' "$ci_pip" "${ci_pins[@]}" -- "${ci_build_pins[@]}" -- "$@"
  } | sha256sum | cut -c1-12)
  dir=$ci_cache/venvs/$name-$key
  ci_venv_dir=$dir
  [ ! -f "$dir/.complete" ] || return 0
  mkdir -p "$ci_cache/venvs"
  log=$dir.log
  {
    flock 9
    if [ ! -f "$dir/.complete" ]; then
      echo "CI tools: making $dir ($*)" >&2
      rm -rf "$dir"
      printf '%s\n' "${ci_pins[@]}" >"$dir.constraints"
      if ! { "$base" -m venv "$dir" &&
        "$dir/bin/python" -m pip install -q --disable-pip-version-check "$ci_pip" &&
        "$dir/bin/python" -m pip install -q --disable-pip-version-check -c "$dir.constraints" "$@"; } >"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "CI tools: could not make $dir (log: $log)" >&2
        return 1
      fi
      mv "$dir.constraints" "$dir/constraints.txt"
      printf '%s\n' "${ci_build_pins[@]}" >"$dir/build-constraints.txt"
      printf '%s\n' "$ci_pip" "$@" >"$dir/requirements.txt"
      touch "$dir/.complete"
    fi
  } 9>"$dir.lock"
}

ci_build_env() {
  ci_venv build-tools cmake ninja || return 1
  export CMAKE_EXECUTABLE=$ci_venv_dir/bin/cmake CMAKE_GENERATOR=Ninja
  export CMAKE_MAKE_PROGRAM=$ci_venv_dir/bin/ninja PIP_CONSTRAINT=$ci_venv_dir/build-constraints.txt
}

ci_pin_pip() { # VENV-PYTHON
  "$1" -m pip install -q --disable-pip-version-check "$ci_pip"
}
