#!/usr/bin/env python3
"""Fails when an #include crosses the project's libraries against the
direction of their dependencies.

Each folder in LIBRARIES is a library that sees the headers of the libraries
it links, and of theirs, and no others. The build enforces that only for an
include found through the include path: a path written from the including
file ("../core/x.h"), a path through the tree, or angle brackets around
either reach any header of the tree and build. This check resolves every
include the ways a compiler may, and refuses one that lands on a header of a
library the including one does not link.

It reads every file of the libraries' folders, whatever its name, since a
header may have any suffix or none, and finds the directives the way the
compiler does: lines joined where one ends in a backslash, comments taken
out (a comment before "#include" hides nothing), string literals kept whole.

Usage: check_layering.py [ROOT]   (ROOT: the tree to check; this repository
by default). Exit status 0 when every include keeps the direction, 1 when
one does not (each named with its file and line), 2 on bad usage.
"""

import bisect
import os
import re
import sys

# (library, folder, the libraries it links directly), as target_link_libraries
# of the CMakeLists has them. An agent folder reaches the core only through
# a narrow interface below it, never by including the core:
#
#   core -> command ------------------------------> base -> tovr_lib, quv_pkt
#   core -> file_source, file_destination -> transit_cache -> base
#   core -> quv_encrypt
LIBRARIES = [
    ("tovr_lib", "tovr_lib", []),
    ("quv_pkt", "asn/src", []),
    ("quv_asn_gen", "asn/gen", []),
    ("quv_encrypt", "include", []),
    ("base", "work/agent/src/base", ["tovr_lib", "quv_pkt"]),
    ("command", "work/agent/src/command", ["base"]),
    ("transit_cache", "work/agent/src/transit_cache", ["base"]),
    ("file_source", "work/agent/src/file_source", ["transit_cache"]),
    ("file_destination", "work/agent/src/file_destination", ["transit_cache"]),
    ("core", "work/agent/src/core", ["command", "file_source", "file_destination", "quv_encrypt"]),
    ("quv_work_agent", "work/agent/src", ["core"]),  # agent.cpp
    ("quv_speed", "speed/src", ["tovr_lib", "quv_pkt"]),
]

# The agent's entry point; each folder below it is a library of its own.
AGENT_TOP = "work/agent/src"

# Folders whose headers no library above may include, though they include
# everything themselves (not checked).
OTHER_OWNERS = [("tests", "tests"), ("bench", "bench")]

# Headers the build writes into its own tree, by the library that makes them.
GENERATED_HEADERS = {
    "quv_pkt.h": "quv_pkt",
    "quv_pkt_fill.h": "quv_pkt",
    "quv_pkt_plain_requests.h": "core",  # the plain twins of the requests the core decrypts
}

# The pieces of a file the compiler reads whole before it looks for
# directives: comments (an unterminated one runs to the end of the file), raw
# string literals (their lines are no directives), and the other literals, in
# which "//" or "/*" opens no comment.
TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
      | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s"]{0,16})\(.*?\)(?P=delimiter)")
      | "(?:\\.|[^"\\\n])*"
      | '(?:\\.|[^'\\\n])*'""",
    re.S | re.X,
)
# An include directive, "#" spelt as the digraph "%:" too, and what it names.
DIRECTIVE = re.compile(r"^[ \t\f\v]*(?:#|%:)[ \t\f\v]*(?:include_next|include|import)\b(.*)$", re.M)
INCLUDED_NAME = re.compile(r'^\s*(?:"([^"]*)"|<([^>]*)>|(.*?))\s*$')
SPLICE = re.compile(r"\\\r?\n")


def visible_libraries():
    """Each library with everything it links, directly or through others."""
    direct = {name: deps for name, _, deps in LIBRARIES}
    seen = {}
    for name in direct:
        reach, todo = {name}, list(direct[name])
        while todo:
            dep = todo.pop()
            if dep not in reach:
                reach.add(dep)
                todo.extend(direct[dep])
        seen[name] = reach
    return seen


def owner_of(path):
    """The library whose folder holds the file (the deepest one), or None."""
    parts = path.split("/")
    best, depth = None, -1
    for name, folder in [(n, f) for n, f, _ in LIBRARIES] + OTHER_OWNERS:
        folder_parts = folder.split("/")
        if parts[: len(folder_parts)] == folder_parts and len(folder_parts) > depth:
            best, depth = name, len(folder_parts)
    return best


