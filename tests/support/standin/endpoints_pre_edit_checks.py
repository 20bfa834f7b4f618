"""The stand-in's pre-edit check endpoint.

  POST /api/v1/pre_edit_checks   whether Codex may write the files of one
      repository, with a bearer token:
      an unknown or revoked token (endpoints_device) answers 401;
      a body that is not a JSON object answers 400 {"error": "invalid_request"};
      otherwise the body is recorded with its token and answered with the
      answer set by /_standin/pre_edit_checks_answer; until one is set,
      200 {"version": 1, "status": "allow"}.

Scripted answers (the script control of standin.py) take precedence (delays,
invalid JSON, dropped connections); with "through": true the request is
recorded first.

Control requests (never recorded):

  POST /_standin/pre_edit_checks          {"requests": [{"token", "body"}, ...]}
                                          in the order posted (the body parsed)
  POST /_standin/pre_edit_checks_answer   {"status": S (optional, 200),
                                           "body": any JSON value} answers
                                          later posts with S and the body as
                                          given, e.g. {"version": 1, "status":
                                          "deny", "reason": ..., "action":
                                          "refresh", "pre_edit_challenge": ...,
                                          "workspace": ...}

State is forgotten on /_standin/reset.
"""

import threading

import endpoints_device

_LOCK = threading.Lock()
_RECORDS = []  # {"token", "body"} in posting order
_ALLOW = {"version": 1, "status": "allow"}
_ANSWER = [200, _ALLOW]


def _answer(status, value):
    return {"status": status, "body_json": value, "close": True}


class PreEditCheckEndpoints:
    prefix = "/api/v1/pre_edit_checks"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        token, refused = endpoints_device.authorize(request, "POST")
        if refused is not None:
            return refused
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict):
            return _answer(400, {"error": "invalid_request"})
        with _LOCK:
            _RECORDS.append({"token": token, "body": body})
            status, value = _ANSWER
        return _answer(status, value)

    def control(self, name, request):
        if request.method != "POST":
            return None
        if name == "pre_edit_checks":
            with _LOCK:
                return _answer(200, {"requests": list(_RECORDS)})
        if name == "pre_edit_checks_answer":
            body = endpoints_device.json_body(request)
            if not isinstance(body, dict) or "body" not in body:
                return _answer(400, {"message": "bad control request: body"})
            status = body.get("status", 200)
            if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
                return _answer(400, {"message": "bad control request: status"})
            with _LOCK:
                _ANSWER[0] = status
                _ANSWER[1] = body["body"]
            return _answer(200, {"ok": True})
        return None

    def reset(self):
        with _LOCK:
            _RECORDS.clear()
            _ANSWER[0] = 200
            _ANSWER[1] = _ALLOW


FAMILIES = [PreEditCheckEndpoints()]
