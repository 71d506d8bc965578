# Shared by scripts/windows-deps and scripts/native-deps (sourced, not run): libraries built from
# Debian's source packages of the versions this machine has installed, into a cache outside the
# tree,
#   <root>/<key>
# where the key covers the manifest the caller writes (source versions, toolchain packages, the
# recipe), so a second run reuses the cache and any change builds a new one. A cache folder is
# complete or absent: the build happens in a temporary folder beside it, renamed into place at
# the end.
#
# The caller sets deps_name (its messages), deps_root (the cache root), deps_stamp (the file that
# marks a finished folder), defines manifest (printing the key's input) and then calls
#   depsBegin "$@"         handles --prefix and a cached key (both exit), else prepares a build
#   depsFetchSources PKG…  fetches the source packages of these installed development packages
#   step NAME COMMAND…     one build step, logged and timed
#   depsFinish             writes the stamp and moves the folder into place
#
# Source packages are fetched with apt-get from deb-src entries derived at run time from the
# machine's own apt source definitions, kept in a private folder with private lists and cache:
# the system's apt configuration is left as it is.

deps_lib_path=$(readlink -f "${BASH_SOURCE[0]}")
jobs=${VARKEL_JOBS:-2}

say() { echo "$deps_name: $*" >&2; }
die() {
  say "$*"
  exit 1
}

# The development packages name the source packages and versions to build.
sourceOf() {
  local v
  v=$(dpkg-query -W -f='${source:Package}=${source:Version}' "$1" 2>/dev/null) ||
    die "$1 is not installed (run scripts/setup)"
  echo "$v"
}
installedVersion() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || die "$1 is not installed (run scripts/setup)"
}
# The recipe: the calling script and this file.
recipeHash() {
  cat "$1" "$deps_lib_path" | sha256sum | cut -c1-16
}

depsBegin() {
  manifest_text=$(manifest)
  key=$(printf '%s\n' "$manifest_text" | sha256sum | cut -c1-16)
  prefix=$deps_root/$key

  if [ "${1:-}" = "--prefix" ]; then
    [ -f "$prefix/$deps_stamp" ] || die "no cache at $prefix: run scripts/$deps_name"
    echo "$prefix"
    exit 0
  fi
  [ $# -eq 0 ] || die "usage: $deps_name [--prefix]"

  if [ -f "$prefix/$deps_stamp" ]; then
    say "cached: $prefix"
    echo "$prefix"
    exit 0
  fi

  mkdir -p "$deps_root" 2>/dev/null && [ -w "$deps_root" ] ||
    die "cannot write to $deps_root: point its variable at a folder of yours"
  # One build per cache root at a time; a run that waited finds the finished folder.
  exec 9>"$deps_root/.lock"
  flock 9
  if [ -f "$prefix/$deps_stamp" ]; then
    say "cached: $prefix"
    echo "$prefix"
    exit 0
  fi

  work=$(mktemp -d "$deps_root/.build-$key.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  [ -z "${VARKEL_DEPS_KEEP:-${VARKEL_WIN_DEPS_KEEP:-}}" ] || trap 'say "kept $work"' EXIT
  # Everything installs with its final prefix (pkg-config files name it) below a staging root.
  dest=$work/dest
  stage=$dest$prefix
  logs=$work/logs
  mkdir -p "$stage" "$logs" "$work/src"
  : >"$work/built"
  : >"$work/times"
  total_start=$(date +%s)
}

# step NAME COMMAND...: runs one step with its output in a log, printing its wall time, or the
# log's end when it fails.
step() {
  local name=$1 start rc=0
  shift
  start=$(date +%s)
  # Run apart and waited for, so that errexit holds inside the step (a "||" would switch it off).
  "$@" >"$logs/$name.log" 2>&1 &
  wait $! || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 60 "$logs/$name.log" >&2
    die "$name failed (exit $rc)"
  fi
  say "$name: $(($(date +%s) - start)) s"
  echo "time $name $(($(date +%s) - start)) s" >>"$work/times"
}

# --- deb-src entries from the machine's own definitions --------------------------------------
depsAptSetup() {
  apt_dir=$work/apt
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local f n=0
  shopt -s nullglob
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # One-line form: every enabled "deb" line again as "deb-src", options and all.
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$f" >>"$apt_dir/sources.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    n=$((n + 1))
    # deb822 form: each enabled stanza whose Types include "deb", with Types set to "deb-src".
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; enabled = 1; body = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          low = tolower(line)
          if (low ~ /^types:/) { types = " " substr(line, 7) " "; gsub(/[ \t]+/, " ", types); continue }
          if (low ~ /^enabled:/ && low ~ /no/) enabled = 0
          body = body line "\n"
        }
        if (enabled && types ~ / deb /) printf "Types: deb-src\n%s\n", body
      }' "$f" >"$apt_dir/sources.list.d/$n-$(basename "$f")"
  done
  shopt -u nullglob
  grep -rqs '^deb-src\|^Types: deb-src' "$apt_dir/sources.list" "$apt_dir/sources.list.d" ||
    die "no deb entry found in /etc/apt to derive deb-src entries from"

  apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::pkgcache="
    -o "Dir::Cache::srcpkgcache="
    -o "Acquire::Languages=none"
  )
  # apt downloads as its own unprivileged user where it exists; that user must reach the folders.
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chmod 755 "$work"
    chown _apt "$work/src" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  fi
}

# The exact version first. An archive keeps only the latest update of a release, so a machine
# installed earlier may have a version no longer offered: then the newest one is taken (what
# scripts/setup installs on a fresh machine) and the cache's manifest says so.
fetchSources() {
  cd "$work/src"
  local dev pkg name dsc got
  for dev in "$@"; do
    pkg=$(sourceOf "$dev")
    name=${pkg%%=*}
    if ! apt-get "${apt_opts[@]}" source --only-source "$pkg"; then
      echo "$pkg is not in the archive any more; taking its newest version"
      apt-get "${apt_opts[@]}" source --only-source "$name"
    fi
    dsc=$(find . -maxdepth 1 -name "${name}_*.dsc" | head -n 1)
    got=$(sed -n 's/^Version: //p' "$dsc")
    if [ "$got" = "${pkg#*=}" ]; then
      echo "$name-built $got" >>"$work/built"
    else
      echo "$name-built $got (installed ${pkg#*=} no longer in the archive)" >>"$work/built"
    fi
  done
}

depsFetchSources() {
  depsAptSetup
  step apt-update apt-get "${apt_opts[@]}" update
  step apt-source fetchSources "$@"
  if grep -q 'no longer' "$work/built"; then
    say "not in the archive any more, built the newest instead:"
    grep 'no longer' "$work/built" | sed 's/^/  /' >&2
  fi
}

srcDir() {
  local d
  d=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1)
  [ -n "$d" ] || die "no unpacked source for $1"
  echo "$d"
}

depsFinish() {
  {
    printf '%s\n' "$manifest_text"
    cat "$work/built" "$work/times"
    echo "time total $(($(date +%s) - total_start)) s"
  } >"$stage/$deps_stamp"
  mv "$stage" "$prefix"
  say "built in $(($(date +%s) - total_start)) s: $prefix"
  echo "$prefix"
}
