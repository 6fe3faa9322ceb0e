"""The firmware image, as the simulated device's flash should hold it, and the simulator's summary
of what the device received."""

import json
import time

from zndriver import DriverError


def image_facts(hex_path):
    """Reads an Intel HEX file: its records, the data bytes it programs, and their flash digest
    (FNV-1a 64 over each programmed byte in ascending address order, as four little-endian address
    bytes and the value)."""
    memory = {}
    records = 0
    data_bytes = 0
    upper = 0
    with open(hex_path, "rb") as source:
        for line in source:
            line = line.strip()
            if not line:
                continue
            if not line.startswith(b":"):
                raise DriverError("not an Intel HEX record: %r" % line[:40])
            record = bytes.fromhex(line[1:].decode("ascii"))
            records += 1
            length, address, kind = record[0], (record[1] << 8) | record[2], record[3]
            payload = record[4:4 + length]
            if kind == 0x00:
                data_bytes += length
                for index, value in enumerate(payload):
                    memory[(upper + address + index) & 0xFFFFFFFF] = value
            elif kind == 0x02:
                upper = ((payload[0] << 8) | payload[1]) << 4
            elif kind == 0x04:
                upper = ((payload[0] << 8) | payload[1]) << 16
    digest = 0xCBF29CE484222325
    prime = 0x100000001B3
    mask = 0xFFFFFFFFFFFFFFFF
    for address in sorted(memory):
        for value in (address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                      (address >> 24) & 0xFF, memory[address]):
            digest = ((digest ^ value) * prime) & mask
    return {"records": records, "dataBytes": data_bytes, "programmedBytes": len(memory),
            "programFrames": (records + 1) // 2, "digest": "%016x" % digest}


def expected_command_runs(image):
    """The commands of one clean update in the order the device receives them, as runs of
    [command, count] (the simulator summary's commandRuns)."""
    return [["checkDevice", 1], ["erase", 1], ["program", image["programFrames"]], ["finish", 1]]


def read_summary(path, timeout=10):
    """The simulator's JSON summary, once it has been written completely."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as source:
                return json.load(source)
        except (OSError, ValueError):
            if time.monotonic() >= deadline:
                raise DriverError("no simulator summary at %s" % path)
            time.sleep(0.2)
