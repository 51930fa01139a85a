"""A process that opened a hand forks (os.fork, or a multiprocessing worker with the fork start
method): the child works with a hand of its own as a new process would, what it inherited refuses
at once with a clear text, and the parent is unaffected. Each body runs in its own interpreter."""
from isolated import fork


def test_child_opens_its_own_hand_and_what_it_inherited_refuses(run_isolated):
    r = run_isolated(fork.child_opens_its_own_hand_and_what_it_inherited_refuses, timeout=90)
    assert "child ok" in r.stdout and "parent ok" in r.stdout, r.stdout


def test_fork_worker_opens_a_hand_and_reads_it(run_isolated):
    r = run_isolated(fork.fork_worker_opens_a_hand_and_reads_it, timeout=90)
    assert "parent ok" in r.stdout, r.stdout


def test_child_drops_its_inherited_client_and_the_parent_goes_on(run_isolated):
    r = run_isolated(fork.child_drops_its_inherited_client_and_exits, timeout=90)
    assert "parent ok" in r.stdout, r.stdout
