"""The stand-in's handoff endpoint.

  POST /api/v1/handoffs   a session handoff with a bearer token:
      an unknown or revoked token (endpoints_device) answers 401;
      a body that is not a JSON object answers 400 {"error": "invalid_request"};
      otherwise the body is recorded with its token and answered with the
      status set by /_standin/handoff_status (201 until one is set):
      201 or 200 with {"handoff": {"id": ..., "session_id": ...}}, any other
      status with {"message": "Handoff refused (HTTP <status>)"}.

Scripted answers (the script control of standin.py) take precedence; with
"through": true the handoff is recorded first.

Control requests (never recorded):

  POST /_standin/handoffs        {"handoffs": [{"token", "body"}, ...]} in the
                                 order posted (the body as sent, parsed)
  POST /_standin/handoff_status  {"status": S} answers later posts with S

State is forgotten on /_standin/reset.
"""

import threading
import uuid

import endpoints_device

_LOCK = threading.Lock()
_RECORDS = []   # {"token", "body"} in posting order
_STATUS = [201]


def _answer(status, value):
    return {"status": status, "body_json": value, "close": True}


class HandoffEndpoints:
    prefix = "/api/v1/handoffs"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        token, refused = endpoints_device.authorize(request, "POST")
        if refused is not None:
            return refused
        body = endpoints_device.json_body(request)
        if body is None:
            return _answer(400, {"error": "invalid_request"})
        with _LOCK:
            _RECORDS.append({"token": token, "body": body})
            status = _STATUS[0]
        if status in (200, 201):
            return _answer(status, {"handoff": {"id": str(uuid.uuid4()), "session_id": body.get("session_id")}})
        return _answer(status, {"message": "Handoff refused (HTTP %d)" % status})

    def control(self, name, request):
        if request.method != "POST":
            return None
        if name == "handoffs":
            with _LOCK:
                return _answer(200, {"handoffs": list(_RECORDS)})
        if name == "handoff_status":
            body = endpoints_device.json_body(request)
            status = body.get("status") if body is not None else None
            if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 599:
                return _answer(400, {"message": "bad control request: status"})
            with _LOCK:
                _STATUS[0] = status
            return _answer(200, {"ok": True})
        return None

    def reset(self):
        with _LOCK:
            _RECORDS.clear()
            _STATUS[0] = 201


FAMILIES = [HandoffEndpoints()]
