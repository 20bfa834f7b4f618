"""The stand-in's setup (first-use evidence) and deploy endpoints.

  GET /api/v1/setup?remote=R   with a bearer token:
      an unknown or revoked token (endpoints_device) answers 401; otherwise
      the answer set for (token, R), else for (token, "*"), is sent with its
      status; with none set the answer is
        200 {"setup_contract": 1, "repository": R, "agents": {}}
      (no scope, workspace or project: what a sign-in from the environment
      with a project-less binding accepts).

  POST /api/v1/deploys {"repository", "environment", "sha", "branch",
                        "commits", "tool"}   with a bearer token:
      an unknown or revoked token answers 401; otherwise the answer set for
      the token, else
        201 {"deploy": {"environment": E, "sha": S, "pull_requests": []}}
      with E and S taken from the request body. The body itself is in the
      stand-in's request records.

Control requests (never recorded):

  POST /_standin/setup {"token": T, "remote": R or "*", "status": N,
                        "body": B}
       sets the setup answer: status N (200 when left out) and the JSON
       body B (any value; an empty object when left out).
  POST /_standin/deploys {"token": T, "status": N, "body": B,
                          "deploy": D, "message": M}
       sets the deploy answer: status N (201 when left out) and the body B
       when given; else {"deploy": D} when D is given (any value); else
       {"message": M} when M is given; else the default body.

A token not known yet becomes a valid one. State is forgotten on
/_standin/reset.
"""

import threading

import endpoints_device

_LOCK = threading.Lock()
_SETUP = {}    # (token, remote or "*") -> {"status", "body"}
_DEPLOYS = {}  # token -> control body


def _answer(status, value):
    return {"status": status, "body_json": value}


def _status(body, default):
    status = body.get("status", default)
    return status if isinstance(status, int) else default


class SetupEndpoints:
    prefix = "/api/v1/setup"

    def answer(self, request):
        asked = endpoints_device.signed_in_get(request, self.prefix)
        if asked is None:
            return None
        token, query, refused = asked
        if refused is not None:
            return refused
        remote = (query.get("remote") or [""])[0]
        with _LOCK:
            held = _SETUP.get((token, remote)) or _SETUP.get((token, "*"))
        if held is None:
            return _answer(200, {"setup_contract": 1, "repository": remote, "agents": {}})
        return _answer(held["status"], held["body"])

    def control(self, name, request):
        if name != "setup" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if (not isinstance(body, dict) or not isinstance(body.get("token"), str)
                or not isinstance(body.get("remote"), str)):
            return _answer(400, {"message": "bad control request: token and remote are needed"})
        endpoints_device.ensure_account(body["token"])
        with _LOCK:
            _SETUP[(body["token"], body["remote"])] = {"status": _status(body, 200), "body": body.get("body", {})}
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _SETUP.clear()


class DeployEndpoints:
    prefix = "/api/v1/deploys"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        token, refused = endpoints_device.authorize(request, "POST")
        if refused is not None:
            return refused
        sent = endpoints_device.json_body(request)
        sent = sent if isinstance(sent, dict) else {}
        with _LOCK:
            held = _DEPLOYS.get(token)
        if held is None:
            return _answer(201, {"deploy": {"environment": sent.get("environment"), "sha": sent.get("sha"),
                                            "pull_requests": []}})
        status = _status(held, 201)
        if "body" in held:
            return _answer(status, held["body"])
        if "deploy" in held:
            return _answer(status, {"deploy": held["deploy"]})
        if "message" in held:
            return _answer(status, {"message": held["message"]})
        return _answer(status, {"deploy": {"environment": sent.get("environment"), "sha": sent.get("sha"),
                                           "pull_requests": []}})

    def control(self, name, request):
        if name != "deploys" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("token"), str):
            return _answer(400, {"message": "bad control request: token is needed"})
        endpoints_device.ensure_account(body["token"])
        with _LOCK:
            _DEPLOYS[body["token"]] = body
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _DEPLOYS.clear()


FAMILIES = [SetupEndpoints(), DeployEndpoints()]
