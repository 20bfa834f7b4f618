"""The stand-in's task and session endpoints: what the service holds before a
capture (the task a capture is filed under, the session's capture settings
and its saved context).

Every request needs a valid bearer token (endpoints_device); an unknown or
revoked one answers 401.

  GET /api/v1/tasks/<handle>
      200 {"handle": H, "markdown": M, "decisions": D} for a handle set under
      the token with POST /_standin/task (the handle compared after
      percent-decoding); 404 {"message": "Task not found"} otherwise.
  GET /api/v1/sessions/<id>?agent=A[&repository=R][&branch=B]
      200 with the settings set for (token, id), else
      {"target": {"captured": true, "capture_after": null},
       "last_captured_turn": 0}.
  GET /api/v1/sessions/<id>/recorded?agent=A[&repository=..&branch=..&task=..&project=..]
      200 with the context set for (token, id), else a complete valid
      answer: no progress, no decisions, revision contract 1 without
      snapshots, candidate contract 1 and a delivery target of contract 1.

Control requests (never recorded):

  POST /_standin/task {"token": T, "handle": H, "markdown": M, "decisions": D}
       sets the task record under the token.
  POST /_standin/session {"token": T, "session": S, "settings": {...},
                          "recorded": {...}}
       replaces either answer (any JSON value, sent as it is) for the
       session; a member left out keeps its answer.

A token not known yet becomes a valid one. Other statuses are scripted with
/_standin/script. State is forgotten on /_standin/reset.
"""

import copy
import json
import threading
from urllib.parse import unquote, urlsplit

import endpoints_device

_LOCK = threading.Lock()
_TASKS = {}     # (token, handle) -> task record
_SESSIONS = {}  # (token, session id) -> {"settings": .., "recorded": ..}

DEFAULT_SETTINGS = {"target": {"captured": True, "capture_after": None}, "last_captured_turn": 0}

DEFAULT_RECORDED = {
    "progress": None,
    "decisions": [],
    "revision_contract": 1,
    "revision_snapshots": [],
    "revision_coverage": {"limit": 25, "omitted_numbers": [], "scope_limited": False, "has_more": False},
    "candidate_contract": 1,
    "delivery_target": {"contract": 1, "project_id": "standin-project", "device_id": "standin-device",
                        "task_id": None},
}


def _answer(status, value):
    return {"status": status, "body_json": value}


def _json_body(request):
    try:
        value = json.loads(request.body.decode("utf-8"))
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _signed_in_get(request):
    """(token, None) for a GET with a valid bearer token, else (token, the
    405 or 401 answer)."""
    if request.method != "GET":
        return None, _answer(405, {"message": "Method not allowed"})
    token, account = endpoints_device.account_for(request)
    if account is None or "revoked" in account:
        return token, endpoints_device.unauthorized(account)
    return token, None


def _control_body(request, keys):
    """The control request's object when the keys hold texts (the token then
    becomes a valid one), else None."""
    body = _json_body(request)
    if body is None or not all(isinstance(body.get(key), str) for key in keys):
        return None
    _, account = endpoints_device.account_for_token(body["token"])
    if account is None:
        endpoints_device.register_account(body["token"], {})
    return body


def task_record(token, handle):
    """The task set for the token and handle, or None (the link endpoint
    answers from the same record)."""
    with _LOCK:
        record = _TASKS.get((token, handle))
        return copy.deepcopy(record) if record is not None else None


class TaskEndpoints:
    prefix = "/api/v1/tasks/"

    def answer(self, request):
        path = urlsplit(request.path).path
        handle = path[len(self.prefix):]
        if not handle or "/" in handle:
            return None
        token, refusal = _signed_in_get(request)
        if refusal is not None:
            return refusal
        record = task_record(token, unquote(handle))
        if record is None:
            return _answer(404, {"message": "Task not found"})
        return _answer(200, record)

    def control(self, name, request):
        if name != "task" or request.method != "POST":
            return None
        body = _control_body(request, ("token", "handle"))
        if body is None:
            return _answer(400, {"message": "bad control request: token and handle are needed"})
        record = {"handle": body["handle"], "markdown": body.get("markdown", ""),
                  "decisions": body.get("decisions", [])}
        with _LOCK:
            _TASKS[(body["token"], body["handle"])] = record
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _TASKS.clear()


class SessionEndpoints:
    prefix = "/api/v1/sessions/"

    def answer(self, request):
        path = urlsplit(request.path).path
        parts = path[len(self.prefix):].split("/")
        if len(parts) == 1 and parts[0]:
            member = "settings"
        elif len(parts) == 2 and parts[0] and parts[1] == "recorded":
            member = "recorded"
        else:
            return None
        token, refusal = _signed_in_get(request)
        if refusal is not None:
            return refusal
        with _LOCK:
            stored = _SESSIONS.get((token, unquote(parts[0])), {})
            if member in stored:
                return _answer(200, copy.deepcopy(stored[member]))
        return _answer(200, copy.deepcopy(DEFAULT_SETTINGS if member == "settings" else DEFAULT_RECORDED))

    def control(self, name, request):
        if name != "session" or request.method != "POST":
            return None
        body = _control_body(request, ("token", "session"))
        if body is None:
            return _answer(400, {"message": "bad control request: token and session are needed"})
        with _LOCK:
            stored = _SESSIONS.setdefault((body["token"], body["session"]), {})
            for member in ("settings", "recorded"):
                if member in body:
                    stored[member] = body[member]
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _SESSIONS.clear()


FAMILIES = [TaskEndpoints(), SessionEndpoints()]
