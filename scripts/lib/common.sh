# shellcheck shell=bash
# The opening that the scripts share; sourced, never run. It moves to the repository's top
# folder and gives:
#   jobs              the number of parallel build jobs (the processors)
#   build_targets DIR [CMAKE_ARG...] [-- TARGET...]
#                     installs what is missing (scripts/setup), configures DIR with the given
#                     arguments and builds the targets (everything when none are named)
#   on_display        a command prefix: Xvfb when there is no display, nothing when there is one
#   private_network   a command prefix: a network namespace of its own with only the loopback
#                     up, so that 127.0.0.1:8080 is surely free; empty where none can be made
#   packaging_flags   sets the array packaging_flags to the CMake arguments of Debian's hardened
#                     compiler and linker flags (dpkg-buildflags, hardening=+all), with which
#                     scripts/package builds and scripts/test checks that the build is warning-free
#   listener_of PORT  prints what listens on 127.0.0.1:PORT: "NAME (pid N)", or "a program of
#                     another user" when ss may not say; nothing when nothing listens there
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

jobs=$(nproc 2>/dev/null || echo 2)

build_targets() {
  local dir=$1 args=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  [ $# -eq 0 ] || shift
  targets=("$@")
  scripts/setup
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" ${targets[@]+--target "${targets[@]}"}
}

on_display=()
if [ -z "${DISPLAY:-}" ]; then
  on_display=(xvfb-run -a -s "-screen 0 1280x1024x24")
fi

private_network=()
if command -v unshare >/dev/null && command -v ip >/dev/null; then
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    private_network=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
  elif unshare --net --map-root-user true 2>/dev/null; then
    private_network=(unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' sh)
  fi
fi

listener_of() {
  local port=$1 line who
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || return 0
  line=$(ss -ltnpH "( sport = :$port )" 2>/dev/null | head -n 1 || true)
  who=$(printf '%s' "$line" | sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p')
  printf '%s\n' "${who:-a program of another user}"
}

packaging_flags() {
  local cflags cxxflags cppflags ldflags
  cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  packaging_flags=(-DCMAKE_C_FLAGS="$cflags $cppflags" -DCMAKE_CXX_FLAGS="$cxxflags $cppflags"
                   -DCMAKE_EXE_LINKER_FLAGS="$ldflags")
}
