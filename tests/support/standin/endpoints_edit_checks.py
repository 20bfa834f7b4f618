"""The stand-in's edit-check report endpoint.

  POST /api/v1/edit_checks   one repository's edit-check counters with a
      bearer token: an unknown or revoked token (endpoints_device) answers
      401; a body that is not a JSON object answers 400
      {"error": "invalid_request"}; otherwise the body is recorded with its
      token and answered with the status set by /_standin/edit_checks_status
      (200 until one is set) and {"ok": true} (201 and 200) or
      {"message": "Edit checks refused (HTTP <status>)"} (any other status).

Scripted answers (the script control of standin.py) take precedence.

Control requests (never recorded):

  POST /_standin/edit_checks         {"edit_checks": [{"token", "body"}, ...]}
                                     in the order posted (the body as sent)
  POST /_standin/edit_checks_status  {"status": S} answers later posts with S

State is forgotten on /_standin/reset.
"""

import threading

import endpoints_device

_LOCK = threading.Lock()
_RECORDS = []   # {"token", "body"} in posting order
_STATUS = [200]


def _answer(status, value):
    return {"status": status, "body_json": value, "close": True}


class EditCheckEndpoints:
    prefix = "/api/v1/edit_checks"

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
            return _answer(status, {"ok": True})
        return _answer(status, {"message": "Edit checks refused (HTTP %d)" % status})

    def control(self, name, request):
        if request.method != "POST":
            return None
        if name == "edit_checks":
            with _LOCK:
                return _answer(200, {"edit_checks": list(_RECORDS)})
        if name == "edit_checks_status":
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
            _STATUS[0] = 200


FAMILIES = [EditCheckEndpoints()]
