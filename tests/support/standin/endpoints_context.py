"""The stand-in's composed-context endpoints: session notes and automatic
context, each with the service's instructions versioned by a receipt.

  GET  /api/v1/notes?remote=R&session_id=S&agent=A
       with a valid bearer token (endpoints_device): 200 with a composition
       of kind "notes", version 2 when the request carries the header
       "Quorvanel-Composition-Version: 2" (notes, business and automation
       components), else version 1 (notes and automation). The notes text
       lists the decisions recorded for R, one line each, such as
       "D-1 Which store for the cache? — SQLite"; "notes" is their count.
  POST /api/v1/sessions/<S>/context
       with a valid bearer token and a JSON object body {refs, detail, agent,
       repository, branch, ...}: 200 with status "ready", a version 1
       composition (context and automation components, the latter with an
       identity) and a consultation text.

  Both answer an "instruction" member when the request carries instruction
  version 1 and a context epoch (the headers "Quorvanel-Instruction-Version",
  "Quorvanel-Context-Epoch" and "Quorvanel-Instruction-Receipt" of a GET, the
  body members "instruction_version", "context_epoch" and
  "instruction_receipt" of a POST). Per token, session, profile
  ("session_notes" or "prompt_automation") and epoch the stand-in keeps the
  current receipt: a request that sends it back is answered "unchanged" (five
  members, and no automation text; for the notes no notes text either), any
  other request "delivered" with a new receipt (six members). Every answer's
  "markdown" is its context text and automation text joined with a blank
  line, as the client checks.

  Scopes are made up per token (member, workspace) and per repository
  (project), as UUIDs that stay the same for the same input.

Control requests (never recorded):

  POST /_standin/decisions {"remote": R, "decisions": [{"title": T,
                            "choice": C}, ...]}
       records decisions for the repository R (numbered on from the last);
       answers {"numbers": [...]}. Other families (captures) call
       record_decision(remote, title, choice) for what they accept.
  POST /_standin/composition {"endpoint": "notes" or "context",
                              "break": B, "seconds": S}
       breaks the next answer of that endpoint once, B being
         member_count  the first component gets a third member
         markdown      "markdown" differs from the joined components
         status        the status is "pending" (context only)
         repeat        the instruction says "unchanged" with a sixth member,
                       whatever the request held (the client then asks
                       again without the receipt); no receipt is kept
         hold          the answer waits S seconds before it is sent

State is forgotten on /_standin/reset.
"""

import json
import secrets
import threading
import uuid
from urllib.parse import parse_qs, unquote, urlsplit

import endpoints_device

_LOCK = threading.Lock()
_DECISIONS = {}   # remote -> [{"number", "title", "choice"}]
_RECEIPTS = {}    # (token, session, profile, epoch) -> receipt
_BREAKS = {"notes": [], "context": []}
_NAMESPACE = uuid.UUID("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f")

BREAKS = ("member_count", "markdown", "status", "repeat", "hold")


def _answer(status, value):
    return {"status": status, "body_json": value}


def _join_paragraphs(texts):
    return "\n\n".join(text for text in texts if text)


def _scope(token, remote):
    return {
        "member": str(uuid.uuid5(_NAMESPACE, "member:" + token)),
        "workspace": str(uuid.uuid5(_NAMESPACE, "workspace:" + token)),
        "project": str(uuid.uuid5(_NAMESPACE, "project:" + remote)) if remote else None,
    }


def record_decision(remote, title, choice):
    """Records one decision for the repository; gives its number."""
    with _LOCK:
        decisions = _DECISIONS.setdefault(remote, [])
        number = len(decisions) + 1
        decisions.append({"number": number, "title": title, "choice": choice})
    return number


def _decision_lines(remote):
    with _LOCK:
        decisions = list(_DECISIONS.get(remote, []))
    return ["D-%d %s — %s" % (d["number"], d["title"], d["choice"]) for d in decisions]


def _take_break(endpoint):
    with _LOCK:
        queue = _BREAKS[endpoint]
        return queue.pop(0) if queue else None


def _instruction(token, session, profile, epoch, sent_receipt, scope, broken):
    """The instruction member and whether it says "unchanged"."""
    key = (token, session, profile, epoch)
    base = {"version": 1, "status": "unchanged", "profile": profile, "epoch": epoch, "scope": scope}
    if broken == "repeat":
        return dict(base, note="unchanged whatever was sent"), True
    with _LOCK:
        current = _RECEIPTS.get(key)
        if sent_receipt is not None and sent_receipt == current:
            return base, True
        receipt = "rcpt-" + secrets.token_hex(12)
        _RECEIPTS[key] = receipt
    return dict(base, status="delivered", receipt=receipt), False


def _composition(kind, parts, automation, identity, scope, version, status, broken):
    components = [{"kind": kind, "markdown": parts[0]}]
    if version == 2:
        components.append({"kind": "business", "markdown": parts[1]})
    components.append({"kind": "automation", "markdown": automation, "identity": identity})
    markdown = _join_paragraphs([_join_paragraphs(parts), automation])
    if broken == "member_count":
        components[0]["extra"] = True
    if broken == "markdown":
        markdown += " (changed)"
    answer = {"markdown": markdown, "composition_version": version}
    if status is not None:
        answer["status"] = "pending" if broken == "status" else status
    answer["composition_scope"] = scope
    answer["components"] = components
    return answer


