"""Bodies for test_kit_alloc.py: a kit feed after an allocation failed in it (the failing-allocation
seam of tests/isolated/alloc_seam.py, or memory used up), and a feed from a finalizer at exit."""
import threading

from isolated.kit_feed_bound import PAD, msg_id, reply

# Replies spread over more than a parser's buffer (81920 bytes), so that a failure can fall while
# the parser holds part of a frame: a reply, then about 2 KB of magnetometer samples, 50 times.
SPREAD = 50
CLEAN = 200  # replies in the clean chunk fed after the failures


def spread_chunk(base):
    return b"".join(reply(base + i) + PAD * 2 for i in range(1, SPREAD + 1))


class KitFeed:
    """The swept operation (see alloc_seam.py): a parser with a message stream started; one call
    feeds it a chunk of replies spread over more than its buffer, while a second thread, started
    from the kit's callable at the first reply, feeds it a chunk of its own (queued behind the
    delivering call); then a thread that never fed a parser before feeds it a chunk alone. The
    value: the replies delivered during the call. Right: every reply delivered at most once; those
    of the call, whole and in order; before them only what earlier calls left, in order (after a
    call that raised, what it was delivering may be dropped, a frame or a chunk's rest)."""

    def __init__(self):
        self.calls = 0
        self.seen = set()
        self.twice = []

    async def open(self):
        import wv_zelto_sdk as wv

        p = wv.MessageParser("kit", wv.MsgType.Qab)
        assert await p.start_message_stream() == ()
        return p

    async def call(self, p):
        import wv_zelto_sdk as wv

        self.calls += 1
        base = self.calls * 1000
        got, raised = [], []
        second = [base + 500 + k for k in range(1, 6)]
        third = [base + 700 + k for k in range(1, 6)]

        def feed_from_thread(ids):
            try:
                p.receive_data("other", b"".join(reply(i) for i in ids))
            except BaseException as e:  # noqa: BLE001 - handed to the calling thread
                raised.append(e)

        def cb(device_id, text):
            i = msg_id(text)
            if i in self.seen:
                self.twice.append(i)
            self.seen.add(i)
            got.append(i)
            if i == base + 1:
                t = threading.Thread(target=feed_from_thread, args=(second,))
                t.start()
                t.join()

        wv.set_msg_resp_callback(cb)
        self.base = base
        self.expected = [base + i for i in range(1, SPREAD + 1)] + second + third
        p.receive_data("first", spread_chunk(base))
        if raised:
            raise raised[0]
        t = threading.Thread(target=feed_from_thread, args=(third,))
        t.start()
        t.join()
        if raised:
            raise raised[0]
        return got

    def right(self, got):
        mine = [i for i in got if i >= self.base]
        before = got[:len(got) - len(mine)]
        return not self.twice and mine == self.expected and got[len(before):] == mine and before == sorted(before)

    async def close(self, p):
        pass


def kit_feed():
    return KitFeed()


def clean_chunk_after_failures(first, last):
    """Fails the n-th allocation of a spread chunk's feed for n in first..last, then feeds the same
    parser a clean chunk of CLEAN replies: each is delivered, once, by that call."""
    import wv_zelto_sdk as wv

    from isolated.alloc_seam import failing

    p = wv.MessageParser("kit", wv.MsgType.Qab)
    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append(msg_id(text)))
    errors = 0
    for n in range(first, last + 1):
        with failing(n):
            try:
                p.receive_data("kit", spread_chunk(n * 1000))
            except MemoryError:
                errors += 1
        p.receive_data("kit", b"")  # what a stop left is delivered: then the parser is idle
        del got[:]
        clean = b"".join(reply(i) for i in range(1, CLEAN + 1))
        p.receive_data("kit", clean)
        assert got == list(range(1, CLEAN + 1)), (
            f"after a failure at allocation {n}: {len(got)} of {CLEAN} replies delivered, {got[:10]}...")
    assert errors > 0, "no failure point raised MemoryError: the range reaches no allocation"
    print(f"{errors} MemoryErrors, every clean chunk delivered whole")


def first_decode_of_a_thread_registers_no_tls_destructor():
    """A thread whose only feed so far was an empty chunk (nothing decoded) feeds a parser frames,
    its first decodes, with the preloaded stand-in for glibc's TLS-destructor registration armed
    on it: where memory has run out, glibc ends the process in that registration, so a thread's
    first decode must make none. Its chunks are delivered."""
    import ctypes

    import wv_zelto_sdk as wv

    arm = ctypes.CDLL(None).wv_tls_arm
    arm.argtypes = [ctypes.c_int]
    p = wv.MessageParser("kit", wv.MsgType.Qab)
    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append(msg_id(text)))
    # Samples as well as replies: every kind of message the kit decodes.
    data = reply(2) + PAD + reply(3)

    def feeder():
        # glibc makes a shared object's thread-local block on the thread's first touch of any of
        # it: here, with memory to spare.
        p.receive_data("t", b"")
        arm(1)
        try:
            p.receive_data("t", data)
        finally:
            arm(0)

    t = threading.Thread(target=feeder)
    t.start()
    t.join(30)
    assert got == [2, 3], got
    print("first decode of a thread: no TLS destructor registered")


# Compiled by the test and preloaded: fails a thread's TLS-destructor registration while armed on
# that thread, as glibc does when its allocation finds no memory.
TLS_REGISTRATION_STAND_IN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>
static __thread int armed;
void wv_tls_arm(int on) { armed = on; }
int __cxa_thread_atexit_impl(void (*f)(void*), void* obj, void* dso) {
    if (armed) {
        static const char m[] = "failed to register TLS destructor: out of memory (stand-in)\n";
        write(2, m, sizeof m - 1);
        _exit(86);
    }
    int (*real)(void (*)(void*), void*, void*) =
        (int (*)(void (*)(void*), void*, void*))dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl");
    return real(f, obj, dso);
}
"""


def feed_from_a_finalizer_at_exit(size):
    """Daemon threads keep a parser's queue full and wait at its bound; an object collected while
    the interpreter finalises feeds the same parser from its __del__: the feed delivers or is
    refused with BufferError, and the process exits."""
    import sys

    from isolated.kit_feed_bound import _feeders_at_the_bound, chunk

    p = _feeders_at_the_bound(size)

    class FeedsAtExit:
        def __del__(self):
            try:
                p.receive_data("finalizer", chunk(9, size))
                sys.stdout.write("finalizer: fed\n")
            except BufferError as e:
                sys.stdout.write(f"finalizer: BufferError {e}\n")
            sys.stdout.flush()

    # Kept alive by a cycle through this module's globals, so collected at teardown.
    global _keep
    _keep = FeedsAtExit()
    _keep.me = _keep
    print("main done", flush=True)
