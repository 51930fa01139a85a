"""A program near the end of its memory: the module leaves it what it needs to handle a
MemoryError and end cleanly (bench/kit_headroom.py measures how little it needs)."""
import os

import pytest

from isolated import kit_headroom

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="AddressSanitizer reserves more address space than any limit leaves")


@pytest.mark.parametrize("start_under_limit", [False, True], ids=["stream-started-first", "runtime-starts-under-limit"])
def test_a_kit_feed_under_an_address_space_limit_ends_cleanly(run_isolated, start_under_limit):
    # 16 MB is far more than the feed needs (about 1 MB), and far less than the runtime's threads
    # (about 100 MB of stacks): started under the limit, the stream is refused and the feed goes on.
    r = run_isolated(kit_headroom.feed_under_a_limit, 16, start_under_limit, timeout=60)
    result = r.stdout.strip().splitlines()[-1]
    fields = dict(f.split("=") for f in result.split()[2:])
    # Nothing fed was dropped: the one error caught, if any, is the refused stream.
    assert fields["errors"] == ("1" if start_under_limit else "0"), result
    assert fields["stream"] == ("no" if start_under_limit else "yes"), result
    for delivered, fed in (side.split("/") for side in fields["replies"].split("+")):
        assert delivered == fed, result
    if start_under_limit:
        assert "the module's runtime could not start its threads" in r.stderr, r.stderr[-2000:]


def test_a_runtime_that_could_not_start_its_threads_starts_once_it_can(run_isolated):
    r = run_isolated(kit_headroom.runtime_start_under_a_limit, 16, timeout=60)
    assert "started once the limit was lifted" in r.stdout, r.stdout
