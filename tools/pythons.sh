# Shared by tools/test-all, tools/sanitize and tools/crosscheck (sourced, run
# from the repository root): finding interpreters, the kept build environment
# and the fresh test environment of each.

# halvora_find_python X.Y: prints the path of a CPython X.Y interpreter with
# its development headers, or returns 1. Looks at pythonX.Y on PATH, at
# python3 when that is X.Y, and at every interpreter of that version that
# pyenv has installed (newest first). A pyenv shim of a version that is not
# selected fails to start and is passed over; the path printed is the
# interpreter's own (sys.executable), never a shim.
halvora_find_python() {
  local want=$1 c root found
  local cands=()
  c=$(command -v "python$want" 2>/dev/null) && cands+=("$c")
  c=$(command -v python3 2>/dev/null) && cands+=("$c")
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null) && [ -d "$root/versions" ]; then
    while IFS= read -r c; do
      cands+=("$c")
    done < <(find "$root/versions" -mindepth 3 -maxdepth 3 -path "*/bin/python$want" 2>/dev/null | sort -V -r)
  fi
  for c in "${cands[@]}"; do
    found=$("$c" - "$want" 2>/dev/null <<'EOF'
import os, sys, sysconfig
want = sys.argv[1]
if (sys.implementation.name == "cpython" and "%d.%d" % sys.version_info[:2] == want
        and os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))):
    print(sys.executable)
EOF
    ) || continue
    if [ -n "$found" ]; then
      printf '%s\n' "$found"
      return 0
    fi
  done
  return 1
}

# halvora_requirements <section>...: the requirements pyproject.toml declares,
# one a line. Sections: build (build-system requires), run (the project's
# dependencies), or the name of an optional-dependencies extra (test).
halvora_requirements() {
  "${HALVORA_TOML_PYTHON:-python3}" - "$@" <<'EOF'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    data = tomllib.load(f)
for section in sys.argv[1:]:
    if section == "build":
        reqs = data["build-system"]["requires"]
    elif section == "run":
        reqs = data["project"].get("dependencies", [])
    else:
        reqs = data["project"]["optional-dependencies"][section]
    for r in reqs:
        print(r)
EOF
}

# halvora_build_env DIR PY: a virtual environment at DIR, made from PY, with
# the build requirements that pyproject.toml declares and whatever the build
# backend asks for on top (CMake, Ninja, when the machine has none that fits).
# It is kept from run to run, so the CMake and pybind11 a build directory was
# configured with stay where they were and nothing is rebuilt for nothing; it
# is made again when the interpreter or the declared build requirements
# change.
halvora_build_env() {
  local dir=$1 py=$2 stamp want extra
  want=$(printf '%s\n' "$("$py" -c 'import sys; print(sys.executable, sys.version)')" \
    "$(HALVORA_TOML_PYTHON=$py halvora_requirements build)")
  stamp="$dir/halvora-build-env.txt"
  if [ -x "$dir/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "== build environment $dir ($py)"
  rm -rf "$dir"
  "$py" -m venv "$dir"
  mapfile -t reqs < <(HALVORA_TOML_PYTHON=$py halvora_requirements build)
  "$dir/bin/python" -m pip install -qq "${reqs[@]}"
  # What pip's isolated build would add (get_requires_for_build_wheel).
  mapfile -t extra < <("$dir/bin/python" -c '
import scikit_build_core.build as backend
print("\n".join(backend.get_requires_for_build_wheel()))')
  if [ ${#extra[@]} -gt 0 ] && [ -n "${extra[0]}" ]; then
    "$dir/bin/python" -m pip install -qq "${extra[@]}"
  fi
  printf '%s' "$want" >"$stamp"
}

# halvora_test_env DIR PY: a new, empty virtual environment at DIR made from
# PY (whatever was there is removed first).
halvora_test_env() {
  local dir=$1 py=$2
  rm -rf "$dir"
  "$py" -m venv "$dir"
}

# halvora_jobs: the number of parallel compile jobs: HALVORA_JOBS, else
# CMAKE_BUILD_PARALLEL_LEVEL, else the number of processors.
halvora_jobs() {
  if [ -n "${HALVORA_JOBS:-}" ]; then
    echo "$HALVORA_JOBS"
  elif [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    echo "$CMAKE_BUILD_PARALLEL_LEVEL"
  else
    nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2
  fi
}

# halvora_apt_install PACKAGE...: installs the Debian packages that are
# missing, where the machine can (apt-get, as root); elsewhere does nothing.
halvora_apt_install() {
  command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ] || return 0
  local need=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "== apt-get install ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}
