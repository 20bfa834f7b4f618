"""The stand-in's digest endpoints: leases handed out per token, their
validation, and the digests posted back.

  POST /api/v1/digests/lease     with a valid bearer token (endpoints_device):
       the next lease answer queued for the token, else 204 (nothing due).
  POST /api/v1/digests/validate  the next validate answer queued for the
       token, else 200 {"valid": true, "input_contract": 1}.
  POST /api/v1/digests           the next post answer queued for the token,
       else 201 {"digest": {"id": I, "version": V, "topics": T,
       "decisions": D, "unsure": U, "url": "http://<host>/digests/<I>"}}
       where V counts the digests posted for the body's project_id under the
       token, T is the number of topics, D the number of distinct decision
       numbers they cite and U the number of topics whose placement has a
       confidence below 0.5.
  Each answers 401 for an unknown or revoked token and 405 for another
  method. Every request and its body is recorded by standin.py as usual.

Control requests (never recorded); each makes an unknown token a valid one:

  POST /_standin/digest_leases {"token": T, "leases": [L, ...]}
       queues 200 {"format_version": 1, "digest": L} for each lease object L;
       {"token": T, "answers": [{"status": S, "body": B}, ...]} queues
       answers as given (a missing body: an empty one).
  POST /_standin/digest_validations {"token": T, "answers": [...]}
  POST /_standin/digest_posts {"token": T, "answers": [...]}
       queue validate and post answers the same way.

Queues and counts are forgotten on /_standin/reset.
"""

import json
import threading

import endpoints_device

_LOCK = threading.Lock()
_QUEUES = {}    # (kind, token) -> [answer, ...]; kind "lease", "validate" or "post"
_VERSIONS = {}  # (token, project id as JSON) -> digests posted
_POSTED = [0]   # digests posted in all


def _answer(status, value):
    return {"status": status, "body_json": value}


def _queued(kind, token):
    with _LOCK:
        queue = _QUEUES.get((kind, token))
        return queue.pop(0) if queue else None


def _int_items(values):
    if not isinstance(values, list):
        return []
    return [int(value) for value in values if isinstance(value, int)]


def _recorded(request, token):
    body = endpoints_device.json_body(request)
    digest = body.get("digest") if isinstance(body, dict) else None
    if not isinstance(digest, dict):
        return _answer(422, {"message": "A digest is needed."})
    topics = digest.get("topics") if isinstance(digest.get("topics"), list) else []
    numbers = set()
    unsure = 0
    for topic in topics:
        if not isinstance(topic, dict):
            continue
        numbers.update(_int_items(topic.get("decisions")))
        placement = topic.get("placement")
        confidence = placement.get("confidence") if isinstance(placement, dict) else None
        if isinstance(confidence, (int, float)) and confidence < 0.5:
            unsure += 1
    key = (token, json.dumps(digest.get("project_id"), sort_keys=True))
    with _LOCK:
        _VERSIONS[key] = _VERSIONS.get(key, 0) + 1
        _POSTED[0] += 1
        version, number = _VERSIONS[key], _POSTED[0]
    host = next((value for key, value in request.headers if key.lower() == "host"), None)
    base = "http://" + (host or "127.0.0.1")
    return _answer(201, {"digest": {"id": number, "version": version, "topics": len(topics),
                                    "decisions": len(numbers), "unsure": unsure,
                                    "url": "%s/digests/%d" % (base, number)}})


class DigestEndpoints:
    prefix = "/api/v1/digests"

    def answer(self, request):
        path = request.path.split("?", 1)[0]
        kind = {"/api/v1/digests/lease": "lease", "/api/v1/digests/validate": "validate",
                "/api/v1/digests": "post"}.get(path)
        if kind is None:
            return None
        token, refusal = endpoints_device.authorize(request, "POST")
        if refusal is not None:
            return refusal
        queued = _queued(kind, token)
        if queued is not None:
            return queued
        if kind == "lease":
            return {"status": 204}
        if kind == "validate":
            return _answer(200, {"valid": True, "input_contract": 1})
        return _recorded(request, token)

    def control(self, name, request):
        kind = {"digest_leases": "lease", "digest_validations": "validate", "digest_posts": "post"}.get(name)
        if kind is None or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("token"), str):
            return _answer(400, {"message": "bad control request: a token is needed"})
        answers = []
        for lease in body.get("leases") or []:
            answers.append(_answer(200, {"format_version": 1, "digest": lease}))
        for given in body.get("answers") or []:
            if not isinstance(given, dict):
                return _answer(400, {"message": "bad control request: answers are objects"})
            answer = {"status": given.get("status", 200)}
            if "body" in given:
                answer["body_json"] = given["body"]
            answers.append(answer)
        endpoints_device.ensure_account(body["token"])
        with _LOCK:
            _QUEUES.setdefault((kind, body["token"]), []).extend(answers)
        return _answer(200, {"ok": True, "queued": len(answers)})

    def reset(self):
        with _LOCK:
            _QUEUES.clear()
            _VERSIONS.clear()
            _POSTED[0] = 0


FAMILIES = [DigestEndpoints()]