def _finish(answer, broken_entry):
    reply = _answer(200, answer)
    if broken_entry is not None and broken_entry.get("break") == "hold":
        reply["delay"] = float(broken_entry.get("seconds") or 0)
    return reply


class NotesEndpoints:
    prefix = "/api/v1/notes"

    def answer(self, request):
        parts = urlsplit(request.path)
        if parts.path != self.prefix:
            return None
        token, refusal = endpoints_device.authorize(request, "GET")
        if refusal is not None:
            return refusal
        query = parse_qs(parts.query)
        remote = (query.get("remote") or [""])[0]
        session = (query.get("session_id") or [""])[0]
        entry = _take_break("notes")
        broken = entry.get("break") if entry else None
        version = 2 if endpoints_device._header(request, "Quorvanel-Composition-Version") == "2" else 1
        scope = _scope(token, remote)
        lines = _decision_lines(remote)
        notes_text = ("Recorded decisions for %s:\n" % remote + "\n".join(lines)) if lines else ""
        business_text = "Workspace practice: decisions are recorded before merging." if version == 2 else ""

        instruction = None
        unchanged = False
        epoch = endpoints_device._header(request, "Quorvanel-Context-Epoch")
        if endpoints_device._header(request, "Quorvanel-Instruction-Version") == "1" and epoch:
            instruction, unchanged = _instruction(token, session, "session_notes", epoch,
                                                  endpoints_device._header(request, "Quorvanel-Instruction-Receipt"), scope, broken)
        texts = ["", ""] if unchanged else [notes_text, business_text]
        answer = _composition("notes", texts, "", "notes-automation-v1", scope, version, None, broken)
        if instruction is not None:
            answer["instruction"] = instruction
        answer["notes"] = len(lines)
        return _finish(answer, entry)

    # The control requests of both endpoints.
    def control(self, name, request):
        if request.method != "POST" or name not in ("decisions", "composition"):
            return None
        try:
            body = json.loads(request.body.decode("utf-8"))
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return _answer(400, {"message": "bad control request: a JSON object is needed"})
        if name == "decisions":
            if not isinstance(body.get("remote"), str) or not isinstance(body.get("decisions"), list):
                return _answer(400, {"message": "bad control request: remote and decisions are needed"})
            numbers = [record_decision(body["remote"], str(d.get("title", "")), str(d.get("choice", "")))
                       for d in body["decisions"] if isinstance(d, dict)]
            return _answer(200, {"numbers": numbers})
        endpoint = body.get("endpoint")
        if endpoint not in _BREAKS or body.get("break") not in BREAKS:
            return _answer(400, {"message": "bad control request: endpoint and break are needed"})
        with _LOCK:
            _BREAKS[endpoint].append(body)
        return _answer(200, {"ok": True})

    def reset(self):
        with _LOCK:
            _DECISIONS.clear()
            _RECEIPTS.clear()
            for queue in _BREAKS.values():
                queue.clear()


class ContextEndpoints:
    prefix = "/api/v1/sessions/"

    def answer(self, request):
        path = urlsplit(request.path).path
        rest = path[len(self.prefix):]
        if not rest.endswith("/context") or "/" in rest[:-len("/context")]:
            return None
        token, refusal = endpoints_device.authorize(request, "POST")
        if refusal is not None:
            return refusal
        session = unquote(rest[:-len("/context")])
        try:
            body = json.loads(request.body.decode("utf-8") or "null")
        except ValueError:
            body = None
        if not isinstance(body, dict):
            return _answer(400, {"message": "A JSON object body is needed."})
        entry = _take_break("context")
        broken = entry.get("break") if entry else None
        remote = body.get("repository") if isinstance(body.get("repository"), str) else ""
        refs = [ref for ref in body.get("refs") or [] if isinstance(ref, str)]
        scope = _scope(token, remote)
        lines = _decision_lines(remote)
        context_text = ("Decisions recorded for %s:\n" % remote + "\n".join(lines)) if lines else \
            "No decisions are recorded for %s yet." % remote
        if refs:
            context_text += "\nReferences: " + ", ".join(refs)

        instruction = None
        unchanged = False
        epoch = body.get("context_epoch")
        if body.get("instruction_version") == 1 and isinstance(epoch, str) and epoch:
            sent = body.get("instruction_receipt")
            instruction, unchanged = _instruction(token, session, "prompt_automation", epoch,
                                                  sent if isinstance(sent, str) else None, scope, broken)
        automation = "" if unchanged else "Before changing %s, check its recorded decisions." % remote
        answer = _composition("context", [context_text], automation, "context-automation-v1", scope, 1, "ready",
                              broken)
        answer["consultation"] = {"version": 1,
                                  "markdown": "Call context_for for %s before answering about the project." % remote}
        if instruction is not None:
            answer["instruction"] = instruction
        return _finish(answer, entry)


FAMILIES = [NotesEndpoints(), ContextEndpoints()]
