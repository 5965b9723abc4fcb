# shellcheck shell=bash
# Sourced by every script of scripts/ before it does anything else, with the script's arguments:
# with -h or --help as the first argument, prints the script's opening comment (the lines after
# the first that begin with "#", without the "# ") and exits 0.
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
