"""Run by test_abi.py in every CPython found, isolated (-I): imports the module from the folder
given, checks it is that copy and prints the interpreter's version."""
import sys

sys.path.insert(0, sys.argv[1])
import wv_zelto_sdk as w  # noqa: E402

assert w.__file__.startswith(sys.argv[1]), w.__file__
assert repr(w.zelto.Baudrate(1)) == "Baudrate.Baud57600"
print(sys.version_info[:2])
