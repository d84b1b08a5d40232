#!/usr/bin/env bash
# The main job from nothing: installs what is missing, configures and builds
# the release preset, then runs kbx-host with the arguments given, e.g.
#   tools/run.sh call QARO.KBX.Client 1 list_server
# Set-up messages and build failures go to stderr, so stdout carries only the
# answer. Paths in the arguments are taken relative to the caller's
# directory. KBX_RUN_PRESET picks another preset (default: release). Each
# set-up step prints one line to stderr before it starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${KBX_RUN_PRESET:-release}

# Runs a step quietly; on failure prints what it said and stops.
step() { # step MESSAGE COMMAND...
  local log
  echo "[run] $1" >&2
  shift
  if ! log=$(cd "$root" && "$@" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 2
  fi
}

bash "$root/tools/setup-debian.sh"
step "configuring the $preset preset (build/$preset)" cmake --preset "$preset"
step "building the $preset preset (under a minute on a fresh tree)" cmake --build --preset "$preset"
exec "$root/build/$preset/bin/kbx-host" "$@"
