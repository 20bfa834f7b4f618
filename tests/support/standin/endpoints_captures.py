"""The stand-in's capture endpoint.

  POST /api/v1/captures   {"capture": {...}} with a bearer token:
      an unknown or revoked token (endpoints_device) answers 401;
      a body without a capture object answers 400 {"error": "invalid_request"};
      a repository that the routing (endpoints_repository) does not list for
      the token answers 404 {"error": "repository_not_found"};
      an identity that is not sane (agent "claude_code" or "codex",
      session_id of 1 to 120 bytes, integer turns 1 <= first <= last)
      answers 422 {"error": "invalid_identity"};
      status "failed": recorded as a failed attempt, 201 {"capture": {"id",
      "status": "failed", ...}};
      status "recorded":
        a new identity (token, agent, session, first and last turn) is
        recorded and answered 201 with an acknowledgement built from the
        record: the capture echo and its decisions, and the delivery,
        progress, revisions and decision_outcomes echoes where the record
        declares them;
        its decisions (question and choice) join the repository's notes
        (endpoints_context.record_decision);
        the same identity with the same record again: 200 with the stored
        acknowledgement, "replayed": true, and one more post counted;
        the same identity with another record: 409 {"error": "capture_conflict"}.
      The decisions of a newly recorded capture (their "question" and
      "choice") are listed for the repository in the composed context
      (endpoints_context.record_decision) from then on.

Scripted answers (the script control of standin.py) take precedence; with
"through": true the capture is recorded first, so "record it, then drop the
connection" is {"through": true, "drop": true}, and a held answer is
{"through": true, "own_answer": true, "delay": S}.

Control request (never recorded):

  GET /_standin/captures   (or POST, as the tests' control helper sends)
                           {"captures": [{"agent", "session_id",
                            "first_turn", "last_turn", "status", "id",
                            "posts"}, ...]} in the order first posted.

State is forgotten on /_standin/reset.
"""

import itertools
import json
import threading
import uuid

import endpoints_context
import endpoints_device
import endpoints_repository

_LOCK = threading.Lock()
_RECORDS = []       # every recorded or failed capture, in posting order
_BY_IDENTITY = {}   # (token, agent, session, first, last) -> record of a recorded capture
_NUMBERS = itertools.count(1)


def _answer(status, value):
    return {"status": status, "body_json": value}


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _short_text(value):
    return isinstance(value, str) and 1 <= len(value.encode("utf-8")) <= 120


def _identity(token, capture):
    agent = capture.get("agent")
    session_id = capture.get("session_id")
    first = capture.get("first_turn")
    last = capture.get("last_turn")
    if agent not in ("claude_code", "codex") or not _short_text(session_id):
        return None
    if not _is_int(first) or not _is_int(last) or first < 1 or last < first:
        return None
    return (token, agent, session_id, first, last)


def _new_id():
    return str(uuid.uuid4())


def _acknowledgement(capture):
    decisions = capture.get("decisions") if isinstance(capture.get("decisions"), list) else []
    numbers = [next(_NUMBERS) for _ in decisions]
    ack = {
        "capture": {
            "id": _new_id(),
            "status": "recorded",
            "agent": capture.get("agent"),
            "session_id": capture.get("session_id"),
            "first_turn": capture.get("first_turn"),
            "last_turn": capture.get("last_turn"),
            "recorded": len(decisions),
            "duplicates": 0,
            "dropped": {},
        },
        "decisions": [{"number": number, "status": "recorded"} for number in numbers],
    }
    if "delivery_contract" in capture:
        scope = capture.get("delivery_scope") if isinstance(capture.get("delivery_scope"), dict) else {}
        delivery = {"contract": 1}
        if "agent" in capture:
            delivery["agent"] = capture["agent"]
        delivery["project_id"] = scope.get("project_id") if _short_text(scope.get("project_id")) else "project-standin"
        delivery["device_id"] = scope.get("device_id") if _short_text(scope.get("device_id")) else "device-standin"
        for key, value in scope.items():
            delivery[key] = value
        ack["delivery"] = delivery
    if "progress" in capture:
        if capture["progress"] is None:
            ack["progress"] = {"status": "empty"}
        else:
            ack["progress"] = {"status": "recorded", "id": _new_id()}
    if "revisions" in capture:
        proposals = capture["revisions"] if isinstance(capture["revisions"], list) else []
        items = []
        for index, proposal in enumerate(proposals):
            proposal = proposal if isinstance(proposal, dict) else {}
            expected = proposal.get("expected_version")
            item = {"index": index, "id": _new_id(), "status": "applied", "expected_version": expected}
            if _is_int(expected):
                item["version"] = expected + 1
            number = proposal.get("number")
            if _is_int(number) and number > 0:
                item["number"] = number
            items.append(item)
        ack["revisions"] = {"status": "recorded", "items": items}
    if "candidate_contract" in capture:
        ack["decision_outcomes"] = {
            "status": "recorded",
            "items": [{"index": index, "status": "recorded", "number": number}
                      for index, number in enumerate(numbers)],
        }
    return ack


