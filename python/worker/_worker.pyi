# The extension's types, for editors and type checkers.
import concurrent.futures
import os
from typing import Callable, Collection, Iterable, Literal, Mapping, Optional, Sequence, Tuple, Union

from typing_extensions import TypedDict, Unpack

_Path = Union[str, os.PathLike[str]]
_Stream = Union[None, int, _Path, object]

class ExitResult:
    @property
    def kind(self) -> Literal["exited", "signaled", "unknown"]: ...
    @property
    def status(self) -> Optional[int]: ...
    @property
    def signal(self) -> Optional[int]: ...
    @property
    def returncode(self) -> Optional[int]: ...
    def describe(self) -> str: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class ConfinementInForce:
    new_session: bool
    user_namespace: bool
    no_capabilities: bool
    cgroup_version: int
    namespaces: bool
    single_exec: bool
    no_network: bool
    box: bool
    no_new_privileges: bool
    landlock_abi: int
    syscall_filter: bool
    cleared_environment: bool
    @property
    def memory_limit(self) -> Optional[Literal["cgroup", "resource limit"]]: ...
    @property
    def tasks_limit(self) -> Optional[Literal["cgroup", "resource limit"]]: ...

class HostFigures:
    start_failures: int
    start_failures_in_a_row: int
    last_start_failure: str

class PoolFigures:
    replied: int
    worker_ended: int
    timed_out: int
    not_started: int
    cancelled: int
    pool_failed: int
    restarts: int
    recycled: int
    stray_messages: int
    too_large: int
    unanswered: int
    start_failures: int
    start_failures_in_a_row: int
    last_start_failure: str
    hosts: list[HostFigures]
    queued: int
    running: int
    latency_median: float
    latency_90: float
    latency_99: float
    latency_max: float

class Remote:
    def __init__(self, launcher: Sequence[str] = ..., *, worker_run: str = "worker-run", grace: float = 5.0) -> None: ...
    @property
    def launcher(self) -> list[str]: ...
    @property
    def worker_run(self) -> str: ...
    @property
    def grace(self) -> float: ...

# The keywords that say how a worker's process starts, Worker's and Pool's alike.
class ProcessOptions(TypedDict, total=False):
    confine: Union[bool, Collection[str], None]
    best_effort: bool
    memory_limit: Optional[int]
    cpu_limit: Optional[int]
    tasks_limit: Optional[int]
    allow_read: Iterable[_Path]
    allow_write: Iterable[_Path]
    env: Optional[Mapping[str, str]]
    cwd: Optional[_Path]
    stdout: _Stream
    stderr: _Stream
    on_output: Optional[Callable[[Literal["stdout", "stderr"], bytes], object]]
    max_message: Optional[int]
    nonblocking_read: bool
    nonblocking_write: bool
    die_with_parent: bool
    remote: Optional[Remote]
    worker_binary: Optional[str]

class Worker:
    def __init__(
        self,
        script: str,
        **options: Unpack[ProcessOptions],
    ) -> None: ...
    def send(self, message: bytes, timeout: Optional[float] = None) -> None: ...
    def receive(self, timeout: Optional[float] = None) -> Optional[bytes]: ...
    def call(self, request: bytes, timeout: Optional[float] = None) -> bytes: ...
    def close_input(self) -> None: ...
    def wait(self, timeout: Optional[float] = None) -> ExitResult: ...
    def poll(self) -> Optional[ExitResult]: ...
    def kill(self) -> ExitResult: ...
    @property
    def pid(self) -> int: ...
    @property
    def confinement(self) -> ConfinementInForce: ...
    def __enter__(self) -> "Worker": ...
    def __exit__(self, *exc_info: object) -> Literal[False]: ...

class ResultStream:
    def submit(self, requests: Sequence[bytes]) -> None: ...
    def take(self) -> list[Union[bytes, BaseException]]: ...

class Pool:
    def __init__(
        self,
        script: str,
        workers: int = 1,
        *,
        hosts: Optional[Sequence[Tuple[int, Sequence[str]]]] = None,
        deadline: Optional[float] = None,
        requests_per_worker: int = 0,
        memory_limit_kib: int = 0,
        restart_delay: float = 0.01,
        max_restart_delay: float = 5.0,
        grace: float = 1.0,
        pipeline: int = 0,
        safe_to_retry: bool = False,
        **options: Unpack[ProcessOptions],
    ) -> None: ...
    def submit(self, request: bytes) -> concurrent.futures.Future[bytes]: ...
    def call(self, request: bytes) -> bytes: ...
    def _stream(self, ordered: bool) -> ResultStream: ...
    def shutdown(self, *, cancel_queued: bool = False, grace: float = 1.0) -> None: ...
    def figures(self) -> PoolFigures: ...
    @property
    def workers(self) -> int: ...
    @property
    def grace(self) -> float: ...
