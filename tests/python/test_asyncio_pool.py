"""worker.Pool from asyncio: many calls in flight on one loop, no thread
per request."""

import asyncio
import threading

import pytest

import worker
from conftest import REQUESTS


@pytest.mark.asyncio
async def test_many_concurrent_calls_each_get_their_reply():
    with worker.Pool(REQUESTS, workers=4) as pool:
        threads = threading.active_count()
        replies = await asyncio.gather(*(pool.acall(b"%d" % i) for i in range(5000)))
        assert replies == [b"%d" % i for i in range(5000)]
        assert threading.active_count() == threads


@pytest.mark.asyncio
async def test_the_loop_runs_while_requests_are_in_flight():
    with worker.Pool(REQUESTS, workers=1) as pool:
        slow = asyncio.ensure_future(pool.acall(b"sleep 300"))
        ticks = 0
        while not slow.done():
            await asyncio.sleep(0.01)
            ticks += 1
        assert slow.result() == b"slept"
        assert ticks >= 10


@pytest.mark.asyncio
async def test_a_failure_is_raised_by_its_kind():
    with worker.Pool(REQUESTS, workers=2, deadline=0.2) as pool:
        results = await asyncio.gather(
            pool.acall(b"crash"), pool.acall(b"sleep 5000"), pool.acall(b"fine"), return_exceptions=True
        )
        assert [type(result) for result in results] == [worker.WorkerEnded, worker.TimedOut, bytes]


@pytest.mark.asyncio
async def test_an_awaiting_task_that_is_cancelled_leaves_the_pool_serving():
    with worker.Pool(REQUESTS, workers=1) as pool:
        task = asyncio.ensure_future(pool.acall(b"sleep 200"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await pool.acall(b"after") == b"after"
