#!/usr/bin/env bash
# The arrows between the libraries, checked: every file may include headers
# of its own target and of the targets it links (target_link_libraries,
# followed through), nothing else; and the logic (netferry/, haltbox/,
# setup/, registry/) reaches the system only through platform/, and only
# platform/sockets sees OpenSSL. Targets and their folders are read from the
# CMakeLists.txt files, so a new folder is checked by the same rules without
# being named here. Exit 1 on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import os, re, sys

ROOTS = ("platform", "netferry", "haltbox", "setup", "registry", "tests", "bench", "fuzz")
LOGIC = ("netferry/", "haltbox/", "setup/", "registry/")
SOURCE = (".cpp", ".h")

# Calls of the build's own functions and of CMake's, with their arguments.
CALL = re.compile(r"\b(add_module_library|add_library|add_executable|netferry_test|netferry_fuzz|"
                  r"target_link_libraries)\s*\(([^)]*)\)", re.S)

owner = {}      # file -> target
folder_of = {}  # folder -> target that owns the folder's headers
links = {}      # target -> set of targets linked
kinds = {}      # target -> "library" | "program"

def words(text):
    return [w for w in re.sub(r"#[^\n]*", "", text).split() if w]

for root in ROOTS:
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        if "CMakeLists.txt" not in files:
            continue
        text = open(os.path.join(folder, "CMakeLists.txt")).read()
        for call, args in CALL.findall(text):
            a = words(args)
            if not a or "${" in a[0]:
                continue
            name = a[0]
            if call == "target_link_libraries":
                links.setdefault(name, set()).update(w for w in a[1:] if w not in ("PUBLIC", "PRIVATE", "INTERFACE"))
                continue
            kinds[name] = "library" if call in ("add_module_library", "add_library") else "program"
            listed = [w for w in a[1:] if w.endswith(SOURCE)]
            if call == "netferry_test":
                links.setdefault(name, set()).update(a[a.index("LIBS") + 1:] if "LIBS" in a else [])
            if call in ("add_module_library", "netferry_test") or not listed:
                listed = [f for f in sorted(os.listdir(folder)) if f.endswith(SOURCE)]
            for f in listed:
                f = f.replace("${PROJECT_SOURCE_DIR}/", "").replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
                path = os.path.normpath(f if f.startswith(ROOTS) else os.path.join(folder, f))
                # A target that compiles another's source itself may use its headers.
                if path in owner and owner[path] != name:
                    links.setdefault(name, set()).add(owner[path])
                owner.setdefault(path, name)
                folder_of.setdefault(os.path.dirname(path), name)
        # Headers beside the sources belong to the folder's target.
        for f in files:
            if f.endswith(".h") and folder in folder_of:
                owner.setdefault(os.path.join(folder, f), folder_of[folder])

def closure(target):
    seen, todo = set(), [target]
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        todo.extend(links.get(t, ()))
    return seen

SYSTEM = re.compile(r"^(unistd|fcntl|poll|signal|pthread|dlfcn|netdb|dirent|spawn|termios|sched|"
                    r"sys/.*|netinet/.*|arpa/.*|linux/.*|cxxabi|execinfo|pwd|grp|syslog)\.h$|^Q|^qt|"
                    r"^(filesystem|fstream|thread)$")
STD = re.compile(r"\bstd::(filesystem|[io]?fstream|thread|jthread|mutex|recursive_mutex|timed_mutex|"
                 r"quick_exit|this_thread::sleep_for|this_thread::sleep_until|"
                 r"chrono::(system_clock|steady_clock|high_resolution_clock))\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

problems = []
closures = {}
for root in ROOTS:
    for folder, dirs, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith(SOURCE):
                continue
            path = os.path.normpath(os.path.join(folder, f))
            target = owner.get(path)
            allowed = closures.setdefault(target, closure(target)) if target else None
            logic = path.startswith(LOGIC)
            for number, line in enumerate(open(path, errors="replace"), 1):
                code = line.split("//", 1)[0]
                m = INCLUDE.match(code)
                if m and m.group(1) == '"' and allowed is not None:
                    header = os.path.normpath(m.group(2))
                    lib = owner.get(header)
                    # A program's own headers are nobody's arrow: tests share a few.
                    if lib and lib not in allowed and kinds.get(lib) == "library":
                        problems.append(f"{path}:{number}: includes {header}, a header of {lib}, "
                                        f"which {target} does not link")
                if logic and m and m.group(1) == "<" and SYSTEM.search(m.group(2)):
                    problems.append(f"{path}:{number}: the logic includes <{m.group(2)}>; use platform/")
                # TLS lives in the socket layer; nothing else sees OpenSSL.
                if m and m.group(2).startswith("openssl/") and not path.startswith("platform/sockets/"):
                    problems.append(f"{path}:{number}: includes <{m.group(2)}>; OpenSSL stays inside platform/sockets")
                if logic and STD.search(code):
                    problems.append(f"{path}:{number}: the logic uses {STD.search(code).group(0)}; use platform/")

for p in problems:
    print("check-deps:", p)
print(f"check-deps: {len(owner)} files of {len(kinds)} targets, {len(problems)} finding(s)")
sys.exit(1 if problems else 0)
PY
