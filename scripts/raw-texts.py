#!/usr/bin/env python3
"""Finds the texts a BOINC client release writes into its XML without escaping them.

    scripts/raw-texts.py BOINC_TREE [RAW_TEXTS_CPP]

Reads the client's writers of client_state.xml, of the GUI RPC replies the task reads
(get_state, get_results, get_host_info, get_cc_status, exchange_versions) and of a task's
init_data.xml in the BOINC source tree, finds every element written as "<tag>...%s...</tag>" by
a printf-style call, and looks at the argument of each %s:

  escaped     the argument is a buffer that xml_escape() filled earlier in the same function
  raw         a variable, member, array element or string's c_str(), passed as it is
  constant    string literals only
  undecided   anything else (a function's result, a conditional, a cast): for a person to
              look at, and then to add to the list or to note below in DECIDED

It then compares the raw elements with the list in src/client/raw_texts.cpp (or RAW_TEXTS_CPP)
and prints, one line each, what it found. Exit status 1 when an element of client_state.xml or
of a reply is written raw (or undecided and not in DECIDED) but missing from the list; 0 when
the list covers the tree; 2 on bad usage or an unreadable tree. init_data.xml is read through
libboinc_api's own parser, not through the list: its raw elements are shown, never counted.

What it cannot see: a writer in a file not named below, a format string not written in the call
itself, and an argument escaped in another function. Each new release's tree is worth a look at
the files the client's write_state and handle_get_* functions call.
"""

import os
import re
import sys

# The files that hold the writers, per document, relative to the tree's root. A function list
# keeps a file's other outputs out (the GUI RPC handlers of replies the task never asks for).
STATE_WRITERS = {
    "client/cs_statefile.cpp": None,  # CLIENT_STATE::write_state, write_state_gui, write_tasks_gui
    "client/project.cpp": None,  # PROJECT::write_state
    "client/client_types.cpp": None,  # APP, FILE_INFO, APP_VERSION, FILE_REF, WORKUNIT, user_cpids
    "client/result.cpp": None,  # RESULT::write, write_gui
    "client/app.cpp": None,  # ACTIVE_TASK::write, write_gui
    "client/time_stats.cpp": None,
    "client/net_stats.cpp": None,
    "client/auto_update.cpp": None,
    "lib/hostinfo.cpp": None,  # HOST_INFO::write
    "lib/coproc.cpp": None,  # the coprocessors in host_info
    "lib/opencl_boinc.cpp": None,
    "lib/wslinfo.cpp": None,
    "lib/proxy_info.cpp": None,  # the GUI's proxy settings in client_state.xml
    "client/gui_rpc_server_ops.cpp": [
        "handle_exchange_versions",
        "handle_get_cc_status",
        "handle_get_host_info",
        "handle_get_state",
        "handle_get_results",
    ],
}
INIT_DATA_WRITERS = {"lib/app_ipc.cpp": ["write_init_data_file"]}
# Writers whose whole output lies inside a block the list passes over (its texts escaped by the
# client): a raw text there must be listed as escaped inside blocks too.
BLOCK_WRITERS = {"lib/wslinfo.cpp": "wsl"}

# Undecided writers a person has looked at and found to need no place in the list, and why. One
# that may hold any text belongs in the list instead.
DECIDED = {
    "error_code": "boincerror(): the client's own text for an error number",
}

PRINTF_CALL = re.compile(r"\b(?:printf|fprintf|sprintf|snprintf)\s*\(")
IDENTIFIER = r"[A-Za-z_]\w*"
# A variable, member or array element, optionally through c_str(): passed as it is.
PLAIN_ARGUMENT = re.compile(
    rf"^&?\s*{IDENTIFIER}(?:\s*(?:\.|->)\s*{IDENTIFIER}|\s*\[[^\[\]()]*\])*(?:\s*\.\s*c_str\s*\(\s*\))?$"
)
STRING_LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
CONVERSION = re.compile(r"%[-+ #0]*(\*|\d+)?(?:\.(\*|\d+))?(hh|h|ll|l|L|z|j|t)?([diouxXeEfFgGaAcspn%])")
LEAF = re.compile(r"<([A-Za-z_][\w.-]*)>([^<]*)</\1>")


