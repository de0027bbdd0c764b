#!/usr/bin/env bash
# install-deps.sh with fake package tools on PATH: one package missing, the package lists locked by
# another install for the first two tries. The update is tried again until the lock goes, the
# install waits for the dpkg lock itself, and any other failure of the update ends the script at once.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/install-deps.sh"
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT

cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/sh
# Every package is installed but the last one named on the command line.
for p in "$@"; do last=$p; done
[ "$last" = libxtst-dev ] && exit 1
printf 'install ok installed'
FAKE
cat >"$bin/sudo" <<'FAKE'
#!/bin/sh
exec "$@"
FAKE
cat >"$bin/apt-get" <<'FAKE'
#!/bin/sh
here=$(dirname "$0")
echo "$*" >>"$here/apt.log"
case " $* " in
  *" update "*)
    tries=$(($(cat "$here/update.tries" 2>/dev/null || echo 0) + 1))
    echo "$tries" >"$here/update.tries"
    if [ -e "$here/broken" ]; then
      echo "E: The repository 'http://deb.example bookworm Release' is not signed." >&2
      exit 100
    fi
    if [ "$tries" -le 2 ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 99 (apt-get)" >&2
      exit 100
    fi ;;
  *" install "*)
    case " $* " in
      *" -o DPkg::Lock::Timeout=600 "*) ;;
      *) echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 99 (apt-get)" >&2
         exit 100 ;;
    esac ;;
esac
exit 0
FAKE
chmod +x "$bin/dpkg-query" "$bin/sudo" "$bin/apt-get"

fail() {
  echo "install-deps-test: $*" >&2
  exit 1
}

status=0
err=$(PATH="$bin:$PATH" "$script" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 0 ] || fail "a lock held for two tries gave exit status $status: $err"
[ "$(cat "$bin/update.tries")" -eq 3 ] || fail "the update was tried $(cat "$bin/update.tries") times, not 3"
installs=$(grep -c ' install ' "$bin/apt.log" || true)
[ "$installs" -eq 1 ] || fail "$installs installs ran"
grep -q -- '-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends libxtst-dev$' "$bin/apt.log" ||
  fail "the install did not wait for the dpkg lock or named other packages: $(cat "$bin/apt.log")"

rm -f "$bin/apt.log" "$bin/update.tries"
touch "$bin/broken"
status=0
err=$(PATH="$bin:$PATH" "$script" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "a failed update gave exit status $status"
[ "$(cat "$bin/update.tries")" -eq 1 ] || fail "an update that failed for no lock was tried again"
grep -q "is not signed" <<<"$err" || fail "the update's error was not shown: $err"
! grep -q ' install ' "$bin/apt.log" || fail "the install ran after a failed update"
echo "install-deps-test: ok"
