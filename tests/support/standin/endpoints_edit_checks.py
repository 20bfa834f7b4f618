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

from recorded_posts import RecordedPosts, answer


class EditCheckEndpoints(RecordedPosts):
    prefix = "/api/v1/edit_checks"
    records_control = "edit_checks"
    records_key = "edit_checks"
    status_control = "edit_checks_status"

    def reply(self, status, body):
        if status in (200, 201):
            return answer(status, {"ok": True})
        return answer(status, {"message": "Edit checks refused (HTTP %d)" % status})


FAMILIES = [EditCheckEndpoints()]
