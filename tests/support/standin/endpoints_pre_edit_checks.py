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

import endpoints_device
from recorded_posts import RecordedPosts, answer, valid_status

_ALLOW = {"version": 1, "status": "allow"}


class PreEditCheckEndpoints(RecordedPosts):
    prefix = "/api/v1/pre_edit_checks"
    records_control = "pre_edit_checks"

    def __init__(self):
        super().__init__()
        self.body = _ALLOW

    def reply(self, status, body):
        with self.lock:
            return answer(status, self.body)

    def extra_control(self, name, request):
        if name != "pre_edit_checks_answer":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or "body" not in body:
            return answer(400, {"message": "bad control request: body"})
        status = body.get("status", 200)
        if not valid_status(status):
            return answer(400, {"message": "bad control request: status"})
        with self.lock:
            self.status = status
            self.body = body["body"]
        return answer(200, {"ok": True})

    def forget(self):
        self.body = _ALLOW


FAMILIES = [PreEditCheckEndpoints()]
