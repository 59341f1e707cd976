"""The failures of workers and pools, by kind.

Each carries the library's text as its message (``str(error)``) and, where
the worker's ending is known, that ending as ``error.ending`` (an
``ExitResult``; ``None`` otherwise).
"""


class Error(Exception):
    """A worker or a pool could not do what was asked."""

    #: How the worker ended, an ``ExitResult``, when that is known.
    ending = None
    #: From a pool: the process id of the worker that had the request (its
    #: reaper's under the namespaces layer), and the index of its host in
    #: ``hosts`` (0 without hosts); None when no worker had it.
    worker_pid = None
    host = None


class WorkerEnded(Error):
    """The worker ended (crashed, failed, exited, was killed) before it answered."""


class Unanswered(WorkerEnded):
    """A pool had written the request to a worker behind the one it was
    answering, and the worker ended first: it may have read it."""


class TimedOut(Error, TimeoutError):
    """The time-out or the pool's deadline passed first."""


class NotStarted(Error):
    """No worker could be started for the request."""


class Cancelled(Error):
    """The pool shut down before the request was answered."""


class StrayMessage(Error):
    """The script sent a message no request asked for; its worker was killed."""


class MessageTooLarge(Error):
    """The worker sent a message longer than ``max_message``; it was killed unread."""


class PoolFailed(Error):
    """The pool's own handling of the request failed; its worker was replaced."""


class ConfinementError(Error, OSError):
    """A confinement layer could not be applied; ``errno`` says why."""
