#!/usr/bin/env python3
"""An independent JSON client: logs in, matches replies by "ack_msg_id", echoes an attachment,
writes one frame byte by byte and answers the server's request. Exit code 0 on success.

"json_client.py service PORT" drives the database service instead: login, pipelined selects,
and prints each reply as one JSON line for the test to compare; "json_client.py watch PORT N"
logs in and prints the next N pushed messages as they come."""
import json
import socket
import sys


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.next_id = 1000

    def send(self, obj, attachment=b"", bytewise=False):
        if attachment:
            obj["att"] = len(attachment)
        frame = json.dumps(obj, separators=(",", ":"), sort_keys=True).encode() + b"\0" + attachment
        if bytewise:
            for b in frame:
                self.sock.sendall(bytes([b]))
        else:
            self.sock.sendall(frame)

    def request(self, name, attachment=b"", bytewise=False):
        self.next_id += 1
        msg_id = self.next_id
        self.send({"msg": name, "msg_id": msg_id}, attachment, bytewise)
        while True:
            msg, att = self.receive()
            if msg.get("ack_msg_id") == msg_id:
                return msg, att

    def receive(self):
        while b"\0" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("server closed")
            self.buf += chunk
        text, self.buf = self.buf.split(b"\0", 1)
        msg = json.loads(text.decode())
        size = msg.get("att", 0)
        while len(self.buf) < size:
            self.buf += self.sock.recv(65536)
        att, self.buf = self.buf[:size], self.buf[size:]
        return msg, att


def service_main(port, client_id="c1", word="pelur"):
    """Login, five pipelined "select_networks", then "select_schedules" for every network."""
    c = Client(port)
    c.send({"msg": "login", "msg_id": 1, "client_id": client_id, "client_type": "None",
            "login": word, "password": word})
    msg, _ = c.receive()
    print(json.dumps(msg, sort_keys=True))
    for i in range(2, 7):
        c.send({"msg": "select_networks", "msg_id": i})
    for i in range(2, 7):
        msg, _ = c.receive()
        assert msg.get("ack_msg_id") == i, msg
        print(json.dumps(msg, sort_keys=True))
    c.send({"msg": "select_schedules", "msg_id": 7, "network_id": 0})
    msg, _ = c.receive()
    print(json.dumps(msg, sort_keys=True))
    return 0


def watch_main(port, count):
    """Login, then print the next `count` messages the service pushes, one JSON line each."""
    c = Client(port)
    c.send({"msg": "login", "msg_id": 1, "client_id": "watcher", "client_type": "None",
            "login": "pelur", "password": "pelur"})
    for _ in range(count + 1):
        msg, _ = c.receive()
        print(json.dumps(msg, sort_keys=True), flush=True)
    return 0


def main():
    if sys.argv[1] == "service":
        return service_main(int(sys.argv[2]))
    if sys.argv[1] == "watch":
        return watch_main(int(sys.argv[2]), int(sys.argv[3]))
    c = Client(int(sys.argv[1]))
    reply, _ = c.request("login")
    assert reply["msg"] == "ok", reply
    data = bytes(range(256)) * 3 + bytes(232)
    assert len(data) == 1000
    reply, att = c.request("echo", data)
    assert att == data, "attachment differs"
    reply, _ = c.request("echo", bytewise=True)
    assert reply["msg"] == "ok", reply
    # The server now sends a request of its own and waits for our answer.
    c.send({"msg": "ask_me", "msg_id": 5000})
    while True:
        msg, _ = c.receive()
        if msg.get("req") == 1:
            c.send({"msg": "ok", "msg_id": 5001, "ack_msg_id": msg["msg_id"]})
            break
    msg, _ = c.receive()
    assert msg["msg"] == "done", msg
    print("client ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
