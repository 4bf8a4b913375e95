#!/usr/bin/env python3
# A tunnel through the installed service's socket, as the application drives it.
#   tunnel-session.py SOCKET up SERVER_IP < PKI_BLOCKS    saves a configuration for the server,
#       starts it with session credentials made of the PEM blocks read from stdin and waits until
#       it is connected; prints the configuration's id
#   tunnel-session.py SOCKET down ID                      stops it and waits until it is down
import base64
import json
import socket
import sys
import time

CONNECTED, DISCONNECTED = 3, 1


class Connection:
    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX)
        self.socket.settimeout(60)
        self.socket.connect(path)
        self.buffer = b""
        self.next_id = 0

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.socket.recv(65536)
            if not chunk:
                raise SystemExit("the service closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, method, params=None):
        self.next_id += 1
        message = {"v": 1, "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.socket.sendall((json.dumps(message) + "\n").encode())
        while True:
            reply = self.line()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise SystemExit(f"{method} failed: {reply['error']}")
                return reply["result"]

    def wait_for(self, configuration, status, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.request("status", {"configurationId": configuration})["status"] == status:
                return
            time.sleep(0.2)
        error = self.request("lastError", {"configurationId": configuration})
        raise SystemExit(f"the tunnel did not reach status {status}: {error}")


def main():
    path, command = sys.argv[1], sys.argv[2]
    connection = Connection(path)
    if command == "up":
        server = sys.argv[3]
        configuration = {
            "localizedDescription": "Brindle VPN · Test bed",
            "isEnabled": True,
            "isOnDemandEnabled": False,
            "protocolConfiguration": {
                "providerBundleIdentifier": "org.brindlevpn.BrindleVPN.tunnel",
                "serverAddress": server,
                "disconnectOnSleep": False,
                "includeAllNetworks": False,
                "enforceRoutes": False,
                "excludeLocalNetworks": False,
                "providerConfiguration": {"address": server, "sessionId": "S1"},
            },
        }
        identifier = connection.request("save", {"configuration": configuration})["configuration"]["id"]
        credentials = {
            "sessionId": "S1",
            "credentialId": "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
            "expiresAt": time.time() + 3600,
            "credentials": sys.stdin.read(),
            "address": server,
        }
        data = base64.b64encode(json.dumps(credentials).encode()).decode()
        connection.request("start", {"configurationId": identifier,
                                     "options": {"KelvoSessionCredentials": {"data": data}}})
        connection.wait_for(identifier, CONNECTED)
        print(identifier)
    elif command == "down":
        identifier = sys.argv[3]
        connection.request("stop", {"configurationId": identifier})
        connection.wait_for(identifier, DISCONNECTED)
    else:
        raise SystemExit(f"unknown command {command}")


main()
