# Sourced by third_party/update-from-debian.sh and .ci/ecosystem: apt-get and
# apt-cache over Debian suites other than the machine's own, without touching
# the system's package lists.
#
#   debian_apt_setup <directory> <deb|deb-src>   # then: apt-get "${debian_apt[@]}" ...
#
# The archive's address is never written anywhere: it is read from this
# machine's apt configuration. The suites are the machine's own and the newer
# ones (trixie, forky, sid); apt's state lives in <directory>.

debian_apt_mirror() {  # the first Debian archive (not the security one) apt is configured with
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' "$file"
    done | head -1
}

debian_apt_setup() {
    local dir=$1 type=$2 uri suite
    uri=$(debian_apt_mirror)
    if [ -z "$uri" ]; then
        echo "no Debian archive in the apt configuration" >&2
        return 1
    fi
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
    for suite in $(. /etc/os-release && echo "${VERSION_CODENAME:-}") trixie forky sid; do
        echo "$type [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
    done | awk '!seen[$0]++' >"$dir/sources.list"
    debian_apt=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/none"
                -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "APT::Sandbox::User=root")
    apt-get "${debian_apt[@]}" update -q >/dev/null
}
