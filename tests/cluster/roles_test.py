#!/usr/bin/env python3
"""What deploy/sim runs is each role's file of deploy/, placeholders filled.

    tests/cluster/roles_test.py

Asks deploy/sim for every configuration it writes (deploy/sim configs DIR,
the same functions "up" uses) and checks each against the role's file: the
file with every word between @ signs replaced by some text (the same text
wherever the same word appears) must give the written file exactly. A line
the sim adds, drops or changes fails, as does a configuration written that
no role's file stands for. Needs no root: nothing is started.
"""
import os
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the sim writes -> the role's file it must come from.
ROLES = {
    "etcd.conf": "deploy/db/etcd.conf",
    "patroni-db1.yml": "deploy/db/patroni.yml",
    "patroni-db2.yml": "deploy/db/patroni.yml",
    "haproxy-site1.cfg": "deploy/host/haproxy.cfg",
    "haproxy-site2.cfg": "deploy/host/haproxy.cfg",
    "pgbouncer-site1.ini": "deploy/pgbouncer/pgbouncer.ini",
    "pgbouncer-site2.ini": "deploy/pgbouncer/pgbouncer.ini",
    "nginx-site1.conf": "deploy/host/nginx.conf",
    "nginx-site2.conf": "deploy/host/nginx.conf",
    "edge-nginx.conf": "deploy/edge/nginx.conf",
    "edge-haproxy.cfg": "deploy/edge/haproxy.cfg",
}

PLACEHOLDER = re.compile(r"@([A-Z_]+)@")


def pattern_of(template):
    """The template as a regular expression: fixed text, and for each
    placeholder a group (a backreference where the word comes again)."""
    out, seen, pos = [], set(), 0
    for m in PLACEHOLDER.finditer(template):
        out.append(re.escape(template[pos:m.start()]))
        name = m.group(1)
        out.append(f"(?P={name})" if name in seen else f"(?P<{name}>.*?)")
        seen.add(name)
        pos = m.end()
    out.append(re.escape(template[pos:]))
    return re.compile("".join(out), re.DOTALL)


def first_difference(template, written):
    """The first line of the written file that no filling of the template
    explains, for the message: lines of the template without placeholders
    that the written file lacks, or the written file's extra lines."""
    fixed = [l for l in template.splitlines() if not PLACEHOLDER.search(l)]
    lines = written.splitlines()
    for l in fixed:
        if l not in lines:
            return f"the role's line {l!r} is not in it"
    return "a line differs from the role's file (placeholders aside)"


def check(written_dir):
    problems = []
    for name in sorted(os.listdir(written_dir)):
        path = os.path.join(written_dir, name)
        if not os.path.isfile(path):
            continue
        if name not in ROLES:
            problems.append(f"{name}: written by deploy/sim, but no role's file stands for it")
            continue
        template = open(os.path.join(TOP, ROLES[name])).read()
        written = open(path).read()
        if not pattern_of(template).fullmatch(written):
            problems.append(f"{name} is not {ROLES[name]}: {first_difference(template, written)}")
    for name in ROLES:
        if not os.path.exists(os.path.join(written_dir, name)):
            problems.append(f"{name}: deploy/sim no longer writes it")
    return problems


def main():
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "configs")
        subprocess.run([os.path.join(TOP, "deploy", "sim", "sim"), "configs", out], check=True)
        problems = check(out)
        for p in problems:
            print("FAILED:", p)
        if problems:
            return 1

        # The check itself: a line the sim would add, a setting it would
        # change, and a file of its own must each be caught.
        tampered = [
            ("pgbouncer-site1.ini", lambda t: t + "server_lifetime = 5\n"),
            ("haproxy.cfg", lambda t: t.replace("fall 2", "fall 9", 1)),
            ("patroni-db1.yml", lambda t: t.replace("synchronous_mode: true", "synchronous_mode: false")),
            ("own.ini", lambda t: "[pgbouncer]\n"),
        ]
        for name, change in tampered:
            path = os.path.join(out, name)
            before = open(path).read() if os.path.exists(path) else ""
            with open(path, "w") as f:
                f.write(change(before))
            if not check(out):
                print(f"FAILED: a changed {name} went unnoticed")
                return 1
            if before:
                with open(path, "w") as f:
                    f.write(before)
            else:
                os.remove(path)
    print("roles: deploy/sim runs exactly the files of deploy/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
