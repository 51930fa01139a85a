"""The child modules zelto and qab import by their dotted names too, in every form the type stubs
accept, each tried first thing in a fresh interpreter; the attribute form stays what it is."""
import os
import subprocess
import sys

import pytest

from isolated import import_forms

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FORMS = [
    import_forms.import_dotted_zelto,
    import_forms.from_dotted_zelto_import,
    import_forms.import_dotted_zelto_as,
    import_forms.import_dotted_qab,
    import_forms.from_dotted_qab_import,
    import_forms.import_module_by_dotted_names,
    import_forms.from_root_import_children,
    import_forms.armband_has_no_dotted_name,
    import_forms.second_initialisation_through_a_dotted_name,
]


@pytest.mark.parametrize("body", FORMS, ids=lambda f: f.__name__)
def test_import_form_in_a_fresh_process(body, run_isolated):
    run_isolated(body)


def test_the_stubs_accept_these_forms_and_refuse_armband(tmp_path):
    # Type checkers and Python agree: mypy, given the installed stubs, accepts every form the
    # bodies above import by, and refuses the dotted armband as Python does.
    armband = tmp_path / "armband_dotted.py"
    armband.write_text("import wv_zelto_sdk.armband\n")
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "tests"))
    r = subprocess.run([sys.executable, "-m", "mypy", "--follow-imports=silent", "--cache-dir", os.devnull,
                        "--no-error-summary", os.path.join(ROOT, "tests", "isolated", "import_forms.py"), str(armband)],
                       capture_output=True, text=True, timeout=300, cwd=ROOT, env=env)
    errors = [line for line in r.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1 and errors[0].startswith(f"{armband}:1:"), r.stdout + r.stderr
