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

import uuid

from recorded_posts import RecordedPosts, answer


class HandoffEndpoints(RecordedPosts):
    prefix = "/api/v1/handoffs"
    records_control = "handoffs"
    records_key = "handoffs"
    status_control = "handoff_status"
    default_status = 201

    def reply(self, status, body):
        if status in (200, 201):
            return answer(status, {"handoff": {"id": str(uuid.uuid4()), "session_id": body.get("session_id")}})
        return answer(status, {"message": "Handoff refused (HTTP %d)" % status})


FAMILIES = [HandoffEndpoints()]
