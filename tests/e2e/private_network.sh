#!/bin/sh
# Runs a test program where port 8080 is surely free: in a network namespace of its own with only
# the loopback up, when this system lets us make one (as root, or through an unprivileged user
# namespace). Otherwise the program runs as it is, and a test that finds the port taken fails and
# says so. The display is still reached through its socket file.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  elif unshare --net --map-root-user true 2>/dev/null; then
    exec unshare --net --map-root-user sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
fi
exec "$@"
