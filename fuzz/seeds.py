#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzing harnesses (fuzz/corpus/<harness>/)
from the fixtures the tests use. Inputs the fuzzer found are kept beside
them under their own names; this script never removes a file."""
import hashlib
import os
import sys

top = os.path.dirname(os.path.abspath(__file__))
sid = "AbCdEfGhIjKlMnOpQr-_12"
entry = ('{"app_id":"meet","name":"Meet","capture_identity":{"process_name":"chrome"},'
         '"capture_scope":"output_device","browser_target":true}')
org = ('{"organization_id":"o1","name":"Acme","role":"seller","admin":true,'
       '"unsourced_suggestions":false,"column_template":"sales","extra":[1]}')
seeds = {
    "fuzz_json": [b'{"a":1,"b":2}', b'{"a":1,"a":2}', b'{"a":1,"\\u0061":2}', b'[{"k":1},{"k":1}]',
                  b'{"a":1} x', b'1 2', b'"\xef\xbb\xbf"', b'\xef\xbb\xbf{}', b'{"n":-0.5e3,"u":18446744073709551615}',
                  b'[' * 40 + b']' * 40],
    "fuzz_base64": [b"", b"Zg==", b"Zm8=", b"Zm9v", b"Zm9vYg==", b"Zm9vYmE=", b"Zm9vYmFy", b"Zh==", b"Zm9vYmFy-_",
                    b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="],
    "fuzz_url": [b"https://example.com", b"https://example.com:8443", b"https://[::1]:8443", b"https://127.0.0.1",
                 b"https://xn--bcher-kva.example", b"https://0x7f.0.0.1", b"http://a/b/../c?d=e#f",
                 b"/callback?code=abc&state=st4te", b"https://user:pw@example.com/a%2Fb", b"wss://x.example/live"],
    "fuzz_loopback": [b"GET /callback?code=abc-DEF_1&state=st4te HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                      b"GET /callback?state=st4te&code=a%2Db HTTP/1.0\r\n",
                      b"POST /callback?code=abc&state=st4te HTTP/1.1\r\n", b"GET /favicon.ico HTTP/1.1\r\n",
                      b"GET /callback?code=&state=st4te HTTP/1.1\r\n"],
    "fuzz_service_bodies": [
        b"\x00" + b'{"serviceOrigin":"https://api.example","organizationPageOrigin":"https://org.example","apiKey":"key_1"}',
        b"\x01" + ('{"recognized_apps":[' + entry + '],"version":3}').encode(),
        b"\x01" + b'{"recognized_apps":[]}',
        b"\x02" + b'{"reason":"suspended","detail":{"x":[1,2]},"code":7}',
        b"\x03" + b'{"detail":{"reason":"folder_required"}}',
        b"\x04" + b'{"id_token":"a.b.c","refresh_token":"refresh-1"}',
        b"\x05" + b'{"error":{"message":"TOKEN_EXPIRED"}}',
        b"\x06" + ('{"organizations":[' + org + ']}').encode(),
        b"\x07" + b'{"organization_id":"o1","role":"viewer","admin":false}',
        b"\x08" + b'{"integrations":[{"provider":"hubspot","connected":true}]}',
        b"\x09" + b'integrations',
        b"\x0a" + b'eyJhbGciOiJSUzI1NiJ9.eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSJ9.c2ln',
    ],
    "fuzz_bridge": [b"\x00{}", b"\x05" + b'{"index":3}', b"\x09" + b'{"appId":"zoom"}',
                    b"\x11" + b'{"cmd":"quit_app","args":5}', b"\x20" + b'{"cmd":"greet_core","args":{}}',
                    b"\x31" + b'{"index":-9223372036854775808}', b"\x40" + b'{"text":"x","name":null}'],
    "fuzz_buffer": [
        b"\x00" + ('{"organization_id":"org-7","session_id":"' + sid + '","epoch":3,"deadline_ms":50}').encode(),
        b"\x00" + ('{"organization_id":"","session_id":"' + sid + '","epoch":3,"deadline_ms":50}').encode(),
        b"\x01TESKBUF\x02", b"\x01TESKBUF\x02\x40\x06\x00\x00\x25\x00\x00\x00" + b"\x00" * 37,
        b"\x01TESKBUF\x01", b"\x02", b"\x02\x10\x00\x00\x00", b"\x03" + bytes(range(64)),
        b"\x03\x05\x09abcdefghijklmnop\x3f\xff" + b"z" * 80],
    "fuzz_log_queue": [
        b'{"at_ms":1767000000123,"level":"warn","target":"tesk_lib::session","text":"session: a b",'
        b'"organization_id":"org-1","session_id":"ses-1"}\n',
        b'{"at_ms":1,"level":"info","target":"t","text":"x"}\n{"at_ms":2,"level":"error","target":"t","text":"y"}\n',
        b'{"at_ms":1,"level":"info","target":"t","text":"x"}\n{"at_ms":2,"lev',
        b'not json\n\n{"at_ms":3,"level":"debug","target":"tesk_turn","text":"z"}\n'],
}

for harness, inputs in seeds.items():
    folder = os.path.join(top, "corpus", harness)
    os.makedirs(folder, exist_ok=True)
    for data in inputs:
        name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
sys.exit(0)
