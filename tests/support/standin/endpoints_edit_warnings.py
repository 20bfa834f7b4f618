"""The stand-in's edit warnings endpoint.

  POST /api/v1/edit_warnings   the warning texts of a tool call's files, with
      a bearer token:
      an unknown or revoked token (endpoints_device) answers 401;
      a body that is not a JSON object, or whose `files` is not an array,
      answers 400 {"error": "invalid_request"};
      otherwise the body is recorded with its token and answered with the
      status set by /_standin/edit_warnings_status (200 until one is set):
      200 with {"warnings": [...]}, one element per object of `files`, in
      order; any other status with {"message": "Edit warnings refused (HTTP <status>)"}.

  Each warning element:
      a file with matches: {"path", "text", "warning": {"id", "full",
          "lines": [], "numbers_only": [], "in_context", "presence", "tokens"}}
          where `full` holds the match numbers not in `in_context`, `text`
          is "Quorvanel · <path>: D-<n>, ..." over `full` (empty when `full`
          is), and `presence` is [{"number": 1}] when the file's presence is
          asked for, else [];
      a file without matches whose presence is asked for: {"path", "text":
          "Open pull requests of others touch <path>.", "warning":
          {"presence": [{"number": 1}]}};
      any other file: {"path", "text": "", "warning": null};
      an element of `files` that is not an object with a string `path`:
          {"path": null, "error": "invalid_file"}.

Scripted answers (the script control of standin.py) take precedence; with
"through": true the request is recorded first.

Control requests (never recorded):

  POST /_standin/edit_warnings         {"requests": [{"token", "body"}, ...]}
                                       in the order posted (the body parsed)
  POST /_standin/edit_warnings_status  {"status": S} answers later posts with S

State is forgotten on /_standin/reset.
"""

import uuid

from recorded_posts import RecordedPosts, answer


def _numbers(items):
    if not isinstance(items, list):
        return []
    return [item for item in items if isinstance(item, int) and not isinstance(item, bool)]


def _warning_for(item):
    if not isinstance(item, dict) or not isinstance(item.get("path"), str):
        return {"path": None, "error": "invalid_file"}
    path = item["path"]
    matches = item.get("matches") if isinstance(item.get("matches"), list) else []
    numbers = _numbers([m.get("number") for m in matches if isinstance(m, dict)])
    in_context = _numbers(item.get("in_context"))
    presence = item.get("presence") is True
    if not numbers:
        if presence:
            return {"path": path, "text": "Open pull requests of others touch %s." % path,
                    "warning": {"presence": [{"number": 1}]}}
        return {"path": path, "text": "", "warning": None}
    full = [n for n in numbers if n not in in_context]
    text = ("Quorvanel \u00b7 %s: %s" % (path, ", ".join("D-%d" % n for n in full))) if full else ""
    return {"path": path, "text": text,
            "warning": {"id": str(uuid.uuid4()), "full": full, "lines": [], "numbers_only": [],
                        "in_context": [n for n in numbers if n in in_context],
                        "presence": [{"number": 1}] if presence else [], "tokens": len(text) // 4}}


class EditWarningsEndpoints(RecordedPosts):
    prefix = "/api/v1/edit_warnings"
    records_control = "edit_warnings"
    status_control = "edit_warnings_status"

    def accepts(self, body):
        return isinstance(body.get("files"), list)

    def reply(self, status, body):
        if status == 200:
            return answer(200, {"warnings": [_warning_for(item) for item in body["files"]]})
        return answer(status, {"message": "Edit warnings refused (HTTP %d)" % status})


FAMILIES = [EditWarningsEndpoints()]
