#!/usr/bin/env bash
# Installs what building vellox needs (safe to run again) and builds and
# installs the module into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ libtbb-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.10" "cmake>=3.24" ninja "numpy>=2.0" pytest hypothesis
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
