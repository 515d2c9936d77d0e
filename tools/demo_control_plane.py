#!/usr/bin/python3
"""Shows the control-plane client at work against a local control plane.

Starts the test suite's fake control plane over HTTPS on 127.0.0.1 (with a CA made for this run),
writes a configuration with a one-time enrolment token, then lets the cpclient driver enrol, send
signed heartbeats, a job report and an inventory upload. For every request the control plane
received it prints what its own, independent check of the signature and counter found.

Usage: demo_control_plane.py <build dir>
"""
import json
import pathlib
import shlex
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import fakecp  # noqa: E402


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    driver = build / "tools" / "cpclient" / "cpclient"
    with tempfile.TemporaryDirectory(prefix="tessaron-demo-") as tmp:
        tmp = pathlib.Path(tmp)
        ca = fakecp.CertAuthority(tmp / "ca")
        with fakecp.FakeControlPlane(ca.issue("127.0.0.1")) as cp:
            config = fakecp.write_config(tmp, cp.url, root_ca_path=ca.cert_path)
            (tmp / "signing.pem").write_bytes((REPO / "examples" / "signing-public-key.pem").read_bytes())
            print(f"control plane: {cp.url}   configuration: {config}")
            steps = [
                ["enroll", config],
                ["--repeat", "3", "heartbeat", config],
                ["report", config, "demo/job 1", "running"],
                ["inventory", config],
            ]
            for args in steps:
                run = subprocess.run([str(driver), *map(str, args)], capture_output=True, text=True, timeout=60)
                shown = " ".join(a.name if isinstance(a, pathlib.Path) else shlex.quote(a) for a in args)
                print(f"\n$ cpclient {shown}")
                sys.stdout.write(run.stdout + run.stderr)
                if run.returncode != 0:
                    return 1
            print("\nwhat the control plane received and checked:")
            for r in cp.requests:
                verdict = "unsigned" if r.counter is None and not r.problems else (
                    "signature and counter verified" if not r.problems else "; ".join(r.problems))
                counter = f"counter {r.counter}" if r.counter is not None else ""
                print(f"  {r.method} {r.raw_path:45} {counter:11} {verdict}")
            rewritten = json.loads(config.read_text())
            print(f"\nenrolment token still in the configuration: {'enrollment_token' in rewritten}")
            print("identity.json:", (tmp / "data" / "identity.json").read_text().strip().replace("\n", " "))
            return 0 if all(not r.problems for r in cp.requests) else 1


if __name__ == "__main__":
    sys.exit(main())
