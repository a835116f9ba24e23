#!/usr/bin/env python3
"""Reports to OVLService over its loopback port: loopback_report.py NAME VERSION ACTION DATA [PORT].

Needs nothing but Python. Without PORT it reads the port the service publishes (HKLM
SOFTWARE\\Hollicore\\ZEL\\3.0, value "port") off the machine registry hive, a SQLite file in
$OVL_ROOT (/var/lib/ovl when unset). It sends only to a service of root's. Prints the application id.
Exit status 1 when no service of root's listens, 2 for other failures."""
import base64, json, os, socket, sqlite3, struct, sys, urllib.parse


def fail(text, status=1):
    print(f"loopback_report.py: {text}", file=sys.stderr)
    sys.exit(status)


def published_port():
    hive = os.path.join(os.environ.get("OVL_ROOT") or "/var/lib/ovl", "registry", "HKLM.hive")
    if not os.path.exists(hive):
        fail(f"no service: there is no machine registry at {hive} (is OVL_ROOT right?)")
    db = sqlite3.connect("file:" + urllib.parse.quote(hive) + "?mode=ro", uri=True)
    key = 0  # the hive's top key; names are compared in lower case
    for name in ("software", "hollicore", "zel", "3.0"):
        row = db.execute("SELECT id FROM keys WHERE parent = ? AND fold = ?", (key, name)).fetchone()
        if row is None:
            fail("no service: the service has never run here")
        key = row[0]
    row = db.execute("SELECT type, data FROM vals WHERE key = ? AND fold = 'port'", (key,)).fetchone()
    if row is None or row[0] != 4 or len(row[1]) != 4:  # REG_DWORD
        fail("no service: none publishes its port (the service is not running)")
    return struct.unpack("<I", row[1])[0]


def owner(local_port, remote_port):
    """The user id of the service's end of this connection, from the kernel's table of sockets."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            f = line.split()
            if int(f[1].split(":")[1], 16) == local_port and int(f[2].split(":")[1], 16) == remote_port:
                return int(f[7])
    return None


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    name, version, action, data = sys.argv[1:5]
    port = int(sys.argv[5]) if len(sys.argv) > 5 else published_port()
    b64 = lambda text: base64.b64encode(text.encode()).decode()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
    except ConnectionRefusedError:
        fail(f"no service listens on 127.0.0.1:{port}")
    with s:
        # Any local program may take a free port of the series: send nothing to one that is not root's.
        uid = owner(port, s.getsockname()[1])
        if uid != 0:
            fail(f"the listener on 127.0.0.1:{port} is not the service (owned by uid {uid}, not root); nothing sent")
        send = lambda **msg: s.sendall(json.dumps(msg).encode())
        send(msg_type=10, appid="", log_type=3, appname=name, appversion=version)
        reply = b""
        while not reply.rstrip().endswith(b"}"):  # the reply: {"msg_type": "13", "appid": "..."}
            chunk = s.recv(4096)
            if not chunk:
                fail("the service closed the connection before its reply", 2)
            reply += chunk
        appid = json.loads(reply)["appid"]
        send(msg_type=11, appid=appid, log_type=3)  # the application started
        send(msg_type=14, appid=appid, log_type=0, actname=b64(action), actdata=b64(data))
        send(msg_type=15, appid=appid, log_type=0, actname=b64(action), actcount=5)
    print(appid)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, KeyError, sqlite3.Error) as e:
        fail(e, 2)
