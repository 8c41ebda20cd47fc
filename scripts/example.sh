#!/usr/bin/env bash
# Installs vellox into the virtual environment .venv with plain `pip install .`
# (oneTBB comes from the package index with it) and runs the small example
# there. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q .
.venv/bin/python examples/quickstart.py
