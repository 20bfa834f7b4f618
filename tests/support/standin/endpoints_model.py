"""The stand-in's model: the Responses API that an agent's command line calls.

  POST /v1/responses   answers one step of the script set by control, as
                       server-sent events (text/event-stream): the response
                       created, one output item done, the response completed.
                       Every request is recorded like any other, so a test can
                       read what the agent sent (its tools, its prompt, the
                       tool results it got back).
  GET /v1/models       an empty model list.

Control request (never recorded):

  POST /_standin/model {"steps": [S, ...]}
       the script, one step per request, in order; a step is
         {"call": NAME, "arguments": {...}}   a call of the tool whose name
                                              is NAME or ends in "__NAME", in
                                              the namespace that holds it (an
                                              MCP server's tools are grouped)
         {"message": TEXT}                    a final assistant message
       Once the steps run out, every request is answered with the message
       "The script has no further step."

Forgotten on /_standin/reset.
"""

import itertools
import json
import threading

import endpoints_device

_LOCK = threading.Lock()
_STEPS = []
_COUNTER = itertools.count(1)


def _answer(status, value):
    return {"status": status, "body_json": value}


def _tool_names(tools, namespace=None):
    """(namespace or None, name) of every function the request offers."""
    for tool in tools if isinstance(tools, list) else []:
        if not isinstance(tool, dict) or not isinstance(tool.get("name"), str):
            continue
        if tool.get("type") == "namespace":
            # An MCP server's tools come grouped under its namespace.
            yield from _tool_names(tool.get("tools"), tool["name"])
        else:
            yield namespace, tool["name"]


def _resolve_tool(body, wanted):
    """The agent's namespace (or None) and name for the tool."""
    tools = body.get("tools") if isinstance(body, dict) else None
    for namespace, name in _tool_names(tools):
        if name == wanted or name.endswith("__" + wanted):
            return namespace, name
    return None, wanted


def _event(kind, fields):
    data = dict(type=kind, **fields)
    return "event: %s\ndata: %s\n\n" % (kind, json.dumps(data))


def _usage():
    return {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 6,
            "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 18}


def _stream(item):
    number = next(_COUNTER)
    response_id = "resp_standin_%d" % number
    created = {"id": response_id, "object": "response", "status": "in_progress", "output": []}
    completed = {"id": response_id, "object": "response", "status": "completed", "output": [item],
                 "usage": _usage()}
    return (_event("response.created", {"response": created})
            + _event("response.output_item.added", {"output_index": 0, "item": item})
            + _event("response.output_item.done", {"output_index": 0, "item": item})
            + _event("response.completed", {"response": completed}))


def _item(step, body):
    number = next(_COUNTER)
    if isinstance(step, dict) and isinstance(step.get("call"), str):
        namespace, name = _resolve_tool(body, step["call"])
        item = {"type": "function_call", "id": "fc_standin_%d" % number, "call_id": "call_standin_%d" % number,
                "name": name, "arguments": json.dumps(step.get("arguments") or {}), "status": "completed"}
        if namespace is not None:
            item["namespace"] = namespace
        return item
    text = step.get("message") if isinstance(step, dict) else None
    if not isinstance(text, str):
        text = "The script has no further step."
    return {"type": "message", "id": "msg_standin_%d" % number, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}


class ModelEndpoints:
    prefix = "/v1/"

    def answer(self, request):
        path = request.path.split("?", 1)[0]
        if path == "/v1/models" and request.method == "GET":
            return _answer(200, {"object": "list", "data": [], "models": []})
        if path != "/v1/responses" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        with _LOCK:
            step = _STEPS.pop(0) if _STEPS else None
        return {"status": 200, "content_type": "text/event-stream", "body": _stream(_item(step, body)),
                "close": True}

    def control(self, name, request):
        if name != "model" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("steps"), list):
            return _answer(400, {"message": "bad control request: a list of steps is needed"})
        with _LOCK:
            _STEPS[:] = body["steps"]
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _STEPS.clear()


FAMILIES = [ModelEndpoints()]
