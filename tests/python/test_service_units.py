"""The solver service's parts that need no network: problem parsing, result
payloads, the local solve in solver processes, the embedded back-end's
bounds and lifetimes, the route table, signed object URLs and the log's
escaping."""

import asyncio
import gzip
import io
import json
import random
import threading
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from http import HTTPStatus

import pytest
import redis.exceptions
from conftest import random_items
from oracle import reachable, subset_sums
from qernx_service.access_log import escape_for_log, mask_query
from qernx_service.backends.embedded import EmbeddedBackend, solver_processes
from qernx_service.protocol import MAX_TOTAL, Refusal, parse_problem, result_payload
from qernx_service.solver import solve_payload
from qernx_service.state import FAILED, PENDING, REFUSED, UNKNOWN


@pytest.mark.parametrize(
    ("body", "items"),
    [
        (b"[]", []),
        (b"[0]", [0]),
        (b"[3,5,7]", [3, 5, 7]),
        (b"[0,0,10]", [0, 0, 10]),
        (b"[524287]", [524287]),
        (b"[262144,262143]", [262144, 262143]),
        (b"[3, 5]", [3, 5]),
        (b"[3,5]\n", [3, 5]),
        (b"\r\n\t [ 3 ,\n5 ] \n", [3, 5]),
        (b"[ ]", []),
        (b" []", []),
    ],
)
def test_json_arrays_are_read(body, items):
    assert parse_problem(body) == items


@pytest.mark.parametrize("seed", range(3))
def test_json_dumps_of_any_problem_reads_back(seed):
    rng = random.Random(seed)
    items = [rng.choice([0, 1, 9, 10, 99, 100, 4095]) for _ in range(rng.randint(0, 100))]
    for written in (json.dumps(items), json.dumps(items, indent=2) + "\n"):
        assert parse_problem(written.encode()) == items


@pytest.mark.parametrize("seed", range(3))
def test_random_compact_arrays_read_back_as_written(seed):
    rng = random.Random(seed)
    items = [rng.choice([0, 1, 9, 10, 99, 100, 4095]) for _ in range(rng.randint(1, 100))]
    assert parse_problem(("[" + ",".join(map(str, items)) + "]").encode()) == items


@pytest.mark.parametrize(
    ("body", "status"),
    [
        (b"[3 5]", HTTPStatus.BAD_REQUEST),
        (b"[1 2,3]", HTTPStatus.BAD_REQUEST),
        (b"[3,5]\x0b", HTTPStatus.BAD_REQUEST),  # not JSON whitespace
        (b"[3,\xa05]", HTTPStatus.BAD_REQUEST),
        (b"[3,5] x", HTTPStatus.BAD_REQUEST),
        (b"[ , ]", HTTPStatus.BAD_REQUEST),
        (b"[03]", HTTPStatus.BAD_REQUEST),
        (b"[00]", HTTPStatus.BAD_REQUEST),
        (b"[1,01]", HTTPStatus.BAD_REQUEST),
        (b"[1]]", HTTPStatus.BAD_REQUEST),
        (b"[[1]]", HTTPStatus.BAD_REQUEST),
        (b"[]]", HTTPStatus.BAD_REQUEST),
        (b"[1e3]", HTTPStatus.BAD_REQUEST),
        (b"[-1]", HTTPStatus.BAD_REQUEST),
        (b"[1,]", HTTPStatus.BAD_REQUEST),
        (b"[,1]", HTTPStatus.BAD_REQUEST),
        (b"[1,,2]", HTTPStatus.BAD_REQUEST),
        (b"[1.5]", HTTPStatus.BAD_REQUEST),
        (b'["1"]', HTTPStatus.BAD_REQUEST),
        (b"{}", HTTPStatus.BAD_REQUEST),
        (b"", HTTPStatus.BAD_REQUEST),
        (b"[", HTTPStatus.BAD_REQUEST),
        (b"[" + b"9" * 21 + b"]", HTTPStatus.BAD_REQUEST),
        (b"[" + b"9" * 5000 + b"]", HTTPStatus.BAD_REQUEST),
        (b"[524288]", HTTPStatus.UNPROCESSABLE_ENTITY),
        (b"[524287,1]", HTTPStatus.UNPROCESSABLE_ENTITY),
        (b"[18446744073709551615]", HTTPStatus.UNPROCESSABLE_ENTITY),
        (b"[" + b"0," * 524288 + b"0]", HTTPStatus.REQUEST_ENTITY_TOO_LARGE),
    ],
)
def test_anything_but_a_receivable_json_array_is_refused(body, status):
    with pytest.raises(Refusal) as refused:
        parse_problem(body)
    assert refused.value.status == status
    assert refused.value.text


