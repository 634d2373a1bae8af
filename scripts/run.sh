#!/usr/bin/env bash
# Installs what is missing, builds, and starts the agent in the foreground with its log on
# standard error. Without arguments it listens on 127.0.0.1:1534 only; any arguments replace
# that and are passed to the agent as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh default >/dev/null
if (($# == 0)); then
  set -- -L- -s TCP:127.0.0.1:1534
fi
exec build/default/main/agent "$@"
