"""The stand-in's device sign-in and account endpoints.

  POST /api/v1/device/code    201 with a new device code (state: pending)
  POST /api/v1/device/token   {"device_code": C}: the code's state decides
                                pending    400 {"error": "authorization_pending"}
                                slow_down  400 {"error": "slow_down"}, once;
                                           then pending again
                                denied     400 {"error": "access_denied"}
                                expired    400 {"error": "expired_token"}
                                approved   200 {token, user, workspace, device};
                                           the token becomes valid and the
                                           code is used up (expired_token)
                              an unknown code: 400 {"error": "invalid_grant"}
  GET  /api/v1/me             Bearer token: 200 with the token's account, or
                              401 {"message": ...} for an unknown or revoked
                              token

Nothing here depends on timing: the test moves a code along with control
requests (never recorded):

  POST /_standin/device  {"user_code": U, "action": A, ...}
       A is "approve", "deny", "expire" or "slow_down". "approve" takes the
       account fields "token", "user", "workspace" and "device" (each
       optional; a token is made up when none is given) and answers
       {"token": T}.
  POST /_standin/account {"token": T, "user": .., "workspace": .., "device": ..}
       makes a token valid with that account; {"token": T, "revoked": true,
       "message": M} makes it answer 401 with the message.

State is kept per device code and per token, and forgotten on
/_standin/reset. Other families (the repository endpoints) ask
`account_for` whether a bearer token is valid.
"""

import itertools
import json
import threading
from urllib.parse import parse_qs, urlsplit

_LOCK = threading.Lock()
_CODES = {}      # device code -> {"user_code", "state", "account"}
_BY_USER = {}    # user code -> device code
_ACCOUNTS = {}   # token -> account {"user", "workspace", "device"} or {"revoked": message}
_COUNTER = itertools.count(1)

UNKNOWN_TOKEN_MESSAGE = "This device is not signed in. Run: quorvanel init"


def _answer(status, value):
    return {"status": status, "body_json": value}


def _json_body(request):
    try:
        value = json.loads(request.body.decode("utf-8") or "null")
    except ValueError:
        return None
    return value


def _header(request, name):
    for key, value in request.headers:
        if key.lower() == name.lower():
            return value
    return None


def bearer_token(request):
    value = _header(request, "Authorization") or ""
    if value.startswith("Bearer "):
        return value[len("Bearer "):]
    return None


def account_for_token(token):
    """(token, account): the account is None for an unknown token, and holds
    the 401 message under "revoked" for a revoked one."""
    with _LOCK:
        account = _ACCOUNTS.get(token) if token is not None else None
    return token, account


def account_for(request):
    """account_for_token of the request's bearer token."""
    return account_for_token(bearer_token(request))


def unauthorized(account):
    message = account.get("revoked") if account else None
    return _answer(401, {"message": message or UNKNOWN_TOKEN_MESSAGE})


def authorize(request, method):
    """(token, None) for a request of that method with a valid bearer token,
    else (None, the answer to give: 405 or 401)."""
    if request.method != method:
        return None, _answer(405, {"message": "Method not allowed"})
    token, account = account_for(request)
    if account is None or "revoked" in account:
        return None, unauthorized(account)
    return token, None


def register_account(token, account):
    with _LOCK:
        _ACCOUNTS[token] = account


def ensure_account(token):
    """Makes a token not known yet a valid one; a known one stays as it is."""
    with _LOCK:
        _ACCOUNTS.setdefault(token, {})


def json_body(request):
    """The request's JSON body, or None when it is not JSON."""
    return _json_body(request)


def signed_in_get(request, path):
    """For a GET endpoint at exactly `path`: None when the request is for
    another path (the family passes); else (token, query, None) when a valid
    token asks, or (None, None, answer) with the 405 or 401 answer."""
    parts = urlsplit(request.path)
    if parts.path != path:
        return None
    token, refused = authorize(request, "GET")
    if refused is not None:
        return None, None, refused
    return token, parse_qs(parts.query), None


def reset():
    with _LOCK:
        _CODES.clear()
        _BY_USER.clear()
        _ACCOUNTS.clear()


