"""The stand-in's Claude model: the subset of the Messages API that Claude
Code's command line speaks.

  POST /v1/messages               (Claude Code adds "?beta=true") one answer
                                  per request: as server-sent events when the
                                  body asks for "stream": true (message_start,
                                  content_block_start/delta/stop, message_delta,
                                  message_stop), else as one JSON message.
                                  Which answer:
                                  - a request that offers the tool
                                    "StructuredOutput" gets a call of it whose
                                    decisions are built from the text it was
                                    sent (see the decision below);
                                  - a request that offers "Write" or "Bash"
                                    (the agent's own turn) gets the next step
                                    of the script;
                                  - anything else (the command line's short
                                    side requests) gets a short text.
  POST /v1/messages/count_tokens  {"input_tokens": 12}

Every request is recorded like any other, so a test reads what the agent
sent: its prompt, the context the hooks added, the tool results.

Control request (never recorded):

  POST /_standin/messages {"steps": [S, ...], "decision": D}
       steps, one per turn request, in order; a step is
         {"text": T}                          an answer in words
         {"tool": NAME, "input": {...}}       a call of the tool NAME
       Once the steps run out, turn requests get the text "Done."
       D (optional) is {"sentence": S, "question": Q, "choice": C}: the
       structured output holds one decision quoting S from the user line
       that holds it, citing the turn whose header ("[#N ...]") stands
       before that line; when S is not in the text, or D is not set, the
       output holds no decisions.

Forgotten on /_standin/reset.
"""

import itertools
import json
import re
import threading

import endpoints_device

_LOCK = threading.Lock()
_STEPS = []
_DECISION = {}
_COUNTER = itertools.count(1)

SIDE_TEXT = "OK."
END_TEXT = "Done."
STRUCTURED_TOOL = "StructuredOutput"
TURN_TOOLS = ("Write", "Bash")

_TURN_HEADER = re.compile(r"^\[#(\d+)\b")


def _answer(status, value):
    return {"status": status, "body_json": value}


def offered_tools(body):
    tools = body.get("tools") if isinstance(body, dict) else None
    return [t.get("name") for t in tools if isinstance(t, dict)] if isinstance(tools, list) else []


def request_text(body):
    """Every text of the request's system prompt and messages, in order."""
    texts = []

    def collect(content):
        if isinstance(content, str):
            texts.append(content)
        elif isinstance(content, list):
            for block in content:
                if isinstance(block, dict):
                    if isinstance(block.get("text"), str):
                        texts.append(block["text"])
                    elif "content" in block:
                        collect(block["content"])

    if isinstance(body, dict):
        collect(body.get("system"))
        for message in body.get("messages") or []:
            if isinstance(message, dict):
                collect(message.get("content"))
    return "\n".join(texts)


def cited_turn(text, sentence):
    """The number of the turn whose user line holds the sentence, or None."""
    turn = None
    for line in text.splitlines():
        header = _TURN_HEADER.match(line)
        if header:
            turn = int(header.group(1))
        elif line.startswith("USER:") and sentence in line and turn is not None:
            return turn
    return None


def structured_output(text, decision):
    decisions = []
    sentence = decision.get("sentence") if isinstance(decision, dict) else None
    turn = cited_turn(text, sentence) if isinstance(sentence, str) and sentence else None
    if turn is not None:
        decisions.append({
            "question": decision.get("question", ""),
            "choice": decision.get("choice", ""),
            "criteria": [],
            "rejected_options": [],
            "assumptions": None,
            "revisit_if": None,
            "decided_by": "user",
            "status": "decided",
            "confidence": 0.9,
            "evidence": ["#%d" % turn],
            "quote": sentence,
            "anchors": {"paths": [], "refs": [], "identifiers": []},
            "area": "technical",
            "kind": "decision",
            "task_hint": "",
            "superseded_by_turn": None,
        })
    return {"decisions": decisions, "confirmations": [], "asks": [], "notes": "", "progress": None,
            "revisions": []}


