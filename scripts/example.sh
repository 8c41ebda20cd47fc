#!/usr/bin/env bash
# Sets up vellox and runs the small example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 examples/quickstart.py
