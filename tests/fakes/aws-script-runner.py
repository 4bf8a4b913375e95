"""Runs one AWS script the way the AWS-hosted MCP server's script tool does, for the fake MCP server.

The script may await call_boto3(...) at top level and ends with an expression that is its value.
call_boto3 does not reach AWS: each call goes as one JSON line on stdout to the fake, which answers
from its in-memory AWS account with one JSON line on stdin. The last line on stdout is the tool's
structured result.

Protocol (one JSON object per line):
  stdin  first line: {"code": script}
  stdout {"call": {"service", "operation", "region", "params"}}
  stdin  {"response": object} or {"error": {"code", "message"}}
  stdout {"done": {"status": "success" | "error", "api_calls": [...], "return_value" | "error"}}
"""

import ast
import asyncio
import inspect
import json
import sys

api_calls = []
_protocol_out = sys.stdout
# The script's own prints must not mix with the protocol.
sys.stdout = sys.stderr


def send(message):
    _protocol_out.write(json.dumps(message) + "\n")
    _protocol_out.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        sys.exit(3)
    return json.loads(line)


class ClientError(Exception):
    """What boto3 raises for a refused call."""

    def __init__(self, error, operation_name):
        self.response = {"Error": error}
        self.operation_name = operation_name
        super().__init__("An error occurred (%s) when calling the %s operation: %s"
                         % (error.get("code"), operation_name, error.get("message")))


class StreamingBody:
    """Stands in for botocore's streaming body of a Lambda payload."""

    def __init__(self, data):
        self._data = data

    def read(self):
        data, self._data = self._data, b""
        return data


async def call_boto3(service_name, operation_name, region_name=None, params=None):
    send({"call": {"service": service_name, "operation": operation_name, "region": region_name,
                   "params": params if params is not None else {}}})
    reply = receive()
    if "error" in reply:
        api_calls.append({"service": service_name, "operation": operation_name, "status": "error",
                          "error": reply["error"]})
        raise ClientError(reply["error"], operation_name)
    api_calls.append({"service": service_name, "operation": operation_name, "status": "success"})
    response = reply["response"]
    if service_name == "lambda" and operation_name == "Invoke" and isinstance(response.get("Payload"), str):
        response["Payload"] = StreamingBody(response["Payload"].encode("utf-8"))
    return response


def run(code):
    flags = ast.PyCF_ALLOW_TOP_LEVEL_AWAIT
    tree = compile(code, "<script>", "exec", flags=ast.PyCF_ONLY_AST | flags)
    # The script's value is its last expression.
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        last = tree.body[-1]
        tree.body[-1] = ast.Assign(targets=[ast.Name(id="__value__", ctx=ast.Store())], value=last.value)
        ast.copy_location(tree.body[-1], last)
        ast.fix_missing_locations(tree)
    program = compile(tree, "<script>", "exec", flags=flags)
    scope = {"call_boto3": call_boto3, "__name__": "__script__"}
    outcome = eval(program, scope)
    if inspect.iscoroutine(outcome):
        asyncio.run(outcome)
    return scope.get("__value__")


def main():
    code = receive()["code"]
    try:
        value = run(code)
        text = json.dumps(value)
    except Exception as error:  # the tool reports every failure of the script
        send({"done": {"status": "error", "api_calls": api_calls, "error": "%s: %s" % (type(error).__name__, error)}})
        return
    send({"done": {"status": "success", "api_calls": api_calls, "return_value": json.loads(text)}})


main()