def _listing_item(record):
    return {key: record[key] for key in ("agent", "session_id", "first_turn", "last_turn", "status", "id", "posts")}


class CaptureEndpoints:
    prefix = "/api/v1/captures"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        if request.method != "POST":
            return _answer(405, {"message": "Method not allowed"})
        token, account = endpoints_device.account_for(request)
        if account is None or "revoked" in account:
            return endpoints_device.unauthorized(account)
        try:
            body = json.loads(request.body.decode("utf-8"))
        except ValueError:
            body = None
        capture = body.get("capture") if isinstance(body, dict) else None
        if not isinstance(capture, dict):
            return _answer(400, {"error": "invalid_request"})
        repository = capture.get("repository")
        if not isinstance(repository, str) or not endpoints_repository.is_listed(token, repository):
            return _answer(404, {"error": "repository_not_found"})
        identity = _identity(token, capture)
        if identity is None:
            return _answer(422, {"error": "invalid_identity"})

        with _LOCK:
            if capture.get("status") == "failed":
                record = {"agent": identity[1], "session_id": identity[2], "first_turn": identity[3],
                          "last_turn": identity[4], "status": "failed", "id": _new_id(), "posts": 1}
                _RECORDS.append(record)
                return _answer(201, {"capture": {"id": record["id"], "status": "failed",
                                                 "session_id": identity[2], "first_turn": identity[3],
                                                 "last_turn": identity[4]}})
            if capture.get("status") != "recorded":
                return _answer(422, {"error": "invalid_status"})
            stored = _BY_IDENTITY.get(identity)
            if stored is not None:
                if stored["capture"] != capture:
                    return _answer(409, {"error": "capture_conflict"})
                stored["posts"] += 1
                replay = json.loads(json.dumps(stored["ack"]))
                replay["replayed"] = True
                replay["capture"]["replayed"] = True
                return _answer(200, replay)
            ack = _acknowledgement(capture)
            record = {"agent": identity[1], "session_id": identity[2], "first_turn": identity[3],
                      "last_turn": identity[4], "status": "recorded", "id": ack["capture"]["id"], "posts": 1,
                      "capture": capture, "ack": ack}
            _RECORDS.append(record)
            _BY_IDENTITY[identity] = record
        # What the service accepts becomes part of the repository's notes.
        for decision in capture.get("decisions") if isinstance(capture.get("decisions"), list) else []:
            if isinstance(decision, dict):
                endpoints_context.record_decision(repository, str(decision.get("question", "")),
                                                  str(decision.get("choice", "")))
        return _answer(201, ack)

    def control(self, name, request):
        if name != "captures" or request.method not in ("GET", "POST"):
            return None
        with _LOCK:
            return _answer(200, {"captures": [_listing_item(record) for record in _RECORDS]})

    def reset(self):
        with _LOCK:
            _RECORDS.clear()
            _BY_IDENTITY.clear()


FAMILIES = [CaptureEndpoints()]