def test_the_total_limit_is_where_results_stop_fitting_65536_bytes():
    assert (MAX_TOTAL // 64 + 1) * 8 == 65536
    assert ((MAX_TOTAL + 1) // 64 + 1) * 8 > 65536


@pytest.mark.parametrize("seed", range(4))
def test_payloads_are_gzip_of_the_little_endian_bitset(seed):
    items = random_items(random.Random(seed), 30, 0, 500)
    words = subset_sums(items)
    raw = gzip.decompress(result_payload(words))
    assert raw[:2] != b"\x1f\x8b" and len(raw) == 8 * len(words)
    assert int.from_bytes(raw, "little") == reachable(items)


def as_int(payload):
    return int.from_bytes(gzip.decompress(payload), "little")


def test_solver_processes_solve_exactly_with_the_local_solver(monkeypatch):
    # The processes must pick the local solver on their own, whatever the parent has.
    monkeypatch.delenv("QERN_KILLSWITCH", raising=False)
    monkeypatch.setenv("QERN_API_URL", "https://127.0.0.1:9")
    rng = random.Random(5)
    problems = [[], [0], [63], [64], [524287], [262144, 262143]]
    problems += [random_items(rng, rng.randint(1, 300), 0, 1500) for _ in range(12)]
    with solver_processes(2) as pool:
        solved = list(pool.map(solve_payload, problems))
    for items, (payload, seconds) in zip(problems, solved):
        raw = gzip.decompress(payload)
        assert len(raw) == 8 * (sum(items) // 64 + 1)
        assert int.from_bytes(raw, "little") == reachable(items)
        assert seconds >= 0


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Harness:
    """An embedded back-end whose solves wait for `gate`; [13] fails."""

    def __init__(self, **bounds):
        self.clock = FakeClock()
        self.gate = threading.Event()
        self.executor = ThreadPoolExecutor(2)
        self.backend = EmbeddedBackend(
            self.executor,
            ttl=60,
            solvers=2,
            solve=self.solve,
            warm=None,
            clock=self.clock,
            **bounds,
        )

    def solve(self, problems):
        assert self.gate.wait(10)
        return [
            "unlucky" if items == [13] else (result_payload(subset_sums(items)), 0.0)
            for items in problems
        ]

    async def settled(self, owner, request_id):
        for _ in range(1000):
            found = await self.backend.lookup(owner, request_id)
            if found != PENDING:
                return found
            await asyncio.sleep(0.01)
        raise AssertionError("never solved")


def run(scenario, **bounds):
    harness = Harness(**bounds)

    async def started():
        await harness.backend.start()
        try:
            await scenario(harness)
        finally:
            harness.gate.set()
            await harness.backend.close()

    try:
        asyncio.run(started())
    finally:
        harness.gate.set()


def test_results_are_pending_until_solved_then_kept_for_their_lifetime():
    async def scenario(h):
        request_id = await h.backend.submit("a", [3, 5])
        assert await h.backend.lookup("a", request_id) == PENDING
        assert await h.backend.object(request_id) is None
        assert await h.backend.queue_depth() == 1
        h.clock.now += 3600  # no lifetime runs while a problem waits
        h.gate.set()
        payload = await h.settled("a", request_id)
        assert as_int(payload) == 297
        assert await h.backend.object(request_id) == payload
        assert await h.backend.queue_depth() == 0
        assert await h.backend.results_held() == (1, len(payload))
        h.clock.now += 59.9
        assert await h.backend.lookup("a", request_id) == payload
        h.clock.now += 0.2
        assert await h.backend.lookup("a", request_id) == UNKNOWN
        assert await h.backend.object(request_id) is None
        assert await h.backend.results_held() == (0, 0)

    run(scenario)


def test_a_result_is_visible_only_to_its_owner_and_failures_are_reported(capsys):
    async def scenario(h):
        h.gate.set()
        request_id = await h.backend.submit("b", [1])
        assert isinstance(await h.settled("b", request_id), bytes)
        assert await h.backend.lookup("a", request_id) == UNKNOWN
        assert await h.backend.lookup("b", "no-such-id") == UNKNOWN
        failed = await h.backend.submit("b", [13])
        assert await h.settled("b", failed) == FAILED
        solved = await h.backend.submit("b", [2])
        assert isinstance(await h.settled("b", solved), bytes)

    run(scenario)
    assert "failed: unlucky" in capsys.readouterr().err


@pytest.mark.parametrize(("queued", "per_key"), [(3, 10), (10, 3), (3, 3)])
def test_queue_bounds_refuse_with_retry_after_and_free_up_once_solved(queued, per_key):
    async def scenario(h):
        for _ in range(min(queued, per_key)):
            await h.backend.submit("a", [1])
        with pytest.raises(Refusal) as refused:
            await h.backend.submit("a", [1])
        expected = HTTPStatus.SERVICE_UNAVAILABLE if queued <= per_key else 429
        assert refused.value.status == expected and refused.value.retry_after > 0
        if per_key < queued:  # another key still has room
            await h.backend.submit("b", [1])
        h.gate.set()
        while await h.backend.queue_depth():
            await asyncio.sleep(0.01)
        await h.backend.submit("a", [1])

    run(scenario, max_queued=queued, max_queued_per_key=per_key)


@pytest.mark.parametrize("kills", [1, 2, 3])
@pytest.mark.parametrize("companions", [0, 6])
def test_a_solver_death_costs_no_other_problem_and_two_refuse_the_one_in_flight(kills, companions):
    killer = [4321, 1]
    deaths = []
    made = []
    gate = threading.Event()

    def solve(problems):
        # A solver "process" dies whenever it holds the killer, `kills` times.
        assert gate.wait(10)
        if killer in problems and len(deaths) < kills:
            deaths.append(list(problems))
            raise BrokenProcessPool("a solver process died")
        return [(result_payload(subset_sums(items)), 0.0) for items in problems]

    def new_executor():
        made.append(ThreadPoolExecutor(1))
        return made[-1]

    backend = EmbeddedBackend(
        None, ttl=60, solvers=2, solve=solve, warm=None, new_executor=new_executor
    )
    rng = random.Random(kills * 10 + companions)
    innocents = [random_items(rng, rng.randint(1, 20), 0, 300) for _ in range(companions)]

    async def settled(owner, request_id):
        for _ in range(1000):
            found = await backend.lookup(owner, request_id)
            if found != PENDING:
                return found
            await asyncio.sleep(0.01)
        raise AssertionError("never solved")

    async def scenario():
        await backend.start()
        try:
            # Queued before any dispatcher runs: one batch holds them all.
            ids = [await backend.submit("a", items) for items in innocents[:3]]
            killer_id = await backend.submit("k", killer)
            ids += [await backend.submit("b", items) for items in innocents[3:]]
            gate.set()
            for request_id, items in zip(ids, innocents):
                owner = "a" if request_id in ids[:3] else "b"
                assert as_int(await settled(owner, request_id)) == reachable(items)
            found = await settled("k", killer_id)
            if kills >= 2:
                assert found == REFUSED
            else:
                assert as_int(found) == reachable(killer)
            later = await backend.submit("c", [5, 9])
            assert as_int(await settled("c", later)) == reachable([5, 9])
            assert await backend.queue_depth() == 0
        finally:
            gate.set()
            await backend.close()

    asyncio.run(scenario())
    assert len(deaths) == min(kills, 2)
    assert len(made) == 2 + len(deaths)  # one per dispatcher, one per death
    # After the first death the killer is tried alone: a second death is its own.
    assert all(batch == [killer] for batch in deaths[1:])
    assert len(deaths[0]) == 1 + companions


def test_the_oldest_results_go_first_beyond_the_memory_bound():
    async def scenario(h):
        h.gate.set()
        ids = []
        for items in ([4000], [4001], [4002], [4003]):
            ids.append(await h.backend.submit("a", items))
            await h.settled("a", ids[-1])
        count, size = await h.backend.results_held()
        assert size <= 2 * len(result_payload(subset_sums([4003]))) + 10
        kept = [await h.backend.lookup("a", i) for i in ids]
        assert kept[:2] == [UNKNOWN, UNKNOWN]
        assert all(isinstance(k, bytes) for k in kept[2:]) and count == 2

    one = len(result_payload(subset_sums([4003])))
    run(scenario, max_result_bytes=2 * one + 10)


def test_identifiers_are_unique_and_url_safe():
    async def scenario(h):
        ids = {await h.backend.submit("a", []) for _ in range(200)}
        assert len(ids) == 200
        assert all(i.replace("-", "").replace("_", "").isalnum() and len(i) >= 20 for i in ids)

    run(scenario, max_queued=1000)


@pytest.mark.parametrize(
    ("text", "logged"),
    [
        ("/v0/result", "/v0/result"),
        ("/a b", "/a\\x20b"),
        ("/a\x01\x1b[31m", "/a\\x01\\x1b[31m"),
        ('/"\\', "/\\x22\\x5c"),
        ("/\x7f\x80", "/\\x7f\\x80"),
    ],
)
def test_the_log_escapes_what_could_forge_or_garble_a_line(text, logged):
    assert escape_for_log(text) == logged


@pytest.mark.parametrize(
    ("query", "masked"),
    [
        ("requestId=abc", "requestId=abc"),
        ("requestId=abc&api_key=k&x=1", "requestId=abc&api_key=***&x=1"),
        ("signature=ff&expires=9", "signature=***&expires=9"),
        ("Token=t&password=p&auth=a", "Token=***&password=***&auth=***"),
        ("key", "key"),
    ],
)
def test_key_like_query_values_are_masked(query, masked):
    assert mask_query(query) == masked


@pytest.mark.parametrize(
    ("url", "logged"),
    [
        ("redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"),
        ("redis://:hunter2-pass@10.0.0.5:6379/0", "redis://:***@10.0.0.5:6379/0"),
        ("redis://app:hunter2-pass@redis.example:6380/3", "redis://app:***@redis.example:6380/3"),
        ("rediss://:p%40ss@[::1]:6379/0", "rediss://:***@[::1]:6379/0"),
        ("redis://user@host:6379", "redis://user@host:6379"),
    ],
)
def test_a_redis_password_never_reaches_the_log(url, logged):
    from qernx_service.cli import without_password

    assert without_password(url) == logged


@pytest.mark.parametrize(
    ("target", "logged"),
    [
        ("/v0/result?requestId=a&token=t0p", "/v0/result?requestId=a&token=***"),
        ("/x y?signature=s\x01", "/x\\x20y?signature=***"),
        ("/v0/result", "/v0/result"),
        ("", ""),
    ],
)
def test_a_logged_target_is_masked_then_escaped(target, logged):
    from qernx_service.access_log import log_target

    assert log_target(target) == logged


@pytest.mark.parametrize(
    ("line", "logged"),
    [
        ("GET /v0/result?requestId=k3y-One 404", "GET /v0/result?requestId=*** 404"),
        ("GET /v0/result?requestId=k3y%2DOne 404", "GET /v0/result?requestId=*** 404"),
        ("GET /%6b%33%79%2d%4f%6e%65/x 404", "GET /***/x 404"),
        ("GET /a?x=k3y%2FTw%3D%3Do 404", "GET /a?x=*** 404"),
        ("GET /a?x=k3y/Tw%3D%3Do&y=2 404", "GET *** 404"),
        ("GET /a?x=k3y-On%65s 404", "GET /a?x=*** 404"),
        ("GET /a?x=%25k3y 404", "GET /a?x=%25k3y 404"),
    ],
)
def test_keys_never_reach_the_log_even_percent_encoded(line, logged):
    from qernx_service.access_log import without_keys

    assert without_keys(line, ["k3y-One", "k3y/Tw==o"]) == logged


def test_the_service_is_its_own_distribution_and_the_client_ships_none_of_it():
    from importlib import metadata

    client_files = [str(f) for f in metadata.files("qernx") or []]
    assert client_files and not any("qernx_service" in f for f in client_files)
    service = metadata.distribution("qernx-service")
    assert any(r.split()[0] == "qernx" for r in service.requires or [])
    assert any(f.name == "qernx-service" for f in service.entry_points)


class StubBackend:
    """Holds one solved problem, "solved-1", owned by whoever submits."""

    def __init__(self):
        self.owner = None

    async def start(self):
        pass

    async def close(self):
        pass

    async def healthy(self):
        return True

    async def signing_key(self, generated):
        return generated

    async def submit(self, owner, items, body):
        self.owner = owner
        return "solved-1"

    async def lookup(self, owner, request_id):
        return b"payload" if request_id == "solved-1" and owner == self.owner else UNKNOWN

    async def object(self, request_id):
        return b"payload" if request_id == "solved-1" else None

    async def queue_depth(self):
        return 0

    async def results_held(self):
        return None


APP_KEY = "unit-key-0c1d"


def asgi_request(app, method, target, body=b"", key=APP_KEY, host=True):
    """One request through the application; its status, headers and body."""
    path, _, query = target.partition("?")
    headers = [(b"host", b"localhost")] if host else []
    if key is not None:
        headers.append((b"x-api-key", key.encode()))
    scope = {
        "type": "http",
        "http_version": "1.1",
        "method": method,
        "path": path,
        "raw_path": path.encode(),
        "query_string": query.encode(),
        "headers": headers,
        "client": ("127.0.0.1", 40000),
    }
    sent = []

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    async def send(message):
        sent.append(message)

    asyncio.run(app(scope, receive, send))
    assert [m["type"] for m in sent] == ["http.response.start", "http.response.body"]
    return sent[0]["status"], dict(sent[0]["headers"]), sent[1]["body"]


def start_app(app):
    events = iter([{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}])
    sent = []

    async def receive():
        return next(events)

    async def send(message):
        sent.append(message["type"])

    asyncio.run(app({"type": "lifespan"}, receive, send))
    assert sent == ["lifespan.startup.complete", "lifespan.shutdown.complete"]


def make_app(redirect, clock=lambda: 1_000_000.0, log=None):
    from qernx_service.app import ServiceApp

    return ServiceApp(StubBackend(), [APP_KEY], redirect, log=log or io.StringIO(), clock=clock)


ROUTED = [
    # redirect, method, target, status, Allow, label in the metrics
    (False, "POST", "/v0/app/sspu", 200, None, "submit"),
    (False, "GET", "/v0/app/sspu", 405, "POST", "submit"),
    (False, "HEAD", "/v0/app/sspu", 405, "POST", "submit"),
    (False, "GET", "/v0/result?requestId=nobody", 404, None, "result"),
    (False, "POST", "/v0/result", 405, "GET, HEAD", "result"),
    (False, "HEAD", "/healthz", 200, None, "healthz"),
    (False, "PUT", "/healthz", 405, "GET, HEAD", "healthz"),
    (False, "GET", "/healthz/", 404, None, "other"),
    (False, "GET", "/metrics", 200, None, "metrics"),
    (False, "DELETE", "/metrics", 405, "GET, HEAD", "metrics"),
    (False, "GET", "/v0/objects/solved-1", 404, None, "other"),
    (False, "GET", "/", 404, None, "other"),
    (True, "GET", "/v0/objects/solved-1", 403, None, "object"),
    (True, "GET", "/v0/objects/", 403, None, "object"),
    (True, "POST", "/v0/objects/solved-1", 405, "GET, HEAD", "object"),
    (True, "GET", "/v0/objects", 404, None, "other"),
    (True, "GET", "/v0/objectsx/solved-1", 404, None, "other"),
    (True, "PATCH", "/v0/app/sspu", 405, "POST", "submit"),
]


@pytest.mark.parametrize(("redirect", "method", "target", "status", "allow", "label"), ROUTED)
def test_each_path_has_one_route_for_dispatch_405_answers_and_metrics(
    redirect, method, target, status, allow, label
):
    log = io.StringIO()
    app = make_app(redirect, log=log)
    answered, headers, _ = asgi_request(app, method, target, body=b"[1,2]")
    assert answered == status
    assert headers.get(b"allow") == (None if allow is None else allow.encode())
    counted = {
        (sample.labels["route"], sample.labels["status"]): sample.value
        for metric in app.metrics.registry.collect()
        if metric.name == "qernx_requests"
        for sample in metric.samples
        if sample.name == "qernx_requests_total"
    }
    assert counted == {(label, str(status)): 1.0}
    logged = log.getvalue().splitlines()
    assert len(logged) == 1 and f" {method} {target} {status} " in logged[0]


@pytest.mark.parametrize("path", ["/healthz", "/nowhere", "/v0/app/sspu"])
def test_unreadable_framing_is_refused_before_routing_and_labelled_by_path(path):
    app = make_app(False)
    status, headers, body = asgi_request(app, "GET", path, host=False)
    assert (status, headers[b"connection"], body) == (
        400,
        b"close",
        b'{"message":"Host header missing"}',
    )
    label = {"/healthz": "healthz", "/v0/app/sspu": "submit"}.get(path, "other")
    assert (
        app.metrics.registry.get_sample_value(
            "qernx_requests_total", {"route": label, "status": "400"}
        )
        == 1.0
    )


@pytest.mark.parametrize(
    ("tamper", "status"),
    [
        (lambda url: url, 200),
        (lambda url: url.replace("solved-1", "solved-2"), 403),
        (lambda url: url[:-1] + ("0" if url[-1] != "0" else "1"), 403),
        (lambda url: url.replace("expires=", "expires=1"), 403),
        (lambda url: url.split("&")[0], 403),
    ],
    ids=["as given", "other object", "signature changed", "expiry changed", "no signature"],
)
def test_results_redirect_to_signed_object_urls_that_refuse_any_change(tamper, status):
    app = make_app(True)
    start_app(app)
    asgi_request(app, "POST", "/v0/app/sspu", body=b"[1]")
    found, headers, body = asgi_request(app, "GET", "/v0/result?requestId=solved-1")
    location = headers[b"location"].decode()
    assert found == 302 and body == b'{"location":"' + location.encode() + b'"}'
    answered, _, payload = asgi_request(app, "GET", tamper(location), key=None)
    assert answered == status
    assert (payload == b"payload") == (status == 200)


@pytest.mark.parametrize(("elapsed", "status"), [(0.0, 200), (3600.0, 200), (3601.0, 403)])
def test_object_urls_expire_after_their_lifetime(elapsed, status):
    now = [1_000_000.0]
    app = make_app(True, clock=lambda: now[0])
    start_app(app)
    asgi_request(app, "POST", "/v0/app/sspu", body=b"[1]")
    _, headers, _ = asgi_request(app, "GET", "/v0/result?requestId=solved-1")
    now[0] += elapsed
    assert asgi_request(app, "GET", headers[b"location"].decode(), key=None)[0] == status


class FakeTransport:
    """Just enough of a transport for uvicorn's protocol to begin and end."""

    def __init__(self):
        self.closed = False

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 40000), "sockname": ("127.0.0.1", 8443)}.get(
            name, default
        )

    def is_closing(self):
        return self.closed

    def close(self):
        self.closed = True

    def set_protocol(self, protocol):
        pass

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass


@pytest.mark.parametrize("made", [False, True], ids=["lost before made", "made then lost"])
def test_the_http_protocol_ends_whether_or_not_it_began(made):
    """A connection can be lost between its TLS handshake and the gate's
    hand-over: the TLS layer then reports the loss to an HTTP protocol that
    never began, which must give back nothing and raise nothing."""
    from qernx_service.uvicorn_server import Admission, make_config
    from uvicorn.server import ServerState

    app = make_app(redirect=False)
    admission = Admission(100, 10, app, descriptor_limit=1 << 16)

    async def run():
        config = make_config(app, None, 16, admission, 30.0, 5.0)
        state = ServerState()
        protocol = config.http_protocol_class(
            config=config, server_state=state, app_state={}, _loop=asyncio.get_running_loop()
        )
        transport = FakeTransport()
        if made:
            protocol.connection_made(transport)
            assert protocol in state.connections
        protocol.connection_lost(None)
        assert protocol not in state.connections
        assert transport.closed == made

    asyncio.run(run())


@pytest.mark.parametrize(
    "answer",
    [
        "OOM command not allowed when used memory > 'maxmemory'.",
        "READONLY You can't write against a read only replica.",
        "MISCONF Redis is configured to save RDB snapshots",
        "ERR unknown command 'XFOO'",
        # redis-py counts these among connection errors: Redis did answer.
        "LOADING Redis is loading the dataset in memory",
        "WRONGPASS invalid username-password pair",
        "NOAUTH Authentication required.",
    ],
)
def test_a_worker_logs_redis_answers_in_redis_words(answer):
    from qernx_service.worker import describe
    from redis._parsers.base import BaseParser

    error = BaseParser.parse_error(answer)  # as redis-py reads it off the wire
    assert describe(error) == f"Redis answered: {answer}"


@pytest.mark.parametrize(
    "error",
    [
        ConnectionRefusedError(111, "Connection refused"),
        redis.exceptions.ConnectionError("Error 111 connecting to 127.0.0.1:9."),
        redis.exceptions.TimeoutError("Timeout reading from socket"),
    ],
)
def test_a_worker_says_cannot_reach_only_when_redis_did_not_answer(error):
    from qernx_service.worker import describe

    assert describe(error) == f"cannot reach Redis: {error}"
