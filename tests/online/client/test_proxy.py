"""The proxy libcurl would take from https_proxy and no_proxy is read when the
call is made, on the caller's thread, like the QERN_ settings: a proxy that
refuses every connection fails the solve unless no_proxy exempts the host,
and what the environment says after the call does not reach the solve."""

import base64
import socket
import subprocess
import time

import pytest
from conftest import API_KEY, PLAIN_ENV, free_port
from oracle import subset_sums as oracle

ITEMS = [3, 5, 70]


def check(outcome, proxy, exact, background):
    """The solve is exact, or it failed on the proxy: libcurl's trace shows the
    proxy's port tried, and the failure is the blocking call's ConnectionError
    or a background call's None."""
    if exact:
        assert outcome.result == repr(oracle(ITEMS))
        return
    assert outcome.result == ("None" if background else REFUSED)
    assert f"127.0.0.1:{proxy.rsplit(':', 1)[1]}" in outcome.stdout + outcome.stderr


REFUSED = "ConnectionError('Submit problem curl failed with 7')"


@pytest.fixture
def dead_proxy():
    """A proxy URL on 127.0.0.1 whose port is bound but never listened on:
    every connection to it is refused."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    yield f"http://127.0.0.1:{holder.getsockname()[1]}"
    holder.close()


CHANGED_AFTER_THE_CALL = """
import os, queue, qernx
box = queue.Queue()
qernx.complete_subset_sum_async(ITEMS, box.put)
os.environ.update(NEW)
for name in OLD:
    os.environ.pop(name, None)
print(repr(box.get(timeout=TIMEOUT)))
"""


@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
@pytest.mark.parametrize(
    ("variables", "exempt"),
    [
        ({"https_proxy": "PROXY"}, False),
        ({"HTTPS_PROXY": "PROXY"}, False),
        ({"all_proxy": "PROXY"}, False),
        ({"https_proxy": "PROXY", "no_proxy": "localhost,127.0.0.1"}, True),
        ({"ALL_PROXY": "PROXY", "NO_PROXY": "localhost"}, True),
        ({"https_proxy": "PROXY", "no_proxy": "*"}, True),
        # An empty variable counts as unset, as in libcurl's own lookup.
        ({"https_proxy": "", "HTTPS_PROXY": "PROXY"}, False),
        ({"https_proxy": "PROXY", "no_proxy": "", "NO_PROXY": "localhost"}, True),
    ],
    ids=[
        "https_proxy",
        "HTTPS_PROXY",
        "all_proxy",
        "no_proxy",
        "NO_PROXY",
        "no_proxy=*",
        "empty https_proxy",
        "empty no_proxy",
    ],
)
def test_a_refusing_proxy_fails_the_solve_unless_the_host_is_exempt(
    scenario, solve_online, dead_proxy, variables, exempt, background
):
    server = scenario("ready")
    env = {name: value.replace("PROXY", dead_proxy) for name, value in variables.items()}
    outcome = solve_online(ITEMS, server.origin, background=background, **env)
    check(outcome, dead_proxy, exempt, background)


@pytest.mark.parametrize(
    ("at_call", "afterwards", "expected"),
    [
        ({}, {"https_proxy": "PROXY"}, "exact"),
        ({"https_proxy": "PROXY"}, {}, "refused"),
        ({"https_proxy": "PROXY", "no_proxy": "localhost"}, {"no_proxy": ""}, "exact"),
    ],
    ids=["proxy set after", "proxy removed after", "exemption removed after"],
)
def test_a_background_solve_keeps_the_proxy_of_its_call(
    scenario, solve_online, dead_proxy, at_call, afterwards, expected
):
    server = scenario("ready")
    env = {name: value.replace("PROXY", dead_proxy) for name, value in at_call.items()}
    new = {name: value.replace("PROXY", dead_proxy) for name, value in afterwards.items()}
    code = CHANGED_AFTER_THE_CALL.replace("NEW", repr(new)).replace(
        "OLD", repr(sorted(set(at_call) - set(afterwards)))
    )
    outcome = solve_online(ITEMS, server.origin, code=code, **env)
    check(outcome, dead_proxy, expected == "exact", background=True)


class TinyProxy:
    """Debian's tinyproxy on a free port of 127.0.0.1, asking for a user and
    password, logging every request to a file."""

    USER, PASSWORD = "puser", "Proxy-Pw-123"

    def __init__(self, folder):
        self.port = free_port()
        self.log_path = folder / "tinyproxy.log"
        config = folder / "tinyproxy.conf"
        config.write_text(
            "User nobody\nGroup nogroup\n"
            f"Port {self.port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
            "LogLevel Info\nMaxClients 20\n"
            f"BasicAuth {self.USER} {self.PASSWORD}\n"
        )
        # In the foreground it logs to its standard error, a file opened here
        # (it runs as nobody, who may not open files in the test's folder).
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                ["tinyproxy", "-d", "-c", str(config)],
                stdout=log,
                stderr=subprocess.STDOUT,
                env=PLAIN_ENV,
            )
        deadline = time.monotonic() + 20
        while True:
            assert self.process.poll() is None, "tinyproxy stopped"
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "tinyproxy did not start"
                time.sleep(0.05)
        self.url = f"http://{self.USER}:{self.PASSWORD}@127.0.0.1:{self.port}"

    def connects(self):
        return self.log_path.read_text().count("CONNECT localhost:")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)


@pytest.fixture
def tinyproxy(tmp_path):
    proxy = TinyProxy(tmp_path)
    yield proxy
    proxy.stop()


# Through a real proxy that asks for credentials: the answers are exact, every
# transfer is a CONNECT through it, and the trace shows neither the password
# nor its base64 in the Proxy-Authorization header, nor the API key.
@pytest.mark.parametrize("background", [False, True], ids=["blocking", "background"])
def test_solves_through_a_real_proxy_never_show_its_credentials(
    scenario, solve_online, tinyproxy, background
):
    server = scenario("ready", not_ready=1)
    outcome = solve_online(ITEMS, server.origin, background=background, https_proxy=tinyproxy.url)
    assert outcome.result == repr(oracle(ITEMS))
    assert tinyproxy.connects() == 1  # the submission and two polls, through one tunnel
    printed = outcome.stdout + outcome.stderr
    assert "Proxy-Authorization: ***" in printed
    secret = base64.b64encode(f"{tinyproxy.USER}:{tinyproxy.PASSWORD}".encode()).decode()
    assert secret not in printed and tinyproxy.PASSWORD not in printed
    assert API_KEY not in printed
