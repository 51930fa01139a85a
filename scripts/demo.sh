#!/usr/bin/env bash
# Runs the demo against the simulated hand. Installs first only what that needs (the Debian
# packages of the build, a virtual environment in .venv with the build tools, the module built
# there with g++), saying what it does at each step.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "demo: preparing this machine for the demo"
bash scripts/setup.sh --demo
echo "demo: running examples/demo.py against the simulated hand"
exec .venv/bin/python examples/demo.py