def _default_account(number):
    return {
        "user": {"email": "user%d@standin.test" % number},
        "workspace": {"slug": "workspace-%d" % number, "name": "Workspace %d" % number},
        "device": {"name": "device-%d" % number, "id": "device-id-%d" % number},
    }


class DeviceEndpoints:
    """The device flow, with its control requests (see the module's text)."""
    prefix = "/api/v1/device/"

    def answer(self, request):
        name = request.path[len(self.prefix):].split("?", 1)[0]
        if name not in ("code", "token"):
            return None
        if request.method != "POST":
            return _answer(405, {"message": "Method not allowed"})
        if name == "code":
            return self._code(request)
        return self._token(request)

    def _code(self, request):
        number = next(_COUNTER)
        device_code = "standin-device-code-%d" % number
        user_code = "QV%02d-%04d" % (number % 100, number)
        base = "http://" + (_header(request, "Host") or "127.0.0.1")
        with _LOCK:
            _CODES[device_code] = {"user_code": user_code, "state": "pending", "account": None,
                                   "slow_down": 0}
            _BY_USER[user_code] = device_code
        return _answer(201, {
            "device_code": device_code,
            "user_code": user_code,
            "verification_uri": base + "/device",
            "verification_uri_complete": base + "/device?user_code=" + user_code,
            "expires_in": 900,
            "interval": 5,
        })

    def _token(self, request):
        body = _json_body(request)
        device_code = body.get("device_code") if isinstance(body, dict) else None
        with _LOCK:
            code = _CODES.get(device_code) if isinstance(device_code, str) else None
            if code is None:
                return _answer(400, {"error": "invalid_grant"})
            if code["slow_down"] > 0:
                code["slow_down"] -= 1
                return _answer(400, {"error": "slow_down"})
            state = code["state"]
            if state == "approved":
                code["state"] = "expired"
                account = code["account"]
                return _answer(200, dict({"token": code["token"]}, **account))
        if state == "denied":
            return _answer(400, {"error": "access_denied"})
        if state == "expired":
            return _answer(400, {"error": "expired_token"})
        return _answer(400, {"error": "authorization_pending"})

    def control(self, name, request):
        if request.method != "POST" or name not in ("device", "account"):
            return None
        body = _json_body(request)
        if not isinstance(body, dict):
            return _answer(400, {"message": "bad control request: a JSON object is needed"})
        if name == "account":
            return self._control_token(body)
        return self._control_device(body)

    def _control_token(self, body):
        token = body.get("token")
        if not isinstance(token, str) or not token:
            return _answer(400, {"message": "bad control request: token"})
        if body.get("revoked"):
            register_account(token, {"revoked": body.get("message")})
        else:
            register_account(token, {key: body.get(key) for key in ("user", "workspace", "device")
                                     if key in body})
        return _answer(200, {"ok": True})

    def _control_device(self, body):
        action = body.get("action")
        with _LOCK:
            device_code = _BY_USER.get(body.get("user_code"))
            code = _CODES.get(device_code)
            if code is None:
                return _answer(404, {"message": "unknown user code"})
            if action == "approve":
                number = next(_COUNTER)
                account = _default_account(number)
                for key in ("user", "workspace", "device"):
                    if key in body:
                        account[key] = body[key]
                token = body.get("token") or "standin-token-%d" % number
                code.update(state="approved", token=token, account=account)
                _ACCOUNTS[token] = account
                return _answer(200, {"token": token})
            if action == "deny":
                code["state"] = "denied"
            elif action == "expire":
                code["state"] = "expired"
            elif action == "slow_down":
                code["slow_down"] += 1
            else:
                return _answer(400, {"message": "unknown action"})
        return _answer(200, {"ok": True})

    def reset(self):
        reset()


class MeEndpoints:
    prefix = "/api/v1/me"

    def answer(self, request):
        if request.path.split("?", 1)[0] != self.prefix:
            return None
        if request.method != "GET":
            return _answer(405, {"message": "Method not allowed"})
        token, account = account_for(request)
        if account is None or "revoked" in account:
            return unauthorized(account)
        return _answer(200, account)


FAMILIES = [DeviceEndpoints(), MeEndpoints()]
