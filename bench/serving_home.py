"""Seeds a paired companion home for the serving benchmark: a configuration with one music
folder and a credential in the file secret store (QUILLMERE_CREDENTIAL_STORE=file), then
prints one RESULT line with a library session token and, per file given, its file reference
and a media session token bound to it (ref_<i>, token_<i>, in the order given)."""

import base64
import hashlib
import hmac
import json
import os
import sys
import time

ACCOUNT_ID = 4242
DEVICE_ID = "5b0c3e2a-9d41-4c71-8f25-6a1e0d7b9c34"
BROWSER_SECRET = "s" * 64
ORIGIN = "http://127.0.0.1:8085"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(scope, seconds, file_ref=None):
    payload = {"accountId": ACCOUNT_ID, "deviceId": DEVICE_ID,
               "expires": int(time.time()) + seconds, "scope": scope}
    if file_ref:
        payload["fileRef"] = file_ref
    body = b64url(json.dumps(payload, separators=(",", ":")).encode())
    mac = hmac.new(BROWSER_SECRET.encode(), body.encode(), hashlib.sha256).digest()
    return body + "." + b64url(mac)


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def main():
    config_home, music, names = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3:]
    folder = os.path.join(config_home, "Quillmere")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    write_private(os.path.join(folder, "companion.json"), json.dumps(
        {"deviceId": DEVICE_ID, "folders": [music], "notifications": False, "requirePairing": True}))
    credential = json.dumps({"accountId": ACCOUNT_ID, "token": "t" * 64, "browserSecret": BROWSER_SECRET},
                            separators=(",", ":"))
    write_private(os.path.join(folder, "credentials.json"), json.dumps({DEVICE_ID + ":" + ORIGIN: credential}))

    fields = ["library_token=" + token("library", 300)]
    for i, name in enumerate(names):
        ref = hashlib.sha256(DEVICE_ID.encode() + b"\0" + os.path.join(music, name).encode()).hexdigest()
        # Media tokens live up to 4 hours: long enough for any run.
        fields += ["ref_%d=%s" % (i, ref), "token_%d=%s" % (i, token("media", 14400, ref))]
    print("RESULT " + " ".join(fields))


if __name__ == "__main__":
    main()
