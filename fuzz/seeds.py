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

def update_seeds():
    """Signature files made by the signature harness's own key (its seed is
    written in fuzz/fuzz_update_signature.cpp); skipped where Python has no
    Ed25519 (the files already in the corpus stay)."""
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    except ImportError:
        return []
    import base64
    seed = bytes([0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                  0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60])
    key = Ed25519PrivateKey.from_private_bytes(seed)
    key_id = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88])

    def file(message, trusted, prehashed):
        body = hashlib.blake2b(message).digest() if prehashed else message
        sig = key.sign(body)
        line = b"E" + (b"D" if prehashed else b"d") + key_id + sig
        return (b"untrusted comment: signature\n" + base64.b64encode(line) + b"\ntrusted comment: " + trusted +
                b"\n" + base64.b64encode(key.sign(sig + trusted)) + b"\n")

    out = []
    for message, prehashed in ((b"\x7fELF package", False), (b"\x7fELF package", True), (b"", False)):
        out.append(b"\x01" + file(message, b"timestamp:1767000000\tfile:tesk\tversion:0.2.0", prehashed) + b"\x00" +
                   message)
    out += [b"\x00\x050.2.0\x7fELF package", b"\x80\x0b1.0.0-rc.1+b\x7fELF", b"\x00\x00",
            b"\x02" + b"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK"]
    key_line = b"Ed" + key_id + key.public_key().public_bytes_raw()
    out += [b"\x02" + base64.b64encode(key_line),
            b"\x02" + base64.b64encode(b"untrusted comment: minisign public key\n" + base64.b64encode(key_line) + b"\n")]
    return out


summary_card = ('{"card_id":"CardAAAAAAAAAAAAAAAAA1","column":"NEXT_STEP","suggestion_state":"unsourced",'
                '"suggestion":"Call back","provenance":null}')
summary_result = ('{"summary":"Went well","next_steps":["Send the offer"],"unanswered_questions":[{"question":"Price?",'
                  '"card":null}],"mentioned_cards":[' + summary_card + '],"gaps":[{"kind":"tail","from":"10:00","to":'
                  '"10:05","turns":3}],"contact_lost":false,"rep_side_missing":true,"qualification":null,"decisions":["Go"]}')
history_item = ('{"session_id":"SessBBBBBBBBBBBBBBBBB2","started_at":"2026-03-02T10:00:00Z","session_time_ms":61000,'
                '"customer_name":"Acme","summary_state":"partial","retry_allowed":true,"missing_half":"pass",'
                '"transcript_downloadable":true}')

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
    "fuzz_update_signature": update_seeds(),
    "fuzz_update_manifest": [
        b"\x00" + b'{"version":"0.2.0","notes":"Fixes","pub_date":"2026-12-30T10:00:00Z","platforms":{"darwin-aarch64":'
        b'{"url":"https://svc.example:8443/updates/tesk-0.2.0","signature":"c2lnbmF0dXJl"}}}',
        b"\x00" + b'{"version":"0.2.0","url":"https://svc.example/updates/tesk","signature":"c2ln"}',
        b"\x00" + b'{"version":"0.1.18","url":"https://svc.example/updates/tesk","signature":"c2ln"}',
        b"\x00" + b'{"version":"0.2.0","url":"http://svc.example/updates/tesk","signature":"c2ln"}',
        b"\x00" + b'{"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/p","signature":"x"}}}',
        b"\x00" + b'{"version":"1.0.0-rc.1","notes":null,"pub_date":7,"url":"https://a.example/p","signature":"x"}',
        b"\x01" + b"1.0.0\n1.0.0-rc.1\n0.9.9", b"\x01" + b"1.0.0-alpha.1\n1.0.0-alpha.beta\n1.0.0-alpha",
        b"\x01" + b"01.2.3\n1.2.3+b\n1.2.3-0", b"\x01" + b"1.2\n18446744073709551616.0.0\n1.2.3-rc..1"],
    "fuzz_summaries": [
        b"\x00" + ('{"summary_state":"ready","retry_allowed":false,"close_reason":"rep_ended","missing_half":null,'
                   '"result":' + summary_result + '}').encode(),
        b"\x00" + ('{"summary_state":"partial","retry_allowed":true,"close_reason":"call_ended","missing_half":"pass",'
                   '"result":' + summary_result + '}').encode(),
        b"\x00" + b'{"summary_state":"unavailable","retry_allowed":false,"close_reason":"rep_ended","missing_half":null,'
                   b'"result":null}',
        b"\x00" + b'{"summary_state":"preparing","retry_allowed":false,"close_reason":"waiting","missing_half":null,'
                   b'"result":null}',
        b"\x00" + b'{"summary_state":"ready","summary_state":"ready"}',
        b"\x01" + ('{"sessions":[' + history_item + ',' + history_item.replace('"partial"', '"ready"')
                   .replace('"missing_half":"pass"', '"missing_half":null').replace('"retry_allowed":true',
                   '"retry_allowed":false').replace('"Acme"', 'null') + ']}').encode(),
        b"\x01" + b'{"sessions":[],"more":1}',
        b"\x02" + b'{"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z","sessionTimeMs":61000,'
                   b'"customerName":"Acme","summaryState":"partial","retryAllowed":true,"missingHalf":"pass",'
                   b'"transcriptDownloadable":true}',
        b"\x03" + b'attachment; filename="transcricao-2026-03-02-acme.txt"',
        b"\x03" + b'attachment;filename=transcricao-x.txt;size=3', b"\x03" + b'attachment; filename="../transcricao-a.txt"',
        b"\x03" + b'attachment; filename*=UTF-8\'\'transcricao-a.txt'],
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
