#!/usr/bin/env bash
# Prepares what installing vellox needs, safe to run again: the Debian
# packages a build needs that are missing (a C++ compiler, and the venv and
# header packages of Debian's own Python; with --tests also GoogleTest), then
# the virtual environment .venv in the tree. oneTBB is no system package: pip
# takes it from the package index into the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=0
[[ "${1:-}" == "--tests" ]] && tests=1

need=()
dpkg -s g++ >/dev/null 2>&1 || need+=(g++)
((tests)) && { dpkg -s libgtest-dev >/dev/null 2>&1 || need+=(libgtest-dev); }
if ! command -v python3 >/dev/null; then
  need+=(python3 python3-venv python3-dev)
else
  # pyenv, conda and python.org builds carry both; Debian's Python splits them off.
  ver=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  python3 -c 'import ensurepip' >/dev/null 2>&1 || need+=("python$ver-venv")
  python3 -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    need+=("python$ver-dev")
fi
if ((${#need[@]})); then
  if ((EUID != 0)); then
    echo "setup: missing Debian packages: ${need[*]} (run once as root, or install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

# A venv left broken (its interpreter gone or moved) is made anew.
if ! .venv/bin/python -c '' >/dev/null 2>&1; then
  rm -rf .venv
  python3 -m venv .venv
fi
