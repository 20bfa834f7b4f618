"""One shape shared by the stand-in's simple POST endpoints: each accepted
request is recorded with its bearer token, and the status of later answers is
set per test through a control request.

A family made from RecordedPosts answers POST <prefix>:
  an unknown or revoked token (endpoints_device) answers 401;
  a body that is not a JSON object, or that accepts() refuses, answers 400
  {"error": "invalid_request"};
  otherwise the body is recorded with its token and reply(status, body) gives
  the answer for the status in force.

Control requests (never recorded):
  POST /_standin/<records_control>  {<records_key>: [{"token", "body"}, ...]}
                                    in the order posted
  POST /_standin/<status_control>   {"status": S} answers later posts with S
and whatever extra_control() answers. State is forgotten on /_standin/reset.
"""

import threading

import endpoints_device


def answer(status, value):
    return {"status": status, "body_json": value}


def valid_status(value):
    return isinstance(value, int) and not isinstance(value, bool) and 100 <= value <= 599


class RecordedPosts:
    prefix = None            # the endpoint's path
    records_control = None   # the control name listing the records
    records_key = "requests"
    status_control = None    # the control name setting the status
    default_status = 200

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.status = self.default_status

    def accepts(self, body):
        return True

    def reply(self, status, body):
        raise NotImplementedError

    def extra_control(self, name, request):
        return None

    def forget(self):
        """Forgets what a subclass keeps beside the records (under the lock)."""

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        token, refused = endpoints_device.authorize(request, "POST")
        if refused is not None:
            return refused
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or not self.accepts(body):
            return answer(400, {"error": "invalid_request"})
        with self.lock:
            self.records.append({"token": token, "body": body})
            status = self.status
        return self.reply(status, body)

    def control(self, name, request):
        if request.method != "POST":
            return None
        if name == self.records_control:
            with self.lock:
                return answer(200, {self.records_key: list(self.records)})
        if name == self.status_control:
            body = endpoints_device.json_body(request)
            status = body.get("status") if isinstance(body, dict) else None
            if not valid_status(status):
                return answer(400, {"message": "bad control request: status"})
            with self.lock:
                self.status = status
            return answer(200, {"ok": True})
        return self.extra_control(name, request)

    def reset(self):
        with self.lock:
            self.records.clear()
            self.status = self.default_status
            self.forget()
