"""The child modules zelto and qab import by their dotted names too, in every form the type stubs
accept, each tried first thing in a fresh interpreter; the attribute form stays what it is."""
import pytest

from isolated import import_forms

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
