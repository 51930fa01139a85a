"""Bodies of tests that need a process of their own (init_config is once per process, and some
tests end the interpreter on purpose). Each body is a plain function of a module here; the
`run_isolated` fixture starts `python -m isolated MODULE:FUNCTION [JSON-ARGS]`, which imports the
module, calls the function with the arguments and runs it to completion when it is a coroutine."""
