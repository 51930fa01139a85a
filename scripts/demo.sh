#!/usr/bin/env bash
# Sets up a fresh machine if needed, then runs the demo against the simulated hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
