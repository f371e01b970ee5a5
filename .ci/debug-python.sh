# Sourced by .ci/refleaks and .ci/allocation-failures: a virtual environment
# on Debian's debug interpreter (python3.X-dbg, which has sys.gettotalrefcount)
# with NumPy built for it, and velkor built into it. The version is
# VELKOR_DEBUG_PYTHON (for example 3.13) if set, else that of the machine's
# Debian python3: its release packages the debug build of that version.
#
# NumPy is built from source against the debug interpreter: a wheel built for
# the ordinary interpreter does its reference counting out of the debug
# total, which then drifts with every array made or freed. pip keeps the
# built wheel in its cache, so only the first run on a machine builds it
# (a lean build: no SIMD dispatch, no BLAS, -O1).

# debug_python_version: prints 3.X, the version of the debug interpreter.
debug_python_version() {
    local version=${VELKOR_DEBUG_PYTHON:-}
    if [ -z "$version" ]; then
        version=$(dpkg-query -W -f '${Version}' python3 2>/dev/null || true)
        if [ -z "$version" ]; then
            apt-get update -q >/dev/null
            version=$(apt-cache show python3 | sed -n 's/^Version: //p' | head -1)
        fi
        version=$(echo "$version" | cut -d. -f1,2)
    fi
    if [[ ! $version =~ ^3\.[0-9]+$ ]]; then
        echo "no debug interpreter version: set VELKOR_DEBUG_PYTHON=3.X (got '$version')" >&2
        return 1
    fi
    echo "$version"
}

# debug_venv <dir>: creates (or reuses) the virtual environment <dir>.
debug_venv() {
    local venv=$1 python version
    version=$(debug_python_version)
    python=$(command -v "python$version-dbg" || true)
    if [ -z "$python" ] || ! dpkg -s "python$version-dev" "python$version-venv" >/dev/null 2>&1; then
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
            "python$version-dbg" "python$version-dev" "python$version-venv" >/dev/null
        python=$(command -v "python$version-dbg")
    fi
    "$python" -c 'import sys; assert hasattr(sys, "gettotalrefcount")'
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    # One NumPy build at a time: a second check started beside the first waits
    # for it, then takes the wheel from pip's cache instead of building again.
    local lock="${XDG_CACHE_HOME:-$HOME/.cache}/velkor/numpy-debug-build.lock"
    mkdir -p "$(dirname "$lock")"
    (
        flock 9
        "$venv/bin/python" -m pip install -q --no-binary numpy "numpy>=2" \
            -Csetup-args=-Dcpu-dispatch= -Csetup-args=-Dcpu-baseline=min -Csetup-args=-Dallow-noblas=true \
            -Csetup-args=-Dblas=none -Csetup-args=-Dlapack=none -Csetup-args=-Doptimization=1
    ) 9>"$lock"
    "$venv/bin/python" -m pip install -q "pytest>=8" "hypothesis>=6" "scikit-build-core>=0.10"
    # NumPy's extension must be the debug build, or its counts are invisible.
    "$venv/bin/python" - <<'PYTHON'
import numpy._core._multiarray_umath as m, sys
tag = "%d%dd" % sys.version_info[:2]
assert tag in m.__file__, f"NumPy is not built for the debug interpreter: {m.__file__}"
print("debug interpreter", sys.version.split()[0], "with NumPy", __import__("numpy").__version__, "built for it")
PYTHON
}

# debug_install <venv> <build dir> [pip options...]: builds and installs the
# project at the current directory into <venv>.
debug_install() {
    local venv=$1 build=$2 so
    shift 2
    # Debian's debug headers are symlinks to the ordinary ones: included as a
    # system directory (-isystem, CMake's default for imported targets), gcc
    # follows the link to the ordinary pyconfig.h and the extensions lose
    # Py_DEBUG, so that their own reference counting is invisible. Plain -I
    # keeps the debug configuration.
    "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
        -C build-dir="$build" -C cmake.define.CMAKE_NO_SYSTEM_FROM_IMPORTED=ON "$@" .
    for so in "$venv"/lib/python*/site-packages/velkor/_*.so; do
        if ! nm -D --undefined-only "$so" | grep _Py_RefTotal >/dev/null; then
            echo "$so does not count its references (built without Py_DEBUG)" >&2
            return 1
        fi
    done
}
