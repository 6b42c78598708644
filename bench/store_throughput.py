"""Load for bench/store_throughput.sh: WORKERS threads each submit a download of one small file
and fetch it at once, over keep-alive connections, for SECONDS seconds. Every answer is checked
(status, size of the file). Prints "pairs SECONDS-TAKEN" of the completed submit-and-fetch pairs,
or exits 1 on the first wrong answer."""

import http.client
import json
import sys
import threading
import time

host, port, workers, seconds, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    float(sys.argv[4]), int(sys.argv[5])
SUBMIT = "/kestil/tolvane/v1/download"
BODY = json.dumps({"transfer_spec": {
    "direction": "recv", "authentication": "token", "token": "t", "remote_host": "bench",
    "paths": [{"source": "/small.bin"}]}}).encode()
done = [0] * workers
failure = []
deadline = time.monotonic() + seconds


def work(i):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        while time.monotonic() < deadline and not failure:
            conn.request("POST", SUBMIT, BODY, {"Content-Type": "application/json"})
            answer = conn.getresponse()
            body = answer.read()
            if answer.status != 200:
                raise RuntimeError(f"submission answered {answer.status}: {body[:200]!r}")
            transfer_id = json.loads(body)["transfer_spec_id"]
            conn.request("GET", f"{SUBMIT}/{transfer_id}")
            answer = conn.getresponse()
            data = answer.read()
            if answer.status != 200 or len(data) != size:
                raise RuntimeError(f"download answered {answer.status} with {len(data)} bytes")
            if answer.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = http.client.HTTPConnection(host, port, timeout=60)
            done[i] += 1
    except Exception as e:  # reported by the main thread
        failure.append(str(e))
    finally:
        conn.close()


began = time.monotonic()
threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if failure:
    sys.exit(f"store_throughput: {failure[0]}")
print(sum(done), f"{time.monotonic() - began:.3f}")
