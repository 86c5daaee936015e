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
card = ('{"type":"card","card_id":"Card_0123456789abcdefg","column":"OBJECTION","suggestion_state":"sourced",'
        '"suggestion":"Ask about the budget","provenance":{"source_type":"document","label":"Pricing.pdf","age":"3 days"},'
        '"origin_turns":[4,2]}')
crash_body = ('{"procPath":"/Applications/Tesk.app/Contents/MacOS/tesk","usedImages":[{"path":"/usr/lib/libSystem.B.dylib",'
              '"uuid":"12345678-9ABC-DEF0-0123-456789abcdef","name":"libSystem.B.dylib"},{"path":'
              '"/Applications/Tesk.app/Contents/MacOS/tesk","uuid":"12345678-9ABC-DEF0-0123-456789abcdef","name":"tesk"}],'
              '"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"faultingThread":1,"threads":[{"frames":'
              '[{"imageOffset":1,"imageIndex":0}]},{"triggered":true,"frames":[{"imageOffset":4660,"imageIndex":1}]}],'
              '"bundleInfo":{"CFBundleShortVersionString":"0.1.17"}}')
macho = (b"\xcf\xfa\xed\xfe\x0c\x00\x00\x01\x00\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00" + b"\x00" * 12
         + b"\x19\x00\x00\x00\x48\x00\x00\x00" + b"\x00" * 64
         + b"\x1b\x00\x00\x00\x18\x00\x00\x00\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef")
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
    "fuzz_live_messages": [
        b'{"type":"turn_confirmed","turn_number":1,"extra":{"ignored":true}}',
        b'{"type":"turn_refused","turn_number":2,"field":"channel"}\n{"type":"turn_refused","turn_number":3,"field":"epoch"}',
        b'{"type":"turn_refused","turn_number":null,"field":"card_id"}',
        b'{"type":"session_closed","reason":"access_removed"}\n{"type":"session_closed","reason":"deleted"}',
        b'{"type":"session_closed","reason":5}\n{"type":"turn_confirmed","turn_number":7}',
        card.encode() + b"\n" + card.encode(),
        card.replace('"sourced"', '"unavailable"').replace('"Ask about the budget"', 'null').encode(),
        card.replace('"document","label":"Pricing.pdf","age":"3 days"', '"crm","label":"Acme","age":null').encode(),
        b'{"type":"notices","notices":["indexing_in_progress","no_documents","no_documents"],"ready_documents":3,'
        b'"crm_context_state":"loaded","customer_name":"Acme"}',
        b'{"type":"notices","notices":[1,"session_taken","mystery"]}',
        b'{"type":"turn_confirmed","turn_number":1,"turn_number":1}\n\xff\xfe\n{"type":7}'],
    "fuzz_crash_records": [
        b"\x00" + macho, b"\x00" + macho[:40], b"\x00\xca\xfe\xba\xbe" + b"\x00" * 64,
        b"\x01" + b"12345678-9ABC-DEF0-0123-456789abcdef", b"\x01  123456789abcdef00123456789ABCDEF \n",
        b"\x01+23456789abcdef00123456789abcdef",
        b"\x02" + b'{"bug_type":"309","incident_id":" A-1 "}\n' + crash_body.encode(),
        b"\x02" + b'{"bug_type":309,"incident_id":"B-2"}\n' + crash_body.replace('"faultingThread":1,', '').encode(),
        b"\x02" + b'{"bug_type":true,"incident_id":"A"}\n{broken',
        b"\x03" + b"  A-1\n", b"\x03" + b"a" * 65, b"\x03\xff"],
    "fuzz_diagnostic_queue": [
        b"\x01" + b'{"queued_at_ms":1798694639848,"report":{"report_type":"window_error","app_version":"0.1.18",'
        b'"environment":"prd","platform":"macos","code":"TypeError"}}\n',
        b"\x04" + b'{"queued_at_ms":1798694639848,"report":{"report_type":"window_error","app_version":"0.1.18",'
        b'"environment":"prd","platform":"macos","code":"TypeError"}}\n{"queued_at_ms":1,"report":{"report_type":"app_ope',
        b"\x08" + b'{"queued_at_ms":1,"report":{"report_type":"native_crash","app_version":"0.1.18","environment":"prd",'
        b'"platform":"macos","exception_type":"EXC_BAD_ACCESS","exception_signal":"SIGSEGV","module_name":"tesk",'
        b'"module_offset":"0x1234","crashed_app_version":"0.1.17"}}\nnot json\n\n',
        b"\x02" + b'{"queued_at_ms":1,"queued_at_ms":2,"report":{}}\n\xef\xbb\xbf{}\n'],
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
