#!/bin/sh
# Runs a test program that changes system files (the CA store, /etc/hosts) where no one else sees
# it: in a mount namespace of its own, whose mounts over those files reach neither the machine
# nor any other process, and in a network namespace of its own (the program's default endpoint,
# port 8080, is free there; the display is still reached through its socket file). The loopback
# there holds a documentation address (192.0.2.1, never routed) besides 127.0.0.1: with 127.0.0.1
# alone the engine's name lookups (getaddrinfo with AI_ADDRCONFIG) find no address for any name,
# those of /etc/hosts included, as on a machine without a network. It needs root, as CI has;
# without root it fails and says why.
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: $1 needs root: it puts a certificate into the system's CA store with" \
    "update-ca-certificates inside mount and network namespaces of its own (CI runs as root)" >&2
  exit 1
fi
exec unshare --mount --propagation private --net \
  sh -c 'ip link set lo up && ip address add 192.0.2.1/32 dev lo && exec "$@"' sh "$@"
