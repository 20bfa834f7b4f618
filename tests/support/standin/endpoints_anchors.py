"""The stand-in's anchor index endpoint.

  GET /api/v1/repository/anchors?remote=R[&digest=D]&match=definitions
      with a bearer token: an unknown or revoked token (endpoints_device)
      answers 401; otherwise the index set for (token, R) answers
        200 {"unchanged": true}      when D equals the index's digest
        200 {"captured": C, "repository": R, "project": P,
             "pre_edit_policy": E, "format_version": 1, "digest": D,
             "decisions": [...], "presence": [...]}   otherwise.
      With no index set the answer is an empty, uncaptured index.

Control request (never recorded):

  POST /_standin/anchors {"token": T, "remote": R, "decisions": [...],
                          "presence": [...], "pre_edit_policy": E,
                          "captured": C, "project": P, "digest": D}
       sets the index of (token, R); every member but token and remote is
       optional. Decisions are passed through as given (number, paths,
       identifiers, commit, area, question, choice, confirmed). Without a
       digest one is made from the index. A token not known yet becomes a
       valid one.

Odd statuses and bodies come from the generic scripts of standin.py.
State is forgotten on /_standin/reset.
"""

import hashlib
import json
import threading

import endpoints_device

_LOCK = threading.Lock()
_INDEXES = {}  # (token, remote) -> index dict

_INDEX_MEMBERS = ("decisions", "presence", "pre_edit_policy", "captured", "project", "digest")


def _answer(status, value):
    return {"status": status, "body_json": value}


def _made_digest(index):
    text = json.dumps({name: index.get(name) for name in _INDEX_MEMBERS if name != "digest"}, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def _empty_index():
    index = {"decisions": [], "presence": [], "pre_edit_policy": {"enabled": False}, "captured": False,
             "project": None}
    index["digest"] = _made_digest(index)
    return index


class AnchorEndpoints:
    prefix = "/api/v1/repository/anchors"

    def answer(self, request):
        asked = endpoints_device.signed_in_get(request, self.prefix)
        if asked is None:
            return None
        token, query, refused = asked
        if refused is not None:
            return refused
        remote = (query.get("remote") or [""])[0]
        held = (query.get("digest") or [""])[0]
        with _LOCK:
            index = _INDEXES.get((token, remote)) or _empty_index()
        if held and held == index["digest"]:
            return _answer(200, {"unchanged": True})
        return _answer(200, {
            "captured": index["captured"],
            "repository": remote,
            "project": index["project"],
            "pre_edit_policy": index["pre_edit_policy"],
            "format_version": 1,
            "digest": index["digest"],
            "decisions": index["decisions"],
            "presence": index["presence"],
        })

    def control(self, name, request):
        if name != "anchors" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if (not isinstance(body, dict) or not isinstance(body.get("token"), str)
                or not isinstance(body.get("remote"), str)):
            return _answer(400, {"message": "bad control request: token and remote are needed"})
        index = _empty_index()
        for member in _INDEX_MEMBERS:
            if member in body:
                index[member] = body[member]
        if "digest" not in body:
            index["digest"] = _made_digest(index)
        token = body["token"]
        endpoints_device.ensure_account(token)
        with _LOCK:
            _INDEXES[(token, body["remote"])] = index
        return _answer(200, {"ok": True, "digest": index["digest"]})

    def reset(self):
        with _LOCK:
            _INDEXES.clear()


FAMILIES = [AnchorEndpoints()]
