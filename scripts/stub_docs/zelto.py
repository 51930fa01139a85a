"""Docstrings of the type stubs of wv_zelto_sdk.zelto: editors show them on hover, and help() on
the stubs prints them. scripts/gen_stubs.py writes each entry as the docstring of the class,
function or method it names ("Class" or "Class.method"), in Google style: a summary line, then
Args:, Returns: and Raises: sections."""

DOCS: dict[str, str] = {}
