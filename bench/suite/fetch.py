"""Plain HTTP GETs on loopback for the checks around the timed runs."""

import urllib.request

# The companion answers only requests for its own host from a known web origin.
COMPANION = "http://127.0.0.1:41485"
GATE = {"Host": "127.0.0.1:41485", "Origin": "http://127.0.0.1:8085"}
# Straight to loopback, whatever proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def get(url, headers=None):
    """The status and body of a GET; raises OSError when it fails or answers 400 or above."""
    request = urllib.request.Request(url, headers=headers or {})
    with OPENER.open(request, timeout=30) as reply:
        return reply.status, reply.read()


def answers(url, headers=None):
    try:
        get(url, headers)
        return True
    except OSError:
        return False
