"""python -m isolated MODULE:FUNCTION [JSON-ARGS]: runs one test body (see __init__.py)."""
import asyncio
import importlib
import inspect
import json
import signal
import sys


def main(argv):
    # Ctrl-C as in a program started from a terminal: a script's background job (a CI run started
    # with `&`) passes SIGINT on ignored, and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    target = argv[1]
    args = json.loads(argv[2]) if len(argv) > 2 else []
    module_name, _, func_name = target.partition(":")
    func = getattr(importlib.import_module(module_name), func_name)
    result = func(*args)
    if inspect.iscoroutine(result):
        asyncio.run(result)


if __name__ == "__main__":
    main(sys.argv)
