#!/usr/bin/env python3
"""A Python parent: one worker answering requests, then a pool of four
answering many, from threads and from asyncio.

    PYTHONPATH=build-run/python /usr/bin/python3 examples/parent.py

(or without PYTHONPATH once the module is installed). The scripts are the
examples beside this file.
"""

import asyncio
import os
import sys

import worker

here = os.path.dirname(os.path.abspath(__file__))
requests = os.path.join(here, "requests.lua")

# One worker, the shape of subprocess.Popen: a context manager that kills
# and reaps it at the end, whatever happens in the block.
with worker.Worker(requests) as one:
    print(one.call(b"add 2 3", timeout=5.0).decode())
    one.send(b"upper hello")
    print(one.receive(timeout=5.0).decode())
    one.close_input()
    print(one.wait(timeout=5.0))

# A pool, the shape of concurrent.futures: a worker that crashes or passes
# its deadline fails only its own request and is replaced.
with worker.Pool(requests, workers=4, deadline=2.0) as pool:
    future = pool.submit(b"upper from a future")
    print(future.result().decode())
    for reply in pool.map(b"add %d %d" % (i, i) for i in range(5)):
        print(reply.decode(), end=" ")
    print()

    async def main():
        replies = await asyncio.gather(*(pool.acall(b"add %d 1" % i) for i in range(1000)))
        print(len(replies), "replies from asyncio, the last", replies[-1].decode())

    asyncio.run(main())
    print(pool.figures().replied, "requests answered")

# A failure is an exception of its kind, with the library's words.
try:
    with worker.Worker(os.path.join(here, "missing.lua")) as missing:
        missing.call(b"anything", timeout=5.0)
except worker.WorkerEnded as ended:
    print(ended, file=sys.stderr)
