"""The stand-in's update channel: static release files under a base path.

  GET <base>/manifest.json          the stored manifest bytes
  GET <base>/manifest.json.minisig  its minisign signature
  GET <base>/<version>/<target>     a stored release file

Tests script these paths with the usual answer knobs (status, delays, sizes,
redirects); what is stored here answers when no script does. Unknown paths
fall through to 404.

  POST /_standin/update_release
       {"base": "/client",
        "manifest": {...} (written as JSON) or "manifest_text": "...",
        "secret_key": path of a minisign secret key without password,
        "legacy": true to sign in the legacy (not prehashed) form,
        "trusted_comment": optional text,
        "files": {"<version>/<target>": base64 bytes, ...} (optional)}
       stores the manifest, signs it here with `minisign -S` and stores the
       signature (no "secret_key": no signature file); answers
       {"manifest_b64": ..., "signature_b64": ...}. A missing minisign
       program or key answers 501 with the reason.

Signing happens on this side so that a client under wine gets real
signatures too. Forgotten on /_standin/reset.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import threading

_LOCK = threading.Lock()
_FILES = {}  # path -> bytes


def _answer(status, value):
    return {"status": status, "body_json": value}


def _sign(manifest, secret_key, legacy, trusted_comment):
    """The signature bytes, or (None, reason)."""
    program = shutil.which("minisign")
    if program is None:
        return None, "the minisign program is not installed"
    if not secret_key or not os.path.isfile(secret_key):
        return None, "no secret key file at %r" % secret_key
    with tempfile.TemporaryDirectory() as folder:
        message = os.path.join(folder, "manifest.json")
        signature = message + ".minisig"
        with open(message, "wb") as out:
            out.write(manifest)
        command = [program, "-S", "-s", secret_key, "-m", message, "-x", signature]
        if legacy:
            command.append("-l")
        if trusted_comment is not None:
            command += ["-t", trusted_comment]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=30)
        if result.returncode != 0:
            return None, "minisign failed: " + result.stdout.decode("utf-8", "replace")
        with open(signature, "rb") as data:
            return data.read(), None


class UpdateChannel:
    # The catch-all: every longer prefix is asked first.
    prefix = "/"

    def answer(self, request):
        if request.method != "GET":
            return None
        with _LOCK:
            data = _FILES.get(request.path.split("?", 1)[0])
        if data is None:
            return None
        return {"status": 200, "body_b64": base64.b64encode(data).decode("ascii"),
                "content_type": "application/octet-stream"}

    def control(self, name, request):
        if name != "update_release" or request.method != "POST":
            return None
        try:
            request_body = json.loads(request.body.decode("utf-8"))
            if not isinstance(request_body, dict):
                raise ValueError("not an object")
            base = request_body.get("base", "/client").rstrip("/")
            if "manifest_text" in request_body:
                manifest = request_body["manifest_text"].encode("utf-8")
            else:
                manifest = json.dumps(request_body["manifest"], indent=2).encode("utf-8")
            files = {"%s/%s" % (base, key): base64.b64decode(value)
                     for key, value in (request_body.get("files") or {}).items()}
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            return _answer(400, {"message": "bad update release: %s" % error})
        signature = None
        if request_body.get("secret_key"):
            signature, reason = _sign(manifest, request_body["secret_key"], bool(request_body.get("legacy")),
                                      request_body.get("trusted_comment"))
            if signature is None:
                return _answer(501, {"message": reason})
        with _LOCK:
            _FILES[base + "/manifest.json"] = manifest
            if signature is not None:
                _FILES[base + "/manifest.json.minisig"] = signature
            else:
                _FILES.pop(base + "/manifest.json.minisig", None)
            _FILES.update(files)
        return _answer(200, {"manifest_b64": base64.b64encode(manifest).decode("ascii"),
                             "signature_b64": base64.b64encode(signature or b"").decode("ascii")})

    def reset(self):
        with _LOCK:
            _FILES.clear()


FAMILIES = [UpdateChannel()]
