#!/usr/bin/env python3
"""Holds the README and docs/ to the tree: every command in a code line (indented or fenced)
that starts with scripts/ or build/ names an executable script of the tree or a program the
build makes, a code line that starts with a folder (a layout) names one of the tree, every
`scripts/...` named in the text exists, and every relative link (with its
#anchor) reaches a file and heading that exist.

Usage: docs_check.py SOURCE_DIR BUILD_DIR BUILT_PROGRAMS_FILE
(BUILT_PROGRAMS_FILE: one absolute path per line, each a program the build makes.)
Prints FILE:LINE: what is wrong, and exits 1 when anything is.
"""
import glob
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`([^`]+)`")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def pages(source_dir):
    """The pages held to the tree: the README, docs/ and the benchmarks' README."""
    found = [os.path.join(source_dir, "README.md")]
    found += sorted(glob.glob(os.path.join(source_dir, "docs", "*.md")))
    bench = os.path.join(source_dir, "bench", "README.md")
    return found + ([bench] if os.path.exists(bench) else [])


def split_lines(text):
    """Each line with its number and whether it is a code line (fenced, or indented by four
    spaces after a blank line or another code line)."""
    result, fenced, previous_blank, in_block = [], False, True, False
    for number, line in enumerate(text.split("\n"), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            result.append((number, line, False))
            previous_blank, in_block = False, False
            continue
        blank = line.strip() == ""
        code = fenced or (line.startswith("    ") and not blank and (previous_blank or in_block))
        result.append((number, line, code))
        in_block = code or (in_block and blank)
        previous_blank = blank
    return result


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings of a page (GitHub's rule)."""
    anchors, seen = set(), {}
    for _, line, code in split_lines(text):
        match = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if code or not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
    return anchors


def command_problems(source_dir, build_dir, built, words):
    """What is wrong with the program and the built paths of one command line."""
    problems = []
    program = words[0]
    if program.endswith("/") and not SCHEME.match(program):
        if not os.path.isdir(os.path.join(source_dir, program)):
            problems.append("%s: no such folder in the tree" % program)
    elif program.startswith("scripts/"):
        path = os.path.join(source_dir, program)
        if not os.path.isfile(path):
            problems.append("%s: no such script" % program)
        elif not os.access(path, os.X_OK):
            problems.append("%s: the script is not executable" % program)
    for word in words:
        if word.startswith("build/"):
            made = os.path.normpath(os.path.join(build_dir, word[len("build/"):]))
            if made not in built:
                problems.append("%s: the build makes no such program" % word)
    return problems


def page_problems(page, source_dir, build_dir, built):
    """Every problem of one page, as FILE:LINE: what."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    name = os.path.relpath(page, source_dir)
    problems = []
    for number, line, code in split_lines(text):
        found = []
        if code:
            command = line.strip().split(" #")[0]
            if command.startswith(("scripts/", "build/")) or command.split(" ")[0].endswith("/"):
                found += command_problems(source_dir, build_dir, built, command.split())
            problems += ["%s:%d: %s" % (name, number, p) for p in found]
            continue
        for span in CODE_SPAN.findall(line):
            word = span.split()[0] if span.split() else ""
            if word.startswith("scripts/") and not os.path.exists(os.path.join(source_dir, word)):
                found.append("%s: no such file in the tree" % word)
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if SCHEME.match(target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(full):
                found.append("%s: the link leads to no file" % target)
            elif anchor and full.endswith(".md"):
                with open(full, encoding="utf-8") as f:
                    if anchor not in heading_anchors(f.read()):
                        found.append("%s: the page has no such heading" % target)
        problems += ["%s:%d: %s" % (name, number, p) for p in found]
    return problems


def check(source_dir, build_dir, built_programs):
    built = {os.path.normpath(p) for p in built_programs}
    problems = []
    for page in pages(source_dir):
        problems += page_problems(page, source_dir, build_dir, built)
    return problems


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    source_dir, build_dir = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    with open(argv[3], encoding="utf-8") as f:
        built_programs = [line.strip() for line in f if line.strip()]
    problems = check(source_dir, build_dir, built_programs)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