def content_for(body):
    """The content blocks of the answer to a request, and its stop reason."""
    tools = offered_tools(body)
    number = next(_COUNTER)
    if STRUCTURED_TOOL in tools:
        with _LOCK:
            decision = dict(_DECISION)
        block = {"type": "tool_use", "id": "toolu_standin_%d" % number, "name": STRUCTURED_TOOL,
                 "input": structured_output(request_text(body), decision)}
        return [block], "tool_use"
    if not any(name in tools for name in TURN_TOOLS):
        return [{"type": "text", "text": SIDE_TEXT}], "end_turn"
    with _LOCK:
        step = _STEPS.pop(0) if _STEPS else None
    if isinstance(step, dict) and isinstance(step.get("tool"), str):
        block = {"type": "tool_use", "id": "toolu_standin_%d" % number, "name": step["tool"],
                 "input": step.get("input") or {}}
        return [block], "tool_use"
    text = step.get("text") if isinstance(step, dict) else None
    return [{"type": "text", "text": text if isinstance(text, str) else END_TEXT}], "end_turn"


def _event(kind, fields):
    return "event: %s\ndata: %s\n\n" % (kind, json.dumps(dict(type=kind, **fields)))


def event_stream(message_id, model, blocks, stop_reason):
    """The server-sent events of one answer. A tool's input goes out as JSON
    in pieces, as the real service sends it, so that the reader has to join
    them."""
    events = [_event("message_start", {"message": {
        "id": message_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": 1, "cache_creation_input_tokens": 0,
                  "cache_read_input_tokens": 0}}})]
    for index, block in enumerate(blocks):
        if block["type"] == "text":
            events.append(_event("content_block_start", {"index": index, "content_block": {"type": "text", "text": ""}}))
            events.append(_event("content_block_delta", {"index": index,
                                                         "delta": {"type": "text_delta", "text": block["text"]}}))
        else:
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            events.append(_event("content_block_start", {"index": index, "content_block": start}))
            whole = json.dumps(block["input"])
            middle = len(whole) // 2
            for piece in (whole[:middle], whole[middle:]):
                events.append(_event("content_block_delta", {"index": index,
                                                             "delta": {"type": "input_json_delta",
                                                                       "partial_json": piece}}))
        events.append(_event("content_block_stop", {"index": index}))
    events.append(_event("message_delta", {"delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                           "usage": {"output_tokens": 6}}))
    events.append(_event("message_stop", {}))
    return "".join(events)


def whole_message(message_id, model, blocks, stop_reason):
    return {"id": message_id, "type": "message", "role": "assistant", "model": model, "content": blocks,
            "stop_reason": stop_reason, "stop_sequence": None,
            "usage": {"input_tokens": 12, "output_tokens": 6}}


class MessagesEndpoints:
    prefix = "/v1/messages"

    def answer(self, request):
        path = request.path.split("?", 1)[0]
        if request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if path == "/v1/messages/count_tokens":
            return _answer(200, {"input_tokens": 12})
        if path != "/v1/messages":
            return None
        if not isinstance(body, dict):
            return _answer(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                            "message": "The body is not a JSON object."}})
        blocks, stop_reason = content_for(body)
        message_id = "msg_standin_%d" % next(_COUNTER)
        model = body.get("model") if isinstance(body.get("model"), str) else "standin-model"
        if body.get("stream") is True:
            return {"status": 200, "content_type": "text/event-stream",
                    "body": event_stream(message_id, model, blocks, stop_reason), "close": True}
        return _answer(200, whole_message(message_id, model, blocks, stop_reason))

    def control(self, name, request):
        if name != "messages" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("steps", []), list):
            return _answer(400, {"message": "bad control request: steps must be a list"})
        with _LOCK:
            _STEPS[:] = body.get("steps", [])
            _DECISION.clear()
            if isinstance(body.get("decision"), dict):
                _DECISION.update(body["decision"])
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _STEPS.clear()
            _DECISION.clear()


FAMILIES = [MessagesEndpoints()]
