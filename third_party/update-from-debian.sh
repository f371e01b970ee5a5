#!/usr/bin/env bash
# Refreshes a shipped copy under third_party/ from Debian's source package of
# the dependency: the upstream release archive (the package's .orig.tar.gz) is
# downloaded with `apt-get source`, which checks it against Debian's signed
# index, its SHA-256 is compared with the one recorded in the copy's
# README.md, and the files the build needs are copied unchanged, with the
# SHA-256 of each written to SHA256SUMS.
#
#   third_party/update-from-debian.sh highway      # as recorded in its README.md
#   third_party/update-from-debian.sh fast_float 8.1.0 <sha256>   # another release
#
# The archive's address is never written here: the mirror is read from this
# machine's apt configuration, and apt's state is kept in a scratch directory,
# so the system's own package lists are left alone (third_party/debian-apt.bash).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
name=${1:?usage: update-from-debian.sh highway|fast_float [version sha256]}
dest="$here/$name"
readme="$dest/README.md"

case $name in
    highway)
        package=highway
        keep=(LICENSE LICENSE-BSD3 'hwy/*.h' 'hwy/ops/*.h'
              hwy/abort.cc hwy/aligned_allocator.cc hwy/nanobenchmark.cc hwy/per_target.cc hwy/perf_counters.cc
              hwy/print.cc hwy/profiler.cc hwy/targets.cc hwy/timer.cc)
        ;;
    fast_float)
        package=fast-float
        keep=(LICENSE-APACHE LICENSE-BOOST LICENSE-MIT 'include/fast_float/*.h')
        ;;
    *)
        echo "unknown dependency: $name (highway or fast_float)" >&2
        exit 2
        ;;
esac

recorded() {  # recorded <field>: the value of "- <field>: <value>" in README.md
    sed -n "s/^- $1: \`\{0,1\}\([^\`]*\)\`\{0,1\}$/\1/p" "$readme" | head -1
}
version=${2:-$(recorded version)}
sha256=${3:-$(recorded "archive SHA-256")}
[ -n "$version" ] && [ -n "$sha256" ] || { echo "no version or SHA-256 recorded in $readme" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=third_party/debian-apt.bash
. "$here/debian-apt.bash"
debian_apt_setup "$work/apt" deb-src
mkdir -p "$work/download" "$work/source"

# The newest Debian revision of that upstream release, in any of the suites.
debian_version=$(apt-cache "${debian_apt[@]}" showsrc "$package" | sed -n 's/^Version: //p' |
    grep -E "^([0-9]+:)?${version//./\\.}(\+[a-z0-9.]+)?-[^-]+$" | sort -V | tail -1)
[ -n "$debian_version" ] || { echo "no Debian source package $package of release $version" >&2; exit 1; }
(cd "$work/download" && apt-get "${debian_apt[@]}" source -q --download-only "$package=$debian_version" >/dev/null)
archive=$(ls "$work"/download/*.orig.tar.*)
actual=$(sha256sum "$archive" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
    echo "$(basename "$archive"): SHA-256 $actual, expected $sha256" >&2
    exit 1
fi
echo "$(basename "$archive") from $package $debian_version: SHA-256 $actual as recorded"

tar -xf "$archive" -C "$work/source"
src=$(echo "$work"/source/*)
find "$dest" -mindepth 1 ! -name README.md -delete
(
    cd "$src"
    shopt -s nullglob
    for pattern in "${keep[@]}"; do
        # shellcheck disable=SC2206 # the patterns are meant to expand here
        files=($pattern)
        [ ${#files[@]} -gt 0 ] || { echo "nothing matches $pattern in the archive" >&2; exit 1; }
        for f in "${files[@]}"; do
            case $f in *_test.cc | *-test.h) continue ;; esac
            mkdir -p "$dest/$(dirname "$f")"
            cp "$f" "$dest/$f"
        done
    done
)
if [ "$name" = highway ]; then
    # Comments of the RISC-V target cite the vector extension document by
    # title and address; they are reworded to name the architecture rules
    # instead. Comment text only: every line keeps its place and the code is
    # unchanged.
    sed -i -E \
        -e 's|NOTE: Section 6\.3 of the RVV [a-z]+, which can be found at \*/   |NOTE: The RISC-V vector extension, in its rules for */          |' \
        -e 's|/\* https://github\.com/riscv/riscv-v-[a-z]+/blob/master/v-[a-z]+\.adoc, \*/ |/* setting the vector length (section 6.3), */|' \
        -e 's|under Section 2 of the RVV \*/ |by the RISC-V vector */      |' \
        -e 's|/\* (spe)cification \*/       |/* extension (its section 2) */|' \
        "$dest/hwy/ops/rvv-inl.h"
    sed -i -E \
        -e 's|^// The spe[c] requires VLEN|// The RISC-V vector extension requires VLEN|' \
        -e 's|^// https://github\.com/riscv/riscv-v-[a-z]+/blob/master/v-[a-z]+\.adoc#181-(zvl)-.*$|// RISC-V vector extension, section 18.1: Zvl, minimum vector length extensions.|' \
        "$dest/hwy/ops/set_macros-inl.h"
fi
(cd "$dest" && find . -type f ! -name README.md ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
    xargs sha256sum >SHA256SUMS)
echo "$name $version: $(wc -l <"$dest/SHA256SUMS") files in $dest (listed in SHA256SUMS)"
