#!/usr/bin/python3
"""Requests to a Modbus TCP server with pymodbus, one a command-line word,
each answered by one line on stdout:

    modbus_client.py HOST PORT REQUEST...

A REQUEST is FUNCTION:UNIT:ADDRESS:ARG with FUNCTION one of
  r1 r2 r3 r4   read coils, discrete inputs, holding or input registers (ARG: count)
  w5 w6         write one coil or register (ARG: the value)
  w15 w16       write coils or registers (ARG: values joined by ",")
and the line is "ok V V ..." (the values read; "ok" for a write), "exception
N" with the exception code, or "no answer".
"""
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse


def run(client, request):
    function, unit, address, arg = request.split(":")
    unit, address = int(unit), int(address)
    if function == "r1":
        answer = client.read_coils(address, int(arg), slave=unit)
    elif function == "r2":
        answer = client.read_discrete_inputs(address, int(arg), slave=unit)
    elif function == "r3":
        answer = client.read_holding_registers(address, int(arg), slave=unit)
    elif function == "r4":
        answer = client.read_input_registers(address, int(arg), slave=unit)
    elif function == "w5":
        answer = client.write_coil(address, arg == "1", slave=unit)
    elif function == "w6":
        answer = client.write_register(address, int(arg), slave=unit)
    elif function == "w15":
        answer = client.write_coils(address, [v == "1" for v in arg.split(",")], slave=unit)
    elif function == "w16":
        answer = client.write_registers(address, [int(v) for v in arg.split(",")], slave=unit)
    else:
        raise SystemExit("unknown function " + function)
    if isinstance(answer, ExceptionResponse):
        return "exception %d" % answer.exception_code
    if answer is None or answer.isError():
        return "no answer"
    if function in ("r1", "r2"):
        return " ".join(["ok"] + [str(int(b)) for b in answer.bits[: int(arg)]])
    if function in ("r3", "r4"):
        return " ".join(["ok"] + [str(v) for v in answer.registers])
    return "ok"


def main():
    client = ModbusTcpClient(sys.argv[1], port=int(sys.argv[2]), timeout=10, retries=0)
    if not client.connect():
        raise SystemExit("cannot connect")
    for request in sys.argv[3:]:
        print(run(client, request), flush=True)
    client.close()


main()