def tree_files(root):
    """Every file of the tree's folders, as paths relative to it: any of them
    may be included, whatever its suffix."""
    files = set()
    for top in sorted({folder.split("/")[0] for _, folder, _ in LIBRARIES} | {f for _, f in OTHER_OWNERS}):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for filename in filenames:
                files.add(os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/"))
    return files


def joined_lines(text):
    """The text with each line that ends in a backslash joined to the next,
    and a function that leads an offset of it back to the offset in text."""
    pieces, splices, joined_length, last = [], [], 0, 0
    for splice in SPLICE.finditer(text):
        pieces.append(text[last : splice.start()])
        joined_length += splice.start() - last
        last = splice.end()
        splices.append((joined_length, last - joined_length))
    pieces.append(text[last:])
    return "".join(pieces), lambda offset: offset + shift_at(splices, offset)


def without_comments(text):
    """The text with each comment made one space, as the compiler sees it,
    and each raw string literal an empty one (its lines are no directives),
    and a function that leads an offset of it back to the offset in text."""
    pieces, shifts, length, last = [], [], 0, 0
    for token in TOKEN.finditer(text):
        if token.group("comment") is not None:
            kept = " "
        elif token.group("raw") is not None:
            kept = '""'
        else:
            kept = token.group()
        pieces.extend([text[last : token.start()], kept])
        length += token.start() - last
        shifts.append((length, token.start() - length))
        length += len(kept)
        last = token.end()
        shifts.append((length, last - length))
    pieces.append(text[last:])
    return "".join(pieces), lambda offset: offset + shift_at(shifts, offset)


def shift_at(shifts, offset):
    """What to add to an offset past the last of the (offset, shift) pairs
    at or before it."""
    index = bisect.bisect_right(shifts, (offset, float("inf"))) - 1
    return shifts[index][1] if index >= 0 else 0


def directives(text):
    """The include directives of a file as the compiler finds them: each as
    (line number of its "#", the directive, what follows its name)."""
    joined, from_joined = joined_lines(text)
    clean, from_clean = without_comments(joined)
    for directive in DIRECTIVE.finditer(clean):
        hash_at = directive.start() + len(directive.group()) - len(directive.group().lstrip())
        line = text.count("\n", 0, from_joined(from_clean(hash_at))) + 1
        yield line, directive.group().strip(), directive.group(1)


def normalized(path):
    """The path with "." and ".." folded, or None when it leaves the tree."""
    folded = os.path.normpath(path).replace(os.sep, "/")
    return None if folded == ".." or folded.startswith("../") or folded.startswith("/") else folded


def tail_of(name):
    """An include's path without what leads out of the folder it is written
    from: "../core/x.h" -> "core/x.h"."""
    tail = os.path.normpath(name.lstrip("/")).replace(os.sep, "/")
    while tail.startswith("../"):
        tail = tail[3:]
    return None if tail in (".", "..") else tail


class Tree:
    def __init__(self, root):
        self.files = tree_files(root)
        # Every file by each of its trailing paths ("x.h", "core/x.h", ...):
        # an include path or a folder of the tree may lead to any of them.
        self.by_tail = {}
        for path in self.files:
            parts = path.split("/")
            for i in range(len(parts)):
                self.by_tail.setdefault("/".join(parts[i:]), set()).add(path)

    def candidates(self, includer, name, quoted):
        """The (owner, header) pairs an include may land on. A quoted include
        takes a file beside the includer first: then that is the only one."""
        if quoted:
            beside = normalized(os.path.join(os.path.dirname(includer), name))
            if beside in self.files:
                return {(owner_of(beside), beside)}
        found = set(self.by_tail.get(tail_of(name), ()))
        parts = name.split("/")
        for i in range(1, len(parts)):  # an absolute path, or one from above the tree
            if "/".join(parts[i:]) in self.files:
                found.add("/".join(parts[i:]))
        pairs = {(owner_of(path), path) for path in found}
        generated = os.path.basename(name)
        if generated in GENERATED_HEADERS:
            pairs.add((GENERATED_HEADERS[generated], generated + " (generated)"))
        return pairs


def check_file(tree, reach, path, text):
    """The lines of one file that cross the direction, as messages."""
    includer = owner_of(path)
    problems = []
    for number, directive, named in directives(text):
        quoted_name, angled_name, _ = INCLUDED_NAME.match(named).groups()
        if quoted_name is None and angled_name is None:
            problems.append("%s:%d: an include the check cannot follow: %s" % (path, number, directive))
            continue
        name = quoted_name if quoted_name is not None else angled_name
        pairs = tree.candidates(path, name, quoted_name is not None)
        if not pairs or any(owner in reach[includer] for owner, _ in pairs):
            continue  # not the project's (a system header), or one it links
        for owner, header in sorted(pairs):
            problems.append(
                "%s:%d: includes %s of %s, which %s does not link (it sees %s)"
                % (path, number, header, owner, includer, ", ".join(sorted(reach[includer])))
            )
    return problems


def main(argv):
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    tree = Tree(root)
    reach = visible_libraries()
    problems = []
    for path in sorted(tree.files):
        owner = owner_of(path)
        if owner not in reach:
            continue  # tests and benchmarks link everything
        if owner == "quv_work_agent" and os.path.dirname(path) != AGENT_TOP:
            # Each folder of the agent is a library: a new one needs its row.
            problems.append("%s: its folder is no library of LIBRARIES" % path)
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            problems.extend(check_file(tree, reach, path, source.read()))
    for problem in problems:
        print(problem)
    if problems:
        print("layering check: %d problem(s) with the direction of the libraries" % len(problems))
        return 1
    print("layering check: every include keeps the direction of the libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
