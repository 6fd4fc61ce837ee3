"""Running one benchmark row in a child process of its own and reading back its result line."""
import json
import subprocess
import sys


def run_child(script, row, env, extra=()):
    """Runs `script --row ROW [extra]` with this interpreter; gives the JSON of its "RESULT "
    line, or {"row", "error"} when the child failed or printed none."""
    cmd = [sys.executable, str(script), "--row", row, *extra]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=1800)
    if proc.returncode:
        return {"row": row, "error": (proc.stderr or proc.stdout)[-1500:]}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    return {"row": row, "error": "no result: " + proc.stdout[-500:]}


def goal(ok):
    return "met" if ok else "NOT met"
