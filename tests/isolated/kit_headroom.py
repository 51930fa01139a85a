"""Bodies for test_kit_headroom.py and bench/kit_headroom.py: a program near the end of its
memory, which must be able to handle its MemoryError and end cleanly."""
import sys
from collections import Counter

CHUNK = 64 * 1024
MAIN_BYTES = 2 * 2**20
SECOND_BYTES = 2**20


def limit_address_space(free_mb):
    """Limits this process's address space to what it has mapped now plus `free_mb` MB."""
    import resource

    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + int(free_mb * 2**20), resource.RLIM_INFINITY))


def capture(nbytes, first_id):
    """Kit frames: a reply (its id counts up from `first_id`) after every three samples, about
    `nbytes`, in calls of whole frames up to CHUNK bytes (two threads feed the parser: a frame cut
    across calls would meet the other thread's bytes). Each call's bytes are written into one
    buffer, so that making them leaves no freed blocks behind for the feed to use."""
    from sim.protobuf import f_bytes, f_msg
    from sim.sim_kit import kit_frame, msg_id_payload

    sample = kit_frame(3, 1, f_msg(12, f_bytes(4, bytes(1000))))  # a magnetometer sample, about 1 KB
    unit = len(kit_frame(2, 1, msg_id_payload(first_id))) + 3 * len(sample) + 8  # a reply's id grows
    chunks, size, i = [], 0, first_id
    while size < nbytes:
        buf = bytearray(CHUNK)
        pos = 0
        while pos + unit <= CHUNK:
            for frame in (kit_frame(2, 1, msg_id_payload(i)), sample, sample, sample):
                buf[pos:pos + len(frame)] = frame
                pos += len(frame)
            i += 1
        del buf[pos:]
        chunks.append(bytes(buf))
        size += pos
    return chunks, i - first_id


def feed_under_a_limit(free_mb, start_under_limit=False, streamed=0):
    """A kit feed under an address-space limit of what the process has mapped plus `free_mb` MB:
    a message stream started, a 2 MB capture fed in calls of up to 64 KB while a second thread
    feeds 1 MB; a MemoryError of a call is caught in the program's own `except` clause, which logs
    it with its traceback and goes on with the next chunk. Prints one line `result ...` at its
    end (bench/kit_headroom.py measures the headroom this needs).
    `start_under_limit`: the limit is set before the message stream starts (the module's runtime
    then starts its threads under it); a start that fails for want of memory or threads is caught,
    and the program feeds without the stream. `streamed`: replies the stream carries under the
    limit before the feed (a stream that has run a while: what the module keeps of it counts
    against the headroom)."""
    import asyncio
    import logging
    import threading

    import wv_zelto_sdk as wv

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="%(levelname)s %(name)s: %(message)s")
    log = logging.getLogger("kit_headroom")
    main_chunks, main_replies = capture(MAIN_BYTES, 1)
    second_chunks, second_replies = capture(SECOND_BYTES, 1_000_000)
    replies = Counter()
    errors = Counter()
    kept = []

    def on_reply(device_id, text):
        replies[device_id] += 1
        kept.append(text)  # the program keeps what it receives: its own use of memory grows

    def feed(name, chunks):
        for n, data in enumerate(chunks):
            try:
                parser.receive_data(name, data)
            except MemoryError as e:
                errors[name] += 1
                # What a program does with it: a log line with the traceback.
                log.warning("kit feed %s: out of memory at chunk %d of %d (%r); chunk dropped", name, n,
                            len(chunks), e, exc_info=True)

    before = []  # made before the limit
    if streamed:
        from isolated.kit_feed_bound import reply

        data = b"".join(reply(i) for i in range(1, streamed + 1))
        before = [data[k:k + CHUNK] for k in range(0, len(data), CHUNK)]
        del data
    parser = wv.MessageParser("kit", wv.MsgType.Qab)
    go = threading.Event()
    second = threading.Thread(target=lambda: (go.wait(), feed("second", second_chunks)))
    second.start()  # before the limit: its stack is mapped now

    async def main():
        if start_under_limit:
            limit_address_space(free_mb)
        try:
            await parser.start_message_stream()
        except (MemoryError, RuntimeError) as e:
            errors["stream"] += 1
            log.warning("kit feed: no message stream (%r)", e, exc_info=True)
        if not start_under_limit:
            limit_address_space(free_mb)
        try:
            for n in range(len(before)):
                feed("before", before[n:n + 1])
                await asyncio.sleep(0)  # the stream's task reads as it would
            del before[:]
            await asyncio.sleep(0.2)
            wv.set_msg_resp_callback(on_reply)
        finally:
            go.set()
        feed("main", main_chunks)
        second.join()

    asyncio.run(main())
    print(f"result clean errors={sum(errors.values())} replies={replies['main']}/{main_replies}"
          f"+{replies['second']}/{second_replies} stream={'no' if errors['stream'] else 'yes'}", flush=True)


def runtime_start_under_a_limit(free_mb):
    """With too little address space for the module's runtime threads, starting a message stream
    (the runtime's first use) raises an error that says so; the process goes on, and once the
    limit is lifted the same parser starts its stream and delivers."""
    import asyncio
    import resource

    import wv_zelto_sdk as wv

    from isolated.kit_feed_bound import msg_id, reply

    parser = wv.MessageParser("kit", wv.MsgType.Qab)
    got = []
    wv.set_msg_resp_callback(lambda device_id, text: got.append(msg_id(text)))

    async def main():
        limit_address_space(free_mb)
        try:
            await parser.start_message_stream()
            raise AssertionError("the runtime started its threads within the limit")
        except RuntimeError as e:
            assert "could not start its threads" in str(e), e
            print(f"refused: {e}")
        parser.receive_data("kit", reply(1))  # the feed needs no runtime
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        await parser.start_message_stream()
        parser.receive_data("kit", reply(2) + reply(3))
        assert got == [1, 2, 3], got
        print("started once the limit was lifted")

    asyncio.run(main())
