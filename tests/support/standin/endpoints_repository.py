"""The stand-in's repository routing endpoint.

  GET /api/v1/repository?remote=R   with a bearer token:
      an unknown or revoked token (endpoints_device) answers 401; otherwise
      the state set for (token, R), else for (token, "*"), decides:
        listed      200 {"repository": R, "listed": true, "captured": true,
                         "project": P, "pre_edit_policy": {"enabled": E}}
        not_listed  200 {"repository": R, "listed": false, "captured": false,
                         "project": null}  (also when nothing was set)
        captured    200 {"repository": R, "captured": true, "project": P}
                    (an older service's answer: no "listed")
        unauthorized 401 {"message": M}
        error       500 {"message": M}

Control request (never recorded):

  POST /_standin/repository {"token": T, "remote": R or "*", "state": S,
                             "project": P, "pre_edit": E, "message": M}
       sets the state; a token not known yet becomes a valid one.

State is kept per token and forgotten on /_standin/reset.
"""

import threading

import endpoints_device

_LOCK = threading.Lock()
_STATES = {}  # (token, remote or "*") -> control body

STATES = ("listed", "not_listed", "captured", "unauthorized", "error")


def _answer(status, value):
    return {"status": status, "body_json": value}


def is_listed(token, remote):
    """Whether the routing lists the repository for the token."""
    with _LOCK:
        state = _STATES.get((token, remote)) or _STATES.get((token, "*")) or {}
    return state.get("state") in ("listed", "captured")


class RepositoryEndpoints:
    prefix = "/api/v1/repository"

    def answer(self, request):
        asked = endpoints_device.signed_in_get(request, self.prefix)
        if asked is None:
            return None
        token, query, refused = asked
        if refused is not None:
            return refused
        remote = (query.get("remote") or [""])[0]
        with _LOCK:
            state = _STATES.get((token, remote)) or _STATES.get((token, "*")) or {"state": "not_listed"}
        kind = state.get("state")
        project = state.get("project")
        if kind == "listed":
            return _answer(200, {"repository": remote, "listed": True, "captured": True, "project": project,
                                 "pre_edit_policy": {"enabled": bool(state.get("pre_edit"))}})
        if kind == "captured":
            return _answer(200, {"repository": remote, "captured": True, "project": project})
        if kind == "unauthorized":
            return _answer(401, {"message": state.get("message") or endpoints_device.UNKNOWN_TOKEN_MESSAGE})
        if kind == "error":
            return _answer(500, {"message": state.get("message") or "Internal error"})
        return _answer(200, {"repository": remote, "listed": False, "captured": False, "project": None})

    def control(self, name, request):
        if name != "repository" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if (not isinstance(body, dict) or not isinstance(body.get("token"), str)
                or not isinstance(body.get("remote"), str) or body.get("state") not in STATES):
            return _answer(400, {"message": "bad control request: token, remote and state are needed"})
        token = body["token"]
        endpoints_device.ensure_account(token)
        with _LOCK:
            _STATES[(token, body["remote"])] = body
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _STATES.clear()


FAMILIES = [RepositoryEndpoints()]
