#!/usr/bin/python3
"""List the functions of the tree longer than a limit, longest first.

    long-functions.py [--limit N] [--tests] [PATH ...]

A function's length is its body's lines, braces counted: from the line with
the opening brace to the line with the closing brace, both included.  The
signature lines before the opening brace do not count; a one-line function
is 1.  Lambdas and local classes count as part of the function they are in;
a lambda or class at namespace scope is not a function of its own (a class's
member functions are).

Sources are the C and C++ files git knows (.c .cc .cpp .cxx .h .hpp .inl),
or the files and folders given.  Tests are left out unless --tests is given:
a file in a folder named tests, testing or fuzz, a file named *_test.*, and
the test support under cmake/.

Each line of output is "LINES PATH:LINE NAME", LINE being the line of the
opening brace and NAME the function's name with the classes and namespaces
it is declared in that the file itself writes ("Appender::Run").  Exit status
0 whether or not functions are listed; 2 for a bad argument.

The reading is lexical, not a compiler's: comments, string and character
literals (raw strings included) and preprocessor lines are blanked first,
then braces are matched.  A brace opens a function body when the text before
it at namespace or class scope holds a parameter list and is not an
initializer (no "=" before the parameter list); brace-initialized members of
a constructor's initializer list are read as part of the signature.
"""
import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hpp", ".inl")
TEST_FOLDERS = {"tests", "testing", "fuzz"}
SCOPE_KEYWORDS = re.compile(r"\b(namespace|class|struct|union)\b")
ENUM_KEYWORD = re.compile(r"\benum\b")
IDENTIFIER = re.compile(r"[A-Za-z_~][A-Za-z_0-9]*")
# Words that may stand between a parameter list and a function's body.
BODY_LEAD_WORDS = {"const", "override", "final", "noexcept", "mutable", "try", "volatile"}


def is_test(path):
    parts = path.replace("\\", "/").split("/")
    if any(p in TEST_FOLDERS for p in parts[:-1]):
        return True
    if parts[0] == "cmake":
        return True
    stem = os.path.splitext(parts[-1])[0]
    return stem.endswith("_test")


def blank_code(text):
    """The text with comments, literals and preprocessor lines replaced by
    spaces, newlines kept so that line numbers stay."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        at_line_start = False
        if c == "\n":
            out.append(c)
            at_line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
                                                                     and text[i - 1] not in "uUL8"):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            closing = ")" + m.group(1) + '"'
            end = text.find(closing, i + m.end())
            end = n if end < 0 else end + len(closing)
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            if c == "'" and re.search(r"(?<![\w'])\d[\w']*$", text[max(0, i - 40):i]) and i + 1 < n and \
                    text[i + 1].isalnum():
                # A digit separator (1'000'000).
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching_brace(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "{":
            depth += 1
        elif code[k] == "}":
            depth -= 1
            if depth == 0:
                return k
    return len(code) - 1


def parameter_list_end(header):
    """Where the first parenthesised list at depth 0 of a header closes, or -1."""
    depth = 0
    for k, c in enumerate(header):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def function_name(header):
    """The name before the header's parameter list ("Appender::Run", "operator==")."""
    first_paren = header.find("(")
    before = header[:first_paren].rstrip()
    m = re.search(r"(operator\s*(\(\s*\)|[^\s\w(]+|\w[\w\s:<>*&]*?))$", before)
    if m:
        lead = re.search(r"([\w:~<>,\s]*::\s*)?$", before[:m.start()])
        return ((lead.group(0) if lead else "") + m.group(1)).replace(" ", "")
    m = re.search(r"((?:[A-Za-z_]\w*(?:<[^<>]*>)?\s*::\s*)*~?[A-Za-z_]\w*)\s*$", before)
    return m.group(1).replace(" ", "") if m else before.split()[-1] if before.split() else "?"


def classify(header):
    """What a '{' after this header opens: 'scope', 'skip', 'function' or 'member-init'."""
    text = " ".join(header.split())
    if not text:
        return "skip"
    if ENUM_KEYWORD.search(text) and "(" not in text:
        return "skip"
    first_paren = text.find("(")
    if SCOPE_KEYWORDS.search(text if first_paren < 0 else text[:first_paren]) and \
            (first_paren < 0 or re.search(r"\b(class|struct|union)\b[^(]*$", text[:first_paren])):
        return "scope"
    if text.startswith('extern "C"') or text.startswith("extern"):
        return "scope" if first_paren < 0 else "function"
    if first_paren < 0:
        return "skip"
    equals = re.search(r"(?<![=!<>])=(?!=)", text[:first_paren])
    if equals and not re.search(r"\boperator\s*\S*$", text[:equals.start() + 1]):
        return "skip"
    close = parameter_list_end(text)
    tail = text[close + 1:].strip() if close >= 0 else ""
    # A constructor's initializer list: a member initialized with braces is
    # part of the signature, not the body.
    if re.match(r":(?!:)", tail) and re.search(r"[\w>]\s*$", tail) and \
            not re.search(r"\b(" + "|".join(BODY_LEAD_WORDS) + r")\s*$", tail):
        return "member-init"
    return "function"


def scope_name(header):
    text = " ".join(header.split())
    m = re.search(r"\b(?:namespace|class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(?:alignas\s*\([^)]*\)\s*)?"
                  r"([A-Za-z_][\w:]*)", text)
    if not m:
        return ""
    return m.group(1)


def functions_in(code):
    """(name, opening offset, closing offset) for each function of the code."""
    found = []

    def walk(start, end, scopes):
        header_from = start
        k = start
        while k < end:
            c = code[k]
            if c in ";}":
                header_from = k + 1
            elif c == ":" and re.search(r"\b(public|private|protected)\s*$", code[header_from:k]):
                header_from = k + 1
            elif c == "{":
                header = code[header_from:k]
                kind = classify(header)
                close = matching_brace(code, k)
                if kind == "member-init":
                    k = close + 1
                    continue
                if kind == "scope":
                    name = scope_name(header)
                    is_class = re.search(r"\b(class|struct|union)\b", " ".join(header.split()))
                    walk(k + 1, close, scopes + ([name] if name and is_class else []))
                elif kind == "function":
                    name = function_name(" ".join(header.split()))
                    found.append(("::".join(scopes + [name]), k, close))
                k = close
                header_from = close + 1
            k += 1

    walk(0, len(code), [])
    return found


def sources(paths):
    if not paths:
        listed = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout
        return [p for p in listed.decode().split("\0") if p.endswith(SOURCE_SUFFIXES)]
    files = []
    for path in paths:
        if os.path.isdir(path):
            for folder, _, names in os.walk(path):
                files.extend(os.path.join(folder, n) for n in names if n.endswith(SOURCE_SUFFIXES))
        else:
            files.append(path)
    return sorted(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=80, help="list functions longer than this (80)")
    parser.add_argument("--tests", action="store_true", help="include tests")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    rows = []
    for path in sources(args.paths):
        if not args.tests and is_test(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = blank_code(f.read())
        for name, open_at, close_at in functions_in(code):
            first = code.count("\n", 0, open_at) + 1
            last = code.count("\n", 0, close_at) + 1
            length = last - first + 1
            if length > args.limit:
                rows.append((length, path, first, name))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    for length, path, first, name in rows:
        print("%d %s:%d %s" % (length, path, first, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
