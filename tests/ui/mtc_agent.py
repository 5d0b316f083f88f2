#!/usr/bin/env python3
"""The MTConnect side of kr5sim as an agent sees it.

devices EXE: `EXE --mtconnect-devices -` is well-formed XML (xmllint) and holds the device model:
the elements, their attributes and the 35 data items in their order.
agent EXE: a stand-in agent reads SHDR from a running `EXE --mtconnect PORT`.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

NS = "urn:mtconnect.org:MTConnectDevices:2.0"
XSI = "http://www.w3.org/2001/XMLSchema-instance"

# id, category, type, subType, units, coordinateSystem, per component in document order.
ROWS = """avail EVENT AVAILABILITY - - -
Xact SAMPLE POSITION ACTUAL MILLIMETER MACHINE
Xcmd SAMPLE POSITION COMMANDED MILLIMETER MACHINE
Xtravel CONDITION POSITION - - -
Xdrive CONDITION ACTUATOR - - -
Yact SAMPLE POSITION ACTUAL MILLIMETER MACHINE
Ycmd SAMPLE POSITION COMMANDED MILLIMETER MACHINE
Ytravel CONDITION POSITION - - -
Ydrive CONDITION ACTUATOR - - -
Zact SAMPLE POSITION ACTUAL MILLIMETER MACHINE
Zcmd SAMPLE POSITION COMMANDED MILLIMETER MACHINE
Ztravel CONDITION POSITION - - -
Zdrive CONDITION ACTUATOR - - -
Smode EVENT ROTARY_MODE - - -
Srpm SAMPLE ROTARY_VELOCITY ACTUAL REVOLUTION/MINUTE -
Scmd SAMPLE ROTARY_VELOCITY COMMANDED REVOLUTION/MINUTE -
Sovr EVENT ROTARY_VELOCITY_OVERRIDE - PERCENT -
Sload SAMPLE LOAD - PERCENT -
Samps SAMPLE AMPERAGE_AC - AMPERE -
Sdrive CONDITION ACTUATOR - - -
estop EVENT EMERGENCY_STOP - - -
system CONDITION SYSTEM - - -
mode EVENT CONTROLLER_MODE - - -
execution EVENT EXECUTION - - -
program EVENT PROGRAM - - -
line EVENT LINE_NUMBER ABSOLUTE - -
Frt SAMPLE PATH_FEEDRATE ACTUAL MILLIMETER/SECOND -
Fovr EVENT PATH_FEEDRATE_OVERRIDE PROGRAMMED PERCENT -
Rovr EVENT PATH_FEEDRATE_OVERRIDE RAPID PERCENT -
pathpos SAMPLE PATH_POSITION - MILLIMETER_3D WORK
tool EVENT TOOL_NUMBER - - -
logic CONDITION LOGIC_PROGRAM - - -
msg EVENT MESSAGE - - -
coolant EVENT POWER_STATE - - -
power EVENT POWER_STATE - - -"""


def q(tag):
    return "{%s}%s" % (NS, tag)


def check(cond, what):
    if not cond:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


# A sanitized kr5sim's report, from the line it starts on; "" when there is none. It fails the
# test whatever the exit status.
def sanitizer_report(err):
    m = re.search(rb"ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer",
                  err)
    return "" if not m else err[err.rfind(b"\n", 0, m.start()) + 1:].decode(errors="replace")


def item_attrs(row):
    f = row.split()
    a = {"category": f[1], "id": f[0], "type": f[2]}
    for key, v in zip(("subType", "units", "coordinateSystem"), f[3:]):
        if v != "-":
            a[key] = v
    return a


def items_of(el, path):
    got = el.findall(path)
    check(len(got) == 1, "one DataItems at " + path)
    return got[0]


def devices(exe):
    if not shutil.which("xmllint"):
        print("xmllint is not installed (scripts/install-deps.sh)", file=sys.stderr)
        sys.exit(77)
    run = subprocess.run([exe, "--mtconnect-devices", "-"], capture_output=True)
    check(not sanitizer_report(run.stderr), "kr5sim reported a problem:\n" + sanitizer_report(run.stderr))
    check(run.returncode == 0, "exit status %s" % run.returncode)
    text = run.stdout
    subprocess.run(["xmllint", "--noout", "-"], input=text, check=True)
    root = ET.fromstring(text)
    check(root.tag == q("MTConnectDevices"), "root element")
    check(root.get("{%s}schemaLocation" % XSI, "").startswith(NS + " "), "schema location")
    header = root.find(q("Header"))
    check(header is not None and header.attrib == {
        "creationTime": "2026-09-27T00:00:00Z", "sender": "kr5sim", "instanceId": "1", "version": "2.0",
        "bufferSize": "131072", "assetBufferSize": "1024", "assetCount": "0"}, "header")
    dev = root.find(q("Devices") + "/" + q("Device"))
    check(dev is not None and dev.attrib == {"id": "kr5", "name": "KR5", "uuid": "kr5-twin"}, "device")
    desc = dev.find(q("Description"))
    check(desc.attrib == {"manufacturer": "self-built", "model": "KR-5"}, "description")
    check(desc.text == "KR-5 micro CNC mill, 3 axes (digital twin kr5sim)", "description text")
    comps = dev.find(q("Components"))
    axes = comps.find(q("Axes"))
    check(axes.get("id") == "axes", "axes")
    holders = [items_of(dev, q("DataItems"))]
    axis_els = list(axes.find(q("Components")))
    check([(e.tag, e.attrib) for e in axis_els] == [
        (q("Linear"), {"id": "x", "name": "X"}), (q("Linear"), {"id": "y", "name": "Y"}),
        (q("Linear"), {"id": "z", "name": "Z"}), (q("Rotary"), {"id": "s", "name": "S"})], "axes components")
    holders += [items_of(e, q("DataItems")) for e in axis_els]
    cont = comps.find(q("Controller"))
    check(cont.attrib == {"id": "cont"}, "controller")
    holders.append(items_of(cont, q("DataItems")))
    path = cont.find(q("Components") + "/" + q("Path"))
    check(path.attrib == {"id": "path"}, "path")
    holders.append(items_of(path, q("DataItems")))
    systems = comps.find(q("Systems"))
    check(systems.attrib == {"id": "systems"}, "systems")
    sys_els = list(systems.find(q("Components")))
    check([(e.tag, e.attrib) for e in sys_els] == [(q("Coolant"), {"id": "cool"}), (q("Electric"), {"id": "elec"})],
          "systems components")
    holders += [items_of(e, q("DataItems")) for e in sys_els]
    items = [i for h in holders for i in h]
    check(all(i.tag == q("DataItem") for i in items), "only DataItem rows")
    check([i.attrib for i in items] == [item_attrs(r) for r in ROWS.splitlines()], "the 35 items in order")
    smode = [i for i in items if i.get("id") == "Smode"][0]
    check([v.text for v in smode.findall(q("Constraints") + "/" + q("Value"))] == ["SPINDLE"], "Smode constraint")
    check(all(len(i) == 0 for i in items if i is not smode), "other items empty")
    check(b"\n      <DataItems>\n        <DataItem category=\"EVENT\" id=\"avail\"" in text, "indentation")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent(exe):
    port = free_port()
    env = dict(os.environ, FERROWVALE_LANG="en")
    proc = subprocess.Popen([exe, "--mtconnect", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env)
    try:
        for line in proc.stderr:
            if b"MTConnect adapter (SHDR): localhost port %d" % port in line:
                break
        else:
            check(False, "the adapter was not announced")
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        data = b""
        # Until the controller runs: a batch saying the device is available.
        while b"|avail|AVAILABLE|" not in data:
            got = sock.recv(65536)
            check(got, "the adapter closed the agent")
            data += got
        sock.sendall(b"* PING\n")
        while b"* PONG 10000\n" not in data:
            got = sock.recv(65536)
            check(got, "no PONG")
            data += got
        first = data.split(b"\n")[0].decode()
        check(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\|avail\|", first), "timestamped full batch")
        check(len(first.split("|")) == 1 + 2 * 25, "25 events and samples in the full batch")
        check(b"|power|ON" in data, "power on")
        # Normally-closed switches at rest: their pins read high, and no travel fault is raised.
        for axis in b"XYZ":
            check(b"|%ctravel|normal||||\n" % axis in data, "%c travel normal at rest" % axis)
        sock.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            rest = proc.communicate(timeout=60)[1]
        except subprocess.TimeoutExpired:
            proc.kill()
            rest = proc.communicate()[1]
    check(not sanitizer_report(rest), "kr5sim reported a problem:\n" + sanitizer_report(rest))
    check(proc.returncode == 0, "exit status %s" % proc.returncode)


if __name__ == "__main__":
    {"devices": devices, "agent": agent}[sys.argv[1]](sys.argv[2])