def strip_comments(source):
    """The source with its comments blanked (line breaks kept), its literals untouched."""
    out = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(source[i : j + 1])
            i = j + 1
        elif source.startswith("//", i):
            j = source.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def skip_literal(code, i):
    quote = code[i]
    j = i + 1
    while j < len(code) and code[j] != quote:
        j += 2 if code[j] == "\\" else 1
    return j + 1


def split_arguments(code, open_paren):
    """The top-level arguments of the call whose "(" is at open_paren, and where it ends."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren + 1
    while i < len(code):
        c = code[i]
        if c in "\"'":
            i = skip_literal(code, i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(code[start:i].strip())
                return args, i
            depth -= 1
        elif c == "," and depth == 0:
            args.append(code[start:i].strip())
            start = i + 1
        i += 1
    return None, len(code)


def literal_text(expression):
    """The text of an expression made of string literals only, else None."""
    parts = STRING_LITERAL.findall(expression)
    if not parts or STRING_LITERAL.sub("", expression).strip():
        return None
    escapes = {"n": "\n", "t": "\t", "r": "\r"}
    return "".join(re.sub(r"\\(.)", lambda m: escapes.get(m[1], m[1]), p[1:-1]) for p in parts)


def top_level_blocks(code):
    """(start, end) of each top-level brace block: the function bodies of a source file."""
    blocks, depth, start, i = [], 0, 0, 0
    while i < len(code):
        c = code[i]
        if c in "\"'":
            i = skip_literal(code, i)
            continue
        if c == "{":
            if depth == 0:
                start = i
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                blocks.append((start, i + 1))
        i += 1
    return blocks


def function_name(code, body_start):
    """The name of the function whose body starts at body_start (the identifier before its "(")."""
    head = code[max(0, body_start - 600) : body_start]
    m = re.search(r"([A-Za-z_][\w:~]*)\s*\([^()]*(?:\([^()]*\)[^()]*)*\)\s*(?:const\s*)?$", head)
    return m.group(1).split("::")[-1] if m else ""


def classify(argument, escaped_buffers):
    if literal_text(argument) is not None:
        return "constant"
    m = re.fullmatch(r'\s*[^?]+\?\s*("(?:[^"\\]|\\.)*")\s*:\s*("(?:[^"\\]|\\.)*")\s*', argument)
    if m:
        return "constant"
    if PLAIN_ARGUMENT.match(argument):
        base = re.sub(r"\s*\.\s*c_str\s*\(\s*\)$", "", argument.lstrip("&").strip())
        return "escaped" if re.sub(r"\s+", "", base) in escaped_buffers else "raw"
    return "undecided"


def writers_in(path, functions):
    """Each (tag, line, argument, kind) of a %s inside a leaf written by a printf-style call."""
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip_comments(f.read())
    found = []
    for start, end in top_level_blocks(code):
        if functions is not None and function_name(code, start) not in functions:
            continue
        body = code[start:end]
        escaped_buffers = set()
        for call in re.finditer(r"\bxml_escape\s*\(", body):
            args, _ = split_arguments(body, call.end() - 1)
            if args and len(args) >= 2:
                escaped_buffers.add(re.sub(r"\s+", "", args[1]))
        for call in PRINTF_CALL.finditer(body):
            args, _ = split_arguments(body, call.end() - 1)
            if not args:
                continue
            fmt_index = next((i for i, a in enumerate(args) if literal_text(a) is not None), None)
            if fmt_index is None:
                continue
            fmt = literal_text(args[fmt_index])
            values = args[fmt_index + 1 :]
            # The argument each conversion takes, by its place in the format.
            taken, conversions = 0, {}
            for conv in CONVERSION.finditer(fmt):
                if conv.group(4) == "%":
                    continue
                taken += (conv.group(1) == "*") + (conv.group(2) == "*")
                conversions[conv.start()] = (conv.group(4), taken)
                taken += 1
            for leaf in LEAF.finditer(fmt):
                for at in range(leaf.start(2), leaf.end(2)):
                    if at not in conversions or conversions[at][0] != "s":
                        continue
                    index = conversions[at][1]
                    argument = values[index] if index < len(values) else ""
                    line = code.count("\n", 0, start + call.start()) + 1
                    kind = classify(argument, escaped_buffers) if argument else "undecided"
                    found.append((leaf.group(1), line, " ".join(argument.split()), kind))
    return found


def listed_elements(raw_texts_cpp):
    """The element names of raw_texts.cpp's list, each with how it is written ("raw", "block",
    ...; "raw inside blocks" when it is looked at inside the blocks too)."""
    with open(raw_texts_cpp, encoding="utf-8") as f:
        entries = re.findall(r'\{"(\w+)",\s*Written::(\w+)(,\s*true)?\}', f.read())
    return {name: written + (" inside blocks" if inside else "") for name, written, inside in entries}


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print("usage: " + __doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    tree = argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    raw_texts_cpp = argv[2] if len(argv) == 3 else os.path.join(root, "src/client/raw_texts.cpp")
    if not os.path.isfile(os.path.join(tree, "client/cs_statefile.cpp")):
        print(f"raw-texts: {tree} is not a BOINC source tree (no client/cs_statefile.cpp)", file=sys.stderr)
        return 2
    listed = listed_elements(raw_texts_cpp)
    if not listed:
        print(f"raw-texts: no element list in {raw_texts_cpp}", file=sys.stderr)
        return 2

    state, init_data, absent = [], [], []
    for writers, out in ((STATE_WRITERS, state), (INIT_DATA_WRITERS, init_data)):
        for rel, functions in writers.items():
            path = os.path.join(tree, rel)
            if not os.path.isfile(path):
                absent.append(rel)
                continue
            out.extend((tag, f"{rel}:{line}", arg, kind, BLOCK_WRITERS.get(rel))
                       for tag, line, arg, kind in writers_in(path, functions))
    if absent:
        print("raw-texts: no such writer file in this tree: " + ", ".join(absent), file=sys.stderr)
        return 2

    missing = []
    for tag, where, arg, kind, block in sorted(state):
        decided = DECIDED.get(tag)
        if kind == "undecided" and decided is not None:
            print(f"decided   {tag:28} {where}: {arg} ({decided})")
            continue
        if kind in ("raw", "undecided"):
            covered = tag in listed and (block is None or listed[tag].endswith("inside blocks"))
            if not covered:
                missing.append(tag + (f" (inside {block})" if block else ""))
            word = "listed" if covered else "MISSING" + (f" inside {block}" if block else "")
            print(f"{kind:10}{tag:28} {where}: {arg} [{word}]")
        elif kind == "escaped" and tag in listed and listed[tag] != "block" and (
            block is None or listed[tag].endswith("inside blocks")
        ):
            # Escaped here, escaped again by the list: right only where the text never holds
            # "<" or "&", or where this element never reaches the task.
            print(f"escaped   {tag:28} {where}: {arg} [listed: look at it]")
    for tag, where, arg, kind, _ in sorted(init_data):
        if kind in ("raw", "undecided"):
            print(f"init_data {kind:10}{tag:28} {where}: {arg} (read by libboinc_api, not through the list)")
    written = {tag for tag, _, _, kind, _ in state if kind in ("raw", "undecided")}
    for tag in sorted(set(listed) - written):
        if listed[tag] != "block":
            print(f"unseen    {tag:28} listed, but no writer here writes it raw")
    if missing:
        print("raw-texts: missing from the list: " + ", ".join(sorted(set(missing))))
        return 1
    print("raw-texts: the list covers every raw text of client_state.xml and the replies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
