#!/usr/bin/env python3
"""Checks that the set-up is complete: every program that the Makefile, the scripts, the tests and the
program itself call comes from a package of scripts/debian-packages.txt, from Node.js (which
scripts/install-deps.sh checks), from the base system every Debian 12 has (its packages of priority
"required"), or is one of the few programs the README asks for before the first command.

The programs are found in two ways: the first word of each command in the shell scripts and the Makefile's
recipes, and the programs that Python scripts start, are read from the files; programs that C++ code starts
are listed below by hand, beside the code that starts them. Prints what is missing and exits 1."""
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Programs started from C++ code (the program, its tests and the test scripts' helpers).
CALLED_FROM_CODE = {
    "bash": "the shell tool and process tests",
    "sh": "process tests",
    "git": "the tools' tests and benchmark",
    "rg": "the tools benchmark",
    "keyctl": "secret store tests",
    "sqlite3": "storage tests",
    "xdg-open": "the desktop opener",
    "curl": "the web search tool",
    "dbus-run-session": "scripts/run.sh and the window tests",
    "chromium": "the browser tests of the interface",
    "WebKitWebDriver": "the real-window tests",
    "unshare": "the real-peer tests",
    "ip": "the real-peer tests' network namespace",
    "node": "the MCP SDK peer",
    "openssl": "the test certificate authorities",
    "dovecot": "the mail servers of the tests (IMAP), by their full path",
    "exim4": "the mail servers of the tests (SMTP), by their full path",
}

# Asked for by the README's first line, before any command of the project can run.
NAMED_BY_README = {"git", "make", "sudo"}
# Provided by Node.js, whose version scripts/install-deps.sh checks.
NODE = {"node", "npm", "npx"}
SYSTEM_DIRS = ["/usr/bin", "/bin", "/usr/sbin", "/sbin"]

SHELL_WORDS = {
    "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in", "function",
    "exec", "sudo", "env", "command", "time", "nohup", "builtin", "!", "{", "}", "[[", "]]", "[", "((", "))",
    "local", "export", "declare", "readonly", "return", "exit", "set", "shift", "trap", "cd", "echo", "printf",
    "read", "source", ".", "wait", "eval", "true", "false", "test", "break", "continue", "unset", "pushd",
    "popd", "type", "kill", "let", "mapfile", "shopt", "getopts", "ulimit", "umask", "alias",
}


def shell_commands(text):
    """The first word of each simple command of a shell text (a light reading, not a parser)."""
    names = set()
    heredoc_end = None
    for line in text.splitlines():
        if heredoc_end is not None:  # a here-document's lines are its command's input
            if line.strip() == heredoc_end:
                heredoc_end = None
            continue
        start = re.search(r"<<-?\s*['\"]?(\w+)['\"]?", line)
        if start:
            heredoc_end = start.group(1)
        line = re.sub(r"(^|\s)#.*$", "", line).strip()
        line = re.sub(r"'[^']*'|\"[^\"]*\"", "''", line)  # quoted texts are arguments, not commands
        if not line:
            continue
        names.update(re.findall(r"command -v ([A-Za-z][\w.+-]*)", line))
        for part in re.split(r"\|\||&&|[;|&`]|\$\(|\(|\)", line):
            words = part.split()
            while words and (re.fullmatch(r"[A-Za-z_][A-Za-z_0-9]*=\S*", words[0]) or words[0] in
                             ("sudo", "exec", "env", "time", "nohup", "command", "!", "@", "-")):
                words = words[1:]
            if words:
                word = words[0].lstrip("@-").strip("\"'")
                if re.fullmatch(r"[A-Za-z][\w.+-]*", word) and word not in SHELL_WORDS:
                    names.add(word)
    return names


def python_commands(text):
    """Programs a Python script starts: the first item of an argument list handed to subprocess."""
    names = set(re.findall(r"(?:Popen|run|call|check_output|check_call)\(\s*\[\s*[\"']([\w.+-]+)[\"']", text))
    names.update(re.findall(r"shutil\.which\(\s*[\"']([\w.+-]+)[\"']", text))
    return names


def called_programs():
    found = {name: "C++ code: " + why for name, why in CALLED_FROM_CODE.items()}
    makefile = ROOT / "Makefile"
    recipes = "\n".join(line[1:] for line in makefile.read_text().splitlines() if line.startswith("\t"))
    for name in shell_commands(recipes):
        found.setdefault(name, "Makefile")
    files = [ROOT / ".ci" / "run", *ROOT.glob("scripts/*.sh"), *ROOT.glob("tests/**/*.sh"), *ROOT.glob("bench/*.sh")]
    for path in files:
        if "node_modules" in path.parts:
            continue
        for name in shell_commands(path.read_text()):
            found.setdefault(name, str(path.relative_to(ROOT)))
    for path in [*ROOT.glob("scripts/*.py"), *ROOT.glob("tests/**/*.py"), *ROOT.glob("bench/*.py")]:
        if "node_modules" in path.parts:
            continue
        for name in python_commands(path.read_text()):
            found.setdefault(name, str(path.relative_to(ROOT)))
    return found


def listed_packages():
    packages = []
    for line in (ROOT / "scripts" / "debian-packages.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line and not line.startswith("["):
            packages.append(line)
    return packages


def dpkg_owners(paths):
    """The package that installed each file, in one query; paths that no package names are left out."""
    done = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    owners = {}
    for line in done.stdout.splitlines():
        if line.startswith("diversion by "):
            continue
        package, _, path = line.partition(": ")
        owners.setdefault(path.strip(), package.split(",")[0].split(":")[0].strip())
    return owners


def main():
    listed = set(listed_packages())
    # A listed package's direct dependencies count as listed: g++ brings the compiler g++-12, dbus its
    # dbus-bin, python3 its python3-minimal.
    query = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Depends}\t${Pre-Depends}\n", *sorted(listed)],
                           capture_output=True, text=True)
    provided = set(listed)
    for row in query.stdout.splitlines():
        for dep in re.split(r"[,|\t]", row.split("\t", 1)[1] if "\t" in row else ""):
            dep = re.sub(r"\(.*?\)|:\w+", "", dep).strip()
            if dep:
                provided.add(dep)

    # Each program's candidate files: under every system folder (with /usr merged, dpkg knows a file by
    # one of the two names) and where its link leads (alternatives such as c++).
    programs = {name: where for name, where in called_programs().items()
                if name not in NAMED_BY_README and name not in NODE}
    candidates = {}
    for name in programs:
        for folder in SYSTEM_DIRS:
            path = Path(folder) / name
            if path.exists():
                candidates.setdefault(name, []).extend(dict.fromkeys([str(path), str(path.resolve())]))
    owners = dpkg_owners(sorted({p for paths in candidates.values() for p in paths}))
    owner_of = {name: next((owners[p] for p in paths if p in owners), None) for name, paths in candidates.items()}
    required = set()
    if any(owner_of.values()):
        query = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Priority}\n", *sorted(set(filter(None, owner_of.values())))],
                               capture_output=True, text=True)
        required = {row.split()[0] for row in query.stdout.splitlines() if row.endswith(" required")}

    missing = []
    for name, where in sorted(programs.items()):
        if name not in candidates:
            if name in CALLED_FROM_CODE:
                missing.append(f"{name} ({where}): not installed by any package")
            continue  # a word that is no program of the system (a function, a local script)
        owner = owner_of[name]
        if owner is None:
            missing.append(f"{name} ({where}): belongs to no Debian package")
        elif owner not in provided and owner not in required:
            missing.append(f"{name} ({where}): from the package {owner}, which scripts/debian-packages.txt does not list")
    if missing:
        print("Programs called without a package that provides them:")
        for line in missing:
            print("  " + line)
        return 1
    print("every called program is provided")
    return 0


if __name__ == "__main__":
    sys.exit(main())
