"""Unreliable answers to capture posts, for the kill-injection harness.

While tricks are on, each POST /api/v1/captures is first handled by the
capture endpoint (endpoints_captures), so that the capture is recorded as the
service would record it, and then, at random:
  drop   the connection is closed without any answer;
  hold   the capture endpoint's own answer is sent after a random delay of up
         to max_delay seconds;
  else   the answer is sent at once.
While tricks are off (the default) this family passes every request on.

This family must see capture posts before the capture endpoint does. Both
own the same prefix; families of equal prefix are asked in the order their
modules load, which is the sorted order of the file names, and
"endpoints_capture_tricks" sorts before "endpoints_captures".

Control request (never recorded):

  POST /_standin/capture_tricks {"drop": P, "hold": P, "max_delay": S,
                                 "seed": N (optional)}
       P are probabilities (their sum at most 1); {"drop": 0, "hold": 0}
       turns the tricks off. Answers {"ok": true}.

Tricks are turned off on /_standin/reset.
"""

import json
import random
import threading

import endpoints_captures

_LOCK = threading.Lock()
_SETTINGS = {"drop": 0.0, "hold": 0.0, "max_delay": 0.0}
_RANDOM = random.Random()


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0


class CaptureTricks:
    prefix = endpoints_captures.CaptureEndpoints.prefix

    def answer(self, request):
        if request.method != "POST" or request.path.split("?", 1)[0] != self.prefix:
            return None
        with _LOCK:
            roll = _RANDOM.random()
            drop, hold, max_delay = _SETTINGS["drop"], _SETTINGS["hold"], _SETTINGS["max_delay"]
            delay = _RANDOM.uniform(0, max_delay)
        if roll >= drop + hold:
            return None
        own = endpoints_captures.CaptureEndpoints().answer(request)
        if roll < drop:
            return {"drop": True}
        return dict(own, delay=delay)

    def control(self, name, request):
        if name != "capture_tricks" or request.method != "POST":
            return None
        try:
            body = json.loads(request.body.decode("utf-8"))
        except ValueError:
            body = None
        if (not isinstance(body, dict) or not _number(body.get("drop", 0)) or not _number(body.get("hold", 0))
                or not _number(body.get("max_delay", 0)) or body.get("drop", 0) + body.get("hold", 0) > 1):
            return {"status": 400, "body_json": {"message": "bad control request: drop, hold and max_delay "
                                                            "are non-negative numbers, drop + hold at most 1"}}
        with _LOCK:
            _SETTINGS.update(drop=float(body.get("drop", 0)), hold=float(body.get("hold", 0)),
                             max_delay=float(body.get("max_delay", 0)))
            if isinstance(body.get("seed"), int):
                _RANDOM.seed(body["seed"])
        return {"status": 200, "body_json": {"ok": True}}

    def reset(self):
        with _LOCK:
            _SETTINGS.update(drop=0.0, hold=0.0, max_delay=0.0)


FAMILIES = [CaptureTricks()]
