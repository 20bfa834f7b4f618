"""The stand-in's MCP endpoint: the service's read tools as an agent sees them.

  POST /mcp   streamable HTTP, one JSON-RPC message per request, answered as
              application/json:
      initialize      the server's capabilities (tools) and name
      notifications/* 202 without a body
      ping            {}
      tools/list      the five read tools: context_for, search,
                      decision_history, list_notes, list_tasks
      tools/call      context_for answers the version-4 context text of the
                      project set by control (see below) for the workspace in
                      its arguments; the other tools answer an empty listing
      anything else   a JSON-RPC error -32601
  GET and DELETE /mcp answer 405: the stand-in offers no event stream and
  keeps no sessions.

Control request (never recorded):

  POST /_standin/mcp {"project": P, "text": T, "fail": F, "write_tool": W}
       P: the project name context_for reads (default "Payments");
       T: the whole context text context_for answers (default: a project
          read of P in the asked workspace with one complete decision D-12);
       F: true makes context_for answer an isError result;
       W: true adds a sixth tool, record_note, that writes (to show that an
          agent limited to the read tools never offers it to its model).

Forgotten on /_standin/reset.
"""

import threading

import endpoints_device

_LOCK = threading.Lock()
_SETTINGS = {}

READ_TOOLS = ("context_for", "search", "decision_history", "list_notes", "list_tasks")
PROTOCOL_VERSION = "2025-06-18"


def _answer(status, value):
    return {"status": status, "body_json": value}


def project_context_text(workspace, project):
    """A project read in the service's version-4 context form."""
    dot = " \u00b7 "
    return ("# %s (project)\n" % project
            + "Quorvanel context v4" + dot + "workspace " + workspace + dot + "project " + project + dot
            + "1 active decisions\n\n"
            + "## Decisions\n\n"
            + "### D-12 Keep the SQLite cache\n"
            + "Version: 2\n"
            + "Choice: Keep the SQLite cache for offline reads.\n"
            + "Project: " + project + "\n")


def _tool(name, description, properties):
    # Read-only tools: an agent that never asks for approval may still call them.
    return {"name": name, "description": description,
            "inputSchema": {"type": "object", "properties": properties},
            "annotations": {"readOnlyHint": True, "destructiveHint": False, "openWorldHint": False}}


def _tools():
    text = {"type": "string"}
    with _LOCK:
        write_tool = bool(_SETTINGS.get("write_tool"))
    extra = []
    if write_tool:
        extra.append({"name": "record_note", "description": "Record a session note.",
                      "inputSchema": {"type": "object", "properties": {"workspace": text, "note": text}},
                      "annotations": {"readOnlyHint": False, "destructiveHint": False}})
    return extra + [
        _tool("context_for", "Read the project's context: decisions, notes and tasks.",
              {"workspace": text, "project": text, "paths": {"type": "array", "items": text},
               "task": text, "decision_ids": {"type": "array", "items": text}}),
        _tool("search", "Search the workspace's records.", {"workspace": text, "query": text}),
        _tool("decision_history", "The versions of one decision.", {"workspace": text, "decision_id": text}),
        _tool("list_notes", "The workspace's session notes.", {"workspace": text}),
        _tool("list_tasks", "The workspace's tasks.", {"workspace": text}),
    ]


def _call(params):
    name = params.get("name")
    arguments = params.get("arguments") or {}
    if name not in READ_TOOLS:
        return {"content": [{"type": "text", "text": "Unknown tool %s." % name}], "isError": True}
    if name != "context_for":
        return {"content": [{"type": "text", "text": "Nothing found."}], "isError": False}
    with _LOCK:
        settings = dict(_SETTINGS)
    if settings.get("fail"):
        return {"content": [{"type": "text", "text": "The context could not be read."}], "isError": True}
    workspace = arguments.get("workspace") if isinstance(arguments.get("workspace"), str) else ""
    text = settings.get("text")
    if not isinstance(text, str):
        text = project_context_text(workspace, settings.get("project") or "Payments")
    return {"content": [{"type": "text", "text": text}], "isError": False}


class McpEndpoints:
    prefix = "/mcp"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        if request.method != "POST":
            return {"status": 405, "body": "", "headers": [["Allow", "POST"]]}
        message = endpoints_device.json_body(request)
        if not isinstance(message, dict):
            return _answer(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": "Invalid"}})
        method = message.get("method")
        if "id" not in message:
            return {"status": 202, "body": ""}
        params = message.get("params") or {}
        if method == "initialize":
            result = {"protocolVersion": params.get("protocolVersion") or PROTOCOL_VERSION,
                      "capabilities": {"tools": {"listChanged": False}},
                      "serverInfo": {"name": "quorvanel", "version": "standin"}}
        elif method == "ping":
            result = {}
        elif method == "tools/list":
            result = {"tools": _tools()}
        elif method == "tools/call":
            result = _call(params)
        else:
            return _answer(200, {"jsonrpc": "2.0", "id": message["id"],
                                 "error": {"code": -32601, "message": "Method not found"}})
        return _answer(200, {"jsonrpc": "2.0", "id": message["id"], "result": result})

    def control(self, name, request):
        if name != "mcp" or request.method != "POST":
            return None
        body = endpoints_device.json_body(request)
        if not isinstance(body, dict):
            return _answer(400, {"message": "bad control request: a JSON object is needed"})
        with _LOCK:
            _SETTINGS.clear()
            _SETTINGS.update(body)
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _SETTINGS.clear()


FAMILIES = [McpEndpoints()]
