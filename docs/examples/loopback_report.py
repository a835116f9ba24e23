#!/usr/bin/env python3
"""Reports to OVLService over its loopback port: loopback_report.py NAME VERSION ACTION DATA [PORT]."""
import base64, json, socket, subprocess, sys

name, version, action, data = sys.argv[1:5]
port = int(sys.argv[5]) if len(sys.argv) > 5 else int(subprocess.run(
    ["ovlctl", "reg", "query", r"HKLM\SOFTWARE\Hollicore\ZEL\3.0", "port"],
    check=True, capture_output=True, text=True).stdout)
b64 = lambda text: base64.b64encode(text.encode()).decode()
with socket.create_connection(("127.0.0.1", port)) as s:
    send = lambda **msg: s.sendall(json.dumps(msg).encode())
    send(msg_type=10, appid="", log_type=3, appname=name, appversion=version)
    reply = b""
    while not reply.rstrip().endswith(b"}"):  # the reply: {"msg_type": "13", "appid": "..."}
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("the service closed the connection before its reply")
        reply += chunk
    appid = json.loads(reply)["appid"]
    send(msg_type=11, appid=appid, log_type=3)  # the application started
    send(msg_type=14, appid=appid, log_type=0, actname=b64(action), actdata=b64(data))
    send(msg_type=15, appid=appid, log_type=0, actname=b64(action), actcount=5)
print(appid)
