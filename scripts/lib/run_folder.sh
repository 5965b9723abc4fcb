# shellcheck shell=bash
# Sourced by scripts/pg-cluster and scripts/swift-store: the folder of a "run" (a cluster or a
# store made for one command) goes with its owner, however the owner ends.
#
# The owner (the "run" shell, and the command it runs, which inherits the descriptor) holds an
# flock on DIR/owner.lock for as long as it lives. A watchdog outside the owner's process tree
# (so that ctest killing the test's tree on a timeout does not kill it too) waits for that lock:
# it gets it only once every holder is gone (a SIGKILL included), then stops what runs in DIR
# with `SCRIPT stop DIR` and removes DIR. A lock rather than a pid: it works across PID
# namespaces and never mistakes a reused pid for the owner. Should the watchdog die too, the next
# run sweeps: a run folder whose lock nobody holds has no owner left.
#
# The processes that outlive the owner's commands (the database, the store's servers) must not
# inherit the lock: start them with `8>&-`.

# Takes DIR's owner lock on descriptor 8 and starts DIR's watchdog; SCRIPT is the absolute path
# of the script whose `stop DIR` stops what runs there.
hold_run_folder() {
  local dir=$1 script=$2
  # Locked before it takes its name: a sweep never finds the lock file of a live run unlocked.
  exec 8>"$dir/.owner.lock.new"
  flock 8
  mv "$dir/.owner.lock.new" "$dir/owner.lock"
  # setsid -f: the watchdog's parent exits at once, so it belongs to no tree that is killed.
  setsid -f bash -c '
    dir=$1 script=$2
    exec 7<"$dir/owner.lock" || exit 0
    flock 7
    # The folder may be gone (removed by its owner) or another one by now: only the folder
    # whose lock this is is cleaned.
    [ "$(stat -c %d:%i "$dir/owner.lock" 2>/dev/null)" = "$(stat -L -c %d:%i /proc/self/fd/7)" ] ||
      exit 0
    "$script" stop "$dir" || true
    rm -rf "$dir"
  ' run-folder-watchdog "$dir" "$script" </dev/null >/dev/null 2>&1 8>&-
}

# Removes the run folders matching PATTERN (a glob) whose owner is gone, after `SCRIPT stop DIR`:
# only folders (never links) holding an owner lock that nobody holds. A folder without the lock
# file (one being made this instant) is left alone.
sweep_dead_runs() {
  local pattern=$1 script=$2 dir
  for dir in $pattern; do
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -f "$dir/owner.lock" ] && [ ! -L "$dir/owner.lock" ] ||
      continue
    # The lock is held while cleaning, so a watchdog waking meanwhile finds the folder gone.
    (
      exec 7<"$dir/owner.lock" || exit 0
      flock -n 7 || exit 0
      echo "$(basename "$script"): removing $dir, left by a run that is gone" >&2
      "$script" stop "$dir" >/dev/null 2>&1 || true
      rm -rf "$dir"
    ) 8>&-
  done
}

# Whether process PID is one whose command line names FOLDER (so that a pid file left by a dead
# run never makes us signal another process that got the same pid).
process_of_folder() {
  local pid=$1 folder=$2
  { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "$folder"
}
