"""worker.Pool: the library's supervised pool, with the shapes of
concurrent.futures: futures, map, a context manager; and acall for asyncio."""

import asyncio
import itertools
from typing import Iterable, Iterator

from . import _worker


class Pool(_worker.Pool):
    """A supervised pool of workers running `script`, fed from one queue.

    Pool(script, workers=1, *, hosts=None, deadline=None,
         requests_per_worker=0, memory_limit_kib=0, restart_delay=0.01,
         max_restart_delay=5.0, grace=1.0, pipeline=0, safe_to_retry=False,
         **process options of Worker)

    Each request (bytes) gets exactly one result: the reply its worker sent
    next, or an exception of its kind. A worker that crashes or passes the
    `deadline` (seconds) fails only the request it read and is replaced; a
    request it never read goes to the next worker. `requests_per_worker` and
    `memory_limit_kib` recycle workers after so many replies or above so much
    resident memory. `hosts`, a list of (count, launcher words), puts the
    workers on other machines (see worker.Remote for worker_run and grace).
    `pipeline` requests are written to a worker ahead of its reply (0: the
    pool's choice, 1 for a confined worker); one written behind a request
    whose worker ended fails with Unanswered, or with `safe_to_retry` goes
    to another worker once.
    As a context manager it shuts down when the block ends: letting the
    handed-over requests finish, or cancelling the queued ones when the block
    raised. No worker is left behind on any path.
    """

    def map(self, requests: Iterable[bytes], *, ordered: bool = True) -> Iterator[bytes]:
        """Submits the requests and yields their replies: in the order of the
        requests, or as they come (ordered=False). At most 16 requests a worker
        (64 at least) are in flight, so a long iterable takes bounded memory. A
        request that failed raises its exception where its reply would be."""
        return self._streamed(iter(requests), max(64, 16 * self.workers), ordered)

    def _streamed(self, requests, window, ordered):
        # Requests go over in chunks and results come back in batches, with
        # no future for each.
        stream = self._stream(ordered)
        in_flight = 0
        while True:
            chunk = list(itertools.islice(requests, window - in_flight))
            stream.submit(chunk)
            in_flight += len(chunk)
            if in_flight == 0:
                return
            for result in stream.take():
                in_flight -= 1
                if isinstance(result, BaseException):
                    raise result
                yield result

    async def acall(self, request: bytes) -> bytes:
        """The reply to one request, awaited on the running loop: the pool's
        future bridged to it, with no thread of its own."""
        return await asyncio.wrap_future(self.submit(request))

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, kind, value, traceback):
        self.shutdown(cancel_queued=kind is not None, grace=self.grace)
        return False
