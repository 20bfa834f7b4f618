"""The stand-in's task link endpoint: a prompt that names "#handle" links the
session to that task and brings the task's context.

  POST /api/v1/sessions/<id>/link  with a valid bearer token (endpoints_device)
       and a JSON object body {handle, detail, agent, repository, branch}:
       201 {"context": {"markdown": M, "detail": "context", "decisions": N},
            "session": {"id": <id>, "branch_remembered": null}}
       for a handle set under the token with POST /_standin/task
       (endpoints_capture_context; N is the count of its "decisions", or the
       number itself when a number was given there);
       404 {"suggestion": "#<handle>", "message": "Task #<handle> was not
            found; check the handle."} for any other handle;
       401 for an unknown or revoked token, 400 for a body that is not a JSON
       object with a text "handle".

Other statuses and slow answers are scripted with /_standin/script. The task
records are forgotten on /_standin/reset with the rest of the tasks.
"""

import json
from urllib.parse import unquote, urlsplit

import endpoints_capture_context
import endpoints_device


def _answer(status, value):
    return {"status": status, "body_json": value}


def _decision_count(decisions):
    if isinstance(decisions, bool):
        return int(decisions)
    if isinstance(decisions, int):
        return decisions
    if isinstance(decisions, list):
        return len(decisions)
    return 0


class LinkEndpoints:
    prefix = "/api/v1/sessions/"

    def answer(self, request):
        parts = urlsplit(request.path).path[len(self.prefix):].split("/")
        if len(parts) != 2 or not parts[0] or parts[1] != "link":
            return None
        token, refusal = endpoints_device.authorize(request, "POST")
        if refusal is not None:
            return refusal
        try:
            body = json.loads(request.body.decode("utf-8"))
        except ValueError:
            body = None
        if not isinstance(body, dict) or not isinstance(body.get("handle"), str):
            return _answer(400, {"message": "A handle is needed."})
        handle = body["handle"]
        record = endpoints_capture_context.task_record(token, handle)
        if record is None:
            return _answer(404, {"suggestion": "#" + handle,
                                 "message": "Task #%s was not found; check the handle." % handle})
        return _answer(201, {
            "context": {"markdown": record.get("markdown", ""), "detail": "context",
                        "decisions": _decision_count(record.get("decisions"))},
            "session": {"id": unquote(parts[0]), "branch_remembered": None},
        })


FAMILIES = [LinkEndpoints()]
