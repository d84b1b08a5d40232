#!/usr/bin/env bash
# The main job from nothing: installs what is missing, configures and builds
# the release preset, then runs kbx-host with the arguments given, e.g.
#   tools/run.sh call QARO.KBX.Client 1 list_server
# Set-up messages and build failures go to stderr, so stdout carries only the
# answer. Paths in the arguments are taken relative to the caller's
# directory. KBX_RUN_PRESET picks another preset (default: release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${KBX_RUN_PRESET:-release}

bash "$root/tools/setup-debian.sh" >&2
if ! log=$(cd "$root" && cmake --preset "$preset" 2>&1 && cmake --build --preset "$preset" 2>&1); then
  printf '%s\n' "$log" >&2
  exit 2
fi
exec "$root/build/$preset/bin/kbx-host" "$@"
