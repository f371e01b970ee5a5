# Sourced by .ci/free-threaded and .ci/run: CPython interpreters built from the
# sources of Debian trixie's python3.13 package, cached in the user cache
# directory. By hand, for benchmarks, the build with the interpreter lock:
#   source .ci/cpython-from-source.sh && cached_cpython default
#
# cached_cpython <variant> <configure flags...> prints the path of the
# interpreter, building it first when the cache has none for this version and
# these flags:
#
#   ${XDG_CACHE_HOME:-~/.cache}/velkor/cpython/<version>-<variant>/
#       bin/python3.13t     the installed interpreter (python3.13 with the lock)
#       configure-flags     the flags it was configured with (the cache key)
#
# A cached interpreter is reused without touching the network. A cold build
# fetches the source package through a temporary deb-src line (in a private
# apt state directory: the machine's apt configuration is left alone) whose
# mirror is the one the machine's own Debian sources name. It builds the
# upstream sources of the package (its .orig tarball, checked by apt against
# the signed index): Debian's patches adapt the interpreter to Debian's file
# layout and turn ensurepip off, which a private prefix with virtual
# environments does not want. No profile-guided optimisation and no LTO: the
# interpreter runs tests, and both would triple the build time on 2 cores.

CPYTHON_VERSION=3.13.5
CPYTHON_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/velkor/cpython"

# The headers and libraries the interpreter needs for venv, pip (ssl, zlib),
# ctypes and the modules NumPy and pytest import.
CPYTHON_BUILD_DEPS=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev uuid-dev libncurses-dev libexpat1-dev)
cpython_build_deps() {
    local missing=()
    local package
    for package in "${CPYTHON_BUILD_DEPS[@]}"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing build dependencies: ${missing[*]}" >&2
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
    fi
}

# cpython_fetch_source <dir>: unpacks the upstream sources of trixie's
# python3.13 into <dir>/Python-<version>.
cpython_fetch_source() {
    local dir=$1 uri
    uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    if [ -z "$uri" ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
            /etc/apt/sources.list 2>/dev/null || true)
    fi
    if [ -z "$uri" ]; then
        echo "no Debian mirror found in the apt configuration" >&2
        return 1
    fi
    local apt="$dir/apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
    echo "deb-src $uri trixie main" >"$apt/sources.list"
    local options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
    apt-get "${options[@]}" update >/dev/null
    (cd "$dir" && apt-get "${options[@]}" source --download-only python3.13 >/dev/null)
    local orig="$dir/python3.13_$CPYTHON_VERSION.orig.tar.xz"
    if [ ! -e "$orig" ]; then
        echo "trixie's python3.13 is not CPython $CPYTHON_VERSION any more:" "$dir"/python3.13_*.orig.tar.* >&2
        return 1
    fi
    tar -xJf "$orig" -C "$dir"
}

# cached_cpython <variant> <configure flags...>
cached_cpython() {
    local variant=$1
    shift
    local flags="$*"
    local prefix="$CPYTHON_CACHE/$CPYTHON_VERSION-$variant"
    # A free-threaded build names its interpreter python3.13t.
    local python="$prefix/bin/python3.13"
    [[ " $flags " != *" --disable-gil "* ]] || python+=t
    mkdir -p "$CPYTHON_CACHE"
    (
        # One build per cache entry at a time; a second run waits for it.
        exec 9>"$prefix.lock"
        flock 9
        if [ -x "$python" ] && [ "$(cat "$prefix/configure-flags" 2>/dev/null)" = "$flags" ]; then
            exit 0
        fi
        echo "building CPython $CPYTHON_VERSION ($variant: $flags) into $prefix" >&2
        local start=$SECONDS
        cpython_build_deps
        local work
        work=$(mktemp -d)
        trap 'rm -rf "$work"' EXIT
        cpython_fetch_source "$work"
        local source="$work/Python-$CPYTHON_VERSION"
        (
            cd "$source"
            # shellcheck disable=SC2086 # the flags are words
            ./configure -q --prefix="$prefix" --with-ensurepip=no --disable-test-modules $flags >"$work/configure.log"
            make -s -j2 >"$work/make.log" 2>&1 || { tail -50 "$work/make.log" >&2; exit 1; }
            # Installed under a staging root first and moved into place whole,
            # so that an interrupted build never leaves a half-made cache entry.
            make -s install DESTDIR="$work/stage" >"$work/install.log" 2>&1 || {
                tail -50 "$work/install.log" >&2
                exit 1
            }
        )
        rm -rf "$prefix"
        mv "$work/stage$prefix" "$prefix"
        echo "$flags" >"$prefix/configure-flags"
        echo "built in $((SECONDS - start)) s" >&2
    ) || return 1
    "$python" -c 'import ssl, zlib, ctypes, venv' || return 1
    echo "$python"
}
